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

  // Whether the child printed a progress line within a minute.
  static bool WaitForProgress(TChildProcess& AChild) {
    return AChild.WaitFor(
        [](const std::string& AOut, const std::string&) {
          return AOut.find("\"progress\"") != std::string::npos;
        },
        60);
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
    ASSERT_TRUE(WaitForProgress(child));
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

// Formats that open their files themselves (one picture, a sequence, segments and their list, a
// playlist and its segments, the slaves of a tee) keep every existing file without -y, and
// replace it with -y.
TEST_F(FFBatchFileTest, FormatsWritingTheirOwnFilesKeepExistingFilesWithoutY) {
  const std::string source = MakeSource();
  const struct {
    std::string Existing;
    std::vector<std::string> Output;
  } cases[] = {
      {"thumb.png", {"-frames:v", "1", Path("thumb.png")}},
      {"img002.png", {"-frames:v", "3", Path("img%03d.png")}},
      {"seg001.ts", {"-f", "segment", "-segment_time", "0.2", Path("seg%03d.ts")}},
      {"list.txt",
       {"-f", "segment", "-segment_time", "0.2", "-segment_list", Path("list.txt"),
        Path("part%03d.ts")}},
      {"p.m3u8", {"-f", "hls", "-hls_time", "0.2", Path("p.m3u8")}},
      {"q0.ts", {"-f", "hls", "-hls_time", "0.2", Path("q.m3u8")}},
      {"t1.mkv", {"-map", "0", "-c", "copy", "-f", "tee", Path("t1.mkv") + "|" + Path("t2.mkv")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Existing);
    WriteFileContents(Path(c.Existing), "precious\n");
    for (const bool yes : {false, true}) {
      std::vector<std::string> args = {"--progress", "json", "-i", source};
      if (yes)
        args.push_back("-y");
      args.insert(args.end(), c.Output.begin(), c.Output.end());
      const TChildResult r = Run(args);
      EXPECT_EQ(r.ExitCode, yes ? 0 : 1) << r.Err;
      if (yes) {
        EXPECT_NE(FileContents(Path(c.Existing)), "precious\n");
      } else {
        EXPECT_NE(Message(JsonLines(r.Out), 1).find("already exists. Ignored."), std::string::npos)
            << r.Out;
        EXPECT_EQ(FileContents(Path(c.Existing)), "precious\n");
      }
    }
  }
}

// An input read through another protocol is still the file, and an output written through one
// (a hash of the stream) is checked as the file it writes.
TEST_F(FFBatchFileTest, ProtocolsAroundAFileDoNotHideIt) {
  const std::string source = MakeSource();
  const std::string original = FileContents(source);
  WriteFileContents(Path("other.txt"), "mine\n");
  const struct {
    std::string Input;
    std::vector<std::string> Output;
    std::string Message;
  } cases[] = {
      {"cache:" + source, {"-y", "-f", "matroska", source}, "same as Input #0"},
      {"async:" + source, {"-y", "-f", "matroska", source}, "same as Input #0"},
      {"subfile,,start,0,end,0,,:" + source, {"-y", "-f", "matroska", source}, "same as Input #0"},
      {source, {"-f", "matroska", "md5:" + source}, "same as Input #0"},
      {source, {"-f", "matroska", "md5:" + Path("other.txt")}, "already exists. Ignored."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input + " " + c.Output.back());
    std::vector<std::string> args = {"--progress", "json", "-i", c.Input, "-c", "copy"};
    args.insert(args.end(), c.Output.begin(), c.Output.end());
    const TChildResult r = Run(args);
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_NE(Message(JsonLines(r.Out), 1).find(c.Message), std::string::npos) << r.Out;
  }
  EXPECT_EQ(FileContents(source), original);
  EXPECT_EQ(FileContents(Path("other.txt")), "mine\n");
}

// A task whose output gets no packet (the first one is refused) leaves no file; "-n -y" is said
// once.
TEST_F(FFBatchFileTest, AnOutputWithoutPacketsIsNotLeftBehind) {
  const TChildResult ts =
      Run({"--progress", "none", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1",
           "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "mpeg2video", "-c:a", "mp2", "-y",
           Path("full.ts")});
  ASSERT_EQ(ts.ExitCode, 0) << ts.Err;
  WriteFileContents(Path("trunc.ts"), FileContents(Path("full.ts")).substr(0, 188 * 7));
  const TChildResult r =
      Run({"--progress", "json", "-y", "-i", Path("trunc.ts"), "-c", "copy", Path("out.mkv")});
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(Path("out.mkv")));

  const TChildResult both =
      Run({"--progress", "json", "-n", "-y", "-i", Path("full.ts"), Path("x.mkv")});
  EXPECT_EQ(Message(JsonLines(both.Out), 1), "Error, both -y and -n supplied.");
}

// A list whose tasks write one picture file by two names, a sequence and one of its pictures, or
// two spellings of one sequence: the later task is refused. Hard links in one task likewise, with
// --skip-existing too.
TEST_F(FFBatchFileTest, NumberedNamesAndHardLinksAreOneFile) {
  const std::string source = MakeSource();
  const struct {
    std::string First, Second;
  } cases[] = {
      {"img002.png", "img%03d.png"}, {"a%d.png", "a%01d.png"}, {"b%03d.png", "b0%02d.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Second);
    const TChildResult r =
        Run(Join({{"--progress", "json", "-i", source, "-frames:v", "1", "-y", Path(c.First)},
                  {"-i", source, "-frames:v", "1", "-y", Path(c.Second)}}));
    EXPECT_EQ(Results(JsonLines(r.Out)),
              (std::map<int, std::string>{{1, "finished"}, {2, "failed"}}));
    EXPECT_EQ(Message(JsonLines(r.Out), 2), Path(c.Second) + " is also the output of task 1");
  }
  WriteFileContents(Path("h1.mkv"), "one file\n");
  std::filesystem::create_hard_link(Path("h1.mkv"), Path("h2.mkv"));
  for (const bool skip : {false, true}) {
    std::vector<std::string> args = {"--progress", "json", "-i",          source,
                                     "-c",         "copy", "-y",          Path("h1.mkv"),
                                     "-c",         "copy", Path("h2.mkv")};
    if (skip)
      args.insert(args.begin(), "--skip-existing");
    const TChildResult r = Run(args);
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_EQ(Message(JsonLines(r.Out), 1),
              "Output " + Path("h2.mkv") + " is already output #0 of this task.");
    EXPECT_EQ(FileContents(Path("h1.mkv")), "one file\n");
  }
}

// --skip-existing writes a part file and renames it: the rename never lands on the task's input,
// the part is never an input, a long name still has a part, and a file the user may not write is
// not replaced.
TEST_F(FFBatchFileTest, SkipExistingNeverReplacesWhatItMayNot) {
  const std::string source = MakeSource("a.mkv");
  const std::string original = FileContents(source);
  std::filesystem::create_directory_symlink(Dir, Path("alias"));
  for (const std::string& output : {source, (Dir / "alias" / "a.mkv").string()}) {
    const TChildResult r = Run({"--skip-existing", "--progress", "json", "-i", source, "-c", "copy",
                                "-f", "mpegts", "-y", output});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_EQ(Message(JsonLines(r.Out), 1), "Output " + output + " same as Input #0 - ignored.");
  }
  EXPECT_EQ(FileContents(source), original);

  const std::string part = Path(".clip.ffbatch-part.mkv");
  std::filesystem::copy_file(source, part);
  const TChildResult asInput =
      Run({"--skip-existing", "--progress", "json", "-i", part, "-c", "copy", Path("clip.mkv")});
  EXPECT_EQ(asInput.ExitCode, 1) << asInput.Err;
  EXPECT_EQ(Message(JsonLines(asInput.Out), 1), "Output " + part + " same as Input #0 - ignored.");
  EXPECT_EQ(FileContents(part), original);

  const std::string longName = Path(std::string(251, 'n') + ".mkv");
  const TChildResult named =
      Run({"--skip-existing", "--progress", "json", "-i", source, "-c", "copy", longName});
  EXPECT_EQ(named.ExitCode, 0) << named.Err;
  ExpectPlayable(longName, 1.0);

  if (::geteuid() != 0)
    GTEST_SKIP() << "replacing a file of another user needs a run as root";
  // A folder anyone may write into, a file only root may write, a run as nobody.
  std::filesystem::create_directory(Path("shared"));
  std::filesystem::permissions(Dir, std::filesystem::perms::all);
  std::filesystem::permissions(Path("shared"), std::filesystem::perms::all);
  std::filesystem::permissions(source, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  const std::string locked = Path("shared/locked.mkv");
  WriteFileContents(locked, "root's\n");
  const TChildResult nobody =
      RunChild("/usr/bin/setpriv",
               {"--reuid=65534", "--regid=65534", "--clear-groups", FFBATCH_PROGRAM,
                "--skip-existing", "--progress", "json", "-i", source, "-c", "copy", "-y", locked});
  EXPECT_EQ(nobody.ExitCode, 1) << nobody.Err;
  EXPECT_NE(Message(JsonLines(nobody.Out), 1).find("Permission denied"), std::string::npos)
      << nobody.Out;
  EXPECT_EQ(FileContents(locked), "root's\n");
}

// A re-run finishes what is missing: an output whose sibling was lost is kept and the sibling
// written; a run stopped without --skip-existing left a short file, which is judged by the length
// the task converts.
TEST_F(FFBatchFileTest, SkipExistingFinishesWhatIsMissing) {
  const std::string source = MakeSource("src.mkv", 4.0);
  const std::vector<std::string> two = {"-i",          source, "-c",   "copy",
                                        Path("a.mkv"), "-c",   "copy", Path("b.mkv")};
  ASSERT_EQ(Run(With({"--skip-existing", "--progress", "none"}, two)).ExitCode, 0);
  const std::string a = FileContents(Path("a.mkv"));
  std::filesystem::remove(Path("b.mkv"));
  const TChildResult again = Run(With({"--skip-existing", "--progress", "json"}, two));
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(Results(JsonLines(again.Out)), (std::map<int, std::string>{{1, "finished"}}));
  EXPECT_EQ(FileContents(Path("a.mkv")), a);
  ExpectPlayable(Path("b.mkv"), 4.0);

  const std::string out = Path("short.mkv");
  TChildProcess child(FFBATCH_PROGRAM,
                      {"--progress", "json", "-re", "-i", source, "-c", "copy", "-y", out});
  ASSERT_TRUE(WaitForProgress(child));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Finish().ExitCode, 130);
  ASSERT_TRUE(std::filesystem::exists(out));
  const std::vector<std::string> task = {"-i", source, "-c", "copy", out};
  const TChildResult kept = Run(With({"--skip-existing", "--progress", "json"}, task));
  EXPECT_EQ(kept.ExitCode, 1) << kept.Err;
  EXPECT_NE(Message(JsonLines(kept.Out), 1).find("s the task converts; without -y it is kept"),
            std::string::npos)
      << kept.Out;
  std::vector<std::string> replace = task;
  replace.insert(replace.end() - 1, "-y");
  const TChildResult redone = Run(With({"--skip-existing", "--progress", "json"}, replace));
  EXPECT_EQ(Results(JsonLines(redone.Out)), (std::map<int, std::string>{{1, "finished"}}));
  ExpectPlayable(out, 4.0);
}

// Two workers on one task: the second finds the part taken and says so; the first's conversion
// is the only one, and after it is killed the re-run converts again.
TEST_F(FFBatchFileTest, OnePartFileHasOneWorker) {
  const std::string source = MakeSource("src.mkv", 4.0);
  const std::string out = Path("out.mkv");
  const std::vector<std::string> task = {
      "--skip-existing", "--progress", "json", "-re", "-i", source, "-c", "copy", out};
  TChildProcess first(FFBATCH_PROGRAM, task);
  ASSERT_TRUE(WaitForProgress(first));
  const TChildResult second = Run(task);
  EXPECT_EQ(second.ExitCode, 1) << second.Err;
  EXPECT_NE(Message(JsonLines(second.Out), 1)
                .find("its part file " + Path(".out.ffbatch-part.mkv") + " is locked"),
            std::string::npos)
      << second.Out;
  first.Signal(SIGKILL);
  first.Finish();
  EXPECT_FALSE(std::filesystem::exists(out));
  const TChildResult rerun =
      Run({"--skip-existing", "--progress", "json", "-i", source, "-c", "copy", out});
  EXPECT_EQ(Results(JsonLines(rerun.Out)), (std::map<int, std::string>{{1, "finished"}}));
  ExpectPlayable(out, 4.0);
  EXPECT_FALSE(std::filesystem::exists(Path(".out.ffbatch-part.mkv")));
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
