/*
 * Wraps the media libraries' demuxer for a decoder component. LoadFile opens the input with the
 * pending options, installs a time-out interrupt, probes the streams, and then RefreshFileInfo
 * caches the counts and the first stream indices. The information getters check that a file is
 * loaded and resolve stream indices against that cache before they read the format context.
 * FileInfoText builds a multi-line report from the same context with the local formatting helpers.
 * The options are reinitialized after every LoadFile, whether it succeeds or fails, so options
 * given beforehand apply to one open only.
 */
#include "FFDecode.h"

#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtilsParse.h"
#include "Platform/MainThread.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <cinttypes>
#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace {

std::string TagValue(AVDictionary* ADict, const char* AKey) {
  const AVDictionaryEntry* e = av_dict_get(ADict, AKey, nullptr, 0);
  return e ? e->value : std::string();
}

int TagInteger(AVDictionary* ADict, const char* AKey) {
  const AVDictionaryEntry* e = av_dict_get(ADict, AKey, nullptr, 0);
  if (!e)
    return 0;
  // A missing tag and a value StrToInt rejects both give 0, so callers cannot tell either from a
  // real zero.
  try {
    return StrToInt(e->value);
  } catch (const EConvertError&) {
    return 0;
  }
}

// Floating numbers in the information text always use a decimal point, whatever the locale.
std::string DotDecimal(const std::string& AText) {
  // Example: with a comma as the locale's separator, "1,50 MB" becomes "1.50 MB"; a missing, empty
  // or dot separator returns the text unchanged.
  const char* point = std::localeconv()->decimal_point;
  if (!point || std::strcmp(point, ".") == 0 || !*point)
    return AText;
  const std::string_view separator(point);
  std::string result;
  result.reserve(AText.size());
  for (size_t at = 0; at < AText.size();) {
    if (AText.compare(at, separator.size(), separator) == 0) {
      result += '.';
      at += separator.size();
    } else {
      result += AText[at++];
    }
  }
  return result;
}

std::string SizeText(int64_t ASize) {
  // The thresholds are strict: exactly 1024 prints "1024 Byte", 1536 prints "1.50 KB", and the -1
  // from a failed size query prints "-1 Byte".
  if (ASize > 1073741824)
    return DotDecimal(Format("%.2f GB", ASize / 1073741824.0));
  if (ASize > 1048576)
    return DotDecimal(Format("%.2f MB", ASize / 1048576.0));
  if (ASize > 1024)
    return DotDecimal(Format("%.2f KB", ASize / 1024.0));
  return Format("%d Byte", static_cast<int>(ASize));
}

} // namespace

std::string DurationText(int64_t ADuration) {
  if (ADuration == AV_NOPTS_VALUE)
    return "N/A";
  // Example: 61234567 microseconds plus 5000 gives 61 s and 239567 microseconds, printed as
  // "00:01:01.239".
  const int64_t d = ADuration + 5000;
  const int64_t secs = d / AV_TIME_BASE;
  const int64_t us = d % AV_TIME_BASE;
  return Format("%.2d:%.2d:%.2d.%.3d", static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                static_cast<int>(us / 1000));
}

namespace {

std::string TimestampText(int64_t AValue, AVRational ATimeBase) {
  if (AValue == AV_NOPTS_VALUE)
    return std::string();
  if (ATimeBase.num != 1 || ATimeBase.den != AV_TIME_BASE)
    AValue = av_rescale_q(AValue, ATimeBase, AV_TIME_BASE_Q);
  // The sign is printed separately because secs is 0 for values above -1 s: -500000 microseconds
  // prints "-0.500000".
  const int64_t secs = AValue / AV_TIME_BASE;
  const int64_t us = AValue % AV_TIME_BASE;
  return Format("%s%" PRId64 ".%.6d", AValue < 0 ? "-" : "", secs < 0 ? -secs : secs,
                static_cast<int>(us < 0 ? -us : us));
}

std::string RateText(double AValue, const char* ALabel) {
  // Works in hundredths: 29.97 gives 2997 and prints "29.97", 25 gives 2500 and prints "25", and
  // 90000 gives 9000000, a multiple of 100000, so it prints "90k"; values under 0.005 round to 0
  // and print with four decimals.
  const int64_t v = std::llround(AValue * 100);
  if (v == 0)
    return DotDecimal(Format("%1.4f %s", AValue, ALabel));
  if (v % 100)
    return DotDecimal(Format("%3.2f %s", AValue, ALabel));
  if (v % (100 * 1000))
    return DotDecimal(Format("%1.0f %s", AValue, ALabel));
  return DotDecimal(Format("%1.0fk %s", AValue / 1000, ALabel));
}

void AddLine(std::string& AText, const std::string& ALine) {
  AText += ALine;
  AText += "\r\n";
}

void MetadataBlock(std::string& AText, AVDictionary* AMetadata, const char* AIndent) {
  const int count = av_dict_count(AMetadata);
  // The language tag is never printed here, so a dictionary that holds nothing else gets no
  // heading.
  if (count == 0 || (count == 1 && av_dict_get(AMetadata, "language", nullptr, 0)))
    return;
  AddLine(AText, Format("%sMetadata:", AIndent));
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av_dict_get(AMetadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
    if (std::strcmp(tag->key, "language") == 0)
      continue;
    std::string line = Format("%s  %-16s: ", AIndent, tag->key);
    for (const char* p = tag->value; *p;) {
      // Each value is split at the listed control characters: a CR adds a space, an LF ends the
      // line and continues on a new one with a blank key, and the others are dropped; each piece
      // between them is cut to 255 bytes.
      const size_t len = std::strcspn(p, "\x8\xa\xb\xc\xd");
      line.append(p, std::min<size_t>(len, 255));
      p += len;
      if (*p == '\r')
        line += ' ';
      if (*p == '\n') {
        AddLine(AText, line);
        line = Format("%s  %-16s: ", AIndent, "");
      }
      if (*p)
        ++p;
    }
    AddLine(AText, line);
  }
}

// The size of the input: its I/O channel's, else the file's on disk.
int64_t InputSize(AVFormatContext* AContext) {
  int64_t size = 0;
  // Formats flagged AVFMT_NOFILE have no I/O channel of their own, so only the on-disk check
  // applies; a negative avio_size counts as unknown.
  if (!(AContext->iformat->flags & AVFMT_NOFILE)) {
    size = AContext->pb ? avio_size(AContext->pb) : 0;
    if (size < 0)
      size = 0;
  }
  // The fallback works only for a plain path: a URL that is not a regular file leaves 0, and a
  // failed size query gives -1.
  if (size == 0 && AContext->url) {
    std::error_code ec;
    const std::filesystem::path path(AContext->url);
    if (std::filesystem::is_regular_file(path, ec)) {
      const auto onDisk = std::filesystem::file_size(path, ec);
      size = ec ? -1 : static_cast<int64_t>(onDisk);
    }
  }
  return size;
}

} // namespace

bool DecoderLibrariesLoaded() {
  return FFLoader().Loaded(DecoderLibraries);
}

// ---- construction and libraries ----

TCustomDecoder::TCustomDecoder() {
  // Options given before the first LoadFile must survive it. Without the libraries they start at
  // the first LoadFile or LoadAVLib instead.
  if (LibraryBound(avUtil))
    FOptions.init_opts();
  // The default-option text starts empty, and RefreshFileInfo sets the no-file values before any
  // LoadFile.
  FDefaultOptions.clear();
  RefreshFileInfo();
}

TCustomDecoder::~TCustomDecoder() {
  TCustomDecoder::CloseFile();
}

bool TCustomDecoder::AVLibLoaded() const {
  return DecoderLibrariesLoaded();
}

bool TCustomDecoder::LoadAVLib(const TPathFileName& APath) {
  TFFLoader& loader = FFLoader();
  loader.SetLibraryPath(APath);
  if (!loader.Load(DecoderLibraries)) {
    FLastErrMsg = loader.LastErrMsg();
    return false;
  }
  // The options are set up only now, once the libraries they need are bound.
  FOptions.init_opts();
  return true;
}

void TCustomDecoder::UnloadAVLib() {
  FFLoader().Unload(DecoderLibraries);
}

void TCustomDecoder::Fail(TLogLevel ALevel, const std::string& AMsg) {
  FLastErrMsg = AMsg;
  GlobalLogger()->Log(this, ALevel, AMsg);
}

// ---- options ----

bool TCustomDecoder::opt_default(const std::string& AOpt, const std::string& AArg) {
  if (!DecoderLibrariesLoaded()) {
    Fail(llError, "FFmpeg libraries not loaded.");
    return false;
  }
  // The options object returns zero on success.
  return FOptions.opt_default(AOpt, AArg) == 0;
}

bool TCustomDecoder::DefaultOptions(const std::string& AOptions) {
  FDefaultOptions = AOptions;
  if (AOptions.empty())
    return true;
  GlobalLogger()->Log(this, llInfo, "ParseOptions: " + AOptions);
  const std::vector<std::string> words = SplitOptionString(AOptions);
  bool result = true;
  for (size_t i = 0; i < words.size();) {
    const std::string& word = words[i];
    // A word without a leading dash, or a lone dash, is skipped by itself; a valid option always
    // takes the next word as its value, so "-a -b 1" gives a the value "-b" and then skips "1".
    if (word.size() < 2 || word[0] != '-') {
      GlobalLogger()->Log(this, llError, "Invalid option found while parsing options, ignore");
      ++i;
      continue;
    }
    const std::string name = word.substr(1);
    const std::string value = i + 1 < words.size() ? words[i + 1] : std::string();
    if (!opt_default(name, value)) {
      GlobalLogger()->Log(this, llError, "Invalid option -%s %s for VAVavuvur, ignore",
                          name.c_str(), value.c_str());
      result = false;
    }
    i += 2;
  }
  return result;
}

// ---- opening and closing ----

int TCustomDecoder::InterruptCallback(void* AOpaque) {
  auto* self = static_cast<TCustomDecoder*>(AOpaque);
  // Returning 1 makes the blocked library call give up. INT64_MAX in FLastRead disables the check,
  // and 0 is logged as a cancel rather than a time-out. Example: the default 30000 ms allows
  // 30000000 microseconds since the last touch.
  const int64_t lastRead = self->FLastRead.load();
  const int32_t timeout = self->ReadTimeout();
  if (lastRead != INT64_MAX && timeout > 0 &&
      av_gettime_relative() - lastRead > static_cast<int64_t>(timeout) * 1000) {
    GlobalLogger()->Log(
        self, llInfo, lastRead == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
    return 1;
  }
  return 0;
}

void TCustomDecoder::TouchLastRead() {
  FLastRead.store(av_gettime_relative());
}

bool TCustomDecoder::LoadFile(const TPathFileName& AFileName, const std::string& AFormatName) {
  // A previously loaded file is closed before anything else, so a failed load leaves no file open.
  FFLoader().CheckLibAV(DecoderLibraries);
  CloseFile();
  // Options that were never initialized, with no scaler dictionary yet, are set up here before
  // they go to the library.
  if (!FOptions.sws_dict().get())
    FOptions.init_opts();

  const AVInputFormat* format = nullptr;
  if (!AFormatName.empty()) {
    format = av_find_input_format(AFormatName.c_str());
    if (!format) {
      Fail(llError, Format("Unknown input format: %s", AFormatName.c_str()));
      // Every failure path reinitializes the options, so they are not carried into the next
      // LoadFile.
      FOptions.init_opts();
      CloseFile();
      return false;
    }
  }

  FFileHandle = avformat_alloc_context();
  if (!FFileHandle) {
    FLastErrMsg = GetErrorText(AFileName, AVERROR(ENOMEM));
    FOptions.init_opts();
    return false;
  }
  // The interrupt is installed before opening, so a stalled connect is already subject to the read
  // time-out.
  FFileHandle->interrupt_callback.callback = InterruptCallback;
  FFileHandle->interrupt_callback.opaque = this;
  FOwnHandle = true;
  // This starts the time-out window for the open; it is restarted before probing, so each step
  // gets the full time-out.
  TouchLastRead();

  // The file name goes to the library as UTF-8 (also for image sequences).
  int ret =
      avformat_open_input(&FFileHandle, AFileName.c_str(), format, FOptions.format_opts().ref());
  if (ret < 0) {
    FFileHandle = nullptr; // freed by the library
    FLastErrMsg = AFileName + ": " + GetErrorText(ret);
    FOptions.init_opts();
    CloseFile();
    return false;
  }

  // avformat_open_input removes the options it used from format_opts, so any entry still present
  // was not recognized.
  const AVDictionaryEntry* t = nullptr;
  while ((t = av_dict_get(FOptions.format_opts().get(), "", t, AV_DICT_IGNORE_SUFFIX)))
    GlobalLogger()->Log(this, llError, "Option %s not found, ignored.", t->key);

  // Asks the demuxer to generate missing presentation timestamps.
  FFileHandle->flags |= AVFMT_FLAG_GENPTS;

  try {
    if (OnBeforeFindStreamInfo) {
      AVFormatContext* ic = FFileHandle;
      // With FTriggerEventInMainThread set, the handler runs through CallInMainThread; otherwise
      // it runs on the loading thread.
      if (FTriggerEventInMainThread)
        CallInMainThread([this, ic] { OnBeforeFindStreamInfo(this, ic); });
      else
        OnBeforeFindStreamInfo(this, ic);
    }

    TStreamOptions streamOpts =
        setup_find_stream_info_opts(FFileHandle, FOptions.codec_opts().get());
    TouchLastRead();
    ret = avformat_find_stream_info(FFileHandle, streamOpts.data());
  } catch (...) {
    FOptions.init_opts();
    CloseFile();
    throw;
  }
  if (ret < 0) {
    FLastErrMsg =
        GetErrorText(Format("%s: could not find codec parameters", AFileName.c_str()), ret);
    FOptions.init_opts();
    CloseFile();
    return false;
  }

  if (FFileHandle->pb) {
    // Clears the end-of-file and error marks that probing may have left on the I/O channel, so
    // reading after the load starts without them.
    FFileHandle->pb->eof_reached = 0;
    FFileHandle->pb->error = 0;
  }
  RefreshFileInfo();

  if (FOptions.FetchSwsFlags() == 0)
    ScalerFlagsChanged(FOptions.sws_flags());

  FOptions.init_opts();
  // The format name is remembered only on success; failures keep the previous value.
  FForceFormat = AFormatName;
  return true;
}

void TCustomDecoder::SetFileHandle(AVFormatContext* AValue) {
  if (AValue == FFileHandle)
    return;
  FFLoader().CheckLibAV(DecoderLibraries);
  CloseFile();
  // A handle set from outside is not owned, so CloseFile forgets it without closing it.
  FOwnHandle = false;
  FFileHandle = AValue;
  RefreshFileInfo();
}

void TCustomDecoder::CloseFile() {
  if (FFileHandle && FOwnHandle)
    avformat_close_input(&FFileHandle);
  FFileHandle = nullptr;
  FOwnHandle = false;
  RefreshFileInfo();
}

void TCustomDecoder::RefreshFileInfo() {
  // A value of -1 in every field means no file; with a file the counts start at 0, and a first
  // index stays -1 when no stream of that kind exists.
  FFileSize = -1;
  FStreamCount = FProgramCount = -1;
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  if (!FFileHandle)
    return;
  FFileSize = InputSize(FFileHandle);
  FStreamCount = static_cast<int32_t>(FFileHandle->nb_streams);
  FProgramCount = static_cast<int32_t>(FFileHandle->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (int i = 0; i < FStreamCount; ++i) {
    switch (FFileHandle->streams[i]->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      // The post-increment tests the count from before this stream, so only the first stream of
      // each kind sets the index.
      if (FVideoStreamCount++ == 0)
        FFirstVideoStreamIndex = i;
      break;
    case AVMEDIA_TYPE_AUDIO:
      if (FAudioStreamCount++ == 0)
        FFirstAudioStreamIndex = i;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      if (FSubtitleStreamCount++ == 0)
        FFirstSubtitleStreamIndex = i;
      break;
    default:
      break;
    }
  }
}

// ---- information ----

bool TCustomDecoder::CheckFileLoaded() {
  if (FFileHandle)
    return true;
  Fail(llWarning, "file not loaded.");
  return false;
}

std::string TCustomDecoder::FileName() {
  if (!CheckFileLoaded())
    return std::string();
  return FFileHandle->url ? FFileHandle->url : std::string();
}

std::string TCustomDecoder::FormatName() {
  if (!CheckFileLoaded())
    return std::string();
  return FFileHandle->iformat->name;
}

std::string TCustomDecoder::FormatLongName() {
  if (!CheckFileLoaded())
    return std::string();
  return FFileHandle->iformat->long_name ? FFileHandle->iformat->long_name : std::string();
}

TFileStreamInfo TCustomDecoder::FileStreamInfo() {
  TFileStreamInfo info;
  if (!CheckFileLoaded())
    return info;
  AVDictionary* m = FFileHandle->metadata;
  info.StartTime = FFileHandle->start_time;
  info.Duration = FFileHandle->duration == AV_NOPTS_VALUE ? -1 : FFileHandle->duration;
  info.BitRate = static_cast<int32_t>(FFileHandle->bit_rate);
  info.Year = TagInteger(m, "year");
  info.Track = TagInteger(m, "track");
  info.Title = TagValue(m, "title");
  info.Author = TagValue(m, "author");
  info.Copyright = TagValue(m, "copyright");
  info.Comment = TagValue(m, "comment");
  info.Album = TagValue(m, "album");
  info.Genre = TagValue(m, "genre");
  return info;
}

int TCustomDecoder::CheckStreamIndex(int AIndex, AVMediaType AType) {
  const char* kind = AType == AVMEDIA_TYPE_VIDEO   ? "video"
                     : AType == AVMEDIA_TYPE_AUDIO ? "audio"
                                                   : "subtitle";
  // A negative index picks the first stream of that kind from the cache; for example, -1 for audio
  // with audio streams at 2 and 5 gives 2. An explicit index must exist and must match the kind.
  if (AIndex < 0) {
    AIndex = AType == AVMEDIA_TYPE_VIDEO   ? FFirstVideoStreamIndex
             : AType == AVMEDIA_TYPE_AUDIO ? FFirstAudioStreamIndex
                                           : FFirstSubtitleStreamIndex;
    if (AIndex < 0) {
      Fail(llError, Format("no %s stream.", kind));
      return -1;
    }
  } else if (AIndex >= FStreamCount) {
    Fail(llError, Format("stream index #%d is invalid.", AIndex));
    return -1;
  } else if (FFileHandle->streams[AIndex]->codecpar->codec_type != AType) {
    Fail(llError, Format("stream #%d is not %s stream.", AIndex, kind));
    return -1;
  }
  return AIndex;
}

std::string TCustomDecoder::CodecName(AVCodecID AID) const {
  if (AID == AV_CODEC_ID_NONE)
    return "none";
  std::string name;
  std::string longName;
  if (const AVCodecDescriptor* desc = avcodec_descriptor_get(AID)) {
    name = desc->name;
    longName = desc->long_name ? desc->long_name : "";
  } else {
    // A codec with no descriptor falls back to the names of its registered decoder.
    av_log(nullptr, AV_LOG_WARNING, "Codec 0x%x is not in the full list.\n", AID);
    const AVCodec* codec = avcodec_find_decoder(AID);
    if (!codec)
      return "unknown_codec";
    name = codec->name;
    longName = codec->long_name ? codec->long_name : "";
  }
  // The long name is trimmed of surrounding whitespace and used, as "name(long name)", only when
  // FGetLongCodecName is set and some text remains.
  const size_t first = longName.find_first_not_of(" \t\r\n");
  if (FGetLongCodecName && first != std::string::npos) {
    const size_t last = longName.find_last_not_of(" \t\r\n");
    return Format("%s(%s)", name.c_str(), longName.substr(first, last - first + 1).c_str());
  }
  return name;
}

namespace {

// The stream's time base with a zero denominator repaired, as rescaling needs.
AVRational RepairedTimeBase(AVStream* AStream) {
  // The repair is written into the stream itself: 1/0 becomes 1/1 and 0/0 becomes 0/1.
  if (AStream->time_base.den == 0) {
    AStream->time_base.den = AStream->time_base.num;
    if (AStream->time_base.den == 0)
      AStream->time_base.den = 1;
  }
  return AStream->time_base;
}

template <typename TInfo> void FillTimes(TInfo& AInfo, AVStream* AStream) {
  AInfo.StartTime = AStream->start_time;
  AInfo.Duration = AStream->duration;
  const AVRational tb = RepairedTimeBase(AStream);
  // The scaled fields are in microseconds; for example, a start of 90000 in a 1/90000 time base
  // gives 1000000. Absent values leave those fields as TInfo initializes them.
  if (AStream->start_time != AV_NOPTS_VALUE)
    AInfo.StartTimeScaled = av_rescale_q(AStream->start_time, tb, AV_TIME_BASE_Q);
  if (AStream->duration != AV_NOPTS_VALUE)
    AInfo.DurationScaled = av_rescale_q(AStream->duration, tb, AV_TIME_BASE_Q);
}

} // namespace

AVStream* TCustomDecoder::DescribedStream(int AIndex, AVMediaType AType, std::string& ALanguage,
                                          std::string& ACodecName) {
  if (!CheckFileLoaded())
    return nullptr;
  const int index = CheckStreamIndex(AIndex, AType);
  if (index < 0)
    return nullptr;
  AVStream* st = FFileHandle->streams[index];
  ALanguage = TagValue(st->metadata, "language");
  ACodecName = CodecName(st->codecpar->codec_id);
  return st;
}

TAudioStreamInfo TCustomDecoder::GetAudioStreamInfos(int AIndex) {
  TAudioStreamInfo info;
  AVStream* st = DescribedStream(AIndex, AVMEDIA_TYPE_AUDIO, info.Language, info.CodecName);
  if (!st)
    return info;
  const AVCodecParameters* par = st->codecpar;
  FillTimes(info, st);
  info.BitRate = static_cast<int32_t>(par->bit_rate);
  info.Channels = par->ch_layout.nb_channels;
  info.SampleRate = par->sample_rate;
  info.SampleFormat = static_cast<AVSampleFormat>(par->format);
  return info;
}

TVideoStreamInfo TCustomDecoder::GetVideoStreamInfos(int AIndex) {
  TVideoStreamInfo info;
  AVStream* st = DescribedStream(AIndex, AVMEDIA_TYPE_VIDEO, info.Language, info.CodecName);
  if (!st)
    return info;
  const AVCodecParameters* par = st->codecpar;
  FillTimes(info, st);
  info.BitRate = static_cast<int32_t>(par->bit_rate);
  info.Width = par->width;
  info.Height = par->height;
  info.PixFmt = static_cast<AVPixelFormat>(par->format);
  // The stream's own SAR wins over the codec parameters' SAR whenever its numerator is set.
  info.SAR = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
  if (info.SAR.den)
    info.SampleAspectRatio = static_cast<float>(av_q2d(info.SAR));
  if (info.SAR.num) {
    // Example: 720x576 with SAR 16:15 reduces 11520:8640 to a DAR of 4:3; both terms are kept at
    // most 1048576.
    av_reduce(&info.DAR.num, &info.DAR.den, static_cast<int64_t>(par->width) * info.SAR.num,
              static_cast<int64_t>(par->height) * info.SAR.den, 1024 * 1024);
    if (info.DAR.den)
      info.DisplayAspectRatio = static_cast<float>(av_q2d(info.DAR));
  }
  // The average frame rate is preferred, and r_frame_rate fills in when it has a zero term.
  info.FrameRate =
      st->avg_frame_rate.num && st->avg_frame_rate.den ? st->avg_frame_rate : st->r_frame_rate;
  return info;
}

TSubtitleStreamInfo TCustomDecoder::GetSubtitleStreamInfos(int AIndex) {
  TSubtitleStreamInfo info;
  AVStream* st = DescribedStream(AIndex, AVMEDIA_TYPE_SUBTITLE, info.Language, info.CodecName);
  if (!st)
    return info;
  if (const AVCodecDescriptor* desc = avcodec_descriptor_get(st->codecpar->codec_id)) {
    // 0 marks bitmap subtitles and 1 text subtitles; other codecs keep the default SubFormat.
    if (desc->props & AV_CODEC_PROP_BITMAP_SUB)
      info.SubFormat = 0;
    else if (desc->props & AV_CODEC_PROP_TEXT_SUB)
      info.SubFormat = 1;
  }
  return info;
}

AVProgram TCustomDecoder::GetProgrames(int AIndex) {
  // The failure value has an id and flags of -1.
  AVProgram program{};
  program.id = -1;
  program.flags = -1;
  program.discard = AVDISCARD_NONE;
  if (!CheckFileLoaded())
    return program;
  if (FFileHandle->nb_programs == 0) {
    Fail(llError, "no program found.");
    return program;
  }
  if (AIndex < 0 || AIndex >= static_cast<int>(FFileHandle->nb_programs)) {
    Fail(llError, Format("program index #%d is invalid.", AIndex));
    return program;
  }
  // The program is returned by value, but its pointer members still point into the open context,
  // so they are valid only until CloseFile.
  return *FFileHandle->programs[AIndex];
}

bool TCustomDecoder::IsStreamOfType(int AIndex, AVMediaType AType) {
  if (!CheckFileLoaded())
    return false;
  if (AIndex < 0 || AIndex >= FStreamCount) {
    Fail(llError, Format("stream index #%d is invalid.", AIndex));
    return false;
  }
  return FFileHandle->streams[AIndex]->codecpar->codec_type == AType;
}

bool TCustomDecoder::IsAudioStream(int AIndex) {
  return IsStreamOfType(AIndex, AVMEDIA_TYPE_AUDIO);
}
bool TCustomDecoder::IsVideoStream(int AIndex) {
  return IsStreamOfType(AIndex, AVMEDIA_TYPE_VIDEO);
}
bool TCustomDecoder::IsSubtitleStream(int AIndex) {
  return IsStreamOfType(AIndex, AVMEDIA_TYPE_SUBTITLE);
}

// ---- information text ----

void TCustomDecoder::StreamLine(std::string& AText, int AIndex) {
  AVFormatContext* ic = FFileHandle;
  AVStream* st = ic->streams[AIndex];
  // A scratch codec context is filled from the stream parameters only to produce avcodec_string,
  // and it is freed before the text is used.
  AVCodecContext* avctx = avcodec_alloc_context3(nullptr);
  if (!avctx)
    return;
  if (avcodec_parameters_to_context(avctx, st->codecpar) < 0) {
    avcodec_free_context(&avctx);
    return;
  }
  // When StreamCodecContext returns a context, some of its fields are copied in so the text
  // reflects it.
  if (const AVCodecContext* own = StreamCodecContext(AIndex)) {
    avctx->properties = own->properties;
    avctx->codec = own->codec;
    avctx->qmin = own->qmin;
    avctx->qmax = own->qmax;
    avctx->coded_width = own->coded_width;
    avctx->coded_height = own->coded_height;
  }
  if (ic->dump_separator)
    av_opt_set(avctx, "dump_separator", reinterpret_cast<const char*>(ic->dump_separator), 0);
  char codecText[256];
  avcodec_string(codecText, sizeof codecText, avctx, 0);
  avcodec_free_context(&avctx);

  std::string line = Format("  Stream #%d", AIndex);
  if (ic->iformat->flags & AVFMT_SHOW_IDS)
    line += Format("[0x%x]", st->id);
  if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0))
    line += Format("(%s)", lang->value);
  line += Format(", %d/%d", st->time_base.num, st->time_base.den);
  line += ": ";
  line += codecText;

  const AVCodecParameters* par = st->codecpar;
  // SAR and DAR are added only when the stream's aspect ratio is set and differs from the codec
  // parameters'.
  if (st->sample_aspect_ratio.num &&
      av_cmp_q(st->sample_aspect_ratio, par->sample_aspect_ratio) != 0) {
    AVRational dar;
    av_reduce(&dar.num, &dar.den, static_cast<int64_t>(par->width) * st->sample_aspect_ratio.num,
              static_cast<int64_t>(par->height) * st->sample_aspect_ratio.den, 1024 * 1024);
    line += Format(", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num,
                   st->sample_aspect_ratio.den, dar.num, dar.den);
  }

  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    const std::string sep =
        ic->dump_separator ? reinterpret_cast<const char*>(ic->dump_separator) : "";
    // Time bases are printed inverted as rates, so a tbn of 1/90000 appears as "90k tbn"; a rate
    // with a zero term is left out.
    auto rate = [&](AVRational AValue, const char* ALabel, bool AInverse) {
      if (AValue.num && AValue.den)
        line += sep + RateText(AInverse ? 1 / av_q2d(AValue) : av_q2d(AValue), ALabel);
    };
    rate(st->avg_frame_rate, "fps", false);
    rate(st->r_frame_rate, "tbr", false);
    rate(st->time_base, "tbn", true);
    if (const AVCodecContext* own = StreamCodecContext(AIndex))
      rate(own->time_base, "tbc", true);
  }

  static const struct {
    int Bit;
    const char* Text;
  } dispositions[] = {{0x1, " (default)"},           {0x2, " (dub)"},
                      {0x4, " (original)"},          {0x8, " (comment)"},
                      {0x10, " (lyrics)"},           {0x20, " (karaoke)"},
                      {0x40, " (forced)"},           {0x80, " (hearing impaired)"},
                      {0x100, " (visual impaired)"}, {0x200, " (clean effects)"}};
  // Each set disposition bit appends its label, in table order.
  for (const auto& d : dispositions)
    if (st->disposition & d.Bit)
      line += d.Text;

  if (st->start_time != AV_NOPTS_VALUE)
    line += ", start: " + TimestampText(st->start_time, st->time_base);
  if (st->duration != AV_NOPTS_VALUE) {
    // Rescaling is skipped when the time base is already in microseconds.
    const int64_t duration = st->time_base.num == 1 && st->time_base.den == AV_TIME_BASE
                                 ? st->duration
                                 : av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
    line += ", duration: " + DurationText(duration);
  }
  AddLine(AText, line);
  MetadataBlock(AText, st->metadata, "  ");
}

std::string TCustomDecoder::FileInfoText() {
  if (!CheckFileLoaded())
    return std::string();
  AVFormatContext* ic = FFileHandle;
  std::string text;
  AddLine(text, Format("File Name: %s", ic->url ? ic->url : ""));
  AddLine(text, Format("Format Name: %s", ic->iformat->name));
  if (ic->iformat->long_name)
    AddLine(text, Format("Format Long Name: %s", ic->iformat->long_name));
  // The size is queried again here rather than taken from FFileSize.
  AddLine(text, "File Size: " + SizeText(InputSize(ic)));
  MetadataBlock(text, ic->metadata, "");

  std::string line = "Duration: " + DurationText(ic->duration);
  if (ic->start_time != AV_NOPTS_VALUE)
    line += ", start: " + TimestampText(ic->start_time, AV_TIME_BASE_Q);
  line += ", bitrate: ";
  // Example: a bit rate of 128500 prints "128 kb/s", while 0 or a negative value prints "N/A".
  line += ic->bit_rate > 0 ? Format("%d kb/s", static_cast<int>(ic->bit_rate / 1000)) : "N/A";
  AddLine(text, line);

  for (unsigned i = 0; i < ic->nb_chapters; ++i) {
    const AVChapter* ch = ic->chapters[i];
    // Chapter times are converted to seconds with each chapter's own time base.
    AddLine(text,
            DotDecimal(Format("Chapter #%d: start %.6f, end %.6f", static_cast<int>(i),
                              ch->start * av_q2d(ch->time_base), ch->end * av_q2d(ch->time_base))));
    MetadataBlock(text, ch->metadata, "  ");
  }

  // Streams listed under a program are marked, so the final loop prints only the rest.
  std::vector<bool> shown(ic->nb_streams, false);
  if (ic->nb_programs) {
    unsigned listed = 0;
    for (unsigned j = 0; j < ic->nb_programs; ++j) {
      const AVProgram* program = ic->programs[j];
      const AVDictionaryEntry* name = av_dict_get(program->metadata, "name", nullptr, 0);
      AddLine(text, Format("Program %d %s", program->id, name ? name->value : ""));
      MetadataBlock(text, program->metadata, "  ");
      for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
        const unsigned index = program->stream_index[k];
        // An entry that points past the stream array is skipped, and a stream that belongs to two
        // programs is printed under both.
        if (index < ic->nb_streams) {
          StreamLine(text, static_cast<int>(index));
          shown[index] = true;
        }
      }
      // This counts program entries, including repeats and out-of-range indices, so "No Program"
      // appears only when the entries total fewer than the streams.
      listed += program->nb_stream_indexes;
    }
    if (listed < ic->nb_streams)
      AddLine(text, "No Program");
  }
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (!shown[i])
      StreamLine(text, static_cast<int>(i));
  return text;
}
