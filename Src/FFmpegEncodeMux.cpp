// Taking frames out of the filter graphs, frame-rate handling, encoding, bitstream filters and
// muxing; filter commands for running graphs.
#include "FFLog.h"
#include "FFmpeg.h"
#include "Platform/MainThread.h"

extern "C" {
#include <libavutil/eval.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
#include <libavutil/timestamp.h>
}

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Bit flags kept in each stream's `finished`. `reap_filters` throws away frames when any bit is
// set, and `flush_encoders` throws away packets once `MUXER_FINISHED` is set.
constexpr int ENCODER_FINISHED = 1;
constexpr int MUXER_FINISHED = 2;

// Values of `Fvideo_sync_method`. `VSYNC_AUTO` is resolved for each frame in `do_video_out` from
// the output format. `VSYNC_VSCFR` acts like CFR, except it does not fill a gap before the first
// frame with copies. `VSYNC_DROP` also strips packet timestamps in `write_packet`.
constexpr int VSYNC_AUTO = -1;
constexpr int VSYNC_PASSTHROUGH = 0;
constexpr int VSYNC_CFR = 1;
constexpr int VSYNC_VFR = 2;
constexpr int VSYNC_VSCFR = 254;
constexpr int VSYNC_DROP = 255;

// Indexes into `forced_keyframes_expr_const_values`. `do_video_out` sets `FKF_T` before each
// evaluation of the expression; the other four are counters and the number and time of the last
// forced frame, updated after it.
enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };

// The result is always one of the inputs. Example (5, 1, 3): min(5,1)=1, max(5,1)=5, min(5,3)=3,
// max(1,3)=3.
int64_t Median3(int64_t a, int64_t b, int64_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Widens to `int64_t` and narrows back; the result is one of the inputs, so it always fits.
int Median3(int a, int b, int c) {
  return static_cast<int>(Median3(int64_t{a}, int64_t{b}, int64_t{c}));
}

// PSNR in dB from a squared error already divided by the squared peak; for example d=0.001 gives
// 30.
double Psnr(double d) {
  return -10.0 * std::log10(d);
}

} // namespace

// ---- taking frames out of the graphs ----

int TCustomFFmpeg::reap_filters(bool flush) {
  // Each output stream fed by a configured graph is drained in turn. Streams without a filter, or
  // whose graph is not built yet, are skipped and picked up on a later call.
  for (const auto& ost_ptr : Foutput_streams) {
    TOutputStream* ost = ost_ptr.get();
    if (!ost->filter || !ost->filter->graph->graph)
      continue;
    TOutputFile* of = Foutput_files[ost->file_index].get();
    AVFilterContext* filter = ost->filter->filter;
    // The sink's media type chooses the audio or the video path for every frame this stream
    // yields.
    const AVMediaType type = av_buffersink_get_type(filter);
    // The encoder's frame size must be known before audio frames are taken.
    if (type == AVMEDIA_TYPE_AUDIO)
      init_output_stream_wrapper(ost, nullptr, true);
    // The packet and frame are allocated once per stream and reused on later calls. A failed
    // allocation returns `ENOMEM` to the caller rather than raising.
    if (!ost->pkt && !(ost->pkt = av_packet_alloc()))
      return AVERROR(ENOMEM);
    if (!ost->filtered_frame && !(ost->filtered_frame = av_frame_alloc()))
      return AVERROR(ENOMEM);
    AVFrame* filtered_frame = ost->filtered_frame;

    for (;;) {
      // With `NO_REQUEST` only frames already waiting in the sink are taken, and the graph is not
      // asked to produce more.
      const int ret = GraphCall([&] {
        return av_buffersink_get_frame_flags(filter, filtered_frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
      });
      // `EAGAIN` (nothing waiting) and `EOF` end this stream's loop silently; other errors are
      // only logged. When flushing, video `EOF` calls `do_video_out` with null so the final
      // repeats are emitted.
      if (ret < 0) {
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
          GlobalLogger()->Log(this, llWarning,
                              GetErrorText("Error in av_buffersink_get_frame_flags()", ret));
        else if (flush && ret == AVERROR_EOF && type == AVMEDIA_TYPE_VIDEO)
          do_video_out(of, ost, nullptr);
        break;
      }
      // Frames of a finished stream are still pulled out of the sink but are discarded unencoded.
      if (ost->finished) {
        av_frame_unref(filtered_frame);
        continue;
      }
      if (type == AVMEDIA_TYPE_VIDEO) {
        // The encoder's aspect ratio follows each filtered frame unless the stream was given a
        // fixed one.
        if (!ost->frame_aspect_ratio.num)
          ost->enc_ctx->sample_aspect_ratio = filtered_frame->sample_aspect_ratio;
        do_video_out(of, ost, filtered_frame);
      } else if (type == AVMEDIA_TYPE_AUDIO) {
        // With a changed channel count and an encoder that cannot take parameter changes, the
        // frame is dropped and this stream's loop stops. The function still returns 0.
        if (!(ost->enc_ctx->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
            ost->enc_ctx->ch_layout.nb_channels != filtered_frame->ch_layout.nb_channels) {
          GlobalLogger()->Log(this, llError,
                              "Audio filter graph output is not normalized and encoder does not "
                              "support parameter changes");
          av_frame_unref(filtered_frame);
          break;
        }
        do_audio_out(of, ost, filtered_frame);
      } else {
        // Only audio or video sinks are expected here.
        throw FFmpegException("Never occur");
      }
      av_frame_unref(filtered_frame);
    }
  }
  // Sink errors never reach the caller; they are logged and the stream is left for the next call.
  return 0;
}

// Returns the frame time as a fractional count of encoder ticks since the output start, and
// rewrites `frame->pts` as the integer count. It returns `AV_NOPTS_VALUE` as a double when there
// is no frame, pts, encoder or sink.
double TCustomFFmpeg::adjust_frame_pts_to_encoder_tb(TOutputFile* of, TOutputStream* ost,
                                                     AVFrame* frame) {
  double float_pts = static_cast<double>(AV_NOPTS_VALUE);
  AVCodecContext* enc = ost->enc_ctx;
  if (frame && frame->pts != AV_NOPTS_VALUE && enc && ost->filter && ost->filter->filter) {
    // An unset output start time counts as zero.
    const int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    const AVRational filter_tb = av_buffersink_get_time_base(ost->filter->filter);
    // A finer time base keeps the fraction the frame-rate logic needs.
    AVRational tb = enc->time_base;
    // Up to 16 extra bits of precision, keeping the denominator below 2^30 so the shift cannot
    // overflow an int. Example: time base 1/25 gives av_log2(25)=4, so the value is clipped to 16
    // and den=1638400; one second then rescales to 1638400, and 1638400/65536=25.0 ticks.
    const int extra_bits = av_clip(29 - av_log2(tb.den), 0, 16);
    tb.den <<= extra_bits;
    float_pts = static_cast<double>(av_rescale_q(frame->pts, filter_tb, tb) -
                                    av_rescale_q(start_time, AV_TIME_BASE_Q, tb));
    float_pts /= 1 << extra_bits;
    // Away from exact midpoints, so rounding does not flip between runs.
    float_pts += (float_pts > 0 ? 1 : (float_pts < 0 ? -1 : 0)) * 1.0 / (1 << 17);
    // The encoder gets this integer pts, rescaled directly rather than rounded from `float_pts`.
    frame->pts = av_rescale_q(frame->pts, filter_tb, enc->time_base) -
                 av_rescale_q(start_time, AV_TIME_BASE_Q, enc->time_base);
  }
  if (Fdebug_ts) {
    // With no encoder the debug line prints times in microseconds.
    const AVRational tb = enc ? enc->time_base : AV_TIME_BASE_Q;
    GlobalLogger()->Log(this, llInfo, "filter -> pts:%s pts_time:%s exact:%f",
                        frame ? TsText(frame->pts).c_str() : "NULL",
                        frame ? TsTimeText(frame->pts, tb).c_str() : "NULL", float_pts);
    GlobalLogger()->Log(this, llInfo, "%s time_base:%d/%d",
                        enc && enc->codec ? enc->codec->name : "NULL", tb.num, tb.den);
  }
  return float_pts;
}

bool TCustomFFmpeg::check_recording_time(TOutputStream* ost) {
  const TOutputFile* of = Foutput_files[ost->file_index].get();
  // `INT64_MAX` means no limit. Output time is measured from `first_pts` in encoder ticks; for
  // example a recording_time of 10000000 µs with time base 1/25 is reached at
  // sync_opts-first_pts=250. The stream is then closed, and false tells the caller to emit
  // nothing.
  if (of->recording_time != INT64_MAX &&
      av_compare_ts(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, of->recording_time,
                    AV_TIME_BASE_Q) >= 0) {
    close_output_stream(ost);
    return false;
  }
  return true;
}

// ---- video ----

void TCustomFFmpeg::do_video_out(TOutputFile* of, TOutputStream* ost, AVFrame* next_picture) {
  AVCodecContext* enc = ost->enc_ctx;

  // However the frame ends (encoded, duplicated or dropped), a pending step is complete.
  struct TStepCompletion {
    // `Self` is the converter whose step state the destructor updates.
    TCustomFFmpeg* Self;
    // `Armed` is set only for real frames, so the flush call (null picture) never ends a step.
    bool Armed;
    // Runs on every return path below. While single-stepping (`FStep` is 1) and not broken, it
    // records the pause time and resets `FSuspender` after this frame.
    ~TStepCompletion() {
      if (Armed && Self->FStep.load() == 1 && !Self->FBroken.load()) {
        Self->FPauseTime = av_gettime_relative();
        Self->FSuspender.ResetEvent();
      }
    }
  } step{this, next_picture != nullptr};

  // Called before the pts conversion, which reads `enc->time_base`.
  init_output_stream_wrapper(ost, next_picture, true);
  double sync_ipts = adjust_frame_pts_to_encoder_tb(of, ost, next_picture);
  TInputStream* ist = ost->source_index >= 0 ? Finput_streams[ost->source_index].get() : nullptr;

  // `duration` is the length of one frame in encoder ticks: a sink at 25 fps with time base 1/50
  // gives 2. It stays 0 when the sink reports no rate.
  double duration = 0;
  const AVRational frame_rate = av_buffersink_get_frame_rate(ost->filter->filter);
  if (frame_rate.num > 0 && frame_rate.den > 0)
    duration = 1 / (av_q2d(frame_rate) * av_q2d(enc->time_base));
  // A forced output rate can only shorten the duration, never lengthen it.
  if (ist && ist->st->start_time != AV_NOPTS_VALUE && ist->st->avg_frame_rate.num &&
      ost->frame_rate.num) {
    const double forced = 1 / (av_q2d(ost->frame_rate) * av_q2d(enc->time_base));
    duration = duration > 0 ? std::min(duration, forced) : forced;
  }
  // A simple graph with no stream filters keeps the decoded frame's own duration. For example,
  // 3003 in 1/90000 becomes 1001 in 1/30000.
  if (next_picture && ist && filtergraph_is_simple(ost->filter->graph) && ost->filters.empty() &&
      ost->filters_script.empty()) {
    const long frame_duration = std::lrint(static_cast<double>(next_picture->pkt_duration) *
                                           av_q2d(ist->st->time_base) / av_q2d(enc->time_base));
    if (frame_duration > 0)
      duration = static_cast<double>(frame_duration);
  }

  int nb_frames, nb0_frames;
  // When flushing, the median of the last three `nb0` counts decides how many copies of the held
  // frame to emit.
  if (!next_picture) {
    // Flushing: repeat what the recent frames needed.
    nb0_frames = nb_frames =
        Median3(ost->last_nb0_frames[0], ost->last_nb0_frames[1], ost->last_nb0_frames[2]);
  } else {
    // `delta0` is how far the frame starts after the next output slot (negative means late);
    // `delta` is where its end falls relative to that slot.
    double delta0 = sync_ipts - static_cast<double>(ost->sync_opts);
    double delta = delta0 + duration;
    nb0_frames = 0;
    nb_frames = 1;

    int format_video_sync = Fvideo_sync_method;
    // Auto mode: avi uses VFR; variable-rate formats use VFR, or passthrough when they have no
    // timestamps; others use CFR. CFR becomes VSCFR for a single-stream input with no offset, or
    // with copy_ts.
    if (format_video_sync == VSYNC_AUTO) {
      const AVOutputFormat* fmt = of->ctx->oformat;
      if (std::strcmp(fmt->name, "avi") == 0)
        format_video_sync = VSYNC_VFR;
      else
        format_video_sync =
            (fmt->flags & AVFMT_VARIABLE_FPS)
                ? ((fmt->flags & AVFMT_NOTIMESTAMPS) ? VSYNC_PASSTHROUGH : VSYNC_VFR)
                : VSYNC_CFR;
      if (ist && format_video_sync == VSYNC_CFR &&
          Finput_files[ist->file_index]->ctx->nb_streams == 1 &&
          Finput_files[ist->file_index]->input_ts_offset == 0)
        format_video_sync = VSYNC_VSCFR;
      if (format_video_sync == VSYNC_CFR && Fcopy_ts)
        format_video_sync = VSYNC_VSCFR;
    }
    // `is_cfr` makes `write_packet` set each packet's duration from the frame rate.
    ost->is_cfr = format_video_sync == VSYNC_CFR || format_video_sync == VSYNC_VSCFR;

    // Passthrough keeps the frame's own time (already in the encoder time base, output start
    // removed).
    if (format_video_sync == VSYNC_PASSTHROUGH && next_picture->pts != AV_NOPTS_VALUE)
      sync_ipts = static_cast<double>(next_picture->pts);

    // A frame that starts before the slot but ends after it is clipped to the slot. Example:
    // sync_opts 10, sync_ipts 9.7, duration 1 gives delta0 -0.3 and delta 0.7, so the frame starts
    // at 10 with duration 0.7. `delta` is not recomputed.
    if (delta0 < 0 && delta > 0 && format_video_sync != VSYNC_PASSTHROUGH &&
        format_video_sync != VSYNC_DROP) {
      if (delta0 < -0.6)
        GlobalLogger()->Log(this, llVerbose, "Past duration %f too large", -delta0);
      else
        GlobalLogger()->Log(this, llDebug, "Clipping frame in rate conversion by %f", -delta0);
      sync_ipts = static_cast<double>(ost->sync_opts);
      duration += delta0;
      delta0 = 0;
    }

    switch (format_video_sync) {
    case VSYNC_VSCFR:
      // If the very first frame is late by half a slot or more, the output clock jumps to it
      // instead of duplicating frames to fill the gap.
      if (ost->frame_number == 0 && delta0 >= 0.5) {
        GlobalLogger()->Log(this, llDebug, "Not duplicating %d initial frames",
                            static_cast<int>(std::lrint(delta0)));
        delta = duration;
        delta0 = 0;
        ost->sync_opts = std::llrint(sync_ipts);
      }
      [[fallthrough]];
    case VSYNC_CFR:
      // Here a frame is dropped when delta is under the drop threshold (after the first frame) or
      // under -1.1. Above 1.1 it is emitted round(delta) times, the first round(delta0-0.6) of
      // which repeat the previous frame. Example: delta0 2.0, duration 1 gives delta 3, so 3
      // frames, 1 of them a repeat.
      if (Fframe_drop_threshold && delta < Fframe_drop_threshold && ost->frame_number)
        nb_frames = 0;
      else if (delta < -1.1)
        nb_frames = 0;
      else if (delta > 1.1) {
        nb_frames = static_cast<int>(std::lrint(delta));
        if (delta0 > 1.1)
          nb0_frames = static_cast<int>(std::llrint(delta0 - 0.6));
      }
      break;
    // VFR never duplicates: it drops a frame ending 0.6 slot or more early, and jumps the clock to
    // a frame more than 0.6 slot late.
    case VSYNC_VFR:
      if (delta <= -0.6)
        nb_frames = 0;
      else if (delta > 0.6)
        ost->sync_opts = std::llrint(sync_ipts);
      break;
    // Drop and passthrough let the clock follow each frame's own time.
    case VSYNC_DROP:
    case VSYNC_PASSTHROUGH:
      ost->sync_opts = std::llrint(sync_ipts);
      break;
    default:
      throw FFmpegException("Never occur");
    }
  }

  // Caps the count at the frames left before `max_frames`; the repeats can never outnumber the
  // total.
  nb_frames = static_cast<int>(std::min<int64_t>(nb_frames, ost->max_frames - ost->frame_number));
  nb0_frames = std::min(nb0_frames, nb_frames);
  // The last three repeat counts, newest first, feed the flush median above.
  ost->last_nb0_frames[2] = ost->last_nb0_frames[1];
  ost->last_nb0_frames[1] = ost->last_nb0_frames[0];
  ost->last_nb0_frames[0] = nb0_frames;

  // A frame held back last time that gets no repeat now is never emitted, so it is counted as
  // dropped.
  if (nb0_frames == 0 && ost->last_dropped) {
    ++Fnb_frames_drop;
    FShowDupOrDrop = true;
    GlobalLogger()->Log(this, llVerbose, "*** dropping frame %d from stream %d at ts %" PRId64,
                        ost->frame_number, ost->st->index,
                        ost->last_frame ? ost->last_frame->pts : AV_NOPTS_VALUE);
  }
  // `kept` counts outputs that are not duplicates: the held frame's first showing and the new
  // frame's first showing. Example: nb 3, nb0 1, no held frame gives kept=1, so 2 are counted as
  // duplicates.
  const int kept = (nb0_frames && ost->last_dropped) + (nb_frames > nb0_frames);
  if (nb_frames > kept) {
    // Duplicating more than 30 × `Fdts_delta_threshold` frames skips the frame entirely. The early
    // return leaves `last_frame` and `last_dropped` as they were.
    if (nb_frames > Fdts_delta_threshold * 30) {
      GlobalLogger()->Log(this, llError, "%d frame duplication too large, skipping", nb_frames - 1);
      ++Fnb_frames_drop;
      return;
    }
    Fnb_frames_dup += nb_frames - kept;
    FShowDupOrDrop = true;
    GlobalLogger()->Log(this, llVerbose, "*** %d dup!", nb_frames - 1);
    // The warning threshold grows tenfold each time it is crossed, so the warning repeats ever
    // more rarely.
    if (Fnb_frames_dup > Fdup_warning) {
      GlobalLogger()->Log(this, llWarning, "More than %d frames duplicated", Fdup_warning);
      Fdup_warning *= 10;
    }
  }
  // The new frame is held back when every output this time is a repeat of the previous one.
  ost->last_dropped = nb_frames == nb0_frames && next_picture;

  for (int i = 0; i < nb_frames; ++i) {
    // Once broken, at most 11 copies are emitted.
    if (FBroken.load() && i > 10) {
      GlobalLogger()->Log(this, llInfo, "break in do_video_out()");
      break;
    }
    // The first `nb0` outputs reuse the previous frame when it still holds data. On flush with
    // nothing held, there is nothing to emit.
    AVFrame* in_picture = (i < nb0_frames && ost->last_frame && ost->last_frame->buf[0])
                              ? ost->last_frame
                              : next_picture;
    if (!in_picture)
      return;
    // Every output copy is stamped with the output clock before the recording-time check.
    in_picture->pts = ost->sync_opts;
    if (!check_recording_time(ost))
      return;

    in_picture->quality = enc->global_quality;
    in_picture->pict_type = AV_PICTURE_TYPE_NONE;
    // An interlaced encoder codes every picture in the field order asked for.
    if ((enc->flags & (AV_CODEC_FLAG_INTERLACED_ME | AV_CODEC_FLAG_INTERLACED_DCT)) &&
        ost->top_field_first >= 0)
      in_picture->top_field_first = !!ost->top_field_first;
    // Forced-keyframe times are measured in seconds from the first stamped output pts.
    if (ost->forced_kf_ref_pts == AV_NOPTS_VALUE && in_picture->pts != AV_NOPTS_VALUE)
      ost->forced_kf_ref_pts = in_picture->pts;
    const double pts_time =
        in_picture->pts != AV_NOPTS_VALUE
            ? static_cast<double>(in_picture->pts - ost->forced_kf_ref_pts) * av_q2d(enc->time_base)
            : NAN;
    bool forced_keyframe = false;
    double* kf_values = ost->forced_keyframes_expr_const_values;
    // Three forced-keyframe sources are tried in order: the time list (advancing one entry per
    // forced frame), the expression, or "source". "source" forces only the first copy of a decoded
    // keyframe.
    if (ost->forced_kf_index < ost->forced_kf_count() &&
        in_picture->pts >= ost->forced_kf_pts[ost->forced_kf_index]) {
      ost->forced_kf_index++;
      forced_keyframe = true;
    } else if (ost->forced_keyframes_pexpr) {
      kf_values[FKF_T] = pts_time;
      const double res = av_expr_eval(ost->forced_keyframes_pexpr, kf_values, nullptr);
      GlobalLogger()->Log(this, llDebug,
                          "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f "
                          "prev_forced_t:%f -> res:%f",
                          kf_values[FKF_N], kf_values[FKF_N_FORCED], kf_values[FKF_PREV_FORCED_N],
                          kf_values[FKF_T], kf_values[FKF_PREV_FORCED_T], res);
      if (res) {
        forced_keyframe = true;
        kf_values[FKF_PREV_FORCED_N] = kf_values[FKF_N];
        kf_values[FKF_PREV_FORCED_T] = kf_values[FKF_T];
        kf_values[FKF_N_FORCED] += 1;
      }
      kf_values[FKF_N] += 1;
    } else if (ost->forced_keyframes == "source" && in_picture->key_frame == 1 && !i) {
      forced_keyframe = true;
    }
    if (forced_keyframe) {
      in_picture->pict_type = AV_PICTURE_TYPE_I;
      GlobalLogger()->Log(this, llDebug, "Forced keyframe at time %f", pts_time);
    }

    // The hooks change the picture they get in place. A picture that goes out more than once
    // (duplicated, or the last one repeated) must reach them as the filters made it every time,
    // so they work on a copy of this output picture and the original stays as it was.
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> hooked(nullptr,
                                                        [](AVFrame* f) { av_frame_free(&f); });
    // A copy is made only when a hook is set; otherwise the picture is processed in place.
    if (OnOutputVideoHook || OnOutputFrameHook) {
      hooked.reset(av_frame_clone(in_picture));
      if (!hooked)
        RaiseFatal("hook buf malloc error.");
    }
    AVFrame* out_picture = hooked ? hooked.get() : in_picture;
    // The hook time is in microseconds and the frame number counts from 1.
    post_process_video_frame(ost, out_picture,
                             av_rescale_q(in_picture->pts, enc->time_base, AV_TIME_BASE_Q),
                             ost->frame_number + 1);

    if (Fdebug_ts)
      GlobalLogger()->Log(this, llInfo,
                          "encoder <- type:video frame_pts:%s frame_pts_time:%s "
                          "time_base:%d/%d",
                          TsText(in_picture->pts).c_str(),
                          TsTimeText(in_picture->pts, enc->time_base).c_str(), enc->time_base.num,
                          enc->time_base.den);
    ost->frames_encoded++;
    // `frame_size` is the size of the last packet this frame produced, or 0 if the encoder held
    // its output.
    const int frame_size = encode_frame(of, ost, out_picture);
    // Closed captions belong to the first copy only.
    av_frame_remove_side_data(in_picture, AV_FRAME_DATA_A53_CC);
    // The clock and frame counter advance once per output copy, after encoding, so `encode_frame`
    // still sees this copy's pts.
    ost->sync_opts++;
    ost->frame_number++;
    if (!Fvstats_filename.empty() && frame_size)
      do_video_stats(ost, frame_size);
  }

  // `last_frame` keeps a reference to the new picture for later repeats. On flush, or if
  // allocation fails, it is freed instead.
  if (!ost->last_frame)
    ost->last_frame = av_frame_alloc();
  av_frame_unref(ost->last_frame);
  if (next_picture && ost->last_frame) {
    const int ret = av_frame_ref(ost->last_frame, next_picture);
    if (ret < 0)
      RaiseFatal(GetErrorText("av_frame_ref() failed", ret));
  } else
    av_frame_free(&ost->last_frame);
}

void TCustomFFmpeg::do_video_stats(TOutputStream* ost, int frame_size) {
  // The stats file is opened and truncated on the first call, then kept open.
  if (!Fvstats_file) {
    Fvstats_file = std::fopen(Fvstats_filename.c_str(), "w");
    if (!Fvstats_file)
      RaiseFatal("fopen() failed: " + Fvstats_filename);
  }
  const AVCodecContext* enc = ost->enc_ctx;
  if (enc->codec_type != AVMEDIA_TYPE_VIDEO)
    return;
  const int frame_number = ost->frame_number;
  // `quality` comes from the packet's side data in `write_packet`; -1 there means none was
  // reported.
  const double quality = ost->quality / static_cast<double>(FF_QP2LAMBDA);
  if (Fvstats_version <= 1)
    std::fprintf(Fvstats_file, "frame= %5d q= %2.1f ", frame_number, quality);
  else
    std::fprintf(Fvstats_file, "out= %2d st= %2d frame= %5d q= %2.1f ", ost->file_index, ost->index,
                 frame_number, quality);
  // An `error[0]` of all ones means the encoder reported no error; it is normalised by width ×
  // height × 255².
  if (ost->error[0] != static_cast<uint64_t>(-1) && (enc->flags & AV_CODEC_FLAG_PSNR))
    std::fprintf(
        Fvstats_file, "PSNR= %6.2f ",
        Psnr(static_cast<double>(ost->error[0]) / (enc->width * enc->height * 255.0 * 255.0)));
  std::fprintf(Fvstats_file, "f_size= %6d ", frame_size);
  double ti1 = static_cast<double>(ost->sync_opts) * av_q2d(enc->time_base);
  // Floored at 0.01 s so the average bitrate never divides by zero near the start.
  if (ti1 < 0.01)
    ti1 = 0.01;
  // Bitrate treats one frame as lasting one tick: 5000 bytes at 1/25 gives 40000×25/1000 = 1000
  // kbit/s.
  const double bitrate = (frame_size * 8) / av_q2d(enc->time_base) / 1000.0;
  const double avg_bitrate = static_cast<double>(ost->data_size * 8) / ti1 / 1000.0;
  std::fprintf(Fvstats_file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
               static_cast<double>(ost->data_size) / 1024, ti1, bitrate, avg_bitrate);
  std::fprintf(Fvstats_file, "type= %c\n",
               av_get_picture_type_char(static_cast<AVPictureType>(ost->pict_type)));
}

void TCustomFFmpeg::log_encoder_packet(const char* AType, const AVPacket* pkt,
                                       AVRational ATimeBase) {
  // Only emitted when timestamp debugging is on.
  if (Fdebug_ts)
    GlobalLogger()->Log(this, llInfo,
                        "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s",
                        AType, TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, ATimeBase).c_str(),
                        TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, ATimeBase).c_str());
}

// ---- audio and subtitles ----

void TCustomFFmpeg::do_audio_out(TOutputFile* of, TOutputStream* ost, AVFrame* frame) {
  AVCodecContext* enc = ost->enc_ctx;
  adjust_frame_pts_to_encoder_tb(of, ost, frame);
  if (!check_recording_time(ost))
    return;
  // With no pts, or a negative audio sync method, the frame is placed where the previous one
  // ended. `sync_opts` then moves to this frame's end, e.g. pts 1024 with 1024 samples gives 2048.
  if (frame->pts == AV_NOPTS_VALUE || Faudio_sync_method < 0)
    frame->pts = ost->sync_opts;
  ost->sync_opts = frame->pts + frame->nb_samples;
  ost->samples_encoded += frame->nb_samples;
  ost->frames_encoded++;

  // The audio hook sees the frame before `post_process_audio_frame` and gets its time in
  // microseconds.
  if (OnOutputAudioHook)
    OnOutputAudioHook(this, av_rescale_q(frame->pts, enc->time_base, AV_TIME_BASE_Q), frame,
                      frame->linesize[0], enc->sample_rate, enc->ch_layout.nb_channels,
                      enc->sample_fmt);
  post_process_audio_frame(ost, frame);

  if (Fdebug_ts)
    GlobalLogger()->Log(this, llInfo,
                        "encoder <- type:audio frame_pts:%s frame_pts_time:%s "
                        "time_base:%d/%d",
                        TsText(frame->pts).c_str(), TsTimeText(frame->pts, enc->time_base).c_str(),
                        enc->time_base.num, enc->time_base.den);
  encode_frame(of, ost, frame);
}

int TCustomFFmpeg::encode_frame(TOutputFile* of, TOutputStream* ost, AVFrame* frame) {
  AVCodecContext* enc = ost->enc_ctx;
  AVPacket* pkt = ost->pkt;
  const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
  const char* failure = video ? "Video encoding failed" : "Audio encoding failed";
  // Any send failure is fatal; this path never sends null to flush.
  if (avcodec_send_frame(enc, frame) < 0)
    RaiseFatal(failure);
  int size = 0;
  // Drains every packet ready now; `EAGAIN` ends the loop, and any other error, `EOF` included, is
  // fatal.
  for (;;) {
    av_packet_unref(pkt);
    const int ret = avcodec_receive_packet(enc, pkt);
    if (ret == AVERROR(EAGAIN))
      break;
    if (ret < 0)
      RaiseFatal(failure);
    // An encoder without delay that leaves pts unset gets the output clock, which at this point is
    // still the current frame's pts.
    if (video && pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY))
      pkt->pts = ost->sync_opts;
    // Packets go on in the muxing time base, which `output_packet` and `write_packet` expect.
    av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
    log_encoder_packet(video ? "video" : "audio", pkt, ost->mux_timebase);
    size = pkt->size;
    output_packet(of, pkt, ost, false);
    // The first pass's statistics, for the second.
    if (video && ost->logfile && enc->stats_out)
      std::fprintf(ost->logfile, "%s", enc->stats_out);
  }
  return size;
}

void TCustomFFmpeg::do_subtitle_out(TOutputFile* of, TOutputStream* ost, AVSubtitle* sub) {
  // A missing pts is fatal: subtitle times are only derived from it.
  if (sub->pts == AV_NOPTS_VALUE) {
    GlobalLogger()->Log(this, llError, "Subtitle packets must have a pts");
    RaiseFatal("Subtitle packets must have a pts");
  }
  // One 1 MiB encode buffer is shared by all subtitle streams and allocated on first use.
  constexpr int subtitle_out_max_size = 1024 * 1024;
  if (Fsubtitle_out.empty())
    Fsubtitle_out.resize(subtitle_out_max_size);
  if (!ost->pkt && !(ost->pkt = av_packet_alloc()))
    RaiseFatal("av_packet_alloc() failed");
  AVCodecContext* enc = ost->enc_ctx;
  AVPacket* pkt = ost->pkt;
  // DVB subtitles are shown by one packet and cleared by a second, empty one.
  const int nb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : 1;
  // `pts` is in microseconds, relative to the output start.
  int64_t pts = sub->pts;
  if (of->start_time != AV_NOPTS_VALUE)
    pts -= of->start_time;

  for (int i = 0; i < nb; ++i) {
    const unsigned save_num_rects = sub->num_rects;
    ost->sync_opts = av_rescale_q(pts, AV_TIME_BASE_Q, enc->time_base);
    if (!check_recording_time(ost))
      return;
    // The display start is folded into `pts`, the end becomes relative to it, and the start is
    // zeroed. The second DVB pass therefore sees start 0 and the already relative end.
    sub->pts = pts + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
    sub->end_display_time -= sub->start_display_time;
    sub->start_display_time = 0;
    // The second DVB packet is encoded with no rectangles, which clears the screen; the count is
    // restored right after.
    if (i == 1)
      sub->num_rects = 0;
    ost->frames_encoded++;
    const int size = avcodec_encode_subtitle(enc, Fsubtitle_out.data(), subtitle_out_max_size, sub);
    if (i == 1)
      sub->num_rects = save_num_rects;
    if (size < 0)
      RaiseFatal("Subtitle encoding failed");

    // The packet points into the shared buffer; `write_packet` makes it refcounted before
    // queueing.
    av_packet_unref(pkt);
    pkt->data = Fsubtitle_out.data();
    pkt->size = size;
    pkt->pts = av_rescale_q(sub->pts, AV_TIME_BASE_Q, ost->mux_timebase);
    pkt->duration = av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost->mux_timebase);
    // DVB packets are shifted by the display start (now 0) or the end. Example: an end of 2000 ms
    // puts the clearing packet 2 s after the first.
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
      pkt->pts += av_rescale_q(i == 0 ? sub->start_display_time : sub->end_display_time,
                               AVRational{1, 1000}, ost->mux_timebase);
    pkt->dts = pkt->pts;
    output_packet(of, pkt, ost, false);
  }
}

// ---- packets into the files ----

void TCustomFFmpeg::output_packet(TOutputFile* of, AVPacket* pkt, TOutputStream* ost, bool eof) {
  int ret = 0;
  // A bitstream filter gets each packet, or null at `EOF` to flush it, and every packet it yields
  // is written. `EAGAIN` just means it needs more input.
  if (ost->bsf_ctx) {
    ret = av_bsf_send_packet(ost->bsf_ctx, eof ? nullptr : pkt);
    if (ret >= 0) {
      while ((ret = av_bsf_receive_packet(ost->bsf_ctx, pkt)) >= 0)
        write_packet(of, pkt, ost, false);
      if (ret == AVERROR(EAGAIN))
        ret = 0;
    }
  } else if (!eof) {
    write_packet(of, pkt, ost, false);
  }
  // A filter error is fatal only with exit-on-error; otherwise it is noted and the run goes on.
  if (ret < 0 && ret != AVERROR_EOF) {
    const std::string text =
        Format("Error applying bitstream filters to an output packet for stream #%d:%d.",
               ost->file_index, ost->index);
    GlobalLogger()->Log(this, llError, text);
    if (Fexit_on_error)
      RaiseFatal(text);
    NoteRunError(text);
  }
}

void TCustomFFmpeg::write_packet(TOutputFile* of, AVPacket* pkt, TOutputStream* ost, bool unqueue) {
  AVFormatContext* s = of->ctx;
  AVStream* st = ost->st;
  const AVMediaType type = st->codecpar->codec_type;

  // Encoded video counts its frames before the encoder; everything else counts packets here.
  if (!(type == AVMEDIA_TYPE_VIDEO && ost->encoding_needed) && !unqueue) {
    if (ost->frame_number >= ost->max_frames) {
      av_packet_unref(pkt);
      return;
    }
    ost->frame_number++;
  }

  // Until the header is written, packets are queued; this is fatal only when both the byte
  // threshold and the packet limit are exceeded.
  if (!of->header_written) {
    if (ost->muxing_queue_data_size + static_cast<size_t>(pkt->size) >
            ost->muxing_queue_data_threshold &&
        static_cast<int>(ost->muxing_queue.size()) >= ost->max_muxing_queue_size)
      RaiseFatalFmt("Too many packets buffered for output stream %d:%d.", ost->file_index,
                    st->index);
    // The queued packet must own its data, since e.g. subtitle packets point into a buffer that is
    // reused.
    if (av_packet_make_refcounted(pkt) < 0)
      RaiseFatal("av_packet_make_refcounted() failed.");
    AVPacket* queued = av_packet_alloc();
    if (!queued)
      RaiseFatal("av_packet_alloc() failed.");
    av_packet_move_ref(queued, pkt);
    ost->muxing_queue_data_size += static_cast<size_t>(queued->size);
    ost->muxing_queue.push_back(queued);
    return;
  }

  // These sync modes leave the muxer to make up timestamps.
  if ((type == AVMEDIA_TYPE_VIDEO && Fvideo_sync_method == VSYNC_DROP) ||
      (type == AVMEDIA_TYPE_AUDIO && Faudio_sync_method < 0))
    pkt->pts = pkt->dts = AV_NOPTS_VALUE;

  // Quality side data layout: a 4-byte little-endian quality, the picture type at byte 4, the
  // error count at byte 5, and 8-byte errors from byte 8. `error[1]` needs a count of at least 2
  // and 24 bytes.
  if (type == AVMEDIA_TYPE_VIDEO) {
    size_t sd_size = 0;
    const uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &sd_size);
    ost->quality = sd && sd_size >= 4 ? static_cast<int>(AV_RL32(sd)) : -1;
    ost->pict_type =
        sd && sd_size >= 5 ? static_cast<int>(sd[4]) : static_cast<int>(AV_PICTURE_TYPE_NONE);
    for (int i = 0; i < 4; ++i) {
      const bool present = sd && sd_size >= 6 && i < sd[5] && sd_size >= 8 + 8 * (i + 1u);
      ost->error[i] = present ? AV_RL64(sd + 8 + 8 * i) : static_cast<uint64_t>(-1);
    }
    if (ost->frame_rate.num && ost->is_cfr) {
      if (pkt->duration > 0)
        GlobalLogger()->Log(this, llWarning,
                            "Overriding packet duration by frame rate, this should not happen");
      // One frame in the muxing time base, e.g. 25 fps with 1/90000 gives 3600.
      pkt->duration = av_rescale_q(1, av_inv_q(ost->frame_rate), ost->mux_timebase);
    }
  }

  av_packet_rescale_ts(pkt, ost->mux_timebase, st->time_base);

  if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS)) {
    // When dts exceeds pts, both are set to the median of pts, dts and last+1. Example: pts 100,
    // dts 105, last 101 gives 102. With no previous dts, `INT64_MIN` makes it pts.
    if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
      av_log(s, AV_LOG_WARNING,
             "Invalid DTS: %" PRId64 " PTS: %" PRId64
             " in output stream %d:%d, replacing by guess\n",
             pkt->dts, pkt->pts, ost->file_index, st->index);
      const int64_t next = ost->last_mux_dts == AV_NOPTS_VALUE ? INT64_MIN : ost->last_mux_dts + 1;
      pkt->pts = pkt->dts = Median3(pkt->pts, pkt->dts, next);
    }
    if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO ||
         type == AVMEDIA_TYPE_SUBTITLE) &&
        !(st->codecpar->codec_id == AV_CODEC_ID_VP9 && ost->stream_copy) &&
        pkt->dts != AV_NOPTS_VALUE && ost->last_mux_dts != AV_NOPTS_VALUE) {
      // Strict formats need dts above the last one, others allow equal. Example: last 200, dts 199
      // becomes 201, and pts is raised to at least 201 when it was not below dts.
      const int64_t max = ost->last_mux_dts + !(s->oformat->flags & AVFMT_TS_NONSTRICT);
      if (pkt->dts < max) {
        int loglevel =
            (max - pkt->dts > 2 || type == AVMEDIA_TYPE_VIDEO) ? AV_LOG_WARNING : AV_LOG_DEBUG;
        if (Fexit_on_error)
          loglevel = AV_LOG_ERROR;
        av_log(s, loglevel,
               "Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64
               "; ",
               ost->file_index, st->index, ost->last_mux_dts, pkt->dts);
        if (Fexit_on_error) {
          av_log(nullptr, AV_LOG_FATAL, "aborting.\n");
          RaiseFatalFmt("Non-monotonous DTS in output stream %d:%d; previous: %" PRId64
                        ", current: %" PRId64,
                        ost->file_index, st->index, ost->last_mux_dts, pkt->dts);
        }
        av_log(s, loglevel,
               "changing to %" PRId64 ". This may result in incorrect timestamps in the output "
               "file.\n",
               max);
        if (pkt->pts >= pkt->dts)
          pkt->pts = std::max(pkt->pts, max);
        pkt->dts = max;
      }
    }
  }
  // An unset dts is stored too, which skips the monotonic check for the next packet.
  ost->last_mux_dts = pkt->dts;
  pkt->stream_index = ost->index;
  const int size = pkt->size;

  if (Fdebug_ts)
    GlobalLogger()->Log(this, llInfo,
                        "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
                        "size:%d",
                        av_get_media_type_string(type), TsText(pkt->pts).c_str(),
                        TsTimeText(pkt->pts, st->time_base).c_str(), TsText(pkt->dts).c_str(),
                        TsTimeText(pkt->dts, st->time_base).c_str(), pkt->size);

  // `FLastWrite` marks the time of the last write attempt, whether or not it succeeded.
  FLastWrite = av_gettime_relative();
  const int ret = av_interleaved_write_frame(s, pkt);
  // On a write failure this stream is marked fully finished and every other stream stops encoding.
  if (ret < 0) {
    const std::string text = ErrorText("av_interleaved_write_frame()", ret) +
                             ". Please check error log message(reported by ZERararu) to find out "
                             "more detail information.";
    GlobalLogger()->Log(this, llError, text);
    NoteRunError(text);
    close_all_output_streams(ost, MUXER_FINISHED | ENCODER_FINISHED, ENCODER_FINISHED);
  } else {
    // Only a packet the muxer took counts: an output whose first packet was refused holds none.
    ost->data_size += size;
    ost->packets_written++;
  }
  av_packet_unref(pkt);
}

void TCustomFFmpeg::close_output_stream(TOutputStream* ost) {
  if (!ost)
    return;
  // Marks only the encoder side finished; the muxer still takes packets.
  TOutputFile* of = Foutput_files[ost->file_index].get();
  ost->finished |= ENCODER_FINISHED;
  // With shortest, the file's recording time shrinks to this stream's end, so
  // `check_recording_time` closes the others there. Example: 480000 ticks at 1/48000 gives
  // 10000000 µs.
  if (of->shortest) {
    // A copy counts its output time in the muxing time base, an encoder in its own.
    const AVRational tb = ost->stream_copy ? ost->mux_timebase : ost->enc_ctx->time_base;
    const int64_t end = av_rescale_q(ost->sync_opts - ost->first_pts, tb, AV_TIME_BASE_Q);
    of->recording_time = std::min(of->recording_time, end);
  }
}

void TCustomFFmpeg::finish_output_stream(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index].get();
  ost->finished = ENCODER_FINISHED | MUXER_FINISHED;
  // Output streams of a file are contiguous from `ost_index`, so with shortest all of them are
  // finished together.
  if (of->shortest)
    for (unsigned i = 0; i < of->ctx->nb_streams; ++i)
      Foutput_streams[of->ost_index + i]->finished = ENCODER_FINISHED | MUXER_FINISHED;
}

void TCustomFFmpeg::close_all_output_streams(TOutputStream* ost, int this_stream, int others) {
  // The given stream gets `this_stream` ORed in, every other stream gets `others`.
  for (const auto& ost2 : Foutput_streams)
    ost2->finished |= ost2.get() == ost ? this_stream : others;
}

void TCustomFFmpeg::flush_encoders() {
  for (const auto& ost_ptr : Foutput_streams) {
    TOutputStream* ost = ost_ptr.get();
    AVCodecContext* enc = ost->enc_ctx;
    TOutputFile* of = Foutput_files[ost->file_index].get();
    if (!ost->encoding_needed)
      continue;

    // A stream that never received data has its graph built from the input codec parameters, is
    // marked finished, and is then initialised so it can still be flushed. It is skipped while
    // input formats are missing.
    if (!ost->initialized) {
      GlobalLogger()->Log(this, llWarning, "Finishing stream %d:%d without any data written to it.",
                          ost->file_index, ost->st->index);
      if (ost->filter && !ost->filter->graph->graph) {
        TFilterGraph* fg = ost->filter->graph;
        for (const auto& ifilter : fg->inputs)
          if (ifilter->format < 0)
            ifilter_parameters_from_codecpar(ifilter.get(), ifilter->ist->st->codecpar);
        if (!ifilter_has_all_input_formats(fg))
          continue;
        if (configure_graph_locked(fg) < 0) {
          GlobalLogger()->Log(this, llError, "Error configuring filter graph");
          RaiseFatal("Error configuring filter graph");
        }
        finish_output_stream(ost);
      }
      init_output_stream_wrapper(ost, nullptr, true);
    }

    if (enc->codec_type != AVMEDIA_TYPE_VIDEO && enc->codec_type != AVMEDIA_TYPE_AUDIO)
      continue;
    const char* desc = enc->codec_type == AVMEDIA_TYPE_AUDIO ? "audio" : "video";
    if (!ost->pkt && !(ost->pkt = av_packet_alloc()))
      RaiseFatal("av_packet_alloc() failed");
    AVPacket* pkt = ost->pkt;
    // `EAGAIN` sends null to put the encoder into drain mode, then retries. `EOF` ends the stream
    // and flushes any bitstream filter through `output_packet`.
    for (;;) {
      av_packet_unref(pkt);
      int ret = avcodec_receive_packet(enc, pkt);
      while (ret == AVERROR(EAGAIN)) {
        ret = avcodec_send_frame(enc, nullptr);
        if (ret < 0)
          break;
        ret = avcodec_receive_packet(enc, pkt);
      }
      if (ret < 0 && ret != AVERROR_EOF) {
        const std::string text = Format("%s encoding failed: %s", desc, GetErrorText(ret).c_str());
        GlobalLogger()->Log(this, llFatal, text);
        RaiseFatal(text);
      }
      // The stats text is written on every pass, including the last one.
      if (ost->logfile && enc->stats_out)
        std::fprintf(ost->logfile, "%s", enc->stats_out);
      if (ret == AVERROR_EOF) {
        output_packet(of, pkt, ost, true);
        break;
      }
      // Packets of a stream whose muxer is finished are drained but discarded.
      if (ost->finished & MUXER_FINISHED) {
        av_packet_unref(pkt);
        continue;
      }
      av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
      const int pkt_size = pkt->size;
      output_packet(of, pkt, ost, false);
      if (enc->codec_type == AVMEDIA_TYPE_VIDEO && !Fvstats_filename.empty())
        do_video_stats(ost, pkt_size);
    }
  }
}

// ---- filter commands ----

bool TCustomFFmpeg::SendFilterCommand(const std::string& ATarget, const std::string& ACmd,
                                      const std::string& AArg, int AFlags) {
  GlobalLogger()->Log(this, llVerbose, "Sending filter command target:%s cmd:%s arg:%s flags:%d",
                      ATarget.c_str(), ACmd.c_str(), AArg.c_str(), AFlags);
  bool ok = true;
  // Each command is sent while holding `FGraphLock`.
  auto lock = LockServingMainThread(FGraphLock);
  // Sent to every configured graph; unbuilt graphs are skipped, so with none built the result is
  // true.
  for (const auto& fg : Ffiltergraphs) {
    if (!fg->graph)
      continue;
    char response[4096] = "";
    const int ret = avfilter_graph_send_command(fg->graph, ATarget.c_str(), ACmd.c_str(),
                                                AArg.c_str(), response, sizeof response, AFlags);
    // The reply is logged only on failure or when it is non-empty.
    if (ret < 0 || response[0])
      GlobalLogger()->Log(this, llInfo, "Command reply for stream %d: ret:%d response:%s",
                          fg->index, ret, response);
    // A failure is recorded in `FLastErrMsg` (the last one wins) and makes the result false, but
    // the remaining graphs still get the command.
    if (ret < 0) {
      FLastErrMsg = GetErrorText(
          Format("avfilter_graph_send_command() failed for stream %d", fg->index), ret);
      GlobalLogger()->Log(this, llError, FLastErrMsg);
      ok = false;
    }
  }
  return ok;
}

bool TCustomFFmpeg::QueueFilterCommand(const std::string& ATarget, const std::string& ACmd,
                                       const std::string& AArg, int AFlags, double APts) {
  GlobalLogger()->Log(this, llVerbose,
                      "Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                      ATarget.c_str(), ACmd.c_str(), AArg.c_str(), APts, AFlags);
  bool ok = true;
  // Queued while holding `FGraphLock`.
  auto lock = LockServingMainThread(FGraphLock);
  for (const auto& fg : Ffiltergraphs) {
    if (!fg->graph)
      continue;
    // Each graph queues the command to run when it reaches time `APts` in seconds; no reply comes
    // back.
    const int ret = avfilter_graph_queue_command(fg->graph, ATarget.c_str(), ACmd.c_str(),
                                                 AArg.c_str(), AFlags, APts);
    // As with sending, the last failure is kept in `FLastErrMsg` and the other graphs are still
    // tried.
    if (ret < 0) {
      FLastErrMsg =
          GetErrorText(Format("Queing command failed with error for stream #%d", fg->index), ret);
      GlobalLogger()->Log(this, llError, FLastErrMsg);
      ok = false;
    }
  }
  return ok;
}
