// The encoder component: a list of conversion tasks (one engine object each), run one after another
// in the caller's thread or several at a time in conversion threads, with pause, resume, step and
// stop for the whole list, and the events of every task relayed to the application.
#pragma once

#include "FFStreamIO.h"
#include "FFmpeg.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using TPathFileName = std::string;

// The decoder component; each input of a task has a slot for one.
class TVAVavuvur;
struct TDecoderDeleter {
  void operator()(TVAVavuvur* ADecoder) const noexcept;
};
using TDecoderPtr = std::unique_ptr<TVAVavuvur, TDecoderDeleter>;

// ---- records of inputs and outputs ----

struct TInputOptions {
  TPathFileName FileName;
  std::string Options;
  std::string Presets;
  // AddTask: the label the task's log lines carry in place of the encoder's name ("3 clip.mkv"),
  // from the first line it logs; empty: the encoder's name.
  std::string LogLabel;
  int32_t Tag = 0;
  void* Data = nullptr;
};
using PInputOptions = TInputOptions*;

struct TOutputOptions {
  TPathFileName FileName;
  std::string Options;
  std::string Presets;
  bool AudioInputHook = false;
  bool AudioOutputHook = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  int32_t VideoHookBitsPixel = 32;
  bool FrameInputHook = false;
  bool FrameOutputHook = false;
  // Cut the copied video stream exact to the picture when the input has a start time
  // (FFmpegSmartCut.h).
  bool SmartCut = false;
  // How the file reaches its name: directly, or through a hidden part file renamed into place
  // when the task has finished (TOutputStaging).
  TOutputStaging Staging = TOutputStaging::Direct;
  int32_t Tag = 0;
  void* Data = nullptr;
};
using POutputOptions = TOutputOptions*;

// ---- records handed to the encoder's events (valid only during the handler) ----

struct TProgressInfo {
  int32_t TaskIndex = 0;
  int32_t FileIndex = 0;
  int32_t FrameNumber = 0;
  int32_t FPS = 0;
  float Quality = 0;
  float BitRate = 0;
  int64_t CurrentSize = 0;
  int64_t CurrentDuration = 0;
  int64_t TotalDuration = 0;
  // Errors the task has met so far (TTaskErrors::Count), whatever is logged.
  uint64_t ErrorCount = 0;
};
using PProgressInfo = TProgressInfo*;

struct TTerminateInfo {
  int32_t TaskIndex = 0; // -1: the end of the whole batch
  bool Finished = false;
  bool Exception = false;
  std::string ExceptionMsg;
  // What went wrong in the task, whatever was logged; a finished task with Errors.Any() finished
  // with errors. Empty for the end of the batch.
  TTaskErrors Errors;
};

struct THookInfo {
  int32_t TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int32_t FrameNumber = 0;
  int64_t PTS = 0;
  bool Update = true;
  bool StopHook = false;
};
using PHookInfo = THookInfo*;

struct TFrameHookInfo {
  int32_t TaskIndex = 0;
  int32_t FrameNumber = 0;
  TFFPicture* Picture = nullptr;
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t PTS = 0;
};
using PFrameHookInfo = TFrameHookInfo*;

struct TPreviewInfo {
  int32_t TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int32_t FrameNumber = 0;
  int64_t PTS = 0;
};

using TStartEvent = std::function<void(TObject* ASender, int ATaskIndex)>;
using TTerminateEvent = std::function<void(TObject* ASender, const TTerminateInfo& ATerminateInfo)>;
using TEncProgressEvent = std::function<void(TObject* ASender, PProgressInfo AProgressInfo)>;
using TEncPreviewBitmapEvent =
    std::function<void(TObject* ASender, const TPreviewInfo& APreviewInfo)>;
using TEncVideoHookEvent = std::function<void(TObject* ASender, PHookInfo AHookInfo)>;
using TEncFrameHookEvent = std::function<void(TObject* ASender, PFrameHookInfo AHookInfo)>;
using TEncAudioHookEvent =
    std::function<void(TObject* ASender, int ATaskIndex, int64_t APTS, AVFrame* AFrame, int ASize,
                       int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;

// ---- one task ----

// Thread rules: records, inputs and outputs are set up in the application's thread while the task
// does not run. Destruction (from any thread but the task's own conversion thread) stops a running
// conversion and waits for it.
class TFFmpeg : public TCustomFFmpeg {
public:
  TFFmpeg() = default;
  ~TFFmpeg() override;

  std::string_view ClassName() const override { return "TFFmpeg"; }
  // Log lines of a task carry the name of its encoder.
  const TObject* LogParent() const override { return FParent; }

  TFFBaseComponent* Parent() const { return FParent; }
  void SetParent(TFFBaseComponent* AValue) { FParent = AValue; }

  int InputCount() const { return nb_input_files(); }
  int OutputCount() const { return nb_output_files(); }
  // Format context of an opened input or output; null when there is none at that index.
  AVFormatContext* InputFile(int AFileIndex) const;
  AVFormatContext* OutputFile(int AFileIndex) const;

  // The stored copy of an input's or output's record; a reset record when none was stored.
  TInputOptions InputOptions(int AFileIndex) const;
  void SetInputOptions(int AFileIndex, const TInputOptions& AValue);
  void ClearInputOptions(int AFileIndex);
  TOutputOptions OutputOptions(int AFileIndex) const;
  void SetOutputOptions(int AFileIndex, const TOutputOptions& AValue);
  void ClearOutputOptions(int AFileIndex);

  // The decoder attached to an input, or null.
  TVAVavuvur* Decoder(int AFileIndex) const;
  // Makes the input's decoder slot exist and attaches a decoder to the opened input. The decoders
  // look at the task's inputs; use them only while the task does not run. They are detached when
  // the task's inputs are closed at the end of a run.
  void AttachDecoder(int AFileIndex);

protected:
  void ReleaseInputViews() override;

public:
  void ClearLastErrMsg() { FLastErrMsg.clear(); }

  // A memory name this task opened; its registration ends with the task.
  void AdoptMemoryName(const std::string& AName) { FMemoryNames.push_back(AName); }

private:
  friend class TCustomEncoder;

  std::vector<TDecoderPtr> FDecoders;
  std::vector<TInputOptions> FInputOptions;
  std::vector<TOutputOptions> FOutputOptions;
  std::vector<std::string> FMemoryNames;
  TFFBaseComponent* FParent = nullptr;
  // The encoder counts this task among those whose end it waits for in the running batch (guarded
  // by the encoder's termination lock).
  bool FScheduled = false;
};

// The list raises this for an index outside it.
class EListError : public Exception {
public:
  using Exception::Exception;
  std::string_view ClassName() const override { return "EListError"; }
};

// The encoder's tasks. It owns them, but anybody may free a task: the slot then becomes empty and
// the other tasks keep their indexes.
//
// Thread rules: slot reads and writes are guarded, so any thread may look tasks up. Walking the
// tasks (the *All operations, Snapshot) uses the task objects outside the guard: callers make sure
// no task is freed meanwhile (the encoder holds its release lock).
class TFFmpegList {
public:
  TFFmpegList() = default;
  ~TFFmpegList() { Clear(); }
  TFFmpegList(const TFFmpegList&) = delete;
  TFFmpegList& operator=(const TFFmpegList&) = delete;

  int Add(std::unique_ptr<TFFmpeg> ATask);
  // Frees the task of the slot and removes the slot; later tasks move down by one.
  void Delete(int AIndex);
  void Clear();
  void Exchange(int AIndex1, int AIndex2);
  int IndexOf(const TFFmpeg* ATask) const;
  TFFmpeg* Get(int AIndex) const;
  int Count() const;
  // Takes the task out of slot AIndex (the slot stays, empty) when it still holds ATask.
  std::unique_ptr<TFFmpeg> Extract(int AIndex, const TFFmpeg* ATask);
  std::vector<TFFmpeg*> Snapshot() const;

  void PauseAll();
  void ResumeAll();
  void StepAll();
  void StopAll(bool AWaitForStop);
  void CancelAll(bool AWaitForStop);
  template <typename F> void ForEach(F&& AFunc) {
    for (TFFmpeg* task : Snapshot())
      AFunc(task);
  }

private:
  void TaskDestroyed(TObject* ASender);
  void CheckIndex(int AIndex) const;

  mutable std::mutex FLock;
  std::vector<TFFmpeg*> FItems; // owned; null for an empty slot
};

// ---- the encoder ----

// Thread rules, unless a member says otherwise: every operation is called from the application's
// (main) thread; set the event handlers before Start and leave them during a batch.
// Progress, preview, find-stream-info and termination events run in the main thread when
// TriggerEventInMainThread is set (the main thread must keep running CheckSynchronize), otherwise
// in the conversion thread (termination: in a delivery thread). Hooks always run in the conversion
// thread, one handler of a kind at a time across all tasks. Handlers may call back into the encoder
// (Stop, Pause, ClearTasks after the final event...), but must not free it.
class TCustomEncoder : public TFFBaseComponent {
public:
  TCustomEncoder();
  ~TCustomEncoder() override;
  TCustomEncoder(const TCustomEncoder&) = delete;
  TCustomEncoder& operator=(const TCustomEncoder&) = delete;

  std::string_view ClassName() const override { return "TCustomEncoder"; }

  // ---- libraries ----
  // The encoder's set of media libraries (process-wide, through FFLoader()). LoadAVLib takes them
  // from the folder APath (each library the folder lacks from the system's search; an empty APath:
  // the system's search only), also tries the hardware encoding library (a warning when missing),
  // and leaves the loader's message in LastErrMsg on failure. Main thread, before any task exists;
  // UnloadAVLib only when no task or decoder holds a library object any more.
  bool AVLibLoaded() const;
  bool LoadAVLib(const TPathFileName& APath);
  void UnloadAVLib();

  // ---- building tasks: the new index or output file index, negative with LastErrMsg ----
  // Throws "FFmpeg libraries not loaded." or "Cannot %s while working.". A record whose FileName is
  // empty gets AFileName.
  int AddTask(const TPathFileName& AFileName, PInputOptions AOptions);
  int AddTask(const TPathFileName& AFileName, const std::string& AOptions = std::string(),
              const std::string& APresets = std::string());
  int AddTask(TStreamIO& AStream, const std::string& APrivateData, PInputOptions AOptions);
  int AddTask(TStreamIO& AStream, const std::string& APrivateData, const std::string& AOptions,
              const std::string& APresets = std::string());
  int AddInput(int ATaskIndex, const TPathFileName& AFileName, PInputOptions AOptions);
  int AddInput(int ATaskIndex, const TPathFileName& AFileName,
               const std::string& AOptions = std::string(),
               const std::string& APresets = std::string());
  int AddInput(int ATaskIndex, TStreamIO& AStream, const std::string& APrivateData,
               PInputOptions AOptions);
  int AddInput(int ATaskIndex, TStreamIO& AStream, const std::string& APrivateData,
               const std::string& AOptions, const std::string& APresets = std::string());
  // Adds one more output file. The option string may switch hooks on with -AudioInputHook,
  // -AudioOutputHook, -VideoInputHook, -VideoOutputHook, -FrameInputHook and -FrameOutputHook in
  // any letter case (the string forms read them into the record).
  // Everything is checked now (options, codecs, streams, that the folder takes the file, that the
  // file is none of the task's inputs and no other task's output), but the file is opened only
  // when the task starts: adding, removing or clearing tasks leaves every file as it was. The
  // engine overwrites an existing file unless the task says -n.
  int SetOutput(int ATaskIndex, const TPathFileName& AFileName, POutputOptions AOptions);
  int SetOutput(int ATaskIndex, const TPathFileName& AFileName, const std::string& AOptions,
                const std::string& APresets = std::string());
  int SetOutput(int ATaskIndex, TStreamIO& AStream, const std::string& APrivateData,
                POutputOptions AOptions);
  int SetOutput(int ATaskIndex, TStreamIO& AStream, const std::string& APrivateData,
                const std::string& AOptions, const std::string& APresets = std::string());
  // Initialises the task's transcode now; false for an empty slot or a failure (the task's
  // LastErrMsg tells why).
  bool InitTask(int ATaskIndex);
  bool SendFilterCommand(int ATaskIndex, const std::string& ATarget, const std::string& ACmd,
                         const std::string& AArg, int AFlags);
  bool QueueFilterCommand(int ATaskIndex, const std::string& ATarget, const std::string& ACmd,
                          const std::string& AArg, int AFlags, double APts);

  // ---- list management ----
  // Throws "Cannot ClearTasks while working." while a batch runs.
  void ClearTasks();
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  void RemoveTask(int ATaskIndex);
  int GetTaskIndex(const TFFmpeg* AFFmpeg) const; // any thread
  int TasksCount() const;                         // any thread

  // ---- running ----
  // AThreadCount > 0 runs up to that many tasks at a time in conversion threads and returns at
  // once; 0 or less runs every task in this thread and returns after the final event.
  void Start(int AThreadCount);
  // Any thread, handlers in conversion threads included; during a batch without threads another
  // thread's call takes effect at once (the batch's own thread cannot pause itself).
  void Pause();
  void Resume();
  void Step();
  // No further task starts; every unfinished task ends (Finished false) and reports it, then the
  // final event follows. With AWaitForStop it returns when every task of the batch has ended
  // (called from inside the encoder's own termination handling or from a conversion thread it
  // cannot wait and does not). A batch without threads runs in the thread that started it; another
  // thread's Stop asks that thread to stop the list and (with AWaitForStop) waits for the final
  // event. Any thread; Stop(false) from a handler while another thread waits in Stop(true) is fine:
  // no lock is held while Stop waits.
  void Stop(bool AWaitForStop);

  // ---- per-task access; an index outside the list throws EListError ----
  // Null for an empty slot. With AutoReleaseTask a task is freed right after its termination event
  // has been delivered: keep no pointer past that event. Read the inputs and outputs while the task
  // does not convert (its clean-up frees them).
  TFFmpeg* FFmpegs(int AIndex) const;
  TVAVavuvur* Decoders(int ATaskIndex, int AFileIndex) const;
  int InputCount(int ATaskIndex) const;
  AVFormatContext* InputFiles(int ATaskIndex, int AFileIndex) const;
  AVFormatContext* OutputFiles(int ATaskIndex, int AFileIndex) const;
  TInputOptions InputOptions(int ATaskIndex, int AFileIndex) const;
  TOutputOptions OutputOptions(int ATaskIndex, int AFileIndex) const;

  // ---- settings (pushed to the tasks where the engine has them) ----
  bool AutoReleaseTask() const { return FAutoReleaseTask.load(); }
  void SetAutoReleaseTask(bool AValue) { FAutoReleaseTask.store(AValue); }
  bool HaltOnInvalidOption() const { return FHaltOnInvalidOption; }
  void SetHaltOnInvalidOption(bool AValue) { FHaltOnInvalidOption = AValue; }
  bool PreviewAudio() const { return FPreviewAudio; }
  void SetPreviewAudio(bool AValue);
  bool PreviewVideo() const { return FPreviewVideo; }
  void SetPreviewVideo(bool AValue);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool AValue);
  // Milliseconds; 10 or less is stored as 10.
  int32_t PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int32_t AValue);
  int32_t ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int32_t AValue);
  // True when any task paces its input in real time.
  bool FrameRateEmulation() const;
  void SetFrameRateEmulation(bool AValue);
  void SetReadTimeout(int32_t AValue) override;
  void SetWriteTimeout(int32_t AValue) override;
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority AValue) { FThreadPriority = AValue; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread.load(); }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread.store(AValue); }
  void* UserData() const { return FData; }
  void SetUserData(void* AValue) { FData = AValue; }

  // ---- state (any thread) ----
  bool Working() const { return FWorking.load(); }
  bool Paused() const { return FPaused.load(); }
  bool Stepped() const { return FStepped.load(); }
  bool Terminated() const { return FTerminated.load(); }
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  TVAVavuvur* Decoder() const { return FDecoder.get(); }

  // ---- events ----
  TEncAudioHookEvent OnAudioInputHook;
  TEncAudioHookEvent OnAudioOutputHook;
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo; // Sender is the task opening the input
  TEncVideoHookEvent OnVideoInputHook;
  TEncVideoHookEvent OnVideoOutputHook;
  TEncPreviewBitmapEvent OnPreviewBitmap;
  TEncProgressEvent OnProgress;
  TStartEvent OnStart; // in the thread that starts the task
  TTerminateEvent OnTerminate;
  TEncFrameHookEvent OnFrameInputHook;
  TEncFrameHookEvent OnFrameOutputHook;

protected:
  // The relays installed on every task; they run in the task's conversion thread.
  virtual void DoVideoInputHook(TObject* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                bool& AUpdate, bool& AStopHook);
  virtual void DoVideoOutputHook(TObject* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                 bool& AUpdate, bool& AStopHook);
  virtual void DoFrameInputHook(TObject* ASender, TFFPicture* APicture, AVPixelFormat APixFmt,
                                int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
  virtual void DoFrameOutputHook(TObject* ASender, TFFPicture* APicture, AVPixelFormat APixFmt,
                                 int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
  virtual void DoPreviewBitmap(TObject* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS);
  virtual void DoProgress(TObject* ASender, int AFileIndex, int AFrameNumber, int AFPS,
                          float AQuality, float ABitRate, int64_t ACurrentSize,
                          int64_t ACurrentDuration, int64_t ATotalDuration);
  virtual void DoTaskTerminate(TObject* ASender);
  void DoAudioInputHook(TObject* ASender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                        int AChannels, AVSampleFormat ASampleFormat);
  void DoAudioOutputHook(TObject* ASender, int64_t APTS, AVFrame* AFrame, int ASize,
                         int ASampleRate, int AChannels, AVSampleFormat ASampleFormat);
  void DoBeforeFindStreamInfo(TObject* ASender, AVFormatContext* AFormatContext);
  void RelayVideoHook(const TEncVideoHookEvent& AEvent, TObject* ASender, TBitmap* ABitmap,
                      int AFrameNumber, int64_t APTS, bool& AUpdate, bool& AStopHook);
  void RelayFrameHook(const TEncFrameHookEvent& AEvent, TObject* ASender, TFFPicture* APicture,
                      AVPixelFormat APixFmt, int AFrameNumber, int AWidth, int AHeight,
                      int64_t APTS);

  // Stops every task, waits for deliveries under way and frees the tasks; afterwards no relay runs.
  // A derived encoder calls it first thing in its destructor, so that no conversion thread calls
  // a relay of an object half destroyed. A second call does nothing.
  void Shutdown();

private:
  friend class TDoTerminateThread;
  // Holds FTerminateLock; the main thread keeps serving its call queue while it waits for it.
  class TSchedGuard {
  public:
    explicit TSchedGuard(TCustomEncoder& AOwner);
    ~TSchedGuard();
    TSchedGuard(const TSchedGuard&) = delete;
    TSchedGuard& operator=(const TSchedGuard&) = delete;
    // This thread already held the lock (a handler called back into the encoder).
    bool Nested() const { return FNested; }

  private:
    TCustomEncoder& FOwner;
    bool FNested;
  };

  void CheckWorking(const char* AOperation) const;
  TFFmpeg* TaskAt(int ATaskIndex) const; // EListError outside the list
  // False, with FLastErrMsg naming the task, when another task of the list writes the file.
  bool OutputFileIsFree(const TFFmpeg* ATask, const TPathFileName& AFileName);
  int OpenInput(TFFmpeg* ATask, const TPathFileName& AFileName, PInputOptions AOptions);
  void ApplyOutputHooks(TFFmpeg* ATask, const TOutputOptions& AOptions);
  // Under the termination lock.
  bool StartNextTask();
  void CheckBatchEnd();
  void FinishBatch();
  void DeliverTerminate(const TFFmpeg* ATask);
  // Takes the released task out of its slot and frees it (in a delivery thread), unless the list
  // was cleared since AGeneration.
  void ReleaseTask(int ATaskIndex, const TFFmpeg* ATask, uint64_t AGeneration);
  void WaitForDeliveries();
  // Stops the converting tasks without waiting (for a Stop from outside a batch without threads).
  void BreakConverting();
  // FReleaseLock; in the main thread its call queue is served while it waits.
  std::unique_lock<std::recursive_mutex> LockReleases();
  // The termination lock for Pause, Resume and Step; none for another thread than the one running
  // a batch without threads.
  std::unique_ptr<TSchedGuard> LockForRunControl();
  void CallEvent(const std::function<void()>& AEvent);

  std::string FLastErrMsg;
  void* FData = nullptr;
  std::atomic<bool> FAutoReleaseTask{false};
  bool FHaltOnInvalidOption = true;
  bool FPreviewAudio = false;
  bool FPreviewVideo = false;
  bool FPreviewBitmap = false;
  int32_t FPreviewInterval = 100;
  int32_t FProgressInterval = 500;
  TThreadPriority FThreadPriority = tpNormal;
  std::atomic<bool> FTriggerEventInMainThread{true};

  TProgressInfo FProgressInfo;
  TTerminateInfo FTerminateInfo;
  TPreviewInfo FPreviewInfo;
  THookInfo FVideoHookInfo;
  TFrameHookInfo FFrameHookInfo;

  std::mutex FAudioHookLock;
  std::mutex FPreviewLock;
  std::mutex FProgressLock;
  std::mutex FVideoHookLock;
  std::mutex FFrameHookLock;
  std::mutex FFindStreamLock;
  // Guards the batch counters and scheduling; held while a task's end is handled. Re-entrant: a
  // task that fails at once ends inside the StartConvert of the scheduler that started it.
  std::recursive_mutex FTerminateLock;
  std::atomic<uint32_t> FTerminateLockOwner{0};
  int FTerminateLockDepth = 0;
  // Keeps tasks from being released while the main thread walks them.
  std::recursive_mutex FReleaseLock;
  // Counts list clearings (changed under FReleaseLock), so a late release never meets a newer task.
  std::atomic<uint64_t> FGeneration{0};

  // Per-task termination deliveries under way; the final one waits until none is left.
  std::atomic<int> FTaskDeliveries{0};
  // Every delivery thread still alive (the destructor waits for them).
  std::atomic<int> FLiveDeliveries{0};
  std::atomic<bool> FDestroying{false};

  TDecoderPtr FDecoder;
  TFFmpegList FFFmpegList;

  // Batch state, under FTerminateLock.
  int FCompleteTasks = 0;
  int FStartedTasks = 0; // tasks whose end this batch waits for
  int FCurrentTask = -1;
  int FPendingTasks = 0;
  std::atomic<uint32_t> FBatchThread{0};
  // Another thread asked a batch without threads to stop.
  std::atomic<bool> FStopRequested{false};
  std::atomic<bool> FTerminated{false};
  // The final event has been handed on (a batch without threads returns only then).
  std::atomic<bool> FFinalDone{false};
  std::atomic<bool> FThreadMode{false};
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FStepped{false};
};

// The published encoder.
class TZIRuvavuv : public TCustomEncoder {
public:
  ~TZIRuvavuv() override { Shutdown(); }
  std::string_view ClassName() const override { return "TZIRuvavuv"; }
};
