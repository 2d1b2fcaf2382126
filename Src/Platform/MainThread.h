// The main thread's call queue. Worker threads hand calls to the main thread and wait for them; the
// main thread runs them when it calls CheckSynchronize. The owner of the main thread learns that
// calls are waiting through the wake-up hook (a GUI posts an event, a headless program simply calls
// CheckSynchronize in its wait loop).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

// The main thread is the one that first initialised the library (the one running static
// initialisation), unless a program names another one with SetMainThread before any worker starts.
bool IsMainThread();
uint32_t MainThreadID();
void SetMainThread();

// Runs AMethod in the main thread and returns when it has run. In the main thread it runs at once.
// An exception thrown by AMethod is raised again in the caller's thread.
void CallInMainThread(const std::function<void()>& AMethod);

// Main thread only: runs every queued call; waits up to ATimeoutMs for the first one when none is
// queued. Returns true when at least one call ran. Elsewhere it returns false at once.
bool CheckSynchronize(uint32_t ATimeoutMs = 0);

// Waits until APredicate holds, testing it again each time NotifyWaiters is called; in the main
// thread the queued calls keep running meanwhile (and the predicate is tested after them). Any
// thread; no polling.
void WaitUntil(const std::function<bool()>& APredicate);
// Wakes every WaitUntil to test its predicate again: call it after changing what one may wait on.
void NotifyWaiters();

// Runs AMethod in the main thread at its next CheckSynchronize, without waiting for it; in the main
// thread too. For work that must not be lost when no thread of its own can be made for it.
void PostToMainThread(std::function<void()> AMethod);

// Called (in the worker's thread) whenever a call has been queued for the main thread.
void SetWakeMainThreadHook(std::function<void()> AHook);

// What the main thread does to keep its user interface alive while it waits for workers.
void SetProcessMessagesHook(std::function<void()> AHook);
void ProcessMessages();

// Locks AMutex. In the main thread the queued calls keep running while it waits, so a worker that
// holds AMutex and waits for the main thread can finish. Any thread.
template <typename TMutex> std::unique_lock<TMutex> LockServingMainThread(TMutex& AMutex) {
  if (!IsMainThread())
    return std::unique_lock<TMutex>(AMutex);
  std::unique_lock<TMutex> lock(AMutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    CheckSynchronize(1);
    lock.try_lock();
  }
  return lock;
}
