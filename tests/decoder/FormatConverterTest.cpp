#include "FFUtilsConvert.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>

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
}
