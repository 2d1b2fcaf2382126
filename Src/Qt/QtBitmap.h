// A QImage laid over the pixels of a TBitmap, so Qt can draw on it or show it without a copy.
#pragma once

#include "Platform/Bitmap.h"

#include <QImage>

// The image shares the bitmap's memory: it is valid until the bitmap is resized or its pixel
// format changes. pf8bit (3:3:2) is shown as an indexed image with the matching colour table.
QImage BitmapAsImage(TBitmap& ABitmap);
