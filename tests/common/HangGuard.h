// Ends the test program with a message when a sequence that used to deadlock does not finish in
// time, so a returning deadlock fails the test instead of hanging the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class THangGuard {
public:
  THangGuard(std::string AWhat, int ASeconds) : FWhat(std::move(AWhat)) {
    FThread = std::thread([this, ASeconds] {
      std::unique_lock lock(FLock);
      if (!FDone.wait_for(lock, std::chrono::seconds(ASeconds), [this] { return FFinished; })) {
        std::fprintf(stderr, "HANG: %s did not finish within %d s\n", FWhat.c_str(), ASeconds);
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~THangGuard() {
    {
      std::lock_guard lock(FLock);
      FFinished = true;
    }
    FDone.notify_all();
    FThread.join();
  }
  THangGuard(const THangGuard&) = delete;
  THangGuard& operator=(const THangGuard&) = delete;

private:
  std::string FWhat;
  std::mutex FLock;
  std::condition_variable FDone;
  bool FFinished = false;
  std::thread FThread;
};
