/*
 * Turns the dialog's choices, facts about the source and facts about the installed libraries into
 * the option strings of a task's input and output, and into the output's file name. Each list
 * choice is an index into one of the caption tables below, and Caption maps it back to its text;
 * the rules then match that text after lower-casing it. BuildOutputOptions applies the chosen
 * format's rules, maps caption names to encoder names and appends the filter chain from
 * VideoFilterChain, quoted as one argument. SourceFactsOf and CurrentLibraryFacts read the facts
 * from the decoder and from libavcodec, and HardwareDeviceFound caches device probes under a
 * mutex. OutputNameOf and ChooseOutputName build the "_(new)" name.
 */
#include "OptionStrings.h"

#include "FFDecode.h"
#include "Platform/SysUtils.h"
#include "SmartCutChoice.h"

#include <QtGlobal>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

// The index is the choice's Format, and the lower-cased caption is what FormatExtension,
// IsAudioOnlyFormat, ForcedMuxer and BuildOutputOptions compare against, so renaming an item
// changes the options and the output's extension.
const std::array<const char*, 24> FormatCaptions = {
    "VCD",  "DVD", "3GP", "AVI",  "FLV", "iPod", "MKV", "MOV", "MP4", "OGG", "PSP", "RM10",
    "RM20", "SWF", "WMV", "WebM", "M1V", "M2V",  "AAC", "AC3", "MP2", "MP3", "WAV", "WMA"};
// The Chinese items are shown translated; the rules read them as they are written here (the
// channel items only by their index).
const std::array<const char*, 3> NormCaptions = {QT_TRANSLATE_NOOP("TfrmOption", "自动"), "PAL",
                                                 "NTSC"};
// BuildOutputOptions passes the index itself as the channel count: 1 for the second item, 2 for
// the third, nothing for the first.
const std::array<const char*, 3> AudioChannelCaptions = {QT_TRANSLATE_NOOP("TfrmOption", "自动"),
                                                         QT_TRANSLATE_NOOP("TfrmOption", "单声道"),
                                                         QT_TRANSLATE_NOOP("TfrmOption", "立体声")};
// The caption text is passed as the sample rate, e.g. "22050".
const std::array<const char*, 5> AudioSampleRateCaptions = {QT_TRANSLATE_NOOP("TfrmOption", "自动"),
                                                            "8000", "11025", "22050", "44100"};
// Only the text before the first blank reaches the options, e.g. "352x288"; index 0 keeps the
// source's size.
const std::array<const char*, 29> FrameSizeCaptions = {
    QT_TRANSLATE_NOOP("TfrmOption", "自动 - 原始尺寸"),
    "128x96 - sqcif",
    "176x144 - qcif",
    "352x288 - cif",
    "704x576 - 4cif",
    "160x120 - qqvga",
    "320x240 - qvga",
    "640x480 - vga",
    "800x600 - svga",
    "1024x768 - xga",
    "1600x1200 - uxga",
    "2048x1536 - qxga",
    "1280x1024 - sxga",
    "2560x2048 - qsxga",
    "5120x4096 - hsxga",
    "852x480 - wvga",
    "1366x768 - wxga",
    "1600x1024 - wsxga",
    "1920x1200 - wuxga",
    "2560x1600 - woxga",
    "3200x2048 - wqsxga",
    "3840x2400 - wquxga",
    "6400x4096 - whsxga",
    "7680x4800 - whuxga",
    "320x200 - cga",
    "640x350 - ega",
    "852x480 - hd480",
    "1280x720 - hd720",
    "1920x1080 - hd1080"};
// The caption text goes to -r as it stands.
const std::array<const char*, 7> FrameRateCaptions = {
    QT_TRANSLATE_NOOP("TfrmOption", "自动"), "10", "15", "25", "30", "60", "120"};
// The caption text goes to -aspect, e.g. "16:9".
const std::array<const char*, 5> AspectRatioCaptions = {QT_TRANSLATE_NOOP("TfrmOption", "自动"),
                                                        "4:3", "16:9", "37:20", "47:20"};
// Lower-cased to "aac", "ac3", "flac" or "mp3" before use; "mp3" is then renamed to the LAME
// encoder.
const std::array<const char*, 5> AudioCodecCaptions = {QT_TRANSLATE_NOOP("TfrmOption", "自动"),
                                                       "AAC", "AC3", "FLAC", "MP3"};
// Lower-cased and mapped to encoder names in BuildOutputOptions; only "QSV" needs a hardware
// device (VideoCodecDevice).
const std::array<const char*, 5> VideoCodecCaptions = {QT_TRANSLATE_NOOP("TfrmOption", "自动"),
                                                       "DivX", "XviD", "X264", "QSV"};

namespace {

// ASCII lower case; the Chinese captions pass unchanged.
std::string Lower(std::string AText) {
  // Each byte goes through unsigned char, so the UTF-8 bytes of the Chinese captions (0x80 and
  // above) are valid input for std::tolower, which leaves them as they are.
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return AText;
}

// An index outside the table, such as -1, gives an empty text, which matches none of the rules'
// names.
template <size_t N> std::string Caption(const std::array<const char*, N>& AItems, int AIndex) {
  return AIndex >= 0 && AIndex < static_cast<int>(N) ? AItems[AIndex] : "";
}

// A text that should be an integer, or ADefault.
int IntOr(const std::string& AText, int ADefault) {
  // StrToInt reports text that is not an integer with EConvertError; "abc" therefore gives
  // ADefault.
  try {
    return StrToInt(AText);
  } catch (const EConvertError&) {
    return ADefault;
  }
}

// Only blanks, tabs and line ends are stripped: "  45 " gives "45", and all-blank text gives an
// empty result.
std::string Trimmed(const std::string& AText) {
  const size_t first = AText.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  const size_t last = AText.find_last_not_of(" \t\r\n");
  return AText.substr(first, last - first + 1);
}

struct TMargins {
  int Top = 0, Bottom = 0, Left = 0, Right = 0;
  // Negative margins on their own count as none.
  bool Any() const { return Top > 0 || Bottom > 0 || Left > 0 || Right > 0; }
};

// Each edit that does not hold an integer reads as 0.
TMargins CropMargins(const TOptionChoices& AChoices) {
  return {IntOr(AChoices.CropTop, 0), IntOr(AChoices.CropBottom, 0), IntOr(AChoices.CropLeft, 0),
          IntOr(AChoices.CropRight, 0)};
}

TMargins PadMargins(const TOptionChoices& AChoices) {
  // Rounds toward zero to an even number: 7 becomes 6 and -3 becomes -2, because % keeps the sign
  // of the dividend.
  auto even = [](int AValue) { return AValue - AValue % 2; };
  return {even(IntOr(AChoices.PadTop, 0)), even(IntOr(AChoices.PadBottom, 0)),
          even(IntOr(AChoices.PadLeft, 0)), even(IntOr(AChoices.PadRight, 0))};
}

// The picture size after crop and pad, before any scaling.
std::pair<int, int> CroppedPaddedSize(const TOptionChoices& AChoices, const TSourceFacts& ASource) {
  // Follows the same arithmetic as the crop and pad filters in VideoFilterChain, so the two must
  // change together; e.g. 720x576 with 8 cropped at left and right and 2 padded at the top gives
  // 704x578.
  int width = ASource.VideoWidth;
  int height = ASource.VideoHeight;
  const TMargins crop = CropMargins(AChoices);
  if (AChoices.Crop && crop.Any()) {
    width -= crop.Left + crop.Right;
    height -= crop.Top + crop.Bottom;
  }
  const TMargins pad = PadMargins(AChoices);
  if (AChoices.Pad && pad.Any()) {
    width += pad.Left + pad.Right;
    height += pad.Top + pad.Bottom;
  }
  return {width, height};
}

// RealVideo encoders take only sizes in whole blocks: the size that reaches the encoder is
// rounded down to them, through the scale filter.
void RoundSizeForBlocks(const TOptionChoices& AChoices, const TSourceFacts& ASource, int ABlock,
                        std::string& AFrameSize) {
  // A source without video has nothing to round.
  if (ASource.VideoStreamIndex < 0)
    return;
  int width = 0, height = 0;
  if (!AFrameSize.empty()) {
    // A chosen size that is not in "WxH" form is left as it is.
    if (std::sscanf(AFrameSize.c_str(), "%dx%d", &width, &height) != 2)
      return;
  } else {
    std::tie(width, height) = CroppedPaddedSize(AChoices, ASource);
  }
  // Worked at 16: 352x288 is already whole and stays unchanged, 854x480 becomes 848x480; a side
  // below one block leaves the size alone.
  if (width < ABlock || height < ABlock || (width % ABlock == 0 && height % ABlock == 0))
    return;
  // When the size was automatic this sets it, so a scale filter is added that the user did not
  // choose.
  AFrameSize = Format("%dx%d", width / ABlock * ABlock, height / ABlock * ABlock);
}

// "pal-" or "ntsc-" from the source's frame rate, for sources where the engine cannot tell.
std::string NormPrefixFromRate(AVRational ARate) {
  const auto is = [&](int ANum, int ADen) {
    // Compares exactly by cross-multiplying in 64 bits: 30000/1001 matches, 2997/100 does not, and
    // a rate with a zero or negative denominator matches nothing. 25/1, 50/1 and unknown rates
    // therefore give "pal-".
    return ARate.den > 0 && int64_t(ARate.num) * ADen == int64_t(ANum) * ARate.den;
  };
  if (is(30000, 1001) || is(24000, 1001) || is(30, 1) || is(60, 1))
    return "ntsc-";
  return "pal-";
}

// One argument in double quotes for the option-string splitter: backslashes that precede a
// double quote (or the closing one) are doubled and a literal double quote is escaped.
std::string QuotedArgument(const std::string& AText) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : AText) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  out.append(backslashes, '\\');
  return out + "\"";
}

// VCD and DVD (and SVCD, which the list does not offer) are recognised by their extension.
bool IsDiscTarget(const std::string& AFormat) {
  // The dot is put before the format so that only a whole name from the front matches, e.g. ".dvd"
  // but not ".cd".
  return std::string(".vcd.svcd.dvd").find("." + AFormat) != std::string::npos;
}

// The clip's length in seconds.
std::string ClipLength(const TOptionChoices& AChoices) {
  // E.g. a start of 1,500,000 and an end of 4,000,000 give "2.5".
  return NumberText((AChoices.EndTime - AChoices.StartTime) / 1000000.0);
}

// What follows "_(new)" in an output's name for the chosen format.
std::string FormatExtension(const TOptionChoices& AChoices) {
  const std::string format = Lower(Caption(FormatCaptions, AChoices.Format));
  if (IsDiscTarget(format))
    return "_" + Lower(Caption(NormCaptions, AChoices.Norm)) + "_" + format + ".mpg";
  if (format == "ipod")
    return "_ipod.mp4";
  if (format == "psp")
    return "_psp.mp4";
  if (format == "rm10")
    return "_rv10.rm";
  if (format == "rm20")
    return "_rv20.rm";
  // Any other format is its lower-cased caption, e.g. ".mkv" or ".m1v".
  return "." + format;
}

} // namespace

TSourceFacts SourceFactsOf(TVAVavuvur& ADecoder) {
  TSourceFacts facts;
  facts.FileName = ADecoder.FileName();
  facts.ForceFormat = ADecoder.ForceFormat();
  facts.VideoStreamIndex = ADecoder.FirstVideoStreamIndex();
  // Without a video stream the size and rate stay as TSourceFacts initialises them.
  if (facts.VideoStreamIndex >= 0) {
    const TVideoStreamInfo info = ADecoder.GetVideoStreamInfos(facts.VideoStreamIndex);
    facts.VideoWidth = info.Width;
    facts.VideoHeight = info.Height;
    facts.FrameRate = info.FrameRate;
  }
  // The codecs a copy of the source would carry over.
  if (AVFormatContext* ic = ADecoder.FileHandle())
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      const AVStream* st = ic->streams[i];
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
        facts.VideoCodecs.push_back(st->codecpar->codec_id);
      else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        facts.AudioCodecs.push_back(st->codecpar->codec_id);
    }
  // The same test the engine makes for a target without a norm: the first video stream whose
  // time base gives 25, 29.97 or 23.976 frames per second decides.
  if (AVFormatContext* ic = ADecoder.FileHandle()) {
    // The loop stops at the first video stream whose rate matches; a video stream that does not
    // match leaves the flag false and the search goes on, and streams with a time base numerator
    // of zero or less are skipped.
    for (unsigned i = 0; i < ic->nb_streams && !facts.EngineFindsNorm; ++i) {
      const AVStream* st = ic->streams[i];
      if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0)
        continue;
      // The inverse time base in thousandths, rounded: 1/25 gives 25000, 1001/30000 gives 29970.03
      // and so 29970, 1001/24000 gives 23976.
      const double rate = std::nearbyint(st->time_base.den * 1000.0 / st->time_base.num);
      facts.EngineFindsNorm = rate == 25000 || rate == 29970 || rate == 23976;
    }
  }
  return facts;
}

TLibraryFacts CurrentLibraryFacts(const std::string& AProgramDir) {
  TLibraryFacts facts;
  // The first encoder of this list that the library knows wins; when none is known BestAACEncoder
  // keeps its initial value.
  for (const char* name : {"libfdk_aac", "libaacplus", "libfaac", "libvo_aacenc"})
    if (avcodec_find_encoder_by_name(name)) {
      facts.BestAACEncoder = name;
      break;
    }
  facts.HasAMRNBEncoder = avcodec_find_encoder(AV_CODEC_ID_AMR_NB) != nullptr;
  // hardware_concurrency may answer 0 when the count is unknown; the count is kept at least 1.
  facts.ProcessorCount = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  facts.ProgramDir = AProgramDir;
  return facts;
}

AVHWDeviceType VideoCodecDevice(int AVideoCodec) {
  // Every other codec item, including the first, needs no device.
  return Caption(VideoCodecCaptions, AVideoCodec) == "QSV" ? AV_HWDEVICE_TYPE_QSV
                                                           : AV_HWDEVICE_TYPE_NONE;
}

// Each device type is probed once per process; the mutex makes the cache usable from any thread,
// and later calls answer from the map.
bool HardwareDeviceFound(AVHWDeviceType AType) {
  static std::mutex lock;
  static std::map<AVHWDeviceType, bool> found;
  const std::lock_guard<std::mutex> hold(lock);
  if (const auto known = found.find(AType); known != found.end())
    return known->second;
  // Where the device is missing the libraries say so at once: no runtime of its maker, or no
  // adapter.
  AVBufferRef* device = nullptr;
  // A negative result means the device could not be opened; the context is released at once, since
  // only the answer is kept.
  const bool opened = av_hwdevice_ctx_create(&device, AType, nullptr, nullptr, 0) >= 0;
  av_buffer_unref(&device);
  found.emplace(AType, opened);
  return opened;
}

// Gives text that does not depend on the locale, with at most 15 significant digits and no
// exponent: 2.5 gives "2.5", 1e-7 gives "0.0000001" and 1e20 gives "100000000000000000000".
std::string NumberText(double AValue) {
  if (!std::isfinite(AValue))
    return std::isnan(AValue) ? "nan" : (AValue < 0 ? "-inf" : "inf");
  // Large enough for the fixed form of the smallest magnitudes, whose precision comes to 14 plus
  // about 324 digits.
  char buffer[400];
  std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, AValue, std::chars_format::general, 15);
  std::string text(buffer, r.ptr);
  if (text.find('e') == std::string::npos)
    return text;
  // Very small or large: the same 15 significant digits, written out in full.
  double rounded = 0;
  // The value is read back from the 15-digit text, so the fixed form shows those digits and not
  // the double's full binary expansion.
  std::from_chars(text.data(), text.data() + text.size(), rounded); // locale-independent
  // The power of ten of the leading digit: with 1e-7 it is -7, so the precision of 14 - (-7) = 21
  // keeps 15 significant digits; the zeros that follow are trimmed below.
  const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(rounded))));
  r = std::to_chars(buffer, buffer + sizeof buffer, rounded, std::chars_format::fixed,
                    std::max(0, 14 - exponent));
  text.assign(buffer, r.ptr);
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
      text.pop_back();
  }
  return text;
}

std::string TimeText(int64_t ATime) {
  // Hours, minutes, seconds and milliseconds from microseconds: 3,723,456,789 gives
  // "01:02:03.456"; hours above 99 take more digits.
  return Format("%.2d:%.2d:%.2d.%.3d", static_cast<int>(ATime / 3600000000),
                static_cast<int>(ATime / 60000000 % 60), static_cast<int>(ATime / 1000000 % 60),
                static_cast<int>(ATime % 1000000 * 1000 / 1000000));
}

std::string FilterGraphPath(const std::string& APath) {
  // First for the filter's own option list (where an unescaped "=" would make the text before it
  // an option name), then for the graph around it.
  auto escape = [](const std::string& AText, std::string_view ASpecial) {
    std::string out;
    for (char c : AText) {
      if (ASpecial.find(c) != std::string_view::npos)
        out += '\\';
      out += c;
    }
    return out;
  };
  // E.g. "C:/x=y" first becomes "C\:/x\=y", and the second pass doubles those backslashes to
  // "C\\:/x\\=y".
  return escape(escape(APath, "\\':="), "\\'[],;");
}

bool ClipUsed(const TOptionChoices& AChoices) {
  // A start equal to or after the end means the whole source is converted.
  return AChoices.CutClip && AChoices.StartTime < AChoices.EndTime;
}

bool IsAudioOnlyFormat(int AFormat) {
  // A substring search in a blank-separated list, e.g. "wav" is found.
  return std::string("aac ac3 mp2 mp3 wav wma").find(Lower(Caption(FormatCaptions, AFormat))) !=
         std::string::npos;
}

bool IsDiscFormat(int AFormat) {
  return IsDiscTarget(Lower(Caption(FormatCaptions, AFormat)));
}

std::string ForcedMuxer(int AFormat) {
  const std::string format = Lower(Caption(FormatCaptions, AFormat));
  // Only PSP and WebM get an explicit muxer; every other format gets no -f.
  return format == "psp" || format == "webm" ? format : std::string();
}

std::string VideoFilterChain(const TOptionChoices& AChoices, const TSourceFacts& ASource,
                             const TLibraryFacts& ALibrary, const std::string& AFrameSize) {
  // Filters run in this order: crop, pad, scale, flips, yadif, negate, rotate, hue; the watermark
  // then wraps the whole chain.
  std::string chain;
  auto add = [&chain](const std::string& AFilter) {
    if (!chain.empty())
      chain += ',';
    chain += AFilter;
  };
  const bool video = ASource.VideoStreamIndex >= 0;
  const TMargins crop = CropMargins(AChoices);
  // crop=width:height:x:y, placed at the left and top margins: 720x576 with 8 off each side gives
  // crop=704:576:8:0.
  if (AChoices.Crop && video && crop.Any())
    add(Format("crop=%d:%d:%d:%d", ASource.VideoWidth - crop.Left - crop.Right,
               ASource.VideoHeight - crop.Top - crop.Bottom, crop.Left, crop.Top));
  const TMargins pad = PadMargins(AChoices);
  if (AChoices.Pad && video && pad.Any()) {
    int width = ASource.VideoWidth;
    int height = ASource.VideoHeight;
    // Padding follows cropping in the chain, so it starts from the cropped size; the margins are
    // left and top, and the added area is blue.
    if (AChoices.Crop && crop.Any()) {
      width -= crop.Left + crop.Right;
      height -= crop.Top + crop.Bottom;
    }
    add(Format("pad=%d:%d:%d:%d:blue", width + pad.Left + pad.Right, height + pad.Top + pad.Bottom,
               pad.Left, pad.Top));
  }
  if (!AFrameSize.empty() && video) {
    std::string size = AFrameSize;
    // "352x288" becomes "scale=352:288".
    size[size.find('x')] = ':';
    add("scale=" + size);
  }
  if (AChoices.VertFlip)
    add("vflip");
  if (AChoices.HoriFlip)
    add("hflip");
  if (AChoices.Deinterlace)
    add("yadif");
  if (AChoices.Negate)
    add("negate");
  if (AChoices.Rotate)
    add("rotate=" + NumberText(IntOr(Trimmed(AChoices.RotateText), 45) / 180.0 * std::numbers::pi));
  if (AChoices.Brightness || AChoices.Saturation || AChoices.Hue) {
    std::string hue;
    if (AChoices.Brightness)
      hue += ":b=" + NumberText(AChoices.BrightnessPosition / 10.0);
    if (AChoices.Saturation)
      hue += ":s=" + NumberText(AChoices.SaturationPosition / 10.0);
    if (AChoices.Hue)
      hue += ":H=" + NumberText(AChoices.HuePosition / 100.0 * std::numbers::pi);
    add("hue=" + hue.substr(1));
  }
  if (AChoices.WaterMark) {
    // The image is watermark.png from the program folder, escaped for the graph; overlay places it
    // 10 pixels from the right edge and 10 from the top, and the other filters run between the
    // [in] and [main] labels.
    const std::string movie = Format(
        "movie=%s [watermark]", FilterGraphPath(ALibrary.ProgramDir + "watermark.png").c_str());
    const std::string overlay = "[watermark] overlay=main_w-overlay_w-10:10";
    if (!chain.empty())
      chain = movie + "; [in] " + chain + " [main]; [main] " + overlay + " [out]";
    else
      chain = movie + "; [in] " + overlay + " [out]";
  }
  return chain;
}

TInputOptions BuildInputOptions(const TOptionChoices& AChoices, const TSourceFacts& ASource) {
  TInputOptions result;
  result.FileName = ASource.FileName;
  if (!ASource.ForceFormat.empty())
    result.Options += " -f " + ASource.ForceFormat;
  if (ClipUsed(AChoices)) {
    int64_t start = AChoices.StartTime;
    // With a negative first timestamp the seek moves later by its size: a start of 1,000,000 with
    // FirstPTS -200,000 gives -ss 1.2.
    if (AChoices.FirstPTS != NoStartTime && AChoices.FirstPTS < 0)
      start -= AChoices.FirstPTS;
    result.Options += " -ss " + NumberText(start / 1000000.0);
  }
  // Audio-only targets drop video when reading, so it is never decoded.
  if (IsAudioOnlyFormat(AChoices.Format))
    result.Options += " -vn";
  return result;
}

TOutputOptions BuildOutputOptions(const TOptionChoices& AChoices, const TSourceFacts& ASource,
                                  const TLibraryFacts& ALibrary) {
  TOutputOptions result;
  // The output's name: with overwriting off, one that no file has yet.
  result.FileName =
      ChooseOutputName(OutputNameOf(AChoices, ASource), [&AChoices](const std::string& APath) {
        std::error_code ec;
        // With overwriting on no name counts as taken, so "_(new)" is used even where that file
        // exists; exists with an error code does not throw, and answers false on an error.
        return !AChoices.Overwrite && std::filesystem::exists(APath, ec);
      });
  const std::string muxer = ForcedMuxer(AChoices.Format);
  if (SmartCutUsed(AChoices, ASource)) {
    // The source's streams as they are: nothing that would decode them, and no hook, which would
    // want decoded pictures or sound. The engine cuts the copy at the clip's start.
    result.SmartCut = true;
    // Only the length, the muxer, stream copy and no subtitles; the early return skips codecs,
    // filters and bit rates, and the hook flags keep the values TOutputOptions gives them.
    result.Options = " -t " + ClipLength(AChoices);
    if (!muxer.empty())
      result.Options += " -f " + muxer;
    result.Options += " -c copy -sn";
    return result;
  }
  result.AudioOutputHook = AChoices.AudioHook;
  result.VideoInputHook = AChoices.VideoInputHook;
  result.VideoOutputHook = AChoices.VideoOutputHook;

  // The index is the channel count; index 0 (automatic) adds nothing.
  std::string channels = AChoices.AudioChannels > 0 ? std::to_string(AChoices.AudioChannels) : "";
  std::string sampleRate = AChoices.AudioSampleRate > 0
                               ? Caption(AudioSampleRateCaptions, AChoices.AudioSampleRate)
                               : "";
  std::string frameSize;
  if (AChoices.FrameSize > 0) {
    frameSize = Caption(FrameSizeCaptions, AChoices.FrameSize);
    const size_t blank = frameSize.find(' ');
    // "352x288 - cif" becomes "352x288".
    if (blank != std::string::npos && blank > 0)
      frameSize.erase(blank);
  }
  std::string frameRate =
      AChoices.FrameRate > 0 ? Caption(FrameRateCaptions, AChoices.FrameRate) : "";
  std::string audioCodec =
      AChoices.AudioCodec > 0 ? Lower(Caption(AudioCodecCaptions, AChoices.AudioCodec)) : "";
  std::string videoCodec =
      AChoices.VideoCodec > 0 ? Lower(Caption(VideoCodecCaptions, AChoices.VideoCodec)) : "";
  const std::string format = Lower(Caption(FormatCaptions, AChoices.Format));

  std::string& opts = result.Options;
  auto add = [&opts](const std::string& AOption) { opts += " " + AOption; };

  // Both bit rates are the edits' texts in kbit/s; the audio rate is always passed.
  add("-b:a " + AChoices.AudioBitRate + "k");
  // A VCD has the one video rate its target sets (minimum and maximum alike); the encoder
  // refuses any other, so the edit's rate is not passed on for it.
  if (format != "vcd")
    add("-b:v " + AChoices.VideoBitRate + "k");
  // The volume edit's text is passed as it stands.
  if (AChoices.AudioVolume)
    add("-vol " + AChoices.AudioVolumeText);
  if (AChoices.AspectRatio > 0)
    add("-aspect " + Caption(AspectRatioCaptions, AChoices.AspectRatio));
  if (ClipUsed(AChoices))
    add("-t " + ClipLength(AChoices));

  // Format rules.
  if (!muxer.empty())
    add("-f " + muxer);
  if (IsDiscTarget(format)) {
    const std::string target = format;
    // The second item gives PAL and the third NTSC; the first leaves the prefix empty unless the
    // engine cannot tell, when the source's rate decides: 30000/1001 with DVD gives -target
    // ntsc-dvd.
    std::string prefix = AChoices.Norm == 1 ? "pal-" : AChoices.Norm == 2 ? "ntsc-" : "";
    // "Automatic" leaves the norm to the engine only where it can find one.
    if (AChoices.Norm == 0 && !ASource.EngineFindsNorm)
      prefix = NormPrefixFromRate(ASource.FrameRate);
    add("-target " + prefix + target);
  } else if (format == "3gp") {
    // Added after the user's -b:a, and mono, 8000 Hz and 128x96 replace the choices.
    add("-b:a 12.2k");
    // The container's own audio codec is AMR-NB; without its encoder, AAC.
    if (!ALibrary.HasAMRNBEncoder)
      add("-c:a aac");
    channels = "1";
    sampleRate = "8000";
    frameSize = "128x96";
  } else if (format == "flv" || format == "swf") {
    // Any other rate, automatic and 8000 included, becomes 44100.
    if (sampleRate != "11025" && sampleRate != "22050" && sampleRate != "44100")
      sampleRate = "44100";
  } else if (format == "ipod") {
    // iPod fixes the codecs and the size; its frame rate applies only when the rate is automatic,
    // while PSP below fixes the rate too.
    videoCodec = "mpeg4";
    audioCodec = ALibrary.BestAACEncoder;
    frameSize = "320x240";
    if (frameRate.empty())
      frameRate = "15000/1001";
  } else if (format == "mkv") {
    videoCodec = "libx264";
  } else if (format == "ogg") {
    audioCodec = "libvorbis";
    videoCodec = "libtheora";
  } else if (format == "psp") {
    videoCodec = "mpeg4";
    audioCodec = ALibrary.BestAACEncoder;
    frameSize = "320x240";
    sampleRate = "24000";
    frameRate = "15000/1001";
  } else if (format == "rm10") {
    videoCodec = "rv10";
    // RV10 takes 16-pixel blocks, RV20 4-pixel ones.
    RoundSizeForBlocks(AChoices, ASource, 16, frameSize);
  } else if (format == "rm20") {
    videoCodec = "rv20";
    RoundSizeForBlocks(AChoices, ASource, 4, frameSize);
  } else if (format == "wmv") {
    videoCodec = "wmv2";
    audioCodec = "wmav2";
  } else if (format == "webm") {
    videoCodec = "libvpx";
    audioCodec = "libvorbis";
  } else if (format == "wma") {
    // Dropped again on the output side, so no video stream is written.
    add("-vn");
    audioCodec = "wmav2";
  }

  // These come after the format rules so that the rules' replacements are the ones written.
  if (!channels.empty())
    add("-ac " + channels);
  if (!sampleRate.empty())
    add("-ar " + sampleRate);
  if (!frameRate.empty())
    add("-r " + frameRate);

  // The "mp3" caption names the LAME encoder; "aac" also needs -astrict experimental.
  if (audioCodec == "mp3")
    audioCodec = "libmp3lame";
  if (!audioCodec.empty()) {
    add("-c:a " + audioCodec);
    if (audioCodec == "aac")
      add("-astrict experimental");
  }

  if (videoCodec == "xvid")
    videoCodec = "libxvid";
  else if (videoCodec == "x264")
    videoCodec = "libx264";
  else if (videoCodec == "qsv")
    videoCodec = "h264_qsv";
  else if (videoCodec == "divx") {
    // DivX is written as MPEG-4 with the DIVX tag: videoCodec is cleared, so no separate -c:v is
    // added and the x264 options below do not apply; an automatic rate becomes 15000/1001.
    videoCodec.clear();
    add("-c:v mpeg4 -tag:v DIVX -vstrict unofficial");
    if (frameRate.empty())
      add("-r 15000/1001");
  }
  if (!videoCodec.empty())
    add("-c:v " + videoCodec);

  // The final frameSize is used, so the format rules' sizes (3GP's 128x96, RealVideo's rounding)
  // reach the scale filter.
  const std::string chain = VideoFilterChain(AChoices, ASource, ALibrary, frameSize);
  if (!chain.empty())
    add("-vf " + QuotedArgument(chain));
  // Applies whether X264 was chosen or MKV forced libx264.
  if (videoCodec == "libx264" && ALibrary.ProcessorCount > 1)
    add("-threads " + std::to_string(ALibrary.ProcessorCount));
  if (videoCodec == "libx264")
    add("-pix_fmt yuv420p");
  // Subtitles are dropped from every encoded output.
  add("-sn");
  // With the audio hook, libvo_aacenc is given s16 samples, and the LAME encoder or an MP3 target
  // s16p.
  if (AChoices.AudioHook) {
    if (audioCodec == "libvo_aacenc")
      add("-sample_fmt s16");
    else if (format == "mp3" || audioCodec == "libmp3lame")
      add("-sample_fmt s16p");
  }
  return result;
}

TOutputName OutputNameOf(const TOptionChoices& AChoices, const TSourceFacts& ASource) {
  TOutputName name;
  const std::filesystem::path source(ASource.FileName);
  // No separator is added to OutPath, so it has to end with one; "/v/clip.avi" with the same
  // folder gives the base "/v/clip".
  if (AChoices.OutPath == SameAsInput)
    name.Base = (source.parent_path() / source.stem()).string();
  else
    name.Base = AChoices.OutPath + source.stem().string();
  name.Extension = FormatExtension(AChoices);
  return name;
}

std::string ChooseOutputName(const TOutputName& AName,
                             const std::function<bool(const std::string& APath)>& ATaken) {
  std::string name = AName.Base + "_(new)" + AName.Extension;
  // Tried in turn: clip_(new).mp4, clip_(new_1).mp4, clip_(new_2).mp4, until ATaken answers false.
  for (int n = 1; ATaken(name); ++n)
    name = AName.Base + "_(new_" + std::to_string(n) + ")" + AName.Extension;
  return name;
}
