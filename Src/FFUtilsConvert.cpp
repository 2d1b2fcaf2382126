/*
 * Converts decoded pictures of any pixel format to packed rows of the bitmap's format and back,
 * without scaling. PictureToRGB fills a reused buffer, points FRGBPictureRef and the DIB at it and
 * may copy it into the bitmap; RGBToBitmap, BitmapToRGB and RGBToPicture need that reference set,
 * and a change of pixel format clears it. PictureToBitmap and BitmapToPicture skip the buffer and
 * use the bitmap's rows under its lock. Every conversion goes through ToPacked or FromPacked,
 * which try a fast path and otherwise one of two cached scaler contexts, leaving the reason for a
 * failure in FLastErrMsg.
 */
#include "FFUtilsConvert.h"

#include "FFErrorText.h"
#include "FFLog.h"
#include "FFUtilsConvertFast.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace {

// pf32bit, and any value outside the four listed, maps to BGRA.
AVPixelFormat PackedFormatOf(TBMPPixelFormat AFormat) {
  switch (AFormat) {
  case pf8bit:
    return AV_PIX_FMT_BGR8;
  case pf15bit:
    return AV_PIX_FMT_RGB555LE;
  case pf16bit:
    return AV_PIX_FMT_RGB565LE;
  case pf24bit:
    return AV_PIX_FMT_BGR24;
  default:
    return AV_PIX_FMT_BGRA;
  }
}

// Holds a bitmap's canvas lock for one copy.
class TCanvasLock {
public:
  // The destructor unlocks even when the copy throws.
  explicit TCanvasLock(TBitmap& ABitmap) : FBitmap(ABitmap) { FBitmap.Lock(); }
  ~TCanvasLock() { FBitmap.Unlock(); }
  TCanvasLock(const TCanvasLock&) = delete;
  TCanvasLock& operator=(const TCanvasLock&) = delete;

private:
  TBitmap& FBitmap;
};

} // namespace

TFormatConverter::TFormatConverter() : FBitmap(std::make_unique<TBitmap>()) {
  // Sets the packed format, bit depth and bitmap format from the default pf32bit so all three
  // agree from the start.
  ApplyPixelFormat();
}

TFormatConverter::~TFormatConverter() {
  // A converter that never converted calls none of the libraries (they may not be loaded).
  if (FRGBBuffer)
    av_free(FRGBBuffer);
  if (FtoRGB_convert_ctx)
    sws_freeContext(FtoRGB_convert_ctx);
  if (FfromRGB_convert_ctx)
    sws_freeContext(FfromRGB_convert_ctx);
}

void TFormatConverter::ApplyPixelFormat() {
  // The old buffer holds pixels of the previous format, so the DIB, picture and reference are
  // cleared and the RGB methods assert until the next PictureToRGB.
  FDIB = BITMAP();
  FRGBPicture = TAVPicture();
  FRGBPictureRef = nullptr;
  FAVPixFmt = PackedFormatOf(FBMPPixFmt);
  FBitsPixel = TBitmap::BitsOf(FBMPPixFmt);
  FBitmap->SetPixelFormat(FBMPPixFmt);
}

void TFormatConverter::SetBitsPixel(int AValue) {
  TBMPPixelFormat format;
  switch (AValue) {
  case 8:
    format = pf8bit;
    break;
  case 15:
    format = pf15bit;
    break;
  case 16:
    format = pf16bit;
    break;
  case 24:
    format = pf24bit;
    break;
  case 32:
    format = pf32bit;
    break;
  default:
    // Any other depth throws before the format changes.
    throw Exception(Format("Invalid BitsPixel %d", AValue));
  }
  SetBMPPixFmt(format);
}

void TFormatConverter::SetBMPPixFmt(TBMPPixelFormat AValue) {
  if (AValue < pf8bit || AValue > pf32bit)
    throw Exception(Format("Invalid PixelFormat %d", static_cast<int>(AValue)));
  // An unchanged format keeps the converted picture and its reference.
  if (AValue == FBMPPixFmt)
    return;
  FBMPPixFmt = AValue;
  ApplyPixelFormat();
}

bool TFormatConverter::PictureToRGB(const uint8_t* const AData[], const int ALineSizes[],
                                    AVPixelFormat APixFmt, int AWidth, int AHeight,
                                    bool AToBitmap) {
  // The bitmap takes the picture's size even when the conversion below fails.
  FBitmap->SetSize(AWidth, AHeight);

  // Alignment 1 packs rows without padding: 640x480 BGRA needs 640*4*480 = 1228800 bytes, and a
  // 3-pixel BGR24 row 9 bytes.
  const int needed = av_image_get_buffer_size(FAVPixFmt, AWidth, AHeight, 1);
  if (needed < 0) {
    FRGBPictureRef = nullptr;
    FLastErrMsg = GetErrorText(needed);
    return false;
  }
  // The buffer is reused while large enough and only grows; the size is zeroed first so a failed
  // allocation leaves a null buffer with size 0.
  if (!FRGBBuffer || FRGBBufSize < needed) {
    av_free(FRGBBuffer);
    FRGBBufSize = 0;
    // At least one byte is asked for, so a zero size still yields a buffer.
    FRGBBuffer = static_cast<uint8_t*>(av_malloc(needed > 0 ? needed : 1));
    if (!FRGBBuffer) {
      FRGBPictureRef = nullptr;
      FLastErrMsg = GetErrorText(AVERROR(ENOMEM));
      return false;
    }
    FRGBBufSize = needed;
  }
  FRGBPicture = TAVPicture();
  // With alignment 1, linesize[0] is the width times the bytes per pixel, the stride the DIB and
  // the row copies use.
  av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer, FAVPixFmt, AWidth,
                       AHeight, 1);
  if (!ToPacked(AData, ALineSizes, APixFmt, AWidth, AHeight, FRGBPicture.data[0],
                FRGBPicture.linesize[0])) {
    FRGBPictureRef = nullptr;
    return false;
  }
  // Set only after the conversion succeeded; every failure above leaves it nullptr.
  FRGBPictureRef = &FRGBPicture;

  FDIB.bmType = 0;
  FDIB.bmWidth = AWidth;
  FDIB.bmHeight = AHeight;
  FDIB.bmWidthBytes = FRGBPicture.linesize[0];
  FDIB.bmPlanes = 1;
  FDIB.bmBitsPixel = static_cast<uint16_t>(FBitsPixel);
  FDIB.bmBits = FRGBPicture.data[0];

  if (AToBitmap)
    RGBToBitmap();
  return true;
}

void TFormatConverter::RGBToBitmap() {
  FF_ASSERT(FRGBPictureRef, "RGBToBitmap needs a converted picture");
  TCanvasLock lock(*FBitmap);
  const int height = FBitmap->Height();
  // Rows are copied one at a time through ScanLine, linesize[0] bytes each, for the height
  // PictureToRGB gave the bitmap.
  const size_t row = static_cast<size_t>(FRGBPicture.linesize[0]);
  const uint8_t* src = FRGBPicture.data[0];
  for (int y = 0; y < height; ++y, src += row) {
    FScanLine = FBitmap->ScanLine(y);
    std::memcpy(FScanLine, src, row);
  }
}

void TFormatConverter::BitmapToRGB() {
  FF_ASSERT(FRGBPictureRef, "BitmapToRGB needs a converted picture");
  TCanvasLock lock(*FBitmap);
  const int height = FBitmap->Height();
  const size_t row = static_cast<size_t>(FRGBPicture.linesize[0]);
  uint8_t* dst = FRGBPicture.data[0];
  for (int y = 0; y < height; ++y, dst += row) {
    FScanLine = FBitmap->ScanLine(y);
    std::memcpy(dst, FScanLine, row);
  }
}

bool TFormatConverter::RGBToPicture(uint8_t* const AData[], const int ALineSizes[],
                                    AVPixelFormat APixFmt, int AWidth, int AHeight) {
  FF_ASSERT(FRGBPictureRef, "RGBToPicture needs a converted picture");
  // No scaling happens, so AWidth and AHeight are read against the stride and rows of the earlier
  // converted picture.
  return FromPacked(FRGBPictureRef->data[0], FRGBPictureRef->linesize[0], AData, ALineSizes,
                    APixFmt, AWidth, AHeight);
}

bool TFormatConverter::PictureToBitmap(const uint8_t* const AData[], const int ALineSizes[],
                                       AVPixelFormat APixFmt, int AWidth, int AHeight) {
  // A non-positive size is refused before the bitmap is locked or resized, with the message of a
  // failed scaler context.
  if (AWidth <= 0 || AHeight <= 0) {
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  TCanvasLock lock(*FBitmap);
  FBitmap->SetSize(AWidth, AHeight);
  // The conversion writes straight into the bitmap from row 0 with RowSize as the stride.
  return ToPacked(AData, ALineSizes, APixFmt, AWidth, AHeight, FBitmap->ScanLine(0),
                  FBitmap->RowSize());
}

bool TFormatConverter::BitmapToPicture(uint8_t* const AData[], const int ALineSizes[],
                                       AVPixelFormat APixFmt, int AWidth, int AHeight) {
  TCanvasLock lock(*FBitmap);
  // The bitmap can have been resized or reformatted since PictureToBitmap, so it must still match
  // both the picture and FBMPPixFmt while locked.
  if (FBitmap->Width() != AWidth || FBitmap->Height() != AHeight ||
      FBitmap->PixelFormat() != FBMPPixFmt || AWidth <= 0 || AHeight <= 0) {
    FLastErrMsg = "The bitmap no longer has the picture's size and format";
    return false;
  }
  return FromPacked(FBitmap->ScanLine(0), FBitmap->RowSize(), AData, ALineSizes, APixFmt, AWidth,
                    AHeight);
}

bool TFormatConverter::HasFastPath(AVPixelFormat APixFmt) const {
  return FastPaths() && HasFastConversion(APixFmt, FAVPixFmt);
}

bool TFormatConverter::ToPacked(const uint8_t* const AData[], const int ALineSizes[],
                                AVPixelFormat APixFmt, int AWidth, int AHeight, uint8_t* ADst,
                                int ADstStride) {
  // When the fast path does not convert, the scaler is tried.
  if (FastPaths() &&
      FastPictureToPacked(AData, ALineSizes, APixFmt, AWidth, AHeight, FAVPixFmt, ADst, ADstStride))
    return true;
  // The scaler aborts on formats it cannot read, even with a cached context.
  if (sws_isSupportedInput(APixFmt) <= 0) {
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  // The cached context is kept while sizes, formats and flags stay the same and rebuilt otherwise;
  // source and destination sizes are equal, so nothing is scaled.
  FtoRGB_convert_ctx =
      sws_getCachedContext(FtoRGB_convert_ctx, AWidth, AHeight, APixFmt, AWidth, AHeight, FAVPixFmt,
                           Fsws_flags, nullptr, nullptr, nullptr);
  if (!FtoRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  // A packed format has one plane, so only the first pointer and stride are set and the rest stay
  // zero.
  uint8_t* dst[4] = {ADst};
  const int dstStride[4] = {ADstStride};
  const int ret = sws_scale(FtoRGB_convert_ctx, AData, ALineSizes, 0, AHeight, dst, dstStride);
  if (ret < 0) {
    FLastErrMsg = GetErrorText("sws_scale() failed", ret);
    GlobalLogger()->Log(this, llError, FLastErrMsg);
    return false;
  }
  return true;
}

bool TFormatConverter::FromPacked(const uint8_t* ASrc, int ASrcStride, uint8_t* const AData[],
                                  const int ALineSizes[], AVPixelFormat APixFmt, int AWidth,
                                  int AHeight) {
  // FScratch is lent to the fast path, so its rows are reused across calls.
  if (FastPaths() && FastPackedToPicture(FAVPixFmt, ASrc, ASrcStride, AData, ALineSizes, APixFmt,
                                         AWidth, AHeight, FScratch))
    return true;
  // As on the way in, a format the scaler cannot write is refused before any context is made.
  if (sws_isSupportedOutput(APixFmt) <= 0) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  FfromRGB_convert_ctx =
      sws_getCachedContext(FfromRGB_convert_ctx, AWidth, AHeight, FAVPixFmt, AWidth, AHeight,
                           APixFmt, Fsws_flags, nullptr, nullptr, nullptr);
  if (!FfromRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  const uint8_t* const src[4] = {ASrc};
  const int srcStride[4] = {ASrcStride};
  const int ret = sws_scale(FfromRGB_convert_ctx, src, srcStride, 0, AHeight, AData, ALineSizes);
  if (ret < 0) {
    FLastErrMsg = GetErrorText("sws_scale() failed", ret);
    GlobalLogger()->Log(this, llError, FLastErrMsg);
    return false;
  }
  return true;
}

void TFormatConverter::AssignBitmap(TBitmap& ADest, TBitmap& ASource) {
  // Comparing addresses first keeps a bitmap from being locked twice for a copy onto itself.
  if (&ADest == &ASource)
    return;
  TCanvasLock sourceLock(ASource);
  TCanvasLock destLock(ADest);
  // The destination takes the source's format, then its size, and each row is copied at the
  // source's RowSize.
  ADest.SetPixelFormat(ASource.PixelFormat());
  ADest.SetSize(ASource.Width(), ASource.Height());
  const size_t row = static_cast<size_t>(ASource.RowSize());
  for (int y = 0; y < ASource.Height(); ++y)
    std::memcpy(ADest.ScanLine(y), ASource.ScanLine(y), row);
}
