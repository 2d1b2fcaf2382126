// The pieces of ffbatch that need no process: quoting for the engine's tokenizer, reading the
// command line into tasks, and the JSON text of the progress stream.
#include "CommandLine.h"
#include "Console.h"
#include "Json.h"
#include "Quote.h"
#include "Watch.h"

#include "FFUtilsParse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

// Empty text, blanks at the ends, a tab, quotes, runs of backslashes before a quote or at the end,
// a newline, shell metacharacters, non-ASCII text, and values that look like an option or the task
// separator "+".
const std::vector<std::string> AwkwardArguments = {
    "",
    "plain",
    "two words",
    " leading and trailing ",
    "\ttab",
    "\"",
    "\"\"",
    "say \"hi\"",
    "\\",
    "\\\\",
    "ends with \\",
    "C:\\path\\",
    "\\\"",
    "\\\\\"",
    "a\\\\\\\"b",
    "quote at end\"",
    "line\nbreak",
    "semi;colon|pipe&amp$HOME`cmd`",
    "'single'",
    "Grüße, 日本語, emoji 🎬",
    "-i",
    "+",
};

TEST(QuoteTest, EveryArgumentSurvivesTheEnginesTokenizer) {
  for (const std::string& arg : AwkwardArguments) {
    // Exactly one token must come back, so an empty argument is not dropped and one with blanks is
    // not split.
    const std::vector<std::string> back = SplitOptionString(QuoteArgument(arg));
    ASSERT_EQ(back.size(), 1u) << "argument [" << arg << "] as " << QuoteArgument(arg);
    EXPECT_EQ(back[0], arg) << "quoted as " << QuoteArgument(arg);
  }
  // Joined, they come back as the same list, in order, empty ones included.
  EXPECT_EQ(SplitOptionString(JoinArguments(AwkwardArguments)), AwkwardArguments);
  // An empty list must join to text that splits into no tokens at all.
  EXPECT_TRUE(SplitOptionString(JoinArguments({})).empty());
}

// Five characters give 5 × 5 × 5 = 125 lists, each made of three arguments built from the same a,
// b and c.
TEST(QuoteTest, EveryTwoCharacterCombinationSurvives) {
  // The tokenizer's cases hinge on runs of backslashes next to quotes and blanks.
  const std::string alphabet = "\\\" a\t";
  for (char a : alphabet)
    for (char b : alphabet)
      for (char c : alphabet) {
        // Braces select the character-list constructor: std::string{a, b} is the two characters a
        // and b, not a count and a fill character.
        const std::vector<std::string> args = {std::string{a, b}, std::string{c}, {a, b, c}};
        EXPECT_EQ(SplitOptionString(JoinArguments(args)), args) << JoinArguments(args);
      }
}

// Turns braced literals into the std::vector<std::string> that the parsed option lists compare
// against.
std::vector<std::string> Args(std::initializer_list<const char*> AArgs) {
  return std::vector<std::string>(AArgs.begin(), AArgs.end());
}

TEST(CommandLineTest, OptionsBelongToTheFileAfterThem) {
  // "--jobs 3" and "--progress=lines" are ffbatch's own options even in the middle of tasks. "-ss
  // 1.5 -f lavfi" precede "-i testsrc", so they belong to that input. "title=-x" is the value of
  // -metadata, although it contains "-x". "+" ends task 1.
  const TCliOptions o = ParseCommandLine(
      Args({"--jobs", "3", "-ss", "1.5", "-f", "lavfi", "-i", "testsrc", "-i", "b.wav", "-y",
            "-c:v", "mpeg4", "-b:v", "1M", "-an", "-metadata", "title=-x", "out.mkv", "-vn", "-",
            "+", "--progress=lines", "-noautorotate", "-i", "c.mkv", "-copyts", "-g", "12", "d.mp4",
            // A trailing separator, as loops write it.
            "+"}));
  EXPECT_EQ(o.Jobs, 3);
  EXPECT_EQ(o.Progress, TProgressMode::Lines);
  // The trailing "+" starts no third, empty task.
  ASSERT_EQ(o.Tasks.size(), 2u);
  const TTaskSpec& first = o.Tasks[0];
  ASSERT_EQ(first.Inputs.size(), 2u);
  EXPECT_EQ(first.Inputs[0].FileName, "testsrc");
  // Options of the whole task (-y, -copyts) written later go with the first input.
  EXPECT_EQ(first.Inputs[0].Options, Args({"-ss", "1.5", "-f", "lavfi", "-y"}));
  EXPECT_EQ(first.Inputs[1].FileName, "b.wav");
  EXPECT_TRUE(first.Inputs[1].Options.empty());
  ASSERT_EQ(first.Outputs.size(), 2u);
  EXPECT_EQ(first.Outputs[0].FileName, "out.mkv");
  EXPECT_EQ(first.Outputs[0].Options,
            Args({"-c:v", "mpeg4", "-b:v", "1M", "-an", "-metadata", "title=-x"}));
  // "-" is a file name here, the standard output, and not an option.
  EXPECT_EQ(first.Outputs[1].FileName, "-");
  EXPECT_EQ(first.Outputs[1].Options, Args({"-vn"}));
  const TTaskSpec& second = o.Tasks[1];
  ASSERT_EQ(second.Outputs.size(), 1u);
  // A Boolean spelled with "no" takes no value; a library option (the codec's GOP) takes one.
  EXPECT_EQ(second.Inputs[0].Options, Args({"-noautorotate", "-copyts"}));
  EXPECT_EQ(second.Outputs[0].Options, Args({"-g", "12"}));
  EXPECT_EQ(second.Outputs[0].FileName, "d.mp4");
}

// EngineOptionKind is asked about the engine's own options, stream-specified ones ("c:v", "b:a"),
// generic library options (probesize, sws_flags), an encoder option (crf) and private options of
// components, each with "1" as the next argument.
TEST(CommandLineTest, ValueTakingComesFromTheEngineAndTheLibraries) {
  struct Case {
    const char* Name;
    TOptionKind Kind;
  };
  const Case cases[] = {
      {"y", TOptionKind::Flag},
      {"an", TOptionKind::Flag},
      {"c:v", TOptionKind::Value},
      {"filter_complex", TOptionKind::Value},
      {"map", TOptionKind::Value},
      {"ss", TOptionKind::Value},
      {"nostats", TOptionKind::Flag},
      {"b:a", TOptionKind::Value},
      {"probesize", TOptionKind::Value},
      {"sws_flags", TOptionKind::Value},
      {"crf", TOptionKind::Value},
      {"no_such_thing", TOptionKind::Unknown},
      // Private options of a format, a protocol and an input device.
      {"movflags", TOptionKind::Value},
      {"reconnect", TOptionKind::Value},
      {"graph_file", TOptionKind::Value},
  };
  for (const Case& c : cases) {
    const std::string next = "1";
    EXPECT_EQ(EngineOptionKind(c.Name, &next), c.Kind) << c.Name;
  }
}

TEST(CommandLineTest, TaskFilesHoldOneTaskPerLine) {
  // The process id in the name keeps concurrent test runs from sharing one file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ffbatch_tasks_" + std::to_string(::getpid()));
  {
    std::ofstream file(path);
    file << "# converted overnight\n"
            "\n"
            "-i \"my clip.mkv\" -c:v mpeg4 \"out \\\"1\\\".mkv\"\r\n"
            "   # indented comment\n"
            "-i b.mkv -an b.mp4\n";
  }
  const TCliOptions o =
      ParseCommandLine({"-i", "a.mkv", "a.mp4", "--tasks", path.string(), "--jobs=0"});
  std::filesystem::remove(path);
  EXPECT_EQ(o.Jobs, 0);
  ASSERT_EQ(o.Tasks.size(), 3u);
  EXPECT_EQ(o.Tasks[0].Origin, "command line");
  EXPECT_EQ(o.Tasks[1].Inputs[0].FileName, "my clip.mkv");
  EXPECT_EQ(o.Tasks[1].Outputs[0].FileName, "out \"1\".mkv");
  // A task from a file is named by path and physical line number, with comment and blank lines
  // counted.
  EXPECT_EQ(o.Tasks[1].Origin, path.string() + ":3");
  EXPECT_EQ(o.Tasks[2].Outputs[0].Options, Args({"-an"}));
  EXPECT_EQ(o.Tasks[2].Origin, path.string() + ":5");
}

// Each case must throw EUsage whose message contains the fragment; an equal message is not
// required.
TEST(CommandLineTest, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> Args;
    const char* Message;
  };
  const Case cases[] = {
      {{}, "no task given"},
      {{"--jobs", "many", "-i", "a", "b"}, "--jobs needs a whole number"},
      {{"--jobs", "-1", "-i", "a", "b"}, "--jobs needs a whole number"},
      {{"-i", "a", "b", "--jobs"}, "--jobs needs a value"},
      {{"--progress", "fancy", "-i", "a", "b"}, "--progress takes auto"},
      {{"--log-level", "loud", "-i", "a", "b"}, "--log-level takes"},
      {{"--frobnicate", "-i", "a", "b"}, "unknown flag --frobnicate"},
      {{"--version=2"}, "--version takes no value"},
      {{"-i", "a"}, "task 1 (command line) has no output file"},
      {{"-c:v", "mpeg4", "out.mkv"}, "comes before any input"},
      {{"-i", "a", "b", "+", "-i", "c"}, "task 2 (command line) has no output file"},
      {{"-i", "a", "b", "-c:v", "mpeg4"}, "options with no file after them: -c:v mpeg4"},
      {{"-i", "a", "-c:v"}, "option -c:v needs a value"},
      {{"-i"}, "-i needs an input file"},
      {{"-i", "a", "-qwerty", "1", "b"}, "unrecognized option '-qwerty'"},
      {{"--tasks", "/nonexistent/ffbatch/tasks.txt"}, "cannot read the task file"},
      {{"--info"}, "--info needs at least one file"},
      {{"--progress", "json", "-i", "a", "-f", "matroska", "-"}, "writes to standard output"},
      {{"--tasks", "-", "-i", "pipe:0", "b"}, "reads standard input"},
      {{"--skip-existing=yes", "-i", "a", "b"}, "--skip-existing takes no value"},
      {{"-i", "a", "b", "--shard"}, "--shard needs a value"},
  };
  for (const Case& c : cases) {
    try {
      ParseCommandLine(c.Args);
      // ADD_FAILURE records the failure and goes on to the next case; any exception other than
      // EUsage escapes and fails the test.
      ADD_FAILURE() << "accepted: " << JoinArguments(c.Args);
    } catch (const EUsage& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos)
          << JoinArguments(c.Args) << " said: " << e.what();
    }
  }
}

// Standard output is what ffbatch's own is at the time; here it is moved to AStdout (a file, or
// /dev/null) around the parse. The usage error's text, empty when the command line is taken.
std::string ParsedWithStdoutOn(const std::string& AStdout, const std::vector<std::string>& AArgs) {
  // Flushing first keeps text buffered for the real standard output from being written into the
  // redirected file.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int target = ::open(AStdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Any failure returns a non-empty text, so cases that expect acceptance fail, and so do those
  // expecting a particular message.
  if (saved < 0 || target < 0 || ::dup2(target, STDOUT_FILENO) < 0)
    return "cannot redirect standard output";
  ::close(target);
  std::string error;
  try {
    ParseCommandLine(AArgs);
  } catch (const EUsage& e) {
    error = e.what();
  }
  // Flushing again puts whatever the parse printed into the redirected file before descriptor 1 is
  // restored.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return error;
}

// An output is recognised as standard output by any name: /dev/stdout, /proc/self/fd/1, /dev/fd/1,
// a symbolic link to the file standard output is on, or a "file:" prefix. Only outputs conflict;
// an input named /dev/stdout is accepted.
TEST(CommandLineTest, StandardOutputIsKnownByAnyNameOfItsFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ffbatch_stdout_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string progress = (dir / "progress.jsonl").string();
  const std::string link = (dir / "link.mkv").string();
  const std::string other = (dir / "other.mkv").string();
  // The link is made before progress.jsonl exists; ParsedWithStdoutOn creates that file by opening
  // it before each parse, so the link resolves when it is checked.
  std::filesystem::create_symlink(progress, link);
  // A temporary stream creates other.mkv, an ordinary file that is not where standard output
  // points.
  std::ofstream{other};

  const std::string json = "writes to standard output, which --progress json uses";
  const std::string once = "it can take one output";
  struct Case {
    std::string Stdout;
    std::vector<std::string> Args;
    std::string Error; // empty: taken
  };
  // In case 8, "-" and "/dev/stdout" in one task are two outputs on one standard output. Case 9 is
  // accepted: without --progress json, one output on standard output, here task 2's link, is
  // allowed.
  const Case cases[] = {
      {progress, {"--progress", "json", "-i", "a", "-f", "matroska", "/dev/stdout"}, json},
      {progress, {"--progress", "json", "-i", "a", "-f", "matroska", "/proc/self/fd/1"}, json},
      {progress, {"--progress", "json", "-i", "a", "-f", "matroska", "/dev/fd/1"}, json},
      {progress, {"--progress", "json", "-i", "a", "-f", "matroska", link}, json},
      {progress, {"--progress", "json", "-i", "a", "-f", "matroska", "file:" + progress}, json},
      {progress, {"--progress", "json", "-i", "a", other}, ""},
      {progress, {"--progress", "json", "-i", "/dev/stdout", other}, ""},
      // Two outputs on standard output, whatever they are called.
      {progress, {"-i", "a", "-f", "matroska", "-", "-f", "matroska", "/dev/stdout"}, once},
      {progress, {"-i", "a", "b.mkv", "+", "-i", "c", "-f", "matroska", link}, ""},
      // Media and progress lines together in /dev/null harm nothing.
      {"/dev/null", {"--progress", "json", "-i", "a", "-f", "null", "/dev/null"}, ""},
      {"/dev/null", {"--progress", "json", "-i", "a", "-f", "null", "/dev/stdout"}, ""},
  };
  for (const Case& c : cases) {
    const std::string error = ParsedWithStdoutOn(c.Stdout, c.Args);
    if (c.Error.empty())
      EXPECT_EQ(error, "") << JoinArguments(c.Args);
    else
      EXPECT_NE(error.find(c.Error), std::string::npos)
          << JoinArguments(c.Args) << " said: " << error;
  }
  std::filesystem::remove_all(dir);
}

// TotalTasks counts all seven tasks before sharding. K/N keeps the task numbers n with (n − 1) mod
// N = K − 1. For example, 2/3 keeps 2 and 5, and 8/9 is valid but keeps none.
TEST(CommandLineTest, ShardsSplitTheWholeListWithoutOverlapAndKeepPositions) {
  // Seven tasks: three from the command line, four from a task file after them.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ffbatch_shard_" + std::to_string(::getpid()));
  {
    std::ofstream file(path);
    for (int n = 4; n <= 7; ++n)
      file << "-i in" << n << ".mkv out" << n << ".mkv\n";
  }
  const std::vector<std::string> tasks = {"-i",       "in1.mkv",  "out1.mkv",   "+",  "-i",
                                          "in2.mkv",  "out2.mkv", "+",          "-i", "in3.mkv",
                                          "out3.mkv", "--tasks",  path.string()};
  auto shard = [&](const std::string& AShard) {
    std::vector<std::string> args = {"--shard", AShard};
    args.insert(args.end(), tasks.begin(), tasks.end());
    return ParseCommandLine(args);
  };
  const std::map<std::string, std::vector<int>> expected = {
      {"1/1", {1, 2, 3, 4, 5, 6, 7}},
      {"1/3", {1, 4, 7}},
      {"2/3", {2, 5}},
      {"3/3", {3, 6}},
      {"7/7", {7}},
      {"8/9", {}},
  };
  // Number is the position in the whole list, not in the shard, and the output-name check ties
  // each task to that position.
  for (const auto& [value, numbers] : expected) {
    const TCliOptions o = shard(value);
    EXPECT_EQ(o.TotalTasks, 7) << value;
    std::vector<int> got;
    for (const TTaskSpec& task : o.Tasks) {
      got.push_back(task.Number);
      // Each task is the one written at that position.
      EXPECT_EQ(task.Outputs.at(0).FileName, "out" + std::to_string(task.Number) + ".mkv");
    }
    EXPECT_EQ(got, numbers) << value;
  }
  std::filesystem::remove(path);

  // Rejected inputs are K of 0, K above N, no slash, N of 0, a sign, trailing text, an empty side,
  // letters, and an 11-digit N. The message repeats the raw text exactly.
  for (const char* bad :
       {"0/3", "4/3", "3", "1/0", "-1/3", "+1/3", "1/3x", "", "/3", "1/", "a/b", "1/99999999999"}) {
    try {
      shard(bad);
      ADD_FAILURE() << "accepted --shard " << bad;
    } catch (const EUsage& e) {
      EXPECT_EQ(std::string(e.what()),
                "--shard takes K/N with 1 <= K <= N, not '" + std::string(bad) + "'");
    }
  }
}

TEST(CommandLineTest, UnknownOptionsPassWhenTheEngineDoesNotHalt) {
  // The same "-qwerty 1" that gives "unrecognized option" in the usage-error cases is kept here,
  // value included, as an output option; the flag counts even though it is written after the task.
  const TCliOptions o =
      ParseCommandLine({"-i", "a", "-qwerty", "1", "b", "--no-halt-on-invalid-option"});
  EXPECT_FALSE(o.HaltOnInvalidOption);
  ASSERT_EQ(o.Tasks.size(), 1u);
  EXPECT_EQ(o.Tasks[0].Outputs[0].Options, Args({"-qwerty", "1"}));
  EXPECT_EQ(o.Tasks[0].Outputs[0].FileName, "b");
}

TEST(JsonTest, StringsStayValidJsonWhateverTheBytes) {
  // The text after the string is a number, and it must survive parsing, so no text can swallow the
  // rest of the object. The NUL case is built with an explicit length of 13, because the literal
  // would end at the \0.
  const std::string texts[] = {
      "plain",
      "quote \" backslash \\ slash /",
      "control \x01\x1f\x7f\n\r\t",
      "Grüße 日本語 🎬",
      std::string("nul \0 inside", 13),
      "bad \xff\xfe utf8",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "cut \xe6\x97",
  };
  for (const std::string& text : texts) {
    const std::string json = TJsonObject().Add("k", text).Add("n", 1.5).Text();
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
    EXPECT_EQ(parsed["n"].get<double>(), 1.5);
    // Valid UTF-8 comes back byte for byte.
    if (text.find('\xff') == std::string::npos && text.find("overlong") == std::string::npos &&
        text.find("surrogate") == std::string::npos && text.find("cut") == std::string::npos) {
      EXPECT_EQ(parsed["k"].get<std::string>(), text);
    }
  }
  // JSON has no NaN, so NaN is written as null.
  EXPECT_EQ(TJsonObject().Add("speed", std::nan("")).Text(), "{\"speed\":null}");
}

} // namespace

// East Asian wide characters take two columns: the summary's columns line up with CJK names too,
// whatever the locale the program runs under.
TEST(ConsoleTest, SummaryColumnsCountWideCharacters) {
  char* text = nullptr;
  size_t size = 0;
  // open_memstream collects everything written to err in a heap buffer; text and size are valid
  // after fclose and are freed after copying.
  FILE* err = ::open_memstream(&text, &size);
  ASSERT_NE(err, nullptr);
  {
    // The inner braces destroy the console, which holds err, before err is closed.
    TConsole console(TProgressMode::None, err, stdout);
    TTaskResult a;
    a.Number = 1;
    // 6 bytes of CJK make 2 characters at 2 columns each, plus 4 for ".mkv", giving 8 columns from
    // 10 bytes.
    a.Name = "假期.mkv"; // 2 wide characters: 8 columns
    a.Kind = TTaskResultKind::Finished;
    TTaskResult b = a;
    b.Number = 2;
    b.Name = "abcdefgh";
    console.Summary({a, b});
  }
  std::fclose(err);
  const std::string out(text, size);
  std::free(text);
  // Both names are 8 columns wide, so neither gets padding and the result column starts at the
  // same column in both rows.
  EXPECT_NE(out.find("1     假期.mkv  finished"), std::string::npos) << out;
  EXPECT_NE(out.find("2     abcdefgh  finished"), std::string::npos) << out;
}

// The placeholders of a --watch template, as GNU parallel writes them, and the folder under the
// watched one.
TEST(WatchPatternTest, PlaceholdersTakeTheSourcesParts) {
  // With "/in" as the watched folder: {} is the path, {.} drops the last extension, {/} is the
  // base name, {//} is the folder, {/.} is the base name without its last extension, and {sub} is
  // the folder below "/in" with a trailing slash, empty directly under it. Unknown braces stay
  // literal.
  const struct {
    const char* Pattern;
    const char* Source;
    const char* Expected;
  } cases[] = {
      {"{}", "/in/cam/clip.MOV", "/in/cam/clip.MOV"},
      {"{.}.mkv", "/in/cam/clip.MOV", "/in/cam/clip.mkv"},
      {"/out/{/}", "/in/cam/clip.MOV", "/out/clip.MOV"},
      {"{//}/done/{/.}.mp4", "/in/cam/clip.MOV", "/in/cam/done/clip.mp4"},
      {"/out/{sub}{/.}.mp4", "/in/cam/day 1/clip.v2.MOV", "/out/cam/day 1/clip.v2.mp4"},
      {"/out/{sub}{/.}.mp4", "/in/clip.MOV", "/out/clip.mp4"},
      {"/out/{/.}-{/.}.mkv", "/in/noext", "/out/noext-noext.mkv"},
      {"/out/{x}{/.}.mkv", "/in/a.mkv", "/out/{x}a.mkv"}, // not a placeholder
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExpandWatchPattern(c.Pattern, c.Source, "/in"), c.Expected) << c.Pattern;
}
