// Waiting in a test until something holds. The bound is generous: a loaded machine makes a test
// slower, never wrong. The main thread keeps serving its call queue and the application's messages
// meanwhile, so workers waiting for it go on.
#pragma once

#include "Platform/MainThread.h"

#include <chrono>
#include <thread>

template <typename F>
bool Eventually(F&& ACondition, std::chrono::milliseconds ATimeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + ATimeout;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    if (IsMainThread()) {
      CheckSynchronize(2);
      ProcessMessages();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}
