/*
 * Draws demonstration effects from inside the encoder's hooks. VideoInputHook and VideoOutputHook
 * keep one TFontState per task index in FInputFonts and FOutputFonts. They reset that state on
 * frame 1 and change it at fixed frame numbers. They then draw captions with DrawText or rearrange
 * the rows with FlipVertically and MirrorHorizontally. AudioOutputHook zeroes alternate channels
 * in periods taken from the presentation time, and it records in FAudioDone the tasks it has given
 * up on. FLock guards all three containers only while their state is read or changed, never while
 * drawing; Reset clears them before a new batch.
 */
#include "DemoEffects.h"

#include "AppArt.h"
#include "QtBitmap.h"

#include <QFont>
#include <QPainter>

#include <cstring>
#include <utility>

namespace {

// Bytes per pixel of the bitmap's row layout: both 15- and 16-bit formats take two bytes. Any
// other format throws before a caller touches a row, so the picture is left unchanged.
int BytesPerPixel(const TBitmap& ABitmap) {
  switch (ABitmap.PixelFormat()) {
  case pf8bit:
    return 1;
  case pf15bit:
  case pf16bit:
    return 2;
  case pf24bit:
    return 3;
  case pf32bit:
    return 4;
  default:
    throw Exception("unsupported pixel format");
  }
}

// Every sample of a channel whose position matches the phase is set to silence: even positions
// (the left of a stereo pair) in phase 0, odd ones otherwise.
bool Silenced(int AChannel, int64_t APhase) {
  return (AChannel % 2 == 0) == (APhase == 0);
}

} // namespace

// FIcon is the 32-pixel application icon that the output hook draws near the bottom-right corner
// during frames 250 to 349.
TDemoEffects::TDemoEffects() : FIcon(AppIconImage(32)) {}

void TDemoEffects::Reset() {
  std::lock_guard lock(FLock);
  FInputFonts.clear();
  FOutputFonts.clear();
  FAudioDone.clear();
}

// Swaps row i with row height-1-i through a one-row buffer. With height 5, rows 0↔4 and 1↔3 swap
// and row 2 stays. Only Width×bytes-per-pixel bytes of each row move, so any padding after them is
// left as it was.
void TDemoEffects::FlipVertically(TBitmap& ABitmap) {
  const int bytes = ABitmap.Width() * BytesPerPixel(ABitmap);
  std::vector<uint8_t> temp(static_cast<size_t>(bytes));
  const int height = ABitmap.Height();
  for (int i = 0; i < height / 2; ++i) {
    uint8_t* top = ABitmap.ScanLine(i);
    uint8_t* bottom = ABitmap.ScanLine(height - 1 - i);
    std::memcpy(temp.data(), top, bytes);
    std::memcpy(top, bottom, bytes);
    std::memcpy(bottom, temp.data(), bytes);
  }
}

void TDemoEffects::MirrorHorizontally(TBitmap& ABitmap) {
  const int bpp = BytesPerPixel(ABitmap);
  const int width = ABitmap.Width();
  for (int y = 0; y < ABitmap.Height(); ++y) {
    uint8_t* row = ABitmap.ScanLine(y);
    // Swaps pixel j with pixel width-1-j, bpp bytes at a time. With width 5, pixels 0↔4 and 1↔3
    // swap and the middle pixel stays.
    for (int j = 0; j < width / 2; ++j)
      std::swap_ranges(row + j * bpp, row + (j + 1) * bpp, row + (width - 1 - j) * bpp);
  }
}

void TDemoEffects::DrawText(TBitmap& ABitmap, const TFontState& AFont, int AX, int AY,
                            const QString& AText) {
  // 32-bit pictures are drawn as opaque RGB: the hook bitmap's alpha byte means nothing.
  QImage image = ABitmap.PixelFormat() == pf32bit
                     ? QImage(ABitmap.ScanLine(0), ABitmap.Width(), ABitmap.Height(),
                              ABitmap.RowSize(), QImage::Format_RGB32)
                     : BitmapAsImage(ABitmap);
  if (image.isNull() || image.format() == QImage::Format_Indexed8)
    return; // a palette picture cannot take antialiased text
  QPainter painter(&image);
  QFont font(AFont.Family);
  font.setPointSize(AFont.PointSize);
  font.setBold(AFont.Bold);
  font.setUnderline(AFont.Underline);
  painter.setFont(font);
  painter.setPen(AFont.Colour);
  // The point is the top-left corner of the text cell, as a canvas writes text.
  painter.drawText(AX, AY + painter.fontMetrics().ascent(), AText);
}

void TDemoEffects::VideoInputHook(PHookInfo AHookInfo) {
  TFontState font;
  {
    std::lock_guard lock(FLock);
    // operator[] creates a default state (black, 8 points, not bold) for a task first seen after
    // frame 1.
    TFontState& state = FInputFonts[AHookInfo->TaskIndex];
    // Frame 1 restarts the task's font, so a reused task index does not carry the previous run's
    // changes.
    if (AHookInfo->FrameNumber == 1) {
      state = TFontState();
      state.Colour = Qt::red;
      state.PointSize = 36;
      state.Bold = true;
    }
    font = state;
  }
  // From frame 550 on, the hook asks to be stopped and draws nothing more.
  if (AHookInfo->FrameNumber >= 550) {
    AHookInfo->StopHook = true;
    return;
  }
  DrawText(*AHookInfo->Bitmap, font, 0, 0, QStringLiteral("Video Input Hook"));
}

void TDemoEffects::VideoOutputHook(PHookInfo AHookInfo) {
  const int frame = AHookInfo->FrameNumber;
  TFontState font;
  {
    std::lock_guard lock(FLock);
    TFontState& state = FOutputFonts[AHookInfo->TaskIndex];
    // The changes accumulate in the stored state. At frame 250 the text turns red at 16 points but
    // stays bold and underlined. At 350 it turns white again, and at 450 it loses bold and
    // underline.
    if (frame == 1) {
      state = TFontState();
      state.Colour = Qt::white;
      state.PointSize = 12;
      state.Bold = true;
      state.Underline = true;
    } else if (frame == 250) {
      state.Colour = Qt::red;
      state.PointSize = 16;
    } else if (frame == 350) {
      state.Colour = Qt::white;
      state.Bold = true;
    } else if (frame == 450) {
      state.Bold = false;
      state.Underline = false;
    }
    font = state;
  }
  TBitmap& bitmap = *AHookInfo->Bitmap;
  // Frames 1–99 show the frame number, 100–149 clear Update, 150–249 show the time stamp, 250–349
  // add the icon, 350–449 flip, 450–549 mirror, and frame 550 onward stops the hook.
  if (frame <= 99) {
    DrawText(bitmap, font, 10, 10, QString::asprintf("ZIRuvavuv - Frame Number: %d", frame));
  } else if (frame <= 149) {
    AHookInfo->Update = false;
  } else if (frame <= 249) {
    DrawText(
        bitmap, font, 10, 10,
        QString::asprintf("ZIRuvavuv - Time Stamp: %lld", static_cast<long long>(AHookInfo->PTS)));
  } else if (frame <= 349) {
    DrawText(bitmap, font, 10, 10, QStringLiteral("ZIRuvavuv"));
    QImage canvas = BitmapAsImage(bitmap);
    if (!canvas.isNull() && canvas.format() != QImage::Format_Indexed8) {
      QPainter painter(&canvas);
      // The icon sits 10 pixels in from the right and bottom edges; on a 640×480 picture a 32×32
      // icon lands at (598, 438).
      painter.drawImage(bitmap.Width() - FIcon.width() - 10, bitmap.Height() - FIcon.height() - 10,
                        FIcon);
    }
  } else if (frame <= 449) {
    FlipVertically(bitmap);
    DrawText(bitmap, font, 10, 10, QStringLiteral("Reverse Picture Vertically"));
  } else if (frame <= 549) {
    MirrorHorizontally(bitmap);
    DrawText(bitmap, font, 10, 10, QStringLiteral("Reverse Picture Horizontally"));
  } else {
    AHookInfo->StopHook = true;
  }
}

void TDemoEffects::AudioOutputHook(TCustomEncoder* AEncoder, int ATaskIndex, int64_t APTS,
                                   AVFrame* AFrame, int ASize, int AChannels,
                                   AVSampleFormat ASampleFormat) {
  // Tasks are told apart by the encoder's TFFmpeg pointer for the task index; with no encoder the
  // key is null.
  const TFFmpeg* task = AEncoder ? AEncoder->FFmpegs(ATaskIndex) : nullptr;
  auto giveUp = [&](const char* AText) {
    // The task keeps running this relay; it simply does nothing for the task from now on.
    {
      std::lock_guard lock(FLock);
      FAudioDone.insert(task);
    }
    if (Notify)
      Notify(QString::fromUtf8(AText));
  };
  {
    std::lock_guard lock(FLock);
    // A task already given up returns at once, so its message is shown a single time.
    if (FAudioDone.count(task))
      return;
  }
  // Silencing alternate channels needs at least two channels, so mono gives up for the whole task.
  if (AChannels == 1) {
    giveUp("Ignore mono for current audio hooking.");
    return;
  }
  // The phase alternates every 5,000,000 units of APTS. Values 0–4,999,999 give phase 0 (even
  // channels silenced), 5,000,000–9,999,999 give phase 1 (odd channels), and 10,000,000 gives
  // phase 0 again.
  const int64_t phase = (APTS / 5000000) % 2;
  if (ASampleFormat == AV_SAMPLE_FMT_S16) {
    auto* samples = reinterpret_cast<int16_t*>(AFrame->data[0]);
    // ASize counts bytes, and each S16 sample takes two. Interleaved sample i belongs to channel i
    // % AChannels, so in stereo the even i are left and the odd i are right.
    const int count = ASize / 2;
    for (int i = 0; i < count; ++i)
      if (Silenced(i % AChannels, phase))
        samples[i] = 0;
  } else if (ASampleFormat == AV_SAMPLE_FMT_S16P) {
    // The frame's plane table covers eight planes; further channels are left alone.
    for (int ch = 0; ch < AChannels && ch < AV_NUM_DATA_POINTERS; ++ch)
      if (Silenced(ch, phase) && AFrame->data[ch])
        std::memset(AFrame->data[ch], 0, static_cast<size_t>(AFrame->linesize[0]));
  } else {
    // Formats other than S16 and S16P stop the hook's work for this task after one message.
    giveUp("Unsupported sample format for current audio hooking.");
  }
}
