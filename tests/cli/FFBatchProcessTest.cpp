// ffbatch run as a process, the way scripts use it: exit statuses, outputs read back with the
// libraries, the JSON progress stream read by a JSON parser, and Ctrl-C in the middle of a task.
#include "cli/FFBatchTestSupport.h"
#include "common/DamagedMedia.h"
#include "common/MediaFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using nlohmann::json;

class FFBatchJobsTest : public FFBatchTest, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Jobs, FFBatchJobsTest, ::testing::Values("0", "1", "2"));

TEST_P(FFBatchJobsTest, OneTaskConverts) {
  const TChildResult r =
      Run(With({"--jobs", GetParam(), "--progress", "lines"}, ClipTask(Path("one.mkv"))));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  ExpectNoErrorLogged(r);
  ExpectPlayable(Path("one.mkv"), 1.0);
  // The summary names the task and its result.
  EXPECT_NE(r.Err.find("one.mkv"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("finished"), std::string::npos) << r.Err;
  EXPECT_TRUE(r.Out.empty()) << r.Out;
}

TEST_P(FFBatchJobsTest, SeveralTasksFromPlusAndTaskFiles) {
  {
    std::ofstream file(Path("tasks.txt"));
    file << "# nightly batch\n\n"
         << "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.6 -c:v mpeg4 -y \""
         << Path("from file 1.mkv") << "\"\n"
         << "   # an indented comment\n"
         << "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 -c:v mpeg4 -y "
         << Path("file2.mkv") << "\n";
  }
  const std::string fromStdin = "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.2 -c:v "
                                "mpeg4 -y " +
                                Path("stdin.mkv") + "\n";
  const TChildResult r =
      Run(With({"--jobs", GetParam(), "--progress", "none", "--tasks", Path("tasks.txt"), "--tasks",
                "-"},
               Join({ClipTask(Path("plus1.mkv"), 1), ClipTask(Path("plus2.mkv"), 0.8)})),
          fromStdin);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  ExpectNoErrorLogged(r);
  ExpectPlayable(Path("plus1.mkv"), 1.0);
  ExpectPlayable(Path("plus2.mkv"), 0.8);
  ExpectPlayable(Path("from file 1.mkv"), 0.6);
  ExpectPlayable(Path("file2.mkv"), 0.4);
  ExpectPlayable(Path("stdin.mkv"), 0.2);
}

TEST_P(FFBatchJobsTest, AFailingTaskLeavesTheOthersToFinish) {
  // Refused once it runs: the filter graph cannot be built.
  std::vector<std::string> bad = ClipTask(Path("badfilter.mkv"));
  bad.insert(bad.end() - 1, {"-vf", "no_such_filter"});
  const TChildResult run = Run(With({"--jobs", GetParam(), "--progress", "json"},
                                    Join({ClipTask(Path("good1.mkv")),
                                          // Refused while set up: no such input.
                                          {"-i", Path("missing.mkv"), "-y", Path("never.mkv")},
                                          bad,
                                          ClipTask(Path("good2.mkv"), 0.5)})));
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  ExpectPlayable(Path("good1.mkv"), 1.0);
  ExpectPlayable(Path("good2.mkv"), 0.5);
  EXPECT_FALSE(std::filesystem::exists(Path("never.mkv")));

  EXPECT_EQ(
      Results(JsonLines(run.Out)),
      (std::map<int, std::string>{{1, "finished"}, {2, "failed"}, {3, "failed"}, {4, "finished"}}));
  // The summary tells why.
  EXPECT_NE(run.Err.find("missing.mkv"), std::string::npos) << run.Err;
}

// A source cut to half its bytes converts what it holds: the task finished, but the summary and the
// JSON say that its log told of errors, with the first such line; the exit status is that of a
// clean batch. The demuxer's line comes from the thread converting the task (the main thread with
// --jobs 0).
TEST_P(FFBatchJobsTest, ADamagedSourceFinishesWithErrors) {
  TMediaSpec spec;
  spec.Duration = 4;
  spec.Width = 160;
  spec.Height = 120;
  ASSERT_EQ(WriteMediaFile(Path("whole.mkv"), spec), "");
  {
    std::ifstream in(Path("whole.mkv"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(Path("damaged.mkv"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const auto convert = [&](const std::string& ASource, const std::string& AOutput) {
    return std::vector<std::string>{"-i", ASource, "-c:v", "mpeg4", "-y", AOutput};
  };
  const TChildResult r = Run(With({"--jobs", GetParam(), "--progress", "json"},
                                  Join({convert(Path("whole.mkv"), Path("clean.mkv")),
                                        convert(Path("damaged.mkv"), Path("cut.mkv"))})));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  std::map<int, json> ends; // by task, as tasks run at once end in any order
  for (const json& end : Events(JsonLines(r.Out), "end")) {
    EXPECT_EQ(end["result"], "finished") << end;
    EXPECT_TRUE(end["finished"].get<bool>()) << end;
    ends[end["task"].get<int>()] = end;
  }
  ASSERT_EQ(ends.size(), 2u) << r.Out;
  EXPECT_TRUE(ends[1]["errors"].is_null()) << ends[1];
  ASSERT_TRUE(ends[2]["errors"].is_string()) << ends[2];
  const std::string line = ends[2]["errors"].get<std::string>();
  EXPECT_NE(line.find("ended prematurely"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // The summary: the clean task "finished", the other "finished with errors" and the line.
  const size_t summary = r.Err.find("Output size");
  ASSERT_NE(summary, std::string::npos) << r.Err;
  const std::string table = r.Err.substr(summary);
  EXPECT_NE(table.find("clean.mkv  finished   "), std::string::npos) << table;
  const size_t cut = table.find("cut.mkv    finished with errors");
  ASSERT_NE(cut, std::string::npos) << table;
  const std::string row = table.substr(cut, table.find('\n', cut) - cut);
  EXPECT_TRUE(row.ends_with("  " + line)) << row;
}

// How a task ended is its record, not what the log level let through: at every level each task
// gets the same result and the same JSON, and the batch the same exit status.
TEST_F(FFBatchTest, TheOutcomeIsTheSameAtEveryLogLevel) {
  const std::vector<TOutcomeSource> sources = MakeOutcomeSources(Dir.string());
  ASSERT_EQ(sources.size(), 4u);
  for (const char* level : {"quiet", "error", "warning", "info", "debug"}) {
    SCOPED_TRACE(level);
    std::vector<std::vector<std::string>> tasks;
    for (size_t i = 0; i < sources.size(); ++i)
      tasks.push_back({"-i", sources[i].Path, "-c:v", "mpeg4", "-y",
                       Path(std::string(level) + std::to_string(i) + ".mkv")});
    const TChildResult r =
        Run(With({"--log-level", level, "--progress", "json", "--jobs", "2"}, Join(tasks)));
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    std::map<int, json> ends;
    for (const json& end : Events(JsonLines(r.Out), "end"))
      ends[end["task"].get<int>()] = end;
    ASSERT_EQ(ends.size(), sources.size()) << r.Out;
    for (size_t i = 0; i < sources.size(); ++i) {
      SCOPED_TRACE(sources[i].Name);
      const json& end = ends[static_cast<int>(i) + 1];
      const TExpectedEnd expected = sources[i].End;
      EXPECT_EQ(end["result"], expected == TExpectedEnd::Fails ? "failed" : "finished") << end;
      if (expected == TExpectedEnd::WithErrors) {
        EXPECT_TRUE(end["errors"].is_string()) << end;
        EXPECT_GT(end["error_messages"].get<int>() + end["decoding_errors"].get<int>(), 0) << end;
      } else {
        EXPECT_TRUE(end["errors"].is_null()) << end;
      }
    }
    const size_t summary = r.Err.find("Output size");
    ASSERT_NE(summary, std::string::npos) << r.Err;
    const std::string table = r.Err.substr(summary);
    size_t withErrors = 0;
    for (size_t at = table.find("finished with errors"); at != std::string::npos;
         at = table.find("finished with errors", at + 1))
      ++withErrors;
    EXPECT_EQ(withErrors, 2u) << table;
  }
}

// A task that fails part-way (a picture size the scaler cannot make after frame 30): exit 1, the
// summary says why, and the output was closed, so the 31 pictures before the failure play.
TEST_F(FFBatchTest, ATaskFailingMidRunExitsWithOneAndItsOutputPlays) {
  std::vector<std::string> task = ClipTask(Path("scaled.mp4"), 3.0);
  task.insert(task.end() - 1, {"-vf", "scale=w='if(gt(n,30),100000,160)':h='if(gt(n,30),100000,"
                                      "120)':eval=frame"});
  const TChildResult r = Run(With({"--progress", "none"}, task));
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_NE(r.Err.find("failed"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("Error while decoding stream #0:0"), std::string::npos) << r.Err;
  // The engine's log lines name the task they come from.
  EXPECT_NE(r.Err.find("[1 scaled.mp4] [Error] Error while filtering"), std::string::npos) << r.Err;
  ExpectPlayable(Path("scaled.mp4"), 31 / 25.0);
}

// Lines the engine logs while a task's inputs are opened (when the task is added, before the batch
// runs) name that task too, not the encoder component.
TEST_F(FFBatchTest, LinesLoggedWhileATaskIsAddedNameTheTask) {
  std::vector<std::string> first = ClipTask(Path("first.mkv"));
  std::vector<std::string> second = ClipTask(Path("second.mkv"));
  for (auto* task : {&first, &second})
    task->insert(task->begin(), {"-t", "1", "-to", "2"});
  const TChildResult r = Run(With({"--progress", "none"}, Join({first, second})));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  const std::string warning = "[Warning] -t and -to cannot be used together; using -t.";
  EXPECT_NE(r.Err.find("[1 first.mkv] " + warning), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("[2 second.mkv] " + warning), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("[TZIRuvavuv."), std::string::npos) << r.Err;
}

TEST_F(FFBatchTest, UsageErrorsExitWithTwoAndSayWhy) {
  struct Case {
    std::vector<std::string> Args;
    const char* Message;
  };
  const Case cases[] = {
      {{}, "no task given"},
      {With({"--jobs", "two"}, ClipTask(Path("u.mkv"))), "--jobs needs a whole number"},
      {With({"--fast"}, ClipTask(Path("u.mkv"))), "unknown flag --fast"},
      {With({"-frobnicate", "1"}, ClipTask(Path("u.mkv"))), "unrecognized option '-frobnicate'"},
      {{"-f", "lavfi", "-i", "testsrc"}, "has no output file"},
  };
  for (const Case& c : cases) {
    const TChildResult r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, 2) << c.Message;
    EXPECT_EQ(r.Err.rfind("ffbatch: ", 0), 0u) << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("--help"), std::string::npos) << r.Err;
    EXPECT_TRUE(r.Out.empty()) << r.Out;
  }
  // Nothing was converted on the way.
  EXPECT_FALSE(std::filesystem::exists(Path("u.mkv")));
}

TEST_F(FFBatchTest, UnknownOptionsPassWhenNotHalting) {
  std::vector<std::string> task = ClipTask(Path("lenient.mkv"));
  task.insert(task.end() - 1, {"-frobnicate", "1"});
  const TChildResult r = Run(
      With({"--no-halt-on-invalid-option", "--progress", "none", "--log-level", "quiet"}, task));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  ExpectPlayable(Path("lenient.mkv"), 1.0);
}

TEST_F(FFBatchTest, JsonProgressReadsAsJson) {
  // A name that needs escaping, and real-time reading so that progress events come.
  const std::string output = Path("clip \"ü\" \\ 日本.mkv");
  const TChildResult r = Run(With({"--progress", "json"}, ClipTask(output, 1.5, true)));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  ExpectNoErrorLogged(r);
  ExpectPlayable(output, 1.5);

  const std::vector<json> objects = JsonLines(r.Out);
  ASSERT_GE(objects.size(), 4u) << r.Out;
  EXPECT_EQ(objects.front()["event"], "start");
  EXPECT_EQ(objects.front()["name"], "clip \"ü\" \\ 日本.mkv");
  const std::vector<json> progress = Events(objects, "progress");
  ASSERT_GE(progress.size(), 2u) << r.Out;
  int64_t last = -1;
  for (const json& p : progress) {
    EXPECT_EQ(p["task"], 1);
    const int64_t time = p["time_us"].get<int64_t>();
    EXPECT_GE(time, last) << "media time went back";
    last = time;
    EXPECT_GE(p["size"].get<int64_t>(), 0);
    if (!p["percent"].is_null()) {
      EXPECT_GE(p["percent"].get<double>(), 0.0);
      EXPECT_LE(p["percent"].get<double>(), 100.0);
    }
  }
  const std::vector<json> ends = Events(objects, "end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["result"], "finished");
  EXPECT_TRUE(ends[0]["finished"].get<bool>());
  EXPECT_EQ(ends[0]["output_size"].get<int64_t>(),
            static_cast<int64_t>(std::filesystem::file_size(output)));
  EXPECT_EQ(objects.back()["event"], "batch_end");
  EXPECT_FALSE(objects.back()["stopped"].get<bool>());
}

TEST_F(FFBatchTest, BarsAndLogLinesDoNotTear) {
  // Two tasks drawn at once while the engine logs plenty, then the summary.
  const TChildResult r =
      Run(With({"--jobs", "2", "--progress", "bars", "--log-level", "info"},
               Join({ClipTask(Path("bar1.mkv"), 1, true), ClipTask(Path("bar2.mkv"), 0.8, true)})));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  const std::string& err = r.Err;
  // Cursor movements only ever start a line, so no bar is drawn into the middle of a log line.
  for (size_t at = err.find("\x1b["); at != std::string::npos; at = err.find("\x1b[", at + 1)) {
    const char before = at == 0 ? '\n' : err[at - 1];
    EXPECT_TRUE(before == '\n' || before == '\r' || before == 'A' || before == 'J')
        << "escape after [" << err.substr(at > 40 ? at - 40 : 0, std::min<size_t>(at, 40)) << "]";
  }
  // Without the escapes, each line is a whole bar or a line of its own.
  std::string plain;
  for (size_t i = 0; i < err.size(); ++i) {
    if (err[i] == '\x1b') {
      while (i < err.size() && !std::isalpha(static_cast<unsigned char>(err[i])))
        ++i;
      continue;
    }
    if (err[i] != '\r')
      plain += err[i];
  }
  int bars = 0;
  size_t start = 0;
  while (start < plain.size()) {
    size_t end = plain.find('\n', start);
    if (end == std::string::npos)
      end = plain.size();
    const std::string line = plain.substr(start, end - start);
    start = end + 1;
    if (line.find(" ETA ") == std::string::npos)
      continue;
    ++bars;
    EXPECT_TRUE(line.rfind("[1] bar1.mkv ", 0) == 0 || line.rfind("[2] bar2.mkv ", 0) == 0) << line;
    EXPECT_EQ(line.find(" ETA "), line.rfind(" ETA ")) << line;
  }
  EXPECT_GT(bars, 2) << plain;
  // The summary comes last, below the erased bars.
  const size_t summary = plain.find("Output size");
  ASSERT_NE(summary, std::string::npos) << plain;
  EXPECT_EQ(plain.find(" ETA ", summary), std::string::npos);
}

class FFBatchInterruptTest : public FFBatchTest,
                             public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Jobs, FFBatchInterruptTest, ::testing::Values("0", "1"));

TEST_P(FFBatchInterruptTest, CtrlCStopsWithPlayableOutputs) {
  // A long task read in real time, and one more that never gets to start with one job at a time.
  TChildProcess child(FFBATCH_PROGRAM, With({"--jobs", GetParam(), "--progress", "json"},
                                            Join({ClipTask(Path("long.mkv"), 60, true),
                                                  ClipTask(Path("next.mkv"))})));
  const bool running = child.WaitFor(
      [](const std::string& AOut, const std::string&) {
        // Past one second of media.
        for (const json& p : Events(JsonLines(AOut.substr(0, AOut.rfind('\n') + 1)), "progress"))
          if (p["time_us"].get<int64_t>() >= 1000000)
            return true;
        return false;
      },
      120);
  ASSERT_TRUE(running) << "no progress came";
  child.Signal(SIGINT);
  const TChildResult r = child.Finish(120);
  ASSERT_FALSE(r.TimedOut) << r.Err;
  EXPECT_EQ(r.ExitCode, 130) << r.Err;
  ExpectNoSanitizerReport(r);

  // The trailer was written: the container knows its duration, and it reads to its end.
  const TProbedFile probe = ProbeMedia(Path("long.mkv"));
  ASSERT_TRUE(probe.Error.empty()) << probe.Error;
  EXPECT_GT(probe.Duration, 0.9);
  EXPECT_LT(probe.Duration, 59.0);
  const TProbedStream* video = probe.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_GT(video->EndTime, 0.9);
  EXPECT_EQ(video->Frames, video->Packets);

  const std::vector<json> objects = JsonLines(r.Out);
  EXPECT_EQ(Results(objects), (std::map<int, std::string>{{1, "stopped"}, {2, "stopped"}}));
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["event"], "batch_end");
  EXPECT_TRUE(objects.back()["stopped"].get<bool>());
}

TEST_F(FFBatchTest, SecondCtrlCExitsAtOnce) {
  TChildProcess child(FFBATCH_PROGRAM,
                      With({"--progress", "json"}, ClipTask(Path("long.mkv"), 60, true)));
  ASSERT_TRUE(child.WaitFor(
      [](const std::string& AOut, const std::string&) {
        return AOut.find("\"event\":\"progress\"") != std::string::npos;
      },
      120));
  child.Signal(SIGINT);
  child.Signal(SIGINT);
  const TChildResult r = child.Finish(120);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 130);
}

TEST_F(FFBatchTest, ArgumentsReachTheEngineUnchanged) {
  // Blanks, quotes, backslashes and non-ASCII, in option values and in the output's name.
  const std::vector<std::pair<std::string, std::string>> tags = {
      {"title", "say \"hi\" to C:\\dir\\ and \\\"more\\\\\""},
      {"artist", "  Grüße  日本語 🎬 tab\there "},
      {"album", "\\"},
  };
  const std::string output = Path("out \"quoted\" \\ back ü.mkv");
  std::vector<std::string> task = ClipTask(output, 0.2);
  for (const auto& [key, value] : tags)
    task.insert(task.end() - 1, {"-metadata", key + "=" + value});
  const TChildResult r = Run(With({"--progress", "none"}, task));
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  ExpectNoErrorLogged(r);
  const TProbedFile probe = ProbeMedia(output);
  ASSERT_TRUE(probe.Error.empty()) << probe.Error;
  for (const auto& [key, value] : tags) {
    std::string found;
    for (const auto& [k, v] : probe.Metadata)
      if (strcasecmp(k.c_str(), key.c_str()) == 0)
        found = v;
    EXPECT_EQ(found, value) << key;
  }
}

TEST_F(FFBatchTest, InfoPrintsEachFileAndFailsForOneThatCannotOpen) {
  ASSERT_EQ(Run(With({"--progress", "none"}, ClipTask(Path("info.mkv")))).ExitCode, 0);
  const TChildResult good = Run({"--info", Path("info.mkv")});
  EXPECT_EQ(good.ExitCode, 0) << good.Err;
  EXPECT_NE(good.Out.find("File Name: " + Path("info.mkv") + "\n"), std::string::npos) << good.Out;
  EXPECT_NE(good.Out.find("Format Name: matroska,webm\n"), std::string::npos) << good.Out;
  EXPECT_EQ(good.Out.find('\r'), std::string::npos);

  const TChildResult bad = Run({"--info", Path("missing.mkv"), Path("info.mkv")});
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_NE(bad.Err.find("missing.mkv: "), std::string::npos) << bad.Err;
  // The files after it are still shown.
  EXPECT_NE(bad.Out.find("Format Name: matroska,webm"), std::string::npos) << bad.Out;
}

// The program of that name in PATH; empty when there is none.
std::string FindInPath(const std::string& AName) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / AName;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    start = end + 1;
  }
  return {};
}

// Twelve tasks run by three workers that GNU parallel starts, the way a scheduler hands each worker
// an index and a count; then re-runs after a lost worker.
TEST_F(FFBatchTest, ThreeShardsThroughGnuParallelShareATaskFileAndRerunsRedoOnlyWhatIsMissing) {
  const std::string parallel = FindInPath("parallel");
  ASSERT_FALSE(parallel.empty()) << "GNU parallel is not installed (scripts/setup installs it)";
  constexpr int count = 12;
  auto output = [&](int ANumber) {
    return Path((ANumber < 10 ? "out0" : "out") + std::to_string(ANumber) + ".mkv");
  };
  {
    std::ofstream file(Path("tasks.txt"));
    for (int n = 1; n <= count; ++n)
      file << "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.2 -c:v mpeg4 -y " << output(n)
           << "\n";
  }
  // The shard is the job's own argument: a job slot ({%}) is handed on to the next job as soon as
  // one ends, so three quick jobs may share one.
  auto runShards = [&](bool ASkipExisting) {
    // Two tasks at once in each worker, too.
    std::vector<std::string> args = {
        "--will-cite", "-j3",  "--halt",  "never",           FFBATCH_PROGRAM, "--jobs", "2",
        "--progress",  "json", "--tasks", Path("tasks.txt"), "--shard",       "{}/3"};
    if (ASkipExisting)
      args.push_back("--skip-existing");
    args.insert(args.end(), {":::", "1", "2", "3"});
    const TChildResult r = RunChild(parallel, args);
    EXPECT_FALSE(r.TimedOut) << r.Err;
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    ExpectNoSanitizerReport(r);
    ExpectNoErrorLogged(r);
    for (int k = 1; k <= 3; ++k)
      EXPECT_NE(r.Err.find("Shard " + std::to_string(k) + "/3: 4 of 12 tasks"), std::string::npos)
          << r.Err;
    return JsonLines(r.Out);
  };
  // Merged from all workers: the result of each task, the tasks that started, and batch ends.
  struct TMerged {
    std::map<int, std::string> Results;
    std::set<int> Started;
  };
  auto merge = [&](const std::vector<json>& AObjects) {
    TMerged merged;
    for (const json& start : Events(AObjects, "start"))
      EXPECT_TRUE(merged.Started.insert(start["task"].get<int>()).second) << start;
    for (const json& end : Events(AObjects, "end")) {
      const int task = end["task"].get<int>();
      EXPECT_EQ(end["shard"], std::to_string((task - 1) % 3 + 1) + "/3") << end;
      EXPECT_TRUE(merged.Results.emplace(task, end["result"].get<std::string>()).second)
          << "task " << task << " ended twice";
    }
    EXPECT_EQ(Events(AObjects, "batch_end").size(), 3u);
    return merged;
  };
  auto allOf = [&](const std::string& AResult, std::map<int, std::string> AExceptions = {}) {
    std::map<int, std::string> results;
    for (int n = 1; n <= count; ++n)
      results[n] = AExceptions.count(n) ? AExceptions[n] : AResult;
    return results;
  };
  std::set<int> all;
  for (int n = 1; n <= count; ++n)
    all.insert(n);

  const TMerged first = merge(runShards(false));
  EXPECT_EQ(first.Results, allOf("finished"));
  EXPECT_EQ(first.Started, all);
  for (int n = 1; n <= count; ++n)
    ExpectPlayable(output(n), 0.2);

  std::map<int, std::filesystem::file_time_type> written;
  for (int n = 1; n <= count; ++n)
    written[n] = std::filesystem::last_write_time(output(n));
  const TMerged second = merge(runShards(true));
  EXPECT_EQ(second.Results, allOf("skipped"));
  EXPECT_TRUE(second.Started.empty());
  for (int n = 1; n <= count; ++n)
    EXPECT_EQ(std::filesystem::last_write_time(output(n)), written[n]) << output(n);

  // A worker lost part-way: one output never written, one cut short.
  std::filesystem::remove(output(5));
  std::filesystem::resize_file(output(10), std::filesystem::file_size(output(10)) / 2);
  const TMerged third = merge(runShards(true));
  EXPECT_EQ(third.Results, allOf("skipped", {{5, "finished"}, {10, "finished"}}));
  EXPECT_EQ(third.Started, (std::set<int>{5, 10}));
  ExpectPlayable(output(5), 0.2);
  ExpectPlayable(output(10), 0.2);
  for (int n = 1; n <= count; ++n) {
    if (n != 5 && n != 10) {
      EXPECT_EQ(std::filesystem::last_write_time(output(n)), written[n]) << output(n);
    }
  }
}

// An output the check cannot judge (here standard output) keeps its task running every time, and
// a damaged output is only replaced when the task may overwrite.
TEST_F(FFBatchTest, SkipExistingRunsWhatItCannotJudgeAndKeepsOutputsWithoutOverwrite) {
  const std::string source = "testsrc=size=160x120:rate=25:duration=0.2";
  ASSERT_EQ(Run(With({"--progress", "none"}, ClipTask(Path("kept.mkv"), 0.2))).ExitCode, 0);
  std::filesystem::resize_file(Path("kept.mkv"), std::filesystem::file_size(Path("kept.mkv")) / 2);
  const auto cutSize = std::filesystem::file_size(Path("kept.mkv"));
  // The first task writes to standard output, the second may not overwrite.
  const std::vector<std::string> toStdout = {"-f",    "lavfi", "-i",       source,  "-c:v",
                                             "mpeg4", "-f",    "matroska", "pipe:1"};
  const std::vector<std::string> keep = {"-f",   "lavfi", "-i", source,
                                         "-c:v", "mpeg4", "-n", Path("kept.mkv")};
  const TChildResult r =
      Run(With({"--skip-existing", "--jobs", "0", "--progress", "lines"}, Join({toStdout, keep})));
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_FALSE(r.Out.empty());
  EXPECT_NE(r.Err.find("[1] pipe:1: finished"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("[2] kept.mkv: failed: " + Path("kept.mkv") + ": it "), std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find("; without -y it is kept"), std::string::npos) << r.Err;
  EXPECT_EQ(std::filesystem::file_size(Path("kept.mkv")), cutSize);
}

TEST_F(FFBatchTest, ATaskListLongerThanTheSoftDescriptorLimitConverts) {
  ASSERT_EQ(Run(With({"--progress", "none"}, ClipTask(Path("tiny.mkv"), 0.2))).ExitCode, 0);
  // Each task holds its input open from the start of its part of the list (32 tasks), its
  // output from its own start. (One decoding thread: the sanitizer builds of the program carry
  // no suppressions for the libraries' own threads.)
  std::ofstream tasks(Path("tasks.txt"));
  for (int i = 0; i < 60; ++i)
    tasks << "-threads 1 -i \"" << Path("tiny.mkv") << "\" -c:v mpeg4 -y \""
          << Path("out" + std::to_string(i) + ".mkv") << "\"\n";
  tasks.close();
  TChildProcess child("/bin/sh",
                      {"-c", "ulimit -Sn 40 && exec \"$0\" --progress none --tasks \"$1\"",
                       FFBATCH_PROGRAM, Path("tasks.txt")});
  const TChildResult r = child.Finish();
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  ExpectNoSanitizerReport(r);
}

// A list longer than the part handed to the encoder at a time (32 tasks with up to four jobs):
// every task keeps its place in the results, a task refused in a later part fails alone, and a
// Ctrl-C in the first part leaves the later parts unopened and reported stopped.
TEST_F(FFBatchTest, AListLongerThanOnePartRunsToTheEndOrStopsWhole) {
  constexpr int count = 70, refused = 50;
  std::vector<std::vector<std::string>> tasks;
  for (int i = 1; i <= count; ++i)
    tasks.push_back(
        i == refused ? std::vector<std::string>{"-i", Path("missing.mkv"), "-y", Path("never.mkv")}
                     : ClipTask(Path("out" + std::to_string(i) + ".mkv"), 0.2));
  {
    const TChildResult r = Run(With({"--jobs", "2", "--progress", "json"}, Join(tasks)));
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    const std::vector<json> objects = JsonLines(r.Out);
    std::map<int, std::string> expected;
    for (int i = 1; i <= count; ++i)
      expected[i] = i == refused ? "failed" : "finished";
    EXPECT_EQ(Results(objects), expected);
    EXPECT_EQ(Events(objects, "end").size(), static_cast<size_t>(count));
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["event"], "batch_end");
    ExpectPlayable(Path("out1.mkv"), 0.2);
    ExpectPlayable(Path("out" + std::to_string(count) + ".mkv"), 0.2);
  }
  for (int i = 1; i <= count; ++i)
    std::filesystem::remove(Path("out" + std::to_string(i) + ".mkv"));
  tasks[0] = ClipTask(Path("out1.mkv"), 60, true);
  TChildProcess child(FFBATCH_PROGRAM, With({"--jobs", "1", "--progress", "json"}, Join(tasks)));
  ASSERT_TRUE(child.WaitFor(
      [](const std::string& AOut, const std::string&) {
        return AOut.find("\"event\":\"progress\"") != std::string::npos;
      },
      120))
      << "no progress came";
  child.Signal(SIGINT);
  const TChildResult r = child.Finish(120);
  ASSERT_FALSE(r.TimedOut) << r.Err;
  EXPECT_EQ(r.ExitCode, 130) << r.Err;
  ExpectNoSanitizerReport(r);
  // The refused task too: opening it would have failed it.
  std::map<int, std::string> expected;
  for (int i = 1; i <= count; ++i)
    expected[i] = "stopped";
  EXPECT_EQ(Results(JsonLines(r.Out)), expected);
}

TEST_F(FFBatchTest, VersionAndHelp) {
  const TChildResult version = Run({"--version"});
  EXPECT_EQ(version.ExitCode, 0);
  for (const char* lib : {"ffbatch ", "FFmpeg ", "libavcodec", "libavformat", "libavfilter"})
    EXPECT_NE(version.Out.find(lib), std::string::npos) << version.Out;
  const TChildResult help = Run({"--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_NE(help.Out.find("Usage: ffbatch"), std::string::npos);
  for (const char* flag : {"--shard K/N", "--skip-existing"})
    EXPECT_NE(help.Out.find(flag), std::string::npos) << flag;
}

TEST_F(FFBatchTest, MediaLibrariesThatCannotLoadExitWithOneAndTheLoadersMessage) {
  // The folder's device library lacks an entry point; the other libraries come from the system.
  const TChildResult result =
      Run(With({"--lib-path", FAKE_MISSING_FUNCTION_DIR}, ClipTask(Path("out.mkv"))));
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Err.find(std::string("ffbatch: Load function avdevice_register_all@") +
                            FAKE_MISSING_FUNCTION_DIR + "/libavdevice.so.59 error: "),
            std::string::npos)
      << result.Err;
  EXPECT_FALSE(std::filesystem::exists(Path("out.mkv")));
  // A folder without libraries leaves the system's to be used.
  const TChildResult fallback = Run(With({"--lib-path", Path("")}, ClipTask(Path("out.mkv"))));
  EXPECT_EQ(fallback.ExitCode, 0) << fallback.Err;
}

} // namespace
