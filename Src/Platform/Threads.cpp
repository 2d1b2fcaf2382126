#include "Platform/Threads.h"

#include "Platform/MainThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace {
std::atomic<int> GFailCreations{0};
} // namespace

void FailThreadCreations(int ACount) {
  GFailCreations.store(ACount);
}

uint32_t CurrentThreadID() {
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

void TEvent::SetEvent() {
  // Notified under the lock: a waiter that wakes up may destroy the event at once.
  std::lock_guard lock(FMutex);
  FState = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard lock(FMutex);
  FState = false;
}

bool TEvent::IsSet() const {
  std::lock_guard lock(FMutex);
  return FState;
}

TWaitResult TEvent::WaitFor(uint32_t ATimeoutMs) {
  std::unique_lock lock(FMutex);
  if (ATimeoutMs == INFINITE)
    FCond.wait(lock, [this] { return FState; });
  else if (!FCond.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [this] { return FState; }))
    return wrTimeout;
  if (!FManualReset)
    FState = false;
  return wrSignaled;
}

TThread::TThread() = default;

TThread::~TThread() {
  Close();
}

void TThread::Close() {
  // A thread deleted by its owner while running is told to end and waited for.
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();
    } else {
      Terminate();
      WaitFor();
      FThread.join();
    }
  }
}

void TThread::Start() {
  if (FStarted)
    return;
  if (GFailCreations.load() > 0 && GFailCreations.fetch_sub(1) > 0)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread creation refused");
  // The thread may not use FThread before it is assigned; the gate is shared, because a
  // self-freeing thread can be gone before SetEvent has returned here.
  auto launched = std::make_shared<TEvent>(true, false);
  FThread = std::thread(&TThread::ThreadProc, this, launched);
  // Only a thread that exists counts as started (WaitFor waits for it).
  FStarted = true;
  launched->SetEvent();
}

void TThread::ThreadProc(std::shared_ptr<TEvent> ALaunched) {
  ALaunched->WaitFor();
  ALaunched.reset();
  FThreadID.store(CurrentThreadID());
  ApplyPriority();
  Execute();
  if (OnTerminate)
    OnTerminate(this);
  if (FFreeOnTerminate.load()) {
    FThread.detach();
    delete this;
    return;
  }
  FFinished.SetEvent();
}

void TThread::WaitFor() {
  if (!FStarted || FThread.get_id() == std::this_thread::get_id())
    return;
  if (IsMainThread()) {
    while (FFinished.WaitFor(10) == wrTimeout) {
      CheckSynchronize();
      ProcessMessages();
    }
  } else {
    FFinished.WaitFor();
  }
}

void TThread::SetPriority(TThreadPriority AValue) {
  FPriority.store(AValue);
  if (FThreadID.load() != 0)
    ApplyPriority();
}

void TThread::ApplyPriority() {
  // Steps from the process's own nice value (its main thread's, which `nice` set for the whole
  // program), never above it: a batch started with `nice -n 12` stays at 12 or lower, and one
  // started by root does not take the machine from everything else.
  static constexpr int step_of[] = {19, 10, 5, 0, -5, -10, -20};
  errno = 0;
  int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (base == -1 && errno != 0)
    base = 0;
  const int nice = std::clamp(base + step_of[FPriority.load()], base, 19);
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID.load()), nice);
}
