/*
 * Converts whole pictures between six 8-bit YUV layouts and packed BGRA or BGR24 rows by calling
 * libyuv, with one table row per YUV format. Each row adapts libyuv's per-format entry points to
 * two shared signatures. The public converters therefore only pick a function pointer, after
 * FindPair has checked the size and the packed format. A row with no direct BGR24-to-YUV function
 * is served by widening strips of BGR24 rows into caller-owned BGRA scratch, then converting each
 * strip with the row's BGRA function.
 */
#include "FFUtilsConvertFast.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <iterator>

namespace {

// libyuv names formats by the little-endian word: its "ARGB" is BGRA in memory, its "RGB24" is
// BGR24, its I/J prefixes are BT.601 limited and full range.
using TToPacked = int (*)(const uint8_t* const AData[], const int ALines[], uint8_t* ADst,
                          int AStride, int AWidth, int AHeight);
using TFromPacked = int (*)(const uint8_t* ASrc, int AStride, uint8_t* const AData[],
                            const int ALines[], int AWidth, int AHeight);

struct TFastPair {
  AVPixelFormat PixFmt;
  // Only the strip path reads it: 1 for the 4:2:0 formats and NV12, where one chroma row covers
  // two luma rows, and 0 for 4:2:2 and 4:4:4.
  int ChromaShiftH; // rows of luma per row of chroma, as a shift
  TToPacked ToBGRA;
  TToPacked ToBGR24;
  TFromPacked FromBGRA;
  TFromPacked FromBGR24; // nullptr: through BGRA rows, a strip at a time
};

// Each macro makes a captureless lambda that reorders the plane pointers and line sizes into
// libyuv's argument list. The planar forms pass three planes. The semi-planar forms pass only the
// luma plane and the interleaved chroma plane at index 1.
#define FF_PLANAR_TO(FN)                                                                           \
  [](const uint8_t* const d[], const int l[], uint8_t* dst, int stride, int w, int h) {            \
    return libyuv::FN(d[0], l[0], d[1], l[1], d[2], l[2], dst, stride, w, h);                      \
  }
#define FF_PLANAR_TO_MATRIX(FN, MATRIX)                                                            \
  [](const uint8_t* const d[], const int l[], uint8_t* dst, int stride, int w, int h) {            \
    return libyuv::FN(d[0], l[0], d[1], l[1], d[2], l[2], dst, stride, &libyuv::MATRIX, w, h);     \
  }
#define FF_SEMI_TO(FN)                                                                             \
  [](const uint8_t* const d[], const int l[], uint8_t* dst, int stride, int w, int h) {            \
    return libyuv::FN(d[0], l[0], d[1], l[1], dst, stride, w, h);                                  \
  }
#define FF_PLANAR_FROM(FN)                                                                         \
  [](const uint8_t* src, int stride, uint8_t* const d[], const int l[], int w, int h) {            \
    return libyuv::FN(src, stride, d[0], l[0], d[1], l[1], d[2], l[2], w, h);                      \
  }
#define FF_SEMI_FROM(FN)                                                                           \
  [](const uint8_t* src, int stride, uint8_t* const d[], const int l[], int w, int h) {            \
    return libyuv::FN(src, stride, d[0], l[0], d[1], l[1], w, h);                                  \
  }

// FindPair returns the first row whose PixFmt matches. The YUVJ422P row's BGR24 output goes
// through the matrix variant with the JPEG constants, so it stays full range like the row's other
// three functions.
const TFastPair FastPairs[] = {
    {AV_PIX_FMT_YUV420P, 1, FF_PLANAR_TO(I420ToARGB), FF_PLANAR_TO(I420ToRGB24),
     FF_PLANAR_FROM(ARGBToI420), FF_PLANAR_FROM(RGB24ToI420)},
    {AV_PIX_FMT_YUVJ420P, 1, FF_PLANAR_TO(J420ToARGB), FF_PLANAR_TO(J420ToRGB24),
     FF_PLANAR_FROM(ARGBToJ420), FF_PLANAR_FROM(RGB24ToJ420)},
    {AV_PIX_FMT_NV12, 1, FF_SEMI_TO(NV12ToARGB), FF_SEMI_TO(NV12ToRGB24), FF_SEMI_FROM(ARGBToNV12),
     nullptr},
    {AV_PIX_FMT_YUV422P, 0, FF_PLANAR_TO(I422ToARGB), FF_PLANAR_TO(I422ToRGB24),
     FF_PLANAR_FROM(ARGBToI422), nullptr},
    {AV_PIX_FMT_YUVJ422P, 0, FF_PLANAR_TO(J422ToARGB),
     FF_PLANAR_TO_MATRIX(I422ToRGB24Matrix, kYuvJPEGConstants), FF_PLANAR_FROM(ARGBToJ422),
     nullptr},
    {AV_PIX_FMT_YUV444P, 0, FF_PLANAR_TO(I444ToARGB), FF_PLANAR_TO(I444ToRGB24),
     FF_PLANAR_FROM(ARGBToI444), nullptr},
};

#undef FF_PLANAR_TO
#undef FF_PLANAR_TO_MATRIX
#undef FF_SEMI_TO
#undef FF_PLANAR_FROM
#undef FF_SEMI_FROM

const TFastPair* FindPair(AVPixelFormat APixFmt, AVPixelFormat APacked, int AWidth, int AHeight) {
  // Rejecting a non-positive size or any packed format other than BGRA and BGR24 here makes both
  // converters return false before any function is chosen.
  if (AWidth <= 0 || AHeight <= 0 || (APacked != AV_PIX_FMT_BGRA && APacked != AV_PIX_FMT_BGR24))
    return nullptr;
  const auto pair = std::find_if(std::begin(FastPairs), std::end(FastPairs),
                                 [&](const TFastPair& p) { return p.PixFmt == APixFmt; });
  return pair == std::end(FastPairs) ? nullptr : pair;
}

// Rows of 24-bit pixels per strip on the way through 32-bit rows: even, so that strips of
// subsampled formats start on a chroma row, and few, so that the strip stays in the cache.
constexpr int StripRows = 16;

} // namespace

bool HasFastConversion(AVPixelFormat APixFmt, AVPixelFormat APacked) {
  // A 1x1 size passes the size check, so only the two formats decide the answer. For the formats
  // in the table, the strip path covers a null FromBGR24, so a match means both directions exist.
  return FindPair(APixFmt, APacked, 1, 1) != nullptr;
}

bool FastPictureToPacked(const uint8_t* const AData[], const int ALineSizes[],
                         AVPixelFormat APixFmt, int AWidth, int AHeight, AVPixelFormat APacked,
                         uint8_t* ADst, int ADstStride) {
  const TFastPair* pair = FindPair(APixFmt, APacked, AWidth, AHeight);
  if (!pair)
    return false;
  const TToPacked convert = APacked == AV_PIX_FMT_BGRA ? pair->ToBGRA : pair->ToBGR24;
  // The libyuv functions return 0 on success, and any other value is reported as false.
  return convert(AData, ALineSizes, ADst, ADstStride, AWidth, AHeight) == 0;
}

bool FastPackedToPicture(AVPixelFormat APacked, const uint8_t* ASrc, int ASrcStride,
                         uint8_t* const AData[], const int ALineSizes[], AVPixelFormat APixFmt,
                         int AWidth, int AHeight, std::vector<uint8_t>& AScratch) {
  const TFastPair* pair = FindPair(APixFmt, APacked, AWidth, AHeight);
  if (!pair)
    return false;
  if (APacked == AV_PIX_FMT_BGRA)
    return pair->FromBGRA(ASrc, ASrcStride, AData, ALineSizes, AWidth, AHeight) == 0;
  if (pair->FromBGR24)
    return pair->FromBGR24(ASrc, ASrcStride, AData, ALineSizes, AWidth, AHeight) == 0;

  // No direct 24-bit path: widen a strip of rows to 32 bits, then convert the strip.
  const int scratchStride = AWidth * 4;
  // The scratch holds one strip of BGRA rows. At a width of 1920 the stride is 7680 bytes and the
  // buffer is 7680 * 16 = 122880 bytes. It is resized only when it is too small, so a buffer
  // reused across frames keeps its largest size.
  const size_t scratchSize = static_cast<size_t>(scratchStride) * StripRows;
  if (AScratch.size() < scratchSize)
    AScratch.resize(scratchSize);
  // NV12 has a luma plane and one interleaved chroma plane. The planar formats that reach this
  // path have three planes.
  const int planes = APixFmt == AV_PIX_FMT_NV12 ? 2 : 3;
  for (int y = 0; y < AHeight; y += StripRows) {
    // The last strip may be short. For a height of 1080, strips start at 0, 16, ... 1072, and the
    // last one has 1080 - 1072 = 8 rows.
    const int rows = std::min(StripRows, AHeight - y);
    if (libyuv::RGB24ToARGB(ASrc + static_cast<ptrdiff_t>(y) * ASrcStride, ASrcStride,
                            AScratch.data(), scratchStride, AWidth, rows) != 0)
      return false;
    uint8_t* strip[3] = {};
    for (int p = 0; p < planes; ++p) {
      // Luma starts at row y, and chroma starts at y shifted by the chroma shift. For NV12 at y =
      // 32, the UV plane starts at row 16. Because StripRows is even, this shift never splits a
      // chroma row between two strips.
      const int row = p == 0 ? y : y >> pair->ChromaShiftH;
      strip[p] = AData[p] + static_cast<ptrdiff_t>(row) * ALineSizes[p];
    }
    // The strip pointers are offset, but the plane line sizes are passed unchanged, so the BGRA
    // converter writes into the strip's rows of the caller's planes.
    if (pair->FromBGRA(AScratch.data(), scratchStride, strip, ALineSizes, AWidth, rows) != 0)
      return false;
  }
  return true;
}
