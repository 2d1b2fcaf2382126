#include "Batch.h"

#include "FFEncode.h"
#include "Platform/MainThread.h"
#include "Quote.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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

} // namespace

namespace {

// The engine objects of the running batch and the labels their log lines get.
struct TTaskLabels {
  std::mutex Lock;
  std::string Prefix; // what the logger writes for the encoder component
  std::map<const TObject*, std::string> Labels;
};

TTaskLabels& TaskLabels() {
  static TTaskLabels labels;
  return labels;
}

} // namespace

std::string WithTaskLabel(const TObject* ASender, const std::string& ALine) {
  TTaskLabels& t = TaskLabels();
  std::lock_guard lock(t.Lock);
  const auto found = t.Labels.find(ASender);
  if (found == t.Labels.end() || t.Prefix.empty())
    return ALine;
  const size_t at = ALine.find(t.Prefix);
  if (at == std::string::npos)
    return ALine;
  return ALine.substr(0, at) + found->second + ALine.substr(at + t.Prefix.size());
}

std::string OneLine(const std::string& AText) {
  std::string out;
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\r' || c == '\n') {
      while (i + 1 < AText.size() && (AText[i + 1] == '\r' || AText[i + 1] == '\n'))
        ++i;
      if (i + 1 < AText.size())
        out += "; ";
      continue;
    }
    out += c;
  }
  return out;
}

namespace {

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

struct TRunState {
  std::mutex Lock;
  std::vector<TTaskResult> Results;        // by task number - 1
  std::vector<TClock::time_point> Started; // by task number - 1
  std::vector<char> Began;                 // by task number - 1: the task got to run
  std::vector<int> NumberOfIndex;          // the encoder's index -> task number
  bool FinalSeen = false;
  bool StopIssued = false;
};

// Adds one task to the encoder; false with the reason when the engine refused it.
bool AddToEncoder(TZIRuvavuv& AEncoder, const TTaskSpec& ATask, int& AIndex, std::string& AError) {
  const TFileSpec& first = ATask.Inputs.front();
  AIndex = AEncoder.AddTask(first.FileName, JoinArguments(first.Options));
  if (AIndex < 0) {
    AError = AEncoder.LastErrMsg();
    return false;
  }
  bool ok = true;
  for (size_t i = 1; ok && i < ATask.Inputs.size(); ++i)
    ok = AEncoder.AddInput(AIndex, ATask.Inputs[i].FileName,
                           JoinArguments(ATask.Inputs[i].Options)) >= 0;
  for (size_t i = 0; ok && i < ATask.Outputs.size(); ++i)
    ok = AEncoder.SetOutput(AIndex, ATask.Outputs[i].FileName,
                            JoinArguments(ATask.Outputs[i].Options)) >= 0;
  if (!ok) {
    AError = AEncoder.LastErrMsg();
    // The half-built task is the last one, so no other index moves.
    AEncoder.RemoveTask(AIndex);
  }
  return ok;
}

} // namespace

int RunBatch(const TCliOptions& AOptions, TConsole& AConsole) {
  // Declared first, so it outlives the encoder whose handlers use it.
  TRunState state;
  TZIRuvavuv encoder;
  if (!encoder.LoadAVLib("")) {
    AConsole.LogLine("ffbatch: " + encoder.LastErrMsg());
    return ExitFailed;
  }
  // Read by the engine while it parses each task's options, so they come first.
  encoder.SetHaltOnInvalidOption(AOptions.HaltOnInvalidOption);
  if (AOptions.ReadTimeoutMs >= 0)
    encoder.SetReadTimeout(AOptions.ReadTimeoutMs);
  if (AOptions.WriteTimeoutMs >= 0)
    encoder.SetWriteTimeout(AOptions.WriteTimeoutMs);
  encoder.SetTriggerEventInMainThread(true);
  encoder.SetProgressInterval(250);

  const size_t count = AOptions.Tasks.size();
  state.Results.resize(count);
  state.Started.resize(count, TClock::now());
  state.Began.resize(count, 0);
  for (size_t n = 0; n < count; ++n) {
    const TTaskSpec& spec = AOptions.Tasks[n];
    TTaskResult& result = state.Results[n];
    result.Number = static_cast<int>(n) + 1;
    result.Name = TaskName(spec);
    int index = -1;
    std::string error;
    bool added = false;
    try {
      added = AddToEncoder(encoder, spec, index, error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!added) {
      // One bad task does not keep the others from running.
      result.Kind = TTaskResultKind::Failed;
      result.Message = OneLine(error.empty() ? "the task could not be set up" : error);
      result.OutputSize = -1;
      AConsole.TaskEnded(result);
      continue;
    }
    if (static_cast<int>(state.NumberOfIndex.size()) <= index)
      state.NumberOfIndex.resize(index + 1, 0);
    state.NumberOfIndex[index] = result.Number;
    if (const TFFmpeg* task = encoder.FFmpegs(index)) {
      TTaskLabels& labels = TaskLabels();
      std::lock_guard lock(labels.Lock);
      labels.Prefix =
          Format("[%s.%s]", std::string(encoder.ClassName()).c_str(), encoder.Name().c_str());
      labels.Labels[task] = Format("[%d %s]", result.Number, result.Name.c_str());
    }
  }
  // The engine objects go with the encoder; their labels must not outlive them.
  struct TForgetLabels {
    ~TForgetLabels() {
      std::lock_guard lock(TaskLabels().Lock);
      TaskLabels().Labels.clear();
    }
  } forgetLabels;

  auto numberOf = [&](int AIndex) {
    return AIndex >= 0 && AIndex < static_cast<int>(state.NumberOfIndex.size())
               ? state.NumberOfIndex[AIndex]
               : 0;
  };
  // Main thread. A batch without threads also checks at every progress event, in case the signal
  // thread's Stop came in just before a task started.
  auto stopIfAsked = [&] {
    if (GStopRequested.load() && !state.StopIssued) {
      state.StopIssued = true;
      encoder.Stop(false);
    }
  };

  encoder.OnStart = [&](TObject*, int AIndex) {
    const int number = numberOf(AIndex);
    if (number == 0)
      return;
    {
      std::lock_guard lock(state.Lock);
      state.Started[number - 1] = TClock::now();
      state.Began[number - 1] = 1;
    }
    AConsole.TaskStarted(number, state.Results[number - 1].Name);
  };
  encoder.OnProgress = [&](TObject*, PProgressInfo AInfo) {
    const int number = numberOf(AInfo->TaskIndex);
    if (number > 0) {
      TTaskProgress p;
      p.Frame = AInfo->FrameNumber;
      p.Fps = AInfo->FPS;
      p.Quality = AInfo->Quality;
      p.BitRate = AInfo->BitRate;
      p.Size = AInfo->CurrentSize;
      p.TimeUs = AInfo->CurrentDuration;
      p.TotalUs = AInfo->TotalDuration;
      {
        std::lock_guard lock(state.Lock);
        p.ElapsedS =
            std::chrono::duration<double>(TClock::now() - state.Started[number - 1]).count();
      }
      AConsole.TaskProgress(number, state.Results[number - 1].Name, p);
    }
    stopIfAsked();
  };
  encoder.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex < 0) {
      std::lock_guard lock(state.Lock);
      state.FinalSeen = true;
      return;
    }
    const int number = numberOf(AInfo.TaskIndex);
    if (number == 0)
      return;
    TTaskResult result;
    {
      std::lock_guard lock(state.Lock);
      TTaskResult& r = state.Results[number - 1];
      // A task cancelled before its turn took no time.
      r.ElapsedS =
          state.Began[number - 1]
              ? std::chrono::duration<double>(TClock::now() - state.Started[number - 1]).count()
              : 0;
      std::string message = AInfo.ExceptionMsg;
      if (message.empty())
        if (TFFmpeg* task = encoder.FFmpegs(AInfo.TaskIndex))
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
      r.OutputSize = OutputSize(AOptions.Tasks[number - 1]);
      result = r;
    }
    AConsole.TaskEnded(result);
  };

  if (GStopRequested.load()) {
    // Ctrl-C while the inputs were being opened: nothing starts.
    for (const int number : state.NumberOfIndex)
      if (number > 0) {
        state.Results[number - 1].Kind = TTaskResultKind::Stopped;
        AConsole.TaskEnded(state.Results[number - 1]);
      }
  } else if (encoder.TasksCount() > 0) {
    std::optional<TStopHook> hook;
    // The encoder takes a Stop from another thread for a batch without threads; with threads the
    // loop below stops it from this thread.
    if (AOptions.Jobs <= 0)
      hook.emplace([&encoder] { encoder.Stop(false); });
    encoder.Start(AOptions.Jobs);
    hook.reset();
    // With threads the events come through the main thread's queue, served here.
    while (true) {
      {
        std::lock_guard lock(state.Lock);
        if (state.FinalSeen)
          break;
      }
      CheckSynchronize(50);
      stopIfAsked();
    }
  }
  AConsole.BatchEnded(GStopRequested.load());
  AConsole.Summary(state.Results);

  if (GStopRequested.load())
    return ExitInterrupted;
  for (const TTaskResult& r : state.Results)
    if (r.Kind != TTaskResultKind::Finished)
      return ExitFailed;
  return ExitOk;
}
