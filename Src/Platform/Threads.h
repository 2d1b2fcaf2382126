// Threads and events with the behaviour the components rely on: suspended creation, priorities,
// self-freeing threads, a cooperative terminate flag, manual- and auto-reset events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The kernel's id of the calling thread (what log lines show).
uint32_t CurrentThreadID();

// For tests: the next ACount TThread::Start calls fail as if the system refused a new thread.
// Any thread.
void FailThreadCreations(int ACount);

enum TWaitResult { wrSignaled, wrTimeout };

// An event over a condition variable. Any thread may set, reset or wait.
class TEvent {
public:
  static constexpr uint32_t INFINITE = 0xFFFFFFFF;

  TEvent(bool AManualReset, bool AInitialState)
      : FManualReset(AManualReset), FState(AInitialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until the event is signalled or ATimeoutMs has passed; an auto-reset event is reset by
  // the wait that sees it signalled.
  TWaitResult WaitFor(uint32_t ATimeoutMs = INFINITE);
  bool IsSet() const;

private:
  const bool FManualReset;
  mutable std::mutex FMutex;
  std::condition_variable FCond;
  bool FState;
};

// The seven scheduling levels, mapped to nice values of the thread relative to the process's own:
// below normal adds 5, 10 or 19 (at most 19 in all); normal and above keep the process's value, so
// no thread runs above the program that started it.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// A worker thread with a virtual Execute. A thread is always constructed suspended (C++ cannot
// start a virtual Execute before the derived constructor has run); call Start, or create it running
// with TThread::Run<T>(args...).
//
// Thread rules: Start, Terminate, SetPriority and WaitFor may be called from any other thread.
// A thread with FreeOnTerminate deletes itself when Execute returns; nobody may touch it afterwards
// and WaitFor must not be used on it. A derived class whose Execute uses members of its own calls
// Close() first in its destructor, so the thread has ended before those members are destroyed.
// Start throws std::system_error when the system cannot create the thread.
class TThread {
public:
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  template <typename T, typename... Args> static T* Run(Args&&... AArgs) {
    T* thread = new T(std::forward<Args>(AArgs)...);
    thread->Start();
    return thread;
  }

  void Start();
  // Sets the flag Execute is expected to watch.
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  // Waits until Execute has returned. Called in the main thread, it keeps serving the main thread's
  // call queue and message hook, so a worker blocked in CallInMainThread can finish.
  void WaitFor();
  bool Finished() const { return FFinished.IsSet(); }
  bool Started() const { return FStarted; }

  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool AValue) { FFreeOnTerminate.store(AValue); }
  TThreadPriority Priority() const { return FPriority.load(); }
  void SetPriority(TThreadPriority AValue);
  uint32_t ThreadID() const { return FThreadID.load(); }

  // Runs in the thread after Execute (and before a self-freeing thread is deleted).
  std::function<void(TThread*)> OnTerminate;

protected:
  virtual void Execute() = 0;
  // Tells a running thread to end and joins it (owner's thread, from the destructor).
  void Close();

private:
  void ThreadProc(std::shared_ptr<TEvent> ALaunched);
  void ApplyPriority();

  std::thread FThread;
  bool FStarted = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<TThreadPriority> FPriority{tpNormal};
  std::atomic<uint32_t> FThreadID{0};
  TEvent FFinished{true, false};
};

// A thread that runs a function; the function gets the thread to watch Terminated().
class TFuncThread : public TThread {
public:
  explicit TFuncThread(std::function<void(TThread&)> AFunc) : FFunc(std::move(AFunc)) {}
  ~TFuncThread() override { Close(); }

protected:
  void Execute() override { FFunc(*this); }

private:
  std::function<void(TThread&)> FFunc;
};
