// What ffbatch does to files that are there already: it never writes over one without -y, never
// writes one of a task's inputs, gives one file to one task, reads and writes "-" as the standard
// streams, and --skip-existing skips only what a finished task wrote.
#include "cli/FFBatchTestSupport.h"
#include "common/FileContents.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

class FFBatchFileTest : public FFBatchTest {
protected:
  // A 1 s MPEG-4 clip to read, made by ffbatch itself.
  std::string MakeSource(const std::string& AName = "src.mkv", double ASeconds = 1) {
    const TChildResult r = Run(With({"--progress", "none"}, ClipTask(Path(AName), ASeconds)));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    return Path(AName);
  }

  // The message of task ATask in the JSON "end" objects.
  static std::string Message(const std::vector<json>& AObjects, int ATask) {
    for (const json& end : Events(AObjects, "end"))
      if (end["task"].get<int>() == ATask)
        return end.value("message", "");
    return {};
  }
};

TEST_F(FFBatchFileTest, AnOutputThatIsAnInputIsRefusedEvenWithY) {
  const std::string source = MakeSource();
  const std::string original = FileContents(source);
  std::filesystem::create_symlink(source, Path("link.mkv"));
  std::filesystem::create_hard_link(source, Path("hard.mkv"));
  for (const std::string& name :
       {source, (Dir / "." / "src.mkv").string(), Path("link.mkv"), Path("hard.mkv")}) {
    const TChildResult r =
        Run({"--progress", "json", "-i", source, "-c", "copy", "-y", "-f", "matroska", name});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_EQ(Message(JsonLines(r.Out), 1), "Output " + name + " same as Input #0 - ignored.");
  }
  EXPECT_EQ(FileContents(source), original);
}

// Like the ffmpeg program without a terminal: no -y, no overwriting; -n says so explicitly; a
// mistake found while the task is set up leaves the file alone even with -y.
TEST_F(FFBatchFileTest, AnExistingOutputIsReplacedOnlyWithY) {
  const std::string source = MakeSource();
  const std::string keep = Path("keep.mkv");
  struct TCase {
    std::vector<std::string> Options;
    int Exit;
    std::string Message;
  };
  const TCase cases[] = {
      {{}, 1, "File \"" + keep + "\" already exists. Ignored. Add -y to replace it."},
      {{"-n"}, 1, "File \"" + keep + "\" already exists. Ignored."},
      {{"-y", "-map_metadata", "5"},
       1,
       "Invalid input file index 5 while processing metadata maps"},
      {{"-y"}, 0, ""},
  };
  for (const TCase& c : cases) {
    WriteFileContents(keep, "precious\n");
    std::vector<std::string> args = {"--progress", "json", "-i", source, "-c", "copy"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    args.push_back(keep);
    const TChildResult r = Run(args);
    EXPECT_EQ(r.ExitCode, c.Exit) << r.Err;
    EXPECT_EQ(Message(JsonLines(r.Out), 1), c.Message);
    if (c.Exit != 0)
      EXPECT_EQ(FileContents(keep), "precious\n");
    else
      ExpectPlayable(keep, 1.0);
  }
}

// Two tasks naming one file (in two spellings) would both write it: the second is refused, the
// first converts, whichever runs first.
TEST_F(FFBatchFileTest, TwoTasksOfAListNeverWriteOneFile) {
  const TChildResult r = Run(
      With({"--progress", "json", "--jobs", "2"},
           Join({ClipTask(Path("one.mkv"), 1.0), ClipTask((Dir / "." / "one.mkv").string(), 0.4),
                 ClipTask(Path("two.mkv"), 0.4)})));
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  const std::vector<json> objects = JsonLines(r.Out);
  EXPECT_EQ(Results(objects),
            (std::map<int, std::string>{{1, "finished"}, {2, "failed"}, {3, "finished"}}));
  EXPECT_EQ(Message(objects, 2),
            (Dir / "." / "one.mkv").string() + " is also the output of task 1");
  ExpectPlayable(Path("one.mkv"), 1.0);
  ExpectPlayable(Path("two.mkv"), 0.4);
}

TEST_F(FFBatchFileTest, DashIsStandardInputAndStandardOutput) {
  const std::string source = MakeSource();
  const TChildResult r = Run({"--progress", "none", "-i", "-", "-c", "copy", "-f", "matroska", "-"},
                             FileContents(source));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_FALSE(std::filesystem::exists("-"));
  WriteFileContents(Path("piped.mkv"), r.Out);
  ExpectPlayable(Path("piped.mkv"), 1.0);

  // One standard output cannot take two files.
  const TChildResult two =
      Run(Join({{"-f", "lavfi", "-i", "testsrc", "-t", "0.2", "-f", "matroska", "-"},
                {"-f", "lavfi", "-i", "testsrc", "-t", "0.2", "-f", "matroska", "pipe:1"}}));
  EXPECT_EQ(two.ExitCode, 2) << two.Err;
  EXPECT_NE(two.Err.find("it can take one output"), std::string::npos) << two.Err;
}

// The first error is the task's message: a full disk says so.
TEST_F(FFBatchFileTest, AFullDiskIsTheTasksMessage) {
  std::vector<std::string> task = ClipTask("/dev/full");
  task.insert(task.end() - 1, {"-f", "matroska"});
  const TChildResult r = Run(With({"--progress", "json"}, task));
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_NE(Message(JsonLines(r.Out), 1).find("No space left on device"), std::string::npos)
      << r.Out;
}

// A stop (SIGTERM, as a pre-empted pod or job gets), a kill and a failure leave no file of the
// output's name, so the re-run converts again; complete audio outputs are skipped.
TEST_F(FFBatchFileTest, SkipExistingSkipsOnlyWhatAFinishedTaskWrote) {
  const std::string out = Path("long.mkv");
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    TChildProcess child(FFBATCH_PROGRAM,
                        With({"--skip-existing", "--progress", "json"}, ClipTask(out, 4.0, true)));
    ASSERT_TRUE(child.WaitFor(
        [](const std::string& AOut, const std::string&) {
          return AOut.find("\"progress\"") != std::string::npos;
        },
        60));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    child.Signal(signal);
    const TChildResult stopped = child.Finish();
    EXPECT_EQ(signal == SIGTERM ? stopped.ExitCode : stopped.Signal,
              signal == SIGTERM ? 130 : SIGKILL)
        << stopped.Err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  const TChildResult again =
      Run(With({"--skip-existing", "--progress", "json"}, ClipTask(out, 4.0)));
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(Results(JsonLines(again.Out)), (std::map<int, std::string>{{1, "finished"}}));
  ExpectPlayable(out, 4.0);
  EXPECT_FALSE(std::filesystem::exists(Path(".long.ffbatch-part.mkv")));

  // A task failing part-way is failed again, never skipped.
  std::vector<std::string> failing = ClipTask(Path("scaled.mp4"), 3.0);
  failing.insert(failing.end() - 1, {"-vf", "scale=w='if(gt(n,30),100000,160)':h='if(gt(n,30),"
                                            "100000,120)':eval=frame"});
  for (int run = 0; run < 2; ++run) {
    const TChildResult r = Run(With({"--skip-existing", "--progress", "json"}, failing));
    EXPECT_EQ(Results(JsonLines(r.Out)), (std::map<int, std::string>{{1, "failed"}}));
    EXPECT_FALSE(std::filesystem::exists(Path("scaled.mp4")));
  }

  // MP3 and Opus files end a frame or the encoder's delay short of their stated duration.
  const std::vector<std::vector<std::string>> audio = {
      {"-f", "lavfi", "-i", "sine=duration=1.3", "-c:a", "libmp3lame", "-y", Path("tone.mp3")},
      {"-f", "lavfi", "-i", "sine=duration=1.3", "-c:a", "libopus", "-y", Path("tone.opus")},
      {"-f", "lavfi", "-i", "sine=duration=1.3", "-c:a", "aac", "-y", Path("tone.m4a")}};
  for (const char* expected : {"finished", "skipped"}) {
    const TChildResult r = Run(With({"--skip-existing", "--progress", "json"}, Join(audio)));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Results(JsonLines(r.Out)),
              (std::map<int, std::string>{{1, expected}, {2, expected}, {3, expected}}))
        << r.Err;
  }
}

// The write time-out is for a write that stalls: moving a long file's index to its front takes
// far longer than 50 ms, but keeps writing.
TEST_F(FFBatchFileTest, ALongTrailerIsNoStalledWrite) {
  const TChildResult big =
      Run({"--progress", "none", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:duration=16",
           "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-y", Path("big.mov")});
  ASSERT_EQ(big.ExitCode, 0) << big.Err;
  const TChildResult r = Run({"--progress", "json", "--write-timeout", "50", "-i", Path("big.mov"),
                              "-c", "copy", "-movflags", "+faststart", "-y", Path("fast.mov")});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(Results(JsonLines(r.Out)), (std::map<int, std::string>{{1, "finished"}})) << r.Err;
  const TProbedFile probe = ProbeMedia(Path("fast.mov"));
  EXPECT_TRUE(probe.Error.empty()) << probe.Error;
  // The index comes first: "moov" before "mdat".
  std::ifstream file(Path("fast.mov"), std::ios::binary);
  std::string head(1 << 20, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_LT(head.find("moov"), head.find("mdat"));
}

} // namespace
