/*
 * Tests for the application logger, which receives both library lines sent through av_log and
 * component lines sent through Log. Library lines are kept per thread until a line feed arrives,
 * repeated lines are folded, control characters are replaced, and a prefix with time, thread,
 * reporter and level is added before each line goes to the OnLog handler, the log file, or both.
 * The LoggerTest fixture stores every delivered line under a mutex, along with the thread that ran
 * the handler, because delivery can happen in the logging thread, a dispatch thread or the main
 * thread. Later tests cover the asynchronous queue, file errors, the single-instance rule and safe
 * teardown while deliveries are still running.
 */
#include "FFLog.h"
#include "Platform/MainThread.h"
#include "Platform/Notice.h"
#include "Platform/Threads.h"
#include "common/HangGuard.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// One OnLog call as seen by the fixture: ThreadID is the thread that logged the line, while
// DeliveredIn is the thread that ran the handler.
struct TLine {
  TObject* Sender;
  int ThreadID;
  TLogLevel Level;
  std::string Msg;
  uint32_t DeliveredIn;
};

// One logger per test, delivering synchronously in the logging thread unless a test says otherwise.
class LoggerTest : public ::testing::Test {
protected:
  // The order matters: the logger is fully configured before Attach, so no line is delivered under
  // defaults that a test does not expect.
  void SetUp() override {
    Logger = std::make_unique<TZERararu>();
    Logger->SetActive(true);
    Logger->SetLogLevel(llInfo);
    Logger->SetLogFlags(LOG_FLAG_SKIP_REPEATED | LOG_FLAG_PRINT_LEVEL);
    Logger->SetLogToFile(false);
    Logger->SetLogFile("");
    Logger->SetSynchronous(true);
    Logger->SetTriggerEventInMainThread(false);
    Attach();
  }

  // This must be called again whenever a test replaces the handler. The lock is needed because the
  // handler can run in a dispatch or main thread while the test thread reads Lines.
  void Attach() {
    Logger->SetOnLog(
        [this](TObject* ASender, int AThreadID, TLogLevel ALevel, const std::string& AMsg) {
          std::lock_guard lock(Lock);
          Lines.push_back({ASender, AThreadID, ALevel, AMsg, CurrentThreadID()});
        });
  }

  // The settings are put back before the two av_log calls so those calls pass the level filter and
  // are delivered at once. The notice hook is cleared only after the logger is gone, because a
  // hook can capture a test's locals.
  void TearDown() override {
    // Flush this thread's pending piece and the folded line so no test inherits them.
    Logger->SetLogLevel(llInfo);
    Logger->SetLogFlags(LOG_FLAG_SKIP_REPEATED | LOG_FLAG_PRINT_LEVEL);
    Logger->SetSynchronous(true);
    av_log(nullptr, AV_LOG_INFO, "\n");
    av_log(nullptr, AV_LOG_INFO, "-- end of test --\n");
    Logger.reset();
    SetUserNoticeHook(nullptr);
  }

  // The swap happens under the lock, so any line delivered afterwards goes into a fresh vector and
  // cannot be lost between the copy and the clear.
  std::vector<TLine> Take() {
    std::lock_guard lock(Lock);
    return std::exchange(Lines, {});
  }

  // The text after the prefix (time, thread, reporter, level).
  static std::string Body(const std::string& ALine) {
    // rfind finds the last "] ", which is the end of the level bracket. For example, "12:00:00.000
    // [0000abcd]* [Info] abc" gives "abc". A body that itself contains "] " would be cut at that
    // point.
    const auto end = ALine.rfind("] ");
    return end == std::string::npos ? ALine : ALine.substr(end + 2);
  }

  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const auto& line : Take())
      out.push_back(Body(line.Msg));
    return out;
  }

  std::unique_ptr<TZERararu> Logger;
  std::mutex Lock;
  std::vector<TLine> Lines;
};

using Strings = std::vector<std::string>;

} // namespace

// Each component level covers the library values from its own value up to the next one's. For
// example, 33 maps to Info and 55 maps to Debug, anything at or below -8 maps to Quiet, and
// anything at or above 56 maps to Trace.
TEST(LogLevelTest, MapsBetweenComponentAndLibraryLevels) {
  const struct {
    int Lib;
    TLogLevel Level;
  } cases[] = {{-100, llQuiet}, {-9, llQuiet},  {-8, llQuiet},   {-7, llPanic}, {0, llPanic},
               {7, llPanic},    {8, llFatal},   {15, llFatal},   {16, llError}, {24, llWarning},
               {32, llInfo},    {33, llInfo},   {40, llVerbose}, {48, llDebug}, {55, llDebug},
               {56, llTrace},   {1000, llTrace}};
  for (const auto& c : cases)
    EXPECT_EQ(LibLevelToLogLevel(c.Lib), c.Level) << c.Lib;
  // In the other direction, each level returns the lowest library value in its own range.
  EXPECT_EQ(LogLevelToLibLevel(llQuiet), -8);
  EXPECT_EQ(LogLevelToLibLevel(llInfo), 32);
  EXPECT_EQ(LogLevelToLibLevel(llTrace), 56);
  EXPECT_STREQ(LogLevelName(llWarning), "Warning");
}

TEST_F(LoggerTest, PiecesOfALibraryLineAreJoined) {
  av_log(nullptr, AV_LOG_INFO, "a");
  av_log(nullptr, AV_LOG_INFO, "%s", "b");
  EXPECT_TRUE(Take().empty()) << "nothing is dispatched before the line feed";
  av_log(nullptr, AV_LOG_INFO, "c\n");
  EXPECT_EQ(Bodies(), Strings{"abc"});
}

TEST_F(LoggerTest, TextAfterTheLastLineFeedWaitsForTheNextOne) {
  // "x" ends with a line feed and is sent at once, while "y" is held and becomes the start of the
  // next line, "yz".
  av_log(nullptr, AV_LOG_INFO, "x\ny");
  EXPECT_EQ(Bodies(), Strings{"x"});
  av_log(nullptr, AV_LOG_INFO, "z\n");
  EXPECT_EQ(Bodies(), Strings{"yz"});
  av_log(nullptr, AV_LOG_INFO, "one\ntwo\n");
  // Several lines from one call are delivered as a single item, with their line feeds turned into
  // CRLF.
  EXPECT_EQ(Bodies(), Strings{"one\r\ntwo"}) << "lines of one call travel as one item";
}

// The first "same" is delivered and the next four are held as a count. The next different line
// first releases "same (repeated 4 times)" and then "other".
TEST_F(LoggerTest, RepeatedLinesAreFolded) {
  for (int i = 0; i < 5; ++i)
    av_log(nullptr, AV_LOG_INFO, "same\n");
  EXPECT_EQ(Bodies(), Strings{"same"});
  av_log(nullptr, AV_LOG_INFO, "other\n");
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].Msg.ends_with("] same (repeated 4 times)")) << lines[0].Msg;
  EXPECT_EQ(Body(lines[1].Msg), "other");

  // A line that is repeated only once comes out as a plain second copy, not with the "(repeated 1
  // times)" suffix.
  av_log(nullptr, AV_LOG_INFO, "twice\n");
  av_log(nullptr, AV_LOG_INFO, "twice\n");
  av_log(nullptr, AV_LOG_INFO, "then\n");
  EXPECT_EQ(Bodies(), (Strings{"twice", "twice", "then"})) << "folded once: shown without suffix";
}

TEST_F(LoggerTest, FlagsSwitchTheLevelNameAndFolding) {
  av_log(nullptr, AV_LOG_WARNING, "named\n");
  EXPECT_TRUE(Take().at(0).Msg.ends_with("[Warning] named"));

  Logger->SetLogFlags(LOG_FLAG_SKIP_REPEATED);
  av_log(nullptr, AV_LOG_WARNING, "plain\n");
  EXPECT_EQ(Take().at(0).Msg.find("[Warning]"), std::string::npos);

  Logger->SetLogFlags(0);
  for (int i = 0; i < 3; ++i)
    av_log(nullptr, AV_LOG_INFO, "again\n");
  EXPECT_EQ(Bodies().size(), 3u) << "flag 0 does not fold";
}

// Setting the level also sets the library's own level, here 24. Info lines from both paths are
// dropped, and the library error arrives with its level already mapped to llError.
TEST_F(LoggerTest, LevelFiltersLibraryAndComponentLines) {
  Logger->SetLogLevel(llWarning);
  EXPECT_EQ(av_log_get_level(), 24);
  av_log(nullptr, AV_LOG_INFO, "info\n");
  Logger->Log(nullptr, llInfo, "info too");
  av_log(nullptr, AV_LOG_ERROR, "error\n");
  Logger->Log(nullptr, llWarning, "warning");
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0].Msg), "error");
  EXPECT_EQ(lines[0].Level, llError);
  EXPECT_EQ(lines[1].Level, llWarning);
}

TEST_F(LoggerTest, OptLogLevelReadsNamesAndNumbers) {
  // Level names are matched without regard to case, and numbers go through the library mapping, so
  // "33" gives llInfo.
  Logger->OptLogLevel("DEBUG");
  EXPECT_EQ(Logger->LogLevel(), llDebug);
  Logger->OptLogLevel("33");
  EXPECT_EQ(Logger->LogLevel(), llInfo);
  Logger->OptLogLevel("quiet");
  EXPECT_EQ(av_log_get_level(), -8);
  // A name that is not recognised throws EConvertError and leaves the previous level (llQuiet) in
  // place.
  EXPECT_THROW(Logger->OptLogLevel("loud"), EConvertError);
  EXPECT_EQ(Logger->LogLevel(), llQuiet);
}

TEST_F(LoggerTest, LinePrefixMarksTheMainThread) {
  // The prefix is the time with milliseconds, then an 8-digit hex thread id. A "*" after the
  // bracket marks the main thread only.
  const std::regex mainLine(R"(^\d\d:\d\d:\d\d\.\d\d\d \[[0-9a-f]{8}\]\* \[Info\] from main$)");
  const std::regex workerLine(R"(^\d\d:\d\d:\d\d\.\d\d\d \[[0-9a-f]{8}\] \[Info\] from worker$)");
  av_log(nullptr, AV_LOG_INFO, "from main\n");
  TFuncThread worker([](TThread&) { av_log(nullptr, AV_LOG_INFO, "from worker\n"); });
  worker.Start();
  worker.WaitFor();
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0].Msg, mainLine)) << lines[0].Msg;
  EXPECT_TRUE(std::regex_match(lines[1].Msg, workerLine)) << lines[1].Msg;
  EXPECT_EQ(static_cast<uint32_t>(lines[0].ThreadID), MainThreadID());
  EXPECT_EQ(static_cast<uint32_t>(lines[1].ThreadID), worker.ThreadID());
}

TEST_F(LoggerTest, ControlCharactersBecomeQuestionMarks) {
  // Bell and ESC become "?", a tab is kept, and a lone CR is widened to CRLF.
  av_log(nullptr, AV_LOG_INFO, "bell\x07 tab\t cr\r esc\x1b end\n");
  EXPECT_EQ(Bodies(), Strings{"bell? tab\t cr\r\n esc? end"});
}

TEST_F(LoggerTest, NothingIsQueuedWhileNothingConsumes) {
  // With no handler, Skip reports true and every path drops its lines at once, including the
  // unterminated "lost piece ". That is why "after" does not arrive with that piece in front of
  // it.
  Logger->SetOnLog(nullptr);
  EXPECT_TRUE(Logger->Skip());
  av_log(nullptr, AV_LOG_INFO, "lost\n");
  av_log(nullptr, AV_LOG_INFO, "lost piece ");
  Logger->Log(nullptr, llError, "lost too");
  Attach();
  av_log(nullptr, AV_LOG_INFO, "after\n");
  EXPECT_EQ(Bodies(), Strings{"after"}) << "no pending piece was kept";
}

// The reporter is ClassName.Name for a named component, the class name alone otherwise, and the
// LogParent's reporter if a parent is set. A null sender leaves the reporter bracket out.
TEST_F(LoggerTest, ReporterPrefixNamesTheSender) {
  struct TZIRuvavuv : TComponent {
    std::string_view ClassName() const override { return "TZIRuvavuv"; }
  } encoder;
  encoder.SetName("ZIRuvavuv");
  struct TTask : TObject {
    const TObject* Parent = nullptr;
    std::string_view ClassName() const override { return "TFFmpeg"; }
    const TObject* LogParent() const override { return Parent; }
  } task;

  Logger->Log(&encoder, llInfo, "component");
  Logger->Log(&task, llInfo, "task alone");
  task.Parent = &encoder;
  Logger->Log(&task, llInfo, "task of %s", "the encoder");
  Logger->Log(nullptr, llInfo, std::string("nobody"));
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].Msg.ends_with("* [TZIRuvavuv.ZIRuvavuv] [Info] component"));
  EXPECT_EQ(lines[0].Sender, &encoder);
  EXPECT_TRUE(lines[1].Msg.ends_with("* [TFFmpeg] [Info] task alone"));
  EXPECT_TRUE(lines[2].Msg.ends_with("* [TZIRuvavuv.ZIRuvavuv] [Info] task of the encoder"));
  EXPECT_TRUE(lines[3].Msg.ends_with("* [Info] nobody"));
  EXPECT_EQ(lines[3].Sender, nullptr);
}

TEST_F(LoggerTest, RealLibraryLinesCarryTheirContext) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterInOut* in = nullptr;
  AVFilterInOut* out = nullptr;
  // Parsing an unknown filter makes the library log an error line through the logger's callback.
  EXPECT_LT(avfilter_graph_parse2(graph, "nosuchfilter", &in, &out), 0);
  avfilter_inout_free(&in);
  avfilter_inout_free(&out);
  const auto lines = Take();
  avfilter_graph_free(&graph);
  ASSERT_FALSE(lines.empty());
  const std::regex expected(
      R"(.*\]\*? \[AVFilterGraph @ 0x[0-9a-f]+\] \[Error\] No such filter: 'nosuchfilter'$)");
  EXPECT_TRUE(std::regex_match(lines[0].Msg, expected)) << ::testing::PrintToString(lines[0].Msg);
  // Library lines come in with the logger as their sender. The library context ("AVFilterGraph @
  // 0x...") appears as the reporter instead.
  EXPECT_EQ(lines[0].Sender, Logger.get()) << "library lines come from the logger itself";
  EXPECT_EQ(lines[0].Level, llError);
}

TEST_F(LoggerTest, LongLinesMoveToTheHeap) {
  // The 10000-character text is well beyond any short inline buffer. The first piece has no line
  // feed, so it is kept and joined to the second, giving one body of 20000 characters.
  const std::string longText(10000, 'L');
  av_log(nullptr, AV_LOG_INFO, "%s", longText.c_str());
  av_log(nullptr, AV_LOG_INFO, "%s\n", longText.c_str());
  Logger->Log(nullptr, llInfo, longText);
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], longText + longText);
  EXPECT_EQ(bodies[1], longText);
}

TEST_F(LoggerTest, DeliversInTheMainThreadThroughTheDispatchThread) {
  // The dispatch thread takes the queued lines and runs the handler in the main thread. The test
  // thread is the main thread, so it must pump CheckSynchronize itself, here up to 500 rounds or
  // until all 10 lines have arrived.
  Logger->SetSynchronous(false);
  Logger->SetTriggerEventInMainThread(true);
  TFuncThread worker([](TThread&) {
    for (int i = 0; i < 10; ++i)
      av_log(nullptr, AV_LOG_INFO, "line %d\n", i);
  });
  worker.Start();
  worker.WaitFor();
  for (int i = 0; i < 500 && Lines.size() < 10; ++i)
    CheckSynchronize(10);
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Body(lines[i].Msg), "line " + std::to_string(i));
    EXPECT_EQ(lines[i].DeliveredIn, MainThreadID());
    EXPECT_EQ(static_cast<uint32_t>(lines[i].ThreadID), worker.ThreadID());
  }
}

// The dispatch thread stalls because no one serves the main thread, so 300 lines pile up. The
// queue keeps the newest 127, so the last bodies must run from n173 to n299, because 300 - 127 =
// 173.
TEST_F(LoggerTest, AFullQueueDropsItsOldestLines) {
  Logger->SetSynchronous(false);
  Logger->SetTriggerEventInMainThread(true); // the dispatch thread stalls until we serve it
  for (int i = 0; i < 300; ++i)
    Logger->Log(nullptr, llInfo, "n%d", i);
  // Pumping stops only after 20 calls in a row find nothing to run, which drains everything the
  // dispatch thread still holds.
  for (int idle = 0; idle < 20;)
    idle = CheckSynchronize(10) ? 0 : idle + 1;
  const auto bodies = Bodies();
  ASSERT_GE(bodies.size(), 127u);
  EXPECT_LE(bodies.size(), 128u) << "127 waiting plus at most the one being dispatched";
  for (size_t i = 0; i < 127; ++i)
    EXPECT_EQ(bodies[bodies.size() - 127 + i], "n" + std::to_string(173 + i));
}

TEST_F(LoggerTest, WritesTheLogFileAndClearsIt) {
  const auto path = std::filesystem::temp_directory_path() / "fflog_test.log";
  std::filesystem::remove(path);
  Logger->SetLogFile(path.string());
  Logger->SetLogToFile(true);
  Logger->Log(nullptr, llInfo, "first");
  av_log(nullptr, AV_LOG_INFO, "second\n");
  auto contents = [&] {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string text = contents();
  // In the file, every line ends with CRLF. Both component and library lines are written.
  EXPECT_NE(text.find("[Info] first\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Info] second\r\n"), std::string::npos) << text;
  EXPECT_EQ(Take().size(), 2u) << "OnLog gets the lines too";

  // While the file is open, ClearLogFile empties it. Once file logging is off, ClearLogFile
  // deletes the file instead.
  Logger->ClearLogFile();
  EXPECT_EQ(contents(), "");
  Logger->SetLogToFile(false); // closes the file
  Logger->ClearLogFile();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LoggerTest, AFileThatCannotBeWrittenSwitchesFileLoggingOff) {
  std::vector<std::string> notices;
  SetUserNoticeHook([&](const std::string& ACaption, const std::string& AText, TNoticeIcon) {
    notices.push_back(ACaption + "|" + AText);
  });
  // The first write fails, so file logging switches itself off and one notice is shown. The second
  // line is never tried, which is why there is only one notice, yet both lines still reach OnLog.
  Logger->SetLogFile("/nonexistent-folder/x.log");
  Logger->SetLogToFile(true);
  Logger->Log(nullptr, llInfo, "one");
  Logger->Log(nullptr, llInfo, "two");
  EXPECT_FALSE(Logger->LogToFile());
  ASSERT_EQ(notices.size(), 1u) << "shown once";
  EXPECT_EQ(notices[0], "Information|Cannot create file \"/nonexistent-folder/x.log\". No such "
                        "file or directory");
  EXPECT_EQ(Bodies(), (Strings{"one", "two"}));
}

TEST_F(LoggerTest, OnlyOneApplicationLoggerAtATime) {
  try {
    // Constructing a second logger while one exists throws EAssertionFailed.
    TZERararu second;
    FAIL() << "a second logger was allowed";
  } catch (const EAssertionFailed& e) {
    EXPECT_TRUE(e.Message().starts_with("Allow creating only one instance of TZERararu."));
  }
  EXPECT_EQ(GlobalLogger(), Logger.get());
  // Once the application logger is gone, GlobalLogger creates one automatically. It has no
  // handler, so it skips every line until SetUp installs a real logger in its place.
  Logger.reset();
  TZERararu* automatic = GlobalLogger();
  EXPECT_TRUE(automatic->AutoCreated());
  EXPECT_TRUE(automatic->Skip()) << "an auto-created logger has nobody to hand lines to";
  SetUp(); // an application logger replaces the auto-created one
  EXPECT_EQ(GlobalLogger(), Logger.get());
}

TEST_F(LoggerTest, SynchronousDeliveryInTheMainThreadWhileTheMainThreadLogsToo) {
  // A worker's line waits for the main thread to run OnLog; the main thread logs meanwhile.
  THangGuard guard("synchronous logging from a worker and the main thread", 60);
  // The worker logs synchronously but its handler must run in the main thread, so each worker call
  // waits. The main thread keeps logging and pumping, and neither side may block the other.
  Logger->SetTriggerEventInMainThread(true);
  std::atomic<bool> done{false};
  TFuncThread worker([&](TThread&) {
    for (int i = 0; i < 200; ++i)
      Logger->Log(nullptr, llInfo, "worker %d", i);
    done = true;
  });
  worker.Start();
  int own = 0;
  while (!done) {
    Logger->Log(nullptr, llInfo, "main %d", own++);
    CheckSynchronize(1);
  }
  worker.WaitFor();
  int fromWorker = 0;
  for (const auto& line : Take()) {
    EXPECT_EQ(line.DeliveredIn, MainThreadID()) << line.Msg;
    // rfind with position 0 tests whether the body starts with "worker ".
    fromWorker += Body(line.Msg).rfind("worker ", 0) == 0;
  }
  EXPECT_EQ(fromWorker, 200);
}

TEST_F(LoggerTest, DestroyingTheLoggerWaitsForAHandlerThatCallsTheMainThread) {
  THangGuard guard("destroying the logger during a delivery", 60);
  Logger->SetSynchronous(false);
  std::atomic<bool> inHandler{false};
  std::atomic<bool> marshalled{false};
  Logger->SetOnLog([&](TObject*, int, TLogLevel, const std::string&) {
    // Only the first delivery enters this path, and later lines return at once.
    if (inHandler.exchange(true))
      return;
    // Gives the main thread time to reach the destructor, then waits for the main thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The handler, running in the dispatch thread, waits here for the main thread, which is
    // already inside the destructor. The destructor must keep serving main-thread calls until the
    // handler ends, or the two would deadlock.
    CallInMainThread([&] { marshalled = true; });
  });
  Logger->Log(nullptr, llInfo, "one line");
  while (!inHandler)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Logger.reset();
  EXPECT_TRUE(marshalled) << "the destructor returned only after the handler";
  // TearDown logs through Logger, so a fresh logger is needed here.
  Logger = std::make_unique<TZERararu>(); // for TearDown
  Logger->SetSynchronous(true);
  Logger->SetTriggerEventInMainThread(false);
}

TEST_F(LoggerTest, AHandlerNeverReceivesAFreedSender) {
  THangGuard guard("destroying senders during delivery", 60);
  Logger->SetSynchronous(false);
  std::atomic<bool> hold{true};
  std::atomic<bool> holding{false};
  std::atomic<bool> handlerDone{false};
  std::mutex seenLock;
  std::vector<std::pair<const TObject*, std::string>> seen;
  Logger->SetOnLog([&](TObject* ASender, int, TLogLevel, const std::string& AMsg) {
    const std::string body = Body(AMsg);
    // Using the sender: a freed one is a use after free.
    const std::string name = ASender ? std::string(ASender->ClassName()) : std::string();
    if (body == "hold") {
      holding = true;
      while (hold)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      handlerDone = true;
    }
    std::lock_guard lock(seenLock);
    seen.emplace_back(ASender, name + ":" + body);
  });
  // Two senders are tested: held is in use by a handler that is running, and queued is named only
  // by lines still waiting in the queue.
  auto* held = new TComponent;
  auto* queued = new TComponent;
  Logger->Log(held, llInfo, "hold");
  while (!holding)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 5; ++i)
    Logger->Log(queued, llInfo, "queued");
  // Deleting a sender replaces it with nullptr in its queued lines, so the handler later sees a
  // null sender instead of a freed one.
  delete queued; // its lines still wait in the queue
  // The main thread is about to block inside delete, so a separate thread has to release the
  // handler.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hold = false;
  });
  // This delete returns only after the handler that is using held has finished, as handlerDone
  // confirms.
  delete held; // waits for the handler running with it
  EXPECT_TRUE(handlerDone);
  release.join();
  Logger->Log(nullptr, llInfo, "last");
  // The test waits up to 5000 rounds of 1 ms for "last", which proves that every earlier line has
  // been delivered.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(seenLock);
        if (!seen.empty() && seen.back().second == ":last")
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }());
  // The handler must be replaced before seen and the flags go out of scope at the end of the test.
  Attach(); // the handler above refers to this test's locals
  std::lock_guard lock(seenLock);
  // There are seven entries: hold, five queued lines with a null sender, and last.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].second, "TComponent:hold");
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(seen[i].first, nullptr);
    EXPECT_EQ(seen[i].second, ":queued");
  }
}
