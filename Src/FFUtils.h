// Helpers of the option layer shared by the engine and the components: error texts, library
// dictionaries, routing of library options, per-stream codec options, and picture conversion.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cstdint>
#include <string>
#include <vector>

// ---- error texts ----

// The text of a library error code (a negated errno value or one of the libraries' tagged codes):
// "Error number %d occurred" for a code the table does not know. With a prefix: "prefix: text".
std::string GetErrorText(const std::string& APrefix, int ACode);
inline std::string GetErrorText(int ACode) {
  return GetErrorText(std::string(), ACode);
}

// ---- library dictionaries ----

// Owns one library dictionary.
class TAVDictionary {
public:
  TAVDictionary() = default;
  explicit TAVDictionary(AVDictionary* ADict) : FDict(ADict) {}
  ~TAVDictionary() { av_dict_free(&FDict); }
  TAVDictionary(TAVDictionary&& AOther) noexcept : FDict(AOther.release()) {}
  TAVDictionary& operator=(TAVDictionary&& AOther) noexcept;
  TAVDictionary(const TAVDictionary&) = delete;
  TAVDictionary& operator=(const TAVDictionary&) = delete;

  AVDictionary* get() const { return FDict; }
  // For library calls that fill or replace the dictionary.
  AVDictionary** ref() { return &FDict; }
  AVDictionary* release() {
    AVDictionary* d = FDict;
    FDict = nullptr;
    return d;
  }
  void reset() { av_dict_free(&FDict); }
  int count() const { return av_dict_count(FDict); }
  TAVDictionary copy() const;
  // The value of AKey, or nullptr.
  const char* find(const char* AKey) const;

private:
  AVDictionary* FDict = nullptr;
};

// One dictionary per stream of a format context, as the stream probe takes them.
class TStreamOptions {
public:
  TStreamOptions() = default;
  ~TStreamOptions();
  TStreamOptions(TStreamOptions&& AOther) noexcept : FDicts(std::move(AOther.FDicts)) {}
  TStreamOptions& operator=(TStreamOptions&&) noexcept;
  TStreamOptions(const TStreamOptions&) = delete;
  TStreamOptions& operator=(const TStreamOptions&) = delete;

  // nullptr when there are no streams (the probe then uses no options).
  AVDictionary** data() { return FDicts.empty() ? nullptr : FDicts.data(); }
  size_t size() const { return FDicts.size(); }
  AVDictionary* operator[](size_t AIndex) const { return FDicts[AIndex]; }

private:
  friend TStreamOptions setup_find_stream_info_opts(AVFormatContext*, AVDictionary*);
  std::vector<AVDictionary*> FDicts;
};

// ---- routing of library options ----

// The text of the last failing option; one for the whole process (option strings are parsed in one
// thread at a time).
std::string& LastParseError();

// The library-option dictionaries collected while one option string is parsed, and the scaler
// flags. Thread rules: one thread at a time.
class TFFOptions {
public:
  TFFOptions();
  ~TFFOptions();
  TFFOptions(const TFFOptions&) = delete;
  TFFOptions& operator=(const TFFOptions&) = delete;

  uint32_t sws_flags() const { return Fsws_flags; }
  void Setsws_flags(uint32_t AValue) { Fsws_flags = AValue; }
  TAVDictionary& sws_dict() { return Fsws_dict; }
  TAVDictionary& swr_opts() { return Fswr_opts; }
  TAVDictionary& format_opts() { return Fformat_opts; }
  TAVDictionary& codec_opts() { return Fcodec_opts; }
  TAVDictionary& resample_opts() { return Fresample_opts; }

  // Frees the five dictionaries, then sets flags=bicubic in the scaler dictionary.
  void init_opts();
  void uninit_opts();

  // Routes one option the option table does not know to the codec, format, scaler or resampler
  // dictionary. 0 when some library knows it, AVERROR_OPTION_NOT_FOUND when none does, another
  // negative code (with LastParseError set) when a scaler or resampler rejects the value.
  int opt_default(const char* AOpt, const char* AArg);
  int opt_default(const std::string& AOpt, const std::string& AArg) {
    return opt_default(AOpt.c_str(), AArg.c_str());
  }

  // Reads "sws_flags" from the scaler dictionary into sws_flags; 0 also when there is none.
  int FetchSwsFlags();

  // ---- option language (parse state) ----

private:
  uint32_t Fsws_flags = 4; // SWS_BICUBIC
  TAVDictionary Fsws_dict;
  TAVDictionary Fswr_opts;
  TAVDictionary Fformat_opts;
  TAVDictionary Fcodec_opts;
  TAVDictionary Fresample_opts;
};

// The library's stream-specifier match: 1 match, 0 no match, negative for an invalid specifier
// (logged). An empty specifier matches every stream.
int check_stream_specifier(AVFormatContext* AFormat, AVStream* AStream, const char* ASpec);

// The entries of AOpts that apply to the codec of one stream: for an output context the encoder
// options, for an input context the decoder options; keys with a stream specifier only when the
// stream matches (their specifier cut off), keys with the stream type's letter in front under the
// rest. Throws Exception "invalid stream specification" for a bad specifier.
TAVDictionary filter_codec_opts(AVDictionary* AOpts, AVCodecID ACodecID, AVFormatContext* AFormat,
                                AVStream* AStream, const AVCodec* ACodec);

// One decoder-option dictionary per stream of AFormat, for the stream probe.
TStreamOptions setup_find_stream_info_opts(AVFormatContext* AFormat, AVDictionary* ACodecOpts);

// ---- option language ----

// ---- picture conversion ----

#include "Platform/Bitmap.h"
#include "Platform/SysUtils.h"

#include <memory>

struct SwsContext;

// The bitmap pixel formats a converter accepts: pf8bit to pf32bit.
using TBMPPixelFormat = TPixelFormat;

// A device-independent bitmap description: the packed RGB rows of the last conversion, top row
// first, bmWidthBytes bytes each.
struct BITMAP {
  int32_t bmType = 0;
  int32_t bmWidth = 0;
  int32_t bmHeight = 0;
  int32_t bmWidthBytes = 0;
  uint16_t bmPlanes = 0;
  uint16_t bmBitsPixel = 0;
  void* bmBits = nullptr;
};
using PBITMAP = BITMAP*;

// Plane pointers and line sizes of one picture.
struct TAVPicture {
  uint8_t* data[8] = {};
  int linesize[8] = {};
};
using PAVPicture = TAVPicture*;

// Converts pictures of any pixel format to packed RGB and a bitmap of the same size, and back. It
// never scales. Thread rules: one thread at a time; the bitmap and picture records it hands out
// stay valid until the next conversion call or its destruction.
class TFormatConverter : public TObject {
public:
  TFormatConverter();
  ~TFormatConverter() override;
  TFormatConverter(const TFormatConverter&) = delete;
  TFormatConverter& operator=(const TFormatConverter&) = delete;

  std::string_view ClassName() const override { return "TFormatConverter"; }

  // Converts the picture into the RGB buffer, and into the bitmap when AToBitmap is set. False with
  // LastErrMsg when no scaler context can be made.
  bool PictureToRGB(const uint8_t* const AData[], const int ALineSizes[], AVPixelFormat APixFmt,
                    int AWidth, int AHeight, bool AToBitmap);
  // Both need a successful PictureToRGB first (EAssertionFailed otherwise).
  void RGBToBitmap();
  void BitmapToRGB();
  // Converts the RGB picture into the given planes. False with LastErrMsg when no scaler context
  // can be made; EAssertionFailed without a successful PictureToRGB first.
  bool RGBToPicture(uint8_t* const AData[], const int ALineSizes[], AVPixelFormat APixFmt,
                    int AWidth, int AHeight);

  TBitmap* Bitmap() { return FBitmap.get(); }
  // 8, 16 (5:6:5), 24 or 32; the 15-bit format reports 16.
  int BitsPixel() const { return FBitsPixel; }
  // 8, 15, 16, 24 or 32; Exception "Invalid BitsPixel %d" otherwise.
  void SetBitsPixel(int AValue);
  TBMPPixelFormat BMPPixFmt() const { return FBMPPixFmt; }
  // pf8bit to pf32bit; Exception "Invalid PixelFormat %d" otherwise.
  void SetBMPPixFmt(TBMPPixelFormat AValue);
  AVPixelFormat AVPixFmt() const { return FAVPixFmt; }
  PBITMAP DIB() { return &FDIB; }
  PAVPicture RGBPicture() { return &FRGBPicture; }
  // The RGB picture after a successful PictureToRGB, nullptr before one and after a failed one.
  PAVPicture RGBPictureRef() const { return FRGBPictureRef; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int sws_flags() const { return Fsws_flags; }
  void Setsws_flags(int AValue) { Fsws_flags = AValue; }
  int RGBBufSize() const { return FRGBBufSize; }

  // Makes ADest a copy of ASource (format, size and pixels).
  static void AssignBitmap(TBitmap& ADest, TBitmap& ASource);

private:
  void ApplyPixelFormat();

  AVPixelFormat FAVPixFmt = AV_PIX_FMT_BGRA;
  int FBitsPixel = 32;
  std::unique_ptr<TBitmap> FBitmap;
  uint8_t* FScanLine = nullptr;
  TBMPPixelFormat FBMPPixFmt = pf32bit;
  BITMAP FDIB;
  uint8_t* FRGBBuffer = nullptr;
  int FRGBBufSize = 0;
  TAVPicture FRGBPicture;
  PAVPicture FRGBPictureRef = nullptr;
  int Fsws_flags = 4; // SWS_BICUBIC
  SwsContext* FtoRGB_convert_ctx = nullptr;
  SwsContext* FfromRGB_convert_ctx = nullptr;
  std::string FLastErrMsg;
};
