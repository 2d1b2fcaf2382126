/*
 * Covers small platform pieces: bitmap row layout and rejected formats, and the counted masking of
 * floating-point exceptions. It also covers component timeout defaults and virtual setters, Format
 * and StrToInt, and the optical-disc check on ordinary paths. Each test builds its own objects.
 * The FPU test reads the floating-point exception mask as it stood when the test began.
 */
#include "FFBaseComponent.h"
#include "Platform/Bitmap.h"
#include "Platform/Drives.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>

// Each row takes width times bytes per pixel, rounded up to a multiple of four. 33 pixels at 24
// bits is 99 bytes, padded to 100; 33 at 15 bits is 66, padded to 68; one 16-bit pixel is 2,
// padded to 4.
TEST(BitmapTest, RowsArePaddedToFourBytes) {
  struct {
    TPixelFormat Format;
    int Width;
    int RowSize;
  } cases[] = {{pf8bit, 33, 36},   {pf15bit, 33, 68}, {pf16bit, 1, 4},
               {pf24bit, 33, 100}, {pf24bit, 4, 12},  {pf32bit, 33, 132}};
  for (const auto& c : cases) {
    TBitmap bitmap;
    bitmap.SetPixelFormat(c.Format);
    bitmap.SetSize(c.Width, 3);
    EXPECT_EQ(bitmap.RowSize(), c.RowSize) << c.Format << " x " << c.Width;
    EXPECT_EQ(bitmap.ScanLine(1) - bitmap.ScanLine(0), c.RowSize);
    EXPECT_EQ(bitmap.ScanLine(2) - bitmap.ScanLine(1), c.RowSize) << "rows run top-down";
  }
}

TEST(BitmapTest, RejectsFormatsItCannotHold) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf24bit);
  try {
    bitmap.SetPixelFormat(pf4bit);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid PixelFormat 2");
  }
  // A rejected format leaves the previous one in place.
  EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
  EXPECT_THROW(bitmap.ScanLine(0), EAssertionFailed) << "an empty bitmap has no rows";
}

TEST(FPUMaskTest, IsCountedAndRestoresTheStartingMask) {
  const int before = fegetexcept(); // the mask the program started with

  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  // Disabling twice in a row shows the count: exceptions stay masked until as many restores have
  // been made.
  TFFBaseComponent::DisableFPUExceptions();
  TFFBaseComponent::DisableFPUExceptions();
  EXPECT_EQ(fegetexcept(), 0);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_TRUE(TFFBaseComponent::FPUExceptionsDisabled()) << "one Disable is still outstanding";
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), before);
  TFFBaseComponent::RestoreFPUExceptions(); // an extra restore is harmless
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
}

TEST(BaseComponentTest, TimeoutsDefaultTo30SecondsAndSettersAreVirtual) {
  struct TProbe : TFFBaseComponent {
    int Calls = 0;
    void SetReadTimeout(int32_t AValue) override {
      ++Calls;
      TFFBaseComponent::SetReadTimeout(AValue);
    }
  } probe;
  EXPECT_EQ(probe.ReadTimeout(), 30000);
  EXPECT_EQ(probe.WriteTimeout(), 30000);
  // Through a base reference, the override is reached for the read setter. The write setter has no
  // override, so Calls ends at 1.
  TFFBaseComponent& base = probe;
  base.SetReadTimeout(500);
  base.SetWriteTimeout(700);
  EXPECT_EQ(probe.Calls, 1);
  EXPECT_EQ(probe.ReadTimeout(), 500);
  EXPECT_EQ(probe.WriteTimeout(), 700);
}

TEST(SysUtilsTest, FormatAndIntegerConversion) {
  EXPECT_EQ(Format("Cannot %s while working.", "start"), "Cannot start while working.");
  const std::string longText(1000, 'x');
  EXPECT_EQ(Format("%s!", longText.c_str()), longText + "!");
  EXPECT_EQ(StrToInt("33"), 33);
  EXPECT_EQ(StrToInt("-8"), -8);
  // A leading zero is still decimal; 0x is hexadecimal.
  EXPECT_EQ(StrToInt("010"), 10);
  EXPECT_EQ(StrToInt("-010"), -10);
  EXPECT_EQ(StrToInt("0x1F"), 31);
  // Rejected inputs are empty text, letters, trailing or leading characters, a value too large,
  // and a hex prefix with no digits. The message quotes the input as given.
  for (const char* bad : {"", "abc", "12x", " 1", "99999999999", "08x", "0x"}) {
    try {
      StrToInt(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + bad + "' is not a valid integer value");
    }
  }
}

TEST(DrivesTest, OrdinaryFoldersAreNotOpticalDiscs) {
  EXPECT_FALSE(IsCDROMFolder("/tmp"));
  EXPECT_FALSE(IsCDROMFolder("/tmp/a/folder/that/does/not/exist/"));
  EXPECT_FALSE(IsCDROMFolder(""));
}
