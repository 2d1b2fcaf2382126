#include "Platform/MainThread.h"

#include "Platform/Threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace {

struct TSyncCall {
  const std::function<void()>* Method;
  std::exception_ptr Error;
  bool Done = false;
};

struct TSyncQueue {
  std::mutex Lock;
  std::condition_variable Queued; // a call arrived (main thread waits on it)
  std::condition_variable Served; // a call finished (workers wait on it)
  std::deque<TSyncCall*> Calls;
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
  TSyncCall call{&AMethod, nullptr};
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

bool CheckSynchronize(uint32_t ATimeoutMs) {
  if (!IsMainThread())
    return false;
  TSyncQueue& q = Queue();
  std::unique_lock lock(q.Lock);
  if (q.Calls.empty() && ATimeoutMs > 0)
    q.Queued.wait_for(lock, std::chrono::milliseconds(ATimeoutMs),
                      [&] { return !q.Calls.empty(); });
  bool ran = false;
  while (!q.Calls.empty()) {
    TSyncCall* call = q.Calls.front();
    q.Calls.pop_front();
    lock.unlock();
    try {
      (*call->Method)();
    } catch (...) {
      call->Error = std::current_exception();
    }
    ran = true;
    lock.lock();
    call->Done = true;
    q.Served.notify_all();
  }
  return ran;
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
