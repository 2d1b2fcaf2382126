// Waiting in a test until something holds. The bound is generous: a loaded machine makes a test
// slower, never wrong. Each round the waiting thread takes a turn: by default the main thread
// serves its call queue and the application's messages, so workers waiting for it go on, and
// another thread sleeps a moment; ATurn replaces that (a Qt test runs its event loop).
#pragma once

#include "Platform/MainThread.h"

#include <chrono>
#include <functional>
#include <thread>

// The sanitizers make the media work several times slower (the thread sanitizer most); a bound
// on waiting grows with them.
constexpr int SanitizerSlowdown() {
#if defined(__SANITIZE_THREAD__)
  return 8;
#elif defined(__SANITIZE_ADDRESS__)
  return 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return 8;
#elif __has_feature(address_sanitizer)
  return 3;
#else
  return 1;
#endif
#else
  return 1;
#endif
}

template <typename F>
bool Eventually(F&& ACondition, std::chrono::milliseconds ATimeout = std::chrono::seconds(60),
                const std::function<void()>& ATurn = nullptr) {
  const auto end = std::chrono::steady_clock::now() + ATimeout * SanitizerSlowdown();
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    if (ATurn) {
      ATurn();
    } else if (IsMainThread()) {
      CheckSynchronize(2);
      ProcessMessages();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}
