/*
 * Turns the program's arguments into TCliOptions: flags that start with "--", plus tasks written
 * in the engine's own option syntax, split by "+" on the command line or given one per line in
 * task files. TTaskReader walks the tokens and keeps options in a pending list until an -i input
 * or an output name claims them. It asks EngineOptionKind whether each option takes a value,
 * checking the engine's table first and then the libraries. ParseCommandLine handles --info on its
 * own path, checks the standard streams both before and after task files are read, applies the
 * watch rules, marks shared outputs and keeps only this shard's tasks.
 */
#include "CommandLine.h"

#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtilsParse.h"
#include "FFmpegOpt.h"
#include "OutputCheck.h"
#include "Watch.h"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds one TCustomFFmpegOpt on the first call (a function-local static, so its initialization
// runs once) and returns its option definitions. The object lives until exit, so the returned
// reference stays valid for every caller.
const std::vector<TOptionDef>& EngineOptionTable() {
  // The same table every task parses its option strings with.
  static const std::unique_ptr<TCustomFFmpegOpt> engine = [] {
    auto e = std::make_unique<TCustomFFmpegOpt>();
    e->InitOptionDefs();
    return e;
  }();
  return engine->OptionDefs();
}

// An engine option that belongs to no file in particular (no per-file flag in the table).
bool IsTaskOption(const std::string& AName) {
  const std::vector<TOptionDef>& table = EngineOptionTable();
  const TOptionDef* def = find_option(table, AName);
  // A "no" prefix negates a boolean option: "noX" counts as a task option when X is in the table
  // as OPT_BOOL.
  if (!def && AName.compare(0, 2, "no") == 0)
    if (const TOptionDef* bare = find_option(table, AName.substr(2));
        bare && (bare->flags & OPT_BOOL))
      def = bare;
  // Options carrying OPT_FILE_MASK bits belong to one input or output, so only options with none
  // of those bits count. Names the table does not know give false.
  return def && !(def->flags & OPT_FILE_MASK);
}

// strtol in base 10, then the result is refused when the text is empty, has trailing characters
// ("12x"), overflows (ERANGE), is negative ("-1") or exceeds INT_MAX. "3" gives 3.
int ParseCount(const std::string& AFlag, const std::string& AValue) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(AValue.c_str(), &end, 10);
  if (AValue.empty() || *end != '\0' || errno == ERANGE || value < 0 || value > INT_MAX)
    throw EUsage(AFlag + " needs a whole number of 0 or more, not '" + AValue + "'");
  return static_cast<int>(value);
}

// Seconds with a decimal point, whatever the locale, into milliseconds.
int ParseSeconds(const std::string& AFlag, const std::string& AValue) {
  double seconds = -1;
  // from_chars ignores the locale, so the decimal point is always '.'; it also refuses a leading
  // '+' or blanks.
  const auto [end, error] = std::from_chars(AValue.data(), AValue.data() + AValue.size(), seconds);
  // The range test is written negated so that a parsed NaN, for which both comparisons are false,
  // is refused too.
  if (AValue.empty() || error != std::errc() || end != AValue.data() + AValue.size() ||
      !(seconds >= 0 && seconds <= 86400))
    throw EUsage(AFlag + " needs seconds from 0 to 86400, not '" + AValue + "'");
  // Rounds to the nearest millisecond: "1.5" gives 1500 and "2.0004" gives 2000.4 + 0.5, cut to
  // 2000. The largest value, 86400000, fits an int.
  return static_cast<int>(seconds * 1000 + 0.5);
}

// "mkv,MP4,.mov": lower-case extensions without their dots.
std::vector<std::string> ParseExtensions(const std::string& AValue) {
  std::vector<std::string> extensions;
  std::stringstream list(AValue);
  // Splitting on ',' makes ",mkv" and "mkv,,mp4" yield an empty item, which is refused below. A
  // trailing comma ("mkv,") yields no extra item, because getline stops at the end of the stream.
  for (std::string item; std::getline(list, item, ',');) {
    // Only one leading dot is dropped: "..mkv" keeps ".mkv" and then fails the check below.
    if (!item.empty() && item[0] == '.')
      item.erase(0, 1);
    for (char& c : item)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Refuses names holding '/' or an inner dot, such as "tar.gz". Example: "mkv,MP4,.mov" gives
    // mkv, mp4 and mov.
    if (item.empty() || item.find_first_of("/.") != std::string::npos)
      throw EUsage("--ext takes extensions separated by commas (mkv,mp4), not '" + AValue + "'");
    extensions.push_back(item);
  }
  // Only reached with an empty AValue, since every item read is either kept or refused.
  if (extensions.empty())
    throw EUsage("--ext needs at least one extension");
  return extensions;
}

// "K/N" with 1 <= K <= N.
void ParseShard(const std::string& AValue, TCliOptions& AOptions) {
  const size_t slash = AValue.find('/');
  auto number = [&](const std::string& AText) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(AText.c_str(), &end, 10);
    // The first character must be a digit, so the blanks and signs that strtol would accept are
    // refused. Every failure yields 0, which the range check below rejects.
    const bool digits = !AText.empty() && std::isdigit(static_cast<unsigned char>(AText[0]));
    return digits && *end == '\0' && errno != ERANGE && value <= INT_MAX ? static_cast<int>(value)
                                                                         : 0;
  };
  // Without a slash both numbers are 0. "1/2/3" fails because "2/3" leaves '/' after the digits.
  // "2/4" gives K=2 and N=4, while "3/2" is refused because K > N.
  const int k = slash == std::string::npos ? 0 : number(AValue.substr(0, slash));
  const int n = slash == std::string::npos ? 0 : number(AValue.substr(slash + 1));
  if (k < 1 || n < 1 || k > n)
    throw EUsage("--shard takes K/N with 1 <= K <= N, not '" + AValue + "'");
  AOptions.ShardIndex = k;
  AOptions.ShardCount = n;
}

TProgressMode ParseProgress(const std::string& AValue) {
  // The match is exact and case-sensitive, so "Bars" is refused.
  static const std::pair<const char*, TProgressMode> modes[] = {
      {"auto", TProgressMode::Auto}, {"bars", TProgressMode::Bars}, {"lines", TProgressMode::Lines},
      {"json", TProgressMode::Json}, {"none", TProgressMode::None},
  };
  for (const auto& [name, mode] : modes)
    if (AValue == name)
      return mode;
  throw EUsage("--progress takes auto, bars, lines, json or none, not '" + AValue + "'");
}

// Validates the text only; the caller stores it as given. Names known to LogLevelFromName pass,
// and so does any text that strtol reads to its end, with no range limit.
void CheckLogLevel(const std::string& AValue) {
  TLogLevel level;
  if (LogLevelFromName(AValue, level))
    return;
  char* end = nullptr;
  // An empty value skips the number test and is refused unless LogLevelFromName accepted it.
  if (!AValue.empty()) {
    std::strtol(AValue.c_str(), &end, 10);
    if (*end == '\0')
      return;
  }
  throw EUsage("--log-level takes quiet, panic, fatal, error, warning, info, verbose, debug, "
               "trace or a number, not '" +
               AValue + "'");
}

// The file this process's standard output writes to, by device and inode; none when it is closed
// or /dev/null, where media and progress lines together harm nothing.
std::optional<std::pair<dev_t, ino_t>> StandardOutputFile() {
  struct stat out {};
  // A closed standard output fails fstat, which means no file is reported.
  if (::fstat(STDOUT_FILENO, &out) != 0)
    return std::nullopt;
  struct stat null {};
  // A character device whose device number equals that of /dev/null is treated as /dev/null.
  if (S_ISCHR(out.st_mode) && ::stat("/dev/null", &null) == 0 && out.st_rdev == null.st_rdev)
    return std::nullopt;
  // The device and inode pair identifies the file whatever name leads to it.
  return std::make_pair(out.st_dev, out.st_ino);
}

// An output that writes to standard output: "-" and the pipe protocol's names, or any name of the
// file standard output goes to (/dev/stdout, /proc/self/fd/1, a link to it, the file itself).
bool WritesStandardOutput(const std::string& AName,
                          const std::optional<std::pair<dev_t, ino_t>>& AStdout) {
  // These names count as standard output even when it is closed or /dev/null.
  if (AName == "-" || AName == "pipe:" || AName == "pipe:1")
    return true;
  if (!AStdout)
    return false;
  // FileProtocolPath gives the local path behind the name. An empty result means no local file, so
  // the name cannot match.
  const std::string path = TCustomFFmpegOpt::FileProtocolPath(AName);
  struct stat file {};
  // stat follows links and fails for files that do not exist yet, so only an existing file whose
  // identity matches counts.
  return !path.empty() && ::stat(path.c_str(), &file) == 0 &&
         std::make_pair(file.st_dev, file.st_ino) == *AStdout;
}

// Gives text such as "task 3 (tasks.txt:7)".
std::string DescribeTask(const TTaskSpec& ATask, int ANumber) {
  return "task " + std::to_string(ANumber) + " (" + ATask.Origin + ")";
}

// Reads the tokens of one command line or task-file line into tasks. AFlag handles a "--" token
// where an option name is expected and returns how many tokens it used; null refuses flags.
class TTaskReader {
public:
  // Holds a reference to the caller's list, so tasks from several Read calls append to it in
  // order.
  explicit TTaskReader(std::vector<TTaskSpec>& ATasks) : FTasks(ATasks) {}

  // Each call ends with Finish, so a task never runs past the end of one line or one command line.
  void Read(const std::vector<std::string>& AArgs, const std::string& AOrigin,
            const std::function<size_t(size_t)>& AFlag) {
    FOrigin = AOrigin;
    size_t i = 0;
    while (i < AArgs.size()) {
      const std::string& arg = AArgs[i];
      const std::string* next = i + 1 < AArgs.size() ? &AArgs[i + 1] : nullptr;
      // Only tokens longer than "--" go to AFlag, which reports 1 or 2 tokens used.
      if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
        if (!AFlag)
          throw EUsage(FOrigin + ": flags such as " + arg + " belong on the command line");
        i += AFlag(i);
        continue;
      }
      // A lone "+" closes the open task; Finish refuses it if it lacks an input or an output.
      if (arg == "+") {
        Finish();
        ++i;
        continue;
      }
      if (arg == "-i") {
        if (!next)
          throw EUsage(FOrigin + ": -i needs an input file");
        // Current opens a task when none is open. The options gathered since the last file become
        // this input's options.
        Current().Inputs.push_back({*next, std::move(FPending)});
        FPending.clear();
        i += 2;
        continue;
      }
      // A lone "-" is shorter than two characters, so it falls through and becomes an output.
      if (arg.size() >= 2 && arg[0] == '-') {
        const std::string name = arg.substr(1);
        // The next token is passed along because the libraries' probe sets the option with it as
        // the value.
        const TOptionKind kind = EngineOptionKind(name, next);
        // An option of the whole task written after the first input still applies to all of it:
        // it goes with the first input, which is opened before anything it could affect.
        std::vector<std::string>& into = FOpen && !Current().Inputs.empty() && IsTaskOption(name)
                                             ? Current().Inputs.front().Options
                                             : FPending;
        // Once an input exists, a task option lands on the first input's list instead of waiting
        // in the pending list.
        into.push_back(arg);
        ++i;
        if (kind == TOptionKind::Flag)
          continue;
        // Only the first unknown option is recorded, across every line read.
        if (kind == TOptionKind::Unknown) {
          if (FUnknown.empty())
            FUnknown = FOrigin + ": unrecognized option '" + arg + "'";
          // Like the libraries' options, an unknown one is taken to carry a value; the engine
          // warns about both and skips them when it does not halt.
          if (!next || *next == "+")
            continue;
        }
        // A Value option at the end of the tokens has nothing to take.
        if (!next)
          throw EUsage(FOrigin + ": option " + arg + " needs a value");
        into.push_back(*next);
        ++i;
        continue;
      }
      // Anything else names an output file ("-" included: standard output).
      if (Current().Inputs.empty())
        throw EUsage(FOrigin + ": output file '" + arg + "' comes before any input (-i)");
      // Moving the pending list hands it to the output; clear() then leaves it empty for the next
      // file.
      Current().Outputs.push_back({arg, std::move(FPending)});
      FPending.clear();
      ++i;
    }
    // Closes the last task. Options left with no file after them are refused.
    Finish();
  }

  // The first unknown option (refused unless the engine is told not to halt on them).
  const std::string& Unknown() const { return FUnknown; }

private:
  // Opens a task lazily and numbers it by its 1-based position in the whole list, so numbers
  // continue across the command line and task files.
  TTaskSpec& Current() {
    if (!FOpen) {
      FTasks.push_back({});
      FTasks.back().Origin = FOrigin;
      FTasks.back().Number = static_cast<int>(FTasks.size());
      FOpen = true;
    }
    return FTasks.back();
  }

  // Pending options are checked first, even when no task is open, as with a line that ends in
  // options alone.
  void Finish() {
    if (!FPending.empty()) {
      std::string text;
      for (const std::string& arg : FPending)
        text += " " + arg;
      throw EUsage(FOrigin + ": options with no file after them:" + text);
    }
    if (!FOpen)
      return;
    FOpen = false;
    const TTaskSpec& task = FTasks.back();
    // Equals task.Number, since the task being closed is the last one in the list.
    const int number = static_cast<int>(FTasks.size());
    if (task.Inputs.empty())
      throw EUsage(DescribeTask(task, number) + " has no input (-i FILE)");
    if (task.Outputs.empty())
      throw EUsage(DescribeTask(task, number) + " has no output file");
  }

  std::vector<TTaskSpec>& FTasks;
  std::string FOrigin;
  // Options read since the last -i or output, waiting for the next file to claim them.
  std::vector<std::string> FPending;
  std::string FUnknown;
  // Whether FTasks.back() still takes files; it is cleared by "+" and at the end of each Read.
  bool FOpen = false;
};

void ReadTaskFile(const std::string& APath, TTaskReader& AReader) {
  std::ifstream file;
  // The path "-" reads the tasks from standard input.
  std::istream* in = &std::cin;
  if (APath != "-") {
    file.open(APath);
    if (!file)
      throw EUsage("cannot read the task file '" + APath + "'");
    in = &file;
  }
  std::string line;
  int number = 0;
  while (std::getline(*in, line)) {
    ++number;
    // Drops the '\r' of CRLF line ends.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    // Skips blank lines and lines whose first non-blank character is '#'.
    if (first == std::string::npos || line[first] == '#')
      continue;
    // The engine's own tokenizer: blanks separate, double quotes group, backslashes escape quotes.
    AReader.Read(SplitOptionString(line), APath + ":" + std::to_string(number), nullptr);
  }
  // bad() marks a read error, as distinct from reaching the end of the file.
  if (in->bad())
    throw EUsage("cannot read the task file '" + APath + "'");
}

} // namespace

TOptionKind EngineOptionKind(const std::string& AName, const std::string* ANext) {
  const std::vector<TOptionDef>& table = EngineOptionTable();
  // The engine's table decides first, by its HAS_ARG flag.
  if (const TOptionDef* def = find_option(table, AName))
    return (def->flags & HAS_ARG) ? TOptionKind::Value : TOptionKind::Flag;
  // The libraries' options all take a value; ask them the way the engine routes them, with the
  // devices' own options (lavfi's -graph_file) known as they are when the task opens its input.
  RegisterDevices();
  TFFOptions probe;
  // Only AVERROR_OPTION_NOT_FOUND means no library knows the name. Any other result, including an
  // error for a bad value, means the option exists and takes a value.
  const int ret = probe.opt_default(AName, ANext ? *ANext : std::string());
  if (ret != AVERROR_OPTION_NOT_FOUND)
    return TOptionKind::Value;
  // Tried after the libraries, so a library option whose name starts with "no" is treated as a
  // value option.
  if (AName.compare(0, 2, "no") == 0)
    if (const TOptionDef* def = find_option(table, AName.substr(2)); def && (def->flags & OPT_BOOL))
      return TOptionKind::Flag;
  return TOptionKind::Unknown;
}

TCliOptions ParseCommandLine(const std::vector<std::string>& AArgs) {
  TCliOptions o;
  std::vector<std::string> taskFiles;
  TTaskReader reader(o.Tasks);

  // Handles one "--" flag and returns how many tokens it used. "--name=value" carries its value in
  // the same token.
  auto flag = [&](size_t AIndex) -> size_t {
    std::string name = AArgs[AIndex];
    std::string value;
    bool inlineValue = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    // An inline value uses one token and a separate value uses two. The separate token is taken
    // even if it starts with "-".
    auto withValue = [&](auto AApply) -> size_t {
      if (inlineValue) {
        AApply(value);
        return 1;
      }
      if (AIndex + 1 >= AArgs.size())
        throw EUsage(name + " needs a value");
      AApply(AArgs[AIndex + 1]);
      return 2;
    };
    // Refuses "--flag=x" for flags that take no value.
    auto noValue = [&](bool& AField, bool ASet) -> size_t {
      if (inlineValue)
        throw EUsage(name + " takes no value");
      AField = ASet;
      return 1;
    };
    if (name == "--jobs")
      return withValue([&](const std::string& v) { o.Jobs = ParseCount(name, v); });
    if (name == "--log-level")
      return withValue([&](const std::string& v) {
        CheckLogLevel(v);
        o.LogLevel = v;
      });
    if (name == "--log-file")
      return withValue([&](const std::string& v) {
        if (v.empty())
          throw EUsage("--log-file needs a file name");
        o.LogFile = v;
      });
    if (name == "--lib-path")
      return withValue([&](const std::string& v) {
        if (v.empty())
          throw EUsage("--lib-path needs a folder");
        o.LibPath = v;
      });
    if (name == "--progress")
      return withValue([&](const std::string& v) { o.Progress = ParseProgress(v); });
    if (name == "--read-timeout")
      return withValue([&](const std::string& v) { o.ReadTimeoutMs = ParseCount(name, v); });
    if (name == "--write-timeout")
      return withValue([&](const std::string& v) { o.WriteTimeoutMs = ParseCount(name, v); });
    if (name == "--tasks")
      return withValue([&](const std::string& v) { taskFiles.push_back(v); });
    if (name == "--shard")
      return withValue([&](const std::string& v) { ParseShard(v, o); });
    if (name == "--skip-existing")
      return noValue(o.SkipExisting, true);
    if (name == "--watch")
      return withValue([&](const std::string& v) {
        if (v.empty())
          throw EUsage("--watch needs a folder");
        o.WatchFolder = v;
      });
    if (name == "--recursive")
      return noValue(o.WatchRecursive, true);
    if (name == "--ext")
      return withValue([&](const std::string& v) { o.WatchExtensions = ParseExtensions(v); });
    if (name == "--settle")
      return withValue([&](const std::string& v) { o.WatchSettleMs = ParseSeconds(name, v); });
    if (name == "--smart-cut")
      return noValue(o.SmartCut, true);
    // This flag clears HaltOnInvalidOption rather than setting it.
    if (name == "--no-halt-on-invalid-option")
      return noValue(o.HaltOnInvalidOption, false);
    if (name == "--version")
      return noValue(o.Version, true);
    if (name == "--help")
      return noValue(o.Help, true);
    if (name == "--info")
      return noValue(o.Info, true);
    // Reached by any flag name not listed above.
    throw EUsage("unknown flag " + name);
  };

  // --info turns the rest of the command line into file names; look for it first.
  for (const std::string& arg : AArgs)
    if (arg == "--info")
      o.Info = true;
  // In this mode every token that is not a flag, "-i" and "+" included, becomes a file name. Flags
  // still go through the same lambda, so "--jobs 2" consumes its value.
  if (o.Info) {
    for (size_t i = 0; i < AArgs.size();) {
      if (AArgs[i].size() > 2 && AArgs[i].compare(0, 2, "--") == 0) {
        i += flag(i);
        continue;
      }
      o.InfoFiles.push_back(AArgs[i++]);
    }
    if (!o.Tasks.empty() || !taskFiles.empty())
      throw EUsage("--info takes files only, no tasks");
    // --help or --version alone lets --info run with no files.
    if (o.InfoFiles.empty() && !o.Help && !o.Version)
      throw EUsage("--info needs at least one file");
    return o;
  }

  // One standard stream cannot carry two things.
  const std::optional<std::pair<dev_t, ino_t>> stdoutFile = StandardOutputFile();
  // Checks the tasks present at each call. The first call covers the command line before a task
  // file on standard input is read; the second covers every task.
  auto checkStreams = [&] {
    const bool tasksFromStdin =
        std::find(taskFiles.begin(), taskFiles.end(), "-") != taskFiles.end();
    auto isStdin = [](const std::string& AName) {
      // The names that read standard input.
      return AName == "-" || AName == "pipe:" || AName == "pipe:0";
    };
    std::string stdoutWriter;
    for (size_t n = 0; n < o.Tasks.size(); ++n) {
      const std::string task = DescribeTask(o.Tasks[n], static_cast<int>(n) + 1);
      for (const TFileSpec& input : o.Tasks[n].Inputs)
        if (tasksFromStdin && isStdin(input.FileName))
          throw EUsage(task + " reads standard input, which already holds the tasks");
      for (const TFileSpec& output : o.Tasks[n].Outputs) {
        if (!WritesStandardOutput(output.FileName, stdoutFile))
          continue;
        // JSON progress already writes to standard output.
        if (o.Progress == TProgressMode::Json)
          throw EUsage(task + " writes to standard output, which --progress json uses");
        // Only one output across all tasks may write to standard output, so two such outputs in
        // one task are refused too. stdoutWriter starts empty on each call, so the second call
        // does not trip over the first.
        if (!stdoutWriter.empty())
          throw EUsage(task + " writes to standard output, which " + stdoutWriter +
                       " writes to already; it can take one output");
        stdoutWriter = task;
      }
    }
  };

  // Flags are recognised anywhere on the command line, between task tokens too.
  reader.Read(AArgs, "command line", flag);
  // Before standard input is read for tasks.
  checkStreams();
  for (const std::string& path : taskFiles)
    ReadTaskFile(path, reader);
  // Checked after all task files are read, so the first unknown option of the whole batch is the
  // one reported.
  if (!reader.Unknown().empty() && o.HaltOnInvalidOption)
    throw EUsage(reader.Unknown() +
                 " (neither the engine nor the libraries know it; --no-halt-on-invalid-option "
                 "passes such options on)");
  if (o.Tasks.empty() && !o.Help && !o.Version)
    throw EUsage("no task given");
  if (!o.WatchFolder.empty()) {
    if (!taskFiles.empty())
      throw EUsage("--watch takes its task on the command line, not from --tasks");
    // Skipped when only help or the version is asked for.
    if (!o.Help && !o.Version)
      CheckWatchOptions(o);
    // Outputs reach their names only when whole, and what is whole is not converted again.
    o.SkipExisting = true;
  } else if (o.WatchRecursive || !o.WatchExtensions.empty()) {
    // These two options only mean something with --watch.
    throw EUsage("--recursive and --ext belong to --watch");
  }
  // Repeats the check now that tasks from task files are in the list.
  checkStreams();
  // Over the whole list: a task of another worker's share writing the same file is as bad.
  MarkSharedOutputs(o.Tasks);
  // Every worker of a shard reads the same whole list, so the positions agree between them.
  o.TotalTasks = static_cast<int>(o.Tasks.size());
  // Number is the 1-based position in the whole list. With --shard 2/3, tasks 2, 5 and 8 stay,
  // since (2-1) % 3 = 1 = 2-1. TotalTasks keeps the count from before the filter.
  if (o.ShardCount > 0)
    std::erase_if(o.Tasks, [&](const TTaskSpec& ATask) {
      return (ATask.Number - 1) % o.ShardCount != o.ShardIndex - 1;
    });

  return o;
}

// A later --lib-path overrides an earlier one. A trailing "--lib-path" with no value after it is
// ignored.
std::string FindLibPath(const std::vector<std::string>& AArgs) {
  // Flags are recognised wherever they stand, as ParseCommandLine does; it checks the value too.
  std::string path;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    if (AArgs[i] == "--lib-path" && i + 1 < AArgs.size())
      path = AArgs[++i];
    else if (AArgs[i].compare(0, 11, "--lib-path=") == 0)
      path = AArgs[i].substr(11);
  }
  return path;
}

// Help text. Every flag it lists is one that the flag lambda in ParseCommandLine handles.
std::string UsageText() {
  return R"(Usage: ffbatch [flags] [input options] -i INPUT [...] [output options] OUTPUT [...]
                [+ more tasks in the same form ...]
       ffbatch [flags] --tasks FILE
       ffbatch [flags] --watch DIR [input options] -i {} [output options] OUTPUT_PATTERN ...
       ffbatch --info FILE...

Converts a batch of tasks with the same engine as the desktop converter. Each task is written
the familiar way: options in front of an input (-i FILE) or an output file apply to that file.
Tasks on the command line are separated by a lone "+"; a task file holds one task per line in
the same syntax (double quotes group, backslashes escape quotes; blank lines and lines starting
with '#' are skipped).

Flags:
  --jobs N                     tasks converted at once (default 1; 0 runs the batch in the main
                               thread)
  --tasks FILE                 read more tasks from FILE ("-": standard input)
  --log-level LEVEL            quiet, panic, fatal, error, warning (default), info, verbose,
                               debug, trace, or a library level number
  --log-file FILE              also append the log to FILE
  --lib-path DIR               load the media libraries from DIR (each one DIR lacks from the
                               system)
  --progress MODE              auto (bars on a terminal, lines otherwise), bars, lines, json (one
                               JSON object per progress and end event on standard output), none
  --read-timeout MS            give up an input that delivers nothing for MS milliseconds
  --write-timeout MS           give up an output that takes no data for MS milliseconds
  --shard K/N                  run only the tasks at positions K, K+N, K+2N, ... of the whole
                               list (1 <= K <= N), so that N workers given the same tasks share
                               them out without overlap; results keep the positions
  --skip-existing              report a task "skipped" when all its outputs exist and decode to
                               their end; an output that does not is converted again (replaced
                               only with -y); pipes, URLs and image sequences are always converted
  --smart-cut                  cut every task that copies its video and has an input -ss exact
                               to the picture: the pictures before the first key frame of the
                               clip are encoded again with the source's codec, the rest is copied
                               (H.264 and HEVC into MP4, MOV, Matroska and MPEG-TS; elsewhere the
                               copy starts at the key frame before the start, as the log says)
  --watch DIR                  convert every file that settles in DIR (closed after writing or
                               moved in, then unchanged for --settle seconds) with the one task
                               given, whose file names hold placeholders: {} the source, {.} it
                               without its extension, {/} its name, {//} its folder, {/.} its name
                               without the extension, {sub} its folder under DIR with a '/' after
                               it (empty at the top); runs until SIGTERM or Ctrl-C (exit 0, or 1
                               when a task failed) or until DIR goes (exit 1); outputs are whole
                               under their names, as with --skip-existing, which it implies
  --recursive                  with --watch: the folders under DIR too, also those made later
  --ext LIST                   with --watch: only files with these extensions (mkv,mp4,mov)
  --settle SECONDS             with --watch: how long a file must stay unchanged (default 2)
  --no-halt-on-invalid-option  warn about options nobody knows instead of refusing the task
  --info FILE...               print the information of each file and exit
  --version                    print the version and the media library versions
  --help                       print this text

Exit status: 0 every task finished (or was skipped), 1 a task failed, 2 usage error, 130
interrupted (Ctrl-C: the first one stops every task cleanly, with playable outputs; a second one
exits at once).
)";
}
