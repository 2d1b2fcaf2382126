// Many short batches with random thread counts, failing tasks, releases and stops at random
// moments: every task reports exactly once, the final event comes last, and nothing hangs.
#include "encoder/EncoderTestSupport.h"

#include <algorithm>
#include <atomic>
#include <random>

TEST_F(EncoderTest, ManyShortTasksWithRandomStops) {
  ErrorsExpected = true; // tasks without outputs fail on purpose
  // A fixed seed draws the same sequence of batches on every run, so a failing batch repeats; the
  // trace prints the seed with each failure.
  const unsigned seed = 20261216;
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Watch();
  int total = 0;
  int finished = 0, stopped = 0, failed = 0;
  // Batches are added until at least 240 tasks were queued in all; each batch holds 10 to 40
  // tasks, so the last one can carry the total past 240 (for example 230 + 25 = 255).
  for (int batch = 0; total < 240; ++batch) {
    const int tasks = std::uniform_int_distribution<int>(10, 40)(random);
    const int threads = std::uniform_int_distribution<int>(2, 4)(random);
    // 0: no stop, 1: Stop(true) later, 2: Stop(false) later, 3: Stop(true) from a handler
    const int stopKind = std::uniform_int_distribution<int>(0, 3)(random);
    const int stopAfterMs = std::uniform_int_distribution<int>(0, 150)(random);
    const bool release = random() % 2 == 0;
    // True for two of the three remainders of random() % 3, so about two batches in three deliver
    // events in the main thread.
    const bool mainThread = random() % 3 != 0;
    SCOPED_TRACE(testing::Message()
                 << "batch " << batch << ": " << tasks << " tasks, " << threads << " threads, stop "
                 << stopKind << " after " << stopAfterMs << " ms, release " << release
                 << ", main thread " << mainThread);
    Encoder->SetAutoReleaseTask(release);
    Encoder->SetTriggerEventInMainThread(mainThread);
    for (int i = 0; i < tasks; ++i) {
      // About one task in five gets no output and is expected to fail when it runs.
      const bool fails = random() % 5 == 0;
      // The index must equal i because ClearTasks at the end of every batch empties the list, so
      // each batch numbers its tasks from 0.
      ASSERT_EQ(Encoder->AddTask(Source(0.2, "64x48"), "-f lavfi"), i) << Encoder->LastErrMsg();
      if (!fails) {
        const std::string name = "b" + std::to_string(batch) + "_" + std::to_string(i) + ".mkv";
        ASSERT_EQ(Encoder->SetOutput(i, Path(name), "-c:v mpeg4 -y"), 0) << Encoder->LastErrMsg();
      }
    }
    std::atomic<int> overLimit{0};
    // A start seen while `threads` tasks are already converting counts as over the limit; the
    // count must stay zero for the batch.
    Encoder->OnStart = [&](TObject*, int ATaskIndex) {
      if (ConvertingCount() >= threads)
        ++overLimit;
      std::lock_guard lock(Lock);
      Starts.push_back(ATaskIndex);
    };
    std::atomic<int> delivered{0};
    // For stop kind 3 the third delivered termination stops the rest of the batch, but only when
    // events arrive in the main thread.
    OnTerminated = [&](const TTerminateInfo&) {
      if (stopKind == 3 && ++delivered == 3 && mainThread)
        Encoder->Stop(true);
    };

    Encoder->Start(threads);
    if (stopKind == 1 || stopKind == 2) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopAfterMs);
      // Pumps main-thread events with CheckSynchronize until the delay passes, so the stop lands
      // at a random point in the batch; the loop leaves early if the batch already ended.
      while (std::chrono::steady_clock::now() < until && !FinalSeen())
        CheckSynchronize(1);
      Encoder->Stop(stopKind == 1);
      if (stopKind == 1) {
        // After Stop(true) returns, no task may still be converting.
        EXPECT_EQ(ConvertingCount(), 0);
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }, 300)) << "the batch never ended";
    ExpectCompleteBatch(tasks);
    for (const auto& t : Seen()) {
      // Entries with a negative task index are not the end of a task and stay out of the tallies.
      if (t.TaskIndex < 0)
        continue;
      finished += t.Finished;
      failed += t.Exception;
      // A task that neither finished nor raised an exception counts as stopped.
      stopped += !t.Finished && !t.Exception;
    }
    EXPECT_EQ(overLimit, 0);
    std::vector<int> started = Started();
    std::sort(started.begin(), started.end());
    // After sorting, two equal neighbours mean one task index started twice.
    EXPECT_TRUE(std::adjacent_find(started.begin(), started.end()) == started.end())
        << "a task started twice";
    if (stopKind == 0) {
      // Only a batch without a stop has to start every task; a stop may leave queued tasks
      // unstarted.
      EXPECT_EQ(static_cast<int>(started.size()), tasks) << "a task was skipped";
    }
    if (release) {
      for (int i = 0; i < tasks; ++i) {
        // With auto release every task object is freed once it ends, leaving an empty slot at each
        // index.
        EXPECT_EQ(Encoder->FFmpegs(i), nullptr) << i;
      }
    }
    // The handler captures this iteration's locals by reference, so it is cleared before they go
    // out of scope.
    OnTerminated = nullptr;
    Encoder->ClearTasks();
    {
      std::lock_guard lock(Lock);
      // Emptied under the lock so the next batch's Seen and Started begin empty.
      Terminations.clear();
      Starts.clear();
    }
    total += tasks;
  }
  // The run covered every way a task can end.
  EXPECT_GT(finished, 0);
  EXPECT_GT(stopped, 0);
  EXPECT_GT(failed, 0);
  // The totals are written to the test report as properties.
  RecordProperty("finished", finished);
  RecordProperty("stopped", stopped);
  RecordProperty("failed", failed);
}
