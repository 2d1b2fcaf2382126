// ffbatch --watch as a service runs it: files dropped, written slowly or moved in are converted
// once each when they have settled, a restart or a second template converts nothing twice, a
// stop is clean, and a watched folder that goes away ends the watch with a reason.
#include "cli/FFBatchTestSupport.h"
#include "common/MediaFixture.h"

#include <csignal>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The watch's arguments: the folder, a short settle time, JSON progress, then the template.
std::vector<std::string> WatchArgs(const std::string& AFolder, const std::string& AOutput,
                                   std::vector<std::string> AMore = {}) {
  std::vector<std::string> args = {"--watch",    AFolder, "--settle",    "1",
                                   "--progress", "json",  "--log-level", "info"};
  args.insert(args.end(), AMore.begin(), AMore.end());
  for (const std::string& arg :
       {std::string("-i"), std::string("{}"), std::string("-c:v"), std::string("mpeg4"), AOutput})
    args.push_back(arg);
  return args;
}

std::string ReadAll(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

class FFBatchWatchTest : public FFBatchTest {
protected:
  void SetUp() override {
    FFBatchTest::SetUp();
    fs::create_directories(Path("in"));
    fs::create_directories(Path("out"));
    fs::create_directories(Path("staging"));
    TMediaSpec spec;
    spec.Width = 160;
    spec.Height = 120;
    spec.Duration = 1;
    ASSERT_EQ(WriteMediaFile(Path("staging/clip.mkv"), spec), "");
    Clip = ReadAll(Path("staging/clip.mkv"));
  }

  // How many "end" events the output so far holds, by result.
  static int Ended(const std::string& AOut, const std::string& AResult) {
    int count = 0;
    for (size_t at = AOut.find("\"event\":\"end\""); at != std::string::npos;
         at = AOut.find("\"event\":\"end\"", at + 1)) {
      const size_t line = AOut.find('\n', at);
      count +=
          AOut.substr(at, line - at).find("\"result\":\"" + AResult + "\"") != std::string::npos;
    }
    return count;
  }

  // Waits until the watch is set up: a file that is there before counts as whole once it settles,
  // whoever still writes it.
  static void WaitWatching(TChildProcess& AChild) {
    ASSERT_TRUE(AChild.WaitFor(
        [](const std::string&, const std::string& AErr) {
          return AErr.find("watching ") != std::string::npos;
        },
        60));
  }

  // Stops the watch as a service manager does and checks it went cleanly.
  static TChildResult Stop(TChildProcess& AChild) {
    AChild.Signal(SIGTERM);
    TChildResult r = AChild.Finish(60);
    EXPECT_FALSE(r.TimedOut);
    ExpectNoSanitizerReport(r);
    return r;
  }

  std::string Clip;
};

// Written in pieces over three seconds and kept open: converted once, only after it is whole.
TEST_F(FFBatchWatchTest, AFileWrittenSlowlyIsConvertedOnceWhenWhole) {
  TChildProcess child(FFBATCH_PROGRAM, WatchArgs(Path("in"), Path("out/{/.}.mkv")));
  WaitWatching(child);
  std::string out;
  {
    std::ofstream file(Path("in/slow.mkv"), std::ios::binary);
    const size_t piece = Clip.size() / 4 + 1;
    for (size_t at = 0; at < Clip.size(); at += piece) {
      file.write(Clip.data() + at, static_cast<std::streamsize>(std::min(piece, Clip.size() - at)));
      file.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
    }
    // Nothing started while it grew.
    child.WaitFor(
        [&](const std::string& AOut, const std::string&) {
          out = AOut;
          return false;
        },
        0.1);
    EXPECT_EQ(out.find("\"event\":\"start\""), std::string::npos) << out;
  }
  EXPECT_TRUE(child.WaitFor(
      [&](const std::string& AOut, const std::string&) { return Ended(AOut, "finished") == 1; },
      60));
  // Settled and converted: nothing more comes of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const TChildResult r = Stop(child);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(Ended(r.Out, "finished"), 1) << r.Out;
  EXPECT_EQ(Events(JsonLines(r.Out), "end").size(), 1u) << r.Out;
  ExpectPlayable(Path("out/slow.mkv"), 1);
}

// Forty files renamed in at once are each converted once, two at a time; a restart converts
// none again, and a second template over the same folder gives each file its second output.
TEST_F(FFBatchWatchTest, FilesMovedInAreConvertedOnceAndARestartConvertsNothingAgain) {
  constexpr int Files = 40;
  for (int i = 0; i < Files; ++i)
    fs::copy_file(Path("staging/clip.mkv"), Path("staging/f" + std::to_string(i) + ".mkv"));
  {
    TChildProcess child(FFBATCH_PROGRAM,
                        WatchArgs(Path("in"), Path("out/{/.}.mkv"), {"--jobs", "2"}));
    WaitWatching(child);
    for (int i = 0; i < Files; ++i)
      fs::rename(Path("staging/f" + std::to_string(i) + ".mkv"),
                 Path("in/f" + std::to_string(i) + ".mkv"));
    EXPECT_TRUE(child.WaitFor([&](const std::string& AOut,
                                  const std::string&) { return Ended(AOut, "finished") == Files; },
                              180));
    const TChildResult r = Stop(child);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Events(JsonLines(r.Out), "end").size(), static_cast<size_t>(Files));
  }
  for (int i = 0; i < Files; i += 13)
    ExpectPlayable(Path("out/f" + std::to_string(i) + ".mkv"), 1);
  const auto written = fs::last_write_time(Path("out/f0.mkv"));

  // The same watch again: every file is there and whole.
  {
    TChildProcess child(FFBATCH_PROGRAM, WatchArgs(Path("in"), Path("out/{/.}.mkv")));
    EXPECT_TRUE(child.WaitFor([&](const std::string& AOut,
                                  const std::string&) { return Ended(AOut, "skipped") == Files; },
                              120));
    const TChildResult r = Stop(child);
    EXPECT_EQ(Ended(r.Out, "finished"), 0) << r.Out;
  }
  EXPECT_EQ(fs::last_write_time(Path("out/f0.mkv")), written);

  // Another template: a second output of each file, in a folder of its own.
  fs::create_directories(Path("out2"));
  {
    TChildProcess child(FFBATCH_PROGRAM, WatchArgs(Path("in"), Path("out2/{/.}.avi")));
    EXPECT_TRUE(child.WaitFor([&](const std::string& AOut,
                                  const std::string&) { return Ended(AOut, "finished") == Files; },
                              180));
    Stop(child);
  }
  EXPECT_TRUE(fs::exists(Path("out2/f39.avi")));
  // No part file is left anywhere.
  for (const char* folder : {"in", "out", "out2"})
    for (const auto& entry : fs::directory_iterator(Path(folder)))
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

TEST_F(FFBatchWatchTest, AWatchedFolderThatGoesEndsTheWatch) {
  TChildProcess child(FFBATCH_PROGRAM, WatchArgs(Path("in"), Path("out/{/.}.mkv")));
  WaitWatching(child);
  fs::remove_all(Path("in"));
  const TChildResult r = child.Finish(60);
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_NE(r.Err.find("was removed; the watch ends"), std::string::npos) << r.Err;
}

TEST_F(FFBatchWatchTest, ATemplateThatCannotWatchIsAUsageError) {
  const struct {
    std::vector<std::string> Args;
    const char* Message;
  } cases[] = {
      {WatchArgs(Path("in"), Path("out/all.mkv")), "must be named from the source"},
      {WatchArgs(Path("in"), Path("in/{/.}.mkv")), "would be written where the watch looks"},
      // Beside the sources under a name the watch leaves alone.
      {WatchArgs(Path("in"), Path("in/{/.}.avi"), {"--ext", "mkv"}), nullptr},
      {{"--watch", Path("in"), "-f", "lavfi", "-i", "testsrc", Path("out/{/.}.mkv")},
       "write its input as -i {}"},
      {{"--ext", "mkv", "-i", "x.mkv", Path("out/x.mkv")}, "--recursive and --ext belong to"},
      {WatchArgs(Path("in"), Path("out/{/.}.mkv"), {"--settle", "soon"}), "--settle needs seconds"},
  };
  for (const auto& c : cases) {
    if (!c.Message) {
      // Accepted: it runs until stopped.
      TChildProcess child(FFBATCH_PROGRAM, c.Args);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(Stop(child).ExitCode, 0);
      continue;
    }
    const TChildResult r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, 2) << c.Message;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
  }
}
