// Fast conversions between the 8-bit YUV formats encoders use most and the 32-bit (BGRA) and
// 24-bit (BGR24) bitmap formats, through libyuv's SIMD rows. BT.601 limited range, full range for
// the yuvj formats, as the scaler reads and writes them. The scaler stays the way for every other
// pair.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <vector>

// True when the pair has a fast path both ways.
bool HasFastConversion(AVPixelFormat APixFmt, AVPixelFormat APacked);

// The picture's planes into packed rows of APacked (ADstStride bytes apart). False when the pair
// has no fast path; nothing is written then.
bool FastPictureToPacked(const uint8_t* const AData[], const int ALineSizes[],
                         AVPixelFormat APixFmt, int AWidth, int AHeight, AVPixelFormat APacked,
                         uint8_t* ADst, int ADstStride);

// Packed rows of APacked into the picture's planes, every byte of the picture written. AScratch
// holds the few 32-bit rows that some 24-bit pairs go through; it only grows. False when the pair
// has no fast path; nothing is written then.
bool FastPackedToPicture(AVPixelFormat APacked, const uint8_t* ASrc, int ASrcStride,
                         uint8_t* const AData[], const int ALineSizes[], AVPixelFormat APixFmt,
                         int AWidth, int AHeight, std::vector<uint8_t>& AScratch);
