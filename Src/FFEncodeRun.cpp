// The encoder component at run time: starting tasks, handling their ends, the final event of a
// batch, pause, resume, step and stop, and the relays of the tasks' events.
#include "FFEncode.h"

#include "FFLog.h"
#include "Platform/MainThread.h"

// Delivers one termination event outside the thread that ended the task, then releases the task
// when the encoder is asked to. The final event of a batch first waits until every per-task
// delivery has finished, so it always comes last.
class TDoTerminateThread : public TThread {
public:
  TDoTerminateThread(TTerminateEvent AOnTerminate, TCustomEncoder* ASender,
                     const TTerminateInfo& ATerminateInfo, const TFFmpeg* ATask,
                     uint64_t AGeneration, bool ACheckThreadTerminated,
                     bool ATriggerEventInMainThread)
      : FOnTerminate(std::move(AOnTerminate)), FSender(ASender), FTerminateInfo(ATerminateInfo),
        FTask(ATask), FGeneration(AGeneration), FCheckThreadTerminated(ACheckThreadTerminated),
        FTriggerEventInMainThread(ATriggerEventInMainThread) {}

  // Delivers and releases; the thread's own work, or the main thread's when no thread could be
  // made for it.
  void Deliver() {
    if (FCheckThreadTerminated)
      WaitUntil([this] { return FSender->FTaskDeliveries.load() == 0; });
    try {
      if (FOnTerminate) {
        if (FTriggerEventInMainThread)
          CallInMainThread([this] { FOnTerminate(FSender, FTerminateInfo); });
        else
          FOnTerminate(FSender, FTerminateInfo);
      }
    } catch (const std::exception& e) {
      GlobalLogger()->Log(FSender, llError, "OnTerminate: %s", e.what());
    }
    try {
      if (FTerminateInfo.TaskIndex >= 0 && FSender->AutoReleaseTask())
        FSender->ReleaseTask(FTerminateInfo.TaskIndex, FTask, FGeneration);
    } catch (const std::exception& e) {
      GlobalLogger()->Log(FSender, llError, "%s", e.what());
    }
    if (!FCheckThreadTerminated)
      --FSender->FTaskDeliveries;
    // The encoder may be destroyed from here on.
    --FSender->FLiveDeliveries;
    NotifyWaiters();
  }

protected:
  void Execute() override { Deliver(); }

private:
  TTerminateEvent FOnTerminate;
  TCustomEncoder* FSender;
  TTerminateInfo FTerminateInfo;
  const TFFmpeg* FTask;
  uint64_t FGeneration;
  bool FCheckThreadTerminated;
  bool FTriggerEventInMainThread;
};

// ---- the termination lock ----

TCustomEncoder::TSchedGuard::TSchedGuard(TCustomEncoder& AOwner)
    : FOwner(AOwner), FNested(AOwner.FTerminateLockOwner.load() == CurrentThreadID()) {
  if (FNested)
    FOwner.FTerminateLock.lock();
  else
    LockServingMainThread(FOwner.FTerminateLock).release();
  if (FOwner.FTerminateLockDepth++ == 0)
    FOwner.FTerminateLockOwner.store(CurrentThreadID());
}

TCustomEncoder::TSchedGuard::~TSchedGuard() {
  if (--FOwner.FTerminateLockDepth == 0)
    FOwner.FTerminateLockOwner.store(0);
  FOwner.FTerminateLock.unlock();
}

std::unique_lock<std::recursive_mutex> TCustomEncoder::LockReleases() {
  return LockServingMainThread(FReleaseLock);
}

// ---- running the list ----

void TCustomEncoder::Start(int AThreadCount) {
  CheckWorking("StartTask");
  bool threadMode = AThreadCount > 0;
  {
    TSchedGuard guard(*this);
    FCompleteTasks = 0;
    FStartedTasks = 0;
    FCurrentTask = 0;
    FPendingTasks = TasksCount();
    FTerminated = false;
    FFinalDone = false;
    FThreadMode = threadMode;
    FWorking = true;
    FPaused = false;
    FStepped = false;
    FBatchThread = CurrentThreadID();
    FStopRequested = false;
    // Ends of tasks wait for this loop, so the scheduler never runs twice at once.
    if (threadMode) {
      for (int places = AThreadCount; places > 0 && FPendingTasks > 0; --places)
        StartNextTask();
    } else {
      while (FPendingTasks > 0 && !FStopRequested)
        StartNextTask();
      // Asked from another thread: this thread does the stopping (it holds the list).
      if (FStopRequested)
        Stop(false);
    }
    // An empty list (or one of empty slots) ends at once.
    CheckBatchEnd();
  }
  if (threadMode)
    return;
  // Tasks cancelled by a Stop from a handler report from other threads.
  WaitUntil([this] { return FFinalDone.load(); });
}

bool TCustomEncoder::StartNextTask() {
  while (FPendingTasks > 0 && !FStopRequested) {
    --FPendingTasks;
    const int index = FCurrentTask;
    TFFmpeg* task = FFFmpegList.Get(index);
    if (!task || task->Terminated()) {
      ++FCurrentTask;
      continue;
    }
    if (OnStart) {
      OnStart(this, index);
      // A Stop inside the handler took this task over: it cancels the task, which reports its end
      // from there.
      if (FCurrentTask != index)
        return false;
    }
    // Advanced before the start: a task that fails at once schedules its successor from inside
    // StartConvert, which must not see this slot again.
    ++FCurrentTask;
    task->FScheduled = true;
    ++FStartedTasks;
    task->StartConvert(FThreadMode, FThreadPriority);
    // A task started while the list stands paused joins the others.
    if (FThreadMode && FPaused)
      task->Pause();
    else if (FThreadMode && FStepped)
      task->Step();
    return true;
  }
  return false;
}

void TCustomEncoder::CheckBatchEnd() {
  if (FWorking && !FTerminated && FPendingTasks == 0 && FCompleteTasks >= FStartedTasks)
    FinishBatch();
}

void TCustomEncoder::FinishBatch() {
  FTerminated = true;
  if (OnTerminate && !FDestroying) {
    FTerminateInfo.TaskIndex = -1;
    FTerminateInfo.Finished = true;
    FTerminateInfo.Exception = false;
    FTerminateInfo.ExceptionMsg.clear();
    FTerminateInfo.Errors = {};
    DeliverTerminate(nullptr);
  }
  FFinalDone = true;
  NotifyWaiters();
}

void TCustomEncoder::DoTaskTerminate(TObject* ASender) {
  TSchedGuard guard(*this);
  auto* task = dynamic_cast<TFFmpeg*>(ASender);
  if (!task)
    return;
  if (OnTerminate && !FDestroying) {
    const int index = GetTaskIndex(task);
    // A task taken out of the list while it stopped has no index to report.
    if (index >= 0) {
      FTerminateInfo.TaskIndex = index;
      FTerminateInfo.Finished = task->Finished();
      FTerminateInfo.Exception = task->FatalException();
      FTerminateInfo.ExceptionMsg = task->FatalMessage();
      FTerminateInfo.Errors = task->Errors();
      DeliverTerminate(task);
    }
  }
  // Only the tasks of the running batch count towards its end.
  if (!task->FScheduled)
    return;
  task->FScheduled = false;
  ++FCompleteTasks;
  if (FPendingTasks > 0 && FThreadMode)
    StartNextTask();
  CheckBatchEnd();
}

void TCustomEncoder::DeliverTerminate(const TFFmpeg* ATask) {
  const bool final = ATask == nullptr;
  if (!FThreadMode && FWorking) {
    // The thread running the batch delivers at once; a task cancelled from elsewhere hands its
    // event to the main thread like any other.
    try {
      if (CurrentThreadID() == FBatchThread || !TriggerEventInMainThread())
        OnTerminate(this, FTerminateInfo);
      else
        CallInMainThread([this] { OnTerminate(this, FTerminateInfo); });
    } catch (const std::exception& e) {
      GlobalLogger()->Log(this, llError, "OnTerminate: %s", e.what());
    }
    return;
  }
  const uint64_t generation = FGeneration.load();
  if (!final)
    ++FTaskDeliveries;
  ++FLiveDeliveries;
  auto* thread = new TDoTerminateThread(OnTerminate, this, FTerminateInfo, ATask, generation, final,
                                        TriggerEventInMainThread());
  thread->SetFreeOnTerminate(true);
  try {
    thread->Start();
  } catch (const std::exception& e) {
    // No thread for it: the main thread delivers it when it next serves its queue, so the event is
    // never lost and the counts the final event and the destructor wait on still come down.
    GlobalLogger()->Log(this, llWarning, "OnTerminate delivered by the main thread: %s", e.what());
    PostToMainThread([thread] {
      thread->Deliver();
      delete thread;
    });
  }
}

void TCustomEncoder::ReleaseTask(int ATaskIndex, const TFFmpeg* ATask, uint64_t AGeneration) {
  // A task that failed inside another's StartConvert is still on that thread's stack until the
  // scheduler lets go of the lock.
  { TSchedGuard barrier(*this); }
  std::lock_guard lock(FReleaseLock);
  if (AGeneration != FGeneration)
    return;
  FFFmpegList.Extract(ATaskIndex, ATask).reset();
}

// A batch without threads holds the termination lock in its thread for its whole run, so another
// thread must not wait for that lock to pause it. It has no scheduling to keep in step with.
std::unique_ptr<TCustomEncoder::TSchedGuard> TCustomEncoder::LockForRunControl() {
  if (FWorking.load() && !FThreadMode.load() && FBatchThread.load() != CurrentThreadID())
    return nullptr;
  return std::make_unique<TSchedGuard>(*this);
}

void TCustomEncoder::Pause() {
  const auto guard = LockForRunControl();
  if (!FWorking || FPaused || FStepped)
    return;
  // The thread running a batch without threads would wait at the gate for itself forever.
  if (!FThreadMode && CurrentThreadID() == FBatchThread)
    return;
  auto lock = LockReleases();
  FFFmpegList.PauseAll();
  FPaused = true;
}

void TCustomEncoder::Resume() {
  const auto guard = LockForRunControl();
  if (!FWorking || !(FPaused || FStepped))
    return;
  auto lock = LockReleases();
  FFFmpegList.ResumeAll();
  FPaused = false;
  FStepped = false;
}

void TCustomEncoder::Step() {
  const auto guard = LockForRunControl();
  if (!FWorking)
    return;
  if (!FThreadMode && CurrentThreadID() == FBatchThread)
    return;
  auto lock = LockReleases();
  FFFmpegList.StepAll();
  FPaused = false;
  FStepped = true;
}

void TCustomEncoder::BreakConverting() {
  auto lock = LockReleases();
  FFFmpegList.ForEach([](TFFmpeg* ATask) {
    if (ATask->Converting())
      ATask->Stop(false);
  });
}

void TCustomEncoder::Stop(bool AWaitForStop) {
  // A batch without threads holds the list in its own thread for its whole run.
  if (FWorking && !FThreadMode && !FTerminated && FBatchThread.load() != CurrentThreadID()) {
    FStopRequested = true;
    BreakConverting();
    // The task under way may only now be starting: it is broken again whenever a task starts
    // converting (the engine wakes the waiters then), until the batch has ended.
    if (AWaitForStop)
      WaitUntil([this] {
        BreakConverting();
        return FFinalDone.load();
      });
    return;
  }
  bool wait = AWaitForStop;
  {
    TSchedGuard guard(*this);
    // Waiting here would wait for task ends that need this lock.
    if (guard.Nested())
      wait = false;
    if (FWorking && !FTerminated) {
      // Tasks the scheduler has not reached are cancelled below and report their end as well.
      const int count = TasksCount();
      for (int i = std::max(FCurrentTask, 0); i < count; ++i) {
        TFFmpeg* task = FFFmpegList.Get(i);
        if (task && !task->FScheduled && !task->Terminated()) {
          task->FScheduled = true;
          ++FStartedTasks;
        }
      }
      FCurrentTask = count;
    }
    FPendingTasks = 0;
    if (!FWorking)
      return;
    CheckBatchEnd();
  }
  {
    // Only the orders are given under the release lock: a handler in a conversion thread may need
    // that lock (Pause, Step, Stop(false)) before its task can end.
    auto lock = LockReleases();
    FFFmpegList.CancelAll(false);
    // A conversion thread would wait for its own task.
    FFFmpegList.ForEach([&wait](TFFmpeg* ATask) {
      if (ATask->Converting() && ATask->ThreadID() == CurrentThreadID())
        wait = false;
    });
  }
  // Every task of the batch, cancelled ones included, has ended once the batch has.
  if (wait)
    WaitUntil([this] { return FTerminated.load(); });
}

void TCustomEncoder::WaitForDeliveries() {
  WaitUntil([this] { return FLiveDeliveries.load() == 0; });
}

void TCustomEncoder::Shutdown() {
  // No event reaches the application from here on, except deliveries already under way.
  FDestroying = true;
  {
    TSchedGuard guard(*this);
    FPendingTasks = 0;
  }
  {
    auto lock = LockReleases();
    FFFmpegList.StopAll(true);
  }
  WaitForDeliveries();
  OnAudioInputHook = nullptr;
  OnAudioOutputHook = nullptr;
  OnBeforeFindStreamInfo = nullptr;
  OnVideoInputHook = nullptr;
  OnVideoOutputHook = nullptr;
  OnPreviewBitmap = nullptr;
  OnProgress = nullptr;
  OnStart = nullptr;
  OnTerminate = nullptr;
  OnFrameInputHook = nullptr;
  OnFrameOutputHook = nullptr;
  auto lock = LockReleases();
  ++FGeneration;
  FFFmpegList.Clear();
}

// ---- relays ----

void TCustomEncoder::CallEvent(const std::function<void()>& AEvent) {
  if (TriggerEventInMainThread())
    CallInMainThread(AEvent);
  else
    AEvent();
}

void TCustomEncoder::DoProgress(TObject* ASender, int AFileIndex, int AFrameNumber, int AFPS,
                                float AQuality, float ABitRate, int64_t ACurrentSize,
                                int64_t ACurrentDuration, int64_t ATotalDuration) {
  if (!OnProgress || FDestroying)
    return;
  std::lock_guard lock(FProgressLock);
  FProgressInfo.TaskIndex = GetTaskIndex(dynamic_cast<TFFmpeg*>(ASender));
  FProgressInfo.FileIndex = AFileIndex;
  FProgressInfo.FrameNumber = AFrameNumber;
  FProgressInfo.FPS = AFPS;
  FProgressInfo.Quality = AQuality;
  FProgressInfo.BitRate = ABitRate;
  FProgressInfo.CurrentSize = ACurrentSize;
  FProgressInfo.CurrentDuration = ACurrentDuration;
  FProgressInfo.TotalDuration = ATotalDuration;
  const auto* task = dynamic_cast<TFFmpeg*>(ASender);
  FProgressInfo.ErrorCount = task ? task->Errors().Count() : 0;
  CallEvent([this] { OnProgress(this, &FProgressInfo); });
}

void TCustomEncoder::DoPreviewBitmap(TObject* ASender, TBitmap* ABitmap, int AFrameNumber,
                                     int64_t APTS) {
  if (!OnPreviewBitmap || FDestroying)
    return;
  std::lock_guard lock(FPreviewLock);
  FPreviewInfo.TaskIndex = GetTaskIndex(dynamic_cast<TFFmpeg*>(ASender));
  FPreviewInfo.Bitmap = ABitmap;
  FPreviewInfo.FrameNumber = AFrameNumber;
  FPreviewInfo.PTS = APTS;
  CallEvent([this] { OnPreviewBitmap(this, FPreviewInfo); });
}

void TCustomEncoder::DoBeforeFindStreamInfo(TObject* ASender, AVFormatContext* AFormatContext) {
  if (!OnBeforeFindStreamInfo || FDestroying)
    return;
  std::lock_guard lock(FFindStreamLock);
  CallEvent([&] { OnBeforeFindStreamInfo(ASender, AFormatContext); });
}

namespace {

void RunVideoHook(TCustomEncoder* AEncoder, const TEncVideoHookEvent& AEvent, THookInfo& AInfo,
                  TBitmap* ABitmap, bool& AUpdate, bool& AStopHook) {
  if (ABitmap)
    ABitmap->Lock();
  try {
    AEvent(AEncoder, &AInfo);
  } catch (...) {
    if (ABitmap)
      ABitmap->Unlock();
    throw;
  }
  if (ABitmap)
    ABitmap->Unlock();
  AUpdate = AInfo.Update;
  AStopHook = AInfo.StopHook;
}

} // namespace

// The relays of one kind share their lock and record; only the event differs.
void TCustomEncoder::RelayVideoHook(const TEncVideoHookEvent& AEvent, TObject* ASender,
                                    TBitmap* ABitmap, int AFrameNumber, int64_t APTS, bool& AUpdate,
                                    bool& AStopHook) {
  if (!AEvent || FDestroying)
    return;
  std::lock_guard lock(FVideoHookLock);
  FVideoHookInfo = {GetTaskIndex(dynamic_cast<TFFmpeg*>(ASender)),
                    ABitmap,
                    AFrameNumber,
                    APTS,
                    AUpdate,
                    AStopHook};
  RunVideoHook(this, AEvent, FVideoHookInfo, ABitmap, AUpdate, AStopHook);
}

void TCustomEncoder::RelayFrameHook(const TEncFrameHookEvent& AEvent, TObject* ASender,
                                    TFFPicture* APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                    int AWidth, int AHeight, int64_t APTS) {
  if (!AEvent || FDestroying)
    return;
  std::lock_guard lock(FFrameHookLock);
  FFrameHookInfo = {GetTaskIndex(dynamic_cast<TFFmpeg*>(ASender)),
                    AFrameNumber,
                    APicture,
                    APixFmt,
                    AWidth,
                    AHeight,
                    APTS};
  AEvent(this, &FFrameHookInfo);
}

void TCustomEncoder::DoVideoInputHook(TObject* ASender, TBitmap* ABitmap, int AFrameNumber,
                                      int64_t APTS, bool& AUpdate, bool& AStopHook) {
  RelayVideoHook(OnVideoInputHook, ASender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoVideoOutputHook(TObject* ASender, TBitmap* ABitmap, int AFrameNumber,
                                       int64_t APTS, bool& AUpdate, bool& AStopHook) {
  RelayVideoHook(OnVideoOutputHook, ASender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoFrameInputHook(TObject* ASender, TFFPicture* APicture, AVPixelFormat APixFmt,
                                      int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
  RelayFrameHook(OnFrameInputHook, ASender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoFrameOutputHook(TObject* ASender, TFFPicture* APicture,
                                       AVPixelFormat APixFmt, int AFrameNumber, int AWidth,
                                       int AHeight, int64_t APTS) {
  RelayFrameHook(OnFrameOutputHook, ASender, APicture, APixFmt, AFrameNumber, AWidth, AHeight,
                 APTS);
}

void TCustomEncoder::DoAudioInputHook(TObject* ASender, int64_t APTS, AVFrame* AFrame, int ASize,
                                      int ASampleRate, int AChannels,
                                      AVSampleFormat ASampleFormat) {
  if (!OnAudioInputHook || FDestroying)
    return;
  std::lock_guard lock(FAudioHookLock);
  OnAudioInputHook(this, GetTaskIndex(dynamic_cast<TFFmpeg*>(ASender)), APTS, AFrame, ASize,
                   ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoAudioOutputHook(TObject* ASender, int64_t APTS, AVFrame* AFrame, int ASize,
                                       int ASampleRate, int AChannels,
                                       AVSampleFormat ASampleFormat) {
  if (!OnAudioOutputHook || FDestroying)
    return;
  std::lock_guard lock(FAudioHookLock);
  OnAudioOutputHook(this, GetTaskIndex(dynamic_cast<TFFmpeg*>(ASender)), APTS, AFrame, ASize,
                    ASampleRate, AChannels, ASampleFormat);
}
