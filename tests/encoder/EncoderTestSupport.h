// An encoder with a recording logger, a folder of its own, and a record of every start and
// termination event with the thread it arrived in. The main-thread queue is served while a test
// waits.
#pragma once

#include "FFEncode.h"
#include "FFLog.h"
#include "Platform/MainThread.h"
#include "common/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

struct TSeenTermination {
  int TaskIndex;
  bool Finished;
  bool Exception;
  std::string ExceptionMsg;
  uint32_t Thread;
  // Slot state at delivery: the task still exists inside the handler.
  bool TaskPresent;
};

class EncoderTest : public ::testing::Test {
protected:
  void SetUp() override {
    Logger = std::make_unique<TZERararu>();
    Logger->SetActive(true);
    Logger->SetLogLevel(llError);
    Logger->SetLogFlags(LOG_FLAG_PRINT_LEVEL);
    Logger->SetLogToFile(false);
    Logger->SetLogFile("");
    Logger->SetSynchronous(true);
    Logger->SetTriggerEventInMainThread(false);
    Logger->SetOnLog([this](TObject*, int, TLogLevel ALevel, const std::string& AMsg) {
      std::lock_guard lock(Lock);
      if (ALevel >= llPanic && ALevel <= llError)
        Errors.push_back(AMsg);
    });
    Dir = std::filesystem::temp_directory_path() /
          ("encoder_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Dir);
    Encoder = std::make_unique<TZIRuvavuv>();
    ASSERT_TRUE(Encoder->LoadAVLib(""));
    MainThread = CurrentThreadID();
  }

  void TearDown() override {
    Encoder.reset();
    if (!ErrorsExpected) {
      std::lock_guard lock(Lock);
      for (const std::string& line : Errors)
        ADD_FAILURE() << "unexpected error logged: " << line;
    }
    Logger.reset();
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }

  std::string Path(const std::string& AName) const { return (Dir / AName).string(); }

  static std::string Source(double ASeconds, const std::string& ASize = "160x120") {
    return Format("testsrc=size=%s:rate=25:duration=%g", ASize.c_str(), ASeconds);
  }

  // A task reading a generated picture source; AInput may add -re for a task that takes real
  // time. With AOutput empty the task has no output and ends at once when started.
  int AddClipTask(const std::string& AName, double ASeconds, const std::string& AInput = "",
                  const std::string& AOutput = "-c:v mpeg4 -y") {
    const int index = Encoder->AddTask(Source(ASeconds), "-f lavfi " + AInput);
    EXPECT_GE(index, 0) << Encoder->LastErrMsg();
    if (index >= 0 && !AOutput.empty()) {
      EXPECT_GE(Encoder->SetOutput(index, Path(AName + ".mkv"), AOutput), 0)
          << Encoder->LastErrMsg();
    }
    return index;
  }

  // Records start and termination events.
  void Watch() {
    Encoder->OnStart = [this](TObject*, int ATaskIndex) {
      std::lock_guard lock(Lock);
      Starts.push_back(ATaskIndex);
    };
    Encoder->OnTerminate = [this](TObject*, const TTerminateInfo& AInfo) {
      bool present = false;
      if (AInfo.TaskIndex >= 0)
        present = Encoder->FFmpegs(AInfo.TaskIndex) != nullptr;
      if (OnTerminated)
        OnTerminated(AInfo);
      std::lock_guard lock(Lock);
      Terminations.push_back({AInfo.TaskIndex, AInfo.Finished, AInfo.Exception, AInfo.ExceptionMsg,
                              CurrentThreadID(), present});
    };
  }

  std::vector<TSeenTermination> Seen() {
    std::lock_guard lock(Lock);
    return Terminations;
  }
  std::vector<int> Started() {
    std::lock_guard lock(Lock);
    return Starts;
  }
  bool FinalSeen() {
    std::lock_guard lock(Lock);
    for (const auto& t : Terminations)
      if (t.TaskIndex < 0)
        return true;
    return false;
  }

  // Serves the main-thread queue until APredicate holds; false after ASeconds.
  static bool WaitUntil(const std::function<bool()>& APredicate, double ASeconds = 120) {
    return Eventually(APredicate, std::chrono::milliseconds(static_cast<int64_t>(ASeconds * 1000)));
  }

  int ConvertingCount() const {
    int running = 0;
    for (int i = 0; i < Encoder->TasksCount(); ++i)
      if (TFFmpeg* task = Encoder->FFmpegs(i); task && task->Converting())
        ++running;
    return running;
  }

  // Checks the shape every batch must have: each task index reported exactly once, and the final
  // event last and only once.
  void ExpectCompleteBatch(int ATasks) {
    const auto seen = Seen();
    ASSERT_EQ(static_cast<int>(seen.size()), ATasks + 1);
    std::vector<int> count(ATasks, 0);
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      ASSERT_GE(seen[i].TaskIndex, 0) << "the final event came before a task's event";
      ASSERT_LT(seen[i].TaskIndex, ATasks);
      ++count[seen[i].TaskIndex];
    }
    for (int i = 0; i < ATasks; ++i)
      EXPECT_EQ(count[i], 1) << "task " << i;
    EXPECT_EQ(seen.back().TaskIndex, -1);
    EXPECT_TRUE(seen.back().Finished);
    EXPECT_FALSE(seen.back().Exception);
    EXPECT_TRUE(seen.back().ExceptionMsg.empty());
  }

  std::unique_ptr<TZERararu> Logger;
  std::unique_ptr<TZIRuvavuv> Encoder;
  std::filesystem::path Dir;
  uint32_t MainThread = 0;
  bool ErrorsExpected = false;
  std::function<void(const TTerminateInfo&)> OnTerminated;

  std::mutex Lock;
  std::vector<std::string> Errors;
  std::vector<int> Starts;
  std::vector<TSeenTermination> Terminations;
};
