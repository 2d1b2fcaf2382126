// The command line of ffbatch: its own flags (always two dashes, so they never meet an engine
// option) and one or more tasks in the familiar form
//   [input options] -i INPUT ... [output options] OUTPUT ...
// separated by a lone "+", or read from a task file one per line.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

enum class TProgressMode { Auto, Bars, Lines, Json, None };

// A usage error: the program says what is wrong and exits with 2.
class EUsage : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A file of a task with the options written in front of it, one argument per element.
struct TFileSpec {
  std::string FileName;
  std::vector<std::string> Options;
};

struct TTaskSpec {
  std::vector<TFileSpec> Inputs;
  std::vector<TFileSpec> Outputs;
  // Where the task was written: "command line" or "FILE:LINE", for messages.
  std::string Origin;
  // 1-based position in the whole list as given, whichever shard runs the task.
  int Number = 0;
  // Why the task may not run although it reads well (an earlier task writes its output).
  std::string Conflict;
};

struct TCliOptions {
  int Jobs = 1; // 0: the whole batch in the main thread
  std::string LogLevel = "warning";
  std::string LogFile;
  std::string LibPath; // folder of the media libraries; empty: the system's
  TProgressMode Progress = TProgressMode::Auto;
  int ReadTimeoutMs = -1; // -1: the encoder's default
  int WriteTimeoutMs = -1;
  bool HaltOnInvalidOption = true;
  // --shard K/N: only the tasks at positions K, K+N, K+2N, ... are kept; 0 and 0 without it.
  int ShardIndex = 0;
  int ShardCount = 0;
  int TotalTasks = 0; // before the shard took its share
  bool SkipExisting = false;
  bool SmartCut = false; // --smart-cut
  // --watch DIR: the one task is a template (Watch.h) for every file that settles in DIR.
  std::string WatchFolder;
  bool WatchRecursive = false;              // --recursive
  std::vector<std::string> WatchExtensions; // --ext mkv,mp4: lower-case, without dots
  int WatchSettleMs = 2000;                 // --settle SECONDS
  bool Help = false;
  bool Version = false;
  bool Info = false;
  std::vector<std::string> InfoFiles;
  std::vector<TTaskSpec> Tasks;
};

// The folder given with --lib-path (either form), empty without one. The media libraries must be
// loaded before ParseCommandLine, which consults the engine's option table.
std::string FindLibPath(const std::vector<std::string>& AArgs);

// Whether an engine option (its name without the dash, possibly with a ":stream" suffix) takes a
// value. ANext is the argument after it, or null at the end.
enum class TOptionKind { Flag, Value, Unknown };
TOptionKind EngineOptionKind(const std::string& AName, const std::string* ANext);

// Throws EUsage. Task files named by --tasks are read here ("-" reads standard input).
TCliOptions ParseCommandLine(const std::vector<std::string>& AArgs);

// The usage text of --help.
std::string UsageText();
