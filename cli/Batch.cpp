#include "Batch.h"

#include "FFEncode.h"
#include "FFErrorText.h"
#include "FFLog.h"
#include "OutputCheck.h"
#include "Platform/FolderWatch.h"
#include "Platform/MainThread.h"
#include "Quote.h"
#include "Watch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

std::atomic<bool> GStopRequested{false};

namespace {

std::mutex GStopHookLock;
std::function<void()> GStopHook; // under GStopHookLock

// Installs AHook for RequestStop for as long as it lives.
class TStopHook {
public:
  explicit TStopHook(std::function<void()> AHook) {
    std::lock_guard lock(GStopHookLock);
    GStopHook = std::move(AHook);
  }
  ~TStopHook() {
    std::lock_guard lock(GStopHookLock);
    GStopHook = nullptr;
  }
  TStopHook(const TStopHook&) = delete;
  TStopHook& operator=(const TStopHook&) = delete;
};

} // namespace

void RequestStop() {
  GStopRequested.store(true);
  // In a thread of its own: the signal thread stays free for the second Ctrl-C however long the
  // encoder takes to accept the stop.
  std::thread([] {
    std::lock_guard lock(GStopHookLock);
    if (GStopHook)
      GStopHook();
  }).detach();
}

namespace {

using TClock = std::chrono::steady_clock;

std::string TaskName(const TTaskSpec& ATask) {
  const std::string& file = ATask.Outputs.front().FileName;
  const std::string name = std::filesystem::path(file).filename().string();
  return name.empty() ? file : name;
}

// The sizes of the outputs that are plain files; -1 when none is.
int64_t OutputSize(const TTaskSpec& ATask) {
  int64_t total = -1;
  for (const TFileSpec& output : ATask.Outputs) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(output.FileName, ec);
    if (!ec)
      total = (total < 0 ? 0 : total) + static_cast<int64_t>(size);
  }
  return total;
}

// Whether the task says -y and whether it says -n, wherever they stand (options of the whole task
// may follow any file).
std::pair<bool, bool> OverwriteFlags(const TTaskSpec& ATask) {
  bool yes = false, no = false;
  auto scan = [&](const std::vector<TFileSpec>& AFiles) {
    for (const TFileSpec& file : AFiles)
      for (const std::string& arg : file.Options) {
        yes = yes || arg == "-y";
        no = no || arg == "-n";
      }
  };
  scan(ATask.Inputs);
  scan(ATask.Outputs);
  return {yes, no};
}

// Whether the task's own options allow writing over an existing output: -y and no -n.
bool MayOverwrite(const TTaskSpec& ATask) {
  const auto [yes, no] = OverwriteFlags(ATask);
  return yes && !no;
}

// The engine writes over an existing output unless told -n; a program run from a script must not
// (nobody is there to be asked), so a task without -y or -n gets -n, as with the ffmpeg program
// without a terminal.
TTaskSpec WithOverwriteRule(TTaskSpec ATask) {
  const auto [yes, no] = OverwriteFlags(ATask);
  if (!yes && !no)
    ATask.Outputs.front().Options.insert(ATask.Outputs.front().Options.begin(), "-n");
  return ATask;
}

// Adds one task to the encoder; false with the reason when the engine refused it.
// With ASmartCut every output asks for its copied video to be cut exact to the picture; AStaging
// (empty, or one for each output) says how each output reaches its name.
// ALabel is what the task's log lines carry in place of the encoder's name.
bool AddToEncoder(TZIRuvavuv& AEncoder, const TTaskSpec& ATask, bool ASmartCut,
                  const std::vector<TOutputStaging>& AStaging, const std::string& ALabel,
                  int& AIndex, std::string& AError) {
  const TFileSpec& first = ATask.Inputs.front();
  TInputOptions input;
  input.FileName = first.FileName;
  input.Options = JoinArguments(first.Options);
  input.LogLabel = ALabel;
  AIndex = AEncoder.AddTask(first.FileName, &input);
  if (AIndex < 0) {
    AError = AEncoder.LastErrMsg();
    return false;
  }
  bool ok = true;
  for (size_t i = 1; ok && i < ATask.Inputs.size(); ++i)
    ok = AEncoder.AddInput(AIndex, ATask.Inputs[i].FileName,
                           JoinArguments(ATask.Inputs[i].Options)) >= 0;
  for (size_t i = 0; ok && i < ATask.Outputs.size(); ++i) {
    TOutputOptions output;
    output.FileName = ATask.Outputs[i].FileName;
    output.Options = JoinArguments(ATask.Outputs[i].Options);
    output.SmartCut = ASmartCut;
    if (i < AStaging.size())
      output.Staging = AStaging[i];
    ok = AEncoder.SetOutput(AIndex, output.FileName, &output) >= 0;
  }
  if (!ok) {
    AError = AEncoder.LastErrMsg();
    // The half-built task is the last one, so no other index moves.
    AEncoder.RemoveTask(AIndex);
  }
  return ok;
}

// One run of a batch: the encoder, the tasks' results and the handlers that fill them. The
// encoder is declared after the results, so the handlers never outlive what they write.
class TBatchRun {
public:
  TBatchRun(const TCliOptions& AOptions, TConsole& AConsole)
      : FOptions(AOptions), FConsole(AConsole) {
    Append(AOptions.Tasks);
  }
  TBatchRun(const TBatchRun&) = delete;
  TBatchRun& operator=(const TBatchRun&) = delete;

  // Loads the libraries and applies the program's settings; false (with the reason on the
  // console) when the libraries cannot be loaded.
  bool Prepare();
  // Puts more tasks at the end of the list; returns the place of the first.
  size_t Append(const std::vector<TTaskSpec>& ATasks) {
    const size_t first = FTasks.size();
    FTasks.insert(FTasks.end(), ATasks.begin(), ATasks.end());
    FResults.resize(FTasks.size());
    FStarted.resize(FTasks.size(), TClock::now());
    FBegan.resize(FTasks.size(), 0);
    return first;
  }
  size_t Count() const { return FTasks.size(); }
  // Whether every task so far finished or was skipped.
  bool AllDone() const;
  // Hands the tasks [AFirst, AEnd) to the encoder; a task the engine refuses is reported failed
  // at once.
  void AddTasks(size_t AFirst, size_t AEnd);
  void InstallHandlers();
  // Runs the tasks added and waits for the final event, serving the main thread's queue
  // meanwhile; then empties the encoder's list for the next ones.
  void Run();
  // Ends the console's report and gives the exit status.
  int Finish();

private:
  // 1 + the task's place in FTasks; 0 for an index the batch does not know.
  int SlotOf(int AIndex) const {
    return AIndex >= 0 && AIndex < static_cast<int>(FSlotOfIndex.size()) ? FSlotOfIndex[AIndex] : 0;
  }
  void RunAdded();
  // --skip-existing, for a task just added as AIndex: judges the outputs that are there by what
  // the task would write. True when the task is done with (skipped, or failed because an
  // incomplete output may not be replaced) and taken out of the encoder again.
  bool SettledByExistingOutputs(size_t ATask, int AIndex, TTaskResult& AResult);
  void StopIfAsked();
  void TaskStarted(int AIndex);
  void TaskProgress(const TProgressInfo& AInfo);
  void TaskEnded(const TTerminateInfo& AInfo);

  const TCliOptions& FOptions;
  TConsole& FConsole;
  std::vector<TTaskSpec> FTasks;
  std::mutex FLock;
  std::vector<TTaskResult> FResults;        // by slot - 1
  std::vector<TClock::time_point> FStarted; // by slot - 1
  std::vector<char> FBegan;                 // by slot - 1: the task got to run
  std::vector<int> FSlotOfIndex;            // the encoder's index -> slot
  bool FFinalSeen = false;                  // under FLock
  bool FStopIssued = false;                 // main thread
  TZIRuvavuv FEncoder;
};

} // namespace

bool TBatchRun::Prepare() {
  if (!FEncoder.LoadAVLib(FOptions.LibPath)) {
    FConsole.LogLine("ffbatch: " + FEncoder.LastErrMsg());
    return false;
  }
  // Read by the engine while it parses each task's options, so they come first.
  FEncoder.SetHaltOnInvalidOption(FOptions.HaltOnInvalidOption);
  if (FOptions.ReadTimeoutMs >= 0)
    FEncoder.SetReadTimeout(FOptions.ReadTimeoutMs);
  if (FOptions.WriteTimeoutMs >= 0)
    FEncoder.SetWriteTimeout(FOptions.WriteTimeoutMs);
  FEncoder.SetTriggerEventInMainThread(true);
  FEncoder.SetProgressInterval(250);
  return true;
}

void TBatchRun::AddTasks(size_t AFirst, size_t AEnd) {
  for (size_t n = AFirst; n < AEnd; ++n) {
    const TTaskSpec& spec = FTasks[n];
    TTaskResult& result = FResults[n];
    result.Number = spec.Number;
    result.Name = TaskName(spec);
    if (GStopRequested.load()) {
      // Ctrl-C while the outputs were being checked: the rest is not even opened.
      result.Kind = TTaskResultKind::Stopped;
      FConsole.TaskEnded(result);
      continue;
    }
    if (!spec.Conflict.empty()) {
      result.Kind = TTaskResultKind::Failed;
      result.Message = spec.Conflict;
      FConsole.TaskEnded(result);
      continue;
    }
    const TTaskSpec task = WithOverwriteRule(spec);
    // Under --skip-existing an output file is written under a hidden part name and renamed into
    // place when its task has finished, so a file of the output's name is one a finished task
    // wrote. Without -y a file that is there stays (it is whole, or the task fails below).
    std::vector<TOutputStaging> staging;
    if (FOptions.SkipExisting)
      staging.assign(task.Outputs.size(),
                     MayOverwrite(spec) ? TOutputStaging::Staged : TOutputStaging::StagedKeep);
    int index = -1;
    std::string error;
    bool added = false;
    const std::string label = Format("%d %s", result.Number, result.Name.c_str());
    try {
      added = AddToEncoder(FEncoder, task, FOptions.SmartCut, staging, label, index, error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (added && FOptions.SkipExisting && SettledByExistingOutputs(n, index, result)) {
      FConsole.TaskEnded(result);
      continue;
    }
    if (!added) {
      // One bad task does not keep the others from running.
      result.Kind = TTaskResultKind::Failed;
      if (error.find("already exists. Ignored.") != std::string::npos &&
          OverwriteFlags(spec) == std::pair(false, false))
        error += " Add -y to replace it.";
      result.Message = OneLine(error.empty() ? "the task could not be set up" : error);
      result.OutputSize = -1;
      FConsole.TaskEnded(result);
      continue;
    }
    if (static_cast<int>(FSlotOfIndex.size()) <= index)
      FSlotOfIndex.resize(index + 1, 0);
    FSlotOfIndex[index] = static_cast<int>(n) + 1;
  }
}

bool TBatchRun::SettledByExistingOutputs(size_t ATask, int AIndex, TTaskResult& AResult) {
  const TTaskSpec& spec = FTasks[ATask];
  const TFFmpeg* engine = FEncoder.FFmpegs(AIndex);
  // What a stopped run wrote is whole but short: it is judged by the length the task converts,
  // where nothing in the task can end it earlier.
  const int64_t expected = engine && LengthKnownAhead(spec) ? engine->ConvertedDuration() : -1;
  std::optional<TOutputCheck> incomplete, missing, unchecked;
  std::string existing;
  for (const TFileSpec& output : spec.Outputs) {
    std::string path;
    TOutputCheck check = LocateOutput(output, path);
    if (check.State == TOutputState::Complete) {
      if (existing.empty())
        existing = output.FileName;
      check = CheckOutput(output, expected);
    }
    check.Reason = output.FileName + ": " + check.Reason;
    std::optional<TOutputCheck>* first = check.State == TOutputState::Incomplete  ? &incomplete
                                         : check.State == TOutputState::Missing   ? &missing
                                         : check.State == TOutputState::Unchecked ? &unchecked
                                                                                  : nullptr;
    if (first && !*first)
      *first = std::move(check);
  }
  const std::string label = Format("[%d %s]", AResult.Number, AResult.Name.c_str());
  if (!incomplete && !missing && !unchecked) {
    FEncoder.RemoveTask(AIndex);
    AResult.Kind = TTaskResultKind::Skipped;
    AResult.OutputSize = OutputSize(spec);
    return true;
  }
  if (incomplete && !MayOverwrite(spec)) {
    // The engine would keep it; a task that cannot put its output in place has not done its work.
    FEncoder.RemoveTask(AIndex);
    AResult.Kind = TTaskResultKind::Failed;
    const std::string& reason = incomplete->Reason;
    const bool same = reason.compare(0, existing.size() + 2, existing + ": ") == 0;
    AResult.Message =
        OneLine(reason + "; without -y " + (same ? std::string("it") : existing) + " is kept");
    AResult.OutputSize = OutputSize(spec);
    return true;
  }
  if (incomplete)
    GlobalLogger()->Log(nullptr, llWarning, "%s converting again: %s", label.c_str(),
                        OneLine(incomplete->Reason).c_str());
  else if (missing && !existing.empty())
    GlobalLogger()->Log(nullptr, llInfo, "%s converting, as %s; what is there is kept",
                        label.c_str(), OneLine(missing->Reason).c_str());
  else if (unchecked)
    GlobalLogger()->Log(nullptr, llInfo, "%s converting, as this cannot be checked: %s",
                        label.c_str(), OneLine(unchecked->Reason).c_str());
  return false;
}

void TBatchRun::InstallHandlers() {
  FEncoder.OnStart = [this](TObject*, int AIndex) { TaskStarted(AIndex); };
  FEncoder.OnProgress = [this](TObject*, PProgressInfo AInfo) { TaskProgress(*AInfo); };
  FEncoder.OnTerminate = [this](TObject*, const TTerminateInfo& AInfo) { TaskEnded(AInfo); };
}

// Main thread. A batch without threads also checks at every progress event, in case the signal
// thread's Stop came in just before a task started.
void TBatchRun::StopIfAsked() {
  if (GStopRequested.load() && !FStopIssued) {
    FStopIssued = true;
    FEncoder.Stop(false);
  }
}

void TBatchRun::TaskStarted(int AIndex) {
  const int slot = SlotOf(AIndex);
  if (slot == 0)
    return;
  {
    std::lock_guard lock(FLock);
    FStarted[slot - 1] = TClock::now();
    FBegan[slot - 1] = 1;
  }
  FConsole.TaskStarted(FResults[slot - 1].Number, FResults[slot - 1].Name);
}

void TBatchRun::TaskProgress(const TProgressInfo& AInfo) {
  const int slot = SlotOf(AInfo.TaskIndex);
  if (slot > 0) {
    TTaskProgress p;
    p.Frame = AInfo.FrameNumber;
    p.Fps = AInfo.FPS;
    p.Quality = AInfo.Quality;
    p.BitRate = AInfo.BitRate;
    p.Size = AInfo.CurrentSize;
    p.TimeUs = AInfo.CurrentDuration;
    p.TotalUs = AInfo.TotalDuration;
    p.Errors = AInfo.ErrorCount;
    {
      std::lock_guard lock(FLock);
      p.ElapsedS = std::chrono::duration<double>(TClock::now() - FStarted[slot - 1]).count();
    }
    FConsole.TaskProgress(FResults[slot - 1].Number, FResults[slot - 1].Name, p);
  }
  StopIfAsked();
}

void TBatchRun::TaskEnded(const TTerminateInfo& AInfo) {
  if (AInfo.TaskIndex < 0) {
    std::lock_guard lock(FLock);
    FFinalSeen = true;
    return;
  }
  const int slot = SlotOf(AInfo.TaskIndex);
  if (slot == 0)
    return;
  TTaskResult result;
  {
    std::lock_guard lock(FLock);
    TTaskResult& r = FResults[slot - 1];
    // A task cancelled before its turn took no time.
    r.ElapsedS = FBegan[slot - 1]
                     ? std::chrono::duration<double>(TClock::now() - FStarted[slot - 1]).count()
                     : 0;
    std::string message = AInfo.ExceptionMsg;
    if (message.empty())
      if (TFFmpeg* task = FEncoder.FFmpegs(AInfo.TaskIndex))
        message = task->LastErrMsg();
    if (AInfo.Finished)
      r.Kind = TTaskResultKind::Finished;
    else if (GStopRequested.load() && !AInfo.Exception)
      r.Kind = TTaskResultKind::Stopped;
    else
      r.Kind = TTaskResultKind::Failed;
    if (r.Kind == TTaskResultKind::Failed && message.empty())
      message = "the conversion did not finish";
    r.Message = OneLine(message);
    r.OutputSize = OutputSize(FTasks[slot - 1]);
    if (r.Kind == TTaskResultKind::Finished)
      r.Errors = AInfo.Errors;
    result = r;
  }
  FConsole.TaskEnded(result);
}

void TBatchRun::Run() {
  RunAdded();
  // After the final event: the engine objects go, and with them their slots.
  if (FEncoder.TasksCount() > 0)
    FEncoder.ClearTasks();
  FSlotOfIndex.clear();
  std::lock_guard lock(FLock);
  FFinalSeen = false;
}

void TBatchRun::RunAdded() {
  if (GStopRequested.load()) {
    // Ctrl-C while the inputs were being opened: nothing starts.
    for (const int slot : FSlotOfIndex)
      if (slot > 0) {
        FResults[slot - 1].Kind = TTaskResultKind::Stopped;
        FConsole.TaskEnded(FResults[slot - 1]);
      }
    return;
  }
  if (FEncoder.TasksCount() == 0)
    return;
  std::optional<TStopHook> hook;
  // The encoder takes a Stop from another thread for a batch without threads; with threads the
  // loop below stops it from this thread.
  if (FOptions.Jobs <= 0)
    hook.emplace([this] { FEncoder.Stop(false); });
  FEncoder.Start(FOptions.Jobs);
  hook.reset();
  // With threads the events come through the main thread's queue, served here.
  while (true) {
    {
      std::lock_guard lock(FLock);
      if (FFinalSeen)
        break;
    }
    CheckSynchronize(50);
    StopIfAsked();
  }
}

bool TBatchRun::AllDone() const {
  for (const TTaskResult& r : FResults)
    if (r.Kind != TTaskResultKind::Finished && r.Kind != TTaskResultKind::Skipped)
      return false;
  return true;
}

int TBatchRun::Finish() {
  FConsole.BatchEnded(GStopRequested.load());
  FConsole.Summary(FResults);
  if (GStopRequested.load())
    return ExitInterrupted;
  return AllDone() ? ExitOk : ExitFailed;
}

namespace {

// How many tasks of a list RunBatch hands to the encoder at a time, for a number of jobs.
size_t TasksAtOnce(int AJobs) {
  return std::max<size_t>(32, 8 * static_cast<size_t>(std::max(AJobs, 1)));
}

} // namespace

int RunBatch(const TCliOptions& AOptions, TConsole& AConsole) {
  if (AOptions.ShardCount > 0)
    AConsole.SetShard(AOptions.ShardIndex, AOptions.ShardCount, AOptions.TotalTasks);
  TBatchRun run(AOptions, AConsole);
  if (!run.Prepare())
    return ExitFailed;
  run.InstallHandlers();
  // Every task in the encoder's list holds its inputs open (demuxers, stream information,
  // decoder contexts: over a megabyte for a typical video file) until it runs, so a long list is
  // handed over a part at a time and the memory held does not grow with the list. Each part
  // waits for the one before to end; with many tasks per worker the idle tail is small.
  const size_t count = AOptions.Tasks.size();
  const size_t part = TasksAtOnce(AOptions.Jobs);
  for (size_t first = 0; first < count; first += part) {
    run.AddTasks(first, std::min(count, first + part));
    run.Run();
  }
  return run.Finish();
}

int RunWatch(const TCliOptions& AOptions, TConsole& AConsole) {
  TFolderWatchOptions watchOptions;
  watchOptions.Folder = AOptions.WatchFolder;
  watchOptions.Recursive = AOptions.WatchRecursive;
  watchOptions.Extensions = AOptions.WatchExtensions;
  watchOptions.Settle = std::chrono::milliseconds(AOptions.WatchSettleMs);
  std::unique_ptr<TFolderWatch> watch;
  try {
    watch = std::make_unique<TFolderWatch>(watchOptions);
  } catch (const std::exception& e) {
    AConsole.LogLine(std::string("ffbatch: ") + e.what());
    return ExitFailed;
  }
  // The list grows as files come; the template is no task of its own.
  TCliOptions options = AOptions;
  options.Tasks.clear();
  TBatchRun run(options, AConsole);
  if (!run.Prepare())
    return ExitFailed;
  run.InstallHandlers();
  GlobalLogger()->Log(nullptr, llInfo, "watching %s", AOptions.WatchFolder.c_str());
  std::set<std::string> written; // outputs of this run, never sources
  bool ended = false;
  while (!GStopRequested.load()) {
    std::vector<std::string> ready;
    {
      // A stop wakes the wait.
      TStopHook hook([&] { watch->Interrupt(); });
      if (GStopRequested.load())
        break;
      ready = watch->Wait(std::chrono::seconds(1));
    }
    if (watch->Ended()) {
      AConsole.LogLine("ffbatch: " + watch->Reason() + "; the watch ends");
      ended = true;
      break;
    }
    std::vector<TTaskSpec> tasks;
    for (const std::string& source : ready) {
      if (written.count(source))
        continue;
      TTaskSpec task = WatchedTask(AOptions.Tasks.front(), source, AOptions.WatchFolder);
      task.Number = static_cast<int>(run.Count() + tasks.size()) + 1;
      task.Origin = source;
      for (const TFileSpec& output : task.Outputs) {
        written.insert(output.FileName);
        // A mirrored sub-folder is made when its first file comes.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(output.FileName).parent_path(),
                                            ec);
      }
      tasks.push_back(std::move(task));
    }
    if (tasks.empty())
      continue;
    const size_t first = run.Append(tasks);
    run.AddTasks(first, run.Count());
    run.Run();
  }
  run.Finish();
  // Stopped by a signal is how a watch ends; a task that failed, or a folder gone, says so.
  return ended || !run.AllDone() ? ExitFailed : ExitOk;
}
