// Opening a task's input files and creating their input streams.
#include "FFLoad.h"
#include "FFLog.h"
#include "FFStreamIO.h"
#include "FFmpegInputSeek.h"
#include "FFmpegOpt.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

// Closes an input context that has not been handed to a TInputFile yet.
struct TInputContextGuard {
  // The guard owns this context until release() hands it on.
  AVFormatContext* ctx = nullptr;
  // Runs on every way out of open_input_file, thrown exceptions included, unless release() has
  // taken the context first.
  ~TInputContextGuard() { CloseInputContext(&ctx); }
  AVFormatContext* release() {
    AVFormatContext* c = ctx;
    ctx = nullptr;
    return c;
  }
};

std::string IntText(int AValue) {
  return std::to_string(AValue);
}

} // namespace

// Interrupt callback for reading. When it returns 1, libavformat ends the blocking call with
// AVERROR_EXIT. FBroken is checked before any clock.
int TCustomFFmpegOpt::read_interrupt_cb(void* AOpaque) {
  auto* self = static_cast<TCustomFFmpegOpt*>(AOpaque);
  if (self->FBroken.load()) {
    GlobalLogger()->Log(self, llInfo, "reading/writing broken");
    return 1;
  }
  const int64_t started = self->FLastRead.load();
  const int32_t timeout = self->FReadTimeout.load();
  // INT64_MAX in FLastRead means no read is being timed, and a timeout of zero or less turns the
  // check off.
  if (started == INT64_MAX || timeout <= 0)
    return 0;
  // FReadTimeout is in milliseconds and av_gettime_relative in microseconds, hence the factor
  // 1000: a 5000 ms timeout allows 5000000 us. When started is 0, the reason names a cancel
  // instead of a timeout.
  if (av_gettime_relative() - started > static_cast<int64_t>(timeout) * 1000) {
    const char* reason =
        started == 0 ? "connecting/reading canceled" : "connecting/reading timeout";
    // The reason is stored so that ErrorText can show it in place of the generic AVERROR_EXIT
    // text.
    self->FInterruptReason = reason;
    GlobalLogger()->Log(self, llInfo, "%s", reason);
    return 1;
  }
  return 0;
}

int64_t TCustomFFmpegOpt::OutputWriteProgress() const {
  // Where each output's I/O stands, plus what it has written out: a muxer that rewrites its file
  // (an index moved to the front) moves the position even where the count stays.
  int64_t total = 0;
  // Outputs without a format context or I/O context add nothing. buf_ptr - buffer counts bytes
  // that sit in the buffer and are not yet flushed.
  for (const auto& of : Foutput_files)
    if (const AVIOContext* pb = of->ctx ? of->ctx->pb : nullptr)
      total += pb->bytes_written + pb->pos + (pb->buf_ptr - pb->buffer);
  return total;
}

int TCustomFFmpegOpt::write_interrupt_cb(void* AOpaque) {
  auto* self = static_cast<TCustomFFmpegOpt*>(AOpaque);
  int64_t started = self->FLastWrite.load();
  const int32_t timeout = self->FWriteTimeout.load();
  // Same two ways to switch the check off as in read_interrupt_cb, using FLastWrite and
  // FWriteTimeout.
  if (started == INT64_MAX || timeout <= 0)
    return 0;
  const int64_t now = av_gettime_relative();
  // Bytes that went out since the last call restart the clock (0 is a cancel and stays).
  if (const int64_t written = self->OutputWriteProgress(); written != self->FWrittenSeen) {
    self->FWrittenSeen = written;
    // compare_exchange_strong replaces FLastWrite only while it still holds the value read at
    // entry. A cancel (0) or a new start stored meanwhile by another thread is therefore kept.
    if (started != 0 && self->FLastWrite.compare_exchange_strong(started, now))
      started = now;
  }
  if (now - started > static_cast<int64_t>(timeout) * 1000) {
    const char* reason =
        started == 0 ? "connecting/writing canceled" : "connecting/writing timeout";
    self->FInterruptReason = reason;
    GlobalLogger()->Log(self, llInfo, "%s", reason);
    return 1;
  }
  return 0;
}

std::string TCustomFFmpegOpt::ErrorText(const std::string& APrefix, int ACode) const {
  const char* reason = FInterruptReason.load();
  // Only AVERROR_EXIT with a stored reason is rewritten. Example: prefix "out.mp4" and reason
  // "connecting/writing timeout" give "out.mp4: connecting/writing timeout". Every other code goes
  // to GetErrorText.
  if (ACode != AVERROR_EXIT || !reason)
    return GetErrorText(APrefix, ACode);
  return APrefix.empty() ? std::string(reason) : APrefix + ": " + reason;
}

const AVCodec* TCustomFFmpegOpt::find_codec_or_die(const std::string& AName, AVMediaType AType,
                                                   bool AEncoder) {
  const char* kind = AEncoder ? "encoder" : "decoder";
  // The lookup tries the implementation name first. If that fails, it tries a codec descriptor of
  // that name and takes the default encoder or decoder for that descriptor's id.
  const AVCodec* codec = AEncoder ? avcodec_find_encoder_by_name(AName.c_str())
                                  : avcodec_find_decoder_by_name(AName.c_str());
  if (!codec) {
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(AName.c_str())) {
      codec = AEncoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
      if (codec)
        GlobalLogger()->Log(this, llVerbose, "Matched %s \"%s\" for codec \"%s\".", kind,
                            codec->name, desc->name);
    }
  }
  if (!codec)
    RaiseFatalFmt("Unknown %s \"%s\"", kind, AName.c_str());
  // A codec that is found but has the wrong media type is reported apart from one that is not
  // found at all.
  if (codec->type != AType)
    RaiseFatalFmt("Invalid %s type \"%s\"", kind, AName.c_str());
  return codec;
}

const AVCodec* TCustomFFmpegOpt::choose_decoder(TOptionsContext& o, AVFormatContext* s,
                                                AVStream* st) {
  std::string codec_name;
  MatchPerStreamOption(o.codec_names, s, st, codec_name);
  // A user-forced name wins, and its id is written into codecpar so that later steps see the
  // forced codec. Otherwise the default decoder for the stream's id is returned, which can be
  // null.
  if (!codec_name.empty()) {
    const AVCodec* codec = find_codec_or_die(codec_name, st->codecpar->codec_type, false);
    st->codecpar->codec_id = codec->id;
    return codec;
  }
  return avcodec_find_decoder(st->codecpar->codec_id);
}

bool TCustomFFmpegOpt::guess_input_channel_layout(TInputStream* ist) {
  AVCodecContext* dec = ist->dec_ctx;
  // Returns true when the layout was already known or has been guessed. It returns false for a
  // count of zero or less, a count above guess_layout_max, or a count with no default layout.
  if (dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    return true;
  const int channels = dec->ch_layout.nb_channels;
  if (channels > ist->guess_layout_max || channels <= 0)
    return false;
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, channels);
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
    return false;
  // The old layout is uninitialised before being overwritten, so anything it had allocated is
  // released.
  av_channel_layout_uninit(&dec->ch_layout);
  dec->ch_layout = layout;
  char text[256];
  av_channel_layout_describe(&dec->ch_layout, text, sizeof text);
  GlobalLogger()->Log(nullptr, llWarning, "Guessed Channel Layout for Input Stream #%d.%d : %s",
                      ist->file_index, ist->st->index, text);
  return true;
}

bool TCustomFFmpegOpt::assert_file_overwrite(const std::string& AFileName) {
  // -y and -n together are refused before any file is looked at.
  if (Ffile_overwrite && Fno_file_overwrite)
    RaiseFatal("Error, both -y and -n supplied.");
  const std::string path = FileProtocolPath(AFileName);
  // An empty path from FileProtocolPath skips both checks and allows the output.
  if (path.empty())
    return true;
  const TFileIdentity file = IdentifyFile(path);
  if (!Ffile_overwrite && file.Exists) {
    FLastErrMsg = Format("File \"%s\" already exists. Ignored.", AFileName.c_str());
    GlobalLogger()->Log(this, llWarning, FLastErrMsg);
    return false;
  }
  // InputOfFile gives the index of an input that is the same file, or a negative value.
  // Overwriting an input is refused even with -y.
  if (const int input = InputOfFile(file); input >= 0) {
    FLastErrMsg = Format("Output %s same as Input #%d - ignored.", AFileName.c_str(), input);
    GlobalLogger()->Log(this, llWarning, FLastErrMsg);
    return false;
  }
  return true;
}

void TCustomFFmpegOpt::dump_attachment(AVStream* st, const std::string& AFileName) {
  const int fileIndex = nb_input_files() - 1; // the input being opened is registered already
  if (!st->codecpar->extradata_size) {
    GlobalLogger()->Log(this, llWarning, "No extradata to dump in stream #%d:%d.", fileIndex,
                        st->index);
    return;
  }
  std::string filename = AFileName;
  if (filename.empty()) {
    // The name comes from the file being read: keep only its last component, so a crafted tag
    // cannot place the attachment anywhere but the current folder.
    if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "filename", nullptr, 0)) {
      const std::string base = std::filesystem::path(e->value).filename().string();
      // Example: a tag "../fonts/a.ttf" yields "a.ttf". A tag whose last component is "." or ".."
      // leaves the name empty, and the error below follows.
      if (base != "." && base != "..")
        filename = base;
    }
  }
  if (filename.empty()) {
    GlobalLogger()->Log(this, llError,
                        "No filename specified and no \"filename\" tag in stream #%d:%d.",
                        fileIndex, st->index);
    return;
  }
  if (!assert_file_overwrite(filename))
    return;
  AVIOContext* out = nullptr;
  // FLastWrite is reset before the open and again before the write, so write_interrupt_cb times
  // each step from its own start.
  FLastWrite = av_gettime_relative();
  if (avio_open2(&out, filename.c_str(), AVIO_FLAG_WRITE, &FWriteCallback, nullptr) < 0) {
    GlobalLogger()->Log(this, llError, "Could not open file %s for writing.", filename.c_str());
    return;
  }
  FLastWrite = av_gettime_relative();
  avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
  avio_flush(out);
  // Writes are buffered: a failure shows in the context's error, or when closing.
  int ret = out->error;
  // The context is closed even after a write error so that it is freed. The first error seen,
  // buffered or from closing, is the one reported.
  const int closed = avio_closep(&out);
  if (ret >= 0)
    ret = closed;
  if (ret < 0) {
    FLastErrMsg = ErrorText(Format("Error writing attachment to %s", filename.c_str()), ret);
    GlobalLogger()->Log(this, llError, FLastErrMsg);
  }
}

void TCustomFFmpegOpt::add_input_streams(TOptionsContext& o, AVFormatContext* ic) {
  // Each stream of ic gets a TInputStream appended to Finput_streams. It starts out fully
  // discarded in both ist->discard and st->discard.
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = ic->streams[i];
    AVCodecParameters* par = st->codecpar;
    Finput_streams.push_back(std::make_unique<TInputStream>());
    TInputStream* ist = Finput_streams.back().get();
    ist->st = st;
    // nb_input_files() is the index this file will get, because open_input_file pushes the
    // TInputFile only after this loop.
    ist->file_index = nb_input_files();
    ist->discard = 1;
    st->discard = AVDISCARD_ALL;
    ist->nb_samples = 0;
    ist->min_pts = INT64_MAX;
    ist->max_pts = INT64_MIN;
    ist->filter_in_rescale_delta_last = AV_NOPTS_VALUE;

    // Each default is set first and then passed to MatchPerStreamOption, which may replace it with
    // the value of a matching per-stream option.
    ist->ts_scale = 1.0;
    MatchPerStreamOption(o.ts_scale, ic, st, ist->ts_scale);
    ist->autorotate = 1;
    MatchPerStreamOption(o.autorotate, ic, st, ist->autorotate);

    std::string codec_tag;
    MatchPerStreamOption(o.codec_tags, ic, st, codec_tag);
    if (!codec_tag.empty()) {
      char* end = nullptr;
      // Base 0 reads decimal, 0x-hex or octal. Trailing text means a fourcc instead: up to four
      // characters, padded with zeros, packed little-endian by AV_RL32, so in "avc1" the 'a' lands
      // in the low byte.
      uint32_t tag = static_cast<uint32_t>(std::strtol(codec_tag.c_str(), &end, 0));
      if (*end) {
        char bytes[4] = {0, 0, 0, 0};
        std::memcpy(bytes, codec_tag.data(), std::min<size_t>(4, codec_tag.size()));
        tag = AV_RL32(bytes);
      }
      par->codec_tag = tag;
    }

    ist->avdec = choose_decoder(o, ic, st);
    // filter_codec_opts receives the chosen decoder, which may be null.
    ist->decoder_opts = filter_codec_opts(o.g->codec_opts.get(), par->codec_id, ic, st, ist->avdec);

    ist->reinit_filters = -1;
    MatchPerStreamOption(o.reinit_filters, ic, st, ist->reinit_filters);

    ist->user_set_discard = AVDISCARD_NONE;
    // The -vn, -an, -sn and -dn disables are recorded as user_set_discard, while ist->discard
    // stays as set above.
    if ((o.video_disable && par->codec_type == AVMEDIA_TYPE_VIDEO) ||
        (o.audio_disable && par->codec_type == AVMEDIA_TYPE_AUDIO) ||
        (o.subtitle_disable && par->codec_type == AVMEDIA_TYPE_SUBTITLE) ||
        (o.data_disable && par->codec_type == AVMEDIA_TYPE_DATA))
      ist->user_set_discard = AVDISCARD_ALL;
    std::string discard;
    MatchPerStreamOption(o.discard, ic, st, discard);
    if (!discard.empty()) {
      const AVClass* cc = avcodec_get_class();
      // The discard text is evaluated against the skip_frame option of the codec class, so
      // skip_frame's named values are accepted. If that option cannot be found, it counts as a
      // parse error.
      const AVOption* skip = av_opt_find(&cc, "skip_frame", nullptr, 0, 0);
      if (!skip || av_opt_eval_int(&cc, skip, discard.c_str(), &ist->user_set_discard) < 0)
        RaiseFatalFmt("Error parsing discard %s.", discard.c_str());
    }

    // Allocated even when no decoder was found. The stream parameters are then copied in.
    ist->dec_ctx = avcodec_alloc_context3(ist->avdec);
    if (!ist->dec_ctx)
      RaiseFatal("Error allocating the decoder context.");
    if (avcodec_parameters_to_context(ist->dec_ctx, par) < 0)
      RaiseFatal("Error initializing the decoder context.");
    if (o.bitexact)
      ist->dec_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
      if (!ist->avdec)
        ist->avdec = avcodec_find_decoder(par->codec_id);
      ist->dec_ctx->framerate = st->avg_frame_rate;
      std::string framerate;
      MatchPerStreamOption(o.frame_rates, ic, st, framerate);
      // A forced rate goes into ist->framerate, while dec_ctx->framerate keeps the container's
      // average rate.
      if (!framerate.empty() && av_parse_video_rate(&ist->framerate, framerate.c_str()) < 0)
        RaiseFatalFmt("Error parsing framerate %s.", framerate.c_str());
      ist->top_field_first = -1;
      MatchPerStreamOption(o.top_field_first, ic, st, ist->top_field_first);

      std::string hwaccel, hwaccel_output_format, hwaccel_device;
      MatchPerStreamOption(o.hwaccels, ic, st, hwaccel);
      MatchPerStreamOption(o.hwaccel_output_formats, ic, st, hwaccel_output_format);
      // An old cuvid command line without an output format gets AV_PIX_FMT_CUDA after the warning.
      // A given name that is unknown is only logged and is left as AV_PIX_FMT_NONE.
      if (hwaccel_output_format.empty() && hwaccel == "cuvid") {
        GlobalLogger()->Log(
            this, llWarning,
            "WARNING: defaulting hwaccel_output_format to cuda for compatibility with old "
            "commandlines. This behaviour is DEPRECATED and will be removed in the future. Please "
            "explicitly set \"-hwaccel_output_format cuda\".");
        ist->hwaccel_output_format = AV_PIX_FMT_CUDA;
      } else if (!hwaccel_output_format.empty()) {
        ist->hwaccel_output_format = av_get_pix_fmt(hwaccel_output_format.c_str());
        if (ist->hwaccel_output_format == AV_PIX_FMT_NONE)
          GlobalLogger()->Log(this, llFatal, "Unrecognised hwaccel output format: %s",
                              hwaccel_output_format.c_str());
      } else {
        ist->hwaccel_output_format = AV_PIX_FMT_NONE;
      }
      if (!hwaccel.empty()) {
        // The aliases nvdec and cuvid are renamed to the device type name "cuda" before the
        // lookup.
        if (hwaccel == "nvdec" || hwaccel == "cuvid")
          hwaccel = "cuda";
        if (hwaccel == "none") {
          ist->hwaccel_id = HWACCEL_NONE;
        } else if (hwaccel == "auto") {
          ist->hwaccel_id = HWACCEL_AUTO;
        } else if (hwaccel == "qsv") {
          ist->hwaccel_id = HWACCEL_QSV;
        } else {
          // Any other name must be a hardware device type known to libavutil, and it selects the
          // generic path with that type.
          const AVHWDeviceType type = av_hwdevice_find_type_by_name(hwaccel.c_str());
          if (type != AV_HWDEVICE_TYPE_NONE) {
            ist->hwaccel_id = HWACCEL_GENERIC;
            ist->hwaccel_device_type = type;
          } else {
            // Lists each device type that is supported, then raises the unrecognised-hwaccel
            // error.
            for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
                 t != AV_HWDEVICE_TYPE_NONE; t = av_hwdevice_iterate_types(t))
              GlobalLogger()->Log(this, llFatal, "%s ", av_hwdevice_get_type_name(t));
            RaiseFatalFmt("Unrecognized hwaccel: %s.\r\nSupported hwaccels:", hwaccel.c_str());
          }
        }
      }
      MatchPerStreamOption(o.hwaccel_devices, ic, st, hwaccel_device);
      ist->hwaccel_device = hwaccel_device;
      ist->hwaccel_pix_fmt = AV_PIX_FMT_NONE;
      break;
    }
    case AVMEDIA_TYPE_AUDIO:
      // INT32_MAX lets guess_input_channel_layout try any positive channel count unless
      // -guess_layout_max lowers it. Its result is not checked here.
      ist->guess_layout_max = INT32_MAX;
      MatchPerStreamOption(o.guess_layout_max, ic, st, ist->guess_layout_max);
      guess_input_channel_layout(ist);
      break;
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE: {
      if (!ist->avdec)
        ist->avdec = avcodec_find_decoder(par->codec_id);
      MatchPerStreamOption(o.fix_sub_duration, ic, st, ist->fix_sub_duration);
      std::string canvas_size;
      MatchPerStreamOption(o.canvas_sizes, ic, st, canvas_size);
      // The canvas size is written into the decoder context's width and height.
      if (!canvas_size.empty() &&
          av_parse_video_size(&ist->dec_ctx->width, &ist->dec_ctx->height, canvas_size.c_str()) < 0)
        RaiseFatalFmt("Invalid canvas size: %s.", canvas_size.c_str());
      break;
    }
    case AVMEDIA_TYPE_ATTACHMENT:
    case AVMEDIA_TYPE_UNKNOWN:
      break;
    default:
      throw FFmpegException("Never occur");
    }

    // Copies the context back into codecpar, so changes such as a guessed channel layout or a
    // canvas size show in the stream's parameters.
    if (avcodec_parameters_from_context(par, ist->dec_ctx) < 0)
      RaiseFatal("Error initializing the decoder context.");
  }
}

int TCustomFFmpegOpt::check_unused_codec_options(AVDictionary* ACodecOpts,
                                                 const std::vector<const AVDictionary*>& AUsed,
                                                 bool AInput, int AFileIndex,
                                                 const std::string& AFileName) {
  // The keys without their stream specifiers, minus every key a stream took.
  TAVDictionary unused;
  // Example: "b:v" becomes "b". A key without ':' gives npos, and min keeps it whole. Keys that
  // match once stripped collapse into one entry, holding the last value.
  for (const AVDictionaryEntry* e = nullptr;
       (e = av_dict_get(ACodecOpts, "", e, AV_DICT_IGNORE_SUFFIX));) {
    std::string key = e->key;
    key.resize(std::min(key.size(), key.find(':')));
    av_dict_set(unused.ref(), key.c_str(), e->value, 0);
  }
  for (const AVDictionary* dict : AUsed)
    for (const AVDictionaryEntry* e = nullptr;
         (e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX));)
      av_dict_set(unused.ref(), e->key, nullptr, 0);

  const char* side = AInput ? "input" : "output";
  const char* coder = AInput ? "decoder" : "encoder";
  for (const AVDictionaryEntry* e = nullptr;
       (e = av_dict_get(unused.get(), "", e, AV_DICT_IGNORE_SUFFIX));) {
    const AVClass* cc = avcodec_get_class();
    const AVClass* fc = avformat_get_class();
    const AVOption* option =
        av_opt_find(&cc, e->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    const AVOption* foption =
        av_opt_find(&fc, e->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    // A key that the codec class does not know, or that is also a format option, is passed over
    // silently.
    if (!option || foption)
      continue;
    const char* help = option->help ? option->help : "";
    // An option for the wrong direction stops the check with AVERROR(EINVAL) at the first such
    // key. Only inputs log it; outputs leave the text in FLastErrMsg.
    if (!(option->flags & (AInput ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM))) {
      FLastErrMsg =
          Format("Codec AVOption %s (%s) specified for %s file #%d (%s) is not %s option.", e->key,
                 help, side, AFileIndex, AFileName.c_str(), AInput ? "a decoding" : "an encoding");
      if (AInput)
        GlobalLogger()->Log(this, llError, FLastErrMsg);
      return AVERROR(EINVAL);
    }
    // gop_timecode is exempt for outputs. Every other unused key only gets a warning, and the
    // function still returns 0.
    if (!AInput && std::strcmp(e->key, "gop_timecode") == 0)
      continue;
    GlobalLogger()->Log(
        this, llWarning,
        "Codec AVOption %s (%s) specified for %s file #%d (%s) has not been used for any stream. "
        "The most likely reason is either wrong type (e.g. a video option with no video streams) "
        "or that it is a private option of some %s which was not actually used for any stream.",
        e->key, help, side, AFileIndex, AFileName.c_str(), coder);
  }
  return 0;
}

// Returns the new file's index, or a negative error code. Paths through RaiseFatal and
// find_codec_or_die may leave by exception, and the guard then closes the context.
int TCustomFFmpegOpt::open_input_file(TOptionsContext& o, const std::string& AOptions,
                                      const std::string& AFileName, const std::string& APresets) {
  TLogTaskScope logScope(FLogTask);
  // Device inputs (lavfi sources among them) are known once the device library registered them.
  RegisterDevices();
  const std::string filename = LibFileName(AFileName);
  int ret = ParseOptions(o, AOptions, OPT_INPUT, filename, "input file", APresets);
  if (ret < 0)
    return ret;

  // ApplyStopTime runs on the parsed options before anything is opened, and its error ends the
  // open.
  if ((ret = ApplyStopTime(o)) < 0)
    return ret;

  const AVInputFormat* file_iformat = nullptr;
  if (!o.format.empty()) {
    file_iformat = av_find_input_format(o.format.c_str());
    if (!file_iformat) {
      FLastErrMsg = Format("Unknown input format: \"%s\"", o.format.c_str());
      GlobalLogger()->Log(this, llFatal, FLastErrMsg);
      return AVERROR(EINVAL);
    }
  }

  TInputContextGuard guard;
  guard.ctx = avformat_alloc_context();
  if (!guard.ctx) {
    FLastErrMsg = "avformat_alloc_context() failed";
    GlobalLogger()->Log(this, llFatal, FLastErrMsg);
    return AVERROR(ENOMEM);
  }

  // Demuxer options that a raw format takes from the per-stream options.
  AVDictionary** format_opts = o.g->format_opts.ref();
  // forcedHas is true only when a format was forced and its private class has the option. So
  // channels and framerate are passed only then, while the other four always are. Each list's last
  // value wins.
  auto forcedHas = [&](const char* AName) {
    const AVClass* priv = file_iformat ? file_iformat->priv_class : nullptr;
    return priv && av_opt_find(&priv, AName, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  };
  if (!o.sample_fmts.empty())
    av_dict_set(format_opts, "sample_fmt", o.sample_fmts.back().u.str.c_str(), 0);
  if (!o.audio_sample_rate.empty())
    av_dict_set(format_opts, "sample_rate", IntText(o.audio_sample_rate.back().u.i).c_str(), 0);
  if (!o.audio_channels.empty() && forcedHas("channels"))
    av_dict_set(format_opts, "channels", IntText(o.audio_channels.back().u.i).c_str(), 0);
  if (!o.frame_rates.empty() && forcedHas("framerate"))
    av_dict_set(format_opts, "framerate", o.frame_rates.back().u.str.c_str(), 0);
  if (!o.frame_sizes.empty())
    av_dict_set(format_opts, "video_size", o.frame_sizes.back().u.str.c_str(), 0);
  if (!o.frame_pix_fmts.empty())
    av_dict_set(format_opts, "pixel_format", o.frame_pix_fmts.back().u.str.c_str(), 0);

  AVFormatContext* ic = guard.ctx;
  const struct {
    const char* Type;
    AVMediaType MediaType;
    const AVCodec** Codec;
    AVCodecID* Id;
  } forced[] = {
      {"v", AVMEDIA_TYPE_VIDEO, &ic->video_codec, &ic->video_codec_id},
      {"a", AVMEDIA_TYPE_AUDIO, &ic->audio_codec, &ic->audio_codec_id},
      {"s", AVMEDIA_TYPE_SUBTITLE, &ic->subtitle_codec, &ic->subtitle_codec_id},
      {"d", AVMEDIA_TYPE_DATA, &ic->data_codec, &ic->data_codec_id},
  };
  // An empty name clears both the forced codec and its id for that media type.
  for (const auto& f : forced) {
    const std::string name = MatchPerTypeOption(o, f.Type);
    const AVCodec* codec = name.empty() ? nullptr : find_codec_or_die(name, f.MediaType, false);
    *f.Codec = codec;
    *f.Id = codec ? codec->id : AV_CODEC_ID_NONE;
  }

  ic->flags |= AVFMT_FLAG_NONBLOCK;
  if (o.bitexact)
    ic->flags |= AVFMT_FLAG_BITEXACT;
  // Blocking reads are broken off through read_interrupt_cb.
  ic->interrupt_callback = FReadCallback;

  bool scan_all_pmts_set = false;
  // scan_all_pmts defaults to 1 only when the user did not set it. It is removed again after
  // opening, so that only the caller's entries remain for the checks that follow.
  if (!av_dict_get(*format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    av_dict_set(format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }

  // A caller's stream is read through an I/O context of our own.
  if (IsMemoryName(filename)) {
    ic->pb = OpenMemoryIO(filename, false);
    if (!ic->pb) {
      FLastErrMsg = GetErrorText(AFileName, AVERROR(ENOENT));
      GlobalLogger()->Log(this, llFatal, FLastErrMsg);
      return AVERROR(ENOENT);
    }
    // With AVFMT_FLAG_CUSTOM_IO set, libavformat leaves closing this I/O context to its owner.
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  // Opening starts the read clock.
  FLastRead = av_gettime_relative();
  // On failure avformat_open_input frees the context and nulls guard.ctx, so the guard has nothing
  // left to close.
  ret = avformat_open_input(&guard.ctx, filename.c_str(), file_iformat, format_opts);
  if (ret < 0) {
    FLastErrMsg = ErrorText(AFileName, ret);
    GlobalLogger()->Log(this, llFatal, FLastErrMsg);
    if (ret == AVERROR_PROTOCOL_NOT_FOUND)
      GlobalLogger()->Log(this, llError, "Did you mean file:%s?", AFileName.c_str());
    return ret;
  }
  // The open may have replaced the context, so ic is reloaded from the guard.
  ic = guard.ctx;
  if (scan_all_pmts_set)
    av_dict_set(format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  remove_avoptions(o.g->format_opts, o.g->codec_opts.get());
  assert_avoptions(o.g->format_opts.get());

  // Each stream's forced decoder name is applied before probing, so the id written to codecpar
  // steers avformat_find_stream_info.
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    choose_decoder(o, ic, ic->streams[i]);

  if (Ffind_stream_info) {
    TStreamOptions opts = setup_find_stream_info_opts(ic, o.g->codec_opts.get());
    if (OnBeforeFindStreamInfo)
      OnBeforeFindStreamInfo(this, ic);
    FLastRead = av_gettime_relative();
    ret = avformat_find_stream_info(ic, opts.data());
    // Probing failure is fatal only when no stream was found. Otherwise the error text is kept and
    // opening goes on.
    if (ret < 0) {
      FLastErrMsg = Format("%s: could not find codec parameters", AFileName.c_str());
      GlobalLogger()->Log(this, llFatal, FLastErrMsg);
      if (ic->nb_streams == 0)
        return ret;
    }
  }

  // When both are given, -ss wins and -sseof is dropped.
  if (o.start_time != AV_NOPTS_VALUE && o.start_time_eof != AV_NOPTS_VALUE) {
    GlobalLogger()->Log(this, llWarning, "Cannot use -ss and -sseof both, using -ss for %s",
                        AFileName.c_str());
    o.start_time_eof = AV_NOPTS_VALUE;
  }

  if (o.start_time_eof != AV_NOPTS_VALUE) {
    if (o.start_time_eof >= 0) {
      FLastErrMsg = "-sseof value must be negative; aborting";
      GlobalLogger()->Log(this, llError, FLastErrMsg);
      return AVERROR(EINVAL);
    }
    if (ic->duration > 0) {
      // Example: duration 60 s with -sseof -10 gives a start of 50 s. With -sseof -90 it gives -30
      // s, which is ignored.
      o.start_time = o.start_time_eof + ic->duration;
      if (o.start_time < 0) {
        GlobalLogger()->Log(this, llWarning,
                            "-sseof value seeks to before start of file %s; ignored",
                            AFileName.c_str());
        o.start_time = AV_NOPTS_VALUE;
      }
    } else {
      GlobalLogger()->Log(this, llWarning, "Cannot use -sseof, duration of %s not known",
                          AFileName.c_str());
    }
  }

  // What the task reads of this input: from its start (-ss, -sseof) to its end or its -t.
  int64_t span = ic->duration == AV_NOPTS_VALUE
                     ? -1
                     : std::max<int64_t>(
                           0, ic->duration - (o.start_time == AV_NOPTS_VALUE ? 0 : o.start_time));
  // Example: duration 60 s and start 50 s give 10 s, and -t 5 cuts that to 5 s. An unknown
  // duration takes -t, or stays -1 without one. FInputDuration keeps the largest span over all
  // inputs.
  if (o.recording_time != INT64_MAX)
    span = span < 0 ? o.recording_time : std::min(span, o.recording_time);
  FInputDuration = std::max(FInputDuration, span);

  int64_t timestamp = o.start_time == AV_NOPTS_VALUE ? 0 : o.start_time;
  // Unless -seek_timestamp is set, the -ss value is taken relative to the container's start time:
  // -ss 10 with a start of 1 s seeks to 11 s.
  if (!o.seek_timestamp && ic->start_time != AV_NOPTS_VALUE)
    timestamp += ic->start_time;

  if (o.start_time != AV_NOPTS_VALUE) {
    const int64_t seek_timestamp = StartSeekTimestamp(ic, timestamp);
    FLastRead = av_gettime_relative();
    // Without an index (MPEG-TS, MPEG-PS) the demuxer may land after the key frame the start
    // needs, and the first picture would come late: go back until it is in time.
    TSeekPoint point;
    // When SeeksToFirstByte is false, one avformat_seek_file call is made with seek_timestamp as
    // its upper bound. A seek that fails only logs a warning.
    const int ret = SeeksToFirstByte(ic)
                        ? SeekBackUntilInTime(
                              ic, seek_timestamp,
                              [timestamp](AVFormatContext* AContext) {
                                return FirstKeyFramesLate(AContext, timestamp);
                              },
                              point)
                        : avformat_seek_file(ic, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0);
    if (ret < 0)
      GlobalLogger()->Log(this, llWarning, "%s: could not seek to position %0.3f",
                          AFileName.c_str(), static_cast<double>(timestamp) / AV_TIME_BASE);
  }

  // firstStream marks where this file's streams begin in Finput_streams. It becomes ist_index and
  // is the point to roll back to.
  const size_t firstStream = Finput_streams.size();
  try {
    add_input_streams(o, ic);
  } catch (...) {
    // The streams point into the context the guard is about to close.
    Finput_streams.resize(firstStream);
    throw;
  }

  // nb_input_files() is still this file's future index here.
  av_dump_format(ic, nb_input_files(), AFileName.c_str(), 0);

  auto f = std::make_unique<TInputFile>();
  f->pkt = av_packet_alloc();
  if (!f->pkt) {
    // The new streams are dropped before raising, since the guard is about to close the context
    // they point into.
    Finput_streams.resize(firstStream);
    RaiseFatal("av_packet_alloc() failed");
  }
  // Ownership of the context passes to the TInputFile, and the guard no longer closes it.
  f->ctx = guard.release();
  f->ist_index = static_cast<int>(firstStream);
  f->start_time = o.start_time;
  f->recording_time = o.recording_time;
  f->input_ts_offset = o.input_ts_offset;
  // With -copyts, timestamps keep their values, moved back by the container start only under
  // -start_at_zero. Otherwise they are shifted so that the seek point becomes zero: -ss 10 with a
  // start of 1 s gives input_ts_offset - 11 s.
  if (Fcopy_ts)
    f->ts_offset = o.input_ts_offset -
                   (Fstart_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0);
  else
    f->ts_offset = o.input_ts_offset - timestamp;
  f->nb_streams = static_cast<int>(ic->nb_streams);
  f->rate_emu = o.rate_emu;
  f->accurate_seek = o.accurate_seek;
  f->seek_timestamp = o.seek_timestamp;
  f->loop = o.loop;
  f->duration = 0;
  f->time_base = AVRational{1, 1};
  f->last_pts = AV_NOPTS_VALUE;
  // One input with rate emulation turns on the task-wide flag, and it is never turned off here.
  if (o.rate_emu)
    Frate_emu = 1;
  Finput_files.push_back(std::move(f));
  const int fileIndex = nb_input_files() - 1;

  // Each new stream's decoder options count as used, so only keys that no stream took are
  // reported.
  std::vector<const AVDictionary*> used;
  for (size_t i = firstStream; i < Finput_streams.size(); ++i)
    used.push_back(Finput_streams[i]->decoder_opts.get());
  if (check_unused_codec_options(o.g->codec_opts.get(), used, true, fileIndex, AFileName) < 0)
    return AVERROR(EINVAL);

  // Every -dump_attachment spec is tested against every stream, so one stream can be dumped once
  // for each spec it matches. A failed dump is only logged.
  for (const TSpecifierOpt& dump : o.dump_attachment)
    for (unsigned j = 0; j < ic->nb_streams; ++j)
      if (check_stream_specifier(ic, ic->streams[j], dump.specifier.c_str()) == 1)
        dump_attachment(ic->streams[j], dump.u.str);

  Finput_stream_potentially_available = 1;
  return fileIndex;
}
