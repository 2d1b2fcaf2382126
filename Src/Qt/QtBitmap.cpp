/*
 * Wraps a TBitmap's pixel rows in a QImage without copying them, choosing the Qt format that
 * matches the bitmap's pixel format. 8-bit bitmaps also get a 256-entry 3:3:2 colour table that is
 * built once and then shared.
 */
#include "QtBitmap.h"

namespace {

QList<QRgb> Palette332() {
  QList<QRgb> table(256);
  for (int i = 0; i < 256; ++i) {
    // The libraries' BGR8: blue in the top two bits, green in the next three, red in the low three.
    const int r = i & 7, g = (i >> 3) & 7, b = (i >> 6) & 3;
    // Each channel is scaled to 0..255: r = 3 gives 3*255/7 = 109, and r = 7 gives 255. Blue has
    // only four levels, so b = 1 gives 85.
    table[i] = qRgb(r * 255 / 7, g * 255 / 7, b * 255 / 3);
  }
  return table;
}

} // namespace

QImage BitmapAsImage(TBitmap& ABitmap) {
  if (ABitmap.Width() == 0 || ABitmap.Height() == 0)
    return {};
  QImage::Format format = QImage::Format_Invalid;
  switch (ABitmap.PixelFormat()) {
  case pf8bit:
    format = QImage::Format_Indexed8;
    break;
  case pf15bit:
    format = QImage::Format_RGB555;
    break;
  case pf16bit:
    format = QImage::Format_RGB16;
    break;
  case pf24bit:
    format = QImage::Format_BGR888;
    break;
  case pf32bit:
    format = QImage::Format_ARGB32;
    break;
  default:
    return {};
  }
  // Qt reads each following row RowSize bytes after the one before it, starting at ScanLine(0), so
  // any padding at the end of a row is skipped.
  QImage image(ABitmap.ScanLine(0), ABitmap.Width(), ABitmap.Height(), ABitmap.RowSize(), format);
  if (format == QImage::Format_Indexed8) {
    // Built on the first 8-bit call and reused by every later one.
    static const QList<QRgb> palette = Palette332();
    image.setColorTable(palette);
  }
  return image;
}
