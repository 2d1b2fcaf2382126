// A task's record of what went wrong: the rule that tells a task that finished with errors from a
// clean one, and the logger's part in it — every error of the task counted whatever the log
// level, and every line stamped with its task where it is made.
#include "FFLog.h"
#include "FFTaskErrors.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(TaskErrorsTest, TheRuleAndItsSummary) {
  const struct {
    const char* Name;
    TTaskErrors Errors;
    bool Any;
    const char* Summary;
  } cases[] = {
      {"clean", {}, false, ""},
      {"one engine message",
       {1, 0, false, "Error while decoding stream #0:0", ""},
       true,
       "Error while decoding stream #0:0"},
      {"library messages",
       {3, 0, false, "File ended prematurely", "matroska,webm"},
       true,
       "matroska,webm: File ended prematurely; 3 error messages"},
      {"decoding errors only", {0, 2, false, "", ""}, true, "2 decoding errors"},
      {"one decoding error", {0, 1, false, "", ""}, true, "1 decoding error"},
      {"cut short only", {0, 0, true, "", ""}, true, "an input ended before its stated end"},
      {"everything",
       {1, 5, true, "error while decoding MB 3 4", "h264"},
       true,
       "h264: error while decoding MB 3 4; 5 decoding errors; an input ended before its stated "
       "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Errors.Any(), c.Any);
    EXPECT_EQ(c.Errors.Summary(), c.Summary);
  }
}

// An object standing for an engine: its messages belong to its task.
class TTaskObject : public TObject {
public:
  explicit TTaskObject(TLogTaskID ATask) : FTask(ATask) {}
  uint64_t LogTask() const override { return FTask; }

private:
  TLogTaskID FTask;
};

struct TSeen {
  TLogTaskID Task;
  TLogLevel Level;
  std::string Text;
};

class TaskLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    Logger = std::make_unique<TZERararu>();
    Logger->SetActive(true);
    Logger->SetLogFlags(LOG_FLAG_PRINT_LEVEL);
    Logger->SetSynchronous(true);
    Logger->SetTriggerEventInMainThread(false);
    Logger->SetOnLogLine([this](const TLogInfo& ALine) {
      std::lock_guard lock(Lock);
      Seen.push_back({ALine.Task, ALine.Level, std::string(ALine.Text)});
    });
    Task = NewLogTask();
  }
  void TearDown() override {
    EndLogTask(Task);
    Logger->SetLogLevel(llInfo);
    Logger.reset();
  }

  std::unique_ptr<TZERararu> Logger;
  TLogTaskID Task = 0;
  std::mutex Lock;
  std::vector<TSeen> Seen;
};

// Whatever the level, the task's errors are counted: its own messages, the libraries' lines of the
// contexts tied to it (a codec context's worker copies included) and of its thread. What is shown
// follows the level.
TEST_F(TaskLogTest, ErrorsAreCountedAtEveryLevel) {
  const TLogLevel levels[] = {llQuiet, llError, llWarning, llInfo, llDebug};
  for (const TLogLevel level : levels) {
    SCOPED_TRACE(LogLevelName(level));
    const TLogTaskID task = NewLogTask();
    Logger->SetLogLevel(level);
    TTaskObject engine(task);
    AVCodecContext* codec = avcodec_alloc_context3(nullptr);
    ASSERT_NE(codec, nullptr);
    TieCodecToLogTask(codec, task);
    // A worker thread's copy of the context keeps its opaque pointer.
    AVCodecContext* copy = avcodec_alloc_context3(nullptr);
    copy->opaque = codec->opaque;
    Seen.clear();

    Logger->Log(&engine, llError, "first of the engine");
    av_log(codec, AV_LOG_ERROR, "from the decoder\n");
    std::thread([copy] { av_log(copy, AV_LOG_ERROR, "from a worker, in two "); }).join();
    std::thread([copy] {
      av_log(copy, AV_LOG_ERROR, "from another worker, in ");
      av_log(copy, AV_LOG_ERROR, "two pieces\n");
    }).join();
    {
      TLogTaskScope scope(task);
      av_log(nullptr, AV_LOG_ERROR, "from the task's thread\n");
      av_log(nullptr, AV_LOG_WARNING, "a warning is not an error\n");
    }
    av_log(nullptr, AV_LOG_ERROR, "nobody's\n");

    const TTaskErrors errors = LoggedTaskErrors(task);
    // A piece its thread never finished is no line.
    EXPECT_EQ(errors.ErrorMessages, 4u);
    EXPECT_EQ(errors.FirstError, "first of the engine");
    EXPECT_EQ(errors.FirstErrorSource, "");
    EXPECT_TRUE(errors.Any());
    for (const TSeen& seen : Seen) {
      const bool nobodys = seen.Text.find("nobody's") != std::string::npos;
      EXPECT_EQ(seen.Task, nobodys ? 0 : task) << seen.Text;
    }
    EXPECT_EQ(Seen.empty(), level == llQuiet);
    avcodec_free_context(&copy);
    avcodec_free_context(&codec);
    EndLogTask(task);
    EXPECT_EQ(LoggedTaskErrors(task).ErrorMessages, 0u) << "an ended task keeps nothing";
  }
}

// A labelled task's lines carry the label in place of the sender, and before the library context.
TEST_F(TaskLogTest, ALabelledTaskNamesItselfInItsLines) {
  Logger->SetLogLevel(llInfo);
  SetLogTaskLabel(Task, "3 clip.mkv");
  TTaskObject engine(Task);
  AVCodecContext* codec = avcodec_alloc_context3(nullptr);
  TieCodecToLogTask(codec, Task);
  Logger->Log(&engine, llInfo, "engine line");
  av_log(codec, AV_LOG_INFO, "library line\n");
  avcodec_free_context(&codec);
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_NE(Seen[0].Text.find("[3 clip.mkv] [Info] engine line"), std::string::npos)
      << Seen[0].Text;
  EXPECT_NE(Seen[1].Text.find("[3 clip.mkv] [NULL @ 0x"), std::string::npos) << Seen[1].Text;
  EXPECT_NE(Seen[1].Text.find("[Info] library line"), std::string::npos) << Seen[1].Text;
}

// The record does not live in the log: a burst that overflows the dispatch ring loses lines, never
// counts.
TEST_F(TaskLogTest, ARingThatOverflowsLosesNoError) {
  Logger->SetLogLevel(llInfo);
  Logger->SetSynchronous(false);
  Logger->SetOnLogLine(
      [](const TLogInfo&) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  TTaskObject engine(Task);
  constexpr int Burst = 5000;
  std::thread worker([&] {
    TLogTaskScope scope(Task);
    for (int i = 0; i < Burst; ++i)
      av_log(nullptr, i % 2 ? AV_LOG_ERROR : AV_LOG_INFO, "line %d\n", i);
  });
  worker.join();
  const TTaskErrors errors = LoggedTaskErrors(Task);
  EXPECT_EQ(errors.ErrorMessages, static_cast<uint32_t>(Burst / 2));
  EXPECT_EQ(errors.FirstError, "line 1");
  Logger->SetOnLogLine(nullptr);
}

} // namespace
