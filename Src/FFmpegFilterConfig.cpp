// Filter graphs: turning a graph record into a configured library graph while a task converts.
#include "FFLog.h"
#include "FFmpeg.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cinttypes>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace {

// Owns the list of open pads that avfilter_graph_parse2 returns, so the list is freed with
// avfilter_inout_free however configure_filtergraph exits.
struct TInOutDeleter {
  void operator()(AVFilterInOut* p) const { avfilter_inout_free(&p); }
};
using TInOutList = std::unique_ptr<AVFilterInOut, TInOutDeleter>;

// The buffer-source parameter block comes from av_buffersrc_parameters_alloc and is released with
// av_free; that frees only the struct, not any buffer it points to.
struct TBufferSrcParamsDeleter {
  void operator()(AVBufferSrcParameters* p) const { av_free(p); }
};

// Texts handed to printf must never be null, even for an unknown format.
const char* NameOr(const char* AName, const char* ADefault = "none") {
  return AName ? AName : ADefault;
}

// "key=value<sep>key=value" over a whole dictionary, in its order.
std::string JoinDict(const AVDictionary* ADict, const char* ASep) {
  std::string text;
  const AVDictionaryEntry* e = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so each pass moves to the next
  // one. For {flags=bicubic, threads=2} with ":" the result is "flags=bicubic:threads=2"; an empty
  // or null dictionary gives "".
  while ((e = av_dict_get(ADict, "", e, AV_DICT_IGNORE_SUFFIX))) {
    if (!text.empty())
      text += ASep;
    text += e->key;
    text += '=';
    text += e->value;
  }
  return text;
}

// The pixel formats that codecs accept beyond their official list when strictness allows it.
const AVPixelFormat* get_compliance_unofficial_pix_fmts(AVCodecID ACodecID,
                                                        const AVPixelFormat* ADefault) {
  // Both tables end with AV_PIX_FMT_NONE, like codec->pix_fmts, so callers walk them in the same
  // way.
  static const AVPixelFormat mjpeg_formats[] = {
      AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV420P,
      AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,  AV_PIX_FMT_NONE};
  static const AVPixelFormat ljpeg_formats[] = {
      AV_PIX_FMT_BGR24,    AV_PIX_FMT_BGRA,     AV_PIX_FMT_BGR0,    AV_PIX_FMT_YUVJ420P,
      AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P,
      AV_PIX_FMT_YUV422P,  AV_PIX_FMT_NONE};
  if (ACodecID == AV_CODEC_ID_MJPEG)
    return mjpeg_formats;
  if (ACodecID == AV_CODEC_ID_LJPEG)
    return ljpeg_formats;
  // Any other codec keeps the caller's list unchanged.
  return ADefault;
}

// At normal strictness MJPEG takes only full-range YUV: the encoder's own list names the
// limited-range formats too, but refuses them unless strictness is unofficial or lower.
const AVPixelFormat* get_compliance_normal_pix_fmts(AVCodecID ACodecID,
                                                    const AVPixelFormat* ADefault) {
  static const AVPixelFormat mjpeg_formats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P,
                                                AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_NONE};
  return ACodecID == AV_CODEC_ID_MJPEG ? mjpeg_formats : ADefault;
}

// The pixel formats an encoder may be given at its context's strictness.
const AVPixelFormat* compliant_pix_fmts(const AVCodecContext* enc_ctx, const AVPixelFormat* AList) {
  // The strictness is read at call time, so choose_pix_fmts copies an encoder "strict" option into
  // enc_ctx before it calls this.
  return enc_ctx->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL
             ? get_compliance_unofficial_pix_fmts(enc_ctx->codec_id, AList)
             : get_compliance_normal_pix_fmts(enc_ctx->codec_id, AList);
}

// Returns target when the encoder accepts it. Otherwise it returns the closest format the encoder
// accepts. With no encoder or no format list, target is returned unchecked.
AVPixelFormat choose_pixel_fmt(AVStream*, AVCodecContext* enc_ctx, const AVCodec* codec,
                               AVPixelFormat target) {
  if (!codec || !codec->pix_fmts)
    return target;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(target);
  // An even component count, such as 4 for RGBA or 2 for gray with alpha, is taken as having
  // alpha. This tells the library's pick whether losing alpha counts as a loss.
  const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
  const AVPixelFormat* p = compliant_pix_fmts(enc_ctx, codec->pix_fmts);
  AVPixelFormat best = AV_PIX_FMT_NONE;
  for (; *p != AV_PIX_FMT_NONE; ++p) {
    // Starting from NONE, each candidate is weighed against the best so far for how little
    // converting target into it loses. So best ends as the closest format on the list.
    best = av_find_best_pix_fmt_of_2(best, *p, target, has_alpha, nullptr);
    // An exact match ends the search at once, with no warning.
    if (*p == target)
      return target;
  }
  if (target != AV_PIX_FMT_NONE)
    av_log(nullptr, AV_LOG_WARNING,
           "Incompatible pixel format \"%s\" for codec \"%s\", auto-selecting format \"%s\"\n",
           NameOr(av_get_pix_fmt_name(target)), codec->name, NameOr(av_get_pix_fmt_name(best)));
  return best;
}

// Joins a list ended by ATerminator as "a|b|c".
template <typename T, typename F>
std::optional<std::string> JoinList(const std::vector<T>& AList, T ATerminator, F AToText) {
  std::string text;
  for (const T& value : AList) {
    if (value == ATerminator)
      break;
    if (!text.empty())
      text += '|';
    text += AToText(value);
  }
  if (text.empty())
    return std::nullopt;
  return text;
}

// A format fixed on the output filter (not -1) wins. Otherwise the accepted list becomes
// "s16|fltp"-style text. nullopt means no sample format constraint at all.
std::optional<std::string> choose_sample_fmts(const TOutputFilter* ofilter) {
  const auto name = [](int f) -> std::string {
    return NameOr(av_get_sample_fmt_name(static_cast<AVSampleFormat>(f)));
  };
  if (ofilter->format != -1)
    return name(ofilter->format);
  return JoinList(ofilter->formats, static_cast<int>(AV_SAMPLE_FMT_NONE), name);
}

std::optional<std::string> choose_sample_rates(const TOutputFilter* ofilter) {
  const auto text = [](int rate) { return Format("%d", rate); };
  // A rate of 0 means none is fixed. The list is then read up to its 0 end, e.g. {44100, 48000, 0}
  // gives "44100|48000".
  if (ofilter->sample_rate != 0)
    return text(ofilter->sample_rate);
  return JoinList(ofilter->sample_rates, 0, text);
}

std::optional<std::string> choose_channel_layouts(const TOutputFilter* ofilter) {
  // Layouts are written as hexadecimal channel masks, so stereo's FL|FR mask becomes "0x3".
  const auto text = [](uint64_t layout) { return Format("0x%" PRIx64, layout); };
  if (ofilter->channel_layout != 0)
    return text(ofilter->channel_layout);
  return JoinList(ofilter->channel_layouts, uint64_t{0}, text);
}

std::optional<std::string> choose_pix_fmts(TOutputFilter* ofilter) {
  TOutputStream* ost = ofilter->ost;
  AVCodecContext* enc_ctx = ost->enc_ctx;
  // The encoder's "strict" option must reach enc_ctx first, because compliant_pix_fmts below
  // decides the allowed list from enc_ctx->strict_std_compliance.
  if (const char* strict = ost->encoder_opts.find("strict"))
    av_opt_set(enc_ctx, "strict", strict, 0);

  if (ost->keep_pix_fmt) {
    // Keeping the pixel format turns off automatic conversion for the whole graph, not only this
    // output. Without a fixed encoder format no format filter is added either.
    avfilter_graph_set_auto_convert(ofilter->graph->graph, AVFILTER_AUTO_CONVERT_NONE);
    if (enc_ctx->pix_fmt == AV_PIX_FMT_NONE)
      return std::nullopt;
    return NameOr(av_get_pix_fmt_name(enc_ctx->pix_fmt));
  }
  // An explicit encoder format is checked against the encoder's list and may be swapped for the
  // closest allowed format, with a warning.
  if (enc_ctx->pix_fmt != AV_PIX_FMT_NONE)
    return NameOr(
        av_get_pix_fmt_name(choose_pixel_fmt(ost->st, enc_ctx, ost->enc, enc_ctx->pix_fmt)));
  // With no fixed format, every format allowed at the current strictness is offered, e.g.
  // "yuvj420p|yuvj422p|yuvj444p" for MJPEG at normal strictness. The graph's negotiation then
  // picks one.
  if (ost->enc && ost->enc->pix_fmts) {
    const AVPixelFormat* p = compliant_pix_fmts(enc_ctx, ost->enc->pix_fmts);
    std::string text;
    for (; *p != AV_PIX_FMT_NONE; ++p) {
      if (!text.empty())
        text += '|';
      text += NameOr(av_get_pix_fmt_name(*p));
    }
    return text;
  }
  // Without an encoder format list there is nothing to constrain, so no format filter is inserted.
  return std::nullopt;
}

// Creates AFilter as AInstance with AArgs and puts it after last/pad.
int InsertNamedFilter(AVFilterContext** last_filter, int* pad_idx, const char* AFilter,
                      const char* AInstance, const char* AArgs) {
  AVFilterContext* ctx = nullptr;
  // The new filter is created in the same graph as the chain's current end, and that graph owns
  // and frees it.
  int ret = avfilter_graph_create_filter(&ctx, avfilter_get_by_name(AFilter), AInstance, AArgs,
                                         nullptr, (*last_filter)->graph);
  if (ret < 0)
    return ret;
  // The previous end's output pad feeds the new filter's first input. On success the chain end
  // moves to the new filter, pad 0, so repeated calls build a straight chain.
  ret = avfilter_link(*last_filter, *pad_idx, ctx, 0);
  if (ret < 0)
    return ret;
  *last_filter = ctx;
  *pad_idx = 0;
  return 0;
}

} // namespace

// ---- trims and inserted filters ----

int TCustomFFmpeg::insert_trim(int64_t start_time, int64_t duration, AVFilterContext** last_filter,
                               int* pad_idx, const char* filter_name) {
  // With neither a duration limit (INT64_MAX) nor a start (AV_NOPTS_VALUE) no trim filter is
  // added, and the chain is left as it is.
  if (duration == INT64_MAX && start_time == AV_NOPTS_VALUE)
    return 0;
  // The media type of the pad being extended picks "trim" for video or "atrim" for audio. The same
  // function therefore serves both chains.
  const AVMediaType type = avfilter_pad_get_type((*last_filter)->output_pads, *pad_idx);
  const char* name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
  const AVFilter* trim = avfilter_get_by_name(name);
  if (!trim) {
    av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
    return AVERROR_FILTER_NOT_FOUND;
  }
  // The filter is only allocated here, not initialised, because its options must be set before
  // avfilter_init_str runs.
  AVFilterContext* ctx = avfilter_graph_alloc_filter((*last_filter)->graph, trim, filter_name);
  if (!ctx)
    return AVERROR(ENOMEM);

  int ret = 0;
  // Only the limits that are actually set are written. A start alone gives a trim with no
  // duration, and a duration alone gives one starting from the beginning.
  if (duration != INT64_MAX)
    ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0 && start_time != AV_NOPTS_VALUE)
    ret = av_opt_set_int(ctx, "starti", start_time, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter\n", name);
    return ret;
  }
  // Initialisation with no argument string uses the options set above.
  ret = avfilter_init_str(ctx, nullptr);
  if (ret < 0)
    return ret;
  // As in InsertNamedFilter, the chain end moves to the trim filter only after the link succeeds.
  ret = avfilter_link(*last_filter, *pad_idx, ctx, 0);
  if (ret < 0)
    return ret;
  *last_filter = ctx;
  *pad_idx = 0;
  return 0;
}

int TCustomFFmpeg::insert_filter(AVFilterContext** last_filter, int* pad_idx,
                                 const char* filter_name, const char* args) {
  // The filter's type name is also used as its instance name.
  return InsertNamedFilter(last_filter, pad_idx, filter_name, filter_name, args);
}

double TCustomFFmpeg::get_rotation(AVStream* st) {
  double theta = 0;
  // The display matrix gives a counterclockwise angle. Negating it makes a positive theta mean
  // clockwise, which matches the choices in configure_input_video_filter: 90 gives
  // "transpose=clock". Without side data theta stays 0.
  if (const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr))
    theta = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  // Angles a hair below a full turn count as no turn.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  // After normalising, theta lies in [-0.9, 359.1): -90 becomes 270, and 359.5 becomes -0.5. A
  // warning follows when theta is more than 2 degrees from a multiple of 90. For example, 45 is 45
  // away from 90 and warns, while 91.5 does not.
  if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
    av_log(nullptr, AV_LOG_WARNING,
           "Odd rotation angle.\n"
           "The picture is turned by a free angle; if the result looks wrong, please send a "
           "sample of the file to the media libraries' developers.\n");
  return theta;
}

// ---- inputs ----

int TCustomFFmpeg::sub2video_prepare(TInputStream* ist, TInputFilter* ifilter) {
  // The canvas size comes from the input file that holds the subtitle stream.
  AVFormatContext* avf = Finput_files[ist->file_index]->ctx;
  int w = ifilter->width;
  int h = ifilter->height;
  // With no size known yet, the canvas takes the largest width and height among the file's video
  // streams. Streams of 1280x720 and 1920x1080 give 1920x1080.
  if (!(w && h)) {
    for (unsigned i = 0; i < avf->nb_streams; ++i) {
      const AVCodecParameters* par = avf->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        w = std::max(w, par->width);
        h = std::max(h, par->height);
      }
    }
    // The fallback applies only to a side still at 0, through max. A width of 1920 with no height
    // becomes 1920x576, and no video at all gives 720x576.
    if (!(w && h)) {
      w = std::max(w, 720);
      h = std::max(h, 576);
    }
    av_log(avf, AV_LOG_INFO, "sub2video: using %dx%d canvas\n", w, h);
  }
  ist->sub2video.w = w;
  ist->sub2video.h = h;
  // The decoder's own size, when known, wins for the filter input. The canvas keeps the size
  // worked out above.
  ifilter->width = ist->dec_ctx->width ? ist->dec_ctx->width : w;
  ifilter->height = ist->dec_ctx->height ? ist->dec_ctx->height : h;

  // The canvas is drawn with alpha; the decoder context says so, too, for whoever reads it.
  ifilter->format = AV_PIX_FMT_RGB32;
  ist->dec_ctx->pix_fmt = AV_PIX_FMT_RGB32;

  // A reconfiguration starts from a fresh canvas; the old one must not leak.
  av_frame_free(&ist->sub2video.frame);
  // configure_filtergraph later draws queued subtitles only for streams whose canvas frame exists,
  // so this allocation is what enables that step.
  ist->sub2video.frame = av_frame_alloc();
  if (!ist->sub2video.frame)
    return AVERROR(ENOMEM);
  // INT64_MIN in both timestamps means nothing has been drawn on the new canvas yet.
  ist->sub2video.last_pts = INT64_MIN;
  ist->sub2video.end_pts = INT64_MIN;
  ist->sub2video.initialize = 1;
  return 0;
}

// Gives the point that input timestamps count from. It is 0 unless timestamps are copied. With
// copy_ts, a requested start of 10 s plus a container start of 2 s gives 12 s; with start_at_zero
// it gives 10 s.
int64_t TCustomFFmpeg::input_time_origin(const TInputFile* f) const {
  int64_t tsoffset = 0;
  if (Fcopy_ts) {
    tsoffset = f->start_time == AV_NOPTS_VALUE ? 0 : f->start_time;
    if (!Fstart_at_zero && f->ctx->start_time != AV_NOPTS_VALUE)
      tsoffset += f->ctx->start_time;
  }
  return tsoffset;
}

// The start a trim on the input side gets.
static int64_t InputTrimStart(const TInputFile* f, int64_t AOrigin) {
  // A start trim is used only when a start was requested and seeking is accurate; otherwise only
  // the duration limit can apply.
  return (f->start_time == AV_NOPTS_VALUE || !f->accurate_seek) ? AV_NOPTS_VALUE : AOrigin;
}

int TCustomFFmpeg::configure_input_video_filter(TFilterGraph* fg, TInputFilter* ifilter,
                                                AVFilterInOut* in) {
  TInputStream* ist = ifilter->ist;
  TInputFile* f = Finput_files[ist->file_index].get();
  std::unique_ptr<AVBufferSrcParameters, TBufferSrcParamsDeleter> par(
      av_buffersrc_parameters_alloc());
  if (!par)
    return AVERROR(ENOMEM);

  // A video chain cannot be fed from an audio decoder. Subtitle streams pass, because they are
  // drawn onto a video canvas.
  if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
    GlobalLogger()->Log(this, llError, "Cannot connect video filter to audio input");
    return AVERROR(EINVAL);
  }

  // A forced frame rate sets the time base to its inverse, e.g. 25/1 gives 1/25. Otherwise the
  // stream's own time base is used.
  const AVRational tb = ist->framerate.num ? av_inv_q(ist->framerate) : ist->st->time_base;
  AVRational fr = ist->framerate;
  if (!fr.num)
    fr = av_guess_frame_rate(f->ctx, ist->st, nullptr);

  int ret = 0;
  // Subtitles must get their canvas size and RGB32 format now, because the buffer arguments below
  // read ifilter->width, height and format.
  if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    ret = sub2video_prepare(ist, ifilter);
    if (ret < 0)
      return ret;
  }

  AVRational sar = ifilter->sample_aspect_ratio;
  // A zero denominator is replaced by 0/1, the library's way of writing an unknown aspect ratio,
  // so the argument string stays valid.
  if (!sar.den)
    sar = AVRational{0, 1};
  // The pixel format goes in as its number, so an unnamed format still reaches the buffer filter.
  // A result looks like "video_size=1920x1080:pix_fmt=0:time_base=1/25:pixel_aspect=1/1".
  std::string args =
      Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", ifilter->width,
             ifilter->height, ifilter->format, tb.num, tb.den, sar.num, sar.den);
  // The frame rate is added only when both parts are non-zero, so an unknown rate is left out
  // rather than passed as 0/0.
  if (fr.num && fr.den)
    args += Format(":frame_rate=%d/%d", fr.num, fr.den);
  const std::string name =
      Format("graph %d input from stream %d:%d", fg->index, ist->file_index, ist->st->index);

  ret = avfilter_graph_create_filter(&ifilter->filter, avfilter_get_by_name("buffer"), name.c_str(),
                                     args.c_str(), nullptr, fg->graph);
  if (ret < 0)
    return ret;
  par->hw_frames_ctx = ifilter->hw_frames_ctx; // the source takes its own reference
  // The parameters can be applied only after the buffer filter exists, which is why they are set
  // after creation rather than through the argument string.
  ret = av_buffersrc_parameters_set(ifilter->filter, par.get());
  if (ret < 0)
    return ret;
  // Only the parameter struct is freed here; ifilter keeps its own hw_frames_ctx reference.
  par.reset();

  AVFilterContext* last_filter = ifilter->filter;
  int pad_idx = 0;
  // Within 1 degree of 90, 180 or 270, lossless flips and transposes are used. A 180-degree turn
  // is an hflip followed by a vflip. Any other angle more than 1 degree from 0 becomes a rotate
  // filter given radians as an expression, e.g. 30 becomes "30*PI/180".
  if (ist->autorotate) {
    const double theta = get_rotation(ist->st);
    if (std::fabs(theta - 90) < 1.0) {
      ret = insert_filter(&last_filter, &pad_idx, "transpose", "clock");
    } else if (std::fabs(theta - 180) < 1.0) {
      ret = insert_filter(&last_filter, &pad_idx, "hflip", nullptr);
      if (ret >= 0)
        ret = insert_filter(&last_filter, &pad_idx, "vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1.0) {
      ret = insert_filter(&last_filter, &pad_idx, "transpose", "cclock");
    } else if (std::fabs(theta) > 1.0) {
      const std::string rotate = FormatFloatC(theta) + "*PI/180";
      ret = insert_filter(&last_filter, &pad_idx, "rotate", rotate.c_str());
    }
    if (ret < 0)
      return ret;
  }

  // The instance name carries the file and stream index, so each input's yadif has its own name
  // within the graph.
  if (Fdo_deinterlace) {
    const std::string yadif = Format("deinterlace_in_%d_%d", ist->file_index, ist->st->index);
    ret = InsertNamedFilter(&last_filter, &pad_idx, "yadif", yadif.c_str(), "");
    if (ret < 0)
      return ret;
  }

  const std::string trim = Format("trim_in_%d_%d", ist->file_index, ist->st->index);
  // The input trim limits to the file's recording time and starts at the time origin when
  // InputTrimStart allows a start.
  ret = insert_trim(InputTrimStart(f, input_time_origin(f)), f->recording_time, &last_filter,
                    &pad_idx, trim.c_str());
  if (ret < 0)
    return ret;

  // The end of this chain feeds the open input pad that the graph description left, which joins
  // the source to the user's filters.
  return avfilter_link(last_filter, pad_idx, in->filter_ctx, in->pad_idx);
}

int TCustomFFmpeg::configure_input_audio_filter(TFilterGraph* fg, TInputFilter* ifilter,
                                                AVFilterInOut* in) {
  TInputStream* ist = ifilter->ist;
  TInputFile* f = Finput_files[ist->file_index].get();
  if (ist->dec_ctx->codec_type != AVMEDIA_TYPE_AUDIO) {
    GlobalLogger()->Log(this, llError, "Cannot connect audio filter to non audio input");
    return AVERROR(EINVAL);
  }

  // The time base is one sample, so 44100 Hz gives time_base=1/44100. The sample format is passed
  // by name.
  std::string args = Format(
      "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1, ifilter->sample_rate, ifilter->sample_rate,
      NameOr(av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifilter->format))));
  // A native layout mask is passed when known. Otherwise only the channel count is given, which is
  // the case ifilter_parameters_from_frame creates for non-native layouts.
  if (ifilter->channel_layout)
    args += Format(":channel_layout=0x%" PRIx64, ifilter->channel_layout);
  else
    args += Format(":channels=%d", ifilter->channels);
  const std::string name = Format("graph_%d_in_%d_%d", fg->index, ist->file_index, ist->st->index);
  int ret = avfilter_graph_create_filter(&ifilter->filter, avfilter_get_by_name("abuffer"),
                                         name.c_str(), args.c_str(), nullptr, fg->graph);
  if (ret < 0)
    return ret;
  AVFilterContext* last_filter = ifilter->filter;
  int pad_idx = 0;

  // The lambda captures last_filter and pad_idx by reference, so each forwarded filter extends the
  // same chain. AFullStop only decides whether the log line ends with a period.
  const auto forward = [&](const char* AOption, const char* AFilter, const std::string& AArgs,
                           bool AFullStop) -> int {
    GlobalLogger()->Log(this, llInfo,
                        AFullStop ? "%s is forwarded to lavfi similarly to -af %s=%s."
                                  : "%s is forwarded to lavfi similarly to -af %s=%s",
                        AOption, AFilter, AArgs.c_str());
    const std::string instance =
        Format("graph_%d_%s_in_%d_%d", fg->index, AFilter, ist->file_index, ist->st->index);
    return InsertNamedFilter(&last_filter, &pad_idx, AFilter, instance.c_str(), AArgs.c_str());
  };

  if (Faudio_sync_method > 0) {
    std::string resample = Format("async=%d", Faudio_sync_method);
    // min_hard_comp is written only when the threshold differs from 0.1, e.g. 0.5 gives
    // "async=1:min_hard_comp=0.5".
    if (Faudio_drift_threshold != 0.1f)
      resample += ":min_hard_comp=" + FormatFloatC(Faudio_drift_threshold);
    // first_pts=0 is added only on a first build. Once configure_filtergraph has succeeded,
    // fg->reconfiguration is 1 and later rebuilds leave it out.
    if (!fg->reconfiguration)
      resample += ":first_pts=0";
    ret = forward("-async", "aresample", resample, true);
    if (ret < 0)
      return ret;
  }

  // 256 is unity gain here, so a value of 512 becomes a volume factor of 2.0 and 128 becomes 0.5.
  if (Faudio_volume != 256) {
    GlobalLogger()->Log(this, llWarning,
                        "-vol has been deprecated. Use the volume audio filter instead.");
    ret = forward("-vol", "volume", FormatFloatC(Faudio_volume / 256.0), false);
    if (ret < 0)
      return ret;
  }

  const std::string trim = Format("trim for input stream %d:%d", ist->file_index, ist->st->index);
  ret = insert_trim(InputTrimStart(f, input_time_origin(f)), f->recording_time, &last_filter,
                    &pad_idx, trim.c_str());
  if (ret < 0)
    return ret;

  return avfilter_link(last_filter, pad_idx, in->filter_ctx, in->pad_idx);
}

int TCustomFFmpeg::configure_input_filter(TFilterGraph* fg, TInputFilter* ifilter,
                                          AVFilterInOut* in) {
  TInputStream* ist = ifilter->ist;
  if (!ist->avdec) {
    GlobalLogger()->Log(this, llError, "No decoder for stream #%d:%d, filtering impossible",
                        ist->file_index, ist->st->index);
    return AVERROR_DECODER_NOT_FOUND;
  }
  // The type of the graph's open pad, not of the stream, picks the chain. A mismatch is rejected
  // inside the chosen function, and any pad that is neither video nor audio throws.
  switch (avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx)) {
  case AVMEDIA_TYPE_VIDEO:
    return configure_input_video_filter(fg, ifilter, in);
  case AVMEDIA_TYPE_AUDIO:
    return configure_input_audio_filter(fg, ifilter, in);
  default:
    throw FFmpegException("Never occur");
  }
}

// ---- outputs ----

int TCustomFFmpeg::configure_output_video_filter(TFilterGraph* fg, TOutputFilter* ofilter,
                                                 AVFilterInOut* out) {
  TOutputStream* ost = ofilter->ost;
  TOutputFile* of = Foutput_files[ost->file_index].get();
  // Output chains start at the parsed graph's open output pad and grow toward the sink, which is
  // linked last.
  AVFilterContext* last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;

  const std::string name = Format("out_%d_%d", ost->file_index, ost->index);
  // The sink is created first so that ofilter->filter exists even if a later step fails.
  int ret = avfilter_graph_create_filter(&ofilter->filter, avfilter_get_by_name("buffersink"),
                                         name.c_str(), nullptr, nullptr, fg->graph);
  if (ret < 0)
    return ret;

  // Scaling is inserted only when a size is set and autoscale is on; a side of 0 is passed as 0.
  // Each scaler option follows the size, e.g. "1280:720:flags=bicubic".
  if ((ofilter->width || ofilter->height) && ost->autoscale) {
    // Kept whole: a scaler option cut short would be a different option.
    std::string args = Format("%d:%d", ofilter->width, ofilter->height);
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(ost->sws_dict.get(), "", e, AV_DICT_IGNORE_SUFFIX)))
      args += Format(":%s=%s", e->key, e->value);
    const std::string scaler = Format("scaler_out_%d_%d", ost->file_index, ost->index);
    ret = InsertNamedFilter(&last_filter, &pad_idx, "scale", scaler.c_str(), args.c_str());
    if (ret < 0)
      return ret;
  }

  // A format filter is added only when choose_pix_fmts yields a list or a single format.
  if (const std::optional<std::string> pix_fmts = choose_pix_fmts(ofilter)) {
    const std::string format = Format("format_output_%d_%d", ost->file_index, ost->index);
    ret = InsertNamedFilter(&last_filter, &pad_idx, "format", format.c_str(), pix_fmts->c_str());
    if (ret < 0)
      return ret;
  }

  const std::string trim = Format("trim_out_%d_%d", ost->file_index, ost->index);
  // Output trims use the output file's own start and recording time, independent of any input
  // trim.
  ret = insert_trim(of->start_time, of->recording_time, &last_filter, &pad_idx, trim.c_str());
  if (ret < 0)
    return ret;

  return avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

int TCustomFFmpeg::configure_output_audio_filter(TFilterGraph* fg, TOutputFilter* ofilter,
                                                 AVFilterInOut* out) {
  TOutputStream* ost = ofilter->ost;
  TOutputFile* of = Foutput_files[ost->file_index].get();
  AVCodecContext* enc_ctx = ost->enc_ctx;
  AVFilterContext* last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;

  const std::string name = Format("out_%d_%d", ost->file_index, ost->index);
  int ret = avfilter_graph_create_filter(&ofilter->filter, avfilter_get_by_name("abuffersink"),
                                         name.c_str(), nullptr, nullptr, fg->graph);
  if (ret < 0)
    return ret;
  // This makes the audio sink accept any channel count rather than only counts it knows a layout
  // for.
  ret = av_opt_set_int(ofilter->filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0)
    return ret;

  if (ost->audio_channels_mapped() > 0) {
    std::string args = Format("0x%" PRIx64, DefaultLayoutMask(ost->audio_channels_mapped()));
    for (int i = 0; i < ost->audio_channels_mapped(); ++i)
      if (ost->audio_channels_map[i] != -1)
        args += Format("|c%d=c%d", i, ost->audio_channels_map[i]);
    GlobalLogger()->Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.",
                        "-map_channel", "pan", args.c_str());
    ret = InsertNamedFilter(&last_filter, &pad_idx, "pan", "pan", args.c_str());
    if (ret < 0)
      return ret;
  }

  // A layout with a channel count but unspecified order is replaced by the default layout for that
  // count, keeping the count.
  if (enc_ctx->ch_layout.nb_channels > 0 && enc_ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const int channels = enc_ctx->ch_layout.nb_channels;
    av_channel_layout_uninit(&enc_ctx->ch_layout);
    av_channel_layout_default(&enc_ctx->ch_layout, channels);
  }

  const std::optional<std::string> sample_fmts = choose_sample_fmts(ofilter);
  const std::optional<std::string> sample_rates = choose_sample_rates(ofilter);
  const std::optional<std::string> channel_layouts = choose_channel_layouts(ofilter);
  // aformat is added only when at least one list is fixed, e.g.
  // "sample_fmts=fltp:sample_rates=48000:". The trailing ':' is left in place.
  if (sample_fmts || sample_rates || channel_layouts) {
    // Built whole: a list cut short could end in a different layout or rate.
    std::string args;
    if (sample_fmts)
      args += "sample_fmts=" + *sample_fmts + ":";
    if (sample_rates)
      args += "sample_rates=" + *sample_rates + ":";
    if (channel_layouts)
      args += "channel_layouts=" + *channel_layouts + ":";
    const std::string format = Format("format_output_%d_%d", ost->file_index, ost->index);
    ret = InsertNamedFilter(&last_filter, &pad_idx, "aformat", format.c_str(), args.c_str());
    if (ret < 0)
      return ret;
  }

  // Padding is added only with -shortest and only when the output file has a video stream;
  // otherwise the apad option is ignored.
  if (!ost->apad.empty() && of->shortest) {
    bool has_video = false;
    for (unsigned i = 0; i < of->ctx->nb_streams; ++i)
      has_video |= of->ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (has_video) {
      GlobalLogger()->Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", "-apad",
                          "apad", ost->apad.c_str());
      ret = insert_filter(&last_filter, &pad_idx, "apad", ost->apad.c_str());
      if (ret < 0)
        return ret;
    }
  }

  const std::string trim = Format("trim for output stream %d:%d", ost->file_index, ost->index);
  // As with video, the output trim comes last, right before the sink.
  ret = insert_trim(of->start_time, of->recording_time, &last_filter, &pad_idx, trim.c_str());
  if (ret < 0)
    return ret;

  return avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

int TCustomFFmpeg::configure_output_filter(TFilterGraph* fg, TOutputFilter* ofilter,
                                           AVFilterInOut* out) {
  // An output pad with no stream attached is reported through RaiseFatalFmt before its pad type is
  // read.
  if (!ofilter->ost)
    RaiseFatalFmt("Filter %s has an unconnected output", ofilter->name.c_str());
  switch (avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx)) {
  case AVMEDIA_TYPE_VIDEO:
    return configure_output_video_filter(fg, ofilter, out);
  case AVMEDIA_TYPE_AUDIO:
    return configure_output_audio_filter(fg, ofilter, out);
  default:
    throw FFmpegException("Never occur");
  }
}

// ---- the whole graph ----

void TCustomFFmpeg::cleanup_filtergraph(TFilterGraph* fg) {
  // Filter contexts belong to the graph, so the records' pointers are cleared before the graph is
  // freed. Freeing also sets fg->graph to null.
  for (const auto& ofilter : fg->outputs)
    ofilter->filter = nullptr;
  for (const auto& ifilter : fg->inputs)
    ifilter->filter = nullptr;
  avfilter_graph_free(&fg->graph);
}

static const char* CountText(int ACount) {
  // Counts are shown as "0", "1" or ">1", so 3 pads read ">1".
  return ACount == 0 ? "0" : ACount == 1 ? "1" : ">1";
}

static int CountInOut(const AVFilterInOut* AList) {
  int count = 0;
  for (; AList; AList = AList->next)
    ++count;
  return count;
}

int TCustomFFmpeg::configure_filtergraph(TFilterGraph* fg) {
  // A simple graph takes its description from its one output stream's filter text; a complex graph
  // uses its own.
  const bool simple = filtergraph_is_simple(fg);
  // Checked before the description is read, since that read goes through outputs[0]->ost.
  if (simple && (fg->outputs.empty() || !fg->outputs[0]->ost))
    return AVERROR(EINVAL);
  // The description is copied before the old graph is freed.
  const std::string graph_desc = simple ? fg->outputs[0]->ost->avfilter : fg->graph_desc;

  // Any earlier graph is freed first, so every configuration builds from scratch.
  cleanup_filtergraph(fg);
  fg->graph = avfilter_graph_alloc();
  if (!fg->graph)
    return AVERROR(ENOMEM);

  // Whatever leaves this function early, by error code or by exception, leaves no half graph.
  struct TFailGuard {
    TCustomFFmpeg* Self;
    TFilterGraph* Graph;
    bool Armed = true;
    // Unless disarmed, the destructor frees the new graph and clears the record pointers. This
    // covers both error returns and exceptions.
    ~TFailGuard() {
      if (Armed)
        Self->cleanup_filtergraph(Graph);
    }
  } guard{this, fg};

  int ret = 0;
  if (simple) {
    TOutputStream* ost = fg->outputs[0]->ost;
    fg->graph->nb_threads = Ffilter_nbthreads;
    // The stream's scaler options are joined as "key=value:key=value" into the graph's
    // scale_sws_opts, replacing any earlier string.
    const std::string sws = JoinDict(ost->sws_dict.get(), ":");
    av_freep(&fg->graph->scale_sws_opts);
    fg->graph->scale_sws_opts = av_strdup(sws.c_str());
    if (!fg->graph->scale_sws_opts)
      return AVERROR(ENOMEM);
    const std::string swr = JoinDict(ost->swr_opts.get(), ":");
    // The resampler options are set only when there are any.
    if (!swr.empty() && (ret = av_opt_set(fg->graph, "aresample_swr_opts", swr.c_str(), 0)) < 0)
      return ret;
    if (const char* threads = ost->encoder_opts.find("threads"))
      if ((ret = av_opt_set(fg->graph, "threads", threads, 0)) < 0)
        return ret;
  } else {
    fg->graph->nb_threads = Ffilter_complex_nbthreads;
  }

  AVFilterInOut* raw_inputs = nullptr;
  AVFilterInOut* raw_outputs = nullptr;
  // The pad lists are taken into owners before ret is checked, so they are freed on failure too.
  ret = avfilter_graph_parse2(fg->graph, graph_desc.c_str(), &raw_inputs, &raw_outputs);
  TInOutList inputs(raw_inputs);
  TInOutList outputs(raw_outputs);
  if (ret < 0)
    return ret;

  // Hardware devices are set up after parsing, when the graph's filters exist, and before any of
  // them is linked.
  ret = hw_device_setup_for_filter(fg);
  if (ret < 0)
    return ret;

  const int nb_in = CountInOut(inputs.get());
  const int nb_out = CountInOut(outputs.get());
  // A simple graph must be a single chain. A description leaving 2 open inputs, for example, is
  // rejected with a message suggesting a complex graph.
  if (simple && (nb_in != 1 || nb_out != 1)) {
    GlobalLogger()->Log(this, llError,
                        "Simple filtergraph \"%s\" was expected to have exactly 1 input and 1 "
                        "output. However, it had %s input(s) and %s output(s). Please adjust, or "
                        "use a complex filtergraph (-filter_complex) instead.",
                        graph_desc.c_str(), CountText(nb_in), CountText(nb_out));
    return AVERROR(EINVAL);
  }
  // Each open pad pairs with its record, in order; anything else is not the graph the records
  // were made for.
  if (nb_in != fg->nb_inputs() || nb_out != fg->nb_outputs())
    return AVERROR(EINVAL);

  int i = 0;
  // The n-th open input pad is paired with fg->inputs[n], which the count check above makes
  // possible.
  for (AVFilterInOut* cur = inputs.get(); cur; cur = cur->next, ++i) {
    ret = configure_input_filter(fg, fg->inputs[i].get(), cur);
    if (ret < 0)
      return ret;
  }
  // The pad list is no longer needed once every input chain is linked.
  inputs.reset();

  // A failed output stays unconnected, and the graph configuration below reports it.
  i = 0;
  for (AVFilterInOut* cur = outputs.get(); cur; cur = cur->next, ++i)
    configure_output_filter(fg, fg->outputs[i].get(), cur);
  outputs.reset();

  // With conversion filters off, avfilter_graph_config fails when formats do not already match,
  // instead of adding converters.
  if (!Fauto_conversion_filters)
    avfilter_graph_set_auto_convert(fg->graph, AVFILTER_AUTO_CONVERT_NONE);
  // Configuration checks every link and negotiates formats. An output whose chain failed above is
  // reported here.
  ret = avfilter_graph_config(fg->graph, nullptr);
  if (ret < 0)
    return ret;

  // A later reconfiguration converts to the same output parameters.
  for (const auto& ofilter : fg->outputs) {
    if (!ofilter->filter)
      continue;
    AVFilterContext* sink = ofilter->filter;
    // The negotiated values are stored back on the output filter. A non-native channel order is
    // stored as 0, meaning no fixed layout.
    ofilter->format = av_buffersink_get_format(sink);
    ofilter->width = av_buffersink_get_w(sink);
    ofilter->height = av_buffersink_get_h(sink);
    ofilter->sample_rate = av_buffersink_get_sample_rate(sink);
    // The layout starts zeroed and is released even when the query fails, so nothing it holds is
    // leaked.
    AVChannelLayout layout{};
    if (av_buffersink_get_ch_layout(sink, &layout) >= 0)
      ofilter->channel_layout = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av_channel_layout_uninit(&layout);
  }

  // From here on fg->reconfiguration is 1, which configure_input_audio_filter reads when deciding
  // on first_pts.
  fg->reconfiguration = 1;

  for (const auto& ofilter : fg->outputs) {
    TOutputStream* ost = ofilter->ost;
    if (!ost->enc) {
      GlobalLogger()->Log(this, llError, "Encoder (codec %s) not found for output stream #%d:%d",
                          avcodec_get_name(ost->st->codecpar->codec_id), ost->file_index,
                          ost->index);
      return AVERROR(EINVAL);
    }
    // Encoders without variable frame size get sink frames of exactly frame_size samples, e.g.
    // 1024.
    if (ost->enc->type == AVMEDIA_TYPE_AUDIO &&
        !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
      av_buffersink_set_frame_size(ofilter->filter, ost->enc_ctx->frame_size);
  }

  // Frames queued before the graph existed are fed in order, and each is freed after being handed
  // over. On failure the frames not yet taken stay queued.
  for (const auto& ifilter : fg->inputs) {
    while (!ifilter->frame_queue.empty()) {
      AVFrame* frame = ifilter->frame_queue.front();
      ifilter->frame_queue.pop_front();
      ret = av_buffersrc_add_frame(ifilter->filter, frame);
      av_frame_free(&frame);
      if (ret < 0)
        return ret;
    }
  }

  // End of stream is signalled only after the queued frames, so none of them are cut off.
  for (const auto& ifilter : fg->inputs) {
    if (ifilter->eof) {
      ret = av_buffersrc_add_frame(ifilter->filter, nullptr);
      if (ret < 0)
        return ret;
    }
  }

  // Subtitles that came before the canvas existed are drawn now, oldest first.
  for (const auto& ifilter : fg->inputs) {
    TInputStream* ist = ifilter->ist;
    // Only inputs with a sub2video canvas are handled; other inputs are skipped.
    if (!ist || !ist->sub2video.frame)
      continue;
    while (!ist->sub2video.sub_queue.empty()) {
      AVSubtitle sub = ist->sub2video.sub_queue.front();
      ist->sub2video.sub_queue.pop_front();
      // Each subtitle popped off the queue is freed exactly once, whether drawing succeeds or
      // throws.
      try {
        sub2video_update(ist, INT64_MIN, &sub);
      } catch (...) {
        avsubtitle_free(&sub);
        throw;
      }
      avsubtitle_free(&sub);
    }
  }

  // Disarming the guard leaves the configured graph in place.
  guard.Armed = false;
  return 0;
}

int TCustomFFmpeg::ifilter_parameters_from_frame(TInputFilter* ifilter, const AVFrame* frame) {
  // Any hardware frames reference from an earlier frame is dropped first, so a software frame
  // leaves none behind.
  av_buffer_unref(&ifilter->hw_frames_ctx);
  ifilter->format = frame->format;
  ifilter->width = frame->width;
  ifilter->height = frame->height;
  ifilter->sample_aspect_ratio = frame->sample_aspect_ratio;
  ifilter->sample_rate = frame->sample_rate;
  ifilter->channels = frame->ch_layout.nb_channels;
  // Only native layouts keep their mask. Other orders store 0, which makes
  // configure_input_audio_filter pass the channel count instead.
  ifilter->channel_layout =
      frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
  if (frame->hw_frames_ctx) {
    // The filter holds its own reference, independent of the frame's lifetime.
    ifilter->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
    if (!ifilter->hw_frames_ctx)
      return AVERROR(ENOMEM);
  }
  return 0;
}
