/*
 * Tests the Qt preview window that a TPreviewer opens when frames are painted from a worker
 * thread, under the offscreen platform set in main. PaintFromWorker runs PaintFrame on a
 * TFuncThread and waits, and PreviewWindows finds preview windows by type among Qt's top-level
 * windows. The tests check size, title, flags and position taken from the first frame, that a
 * closed window stays closed, that freeing the previewer from a worker removes its window, and
 * that without the installed maker no window appears.
 */
#include "Platform/MainThread.h"
#include "Platform/Threads.h"
#include "Previewer.h"
#include "QtMainThread.h"
#include "QtPreviewWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

namespace {

// A 32-bit bitmap of one colour.
void Fill(TBitmap& ABitmap, int AWidth, int AHeight, QRgb AColour) {
  ABitmap.SetPixelFormat(pf32bit);
  ABitmap.SetSize(AWidth, AHeight);
  for (int y = 0; y < AHeight; ++y) {
    // A 32-bit row holds one uint32_t per pixel, written here as the QRgb value.
    auto* row = reinterpret_cast<uint32_t*>(ABitmap.ScanLine(y));
    for (int x = 0; x < AWidth; ++x)
      row[x] = AColour;
  }
}

// PaintFrame from a conversion-like thread; the main thread serves the window meanwhile.
bool PaintFromWorker(TPreviewer& APreviewer, TBitmap& ABitmap, int64_t APTS) {
  bool result = false;
  // The lambda captures result and the bitmap by reference, which holds because WaitFor returns
  // only after the thread has ended.
  TFuncThread worker([&](TThread&) { result = APreviewer.PaintFrame(&ABitmap, 1, APTS); });
  worker.Start();
  worker.WaitFor();
  return result;
}

std::vector<TPreviewerForm*> PreviewWindows() {
  std::vector<TPreviewerForm*> found;
  // dynamic_cast picks out the preview windows and skips any other top-level window.
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (auto* form = dynamic_cast<TPreviewerForm*>(window))
      found.push_back(form);
  return found;
}

} // namespace

TEST(PreviewWindowTest, FirstFrameSizesTheWindowAndClosingIsFinal) {
  InstallQtPreviewWindowMaker();
  auto previewer = std::make_unique<TPreviewer>();
  TBitmap big, small;
  Fill(big, 64, 48, qRgb(255, 0, 0));
  Fill(small, 32, 24, qRgb(0, 0, 255));

  ASSERT_TRUE(PaintFromWorker(*previewer, big, 1000000));
  auto windows = PreviewWindows();
  ASSERT_EQ(windows.size(), 1u);
  TPreviewerForm* form = windows[0];
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->size(), QSize(64, 48));
  EXPECT_EQ(form->title(), "00:00:01.005");
  EXPECT_TRUE(form->flags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(form->flags().testFlag(Qt::Tool));
  const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // Allows two pixels of rounding between the window's centre and the screen's.
  EXPECT_LE((form->geometry().center() - centre).manhattanLength(), 2);

  ASSERT_TRUE(PaintFromWorker(*previewer, small, INT64_MIN));
  EXPECT_EQ(form->size(), QSize(64, 48)); // keeps the first frame's size
  EXPECT_EQ(form->title(), "N/A");
  EXPECT_EQ(form->Canvas().pixel(0, 0), qRgb(0, 0, 255));   // the smaller frame at the top left
  EXPECT_EQ(form->Canvas().pixel(40, 30), qRgb(255, 0, 0)); // the rest as it was

  form->close(); // the user closes it
  EXPECT_FALSE(form->isVisible());
  // Once the user has closed the window, PaintFrame returns false and the window is not shown
  // again, however often it is called.
  EXPECT_FALSE(PaintFromWorker(*previewer, big, 2000000));
  EXPECT_FALSE(PaintFromWorker(*previewer, big, 3000000));
  for (TPreviewerForm* other : PreviewWindows())
    EXPECT_FALSE(other->isVisible());

  // Freed from a worker thread: the window goes in the main thread.
  TFuncThread freer([&](TThread&) { previewer.reset(); });
  freer.Start();
  freer.WaitFor();
  EXPECT_TRUE(PreviewWindows().empty());
  UninstallQtPreviewWindowMaker();
}

TEST(PreviewWindowTest, WithoutAMakerThereIsNoWindow) {
  TPreviewer previewer;
  TBitmap frame;
  Fill(frame, 16, 16, qRgb(1, 2, 3));
  EXPECT_FALSE(previewer.PaintFrame(&frame, 1, 0)); // no main-thread call either
  EXPECT_TRUE(PreviewWindows().empty());
}

int main(int argc, char** argv) {
  // Set before the QGuiApplication is built, because the platform is chosen then; offscreen needs
  // no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // Closing the preview window must not quit the application while the tests run.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // Installed before any test runs, so calls queued for the main thread by workers have a pump,
  // and removed after all of them.
  InstallQtMainThreadPump();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  UninstallQtMainThreadPump();
  return result;
}
