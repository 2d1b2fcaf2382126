/*
 * Tests the Qt pump behind CallInMainThread and the view of a TBitmap as a QImage, under the
 * QCoreApplication made in main. Calls queued by workers must run from the Qt event loop in the
 * main thread. A main thread blocked in WaitFor must still handle Qt events. The pump must survive
 * being removed and installed again while workers keep queueing calls.
 */
#include "Platform/Bitmap.h"
#include "Platform/MainThread.h"
#include "Platform/Threads.h"
#include "QtBitmap.h"
#include "QtMainThread.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>

TEST(QtPumpTest, WorkerCallsRunFromTheEventLoop) {
  std::atomic<int> calls{0};
  uint32_t ranIn = 0;
  TFuncThread worker([&](TThread&) {
    for (int i = 0; i < 5; ++i)
      CallInMainThread([&] {
        // Records the thread each call ran in, which must be the main thread.
        ranIn = CurrentThreadID();
        ++calls;
      });
    // Quit is posted queued from the worker after its five calls; the timer below ends exec if it
    // never arrives.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
  });
  worker.Start();
  // Ten-second limit, so a lost quit cannot hang the test run.
  QTimer::singleShot(10000, QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
  worker.WaitFor();
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(ranIn, MainThreadID());
}

TEST(QtPumpTest, WaitingInTheMainThreadKeepsQtEventsFlowing) {
  bool timerFired = false;
  // A zero-delay timer fires only when Qt events are processed, and nothing but WaitFor runs them
  // before the check.
  QTimer::singleShot(0, [&] { timerFired = true; });
  TFuncThread worker([&](TThread&) {
    CallInMainThread([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  worker.Start();
  worker.WaitFor(); // serves the call and processes Qt events while it waits
  EXPECT_TRUE(timerFired);
}

TEST(QtPumpTest, UninstallingWhileWorkersQueueCalls) {
  // A worker's wake-up may be under way as the pump goes; it must not post to a freed pump.
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  auto work = [&](TThread&) {
    // Each worker queues calls without pause until told to stop, so calls are in flight at every
    // removal of the pump.
    while (!stop)
      CallInMainThread([&] { ++calls; });
  };
  TFuncThread first(work);
  TFuncThread second(work);
  first.Start();
  second.Start();
  for (int round = 0; round < 200; ++round) {
    UninstallQtMainThreadPump();
    CheckSynchronize(1);
    InstallQtMainThreadPump();
    // Lets the newly installed pump handle what was posted to it before the next round.
    QCoreApplication::processEvents();
  }
  stop = true;
  first.WaitFor();
  second.WaitFor();
  // At least one call must have gone through across the 200 rounds.
  EXPECT_GT(calls.load(), 0);
}

TEST(QtBitmapTest, ImageSharesTheBitmapsPixels) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf24bit);
  bitmap.SetSize(33, 2);
  QImage image = BitmapAsImage(bitmap);
  ASSERT_FALSE(image.isNull());
  image.setPixel(32, 1, qRgb(10, 20, 30));
  // Pixel 32 of row 1 at three bytes a pixel; the image writes straight into this memory, blue
  // byte first.
  const uint8_t* px = bitmap.ScanLine(1) + 32 * 3;
  EXPECT_EQ(px[0], 30); // blue first
  EXPECT_EQ(px[1], 20);
  EXPECT_EQ(px[2], 10);

  bitmap.SetPixelFormat(pf8bit);
  bitmap.ScanLine(0)[0] = 0x07; // all red in the libraries' 3:3:2 layout
  EXPECT_EQ(BitmapAsImage(bitmap).pixel(0, 0), qRgb(255, 0, 0));
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Installed before any test runs and removed after all of them.
  InstallQtMainThreadPump();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  UninstallQtMainThreadPump();
  return result;
}
