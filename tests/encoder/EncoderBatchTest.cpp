// Running batches of real tasks: without threads, with a limited number of threads, stopping,
// pausing and stepping, releasing tasks, and the order of the termination events.
#include "encoder/EncoderTestSupport.h"

#include "common/HangGuard.h"
#include "common/MediaProbe.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Serves the main-thread queue for a while.
void Serve(std::chrono::milliseconds ATime) {
  const auto until = std::chrono::steady_clock::now() + ATime;
  while (std::chrono::steady_clock::now() < until)
    CheckSynchronize(5);
}

// True once the recorded progress stays unchanged for a while (tried for some seconds): tasks at
// -re report a new picture every 40 ms while they run.
bool Settles(const std::map<int, int>& AFrames) {
  for (int attempt = 0; attempt < 25; ++attempt) {
    const auto before = AFrames;
    Serve(400ms);
    if (before == AFrames)
      return true;
  }
  return false;
}

} // namespace

TEST_F(EncoderTest, WithoutThreadsEverythingRunsInTheCallerAndStartReturnsAfterTheFinalEvent) {
  for (int count : {0, -1, -5}) {
    SCOPED_TRACE(count);
    Watch();
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(AddClipTask("t" + std::to_string(i), 1), i);
    std::vector<uint32_t> startThreads;
    Encoder->OnStart = [&](TObject*, int ATaskIndex) {
      startThreads.push_back(CurrentThreadID());
      Starts.push_back(ATaskIndex);
      EXPECT_EQ(ConvertingCount(), 0) << "one task at a time";
    };
    Encoder->Start(count);
    // No serving of the queue needed: everything happened inside Start.
    ASSERT_TRUE(FinalSeen());
    ExpectCompleteBatch(3);
    EXPECT_EQ(Started(), (std::vector<int>{0, 1, 2}));
    for (uint32_t id : startThreads)
      EXPECT_EQ(id, MainThread);
    const auto seen = Seen();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(seen[i].TaskIndex, i) << "in list order";
      EXPECT_TRUE(seen[i].Finished);
      EXPECT_FALSE(seen[i].Exception);
      EXPECT_EQ(seen[i].Thread, MainThread);
      EXPECT_TRUE(seen[i].TaskPresent) << "a batch without threads never releases tasks";
    }
    EXPECT_EQ(seen.back().Thread, MainThread);
    for (int i = 0; i < 3; ++i) {
      const TProbedFile probe = ProbeMedia(Path("t" + std::to_string(i) + ".mkv"));
      ASSERT_TRUE(probe.Error.empty()) << probe.Error;
      ASSERT_NE(probe.First(AVMEDIA_TYPE_VIDEO), nullptr);
      EXPECT_EQ(probe.First(AVMEDIA_TYPE_VIDEO)->Frames, 25);
    }
    EXPECT_TRUE(Encoder->Terminated());
    Encoder->ClearTasks();
    Terminations.clear();
    Starts.clear();
  }
}

TEST_F(EncoderTest, ThreadsAreLimitedAndEventsArriveInTheMainThread) {
  struct TCase {
    int Threads;
    int Tasks;
  };
  for (const TCase c : {TCase{2, 5}, TCase{10, 3}, TCase{1, 3}}) {
    SCOPED_TRACE(testing::Message() << "Start(" << c.Threads << ") with " << c.Tasks);
    Watch();
    for (int i = 0; i < c.Tasks; ++i)
      ASSERT_EQ(AddClipTask("p" + std::to_string(i), 2, "", "-c:v mpeg4 -s 320x240 -y"), i);
    const int limit = std::min(c.Threads, c.Tasks);
    std::atomic<int> most{0};
    std::atomic<int> overLimit{0};
    Encoder->OnStart = [&](TObject*, int ATaskIndex) {
      // The task that ended has stopped converting before its successor starts.
      if (ConvertingCount() >= limit)
        ++overLimit;
      std::lock_guard lock(Lock);
      Starts.push_back(ATaskIndex);
    };
    Encoder->Start(c.Threads);
    EXPECT_EQ(static_cast<int>(Started().size()), limit)
        << "Start itself starts as many tasks as it has places";
    ASSERT_TRUE(WaitUntil([&] {
      most = std::max(most.load(), ConvertingCount());
      return FinalSeen();
    }));
    EXPECT_LE(most, limit);
    EXPECT_EQ(overLimit, 0);
    ExpectCompleteBatch(c.Tasks);
    std::vector<int> started = Started();
    std::sort(started.begin(), started.end());
    std::vector<int> all(c.Tasks);
    for (int i = 0; i < c.Tasks; ++i)
      all[i] = i;
    EXPECT_EQ(started, all) << "every task started once";
    for (const auto& t : Seen()) {
      EXPECT_EQ(t.Thread, MainThread);
      EXPECT_TRUE(t.Finished) << t.TaskIndex << ": " << t.ExceptionMsg;
    }
    for (int i = 0; i < c.Tasks; ++i) {
      const TProbedFile probe = ProbeMedia(Path("p" + std::to_string(i) + ".mkv"));
      ASSERT_TRUE(probe.Error.empty()) << probe.Error;
      EXPECT_EQ(probe.First(AVMEDIA_TYPE_VIDEO)->Frames, 50);
      EXPECT_EQ(probe.First(AVMEDIA_TYPE_VIDEO)->Width, 320);
    }
    Encoder->ClearTasks();
    Terminations.clear();
    Starts.clear();
  }
}

// Tasks without an output end inside StartConvert, so the scheduler is re-entered from within
// itself; no task may start twice or be skipped, with or without threads.
TEST_F(EncoderTest, TasksThatFailAtOnceNeitherRepeatNorSkipOthers) {
  ErrorsExpected = true;
  const bool hasOutput[] = {false, true, false, false, true, false};
  const int n = static_cast<int>(std::size(hasOutput));
  for (int threads : {0, 1, 2, 3}) {
    SCOPED_TRACE(threads);
    Watch();
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(AddClipTask("f" + std::to_string(i), 0.4, "", hasOutput[i] ? "-c:v mpeg4 -y" : ""),
                i);
    Encoder->Start(threads);
    ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
    ExpectCompleteBatch(n);
    std::vector<int> started = Started();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (const auto& t : Seen()) {
      if (t.TaskIndex < 0)
        continue;
      EXPECT_EQ(t.Finished, hasOutput[t.TaskIndex]) << t.TaskIndex;
      EXPECT_EQ(t.Exception, !hasOutput[t.TaskIndex]) << t.TaskIndex;
      if (!hasOutput[t.TaskIndex]) {
        EXPECT_EQ(t.ExceptionMsg, "At least one output file must be specified");
      }
    }
    Encoder->ClearTasks();
    Terminations.clear();
    Starts.clear();
  }
}

TEST_F(EncoderTest, EmptySlotsAndEmptyListsStillEndTheBatch) {
  for (int threads : {0, 2}) {
    SCOPED_TRACE(threads);
    Watch();
    Encoder->Start(threads);
    ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
    EXPECT_EQ(Seen().size(), 1u) << "an empty list ends at once";
    EXPECT_TRUE(Encoder->Terminated());
    Encoder->ClearTasks();
    Terminations.clear();

    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(AddClipTask("e" + std::to_string(i), 0.4), i);
    delete Encoder->FFmpegs(1);
    delete Encoder->FFmpegs(3);
    Encoder->Start(threads);
    ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
    const auto seen = Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back().TaskIndex, -1);
    std::vector<int> reported = {seen[0].TaskIndex, seen[1].TaskIndex};
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<int>{0, 2}));
    Encoder->ClearTasks();
    Terminations.clear();
    Starts.clear();
  }
}

TEST_F(EncoderTest, StopReportsEveryUnfinishedTaskThenTheFinalEvent) {
  for (int threads : {2, 0}) {
    SCOPED_TRACE(threads);
    Watch();
    Encoder->SetProgressInterval(10);
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(AddClipTask("s" + std::to_string(i), 20, "-re"), i);
    std::atomic<int> progressed{0};
    Encoder->OnProgress = [&](TObject*, PProgressInfo AInfo) {
      if (AInfo->FrameNumber > 2)
        ++progressed;
      // Without threads the only way in is a handler of the running task.
      if (threads == 0 && AInfo->FrameNumber > 2)
        Encoder->Stop(true);
    };
    Encoder->Start(threads);
    if (threads > 0) {
      ASSERT_TRUE(WaitUntil([&] { return ConvertingCount() == 2 && progressed > 0; }));
      Encoder->Stop(true);
      EXPECT_EQ(ConvertingCount(), 0) << "Stop(true) returns after the conversions ended";
      ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
    } else {
      EXPECT_TRUE(FinalSeen()) << "Start without threads returns after the final event";
    }
    ExpectCompleteBatch(5);
    for (const auto& t : Seen()) {
      EXPECT_EQ(t.Thread, MainThread);
      if (t.TaskIndex >= 0) {
        EXPECT_FALSE(t.Finished) << t.TaskIndex;
        EXPECT_FALSE(t.Exception) << t.TaskIndex << ": " << t.ExceptionMsg;
      }
    }
    EXPECT_EQ(static_cast<int>(Started().size()), threads > 0 ? 2 : 1)
        << "no task starts after Stop";
    Encoder->OnProgress = nullptr;
    Encoder->ClearTasks();
    Terminations.clear();
    Starts.clear();
  }
}

TEST_F(EncoderTest, PauseResumeAndStepActOnEveryRunningTask) {
  Watch();
  Encoder->SetProgressInterval(10);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(AddClipTask("q" + std::to_string(i), 30, "-re"), i);
  std::map<int, int> frames;
  Encoder->OnProgress = [&](TObject*, PProgressInfo AInfo) {
    frames[AInfo->TaskIndex] = std::max(frames[AInfo->TaskIndex], AInfo->FrameNumber);
  };
  // Before a batch these do nothing.
  Encoder->Pause();
  Encoder->Step();
  EXPECT_FALSE(Encoder->Paused());
  EXPECT_FALSE(Encoder->Stepped());

  Encoder->Start(2);
  ASSERT_TRUE(WaitUntil([&] { return frames[0] > 2 && frames[1] > 2; }));
  // Progress stops once the step under way completes; a running task changes it every picture.
  auto still = [&] { return Settles(frames); };

  Encoder->Pause();
  EXPECT_TRUE(Encoder->Paused());
  EXPECT_TRUE(still()) << "paused tasks make no progress";
  Encoder->Pause();
  EXPECT_TRUE(Encoder->Paused()) << "a second Pause changes nothing";
  EXPECT_FALSE(Encoder->Stepped());

  const auto beforeStep = frames;
  Encoder->Step();
  EXPECT_TRUE(Encoder->Stepped());
  EXPECT_FALSE(Encoder->Paused());
  ASSERT_TRUE(
      WaitUntil([&] { return frames[0] > beforeStep.at(0) && frames[1] > beforeStep.at(1); }, 20));
  EXPECT_TRUE(still()) << "a step stops again after the next picture";
  EXPECT_LE(frames[0], beforeStep.at(0) + 3);
  Encoder->Pause();
  EXPECT_FALSE(Encoder->Paused()) << "Pause is ignored while stepping";

  Encoder->Resume();
  EXPECT_FALSE(Encoder->Paused());
  EXPECT_FALSE(Encoder->Stepped());
  const auto beforeResume = frames;
  ASSERT_TRUE(WaitUntil([&] { return frames[0] > beforeResume.at(0) + 5; }, 20))
      << "Resume after Step runs normally again";
  EXPECT_EQ(Started(), (std::vector<int>{0, 1}));

  Encoder->Stop(true);
  ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
  ExpectCompleteBatch(3);
}

TEST_F(EncoderTest, AutoReleaseEmptiesSlotsAfterDelivery) {
  for (bool mainThread : {true, false}) {
    SCOPED_TRACE(mainThread);
    Watch();
    Encoder->SetAutoReleaseTask(true);
    Encoder->SetTriggerEventInMainThread(mainThread);
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(AddClipTask("a" + std::to_string(i), 0.4), i);
    Encoder->Start(2);
    ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
    ExpectCompleteBatch(4);
    for (const auto& t : Seen()) {
      if (t.TaskIndex >= 0) {
        EXPECT_TRUE(t.TaskPresent) << "the task still exists inside its handler";
        EXPECT_TRUE(t.Finished);
      }
      if (mainThread)
        EXPECT_EQ(t.Thread, MainThread);
      else
        EXPECT_NE(t.Thread, MainThread);
    }
    // The final event comes after every release.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Encoder->FFmpegs(i), nullptr) << i;
      EXPECT_EQ(Encoder->InputCount(i), -1) << i;
      EXPECT_EQ(Encoder->InputOptions(i, 0).FileName, "") << i;
    }
    EXPECT_EQ(Encoder->TasksCount(), 4) << "released tasks leave empty slots";
    Encoder->ClearTasks();
    Terminations.clear();
    Starts.clear();
  }
}

TEST_F(EncoderTest, DestroyingARunningEncoderStopsEverything) {
  Watch();
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(AddClipTask("d" + std::to_string(i), 20, "-re"), i);
  Encoder->Start(2);
  ASSERT_TRUE(WaitUntil([&] { return ConvertingCount() == 2; }));
  Encoder.reset();
  EXPECT_FALSE(FinalSeen()) << "no events once destruction began";
}

// Deliveries of task ends overlap when handlers run outside the main thread; a slow one must still
// come before the final event.
TEST_F(EncoderTest, FinalEventWaitsForEverySlowerDelivery) {
  Watch();
  Encoder->SetTriggerEventInMainThread(false);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(AddClipTask("o" + std::to_string(i), 0.4), i);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  OnTerminated = [&](const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex < 0)
      return;
    const int now = ++inside;
    most = std::max(most.load(), now);
    // The first tasks' handlers are the slow ones.
    std::this_thread::sleep_for(AInfo.TaskIndex < 2 ? 400ms : 10ms);
    --inside;
  };
  Encoder->Start(4);
  ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
  ExpectCompleteBatch(4);
  EXPECT_GT(most, 1) << "the deliveries did overlap";
  for (const auto& t : Seen())
    EXPECT_NE(t.Thread, MainThread);
}

// A task started while the list stands stepped (or paused) joins the others instead of running
// freely. An audio-only task never completes a step, so it ends and hands its place on.
TEST_F(EncoderTest, ATaskStartedWhileSteppedStepsToo) {
  Watch();
  Encoder->SetProgressInterval(10);
  ASSERT_EQ(Encoder->AddTask("sine=frequency=440:duration=0.6", "-f lavfi -re"), 0);
  ASSERT_EQ(Encoder->SetOutput(0, Path("tone.mka"), "-c:a aac -y"), 0) << Encoder->LastErrMsg();
  ASSERT_EQ(AddClipTask("pictures", 20, "-re"), 1);
  std::map<int, int> frames;
  Encoder->OnProgress = [&](TObject*, PProgressInfo AInfo) {
    frames[AInfo->TaskIndex] = std::max(frames[AInfo->TaskIndex], AInfo->FrameNumber);
  };
  Encoder->Start(1);
  ASSERT_TRUE(WaitUntil([&] { return ConvertingCount() == 1; }));
  Encoder->Step();
  ASSERT_TRUE(WaitUntil([&] { return Started().size() == 2; }, 30));
  EXPECT_TRUE(Settles(frames));
  EXPECT_LE(frames[1], 3) << "the new task stopped after its first pictures";
  EXPECT_TRUE(Encoder->Stepped());
  Encoder->Resume();
  ASSERT_TRUE(WaitUntil([&] { return frames[1] > 8; }, 20));
  Encoder->Stop(true);
  ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
  ExpectCompleteBatch(2);
  EXPECT_TRUE(Seen()[0].Finished) << "the audio-only task ran to its end";
}

// A handler of OnStart that stops the list: the task being started is stopped like the others
// and reports once; nothing waits for itself.
TEST_F(EncoderTest, StopFromInsideOnStart) {
  for (int threads : {0, 1, 2}) {
    SCOPED_TRACE(threads);
    Watch();
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(AddClipTask("h" + std::to_string(i), 0.4), i);
    Encoder->OnStart = [&](TObject*, int ATaskIndex) {
      {
        std::lock_guard lock(Lock);
        Starts.push_back(ATaskIndex);
      }
      if (ATaskIndex == 2)
        Encoder->Stop(true);
    };
    Encoder->Start(threads);
    ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
    ExpectCompleteBatch(5);
    for (const auto& t : Seen())
      if (t.TaskIndex >= 2) {
        EXPECT_FALSE(t.Finished) << t.TaskIndex;
      }
    EXPECT_EQ(ConvertingCount(), 0);
    Encoder->ClearTasks();
    Terminations.clear();
    Starts.clear();
  }
}

// A batch without threads occupies the thread that started it; a Stop from another thread (a
// signal handler of a command-line program, say) still ends it.
TEST_F(EncoderTest, AnotherThreadStopsABatchWithoutThreads) {
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait);
    Watch();
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(AddClipTask("x" + std::to_string(i), 20, "-re"), i);
    std::atomic<bool> stopped{false};
    TFuncThread stopper([&](TThread&) {
      while (ConvertingCount() == 0)
        std::this_thread::sleep_for(5ms);
      Encoder->Stop(wait);
      stopped = true;
    });
    stopper.Start();
    Encoder->Start(0);
    EXPECT_TRUE(FinalSeen()) << "Start returns after the final event";
    stopper.WaitFor();
    EXPECT_TRUE(stopped);
    ExpectCompleteBatch(4);
    for (const auto& t : Seen()) {
      EXPECT_EQ(t.Thread, MainThread);
      if (t.TaskIndex >= 0) {
        EXPECT_FALSE(t.Finished) << t.TaskIndex;
      }
    }
    EXPECT_EQ(Started(), (std::vector<int>{0}));
    Encoder->ClearTasks();
    Terminations.clear();
    Starts.clear();
  }
}

TEST_F(EncoderTest, HandlersPausingAndResumingWhileTheMainThreadStopsAndWaits) {
  // Progress handlers in the conversion threads call back into the encoder while the main thread
  // is inside Stop(true).
  THangGuard guard("Stop(true) against handlers calling Pause and Resume", 120);
  Watch();
  Encoder->SetTriggerEventInMainThread(false);
  Encoder->SetProgressInterval(10);
  for (int i = 0; i < 3; ++i)
    AddClipTask("t" + std::to_string(i), 30, "-re");
  std::atomic<int> calls{0};
  Encoder->OnProgress = [&](TObject*, PProgressInfo) {
    ++calls;
    Encoder->Pause();
    std::this_thread::sleep_for(2ms);
    Encoder->Resume();
    Encoder->Step();
    Encoder->Resume();
    Encoder->Stop(false);
  };
  Encoder->Start(3);
  ASSERT_TRUE(WaitUntil([&] { return calls >= 3; }, 60));
  Encoder->Stop(true);
  EXPECT_EQ(ConvertingCount(), 0);
  ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }, 60));
  ExpectCompleteBatch(3);
}

TEST_F(EncoderTest, PauseFromAnotherThreadDuringABatchWithoutThreads) {
  THangGuard guard("Pause during Start(0)", 120);
  Watch();
  AddClipTask("a", 30, "-re");
  std::atomic<int> progress{0};
  Encoder->SetProgressInterval(10);
  Encoder->OnProgress = [&](TObject*, PProgressInfo) { ++progress; };
  std::atomic<bool> pausedWhileWorking{false};
  std::atomic<bool> steppedWhileWorking{false};
  std::thread controller([&] {
    while (progress < 2)
      std::this_thread::sleep_for(1ms);
    Encoder->Pause(); // returned while the batch still runs
    pausedWhileWorking = Encoder->Working() && Encoder->Paused();
    Encoder->Step();
    steppedWhileWorking = Encoder->Working() && Encoder->Stepped();
    Encoder->Resume();
    Encoder->Stop(false);
  });
  Encoder->Start(0);
  controller.join();
  EXPECT_TRUE(pausedWhileWorking);
  EXPECT_TRUE(steppedWhileWorking);
  ExpectCompleteBatch(1);
  EXPECT_FALSE(Seen()[0].Finished) << "stopped long before its end";
}

// When no thread can be made to deliver a task's end, the main thread delivers it: the batch still
// reports every task once and then its end.
TEST_F(EncoderTest, AnEndIsDeliveredEvenWithoutAThreadForIt) {
  Watch();
  ASSERT_EQ(AddClipTask("n0", 1, "-re"), 0);
  Encoder->Start(1);
  ASSERT_TRUE(WaitUntil([&] { return ConvertingCount() == 1; }));
  // The next thread asked for is the one that would deliver the task's end.
  FailThreadCreations(1);
  ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
  FailThreadCreations(0);
  ExpectCompleteBatch(1);
  EXPECT_TRUE(Seen().front().Finished);
}
