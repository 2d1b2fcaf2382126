/*
 * Owns library dictionaries, sorts option names the option table does not know into codec, format,
 * scaler and resampler dictionaries, and hands codec options out per stream.
 * TFFOptions::opt_default is called once per unknown name; it checks scaler and resampler values
 * on a throwaway context and records a rejection in the thread's LastParseError. FetchSwsFlags
 * then turns any collected "sws_flags" text into scaler flag bits. filter_codec_opts picks from a
 * collected codec dictionary the entries that fit one stream's encoder or decoder, and
 * setup_find_stream_info_opts builds one such dictionary per stream, owned by a TStreamOptions,
 * for the stream probe.
 */
#include "FFUtils.h"

#include "FFLog.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstring>

// ---- library dictionaries ----

TAVDictionary& TAVDictionary::operator=(TAVDictionary&& AOther) noexcept {
  // Without the guard a self-move would free the dictionary and then take the now-null pointer,
  // leaving it empty.
  if (this != &AOther) {
    av_dict_free(&FDict);
    FDict = AOther.release();
  }
  return *this;
}

TAVDictionary TAVDictionary::copy() const {
  TAVDictionary result;
  // Flags 0 copies every entry into the empty result, which the caller then owns and frees on its
  // own.
  av_dict_copy(result.ref(), FDict, 0);
  return result;
}

const char* TAVDictionary::find(const char* AKey) const {
  const AVDictionaryEntry* e = av_dict_get(FDict, AKey, nullptr, 0);
  return e ? e->value : nullptr;
}

TStreamOptions::~TStreamOptions() {
  for (AVDictionary*& d : FDicts)
    if (d)
      av_dict_free(&d);
}

TStreamOptions& TStreamOptions::operator=(TStreamOptions&& AOther) noexcept {
  if (this != &AOther) {
    // The old per-stream dictionaries are freed before the other's are taken, so none is lost
    // unfreed.
    for (AVDictionary*& d : FDicts)
      av_dict_free(&d);
    FDicts = std::move(AOther.FDicts);
  }
  return *this;
}

// ---- routing of library options ----

std::string& LastParseError() {
  thread_local std::string text;
  return text;
}

namespace {

// A library option by name; constants (options with no flags) do not count.
const AVOption* FindOption(const AVClass* const* AClass, const char* AName, int ASearchFlags) {
  const AVOption* o = av_opt_find(const_cast<const AVClass**>(AClass), AName, nullptr, 0,
                                  ASearchFlags | AV_OPT_SEARCH_FAKE_OBJ);
  return o && o->flags ? o : nullptr;
}

// A flags option given as +x or -x is added to what was there; anything else replaces it.
int DictFlags(const AVOption* AOption, const char* AArg) {
  // For example "+bitexact" onto an entry "+fast" appends to "+fast+bitexact", while "bitexact"
  // would replace it.
  return AOption->type == AV_OPT_TYPE_FLAGS && (AArg[0] == '-' || AArg[0] == '+') ? AV_DICT_APPEND
                                                                                  : 0;
}

int RejectOption(const char* AOpt, int ACode) {
  LastParseError() = Format("Error setting option \"%s\"", AOpt);
  av_log(nullptr, AV_LOG_ERROR, "Error setting option \"%s\"\n", AOpt);
  return ACode;
}

} // namespace

TFFOptions::TFFOptions() = default;
TFFOptions::~TFFOptions() = default;

void TFFOptions::init_opts() {
  uninit_opts();
  // Bicubic is in place before any option is routed, so a later "flags" replaces it unless written
  // as +x or -x.
  av_dict_set(Fsws_dict.ref(), "flags", "bicubic", 0);
}

void TFFOptions::uninit_opts() {
  Fsws_dict.reset();
  Fswr_opts.reset();
  Fformat_opts.reset();
  Fcodec_opts.reset();
  Fresample_opts.reset();
}

int TFFOptions::opt_default(const char* AOpt, const char* AArg) {
  // Either debug option also raises the logger to debug level, besides being routed below.
  if (std::strcmp(AOpt, "debug") == 0 || std::strcmp(AOpt, "fdebug") == 0)
    GlobalLogger()->SetLogLevel(llDebug);

  char name[128];
  // The codec search uses the name before any ':' specifier ("b:v" gives "b"), cut to 127
  // characters; the other layers look AOpt up whole.
  std::snprintf(name, sizeof name, "%.*s", static_cast<int>(std::strcspn(AOpt, ":")), AOpt);

  const AVClass* cc = avcodec_get_class();
  const AVClass* fc = avformat_get_class();
  const AVClass* sc = sws_get_class();
  const AVClass* swr_class = swr_get_class();
  bool consumed = false;

  const AVOption* o = FindOption(&cc, name, AV_OPT_SEARCH_CHILDREN);
  // A stream-type letter in front is also tried: "vb" finds the codec option "b", searching the
  // codec class itself only.
  if (!o && (AOpt[0] == 'v' || AOpt[0] == 'a' || AOpt[0] == 's'))
    o = FindOption(&cc, AOpt + 1, 0);
  if (o) {
    // The full key, specifier included, is stored so filter_codec_opts can match it to streams
    // later.
    av_dict_set(Fcodec_opts.ref(), AOpt, AArg, DictFlags(o, AArg));
    consumed = true;
  }
  // The format layer is asked even after the codec layer took the option, so one name can land in
  // both dictionaries.
  if ((o = FindOption(&fc, AOpt, AV_OPT_SEARCH_CHILDREN))) {
    av_dict_set(Fformat_opts.ref(), AOpt, AArg, DictFlags(o, AArg));
    if (consumed)
      av_log(nullptr, AV_LOG_VERBOSE, "Routing option \"%s\" to both codec and muxer layer\n",
             AOpt);
    consumed = true;
  }
  // Scaler and resampler get the option only when neither the codec nor the format layer took it.
  if (!consumed && (o = FindOption(&sc, AOpt, AV_OPT_SEARCH_CHILDREN))) {
    for (const char* dimension : {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"}) {
      if (std::strcmp(AOpt, dimension) == 0) {
        LastParseError() = "Directly using swscale dimensions/format options is not supported, "
                           "please use the -s or -pix_fmt options";
        av_log(nullptr, AV_LOG_ERROR, "%s\n", LastParseError().c_str());
        return AVERROR(EINVAL);
      }
    }
    // The value is tried on a throwaway context so a bad one is rejected here, with LastParseError
    // set, instead of entering the dictionary.
    SwsContext* trial = sws_alloc_context();
    const int ret = trial ? av_opt_set(trial, AOpt, AArg, 0) : AVERROR(ENOMEM);
    sws_freeContext(trial);
    if (ret < 0)
      return RejectOption(AOpt, ret);
    av_dict_set(Fsws_dict.ref(), AOpt, AArg, DictFlags(o, AArg));
    consumed = true;
  }
  if (!consumed && (o = FindOption(&swr_class, AOpt, AV_OPT_SEARCH_CHILDREN))) {
    SwrContext* trial = swr_alloc();
    const int ret = trial ? av_opt_set(trial, AOpt, AArg, 0) : AVERROR(ENOMEM);
    swr_free(&trial);
    if (ret < 0)
      return RejectOption(AOpt, ret);
    av_dict_set(Fswr_opts.ref(), AOpt, AArg, DictFlags(o, AArg));
    consumed = true;
  }
  return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}

int TFFOptions::FetchSwsFlags() {
  const char* value = Fsws_dict.find("sws_flags");
  if (!value)
    return 0;
  const AVClass* sc = sws_get_class();
  const AVOption* o = av_opt_find(&sc, "sws_flags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  int flags = 0;
  // Text such as "bicubic+accurate_rnd" evaluates to the OR of the named bits; on failure or
  // absence Fsws_flags keeps its value.
  const int ret = o ? av_opt_eval_flags(&sc, o, value, &flags) : AVERROR_OPTION_NOT_FOUND;
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
    return ret;
  }
  Fsws_flags = static_cast<uint32_t>(flags);
  return 0;
}

// ---- per-stream codec options ----

int check_stream_specifier(AVFormatContext* AFormat, AVStream* AStream, const char* ASpec) {
  const int ret = avformat_match_stream_specifier(AFormat, AStream, ASpec);
  if (ret < 0)
    av_log(AFormat, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", ASpec);
  return ret;
}

TAVDictionary filter_codec_opts(AVDictionary* AOpts, AVCodecID ACodecID, AVFormatContext* AFormat,
                                AVStream* AStream, const AVCodec* ACodec) {
  TAVDictionary result;
  // Only an output context has an oformat, so the search wants encoding options for it and
  // decoding options otherwise.
  const bool output = AFormat->oformat != nullptr;
  int flags = output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  if (!ACodec)
    ACodec = output ? avcodec_find_encoder(ACodecID) : avcodec_find_decoder(ACodecID);

  char prefix = 0;
  switch (AStream->codecpar->codec_type) {
  case AVMEDIA_TYPE_VIDEO:
    prefix = 'v';
    flags |= AV_OPT_FLAG_VIDEO_PARAM;
    break;
  case AVMEDIA_TYPE_AUDIO:
    prefix = 'a';
    flags |= AV_OPT_FLAG_AUDIO_PARAM;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    prefix = 's';
    flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
    break;
  default:
    break;
  }

  const AVClass* cc = avcodec_get_class();
  // The search needs every bit of flags, e.g. encoding plus video for an output video stream, so a
  // decoding-only or audio-only option is not known here.
  auto known = [&](const AVClass* const* AClass, const char* AKey) {
    return av_opt_find(const_cast<const AVClass**>(AClass), AKey, nullptr, flags,
                       AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
  };
  const AVDictionaryEntry* t = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX walks every entry in order.
  while ((t = av_dict_get(AOpts, "", t, AV_DICT_IGNORE_SUFFIX))) {
    std::string key = t->key;
    if (const auto colon = key.find(':'); colon != std::string::npos) {
      // With "b:v", a video stream matches (1) and the entry goes in as "b"; an audio stream gives
      // 0 and the entry is skipped.
      const int match = check_stream_specifier(AFormat, AStream, key.c_str() + colon + 1);
      if (match < 0)
        throw Exception("invalid stream specification");
      if (match == 0)
        continue;
      key.resize(colon);
    }
    const AVClass* priv = ACodec ? ACodec->priv_class : nullptr;
    // Kept when it is a generic codec option, when no codec is known, or when the codec's private
    // class has it.
    if (known(&cc, key.c_str()) || !ACodec || (priv && known(&priv, key.c_str())))
      av_dict_set(result.ref(), key.c_str(), t->value, 0);
    else if (prefix && key[0] == prefix && known(&cc, key.c_str() + 1))
      av_dict_set(result.ref(), key.c_str() + 1, t->value, 0);
  }
  return result;
}

TStreamOptions setup_find_stream_info_opts(AVFormatContext* AFormat, AVDictionary* ACodecOpts) {
  TStreamOptions result;
  if (AFormat->nb_streams == 0)
    return result;
  result.FDicts.assign(AFormat->nb_streams, nullptr);
  for (unsigned i = 0; i < AFormat->nb_streams; ++i) {
    AVStream* st = AFormat->streams[i];
    // release hands each dictionary to result, whose destructor frees them.
    result.FDicts[i] =
        filter_codec_opts(ACodecOpts, st->codecpar->codec_id, AFormat, st, nullptr).release();
  }
  return result;
}
