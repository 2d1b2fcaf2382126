// Conversion between decoded pictures, packed RGB buffers and bitmaps.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "Platform/Bitmap.h"
#include "Platform/SysUtils.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// never scales. The 8-bit YUV formats encoders use most go to and from 24- and 32-bit bitmaps
// through fast paths (FFUtilsConvertFast.h), every other pair through the scaler; both give the
// same colours within a step or two of rounding. Thread rules: one thread at a time; the bitmap
// and picture records it hands out stay valid until the next conversion call or its destruction.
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

  // The round trip of a video hook without the RGB buffer: the picture straight into the bitmap,
  // and the bitmap straight back into a picture of that size. They leave the RGB picture and DIB
  // alone. False with LastErrMsg when no conversion can be made (and, for BitmapToPicture, when
  // the bitmap no longer has the picture's size and this converter's format).
  bool PictureToBitmap(const uint8_t* const AData[], const int ALineSizes[], AVPixelFormat APixFmt,
                       int AWidth, int AHeight);
  bool BitmapToPicture(uint8_t* const AData[], const int ALineSizes[], AVPixelFormat APixFmt,
                       int AWidth, int AHeight);
  // True when pictures of APixFmt go through a fast path at the current bit depth (and the fast
  // paths are on); the way back then writes every byte of the picture.
  bool HasFastPath(AVPixelFormat APixFmt) const;
  // The fast paths for every converter of the process: on unless switched off (to compare them
  // with the scaler). Any thread.
  static bool FastPaths() { return FFastPaths; }
  static void SetFastPaths(bool AValue) { FFastPaths = AValue; }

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
  // The picture into packed rows of FAVPixFmt, ADstStride bytes apart, and back; through a fast
  // path where there is one, else the cached scaler contexts. False with LastErrMsg.
  bool ToPacked(const uint8_t* const AData[], const int ALineSizes[], AVPixelFormat APixFmt,
                int AWidth, int AHeight, uint8_t* ADst, int ADstStride);
  bool FromPacked(const uint8_t* ASrc, int ASrcStride, uint8_t* const AData[],
                  const int ALineSizes[], AVPixelFormat APixFmt, int AWidth, int AHeight);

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
  std::vector<uint8_t> FScratch; // rows some fast paths go through; only grows
  static inline std::atomic<bool> FFastPaths{true};
};
