/*
 * Exercises the thread layer: TEvent in manual and auto-reset modes, and how TThread and
 * TFuncThread start, stop, free themselves, take priorities and fail to be created. It also tests
 * the queue through which workers run calls in the main thread. A worker's CallInMainThread blocks
 * until the main thread serves the queue, which it does in CheckSynchronize, while waiting for a
 * worker, or inside WaitUntil. PostToMainThread queues without blocking.
 */
#include "Platform/Threads.h"
#include "Platform/MainThread.h"
#include "common/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

TEST(EventTest, ManualAndAutoReset) {
  // The arguments are the reset mode and the initial state. This event is manual-reset and starts
  // unsignalled; the later one is auto-reset and starts signalled. A WaitFor of 0 only polls.
  TEvent manual(true, false);
  EXPECT_EQ(manual.WaitFor(20), wrTimeout);
  manual.SetEvent();
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), wrSignaled) << "a manual-reset event stays signalled";
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(0), wrTimeout);

  TEvent autoReset(false, true);
  EXPECT_EQ(autoReset.WaitFor(0), wrSignaled);
  EXPECT_EQ(autoReset.WaitFor(10), wrTimeout) << "the wait that saw it signalled reset it";
}

TEST(EventTest, WakesAWaitingThread) {
  TEvent event(false, false);
  std::atomic<bool> woke{false};
  TFuncThread waiter([&](TThread&) { woke = event.WaitFor(5000) == wrSignaled; });
  waiter.Start();
  std::this_thread::sleep_for(20ms);
  event.SetEvent();
  waiter.WaitFor();
  EXPECT_TRUE(woke);
}

TEST(ThreadTest, SuspendedUntilStartedAndWatchesTerminate) {
  std::atomic<int> rounds{0};
  TFuncThread thread([&](TThread& self) {
    while (!self.Terminated()) {
      ++rounds;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Without Start the function must not run, so after the sleep the counter is still 0.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rounds.load(), 0) << "a new thread does not run before Start";
  thread.Start();
  while (rounds.load() == 0)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(thread.Finished());
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_NE(thread.ThreadID(), CurrentThreadID());
}

TEST(ThreadTest, FreeOnTerminateDeletesItselfAfterOnTerminate) {
  // The flag is static because the object deletes itself, so nothing in it can be read afterwards.
  static std::atomic<bool> destroyed;
  destroyed = false;
  struct TSelfFreeing : TThread {
    ~TSelfFreeing() override { destroyed = true; }
    void Execute() override {}
  };
  TEvent terminated(true, false);
  auto* thread = new TSelfFreeing;
  thread->SetFreeOnTerminate(true);
  thread->OnTerminate = [&](TThread*) { terminated.SetEvent(); };
  thread->Start();
  ASSERT_EQ(terminated.WaitFor(5000), wrSignaled);
  // The deletion comes after OnTerminate, so the test polls for it rather than expecting it as
  // soon as the event is set.
  EXPECT_TRUE(Eventually([] { return destroyed.load(); }));
}

TEST(ThreadTest, PriorityBecomesTheThreadsNiceValue) {
  std::atomic<int> nice{-100};
  TEvent go(true, false);
  auto* thread = new TFuncThread([&](TThread&) {
    go.WaitFor();
    // On Linux the nice value belongs to each thread, so asking by thread id reads this thread's
    // own value.
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadID()));
  });
  thread->SetPriority(tpLower);
  thread->Start();
  // Set after Start, the new priority goes to the running thread. The worker reads its value only
  // once go is set, so it sees tpLowest.
  thread->SetPriority(tpLowest); // applied to the running thread
  go.SetEvent();
  thread->WaitFor();
  EXPECT_EQ(nice.load(), 10);
  EXPECT_EQ(thread->Priority(), tpLowest);
  delete thread;
}

// Started under `nice -n 12`, no thread of ours runs above 12, whatever priority it asks for. In
// a child process: a raised nice value cannot be taken back without privilege.
TEST(ThreadDeathTest, PriorityNeverRisesAboveTheProcesssNiceValue) {
  // The threadsafe style runs the child by re-executing the test binary, so the raised nice value
  // stays in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    // The main thread's value is the process's.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), 12) != 0)
      std::_Exit(2);
    const struct {
      TThreadPriority Priority;
      int Nice;
    } cases[] = {{tpIdle, 19},   {tpLowest, 19},  {tpLower, 17},       {tpNormal, 12},
                 {tpHigher, 12}, {tpHighest, 12}, {tpTimeCritical, 12}};
    int wrong = 0;
    for (const auto& c : cases) {
      std::atomic<int> nice{-100};
      TFuncThread thread([&](TThread&) {
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadID()));
      });
      thread.SetPriority(c.Priority);
      thread.Start();
      thread.WaitFor();
      if (nice.load() != c.Nice) {
        std::fprintf(stderr, "priority %d: nice %d, expected %d\n", static_cast<int>(c.Priority),
                     nice.load(), c.Nice);
        ++wrong;
      }
    }
    std::fflush(stderr);
    // _Exit ends the child without destructors or atexit handlers. The exit code carries the
    // result, so stderr is flushed first to keep the details.
    std::_Exit(wrong == 0 ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(MainThreadTest, WorkerReturnsOnlyAfterTheMainThreadRanTheCall) {
  ASSERT_TRUE(IsMainThread());
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  uint32_t ranIn = 0;
  TFuncThread worker([&](TThread&) {
    CallInMainThread([&] {
      ranIn = CurrentThreadID();
      ran = true;
    });
    returned = true;
  });
  worker.Start();
  // During the sleep the main thread serves no calls, so the worker must still be blocked inside
  // CallInMainThread.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "the call waits for the main thread";
  EXPECT_FALSE(ran);
  while (!returned)
    CheckSynchronize(10);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranIn, MainThreadID());
  worker.WaitFor();
}

TEST(MainThreadTest, WaitingForAWorkerServesItsCalls) {
  // The main thread waits for a worker that itself waits for the main thread.
  int calls = 0;
  TFuncThread worker([&](TThread&) {
    for (int i = 0; i < 3; ++i)
      CallInMainThread([&] { ++calls; });
  });
  worker.Start();
  // Waiting for the worker from the main thread serves its calls; otherwise each side would wait
  // on the other.
  worker.WaitFor();
  EXPECT_EQ(calls, 3);
}

TEST(MainThreadTest, RunsAtOnceInTheMainThreadAndPassesExceptionsBack) {
  bool ran = false;
  CallInMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);

  std::string caught;
  TFuncThread worker([&](TThread&) {
    try {
      // The exception thrown in the main thread comes back out of CallInMainThread in the worker.
      CallInMainThread([] { throw std::runtime_error("from the main thread"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
  });
  worker.Start();
  worker.WaitFor();
  EXPECT_EQ(caught, "from the main thread");
}

TEST(MainThreadTest, WakeHookIsToldAndWorkersDoNotServeTheQueue) {
  std::atomic<int> wakes{0};
  SetWakeMainThreadHook([&] { ++wakes; });
  bool checkedInWorker = true;
  TFuncThread worker([&](TThread&) {
    // In a worker, CheckSynchronize returns false: only the main thread serves the queue.
    checkedInWorker = CheckSynchronize(0);
    CallInMainThread([] {});
  });
  worker.Start();
  worker.WaitFor();
  SetWakeMainThreadHook(nullptr);
  EXPECT_FALSE(checkedInWorker);
  EXPECT_EQ(wakes.load(), 1);
}

TEST(ThreadTest, AnOwnerDeletingARunningThreadJoinsItBeforeItsFunctionIsDestroyed) {
  // The function's captured state must outlive the thread that runs it (a race the thread
  // sanitizer reports otherwise).
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> running{false};
    auto* thread = new TFuncThread([text = std::string(64, 'x'), &running](TThread& AThread) {
      size_t sum = 0;
      while (!AThread.Terminated()) {
        running = true;
        sum += text.size();
      }
      EXPECT_GT(sum, 0u);
    });
    thread->Start();
    while (!running)
      std::this_thread::yield();
    // The delete comes while the loop runs, so the destructor must stop and join the thread before
    // the captured string is destroyed.
    delete thread;
  }
}

TEST(ThreadTest, AThreadThatCannotBeCreatedThrowsAndIsNotWaitedFor) {
  TFuncThread thread([](TThread&) {});
  // The next thread creation fails, so Start throws instead of starting.
  FailThreadCreations(1);
  EXPECT_THROW(thread.Start(), std::system_error);
  EXPECT_FALSE(thread.Started());
  thread.WaitFor(); // returns: nothing was started
}

// Waiting without polling: a worker's change wakes the waiter, the main thread serves its queue
// while it waits, and a posted call runs at the main thread's next turn without anyone waiting.
TEST(MainThreadTest, WaitUntilWakesOnNotifyAndServesTheQueue) {
  std::atomic<bool> done{false};
  bool served = false;
  TFuncThread worker([&](TThread&) {
    CallInMainThread([&] { served = true; });
    done = true;
    NotifyWaiters();
  });
  worker.Start();
  // WaitUntil serves the worker's queued call while it waits, and NotifyWaiters wakes it to test
  // done again.
  WaitUntil([&] { return done.load(); });
  EXPECT_TRUE(served);
  worker.WaitFor();

  std::atomic<int> stage{0};
  TFuncThread other([&](TThread&) {
    // WaitUntil also works in a worker, woken by the main thread's NotifyWaiters once stage is 1.
    WaitUntil([&] { return stage.load() == 1; });
    stage = 2;
    NotifyWaiters();
  });
  other.Start();
  stage = 1;
  NotifyWaiters();
  WaitUntil([&] { return stage.load() == 2; });
  other.WaitFor();

  int posted = 0;
  TEvent handedOver(true, false);
  TFuncThread poster([&](TThread&) {
    PostToMainThread([&] { ++posted; });
    handedOver.SetEvent();
  });
  poster.Start();
  ASSERT_EQ(handedOver.WaitFor(60000), wrSignaled) << "posting does not wait for the main thread";
  EXPECT_EQ(posted, 0) << "nothing runs before the main thread's turn";
  CheckSynchronize();
  EXPECT_EQ(posted, 1);
  poster.WaitFor();
}
