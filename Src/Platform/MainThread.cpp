/*
 * Runs work on one designated main thread: workers queue calls under one lock, the main thread
 * drains them in CheckSynchronize or WaitUntil, and a waiting caller is released through a
 * condition variable. Synchronous calls live on the caller's stack and are marked Done; posted
 * calls are heap-allocated and deleted after running. A wake hook lets an event loop notice queued
 * work.
 */
#include "Platform/MainThread.h"

#include "Platform/Threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace {

// Done and Error are written by the main thread under the queue lock and read by the waiting
// caller after Served fires.
struct TSyncCall {
  const std::function<void()>* Method = nullptr;
  std::exception_ptr Error;
  bool Done = false;
  // A posted call owns its method and is freed once it has run; nobody waits for it.
  std::unique_ptr<std::function<void()>> Posted;
};

struct TSyncQueue {
  std::mutex Lock;
  std::condition_variable Queued;   // a call arrived (main thread waits on it)
  std::condition_variable Served;   // a call finished (workers wait on it)
  std::condition_variable Notified; // NotifyWaiters was called (WaitUntil outside the main thread)
  std::deque<TSyncCall*> Calls;
  uint64_t Notifications = 0;
  std::function<void()> WakeHook;
  std::function<void()> MessagesHook;
};

// Never destroyed: threads that outlive main (a logger's dispatch thread) may still use it at exit.
TSyncQueue& Queue() {
  static TSyncQueue* queue = new TSyncQueue;
  return *queue;
}

std::atomic<uint32_t> GMainThreadID{CurrentThreadID()};

} // namespace

bool IsMainThread() {
  return CurrentThreadID() == GMainThreadID.load();
}
uint32_t MainThreadID() {
  return GMainThreadID.load();
}
void SetMainThread() {
  GMainThreadID.store(CurrentThreadID());
}

void CallInMainThread(const std::function<void()>& AMethod) {
  if (IsMainThread()) {
    AMethod();
    return;
  }
  TSyncQueue& q = Queue();
  // The call sits on this stack frame, so this function must not return before Done is set.
  TSyncCall call;
  call.Method = &AMethod;
  std::function<void()> wake;
  {
    std::lock_guard lock(q.Lock);
    q.Calls.push_back(&call);
    wake = q.WakeHook;
  }
  q.Queued.notify_all();
  if (wake)
    wake();
  {
    std::unique_lock lock(q.Lock);
    q.Served.wait(lock, [&] { return call.Done; });
  }
  if (call.Error)
    std::rethrow_exception(call.Error);
}

namespace {

// Runs the queued calls (q.Lock held on entry and on return); true when one ran.
bool RunQueuedCalls(std::unique_lock<std::mutex>& ALock) {
  TSyncQueue& q = Queue();
  bool ran = false;
  while (!q.Calls.empty()) {
    TSyncCall* call = q.Calls.front();
    q.Calls.pop_front();
    // The lock is released while the method runs so other threads can queue calls and the method
    // may itself queue or notify.
    ALock.unlock();
    try {
      (*call->Method)();
    } catch (...) {
      call->Error = std::current_exception();
    }
    ran = true;
    ALock.lock();
    // A posted call's exception is dropped with it, as nobody waits to rethrow it.
    if (call->Posted) {
      delete call;
      continue;
    }
    call->Done = true;
    q.Served.notify_all();
  }
  return ran;
}

} // namespace

bool CheckSynchronize(uint32_t ATimeoutMs) {
  if (!IsMainThread())
    return false;
  TSyncQueue& q = Queue();
  std::unique_lock lock(q.Lock);
  // With a zero timeout it only drains what is already queued.
  if (q.Calls.empty() && ATimeoutMs > 0)
    q.Queued.wait_for(lock, std::chrono::milliseconds(ATimeoutMs),
                      [&] { return !q.Calls.empty(); });
  return RunQueuedCalls(lock);
}

void WaitUntil(const std::function<bool()>& APredicate) {
  TSyncQueue& q = Queue();
  const bool main = IsMainThread();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(q.Lock);
      // Notifications is read before the predicate so a NotifyWaiters between the check and the
      // wait still wakes this loop.
      seen = q.Notifications;
    }
    if (APredicate())
      return;
    std::unique_lock lock(q.Lock);
    if (main) {
      // The main thread runs queued calls while waiting, so a worker blocked in CallInMainThread
      // cannot deadlock it.
      q.Queued.wait(lock, [&] { return !q.Calls.empty() || q.Notifications != seen; });
      RunQueuedCalls(lock);
    } else {
      q.Notified.wait(lock, [&] { return q.Notifications != seen; });
    }
  }
}

void NotifyWaiters() {
  TSyncQueue& q = Queue();
  {
    std::lock_guard lock(q.Lock);
    // Counting notifications rather than using a flag lets every waiter tell a new one from an old
    // one.
    ++q.Notifications;
  }
  q.Queued.notify_all();
  q.Notified.notify_all();
}

void PostToMainThread(std::function<void()> AMethod) {
  TSyncQueue& q = Queue();
  auto* call = new TSyncCall;
  call->Posted = std::make_unique<std::function<void()>>(std::move(AMethod));
  call->Method = call->Posted.get();
  std::function<void()> wake;
  {
    std::lock_guard lock(q.Lock);
    q.Calls.push_back(call);
    wake = q.WakeHook;
  }
  q.Queued.notify_all();
  if (wake)
    wake();
}

void SetWakeMainThreadHook(std::function<void()> AHook) {
  TSyncQueue& q = Queue();
  std::lock_guard lock(q.Lock);
  q.WakeHook = std::move(AHook);
}

void SetProcessMessagesHook(std::function<void()> AHook) {
  TSyncQueue& q = Queue();
  std::lock_guard lock(q.Lock);
  q.MessagesHook = std::move(AHook);
}

void ProcessMessages() {
  std::function<void()> hook;
  {
    TSyncQueue& q = Queue();
    std::lock_guard lock(q.Lock);
    hook = q.MessagesHook;
  }
  if (hook)
    hook();
}
