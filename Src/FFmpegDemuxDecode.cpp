// The transcode step: choosing what to read, demuxing, timestamp correction, decoding, feeding
// filter graphs, stream copy, and bitmap subtitles drawn into video.
#include "FFLog.h"
#include "FFmpeg.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/time.h>
#include <libavutil/timestamp.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

// Falls back to "unknown" when libavutil has no name for the type, so the result can always be
// passed to a %s format.
const char* MediaTypeText(AVMediaType AType) {
  const char* text = av_get_media_type_string(AType);
  return text ? text : "unknown";
}

// The duration of one frame at the decoder's rate, in microseconds, with the parser's repeat count.
int64_t FrameDurationUs(const TInputStream* ist) {
  const AVCodecContext* dec = ist->dec_ctx;
  const AVCodecParserContext* parser = av_stream_get_parser(ist->st);
  // With a parser, the parser's repeat count sets the ticks for this frame. Without one, ticks
  // equals ticks_per_frame and the result is one plain frame. Multiplying before dividing keeps
  // precision. At 25/1 with ticks_per_frame 1, this gives 1000000*1*1/25/1 = 40000 µs; repeat_pict
  // 1 gives 80000.
  const int ticks = parser ? parser->repeat_pict + 1 : dec->ticks_per_frame;
  return (static_cast<int64_t>(AV_TIME_BASE) * dec->framerate.den * ticks) / dec->framerate.num /
         dec->ticks_per_frame;
}

} // namespace

// ---- choosing what to do next ----

TOutputStream* TCustomFFmpeg::choose_output() {
  // Picks the output stream furthest behind, by last muxed DTS in microseconds. A stream that has
  // muxed nothing yet ranks as INT64_MIN and so comes first.
  int64_t opts_min = INT64_MAX;
  TOutputStream* ost_min = nullptr;
  for (const auto& ost : Foutput_streams) {
    int64_t opts;
    if (ost->last_mux_dts == AV_NOPTS_VALUE) {
      opts = INT64_MIN;
      GlobalLogger()->Log(this, llDebug,
                          "cur_dts is invalid st:%d (%d) [init:%d i_done:%d finish:%d] (this is "
                          "harmless if it occurs once at the start per stream)",
                          ost->st->index, ost->st->id, ost->initialized, ost->inputs_done,
                          ost->finished);
    } else {
      opts = av_rescale_q(ost->last_mux_dts, ost->st->time_base, AV_TIME_BASE_Q);
    }
    // A stream not yet initialized whose inputs are still feeding is returned at once, ahead of
    // DTS order, so that its graph can get its formats and be set up.
    if (!ost->initialized && !ost->inputs_done)
      return ost.get();
    if (!ost->finished && opts < opts_min) {
      opts_min = opts;
      // opts_min still moves to an unavailable stream, so no later stream can win unless it is
      // even further behind. The result can then be null while streams remain, and transcode_step
      // treats that as a wait.
      ost_min = ost->unavailable ? nullptr : ost.get();
    }
  }
  return ost_min;
}

// True as soon as one stream is unfinished, under its file's size limit and under its frame limit.
// The size limit is only checked when the output has an I/O context.
bool TCustomFFmpeg::need_output() {
  for (const auto& ost : Foutput_streams) {
    TOutputFile* of = Foutput_files[ost->file_index].get();
    AVFormatContext* os = of->ctx;
    if (ost->finished || (os->pb && avio_tell(os->pb) >= of->limit_filesize))
      continue;
    // Reaching max_frames closes every stream of that output file, found from the file's first
    // stream index, not just this one.
    if (ost->frame_number >= ost->max_frames) {
      for (unsigned j = 0; j < os->nb_streams; ++j)
        close_output_stream(Foutput_streams[of->ost_index + j].get());
      continue;
    }
    return true;
  }
  return false;
}

// Clears both kinds of wait marks, so the next choose_output and every input are tried again.
void TCustomFFmpeg::reset_eagain() {
  for (const auto& f : Finput_files)
    f->eagain = 0;
  for (const auto& ost : Foutput_streams)
    ost->unavailable = 0;
}

// True when some input or output is only waiting, so sleeping and retrying can still lead to
// progress, rather than everything being finished.
bool TCustomFFmpeg::got_eagain() {
  for (const auto& ost : Foutput_streams)
    if (ost->unavailable)
      return true;
  for (const auto& f : Finput_files)
    if (f->eagain)
      return true;
  return false;
}

// A graph can be configured only once every audio and video input knows its format. A negative
// format means no frame and no codec parameters have filled it in yet.
bool TCustomFFmpeg::ifilter_has_all_input_formats(TFilterGraph* fg) {
  // A subtitle input gets its format (the canvas) when the graph is configured.
  for (const auto& ifilter : fg->inputs)
    if (ifilter->format < 0 &&
        (ifilter->type_ == AVMEDIA_TYPE_AUDIO || ifilter->type_ == AVMEDIA_TYPE_VIDEO))
      return false;
  return true;
}

// Does one unit of work: picks the output, builds its graph if possible, then either pulls from
// the graph or picks an input and reads one packet from it. Returns 0 to go on, AVERROR_EOF when
// nothing is left, or an error.
int TCustomFFmpeg::transcode_step() {
  TOutputStream* ost = choose_output();
  if (!ost) {
    // Nothing can be chosen only because of waits: clear them, sleep 10000 µs (10 ms), and let the
    // caller try again.
    if (got_eagain()) {
      reset_eagain();
      av_usleep(10000);
      return 0;
    }
    GlobalLogger()->Log(this, llVerbose, "No more inputs to read from, finishing.");
    return AVERROR_EOF;
  }

  TInputStream* ist = nullptr;
  // Frames queued earlier may have supplied all formats while the graph was still missing; build
  // it now before pulling.
  if (ost->filter && !ost->filter->graph->graph &&
      ifilter_has_all_input_formats(ost->filter->graph)) {
    const int ret = configure_graph_locked(ost->filter->graph);
    if (ret < 0) {
      GlobalLogger()->Log(this, llError, "Error reinitializing filters!");
      return ret;
    }
  }

  if (ost->filter && ost->filter->graph->graph) {
    TFilterGraph* fg = ost->filter->graph;
    if (av_buffersink_get_type(ost->filter->filter) == AVMEDIA_TYPE_AUDIO)
      init_output_stream_wrapper(ost, nullptr, true);
    // A result of zero or more means a frame is ready at a sink. AVERROR_EOF means the graph is
    // fully drained, so its outputs are flushed and closed. EAGAIN means the graph needs input,
    // handled below.
    int ret = GraphCall([&] { return avfilter_graph_request_oldest(fg->graph); });
    if (ret >= 0)
      return reap_filters(false);
    if (ret == AVERROR_EOF) {
      ret = reap_filters(true);
      for (const auto& ofilter : fg->outputs)
        close_output_stream(ofilter->ost);
      return ret;
    }
    if (ret != AVERROR(EAGAIN))
      return ret;
    // Feed the input whose buffer source asked most often.
    unsigned nb_requests_max = 0;
    // Inputs whose file is waiting or finished are skipped. On equal counts the first input found
    // is kept.
    for (const auto& ifilter : fg->inputs) {
      TInputFile* f = Finput_files[ifilter->ist->file_index].get();
      if (f->eagain || f->eof_reached)
        continue;
      const unsigned nb_requests =
          GraphCall([&] { return av_buffersrc_get_nb_failed_requests(ifilter->filter); });
      if (nb_requests > nb_requests_max) {
        nb_requests_max = nb_requests;
        ist = ifilter->ist;
      }
    }
    // No input can feed this graph right now. Marking its outputs unavailable keeps choose_output
    // off them until reset_eagain.
    if (!ist) {
      for (const auto& ofilter : fg->outputs)
        if (ofilter->ost)
          ofilter->ost->unavailable = 1;
      return 0;
    }
  } else if (ost->filter) {
    // The graph is not built yet: read from the first input that has not decoded a frame and whose
    // file is still open, to learn its format.
    for (const auto& ifilter : ost->filter->graph->inputs) {
      if (!ifilter->ist->got_output && !Finput_files[ifilter->ist->file_index]->eof_reached) {
        ist = ifilter->ist;
        break;
      }
    }
    if (!ist) {
      // Every input has either produced a frame or ended. This stops the early return in
      // choose_output for this stream.
      ost->inputs_done = 1;
      return 0;
    }
  } else {
    FF_ASSERT(ost->source_index >= 0, "Assertion failure");
    ist = Finput_streams[ost->source_index].get();
  }

  // process_input also returns EAGAIN after handling end of input, with the file's eagain flag
  // clear. Only a real wait marks the stream unavailable.
  const int ret = process_input(ist->file_index);
  if (ret == AVERROR(EAGAIN)) {
    if (Finput_files[ist->file_index]->eagain)
      ost->unavailable = 1;
    return 0;
  }
  if (ret < 0)
    return ret == AVERROR_EOF ? 0 : ret;
  return reap_filters(false);
}

// ---- reading ----

int TCustomFFmpeg::get_input_packet(TInputFile* f, AVPacket** APkt) {
  // Without rate emulation, last_pts is seeded once from the first stream that has a known dts.
  if (!f->rate_emu) {
    if (f->last_pts == AV_NOPTS_VALUE) {
      for (int i = 0; i < f->nb_streams; ++i) {
        const int64_t dts = Finput_streams[f->ist_index + i]->dts;
        if (dts != AV_NOPTS_VALUE) {
          f->last_pts = dts;
          break;
        }
      }
    }
  } else {
    // Read at the media's own pace; time spent paused does not count.
    for (int i = 0; i < f->nb_streams; ++i) {
      const TInputStream* ist = Finput_streams[f->ist_index + i].get();
      const int64_t pts = ist->dts;
      // With rate emulation, any stream whose dts in µs is ahead of the wall time elapsed since
      // its start delays the read. For example, dts 2000000 after 1.5 s elapsed gives EAGAIN.
      if (f->last_pts == AV_NOPTS_VALUE)
        f->last_pts = pts;
      const int64_t elapsed = av_gettime_relative() - ist->start - FTotalPauseTime.load();
      if (pts != AV_NOPTS_VALUE && pts > elapsed)
        return AVERROR(EAGAIN);
    }
  }
  *APkt = f->pkt;
  return av_read_frame(f->ctx, f->pkt);
}

// Rewinds the input for -stream_loop and works out the time offset to add to the next pass's
// timestamps.
int TCustomFFmpeg::seek_to_start(TInputFile* ifile, AVFormatContext* is) {
  const int64_t start = is->start_time != AV_NOPTS_VALUE ? is->start_time : 0;
  // Stream -1 with bounds INT64_MIN..start asks for a position at or before the start, in
  // AV_TIME_BASE units.
  const int ret = avformat_seek_file(is, -1, INT64_MIN, start, start, 0);
  if (ret < 0)
    return ret;

  // When some audio stream has decoded samples, only audio streams set the length. Otherwise each
  // stream's frame rate does.
  bool has_audio = false;
  for (int i = 0; i < ifile->nb_streams; ++i) {
    const TInputStream* ist = Finput_streams[ifile->ist_index + i].get();
    if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO && ist->nb_samples)
      has_audio = true;
  }
  for (int i = 0; i < ifile->nb_streams; ++i) {
    TInputStream* ist = Finput_streams[ifile->ist_index + i].get();
    const AVCodecContext* avctx = ist->dec_ctx;
    int64_t duration;
    if (has_audio) {
      if (avctx->codec_type != AVMEDIA_TYPE_AUDIO || !ist->nb_samples)
        continue;
      // The length of the last audio frame in the stream time base: 1024 samples at 48000 Hz with
      // a 1/90000 time base gives 1920.
      duration =
          av_rescale_q(ist->nb_samples, AVRational{1, avctx->sample_rate}, ist->st->time_base);
    } else if (ist->framerate.num) {
      duration = av_rescale_q(1, av_inv_q(ist->framerate), ist->st->time_base);
    } else if (ist->st->avg_frame_rate.num) {
      duration = av_rescale_q(1, av_inv_q(ist->st->avg_frame_rate), ist->st->time_base);
    } else {
      // With no rate known, one tick stands in for the last frame.
      duration = 1;
    }
    // max_pts - min_pts spans the stream without its last frame.
    if (ist->max_pts > ist->min_pts &&
        static_cast<uint64_t>(ist->max_pts) - static_cast<uint64_t>(ist->min_pts) <
            static_cast<uint64_t>(INT64_MAX - duration))
      duration += ist->max_pts - ist->min_pts;
    // Keeps the longest stream's span, together with its time base, since av_compare_ts compares
    // across time bases. max_pts already includes earlier offsets, so the value grows with each
    // pass: a 10 s file gives about 10 s after the first pass and about 20 s after the second.
    if (!ifile->duration ||
        av_compare_ts(ifile->duration, ifile->time_base, duration, ist->st->time_base) < 0) {
      ifile->duration = duration;
      ifile->time_base = ist->st->time_base;
    }
  }
  // A negative loop count never decrements, and process_input keeps looping while it is nonzero,
  // so it repeats without end.
  if (ifile->loop > 0)
    --ifile->loop;
  return ret;
}

// Whether an input that has just reached its end stopped short of the end its container states:
// cut short, or damaged so that the rest could not be read. Only a stated length counts (not one
// guessed from the bit rate), with a margin for containers that round it.
bool TCustomFFmpeg::EndsBeforeItsStatedEnd(const TInputFile* AFile) {
  // Returns false whenever the stated length is unknown, guessed from the bit rate, or nothing was
  // read.
  const AVFormatContext* ic = AFile->ctx;
  if (!ic || ic->duration <= 0 || ic->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE ||
      AFile->read_end == AV_NOPTS_VALUE)
    return false;
  const int64_t start = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
  // The margin is the larger of 1 s and 5%. For a stated 60 s starting at 0, the margin is 3 s, so
  // reading ending before 57 s counts as early.
  const int64_t margin = std::max<int64_t>(AV_TIME_BASE, ic->duration / 20);
  return AFile->read_end < start + ic->duration - margin;
}

int TCustomFFmpeg::process_input(int AFileIndex) {
  TInputFile* ifile = Finput_files[AFileIndex].get();
  AVFormatContext* is = ifile->ctx;
  AVPacket* pkt = nullptr;

  FLastRead = av_gettime_relative();
  int ret = get_input_packet(ifile, &pkt);
  if (ret == AVERROR(EAGAIN)) {
    ifile->eagain = 1;
    return ret;
  }
  // Any read failure with looping enabled first drains each decoder. A true result means frames
  // remain, so this returns 0 and is called again until drained. Only then are the decoders reset
  // and the file rewound.
  if (ret < 0 && ifile->loop) {
    for (int i = 0; i < ifile->nb_streams; ++i) {
      TInputStream* ist = Finput_streams[ifile->ist_index + i].get();
      if (ist->decoding_needed) {
        if (process_input_packet(ist, nullptr, true))
          return 0;
        avcodec_flush_buffers(ist->dec_ctx);
      }
    }
    ret = seek_to_start(ifile, is);
    // A failed seek keeps ret negative and falls through to the end-of-input handling below.
    if (ret < 0) {
      GlobalLogger()->Log(this, llWarning, "Seek to start failed.");
    } else {
      FLastRead = av_gettime_relative();
      ret = get_input_packet(ifile, &pkt);
    }
    if (ret == AVERROR(EAGAIN)) {
      ifile->eagain = 1;
      return ret;
    }
  }
  if (ret < 0) {
    // At EOF, only falling short of the stated length counts as ending early. Any other error
    // counts too, except a read broken off by a stop.
    if (ret == AVERROR_EOF ? EndsBeforeItsStatedEnd(ifile)
                           : !(ret == AVERROR_EXIT && FBroken.load()))
      FInputEndedEarly = true;
    // A read broken off by a stop is the stop, not a failure of the input.
    if (ret != AVERROR_EOF && !(ret == AVERROR_EXIT && FBroken.load())) {
      const std::string text = ErrorText(is->url, ret);
      GlobalLogger()->Log(this, llError, text);
      if (Fexit_on_error)
        RaiseFatal(text);
      NoteRunError(text);
    }
    // Each decoding stream is drained one call at a time; returning 0 brings the caller back.
    // After that, the copies and subtitle encoders fed by this stream are closed.
    for (int i = 0; i < ifile->nb_streams; ++i) {
      TInputStream* ist = Finput_streams[ifile->ist_index + i].get();
      if (ist->decoding_needed && process_input_packet(ist, nullptr, false))
        return 0;
      for (const auto& ost : Foutput_streams)
        if (ost->source_index == ifile->ist_index + i &&
            (ost->stream_copy || (ost->enc && ost->enc->type == AVMEDIA_TYPE_SUBTITLE))) {
          // A copy drains its bitstream filter before the stream closes.
          if (ost->stream_copy && !ost->finished)
            do_streamcopy(ist, ost.get(), nullptr);
          close_output_stream(ost.get());
        }
    }
    // The file is marked ended and EAGAIN is returned without setting eagain, so transcode_step
    // goes on with other inputs.
    ifile->eof_reached = 1;
    return AVERROR(EAGAIN);
  }

  // A packet was read, so any wait may now be over; every mark is cleared.
  reset_eagain();
  if (Fdo_pkt_dump)
    av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, Fdo_hex_dump, is->streams[pkt->stream_index]);

  // A stream that appeared after opening is not ours.
  if (pkt->stream_index >= ifile->nb_streams) {
    if (pkt->stream_index >= ifile->nb_streams_warn) {
      const AVStream* st = is->streams[pkt->stream_index];
      av_log(is, AV_LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n",
             MediaTypeText(st->codecpar->codec_type), AFileIndex, pkt->stream_index, pkt->pos,
             TsTimeText(pkt->dts, st->time_base).c_str());
      // Raising the warning bound means each new stream is reported once.
      ifile->nb_streams_warn = pkt->stream_index + 1;
    }
    av_packet_unref(pkt);
    return 0;
  }

  TInputStream* ist = Finput_streams[ifile->ist_index + pkt->stream_index].get();
  // Counts include packets of discarded streams.
  ist->data_size += pkt->size;
  ist->nb_packets++;
  // read_end keeps the furthest end reached, as pts (or dts) plus a non-negative duration, in µs.
  // It is measured before any offset, so it stays in the container's own time for
  // EndsBeforeItsStatedEnd.
  if (const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts; ts != AV_NOPTS_VALUE) {
    const int64_t end =
        av_rescale_q(ts + std::max<int64_t>(pkt->duration, 0), ist->st->time_base, AV_TIME_BASE_Q);
    if (ifile->read_end == AV_NOPTS_VALUE || end > ifile->read_end)
      ifile->read_end = end;
  }
  if (ist->discard) {
    av_packet_unref(pkt);
    return 0;
  }

  // A corrupt packet is still passed on unless exit_on_error makes it fatal.
  if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
    const std::string text =
        Format("%s: corrupt input packet in stream %d", is->url, pkt->stream_index);
    GlobalLogger()->Log(this, Fexit_on_error ? llFatal : llWarning, text);
    if (Fexit_on_error)
      RaiseFatal(text);
  }

  const AVMediaType type = ist->dec_ctx->codec_type;
  if (Fdebug_ts)
    GlobalLogger()->Log(
        this, llInfo,
        "demuxer -> ist_index:%d type:%s next_dts:%s next_dts_time:%s next_pts:%s "
        "next_pts_time:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s off:%s "
        "off_time:%s",
        ifile->ist_index + pkt->stream_index, MediaTypeText(type), TsText(ist->next_dts).c_str(),
        TsTimeText(ist->next_dts, AV_TIME_BASE_Q).c_str(), TsText(ist->next_pts).c_str(),
        TsTimeText(ist->next_pts, AV_TIME_BASE_Q).c_str(), TsText(pkt->pts).c_str(),
        TsTimeText(pkt->pts, ist->st->time_base).c_str(), TsText(pkt->dts).c_str(),
        TsTimeText(pkt->dts, ist->st->time_base).c_str(), TsText(ifile->ts_offset).c_str(),
        TsTimeText(ifile->ts_offset, AV_TIME_BASE_Q).c_str());

  const int wrap_bits = ist->st->pts_wrap_bits;
  // Wrap correction runs for formats whose timestamps wrap below 64 bits. It is applied to packets
  // until one needs no correction.
  if (!ist->wrap_correction_done && is->start_time != AV_NOPTS_VALUE && wrap_bits < 64) {
    // On a stream's first packet, while the offset is still the default -start_time, the start is
    // recomputed from the earliest start of the non-discarded streams. A later start replaces the
    // offset.
    if (ist->next_dts == AV_NOPTS_VALUE && ifile->ts_offset == -is->start_time &&
        (is->iformat->flags & AVFMT_TS_DISCONT)) {
      int64_t new_start_time = INT64_MAX;
      for (unsigned i = 0; i < is->nb_streams; ++i) {
        const AVStream* st = is->streams[i];
        if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE)
          continue;
        new_start_time =
            std::min(new_start_time, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
      }
      if (new_start_time > is->start_time) {
        av_log(is, AV_LOG_VERBOSE, "Correcting start time by %" PRId64 "\n",
               new_start_time - is->start_time);
        ifile->ts_offset = -new_start_time;
      }
    }
    // A timestamp more than half a wrap past the start is taken as having wrapped before the start
    // and is pulled back one wrap. With 33 bits and start 1000, dts 8589934000 becomes -592. The
    // stime2 > stime test guards the addition against overflow.
    const int64_t stime = av_rescale_q(is->start_time, AV_TIME_BASE_Q, ist->st->time_base);
    const int64_t wrap = static_cast<int64_t>(1ULL << wrap_bits);
    const int64_t stime2 = static_cast<int64_t>(static_cast<uint64_t>(stime) + wrap);
    ist->wrap_correction_done = 1;
    if (stime2 > stime && pkt->dts != AV_NOPTS_VALUE && pkt->dts > stime + wrap / 2) {
      pkt->dts -= wrap;
      ist->wrap_correction_done = 0;
    }
    if (stime2 > stime && pkt->pts != AV_NOPTS_VALUE && pkt->pts > stime + wrap / 2) {
      pkt->pts -= wrap;
      ist->wrap_correction_done = 0;
    }
  }

  // The stream's global side data travels with its first packet.
  if (ist->nb_packets == 1) {
    for (int i = 0; i < ist->st->nb_side_data; ++i) {
      const AVPacketSideData* src = &ist->st->side_data[i];
      // The display matrix is never copied this way, and a type already carried by the packet is
      // left as it is.
      if (src->type == AV_PKT_DATA_DISPLAYMATRIX ||
          av_packet_get_side_data(pkt, src->type, nullptr))
        continue;
      uint8_t* dst = av_packet_new_side_data(pkt, src->type, src->size);
      if (!dst)
        RaiseFatal("av_packet_new_side_data() failed");
      std::memcpy(dst, src->data, src->size);
    }
  }

  // ts_offset is in µs and is applied in the stream time base, then ts_scale multiplies both
  // stamps. An offset of -1 s at 1/90000 subtracts 90000.
  const int64_t offset = av_rescale_q(ifile->ts_offset, AV_TIME_BASE_Q, ist->st->time_base);
  if (pkt->dts != AV_NOPTS_VALUE)
    pkt->dts += offset;
  if (pkt->pts != AV_NOPTS_VALUE)
    pkt->pts += offset;
  if (pkt->pts != AV_NOPTS_VALUE)
    pkt->pts = static_cast<int64_t>(static_cast<double>(pkt->pts) * ist->ts_scale);
  if (pkt->dts != AV_NOPTS_VALUE)
    pkt->dts = static_cast<int64_t>(static_cast<double>(pkt->dts) * ist->ts_scale);

  // PASS_MINMAX leaves INT64_MIN, which is AV_NOPTS_VALUE, unchanged, so an unknown stamp stays
  // unknown after conversion.
  const auto toUs = [&](int64_t ATs) {
    return av_rescale_q_rnd(ATs, ist->st->time_base, AV_TIME_BASE_Q,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  };
  // Moves the file's offset and the current packet by the same amount, so later packets of every
  // stream of the file follow. Callers use it only when the dts is known.
  const auto shift = [&](int64_t ADeltaUs) {
    ifile->ts_offset -= ADeltaUs;
    const int64_t d = av_rescale_q(ADeltaUs, AV_TIME_BASE_Q, ist->st->time_base);
    pkt->dts -= d;
    if (pkt->pts != AV_NOPTS_VALUE)
      pkt->pts -= d;
  };
  const bool av = type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO;
  const bool discont = is->iformat->flags & AVFMT_TS_DISCONT;
  const int64_t delta_threshold = static_cast<int64_t>(Fdts_delta_threshold * AV_TIME_BASE);
  const int64_t error_threshold = static_cast<int64_t>(Fdts_error_threshold * AV_TIME_BASE);

  int64_t pkt_dts = toUs(pkt->dts);
  // On a stream's first packet in a discontinuous format, without -copyts, the stream is compared
  // with the file's last timestamp. With a 10 s threshold, last_ts 5 s and dts 100 s give delta 95
  // s, and the whole file is shifted back by 95 s.
  if (av && pkt_dts != AV_NOPTS_VALUE && ist->next_dts == AV_NOPTS_VALUE && !Fcopy_ts && discont &&
      ifile->last_ts != AV_NOPTS_VALUE) {
    const int64_t delta = pkt_dts - ifile->last_ts;
    if (delta < -delta_threshold || delta > delta_threshold) {
      shift(delta);
      GlobalLogger()->Log(this, llDebug,
                          "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64,
                          delta, ifile->ts_offset);
    }
  }

  // Zero on the first pass. After a rewind, it is the span of the earlier passes, so looped
  // packets continue the timeline. min_pts and max_pts feed seek_to_start.
  const int64_t loop_duration = av_rescale_q(ifile->duration, ifile->time_base, ist->st->time_base);
  if (pkt->pts != AV_NOPTS_VALUE) {
    pkt->pts += loop_duration;
    ist->max_pts = std::max(pkt->pts, ist->max_pts);
    ist->min_pts = std::min(pkt->pts, ist->min_pts);
  }
  if (pkt->dts != AV_NOPTS_VALUE)
    pkt->dts += loop_duration;

  pkt_dts = toUs(pkt->dts);
  bool disable_discontinuity_correction = Fcopy_ts != 0;
  // With -copyts, correction stays off unless adding one wrap brings the dts ten times closer to
  // the expected next_dts, which means the timestamps wrapped.
  if (Fcopy_ts && pkt_dts != AV_NOPTS_VALUE && ist->next_dts != AV_NOPTS_VALUE && discont &&
      wrap_bits < 60) {
    const int64_t wrap_dts = toUs(pkt->dts + (1LL << wrap_bits));
    if (std::llabs(wrap_dts - ist->next_dts) < std::llabs(pkt_dts - ist->next_dts) / 10)
      disable_discontinuity_correction = false;
  }
  if (av && pkt_dts != AV_NOPTS_VALUE && ist->next_dts != AV_NOPTS_VALUE &&
      !disable_discontinuity_correction) {
    int64_t delta = pkt_dts - ist->next_dts;
    // Discontinuous formats shift on a jump past the threshold, or when the packet lies more than
    // 0.1 s behind the stream's last pts or dts. Other formats drop the bad stamp to unknown
    // instead of shifting.
    if (discont) {
      if (delta < -delta_threshold || delta > delta_threshold ||
          pkt_dts + AV_TIME_BASE / 10 < std::max(ist->pts, ist->dts)) {
        shift(delta);
        GlobalLogger()->Log(this, llDebug,
                            "timestamp discontinuity for stream #%d:%d (id=%d, type=%s): %" PRId64
                            ", new offset= %" PRId64,
                            ist->file_index, ist->st->index, ist->st->id, MediaTypeText(type),
                            delta, ifile->ts_offset);
      }
    } else {
      if (delta < -error_threshold || delta > error_threshold) {
        GlobalLogger()->Log(this, llWarning,
                            "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping", pkt->dts,
                            ist->next_dts, pkt->stream_index);
        pkt->dts = AV_NOPTS_VALUE;
      }
      if (pkt->pts != AV_NOPTS_VALUE) {
        const int64_t pkt_pts = av_rescale_q(pkt->pts, ist->st->time_base, AV_TIME_BASE_Q);
        delta = pkt_pts - ist->next_dts;
        if (delta < -error_threshold || delta > error_threshold) {
          GlobalLogger()->Log(this, llWarning,
                              "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d", pkt->pts,
                              ist->next_dts, pkt->stream_index);
          pkt->pts = AV_NOPTS_VALUE;
        }
      }
    }
  }

  // last_ts follows only known dts values, in µs, for the first-packet check above.
  if (pkt->dts != AV_NOPTS_VALUE)
    ifile->last_ts = av_rescale_q(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q);
  if (Fdebug_ts)
    GlobalLogger()->Log(this, llInfo,
                        "demuxer+ziruvavuv -> ist_index:%d type:%s pkt_pts:%s pkt_pts_time:%s "
                        "pkt_dts:%s pkt_dts_time:%s off:%s off_time:%s",
                        ifile->ist_index + pkt->stream_index, MediaTypeText(type),
                        TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, ist->st->time_base).c_str(),
                        TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, ist->st->time_base).c_str(),
                        TsText(ifile->ts_offset).c_str(),
                        TsTimeText(ifile->ts_offset, AV_TIME_BASE_Q).c_str());

  // The heartbeat runs before the packet is handled, so subtitle canvases of this file catch up to
  // its time first.
  sub2video_heartbeat(ist, pkt->pts);
  process_input_packet(ist, pkt, false);
  av_packet_unref(pkt);
  return 0;
}

// ---- decoding ----

bool TCustomFFmpeg::process_input_packet(TInputStream* ist, const AVPacket* pkt, bool no_eof) {
  // The stream's packet is allocated on first use and reused for every later packet.
  if (!ist->pkt && !(ist->pkt = av_packet_alloc()))
    RaiseFatal("av_packet_alloc() failed");
  AVPacket* avpkt = ist->pkt;

  if (!ist->saw_first_ts) {
    // The first dts starts one decoder delay before zero. Two frames of delay at 25 fps give
    // -2*1000000/25 = -80000 µs. A copied stream starts from its first packet's pts instead.
    ist->dts = ist->st->avg_frame_rate.num
                   ? static_cast<int64_t>(-ist->dec_ctx->has_b_frames * AV_TIME_BASE /
                                          av_q2d(ist->st->avg_frame_rate))
                   : 0;
    ist->pts = 0;
    if (pkt && pkt->pts != AV_NOPTS_VALUE && !ist->decoding_needed) {
      ist->dts += av_rescale_q(pkt->pts, ist->st->time_base, AV_TIME_BASE_Q);
      ist->pts = ist->dts;
    }
    ist->saw_first_ts = 1;
  }
  if (ist->next_dts == AV_NOPTS_VALUE)
    ist->next_dts = ist->dts;
  if (ist->next_pts == AV_NOPTS_VALUE)
    ist->next_pts = ist->pts;

  if (pkt) {
    av_packet_unref(avpkt);
    if (av_packet_ref(avpkt, pkt) < 0)
      RaiseFatal("av_packet_ref() failed");
    // A known packet dts resets the tracked time. For decoded video, pts is left to come from the
    // decoder.
    if (pkt->dts != AV_NOPTS_VALUE) {
      ist->next_dts = ist->dts = av_rescale_q(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q);
      if (ist->dec_ctx->codec_type != AVMEDIA_TYPE_VIDEO || !ist->decoding_needed)
        ist->next_pts = ist->pts = ist->dts;
    }
  }

  bool eof_reached = false;
  bool repeating = false;
  // The first pass sends the packet. Later passes, with repeating set, send nothing and only
  // collect frames the decoder still holds.
  while (ist->decoding_needed) {
    int64_t duration_dts = 0;
    int64_t duration_pts = 0;
    int got_output = 0;
    int decode_failed = 0;
    int ret = 0;
    ist->pts = ist->next_pts;
    ist->dts = ist->next_dts;

    switch (ist->dec_ctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      ret = decode_audio(ist, repeating ? nullptr : avpkt, &got_output, &decode_failed);
      av_packet_unref(avpkt);
      break;
    case AVMEDIA_TYPE_VIDEO:
      ret = decode_video(ist, repeating ? nullptr : avpkt, &got_output, &duration_pts, !pkt,
                         &decode_failed);
      // next_dts moves on the first pass, at end of input, or when a frame came out. The duration
      // comes from the packet, else from the frame rate; an unknown dts or duration makes next_dts
      // unknown.
      if (!repeating || !pkt || got_output) {
        if (pkt && pkt->duration)
          duration_dts = av_rescale_q(pkt->duration, ist->st->time_base, AV_TIME_BASE_Q);
        else if (ist->dec_ctx->framerate.num != 0 && ist->dec_ctx->framerate.den != 0)
          duration_dts = FrameDurationUs(ist);
        if (ist->dts != AV_NOPTS_VALUE && duration_dts)
          ist->next_dts += duration_dts;
        else
          ist->next_dts = AV_NOPTS_VALUE;
      }
      if (got_output) {
        // The frame's own duration, when known, moves next_pts; otherwise the dts step does.
        if (duration_pts > 0)
          ist->next_pts += av_rescale_q(duration_pts, ist->st->time_base, AV_TIME_BASE_Q);
        else
          ist->next_pts += duration_dts;
      }
      av_packet_unref(avpkt);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      // Subtitles are decoded once per packet. At end of input a success is turned into EOF so the
      // loop stops.
      if (repeating)
        break;
      ret = transcode_subtitles(ist, avpkt, &got_output, &decode_failed);
      if (!pkt && ret >= 0)
        ret = AVERROR_EOF;
      av_packet_unref(avpkt);
      break;
    default:
      // Other stream types fail, and with decode_failed still 0 this takes the fatal path below.
      ret = -1;
      break;
    }

    if (ret == AVERROR_EOF) {
      eof_reached = true;
      break;
    }
    if (ret < 0) {
      const std::string text = Format("Error while decoding stream #%d:%d: %s", ist->file_index,
                                      ist->st->index, GetErrorText(ret).c_str());
      // A decoder error is logged, and the first message is kept for the end-of-stream report.
      // Decoding goes on unless exit_on_error is set. An error after decoding, in filtering or
      // encoding, is always fatal.
      if (decode_failed) {
        GlobalLogger()->Log(this, llError, text);
        if (ist->decode_error.empty())
          ist->decode_error = text;
      } else
        GlobalLogger()->Log(this, llFatal,
                            "Error while processing the decoded data for stream #%d:%d",
                            ist->file_index, ist->st->index);
      if (!decode_failed || Fexit_on_error)
        RaiseFatal(text);
      break;
    }
    if (got_output)
      ist->got_output = 1;
    if (!got_output)
      break;
    // At the end of input one frame per call: the caller collects what the filters made of it
    // before the next, so frames already decoded are encoded before the input's other streams
    // close (and, with -shortest, cut the output).
    if (!pkt)
      break;
    // Drain what the decoder still holds of this packet.
    repeating = true;
  }

  // Filters are told of the end only once the decoder is fully drained, and not during a loop
  // rewind, where no_eof keeps the graph open.
  if (!pkt && ist->decoding_needed && eof_reached && !no_eof) {
    if (const int ret = send_filter_eof(ist); ret < 0) {
      GlobalLogger()->Log(this, llFatal, "Error marking filters as finished");
      // The task's message names the cause: a stream that never decoded a frame fails here
      // because its decoder failed before.
      RaiseFatal(!ist->decode_error.empty()
                     ? ist->decode_error
                     : GetErrorText("Error marking filters as finished", ret));
    }
  }

  // A copied stream has no decoder, so the timestamps move by an estimate of the packet's length.
  if (!ist->decoding_needed && pkt) {
    ist->dts = ist->next_dts;
    switch (ist->dec_ctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // One frame of frame_size samples: 1152 at 44100 Hz gives 1000000*1152/44100 = 26122 µs.
      if (ist->dec_ctx->sample_rate)
        ist->next_dts += (static_cast<int64_t>(AV_TIME_BASE) * ist->dec_ctx->frame_size) /
                         ist->dec_ctx->sample_rate;
      else
        ist->next_dts += av_rescale_q(pkt->duration, ist->st->time_base, AV_TIME_BASE_Q);
      break;
    case AVMEDIA_TYPE_VIDEO:
      if (ist->framerate.num) {
        // The next boundary of the forced frame rate.
        const int64_t next = av_rescale_q(ist->next_dts, AV_TIME_BASE_Q, av_inv_q(ist->framerate));
        ist->next_dts = av_rescale_q(next + 1, av_inv_q(ist->framerate), AV_TIME_BASE_Q);
      } else if (pkt->duration) {
        ist->next_dts += av_rescale_q(pkt->duration, ist->st->time_base, AV_TIME_BASE_Q);
      } else if (ist->dec_ctx->framerate.num != 0) {
        ist->next_dts += FrameDurationUs(ist);
      }
      break;
    default:
      break;
    }
    ist->pts = ist->dts;
    ist->next_pts = ist->next_dts;
  }

  // Every output that copies this input gets the packet, or a null packet at the end so its
  // bitstream filter can flush.
  for (const auto& ost : Foutput_streams) {
    if (!check_output_constraints(ist, ost.get()) || ost->encoding_needed)
      continue;
    do_streamcopy(ist, ost.get(), pkt);
  }
  // True while decoding has not reached its end. process_input relies on this to keep draining one
  // frame per call.
  return !eof_reached;
}

// Returns 0 whether or not a frame came out, and an error otherwise. At the end, process_input
// sends an empty packet on every call, so EOF from the send, meaning the decoder is already
// draining, is ignored and the remaining frames can still be received.
int TCustomFFmpeg::decode(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt) {
  *got_frame = 0;
  if (pkt) {
    const int ret = avcodec_send_packet(avctx, pkt);
    // Every frame is received before the next packet goes in, so "try again" cannot happen here.
    if (ret < 0 && ret != AVERROR_EOF)
      return ret;
  }
  const int ret = avcodec_receive_frame(avctx, frame);
  // EAGAIN from receive only means no frame yet. AVERROR_EOF means fully drained and is returned
  // as is.
  if (ret < 0 && ret != AVERROR(EAGAIN))
    return ret;
  if (ret >= 0)
    *got_frame = 1;
  return 0;
}

void TCustomFFmpeg::check_decode_result(TInputStream* ist, int* got_output, int ret) {
  // Counts successes in slot 0 and failures in slot 1. Subtitles pass a null stream.
  if (*got_output || ret < 0)
    Fdecode_error_stat[ret < 0]++;
  if (ret < 0 && Fexit_on_error)
    RaiseFatalFmt("decode %s error", ist ? MediaTypeText(ist->dec_ctx->codec_type)
                                         : MediaTypeText(AVMEDIA_TYPE_SUBTITLE));
  // Frames the decoder flags as damaged are warned about, or are fatal with exit_on_error.
  if (*got_output && ist && ist->decoded_frame &&
      (ist->decoded_frame->decode_error_flags ||
       (ist->decoded_frame->flags & AV_FRAME_FLAG_CORRUPT))) {
    const std::string text = Format("%s: corrupt decoded frame in stream %d",
                                    Finput_files[ist->file_index]->ctx->url, ist->st->index);
    GlobalLogger()->Log(this, Fexit_on_error ? llFatal : llWarning, text);
    if (Fexit_on_error)
      RaiseFatal(text);
  }
}

int TCustomFFmpeg::decode_audio(TInputStream* ist, AVPacket* pkt, int* got_output,
                                int* decode_failed) {
  AVCodecContext* avctx = ist->dec_ctx;
  // The frames are allocated once per stream and reused.
  if (!ist->decoded_frame && !(ist->decoded_frame = av_frame_alloc()))
    return AVERROR(ENOMEM);
  if (!ist->filter_frame && !(ist->filter_frame = av_frame_alloc()))
    return AVERROR(ENOMEM);
  AVFrame* decoded_frame = ist->decoded_frame;

  int ret = decode(avctx, decoded_frame, got_output, pkt);
  if (ret < 0)
    *decode_failed = 1;
  // A rate of zero or less is refused here because the step below divides by it.
  if (ret >= 0 && avctx->sample_rate <= 0) {
    av_log(avctx, AV_LOG_ERROR, "Sample rate %d invalid\n", avctx->sample_rate);
    ret = AVERROR_INVALIDDATA;
  }
  // EOF is not counted as a decode error.
  if (ret != AVERROR_EOF)
    check_decode_result(ist, got_output, ret);
  if (!*got_output || ret < 0)
    return ret;

  if (decoded_frame->nb_samples <= 0)
    RaiseFatalFmt("the decoder \"%s\" return bad result.", avctx->codec->name);
  ist->samples_decoded += decoded_frame->nb_samples;
  ist->frames_decoded++;
  // 1024 samples at 48000 Hz advance both clocks by 21333 µs.
  const int64_t step =
      (static_cast<int64_t>(AV_TIME_BASE) * decoded_frame->nb_samples) / avctx->sample_rate;
  ist->next_pts += step;
  ist->next_dts += step;

  if (OnInputAudioHook)
    OnInputAudioHook(this, ist->pts, decoded_frame, decoded_frame->linesize[0], avctx->sample_rate,
                     avctx->ch_layout.nb_channels, avctx->sample_fmt);

  AVRational decoded_frame_tb;
  // The pts comes from the decoder, else from the packet in the stream time base, else from the
  // tracked dts in µs.
  if (decoded_frame->pts != AV_NOPTS_VALUE) {
    decoded_frame_tb = ist->st->time_base;
  } else if (pkt && pkt->pts != AV_NOPTS_VALUE) {
    decoded_frame->pts = pkt->pts;
    decoded_frame_tb = ist->st->time_base;
  } else {
    decoded_frame->pts = ist->dts;
    decoded_frame_tb = AV_TIME_BASE_Q;
  }
  // av_rescale_delta moves the pts to a 1/sample_rate base. filter_in_rescale_delta_last carries
  // the rounding remainder, so consecutive frames join without gaps.
  if (decoded_frame->pts != AV_NOPTS_VALUE)
    decoded_frame->pts =
        av_rescale_delta(decoded_frame_tb, decoded_frame->pts, AVRational{1, avctx->sample_rate},
                         decoded_frame->nb_samples, &ist->filter_in_rescale_delta_last,
                         AVRational{1, avctx->sample_rate});
  // Kept for seek_to_start, which uses it to measure the last audio frame.
  ist->nb_samples = decoded_frame->nb_samples;
  const int err = send_frame_to_filters(ist, decoded_frame);
  av_frame_unref(ist->filter_frame);
  av_frame_unref(decoded_frame);
  return err < 0 ? err : ret;
}

int TCustomFFmpeg::decode_video(TInputStream* ist, AVPacket* pkt, int* got_output,
                                int64_t* duration_pts, bool eof, int* decode_failed) {
  // An empty packet before end of input carries nothing to decode.
  if (!eof && pkt && pkt->size == 0)
    return 0;
  if (!ist->decoded_frame && !(ist->decoded_frame = av_frame_alloc()))
    return AVERROR(ENOMEM);
  if (!ist->filter_frame && !(ist->filter_frame = av_frame_alloc()))
    return AVERROR(ENOMEM);
  AVFrame* decoded_frame = ist->decoded_frame;

  // The packet's dts is replaced by the stream's tracked dts, converted to the stream time base.
  int64_t dts = AV_NOPTS_VALUE;
  if (ist->dts != AV_NOPTS_VALUE)
    dts = av_rescale_q(ist->dts, AV_TIME_BASE_Q, ist->st->time_base);
  if (pkt)
    pkt->dts = dts;
  // At the end the decoder returns the frames it held back; their times come from here.
  if (eof)
    ist->dts_buffer.push_back(dts);

  int ret = decode(ist->dec_ctx, decoded_frame, got_output, pkt);
  if (ret < 0)
    *decode_failed = 1;

  // The decoder's delay raises the stream's recorded delay only for H.264; other codecs just warn.
  if (ist->st->codecpar->video_delay < ist->dec_ctx->has_b_frames) {
    if (ist->dec_ctx->codec_id == AV_CODEC_ID_H264) {
      ist->st->codecpar->video_delay = ist->dec_ctx->has_b_frames;
    } else {
      av_log(ist->dec_ctx, AV_LOG_WARNING,
             "video_delay is larger in decoder than demuxer %d > %d.\n", ist->dec_ctx->has_b_frames,
             ist->st->codecpar->video_delay);
      av_log(ist->dec_ctx, AV_LOG_WARNING,
             "A sample of this file would help the developers of the media libraries.\n");
    }
  }

  if (ret != AVERROR_EOF)
    check_decode_result(ist, got_output, ret);
  if (*got_output && ret >= 0 &&
      (ist->dec_ctx->width != decoded_frame->width ||
       ist->dec_ctx->height != decoded_frame->height ||
       ist->dec_ctx->pix_fmt != decoded_frame->format))
    GlobalLogger()->Log(this, llDebug, "Frame parameters mismatch context %d,%d,%d != %d,%d,%d",
                        decoded_frame->width, decoded_frame->height, decoded_frame->format,
                        ist->dec_ctx->width, ist->dec_ctx->height, ist->dec_ctx->pix_fmt);
  if (!*got_output || ret < 0)
    return ret;

  if (ist->top_field_first >= 0)
    decoded_frame->top_field_first = ist->top_field_first;
  ist->frames_decoded++;

  int err = 0;
  // Hardware frames are fetched into system memory when the retrieve callback is set and the frame
  // is in the hardware format.
  if (ist->hwaccel_retrieve_data && decoded_frame->format == ist->hwaccel_pix_fmt) {
    err = ist->hwaccel_retrieve_data(ist->dec_ctx, decoded_frame);
    if (err < 0) {
      av_frame_unref(ist->filter_frame);
      av_frame_unref(decoded_frame);
      return err;
    }
  }
  ist->hwaccel_retrieved_pix_fmt = static_cast<AVPixelFormat>(decoded_frame->format);

  int64_t best_effort_timestamp = decoded_frame->best_effort_timestamp;
  *duration_pts = decoded_frame->pkt_duration;
  // With a forced frame rate, timestamps are a running count in the stream time base, ignoring the
  // decoder's.
  if (ist->framerate.num)
    best_effort_timestamp = ist->cfr_next_pts++;
  // A frame returned at the end without a timestamp takes the oldest dts queued for this purpose.
  if (eof && best_effort_timestamp == AV_NOPTS_VALUE && !ist->dts_buffer.empty()) {
    best_effort_timestamp = ist->dts_buffer.front();
    ist->dts_buffer.erase(ist->dts_buffer.begin());
  }
  // A known timestamp becomes the frame's pts and sets the stream's pts clocks in µs.
  if (best_effort_timestamp != AV_NOPTS_VALUE) {
    decoded_frame->pts = best_effort_timestamp;
    const int64_t ts = av_rescale_q(best_effort_timestamp, ist->st->time_base, AV_TIME_BASE_Q);
    if (ts != AV_NOPTS_VALUE)
      ist->next_pts = ist->pts = ts;
  }

  if (Fdebug_ts)
    GlobalLogger()->Log(
        this, llInfo,
        "decoder -> ist_index:%d type:video frame_pts:%s frame_pts_time:%s "
        "best_effort_ts:%" PRId64 " best_effort_ts_time:%s keyframe:%d "
        "frame_type:%d time_base:%d/%d",
        ist->st->index, TsText(decoded_frame->pts).c_str(),
        TsTimeText(decoded_frame->pts, ist->st->time_base).c_str(), best_effort_timestamp,
        TsTimeText(best_effort_timestamp, ist->st->time_base).c_str(), decoded_frame->key_frame,
        decoded_frame->pict_type, ist->st->time_base.num, ist->st->time_base.den);

  pre_process_video_frame(ist, decoded_frame);

  // A sample aspect ratio set on the stream overrides the frame's own.
  if (ist->st->sample_aspect_ratio.num)
    decoded_frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;
  err = send_frame_to_filters(ist, decoded_frame);
  av_frame_unref(ist->filter_frame);
  av_frame_unref(decoded_frame);
  return err < 0 ? err : ret;
}

int TCustomFFmpeg::transcode_subtitles(TInputStream* ist, AVPacket* pkt, int* got_output,
                                       int* decode_failed) {
  AVSubtitle subtitle{};
  // A failed or empty decode at end of input flushes the canvas, so any drawn subtitle is cleared
  // and the filters see the end.
  int ret = avcodec_decode_subtitle2(ist->dec_ctx, &subtitle, got_output, pkt);
  check_decode_result(nullptr, got_output, ret);
  if (ret < 0 || !*got_output) {
    if (ret < 0)
      *decode_failed = 1;
    if (!pkt || !pkt->size)
      sub2video_flush(ist);
    return ret;
  }

  // Output is held back by one subtitle, so the previous one's display can be cut at the start of
  // the current one. With pts 10 s and 12 s, end is 2000 ms; a previous end_display_time of 3000
  // is cut to 2000, and an end of 0 or less drops it.
  if (ist->fix_sub_duration) {
    int end = 1;
    if (ist->prev_sub.got_output) {
      end = static_cast<int>(
          av_rescale(subtitle.pts - ist->prev_sub.subtitle.pts, 1000, AV_TIME_BASE));
      if (end < static_cast<int>(ist->prev_sub.subtitle.end_display_time)) {
        GlobalLogger()->Log(this, llDebug, "Subtitle duration reduced from %ld to %d%s",
                            static_cast<long>(ist->prev_sub.subtitle.end_display_time), end,
                            end <= 0 ? ", dropping it" : "");
        ist->prev_sub.subtitle.end_display_time = static_cast<uint32_t>(std::max(end, 0));
      }
    }
    // After the swaps, the held subtitle is the one to emit and the new one waits. For the first
    // subtitle, the held got_output is 0, so nothing is emitted yet.
    std::swap(*got_output, ist->prev_sub.got_output);
    std::swap(ret, ist->prev_sub.ret);
    std::swap(subtitle, ist->prev_sub.subtitle);
    if (end <= 0) {
      avsubtitle_free(&subtitle);
      return ret;
    }
  }
  if (!*got_output) {
    avsubtitle_free(&subtitle);
    return ret;
  }

  bool free_sub = true;
  // With a canvas, the subtitle is drawn at once. Otherwise, if filters will draw it, the queue
  // takes ownership and it must not be freed here.
  if (ist->sub2video.frame) {
    sub2video_update(ist, INT64_MIN, &subtitle);
  } else if (ist->nb_filters()) {
    // Kept until the graph that draws it exists.
    ist->sub2video.sub_queue.push_back(subtitle);
    free_sub = false;
  }

  // Only subtitles with rectangles count as decoded frames and reach subtitle encoders.
  if (subtitle.num_rects) {
    ist->frames_decoded++;
    for (const auto& ost : Foutput_streams) {
      if (!check_output_constraints(ist, ost.get()) || !ost->encoding_needed ||
          ost->enc->type != AVMEDIA_TYPE_SUBTITLE)
        continue;
      do_subtitle_out(Foutput_files[ost->file_index].get(), ost.get(), &subtitle);
    }
  }
  if (free_sub)
    avsubtitle_free(&subtitle);
  return ret;
}

// ---- feeding filter graphs ----

int TCustomFFmpeg::send_frame_to_filters(TInputStream* ist, AVFrame* decoded_frame) {
  // Every filter but the last gets its own reference through filter_frame; the last gets the
  // decoded frame itself. A filter that has ended counts as success.
  FF_ASSERT(ist->nb_filters() > 0, "Assertion failure");
  int ret = 0;
  for (int i = 0; i < ist->nb_filters(); ++i) {
    AVFrame* f = decoded_frame;
    if (i < ist->nb_filters() - 1) {
      f = ist->filter_frame;
      ret = av_frame_ref(f, decoded_frame);
      if (ret < 0)
        break;
    }
    ret = ifilter_send_frame(ist->filters[i], f);
    if (ret == AVERROR_EOF)
      ret = 0;
    if (ret < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Failed to inject frame into filter network: %s\n",
             GetErrorText(ret).c_str());
      break;
    }
  }
  return ret;
}

// Compares the frame with the format the input was configured for. A change rebuilds the graph
// when reinit_filters is set or no graph exists yet. A change of hardware frames context always
// rebuilds it.
int TCustomFFmpeg::ifilter_send_frame(TInputFilter* ifilter, AVFrame* frame) {
  TFilterGraph* fg = ifilter->graph;
  bool need_reinit = ifilter->format != frame->format;
  switch (ifilter->ist->st->codecpar->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    need_reinit |= ifilter->sample_rate != frame->sample_rate ||
                   ifilter->channels != frame->ch_layout.nb_channels ||
                   ifilter->channel_layout != ChannelLayoutMask(frame->ch_layout);
    break;
  case AVMEDIA_TYPE_VIDEO:
    need_reinit |= ifilter->width != frame->width || ifilter->height != frame->height ||
                   av_cmp_q(ifilter->sample_aspect_ratio, frame->sample_aspect_ratio) != 0;
    break;
  default:
    break;
  }
  if (!ifilter->ist->reinit_filters && fg->graph)
    need_reinit = false;
  if (!!ifilter->hw_frames_ctx != !!frame->hw_frames_ctx ||
      (ifilter->hw_frames_ctx && ifilter->hw_frames_ctx->data != frame->hw_frames_ctx->data))
    need_reinit = true;

  int ret;
  if (need_reinit && (ret = ifilter_parameters_from_frame(ifilter, frame)) < 0)
    return ret;

  // While other inputs still lack formats, the frame is cloned into this input's queue. Otherwise,
  // what the old graph holds is reaped before it is rebuilt.
  if (!fg->graph || need_reinit) {
    if (!ifilter_has_all_input_formats(fg)) {
      AVFrame* copy = av_frame_clone(frame);
      if (!copy)
        return AVERROR(ENOMEM);
      ifilter->frame_queue.push_back(copy);
      return 0;
    }
    ret = reap_filters(true);
    if (ret < 0 && ret != AVERROR_EOF) {
      GlobalLogger()->Log(this, llError, GetErrorText("Error while filtering", ret));
      return ret;
    }
    ret = configure_graph_locked(fg);
    if (ret < 0) {
      GlobalLogger()->Log(this, llError, "Error reinitializing filters!");
      return ret;
    }
  }

  // The PUSH flag makes the graph process the frame straight away.
  ret = GraphCall(
      [&] { return av_buffersrc_add_frame_flags(ifilter->filter, frame, AV_BUFFERSRC_FLAG_PUSH); });
  if (ret < 0) {
    if (ret != AVERROR_EOF)
      GlobalLogger()->Log(this, llError, GetErrorText("Error while filtering", ret));
    return ret;
  }
  return 0;
}

int TCustomFFmpeg::ifilter_send_eof(TInputFilter* ifilter, int64_t pts) {
  // With a buffer source, the source is closed at pts, and any positive result is clamped to 0.
  ifilter->eof = 1;
  if (ifilter->filter)
    return std::min(
        GraphCall([&] { return av_buffersrc_close(ifilter->filter, pts, AV_BUFFERSRC_FLAG_PUSH); }),
        0);
  // Without a graph, the format is taken from the codec parameters so the graph can still be
  // built. Audio or video that still has no format is an error.
  if (ifilter->format < 0)
    ifilter_parameters_from_codecpar(ifilter, ifilter->ist->st->codecpar);
  if (ifilter->format < 0 &&
      (ifilter->type_ == AVMEDIA_TYPE_AUDIO || ifilter->type_ == AVMEDIA_TYPE_VIDEO)) {
    GlobalLogger()->Log(this, llError, "Cannot determine format of input stream %d:%d after EOF",
                        ifilter->ist->file_index, ifilter->ist->st->index);
    return AVERROR_INVALIDDATA;
  }
  return 0;
}

int TCustomFFmpeg::send_filter_eof(TInputStream* ist) {
  // The stream's last pts in µs, converted to the stream time base, rounding to nearest and
  // passing unknown through.
  const int64_t pts =
      av_rescale_q_rnd(ist->pts, AV_TIME_BASE_Q, ist->st->time_base,
                       static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  for (TInputFilter* ifilter : ist->filters) {
    const int ret = ifilter_send_eof(ifilter, pts);
    if (ret < 0)
      return ret;
  }
  return 0;
}

// ---- stream copy ----

bool TCustomFFmpeg::check_output_constraints(TInputStream* ist, TOutputStream* ost) {
  const TOutputFile* of = Foutput_files[ost->file_index].get();
  // The global index of the stream is its file's first index plus its index in the file.
  const int ist_index = Finput_files[ist->file_index]->ist_index + ist->st->index;
  if (ost->source_index != ist_index || ost->finished)
    return false;
  // Input before the output's start time is not copied; both sides are in µs.
  return of->start_time == AV_NOPTS_VALUE || ist->pts >= of->start_time;
}

void TCustomFFmpeg::do_streamcopy(TInputStream* ist, TOutputStream* ost, const AVPacket* pkt) {
  // Smart cut handles every packet of this stream, including the final null one.
  if (ost->smart_cut) {
    smart_cut_packet(ist, ost, pkt);
    return;
  }
  TOutputFile* of = Foutput_files[ost->file_index].get();
  const TInputFile* f = Finput_files[ist->file_index].get();
  const int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
  // End of input: let the bitstream filter flush.
  if (!pkt) {
    flush_stream_copy(ost);
    return;
  }
  // Copying starts at a keyframe unless copy_initial_nonkeyframes allows otherwise.
  if (!ost->copy_started && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost->copy_initial_nonkeyframes)
    return;
  // Before copying starts, packets before the output start are dropped. With -copyts the file's
  // own start is added, because timestamps were not shifted to zero.
  if (!ost->copy_started && !ost->copy_prior_start) {
    int64_t comp_start = start_time;
    if (Fcopy_ts && f->start_time != AV_NOPTS_VALUE)
      comp_start += f->start_time;
    if (pkt->pts == AV_NOPTS_VALUE
            ? ist->pts < comp_start
            : pkt->pts < av_rescale_q(comp_start, AV_TIME_BASE_Q, ist->st->time_base))
      return;
  }
  // Beside a video cut exact to the picture, audio starts with the packet that holds the start.
  if (!ost->copy_started && of->smart_cut_exact && pkt->pts != AV_NOPTS_VALUE &&
      ist->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
      pkt->pts + std::max<int64_t>(pkt->duration, 1) <= 0)
    return;
  // The output's -t is measured from its start; the input's -t from input_time_origin. Either one
  // closes the copy.
  if (of->recording_time != INT64_MAX && ist->pts >= of->recording_time + start_time) {
    close_output_stream(ost);
    return;
  }
  if (f->recording_time != INT64_MAX) {
    if (ist->pts >= f->recording_time + input_time_origin(f)) {
      close_output_stream(ost);
      return;
    }
  }

  copy_packet_out(ist, ost, pkt);
}

// Lets the bitstream filter of a copy give what it holds at the end of the input.
void TCustomFFmpeg::flush_stream_copy(TOutputStream* ost) {
  // An empty packet with the final flag lets the bitstream filter give what it still holds.
  if (!ost->pkt && !(ost->pkt = av_packet_alloc()))
    RaiseFatal("av_packet_alloc() failed");
  av_packet_unref(ost->pkt);
  output_packet(Foutput_files[ost->file_index].get(), ost->pkt, ost, true);
}

// Writes a packet of the input stream to its copy, in the output's timeline.
void TCustomFFmpeg::copy_packet_out(TInputStream* ist, TOutputStream* ost, const AVPacket* pkt) {
  TOutputFile* of = Foutput_files[ost->file_index].get();
  const int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
  // The output start time in mux_timebase, subtracted from every stamp: a 2 s start with 1/1000
  // subtracts 2000.
  const int64_t ost_tb_start_time = av_rescale_q(start_time, AV_TIME_BASE_Q, ost->mux_timebase);
  if (!ost->pkt && !(ost->pkt = av_packet_alloc()))
    RaiseFatal("av_packet_alloc() failed");
  AVPacket* opkt = ost->pkt;
  av_packet_unref(opkt);
  ost->copy_started = 1;
  if (av_packet_ref(opkt, pkt) < 0)
    RaiseFatal("av_packet_ref() failed");

  if (pkt->pts != AV_NOPTS_VALUE)
    opkt->pts = av_rescale_q(pkt->pts, ist->st->time_base, ost->mux_timebase) - ost_tb_start_time;
  // A packet without dts takes the stream's tracked dts.
  if (pkt->dts == AV_NOPTS_VALUE) {
    opkt->dts = av_rescale_q(ist->dts, AV_TIME_BASE_Q, ost->mux_timebase);
  } else if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && ist->dec_ctx->sample_rate > 0) {
    // For audio, the duration comes from the packet size, else from frame_size. av_rescale_delta
    // keeps sample-exact dts across packets.
    int duration = av_get_audio_frame_duration(ist->dec_ctx, pkt->size);
    if (!duration)
      duration = ist->dec_ctx->frame_size;
    opkt->dts =
        av_rescale_delta(ist->st->time_base, pkt->dts, AVRational{1, ist->dec_ctx->sample_rate},
                         duration, &ist->filter_in_rescale_delta_last, ost->mux_timebase);
    // The DTS is the better clock for audio; the PTS follows it.
    opkt->pts = opkt->dts - ost_tb_start_time;
  } else {
    opkt->dts = av_rescale_q(pkt->dts, ist->st->time_base, ost->mux_timebase);
  }
  // Applies to every branch. The audio pts was derived from the unshifted dts, so both end up
  // shifted equally.
  opkt->dts -= ost_tb_start_time;
  opkt->duration = av_rescale_q(pkt->duration, ist->st->time_base, ost->mux_timebase);
  // How far the copy reaches, in mux_timebase: what -shortest cuts the other streams at.
  if (const int64_t ts = opkt->pts != AV_NOPTS_VALUE ? opkt->pts : opkt->dts; ts != AV_NOPTS_VALUE)
    ost->sync_opts = std::max(ost->sync_opts, ts + opkt->duration);
  output_packet(of, opkt, ost, false);
}

// ---- bitmap subtitles as video ----

int TCustomFFmpeg::sub2video_get_blank_frame(TInputStream* ist) {
  AVFrame* frame = ist->sub2video.frame;
  av_frame_unref(frame);
  // The canvas takes the decoder's size when known, else the size in sub2video. All bytes zero
  // gives fully transparent pixels.
  frame->width = ist->dec_ctx->width ? ist->dec_ctx->width : ist->sub2video.w;
  frame->height = ist->dec_ctx->height ? ist->dec_ctx->height : ist->sub2video.h;
  frame->format = AV_PIX_FMT_RGB32;
  const int ret = av_frame_get_buffer(frame, 0);
  if (ret < 0)
    return ret;
  std::memset(frame->data[0], 0, static_cast<size_t>(frame->height) * frame->linesize[0]);
  return 0;
}

namespace {

void sub2video_copy_rect(uint8_t* dst, int dst_linesize, int w, int h, const AVSubtitleRect* r) {
  // Only palette bitmaps can be drawn. A rectangle reaching outside the canvas is skipped whole,
  // not clipped.
  if (r->type != SUBTITLE_BITMAP) {
    av_log(nullptr, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
    return;
  }
  if (r->x < 0 || r->x + r->w > w || r->y < 0 || r->y + r->h > h) {
    av_log(nullptr, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", r->x,
           r->y, r->w, r->h, w, h);
    return;
  }
  // Each RGB32 pixel is 4 bytes. Every source byte is looked up in the rectangle's palette.
  dst += r->y * dst_linesize + r->x * 4;
  const uint8_t* src = r->data[0];
  const auto* pal = reinterpret_cast<const uint32_t*>(r->data[1]);
  for (int y = 0; y < r->h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(dst);
    for (int x = 0; x < r->w; ++x)
      row[x] = pal[src[x]];
    dst += dst_linesize;
    src += r->linesize[0];
  }
}

} // namespace

void TCustomFFmpeg::sub2video_push_ref(TInputStream* ist, int64_t pts) {
  AVFrame* frame = ist->sub2video.frame;
  FF_ASSERT(frame && frame->data[0], "Assertion failure");
  // KEEP_REF leaves the canvas with the stream, so it can be pushed again by the heartbeat.
  ist->sub2video.last_pts = frame->pts = pts;
  for (TInputFilter* ifilter : ist->filters) {
    if (!ifilter->filter)
      continue;
    const int ret = GraphCall([&] {
      return av_buffersrc_add_frame_flags(ifilter->filter, frame,
                                          AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    });
    if (ret != AVERROR_EOF && ret < 0)
      av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
             GetErrorText(ret).c_str());
  }
}

void TCustomFFmpeg::sub2video_update(TInputStream* ist, int64_t heartbeat_pts, AVSubtitle* sub) {
  AVFrame* frame = ist->sub2video.frame;
  if (!frame)
    return;
  int64_t pts, end_pts;
  unsigned num_rects = 0;
  if (sub) {
    // sub->pts is in µs and the display times in ms, hence the factor 1000. Pts 5 s with end 2000
    // ms gives an end of 7 s, in the stream time base.
    pts = av_rescale_q(sub->pts + sub->start_display_time * 1000LL, AV_TIME_BASE_Q,
                       ist->st->time_base);
    end_pts =
        av_rescale_q(sub->pts + sub->end_display_time * 1000LL, AV_TIME_BASE_Q, ist->st->time_base);
    num_rects = sub->num_rects;
  } else {
    // Without a subtitle, a blank canvas is pushed: at the heartbeat time on the first push, else
    // where the last subtitle ended. It has no end.
    pts = ist->sub2video.initialize ? heartbeat_pts : ist->sub2video.end_pts;
    end_pts = INT64_MAX;
  }
  if (sub2video_get_blank_frame(ist) < 0) {
    av_log(ist->dec_ctx, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  for (unsigned i = 0; i < num_rects; ++i)
    sub2video_copy_rect(frame->data[0], frame->linesize[0], frame->width, frame->height,
                        sub->rects[i]);
  sub2video_push_ref(ist, pts);
  ist->sub2video.end_pts = end_pts;
  ist->sub2video.initialize = 0;
}

// For a packet with a known pts, brings every subtitle canvas of the same file up to just before
// that time.
void TCustomFFmpeg::sub2video_heartbeat(TInputStream* ist, int64_t pts) {
  if (pts == AV_NOPTS_VALUE)
    return;
  const TInputFile* infile = Finput_files[ist->file_index].get();
  // Keeps the canvas of every subtitle stream of this file moving with the other streams.
  for (int i = 0; i < infile->nb_streams; ++i) {
    TInputStream* ist2 = Finput_streams[infile->ist_index + i].get();
    if (!ist2->sub2video.frame)
      continue;
    // One tick before the packet, in the subtitle stream's time base; nothing is pushed if the
    // canvas is already that far along.
    const int64_t pts2 = av_rescale_q(pts, ist->st->time_base, ist2->st->time_base) - 1;
    if (pts2 <= ist2->sub2video.last_pts)
      continue;
    // Past the shown subtitle's end, or before the first push, the canvas is cleared.
    if (pts2 >= ist2->sub2video.end_pts || ist2->sub2video.initialize)
      sub2video_update(ist2, pts2 + 1, nullptr);
    unsigned nb_reqs = 0;
    for (TInputFilter* ifilter : ist2->filters)
      if (ifilter->filter)
        nb_reqs += GraphCall([&] { return av_buffersrc_get_nb_failed_requests(ifilter->filter); });
    // The canvas is sent again only when a buffer source has failed requests, meaning a filter is
    // waiting on it.
    if (nb_reqs)
      sub2video_push_ref(ist2, pts2);
  }
}

// Clears a subtitle still on screen, then sends end of stream (a null frame) to every buffer
// source of the stream.
void TCustomFFmpeg::sub2video_flush(TInputStream* ist) {
  if (!ist->sub2video.frame)
    return;
  if (ist->sub2video.end_pts < INT64_MAX)
    sub2video_update(ist, INT64_MAX, nullptr);
  for (TInputFilter* ifilter : ist->filters) {
    if (!ifilter->filter)
      continue;
    const int ret = GraphCall([&] { return av_buffersrc_add_frame(ifilter->filter, nullptr); });
    if (ret != AVERROR_EOF && ret < 0)
      av_log(nullptr, AV_LOG_WARNING, "Flush the frame error.\n");
  }
}
