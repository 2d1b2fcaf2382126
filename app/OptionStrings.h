// The choices of the output settings dialog turned into a task's input and output records: option
// strings in the engine's language and the output file name. Plain functions of their arguments
// (apart from asking the file system whether an output name is taken), so they can be checked
// without the dialog. Any thread.
#pragma once

#include "FFEncode.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/hwcontext.h>
#include <libavutil/rational.h>
}

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

class TVAVavuvur;

// Item captions of the dialog's lists, in display order; the option rules look them up by index.
extern const std::array<const char*, 24> FormatCaptions;
extern const std::array<const char*, 3> NormCaptions;
extern const std::array<const char*, 3> AudioChannelCaptions;
extern const std::array<const char*, 5> AudioSampleRateCaptions;
extern const std::array<const char*, 29> FrameSizeCaptions;
extern const std::array<const char*, 7> FrameRateCaptions;
extern const std::array<const char*, 5> AspectRatioCaptions;
extern const std::array<const char*, 5> AudioCodecCaptions;
extern const std::array<const char*, 5> VideoCodecCaptions;

constexpr int DefaultFormatIndex = 5; // iPod
inline constexpr const char* SameAsInput = "<same as input>";
constexpr int64_t NoStartTime = std::numeric_limits<int64_t>::max();
constexpr int64_t NoEndTime = std::numeric_limits<int64_t>::min();

// What the controls hold, as the dialog shows it initially.
struct TOptionChoices {
  int Format = DefaultFormatIndex;
  int Norm = 0;
  int AudioChannels = 0;
  int AudioSampleRate = 0;
  bool AudioVolume = false;
  std::string AudioVolumeText = "256";
  int FrameSize = 0;
  int FrameRate = 0;
  int AspectRatio = 0;
  std::string VideoBitRate = "200";
  std::string AudioBitRate = "64";
  int AudioCodec = 0;
  int VideoCodec = 0;
  bool Crop = false;
  std::string CropTop = "0", CropBottom = "0", CropLeft = "0", CropRight = "0";
  bool Pad = false;
  std::string PadTop = "0", PadBottom = "0", PadLeft = "0", PadRight = "0";
  bool VertFlip = false;
  bool HoriFlip = false;
  bool Negate = false;
  bool Deinterlace = false;
  bool Rotate = false;
  std::string RotateText = "45";
  bool Brightness = false;
  int BrightnessPosition = 0;
  bool Saturation = false;
  int SaturationPosition = 10;
  bool Hue = false;
  int HuePosition = 0;
  bool WaterMark = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  bool AudioHook = false;
  bool Overwrite = false;
  std::string OutPath = SameAsInput;
  // The clip: used only while its check box is enabled and checked and Start < End.
  bool CutClip = false;
  int64_t StartTime = NoStartTime;
  int64_t EndTime = NoEndTime;
  // Time of the first picture decoded from the source, NoStartTime when none yet.
  int64_t FirstPTS = NoStartTime;
  // Cut the clip without re-encoding: used only where the clip is used and the source's codecs
  // fit the chosen format (SmartCutChoice.h).
  bool SmartCut = false;
};

// What the rules need to know of the source.
struct TSourceFacts {
  std::string FileName;
  std::string ForceFormat;
  int VideoStreamIndex = -1;
  int VideoWidth = 0;
  int VideoHeight = 0;
  AVRational FrameRate{0, 1};
  // The engine can tell PAL from NTSC by itself (a video stream with a time base it knows).
  bool EngineFindsNorm = false;
  // The codecs of every video stream (attached pictures aside) and every audio stream.
  std::vector<AVCodecID> VideoCodecs;
  std::vector<AVCodecID> AudioCodecs;
};

// What the rules need to know of the loaded libraries and the machine.
struct TLibraryFacts {
  std::string BestAACEncoder = "aac";
  bool HasAMRNBEncoder = false;
  int ProcessorCount = 1;
  // The program's folder with a trailing "/", where watermark.png lives.
  std::string ProgramDir;
};

// Needs the media libraries loaded.
TSourceFacts SourceFactsOf(TVAVavuvur& ADecoder);
TLibraryFacts CurrentLibraryFacts(const std::string& AProgramDir);

// The hardware device the encoder of a video codec item needs (a QSV device for the QSV item's
// h264_qsv); AV_HWDEVICE_TYPE_NONE for the items that encode in software.
AVHWDeviceType VideoCodecDevice(int AVideoCodec);
// Whether the libraries can open a device of AType on this machine. Asked once per type and
// process and the answer kept; the device is let go at once. Needs the media libraries loaded;
// any thread.
bool HardwareDeviceFound(AVHWDeviceType AType);

// The shortest decimal text with at most 15 significant digits and a "." whatever the locale;
// never in exponent notation, which the option parser cannot read as a time.
std::string NumberText(double AValue);
// "hh:mm:ss.mmm" of a time in microseconds; hours are not wrapped.
std::string TimeText(int64_t ATime);
// A file path written as one argument of a filter inside a filter graph: safe from every
// character the two levels of the graph syntax give a meaning ("=" included).
std::string FilterGraphPath(const std::string& APath);

// How an output is named: Base (folder and the source's name without its extension) + "_(new)"
// + Extension, or "_(new_N)" in place of "_(new)" when that name is taken.
struct TOutputName {
  std::string Base;
  std::string Extension;
};
TOutputName OutputNameOf(const TOptionChoices& AChoices, const TSourceFacts& ASource);
// The first of the names "_(new)", "_(new_1)", "_(new_2)", ... that ATaken does not refuse.
std::string ChooseOutputName(const TOutputName& AName,
                             const std::function<bool(const std::string& APath)>& ATaken);

bool ClipUsed(const TOptionChoices& AChoices);
// The formats whose output holds sound only (the source's video is not read).
bool IsAudioOnlyFormat(int AFormat);
// VCD and DVD: a disc standard's fixed encoding.
bool IsDiscFormat(int AFormat);
// The muxer a format's rules name with -f; empty when the output's extension decides.
std::string ForcedMuxer(int AFormat);
std::string VideoFilterChain(const TOptionChoices& AChoices, const TSourceFacts& ASource,
                             const TLibraryFacts& ALibrary, const std::string& AFrameSize);
TInputOptions BuildInputOptions(const TOptionChoices& AChoices, const TSourceFacts& ASource);
TOutputOptions BuildOutputOptions(const TOptionChoices& AChoices, const TSourceFacts& ASource,
                                  const TLibraryFacts& ALibrary);
