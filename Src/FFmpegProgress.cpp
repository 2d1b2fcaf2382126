// Progress reports and the final statistics of a task.
#include "FFLog.h"
#include "FFmpeg.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/common.h>
}

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdlib>

namespace {

double psnr(double d) {
  return -10.0 * std::log10(d);
}

// av_get_media_type_string returns null for types it cannot name. The fallback keeps the %s
// formats fed with a string.
const char* MediaTypeName(AVMediaType AType) {
  const char* name = av_get_media_type_string(AType);
  return name ? name : "unknown";
}

// The encoder context's type is used when there is one. A copied stream has no encoder, so its
// codec parameters decide instead. A stream without an AVStream counts as unknown.
AVMediaType StreamType(const TOutputStream* ost) {
  if (ost->enc_ctx)
    return ost->enc_ctx->codec_type;
  return ost->st ? ost->st->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
}

AVMediaType StreamType(const TInputStream* ist) {
  if (ist->dec_ctx)
    return ist->dec_ctx->codec_type;
  return ist->st ? ist->st->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
}

} // namespace

// Builds one status line for the log and a key=value block for the progress output, then passes
// the same numbers to OnProgress. Calls that are not the last are throttled by FReportInterval.
// The last report also counts dropped frames, closes the progress output and prints the final
// statistics.
void TCustomFFmpeg::print_report(bool is_last_report, int64_t timer_start, int64_t cur_time) {
  // With no stats printing, no progress output and no handler, an intermediate report has nothing
  // to feed. The last report always goes on, since it is always logged.
  if (!Fprint_stats && !is_last_report && !Fprogress_avio && !OnProgress)
    return;
  if (!is_last_report) {
    if (Flast_time == -1)
      Flast_time = cur_time;
    // A report is skipped until FReportInterval has passed since the previous one. The first
    // report instead waits until every output file has been dumped.
    if ((cur_time - Flast_time < FReportInterval && !Ffirst_report) ||
        (Ffirst_report && Fnb_output_dumped < nb_output_files()))
      return;
    Flast_time = cur_time;
  }

  // These are wall-clock seconds since the task started, because cur_time and timer_start are in
  // microseconds.
  const float t = (cur_time - timer_start) / 1000000.0f;

  // Only the first output file's size is reported. When avio_size gives 0 or an error, the write
  // position is used instead. A size of -1 means unknown and prints as N/A.
  int64_t total_size = -1;
  if (!Foutput_files.empty() && Foutput_files[0]->ctx && Foutput_files[0]->ctx->pb) {
    AVIOContext* pb = Foutput_files[0]->ctx->pb;
    total_size = avio_size(pb);
    if (total_size <= 0)
      total_size = avio_tell(pb);
  }

  std::string buf;
  std::string buf_script;
  // Until some stream has an end time the output time is unknown, not a huge negative one.
  int64_t pts = AV_NOPTS_VALUE;
  int64_t current_duration = 0;
  int frame_number = -1;
  float fps = -1;
  float q = -1;
  bool vid = false;

  for (const auto& ost_ptr : Foutput_streams) {
    TOutputStream* ost = ost_ptr.get();
    const AVCodecContext* enc = ost->enc_ctx;
    const bool is_video = StreamType(ost) == AVMEDIA_TYPE_VIDEO;
    q = ost->stream_copy ? -1 : ost->quality / static_cast<float>(FF_QP2LAMBDA);

    // Only the first video stream that has output frames shows frame, fps, q and PSNR. Every later
    // video stream adds just its own q.
    if (vid && is_video) {
      buf += Format("q=%2.1f ", q);
      buf_script += Format("stream_%d_%d_q=%.1f\n", ost->file_index, ost->index, q);
    }
    if (!vid && is_video) {
      // A video stream with nothing out yet would show frame 0; a later one may have frames.
      if (ost->frame_number < 1)
        continue;
      frame_number = ost->frame_number;
      // fps stays 0 during the first second. Below 9.95 it is printed with one decimal, so 7.4
      // shows as "7.4" and 24.0 as " 24".
      fps = t > 1 ? frame_number / t : 0;
      buf += Format("frame=%5d fps=%3.*f q=%3.1f ", frame_number, fps < 9.95 ? 1 : 0, fps, q);
      buf_script += Format("frame=%d\n", frame_number);
      buf_script += Format("fps=%.2f\n", fps);
      buf_script += Format("stream_%d_%d_q=%.1f\n", ost->file_index, ost->index, q);
      if (is_last_report)
        buf += "L";
      // This counts how often each rounded quantiser from 0 to 51 occurred. It then prints one hex
      // digit per quantiser 0..31 as log2(count+1), so a count of 15 prints 4.
      if (Fqp_hist) {
        const long qp = std::lrint(q);
        if (qp >= 0 && qp < 52)
          Fqp_histogram[qp]++;
        for (int j = 0; j < 32; ++j)
          buf += Format("%X", av_log2(Fqp_histogram[j] + 1));
      }
      // Intermediate reports use the last picture's error from ost->error. The final report uses
      // the encoder's accumulated error over frame_number pictures. For 1920x1080, scale is
      // 2073600*255*255 for Y, and a quarter of that for U and V. "*" is the PSNR of the summed
      // errors over the summed scales.
      if (enc && (enc->flags & AV_CODEC_FLAG_PSNR) && (ost->pict_type != 0 || is_last_report)) {
        static constexpr char plane[3] = {'Y', 'U', 'V'};
        double error_sum = 0;
        double scale_sum = 0;
        buf += "PSNR=";
        for (int j = 0; j < 3; ++j) {
          double error;
          double scale = enc->width * enc->height * 255.0 * 255.0;
          if (is_last_report) {
            error = static_cast<double>(enc->error[j]);
            scale *= frame_number;
          } else {
            error = static_cast<double>(ost->error[j]);
          }
          if (j)
            scale /= 4;
          error_sum += error;
          scale_sum += scale;
          const double p = psnr(error / scale);
          buf += Format("%c:%2.2f ", plane[j], p);
          buf_script += Format("stream_%d_%d_psnr_%c=%2.2f\n", ost->file_index, ost->index,
                               std::tolower(plane[j]), p);
        }
        const double p = psnr(error_sum / scale_sum);
        buf += Format("*:%2.2f ", p);
        buf_script += Format("stream_%d_%d_psnr_all=%2.2f\n", ost->file_index, ost->index, p);
      }
      vid = true;
    }

    // The output time is the largest end time among all streams, rescaled to microseconds.
    const int64_t end_pts = ost->st ? av_stream_get_end_pts(ost->st) : AV_NOPTS_VALUE;
    if (end_pts != AV_NOPTS_VALUE) {
      const int64_t end_us = av_rescale_q(end_pts, ost->st->time_base, AV_TIME_BASE_Q);
      pts = pts == AV_NOPTS_VALUE ? end_us : std::max(pts, end_us);
      current_duration = pts;
      // With copy_ts, the first end time above 1 µs is remembered. It is subtracted from this and
      // every later report, so the shown time starts near 0. current_duration keeps the value from
      // before that shift.
      if (Fcopy_ts) {
        if (Fcopy_ts_first_pts == AV_NOPTS_VALUE && pts > 1)
          Fcopy_ts_first_pts = pts;
        if (Fcopy_ts_first_pts != AV_NOPTS_VALUE)
          pts -= Fcopy_ts_first_pts;
      }
    }

    // Dropped frames are added to the total only once, at the last report.
    if (is_last_report)
      Fnb_frames_drop += ost->last_dropped;
  }

  // |pts| is split into hours, minutes, seconds and microseconds. For example, 3725500000 µs shows
  // as 01:02:05.500, and the sign is printed separately.
  const bool pts_known = pts != AV_NOPTS_VALUE;
  const int64_t abs_pts = pts_known ? std::llabs(pts) : 0;
  const int64_t us = abs_pts % AV_TIME_BASE;
  const int64_t secs = abs_pts / AV_TIME_BASE % 60;
  const int64_t mins = abs_pts / AV_TIME_BASE / 60 % 60;
  const int64_t hours = abs_pts / AV_TIME_BASE / 3600;
  // The result is bits per millisecond, which equals kbit/s. For example, 1,000,000 bytes at pts
  // 8,000,000 µs gives 8,000,000 / 8000 = 1000. A pts of 0 or an unknown size gives -1, which
  // prints as N/A.
  const double bitrate = pts_known && pts && total_size >= 0 ? total_size * 8 / (pts / 1000.0) : -1;
  // Speed is output seconds per wall-clock second, so 10 s of output after 5 s prints 2x.
  const double speed = pts_known && t != 0 ? pts / 1000000.0 / t : -1;
  const char* sign = pts < 0 && pts_known ? "-" : "";

  if (total_size < 0)
    buf += "size=N/A time=";
  else
    buf += Format("size=%8.0fkB time=", total_size / 1024.0);
  if (!pts_known)
    buf += "N/A ";
  else
    buf += Format("%s%02d:%02d:%02d.%03d ", sign, static_cast<int>(hours), static_cast<int>(mins),
                  static_cast<int>(secs), static_cast<int>(us / 1000));

  if (bitrate < 0) {
    buf += "bitrate=N/A";
    buf_script += "bitrate=N/A\n";
  } else {
    buf += Format("bitrate=%6.1fkbits/s", bitrate);
    buf_script += Format("bitrate=%6.1fkbits/s\n", bitrate);
  }
  if (total_size < 0)
    buf_script += "total_size=N/A\n";
  else
    buf_script += Format("total_size=%" PRId64 "\n", total_size);
  if (!pts_known) {
    buf_script += "out_time_us=N/A\n";
    buf_script += "out_time_ms=N/A\n";
    buf_script += "out_time=N/A\n";
  } else {
    buf_script += Format("out_time_us=%" PRId64 "\n", pts);
    buf_script += Format("out_time_ms=%" PRId64 "\n", pts);
    buf_script += Format("out_time=%s%02d:%02d:%02d.%06d\n", sign, static_cast<int>(hours),
                         static_cast<int>(mins), static_cast<int>(secs), static_cast<int>(us));
  }

  // Dup and drop counts join the log line only once one of them is nonzero.
  if (Fnb_frames_dup || Fnb_frames_drop) {
    buf += Format(" dup=%d drop=%d", Fnb_frames_dup, Fnb_frames_drop);
    // With a progress handler the line is not logged each time; a dup or drop still is, once.
    if (FShowDupOrDrop && OnProgress) {
      FShowDupOrDrop = false;
      GlobalLogger()->Log(this, llInfo, buf);
    }
  }
  buf_script += Format("dup_frames=%d\n", Fnb_frames_dup);
  buf_script += Format("drop_frames=%d\n", Fnb_frames_drop);

  if (speed < 0) {
    buf += " speed=N/A";
    buf_script += "speed=N/A\n";
  } else {
    buf += Format(" speed=%4.3gx", speed);
    buf_script += Format("speed=%4.3gx\n", speed);
  }

  // frame_number and fps are still -1 when no video stream has output frames yet. An unknown size
  // is passed as 0.
  if (OnProgress)
    OnProgress(this, -1, frame_number, static_cast<int>(std::lround(fps)), q,
               static_cast<float>(bitrate), total_size < 0 ? 0 : total_size, current_duration,
               FOutputDuration);

  // While a handler is installed, intermediate lines are not logged even with stats printing on.
  // The last line always is.
  if ((Fprint_stats && !OnProgress) || is_last_report)
    GlobalLogger()->Log(this, llInfo, buf);

  // Each block ends with progress=continue, or progress=end on the last report. The block is
  // flushed every time. At the end, avio_closep nulls Fprogress_avio, so later calls write
  // nothing.
  if (Fprogress_avio) {
    buf_script += Format("progress=%s\n", is_last_report ? "end" : "continue");
    avio_write(Fprogress_avio, reinterpret_cast<const unsigned char*>(buf_script.data()),
               static_cast<int>(buf_script.size()));
    avio_flush(Fprogress_avio);
    if (is_last_report) {
      const int ret = avio_closep(&Fprogress_avio);
      if (ret < 0)
        GlobalLogger()->Log(
            this, llError, "%s",
            GetErrorText("Error closing progress log, loss of information possible", ret).c_str());
    }
  }

  // Clearing this flag makes later reports follow the interval throttle.
  Ffirst_report = 0;
  if (is_last_report)
    print_final_stats(total_size);
}

// total_size is the first output file's size as print_report measured it, or -1 when unknown.
void TCustomFFmpeg::print_final_stats(int64_t total_size) {
  int64_t video_size = 0, audio_size = 0, subtitle_size = 0, other_size = 0;
  int64_t extra_size = 0, data_size = 0;
  bool pass1_used = true;

  // Each output stream's payload bytes are summed by media type. pass1_used stays true only while
  // every stream has an encoder with the pass-1 flag set and the pass-2 flag clear.
  for (const auto& ost : Foutput_streams) {
    switch (StreamType(ost.get())) {
    case AVMEDIA_TYPE_VIDEO:
      video_size += ost->data_size;
      break;
    case AVMEDIA_TYPE_AUDIO:
      audio_size += ost->data_size;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      subtitle_size += ost->data_size;
      break;
    default:
      other_size += ost->data_size;
      break;
    }
    data_size += ost->data_size;
    if (ost->enc_ctx) {
      extra_size += ost->enc_ctx->extradata_size;
      if ((ost->enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) !=
          AV_CODEC_FLAG_PASS1)
        pass1_used = false;
    } else {
      pass1_used = false;
    }
  }

  std::string overhead = "unknown";
  // Overhead is the container's bytes beyond the payload, relative to the payload. For example, a
  // total of 1,050,000 over data of 1,000,000 gives 5.000000%. It stays "unknown" when there is no
  // payload, the size is unknown, or the file is smaller than its payload.
  if (data_size && total_size > 0 && total_size >= data_size)
    overhead = Format("%f%%", 100.0 * (total_size - data_size) / data_size);

  GlobalLogger()->Log(this, llInfo,
                      "video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global "
                      "headers:%1.0fkB muxing overhead: %s",
                      video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0,
                      other_size / 1024.0, extra_size / 1024.0, overhead.c_str());

  for (int i = 0; i < nb_input_files(); ++i) {
    const TInputFile* f = Finput_files[i].get();
    int64_t total_packets = 0, total_bytes = 0;
    GlobalLogger()->Log(this, llVerbose, "Input file #%d (%s):", i, f->ctx ? f->ctx->url : "");
    // A file's input streams are the contiguous range from ist_index on. The nb_input_streams
    // bound keeps the index inside Finput_streams.
    for (int j = 0; j < f->nb_streams && f->ist_index + j < nb_input_streams(); ++j) {
      const TInputStream* ist = Finput_streams[f->ist_index + j].get();
      const AVMediaType type = StreamType(ist);
      total_bytes += ist->data_size;
      total_packets += ist->nb_packets;
      std::string line =
          Format("  Input stream #%d:%d (%s): %" PRId64 " packets read (%" PRId64 " bytes); ", i, j,
                 MediaTypeName(type), ist->nb_packets, ist->data_size);
      if (ist->decoding_needed) {
        line += Format("%" PRId64 " frames decoded", ist->frames_decoded);
        if (type == AVMEDIA_TYPE_AUDIO)
          line += Format(" (%" PRId64 " samples)", ist->samples_decoded);
        line += "; ";
      }
      GlobalLogger()->Log(this, llVerbose, line);
    }
    GlobalLogger()->Log(this, llVerbose, "  Total: %" PRId64 " packets (%" PRId64 " bytes) demuxed",
                        total_packets, total_bytes);
  }

  for (int i = 0; i < nb_output_files(); ++i) {
    const TOutputFile* of = Foutput_files[i].get();
    int64_t total_packets = 0, total_bytes = 0;
    GlobalLogger()->Log(this, llVerbose, "Output file #%d (%s):", i, of->ctx ? of->ctx->url : "");
    // An output file without a format context counts as having no streams.
    const int nb_streams = of->ctx ? static_cast<int>(of->ctx->nb_streams) : 0;
    for (int j = 0; j < nb_streams && of->ost_index + j < nb_output_streams(); ++j) {
      const TOutputStream* ost = Foutput_streams[of->ost_index + j].get();
      const AVMediaType type = StreamType(ost);
      total_bytes += ost->data_size;
      total_packets += ost->packets_written;
      std::string line = Format("  Output stream #%d:%d (%s): ", i, j, MediaTypeName(type));
      if (ost->encoding_needed) {
        line += Format("%" PRId64 " frames encoded", ost->frames_encoded);
        if (type == AVMEDIA_TYPE_AUDIO)
          line += Format(" (%" PRId64 " samples)", ost->samples_encoded);
        line += "; ";
      }
      line += Format("%" PRId64 " packets muxed (%" PRId64 " bytes); ", ost->packets_written,
                     ost->data_size);
      GlobalLogger()->Log(this, llVerbose, line);
    }
    GlobalLogger()->Log(this, llVerbose, "  Total: %" PRId64 " packets (%" PRId64 " bytes) muxed",
                        total_packets, total_bytes);
  }

  // The hint about -ss, -t and -frames is left out when every stream ran a first pass only.
  if (video_size + data_size + audio_size + subtitle_size + extra_size == 0)
    GlobalLogger()->Log(this, llWarning, "Output file is empty, nothing was encoded%s",
                        pass1_used ? "" : " (check -ss / -t / -frames parameters if used)");

  // Fdecode_error_stat[0] counts frames decoded successfully, and [1] counts decoding errors.
  GlobalLogger()->Log(this, llInfo,
                      "%" PRIu64 " frames successfully decoded, %" PRIu64 " decoding errors",
                      Fdecode_error_stat[0], Fdecode_error_stat[1]);
}
