#include "FFUtilsConvert.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// A packed BGR24 picture whose every pixel differs from its neighbours.
struct TPattern {
  int Width;
  int Height;
  std::vector<uint8_t> Pixels;
  TPattern(int AWidth, int AHeight) : Width(AWidth), Height(AHeight), Pixels(AWidth * AHeight * 3) {
    for (int y = 0; y < Height; ++y)
      for (int x = 0; x < Width; ++x) {
        uint8_t* p = &Pixels[(y * Width + x) * 3];
        p[0] = static_cast<uint8_t>(x * 7 + y);
        p[1] = static_cast<uint8_t>(y * 40);
        p[2] = static_cast<uint8_t>(255 - x);
      }
  }
  const uint8_t* Data[4] = {};
  int LineSizes[4] = {};
  void Planes() {
    Data[0] = Pixels.data();
    LineSizes[0] = Width * 3;
  }
};

} // namespace

TEST(FormatConverterTest, OddWidthAt24BitsKeepsRowsApartAndRoundTrips) {
  TPattern pattern(33, 5);
  pattern.Planes();
  TFormatConverter conv;
  conv.SetBitsPixel(24);
  ASSERT_TRUE(conv.PictureToRGB(pattern.Data, pattern.LineSizes, AV_PIX_FMT_BGR24, 33, 5, true))
      << conv.LastErrMsg();

  EXPECT_EQ(conv.RGBPicture()->linesize[0], 99);
  EXPECT_EQ(conv.DIB()->bmWidthBytes, 99);
  EXPECT_EQ(conv.DIB()->bmBitsPixel, 24);
  TBitmap* bitmap = conv.Bitmap();
  ASSERT_EQ(bitmap->PixelFormat(), pf24bit);
  EXPECT_EQ(bitmap->RowSize(), 100);
  for (int y = 0; y < 5; ++y)
    EXPECT_EQ(std::memcmp(bitmap->ScanLine(y), &pattern.Pixels[y * 99], 99), 0) << "row " << y;

  // Draw on the bitmap and take the change back into a picture of the source's format.
  bitmap->ScanLine(2)[32 * 3] = 1;
  conv.BitmapToRGB();
  std::vector<uint8_t> back(33 * 5 * 3, 0);
  uint8_t* dst[4] = {back.data()};
  int dstLines[4] = {99};
  ASSERT_TRUE(conv.RGBToPicture(dst, dstLines, AV_PIX_FMT_BGR24, 33, 5));
  std::vector<uint8_t> expected = pattern.Pixels;
  expected[2 * 99 + 32 * 3] = 1;
  EXPECT_EQ(back, expected);
}

TEST(FormatConverterTest, BitDepthsSelectTheirFormats) {
  const struct {
    int Bits;
    int Reported;
    TPixelFormat Format;
    AVPixelFormat Packed;
  } cases[] = {{8, 8, pf8bit, AV_PIX_FMT_BGR8},
               {15, 16, pf15bit, AV_PIX_FMT_RGB555LE},
               {16, 16, pf16bit, AV_PIX_FMT_RGB565LE},
               {24, 24, pf24bit, AV_PIX_FMT_BGR24},
               {32, 32, pf32bit, AV_PIX_FMT_BGRA}};
  TPattern pattern(17, 3);
  pattern.Planes();
  TFormatConverter conv;
  EXPECT_EQ(conv.BitsPixel(), 32);
  for (const auto& c : cases) {
    conv.SetBitsPixel(c.Bits);
    EXPECT_EQ(conv.BitsPixel(), c.Reported) << c.Bits;
    EXPECT_EQ(conv.BMPPixFmt(), c.Format) << c.Bits;
    EXPECT_EQ(conv.AVPixFmt(), c.Packed) << c.Bits;
    EXPECT_EQ(conv.RGBPictureRef(), nullptr) << "a format change drops the picture";
    ASSERT_TRUE(conv.PictureToRGB(pattern.Data, pattern.LineSizes, AV_PIX_FMT_BGR24, 17, 3, true));
    EXPECT_EQ(conv.Bitmap()->PixelFormat(), c.Format);
    EXPECT_EQ(conv.DIB()->bmWidthBytes, 17 * ((c.Reported + 7) / 8));
  }

  conv.SetBitsPixel(16);
  try {
    conv.SetBitsPixel(12);
    FAIL() << "12 bits accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid BitsPixel 12");
  }
  try {
    conv.SetBMPPixFmt(pf1bit);
    FAIL() << "pf1bit accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid PixelFormat 1");
  }
  EXPECT_EQ(conv.BMPPixFmt(), pf16bit) << "a refused value keeps the format";
}

TEST(FormatConverterTest, BufferOnlyGrows) {
  TFormatConverter conv;
  auto convert = [&](int AWidth, int AHeight) {
    std::vector<uint8_t> yuv(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, AWidth, AHeight, 1), 128);
    uint8_t* data[4];
    int lines[4];
    av_image_fill_arrays(data, lines, yuv.data(), AV_PIX_FMT_YUV420P, AWidth, AHeight, 1);
    EXPECT_TRUE(conv.PictureToRGB(data, lines, AV_PIX_FMT_YUV420P, AWidth, AHeight, false));
    return conv.RGBPicture()->data[0];
  };
  const uint8_t* first = convert(640, 480);
  EXPECT_EQ(conv.RGBBufSize(), 640 * 480 * 4);
  EXPECT_EQ(convert(320, 240), first) << "a smaller picture reuses the buffer";
  EXPECT_EQ(conv.RGBBufSize(), 640 * 480 * 4);
  EXPECT_EQ(conv.Bitmap()->Width(), 320);
  convert(1280, 720);
  EXPECT_EQ(conv.RGBBufSize(), 1280 * 720 * 4);
}

TEST(FormatConverterTest, FailedConversionDropsThePicture) {
  TPattern pattern(8, 8);
  pattern.Planes();
  TFormatConverter conv;
  EXPECT_THROW(conv.RGBToBitmap(), EAssertionFailed) << "nothing converted yet";
  ASSERT_TRUE(conv.PictureToRGB(pattern.Data, pattern.LineSizes, AV_PIX_FMT_BGR24, 8, 8, false));
  ASSERT_NE(conv.RGBPictureRef(), nullptr);
  EXPECT_FALSE(conv.PictureToRGB(pattern.Data, pattern.LineSizes, AV_PIX_FMT_NONE, 8, 8, false));
  EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the toRGB conversion context");
  EXPECT_EQ(conv.RGBPictureRef(), nullptr);
  EXPECT_THROW(conv.BitmapToRGB(), EAssertionFailed);

  // A bitmap whose size changed since it was made is not read as the picture's.
  std::vector<uint8_t> yuv(8 * 8 * 3 / 2, 7);
  uint8_t* planes[4] = {yuv.data(), yuv.data() + 64, yuv.data() + 80};
  const int lines[4] = {8, 4, 4};
  ASSERT_TRUE(conv.PictureToBitmap(planes, lines, AV_PIX_FMT_YUV420P, 8, 8));
  conv.Bitmap()->SetSize(9, 8);
  EXPECT_FALSE(conv.BitmapToPicture(planes, lines, AV_PIX_FMT_YUV420P, 8, 8));
  EXPECT_EQ(conv.LastErrMsg(), "The bitmap no longer has the picture's size and format");
  EXPECT_EQ(yuv, std::vector<uint8_t>(8 * 8 * 3 / 2, 7));
}

namespace {

// Eight solid blocks (black, blue, green, cyan, red, magenta, yellow, white) over a grey ramp
// from 0 to 255, at an odd size so that the last column and row have chroma of their own.
constexpr int PatternWidth = 257, PatternHeight = 49, BlockRows = 32, BlockWidth = 32;

void PatternPixel(int AX, int AY, uint8_t ABGR[3]) {
  if (AY < BlockRows) {
    const int block = std::min(AX / BlockWidth, 7);
    ABGR[0] = block & 1 ? 255 : 0;
    ABGR[1] = block & 2 ? 255 : 0;
    ABGR[2] = block & 4 ? 255 : 0;
  } else {
    ABGR[0] = ABGR[1] = ABGR[2] = static_cast<uint8_t>(std::min(AX, 255));
  }
}

// Where subsampled chroma is the same for both paths whatever their filters: inside a block, or
// inside the ramp (its chroma is neutral), away from the edges between them and from the last
// column and row (the scaler's own 24-bit paths get the chroma of an odd edge wrong).
bool Interior(int AX, int AY) {
  if (AX >= PatternWidth - 4 || AY >= PatternHeight - 4)
    return false;
  if (AY < BlockRows)
    return AY >= 4 && AY < BlockRows - 4 && AX % BlockWidth >= 4 &&
           AX % BlockWidth < BlockWidth - 4;
  return AY >= BlockRows + 4;
}

void FillPattern(TBitmap& ABitmap) {
  const int bytes = TBitmap::BitsOf(ABitmap.PixelFormat()) / 8;
  for (int y = 0; y < ABitmap.Height(); ++y)
    for (int x = 0; x < ABitmap.Width(); ++x) {
      uint8_t* p = ABitmap.ScanLine(y) + x * bytes;
      PatternPixel(x, y, p);
      if (bytes == 4)
        p[3] = 255;
    }
}

// A picture of the libraries' layout (alignment 1) with its planes.
struct TPicture {
  std::vector<uint8_t> Buffer;
  uint8_t* Data[4] = {};
  int Lines[4] = {};
  TPicture(AVPixelFormat AFormat, int AWidth, int AHeight)
      : Buffer(av_image_get_buffer_size(AFormat, AWidth, AHeight, 1), 0x5a) {
    av_image_fill_arrays(Data, Lines, Buffer.data(), AFormat, AWidth, AHeight, 1);
  }
};

// Runs AStep once through the fast paths and once through the scaler.
template <typename TStep> void BothPaths(TStep AStep) {
  for (bool fast : {true, false}) {
    TFormatConverter::SetFastPaths(fast);
    AStep(fast);
  }
  TFormatConverter::SetFastPaths(true);
}

} // namespace

TEST(FormatConverterTest, FastPathsGiveTheScalersColours) {
  // Largest difference per channel between the fast paths and the scaler where both see the same
  // chroma: both round BT.601 in fixed point, with different precision.
  constexpr int MaxPictureStep = 2; // Y, U, V from the same bitmap
  constexpr int MaxBitmapStep = 3;  // B, G, R from the same picture
  const struct {
    AVPixelFormat Format;
    bool FullRange;
  } formats[] = {{AV_PIX_FMT_YUV420P, false}, {AV_PIX_FMT_YUVJ420P, true},
                 {AV_PIX_FMT_NV12, false},    {AV_PIX_FMT_YUV422P, false},
                 {AV_PIX_FMT_YUVJ422P, true}, {AV_PIX_FMT_YUV444P, false}};
  const int W = PatternWidth, H = PatternHeight;
  for (const int bits : {32, 24})
    for (const auto& f : formats) {
      SCOPED_TRACE(std::string(av_get_pix_fmt_name(f.Format)) + " " + std::to_string(bits));
      TFormatConverter conv;
      conv.SetBitsPixel(bits);
      EXPECT_TRUE(conv.HasFastPath(f.Format));
      const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(f.Format);

      // The bitmap into a picture, both ways; every byte of the fast path's picture is written.
      std::vector<TPicture> pictures;
      BothPaths([&](bool AFast) {
        conv.Bitmap()->SetSize(W, H);
        FillPattern(*conv.Bitmap());
        pictures.emplace_back(f.Format, W, H);
        std::fill(pictures.back().Buffer.begin(), pictures.back().Buffer.end(),
                  AFast ? 0x5a : 0xa5);
        ASSERT_TRUE(
            conv.BitmapToPicture(pictures.back().Data, pictures.back().Lines, f.Format, W, H))
            << conv.LastErrMsg();
      });
      ASSERT_EQ(pictures.size(), 2u);
      int pictureStep = 0, neutralStep = 0;
      for (int c = 0; c < desc->nb_components; ++c) {
        const AVComponentDescriptor& comp = desc->comp[c];
        const int sw = c ? desc->log2_chroma_w : 0, sh = c ? desc->log2_chroma_h : 0;
        for (int y = 0; y < AV_CEIL_RSHIFT(H, sh); ++y)
          for (int x = 0; x < AV_CEIL_RSHIFT(W, sw); ++x) {
            const size_t at = static_cast<size_t>(y) * pictures[0].Lines[comp.plane] + comp.offset +
                              static_cast<size_t>(x) * comp.step;
            const int fast = pictures[0].Data[comp.plane][at];
            const int scaled = pictures[1].Data[comp.plane][at];
            if (Interior(x << sw, y << sh))
              pictureStep = std::max(pictureStep, std::abs(fast - scaled));
            // Grey has neutral chroma, up to the last column and row.
            if (c && (y << sh) >= BlockRows)
              neutralStep = std::max(neutralStep, std::abs(fast - 128));
          }
      }
      EXPECT_LE(pictureStep, MaxPictureStep);
      EXPECT_LE(neutralStep, 1);
      // The range (white and black luma), and every byte of the picture written: converting into
      // other bytes gives the same.
      const uint8_t* luma = pictures[0].Data[0];
      EXPECT_EQ(luma[16 * pictures[0].Lines[0] + 7 * BlockWidth + 16], f.FullRange ? 255 : 235);
      EXPECT_EQ(luma[16 * pictures[0].Lines[0] + 16], f.FullRange ? 0 : 16);
      std::vector<uint8_t> again = pictures[0].Buffer;
      TPicture refilled(f.Format, W, H);
      std::fill(refilled.Buffer.begin(), refilled.Buffer.end(), 0xa5);
      ASSERT_TRUE(conv.BitmapToPicture(refilled.Data, refilled.Lines, f.Format, W, H));
      EXPECT_EQ(refilled.Buffer, again) << "bytes left as they were";

      // The scaler's picture into a bitmap, both ways.
      std::vector<std::vector<uint8_t>> bitmaps;
      BothPaths([&](bool) {
        ASSERT_TRUE(conv.PictureToBitmap(pictures[1].Data, pictures[1].Lines, f.Format, W, H))
            << conv.LastErrMsg();
        const TBitmap& b = *conv.Bitmap();
        ASSERT_EQ(b.Width(), W);
        ASSERT_EQ(b.PixelFormat(), bits == 32 ? pf32bit : pf24bit);
        bitmaps.emplace_back(b.ScanLine(0), b.ScanLine(0) + b.RowSize() * H);
      });
      ASSERT_EQ(bitmaps.size(), 2u);
      const int bytes = bits / 8, row = TBitmap::RowSizeOf(conv.BMPPixFmt(), W);
      int bitmapStep = 0;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          for (int c = 0; c < bytes; ++c) {
            const int fast = bitmaps[0][y * row + x * bytes + c];
            const int scaled = bitmaps[1][y * row + x * bytes + c];
            if (c == 3)
              EXPECT_EQ(fast, 255) << "alpha at " << x << "," << y;
            else if (Interior(x, y))
              bitmapStep = std::max(bitmapStep, std::abs(fast - scaled));
          }
      EXPECT_LE(bitmapStep, MaxBitmapStep);
    }
}

TEST(FormatConverterTest, FastPathsFollowNegativeLineSizes) {
  // A filter that flips a picture hands it on as its last row first with negative line sizes.
  const int W = 40, H = 8;
  for (const int bits : {32, 24})
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
      SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " " + std::to_string(bits));
      TFormatConverter conv;
      conv.SetBitsPixel(bits);
      conv.Bitmap()->SetSize(W, H);
      FillPattern(*conv.Bitmap());
      TPicture upright(format, W, H), flipped(format, W, H);
      ASSERT_TRUE(conv.BitmapToPicture(upright.Data, upright.Lines, format, W, H));
      // The same buffer seen upside down: each plane from its last row, backwards.
      auto upsideDown = [&](TPicture& APicture, uint8_t* AData[4], int ALines[4]) {
        for (int p = 0; p < 4; ++p) {
          const int rows = p ? H / 2 : H;
          AData[p] = APicture.Data[p] ? APicture.Data[p] + (rows - 1) * APicture.Lines[p] : nullptr;
          ALines[p] = -APicture.Lines[p];
        }
      };
      uint8_t* data[4];
      int lines[4];
      upsideDown(flipped, data, lines);
      ASSERT_TRUE(conv.BitmapToPicture(data, lines, format, W, H));
      const int bytes = upright.Lines[0];
      for (int y = 0; y < H; ++y)
        EXPECT_EQ(std::memcmp(flipped.Data[0] + y * bytes, upright.Data[0] + (H - 1 - y) * bytes,
                              static_cast<size_t>(bytes)),
                  0)
            << "luma row " << y;
      upsideDown(upright, data, lines);
      ASSERT_TRUE(conv.PictureToBitmap(data, lines, format, W, H));
      const TBitmap& b = *conv.Bitmap();
      ASSERT_TRUE(conv.PictureToBitmap(upright.Data, upright.Lines, format, W, H));
      std::vector<uint8_t> top(b.ScanLine(0), b.ScanLine(0) + b.RowSize());
      ASSERT_TRUE(conv.PictureToBitmap(data, lines, format, W, H));
      EXPECT_EQ(std::memcmp(b.ScanLine(H - 1), top.data(), top.size()), 0);
    }
}
