/*
 * Holds a bitmap's pixels as one buffer of rows and reallocates it only when the pixel format or
 * the size actually changes. ScanLine returns the start of a row.
 */
#include "Platform/Bitmap.h"

#include "Platform/SysUtils.h"

int TBitmap::BitsOf(TPixelFormat AFormat) {
  switch (AFormat) {
  case pf8bit:
    return 8;
  case pf15bit:
  case pf16bit:
    return 16;
  case pf24bit:
    return 24;
  case pf32bit:
    return 32;
  default:
    return 0;
  }
}

int TBitmap::RowSizeOf(TPixelFormat AFormat, int AWidth) {
  // Rows are rounded up to whole 32-bit words: 3 pixels of 24 bits give (72 + 31) / 32 = 3 words,
  // which is 12 bytes.
  return ((AWidth * BitsOf(AFormat) + 31) / 32) * 4;
}

void TBitmap::SetPixelFormat(TPixelFormat AValue) {
  // Unknown formats get 0 bits from BitsOf and are rejected before anything changes.
  if (BitsOf(AValue) == 0)
    throw Exception(Format("Invalid PixelFormat %d", static_cast<int>(AValue)));
  if (AValue == FPixelFormat)
    return;
  FPixelFormat = AValue;
  Reallocate();
}

void TBitmap::SetSize(int AWidth, int AHeight) {
  if (AWidth < 0 || AHeight < 0)
    throw Exception(Format("Invalid bitmap size %dx%d", AWidth, AHeight));
  if (AWidth == FWidth && AHeight == FHeight)
    return;
  FWidth = AWidth;
  FHeight = AHeight;
  Reallocate();
}

void TBitmap::Reallocate() {
  // Every reallocation discards the old pixels, because assign resets the whole buffer to zero.
  FPixels.assign(static_cast<size_t>(RowSize()) * static_cast<size_t>(FHeight), 0);
}

uint8_t* TBitmap::ScanLine(int AY) {
  FF_ASSERT(AY >= 0 && AY < FHeight, "Scan line index out of range");
  return FPixels.data() + static_cast<size_t>(AY) * static_cast<size_t>(RowSize());
}

const uint8_t* TBitmap::ScanLine(int AY) const {
  // Delegates to the non-const version, so the same range assertion applies.
  return const_cast<TBitmap*>(this)->ScanLine(AY);
}
