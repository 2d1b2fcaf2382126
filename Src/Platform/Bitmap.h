// A device-independent bitmap: one of five packed pixel formats, rows top-down, each row padded to
// a multiple of 4 bytes. Drawing code takes the canvas lock while it touches the pixels.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

enum TPixelFormat {
  pfDevice,
  pf1bit,
  pf4bit,
  pf8bit,
  pf15bit,
  pf16bit,
  pf24bit,
  pf32bit,
  pfCustom
};

class TBitmap {
public:
  TBitmap() = default;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  // Bits per pixel stored for a format: pf8bit 8 (3:3:2), pf15bit 16 (5:5:5), pf16bit 16 (5:6:5),
  // pf24bit 24 (B, G, R), pf32bit 32 (B, G, R, A); 0 for the formats this bitmap cannot hold.
  static int BitsOf(TPixelFormat AFormat);
  // Bytes of one row of AWidth pixels, padded to 4 bytes.
  static int RowSizeOf(TPixelFormat AFormat, int AWidth);

  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Only pf8bit to pf32bit are accepted; others throw Exception. A change clears the pixels.
  void SetPixelFormat(TPixelFormat AValue);
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void SetSize(int AWidth, int AHeight);
  int RowSize() const { return RowSizeOf(FPixelFormat, FWidth); }
  // Address of row AY (0 is the top row).
  uint8_t* ScanLine(int AY);
  const uint8_t* ScanLine(int AY) const;

  // The canvas lock: held by whoever draws on the bitmap (re-entrant).
  void Lock() { FCanvasLock.lock(); }
  void Unlock() { FCanvasLock.unlock(); }
  bool TryLock() { return FCanvasLock.try_lock(); }

private:
  void Reallocate();

  TPixelFormat FPixelFormat = pf32bit;
  int FWidth = 0;
  int FHeight = 0;
  std::vector<uint8_t> FPixels;
  std::recursive_mutex FCanvasLock;
};
