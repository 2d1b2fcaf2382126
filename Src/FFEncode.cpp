// The encoder component: tasks and their records, the task list, building tasks, list management,
// settings and per-task access. Running the list and relaying events is in FFEncodeRun.cpp.
#include "FFEncode.h"

#include "FFDecode.h"

#include "FFLoad.h"
#include "FFLog.h"
#include "Platform/MainThread.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace {

// The encoder's library set counts as loaded while the libraries are linked in.

std::string LowerCase(std::string AText) {
  // The cast to unsigned char keeps bytes above 127 valid arguments for std::tolower.
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return AText;
}

// The hook switches as the option table spells them.
constexpr const char* HookSwitches[] = {" -AudioInputHook ", " -AudioOutputHook ",
                                        " -VideoInputHook ", " -VideoOutputHook ",
                                        " -FrameInputHook ", " -FrameOutputHook "};

// Writes every hook switch of the option string the way the option table spells it, whatever letter
// case the caller used.
std::string NormalizeHookSwitches(const std::string& AOptions) {
  // The padding blanks let a switch at the very start or end match the blank-framed patterns.
  std::string text = " " + AOptions + " ";
  for (const char* hook : HookSwitches) {
    const std::string wanted = hook;
    const std::string lower = LowerCase(wanted);
    // Lowered once per switch; the replacement has the same length, so positions in folded still
    // match text. Example: " -i x -videoinputhook " becomes " -i x -VideoInputHook ".
    std::string folded = LowerCase(text);
    size_t pos = 0;
    while ((pos = folded.find(lower, pos)) != std::string::npos) {
      text.replace(pos, wanted.size(), wanted);
      // The closing blank may open the next switch.
      pos += wanted.size() - 1;
    }
  }
  // Removes the padding again; an all-blank input gives an empty string.
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos)
    return std::string();
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Releases a per-file options context whatever happens while the file is opened.
class TOptionsScope {
public:
  // Initialises in the constructor and uninitialises in the destructor, so an exception thrown by
  // open_input_file or open_output_file still releases the context. Copying is deleted so the
  // context is released only once.
  explicit TOptionsScope(TFFmpeg* ATask) : FTask(ATask) { FTask->init_options(FContext); }
  ~TOptionsScope() { FTask->uninit_options(FContext); }
  TOptionsScope(const TOptionsScope&) = delete;
  TOptionsScope& operator=(const TOptionsScope&) = delete;
  TOptionsContext& Context() { return FContext; }

private:
  TFFmpeg* FTask;
  TOptionsContext FContext;
};

// A negative index is ignored. A larger index grows the list with default records: storing at 3 in
// a one-record list gives four records, with 1 and 2 left default.
template <typename T> void StoreRecord(std::vector<T>& AList, int AIndex, const T& AValue) {
  if (AIndex < 0)
    return;
  if (static_cast<size_t>(AIndex) >= AList.size())
    AList.resize(AIndex + 1);
  AList[AIndex] = AValue;
}

// An index out of range reads as a default record, so unknown files look like files opened without
// options.
template <typename T> T ReadRecord(const std::vector<T>& AList, int AIndex) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= AList.size())
    return T();
  return AList[AIndex];
}

} // namespace

// ---- the decoder slot ----

void TDecoderDeleter::operator()(TVAVavuvur* ADecoder) const noexcept {
  // Defined here, where FFDecode.h makes TVAVavuvur a complete type for delete.
  delete ADecoder;
}

// ---- TFFmpeg ----

TFFmpeg::~TFFmpeg() {
  // The slot empties first, so nothing releases this task a second time while it stops.
  if (OnDestroy) {
    // The list's hook nulls every slot holding this task. Clearing the handler keeps it from
    // running a second time.
    OnDestroy(this);
    OnDestroy = nullptr;
  }
  // Handlers may only be dropped once no thread of this task can be inside one.
  Stop(true);
  // Waits in 20 ms slices until the termination event no longer times out. On the main thread it
  // services synchronize requests and messages in between, so a worker that waits on the main
  // thread while stopping can still finish.
  while (FTermEvent.WaitFor(20) == wrTimeout)
    if (IsMainThread()) {
      CheckSynchronize();
      ProcessMessages();
    }
  OnInputAudioHook = nullptr;
  OnOutputAudioHook = nullptr;
  OnPreviewBitmap = nullptr;
  OnProgress = nullptr;
  OnTerminate = nullptr;
  OnInputVideoHook = nullptr;
  OnOutputVideoHook = nullptr;
  OnInputFrameHook = nullptr;
  OnOutputFrameHook = nullptr;
  FDecoders.clear();
  FInputOptions.clear();
  FOutputOptions.clear();
  // Unregisters the memory streams recorded for this task by name.
  for (const std::string& name : FMemoryNames)
    UnregisterMemoryStream(name);
}

AVFormatContext* TFFmpeg::InputFile(int AFileIndex) const {
  if (AFileIndex < 0 || AFileIndex >= nb_input_files())
    return nullptr;
  return Finput_files[AFileIndex]->ctx;
}

AVFormatContext* TFFmpeg::OutputFile(int AFileIndex) const {
  if (AFileIndex < 0 || AFileIndex >= nb_output_files())
    return nullptr;
  return Foutput_files[AFileIndex]->ctx;
}

// Option records are kept per file index; Clear stores a default record rather than erasing one,
// so later files keep their indices.
TInputOptions TFFmpeg::InputOptions(int AFileIndex) const {
  return ReadRecord(FInputOptions, AFileIndex);
}
void TFFmpeg::SetInputOptions(int AFileIndex, const TInputOptions& AValue) {
  StoreRecord(FInputOptions, AFileIndex, AValue);
}
void TFFmpeg::ClearInputOptions(int AFileIndex) {
  StoreRecord(FInputOptions, AFileIndex, TInputOptions());
}
TOutputOptions TFFmpeg::OutputOptions(int AFileIndex) const {
  return ReadRecord(FOutputOptions, AFileIndex);
}
void TFFmpeg::SetOutputOptions(int AFileIndex, const TOutputOptions& AValue) {
  StoreRecord(FOutputOptions, AFileIndex, AValue);
}
void TFFmpeg::ClearOutputOptions(int AFileIndex) {
  StoreRecord(FOutputOptions, AFileIndex, TOutputOptions());
}

// Null for an index past the slots or for an input that has no decoder attached.
TVAVavuvur* TFFmpeg::Decoder(int AFileIndex) const {
  if (AFileIndex < 0 || static_cast<size_t>(AFileIndex) >= FDecoders.size())
    return nullptr;
  return FDecoders[AFileIndex].get();
}

// Creates the decoder only once per input, but points it at the input's current format context on
// every call.
void TFFmpeg::AttachDecoder(int AFileIndex) {
  if (AFileIndex < 0 || AFileIndex >= nb_input_files())
    return;
  if (static_cast<size_t>(AFileIndex) >= FDecoders.size())
    FDecoders.resize(AFileIndex + 1);
  if (!FDecoders[AFileIndex])
    FDecoders[AFileIndex].reset(new TVAVavuvur);
  FDecoders[AFileIndex]->SetFileHandle(Finput_files[AFileIndex]->ctx);
}

void TFFmpeg::ReleaseInputViews() {
  // The engine is about to close its inputs: the decoders must not keep pointing at them.
  for (const auto& decoder : FDecoders)
    if (decoder)
      decoder->SetFileHandle(nullptr);
}

// ---- TFFmpegList ----

void TFFmpegList::CheckIndex(int AIndex) const {
  // Throws EListError for an index outside the list; a slot that is in range but null passes.
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FItems.size())
    throw EListError(Format("List index out of bounds (%d)", AIndex));
}

int TFFmpegList::Add(std::unique_ptr<TFFmpeg> ATask) {
  // Set before the task enters the list, so a task deleted by any path nulls its own slot and the
  // list keeps no dangling pointer.
  ATask->OnDestroy = [this](TObject* ASender) { TaskDestroyed(ASender); };
  std::lock_guard lock(FLock);
  // The list now owns the task through a raw pointer; the returned value is its index.
  FItems.push_back(ATask.release());
  return static_cast<int>(FItems.size()) - 1;
}

void TFFmpegList::Delete(int AIndex) {
  std::unique_ptr<TFFmpeg> task;
  {
    std::lock_guard lock(FLock);
    CheckIndex(AIndex);
    // The task is deleted when this unique_ptr leaves scope, after the guard is released. Its
    // destructor calls TaskDestroyed, which takes FLock again. The slot is already erased, so that
    // call finds nothing.
    task.reset(FItems[AIndex]);
    FItems.erase(FItems.begin() + AIndex);
  }
  // Freed outside the guard: a stopping task may still look itself up.
}

void TFFmpegList::Clear() {
  std::vector<TFFmpeg*> items;
  {
    std::lock_guard lock(FLock);
    // The tasks are swapped out under the lock and deleted outside it, for the same reason as in
    // Delete. Null slots are deleted harmlessly.
    items.swap(FItems);
  }
  for (TFFmpeg* task : items)
    delete task;
}

void TFFmpegList::Exchange(int AIndex1, int AIndex2) {
  std::lock_guard lock(FLock);
  CheckIndex(AIndex1);
  CheckIndex(AIndex2);
  // Only the pointers move; a released slot moves as a null entry.
  std::swap(FItems[AIndex1], FItems[AIndex2]);
}

int TFFmpegList::IndexOf(const TFFmpeg* ATask) const {
  // Null is never looked up, so a released (null) slot never matches.
  if (!ATask)
    return -1;
  std::lock_guard lock(FLock);
  const auto it = std::find(FItems.begin(), FItems.end(), ATask);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

TFFmpeg* TFFmpegList::Get(int AIndex) const {
  std::lock_guard lock(FLock);
  // Out-of-range indices throw, but a released slot returns null; this is why callers test for
  // null.
  CheckIndex(AIndex);
  return FItems[AIndex];
}

int TFFmpegList::Count() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FItems.size());
}

std::unique_ptr<TFFmpeg> TFFmpegList::Extract(int AIndex, const TFFmpeg* ATask) {
  std::lock_guard lock(FLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FItems.size() || !ATask ||
      FItems[AIndex] != ATask)
    return nullptr;
  // The slot is set to null rather than erased, so the other tasks keep their indices. The task
  // must still be at AIndex, otherwise nothing is handed out.
  std::unique_ptr<TFFmpeg> task(FItems[AIndex]);
  FItems[AIndex] = nullptr;
  return task;
}

std::vector<TFFmpeg*> TFFmpegList::Snapshot() const {
  std::lock_guard lock(FLock);
  std::vector<TFFmpeg*> tasks;
  // Released slots are skipped, so positions in the snapshot need not equal list indices. The
  // pointers stay owned by the list.
  for (TFFmpeg* task : FItems)
    if (task)
      tasks.push_back(task);
  return tasks;
}

void TFFmpegList::TaskDestroyed(TObject* ASender) {
  std::lock_guard lock(FLock);
  // Every slot holding the sender is nulled in place, leaving the other indices unchanged.
  for (TFFmpeg*& task : FItems)
    if (task == ASender)
      task = nullptr;
}

void TFFmpegList::PauseAll() {
  ForEach([](TFFmpeg* ATask) { ATask->Pause(); });
}
void TFFmpegList::ResumeAll() {
  ForEach([](TFFmpeg* ATask) { ATask->Resume(); });
}
void TFFmpegList::StepAll() {
  ForEach([](TFFmpeg* ATask) { ATask->Step(); });
}
void TFFmpegList::StopAll(bool AWaitForStop) {
  ForEach([AWaitForStop](TFFmpeg* ATask) { ATask->Stop(AWaitForStop); });
}
void TFFmpegList::CancelAll(bool AWaitForStop) {
  ForEach([AWaitForStop](TFFmpeg* ATask) { ATask->Cancel(AWaitForStop); });
}

// ---- TCustomEncoder: construction and libraries ----

TCustomEncoder::TCustomEncoder() = default;

TCustomEncoder::~TCustomEncoder() {
  // Shutdown runs before the task list and the other members are destroyed.
  Shutdown();
}

bool TCustomEncoder::AVLibLoaded() const {
  return FFLoader().Loaded(EncoderLibraries);
}

bool TCustomEncoder::LoadAVLib(const TPathFileName& APath) {
  TFFLoader& loader = FFLoader();
  // The path is set before loading, so Load searches there.
  loader.SetLibraryPath(APath);
  if (!loader.Load(EncoderLibraries)) {
    FLastErrMsg = loader.LastErrMsg();
    return false;
  }
  // Hardware encoding support is welcome, not needed.
  if (!loader.Load(libMFX))
    GlobalLogger()->Log(this, llWarning, loader.LastErrMsg());
  return true;
}

void TCustomEncoder::UnloadAVLib() {
  FFLoader().Unload(EncoderLibraries);
}

// ---- building tasks ----

void TCustomEncoder::CheckWorking(const char* AOperation) const {
  // Example message: "Cannot AddTask while working."
  if (FWorking.load())
    throw Exception(Format("Cannot %s while working.", AOperation));
}

TFFmpeg* TCustomEncoder::TaskAt(int ATaskIndex) const {
  // Throws on an index outside the list and returns null for a released task.
  return FFFmpegList.Get(ATaskIndex);
}

int TCustomEncoder::OpenInput(TFFmpeg* ATask, const TPathFileName& AFileName,
                              PInputOptions AOptions) {
  // The number of inputs before opening, which is the index the new input gets. The record is
  // stored at that index before the open, and a null AOptions clears any record left there.
  const int index = ATask->InputCount();
  std::string options;
  std::string presets;
  if (AOptions) {
    if (AOptions->FileName.empty())
      AOptions->FileName = AFileName;
    ATask->SetInputOptions(index, *AOptions);
    options = AOptions->Options;
    presets = AOptions->Presets;
  } else {
    ATask->ClearInputOptions(index);
  }
  TOptionsScope scope(ATask);
  // The options context lives only for this open; TOptionsScope releases it on return or on an
  // exception.
  return ATask->open_input_file(scope.Context(), options, AFileName, presets);
}

int TCustomEncoder::AddTask(const TPathFileName& AFileName, PInputOptions AOptions) {
  if (!AVLibLoaded())
    throw Exception("FFmpeg libraries not loaded.");
  CheckWorking("AddTask");

  auto task = std::make_unique<TFFmpeg>();
  // Intervals are kept in milliseconds and given to the task in microseconds, for example 500
  // becomes 500000.
  task->SetPreviewInterval(int64_t{FPreviewInterval} * 1000);
  task->SetReportInterval(int64_t{FProgressInterval} * 1000);
  try {
    task->InitOptionDefs();
    // The handlers capture this encoder, so they forward events to its Do methods.
    task->OnBeforeFindStreamInfo = [this](TObject* ASender, AVFormatContext* AContext) {
      DoBeforeFindStreamInfo(ASender, AContext);
    };
    task->OnPreviewBitmap = [this](TObject* ASender, TBitmap* ABitmap, int AFrameNumber,
                                   int64_t APTS) {
      DoPreviewBitmap(ASender, ABitmap, AFrameNumber, APTS);
    };
    task->SetParent(this);
    task->SetPreviewAudio(FPreviewAudio);
    task->SetPostHooks((FPreviewVideo ? phPreview : 0) | (FPreviewBitmap ? phBitmap : 0));
    task->ClearLastErrMsg();
    task->HaltOnInvalidOption = FHaltOnInvalidOption;
    task->SetReadTimeout(ReadTimeout());
    task->SetWriteTimeout(WriteTimeout());
    if (AOptions)
      task->SetLogLabel(AOptions->LogLabel);

    // On failure the task is destroyed on return without entering the list. OnDestroy is not set
    // yet, so no list callback runs.
    const int ret = OpenInput(task.get(), AFileName, AOptions);
    if (ret < 0) {
      FLastErrMsg = task->LastErrMsg();
      return ret;
    }
    // The input just opened is the last one.
    task->AttachDecoder(task->InputCount() - 1);
    // Progress and terminate handlers are only installed once the first input has opened.
    task->OnProgress = [this](TObject* ASender, int AFileIndex, int AFrameNumber, int AFPS,
                              float AQuality, float ABitRate, int64_t ACurrentSize,
                              int64_t ACurrentDuration, int64_t ATotalDuration) {
      DoProgress(ASender, AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate, ACurrentSize,
                 ACurrentDuration, ATotalDuration);
    };
    task->OnTerminate = [this](TObject* ASender) { DoTaskTerminate(ASender); };
    return FFFmpegList.Add(std::move(task));
  } catch (const Exception& e) {
    FLastErrMsg = e.Message();
    return -1;
  }
}

int TCustomEncoder::AddTask(const TPathFileName& AFileName, const std::string& AOptions,
                            const std::string& APresets) {
  TInputOptions options;
  options.FileName = AFileName;
  options.Options = AOptions;
  options.Presets = APresets;
  // OpenInput leaves FileName alone because it is already set.
  return AddTask(AFileName, &options);
}

int TCustomEncoder::AddInput(int ATaskIndex, const TPathFileName& AFileName,
                             PInputOptions AOptions) {
  CheckWorking("AddInput");
  TFFmpeg* task = TaskAt(ATaskIndex);
  if (!task) {
    FLastErrMsg = Format("The task #%d had been released.", ATaskIndex);
    return -1;
  }
  // Taken before the open so a failure can clear exactly the record OpenInput stored.
  const int index = task->InputCount();
  try {
    task->ClearLastErrMsg();
    task->HaltOnInvalidOption = FHaltOnInvalidOption;
    task->SetReadTimeout(ReadTimeout());
    task->SetWriteTimeout(WriteTimeout());
    const int ret = OpenInput(task, AFileName, AOptions);
    if (ret < 0) {
      task->ClearInputOptions(index);
      FLastErrMsg = task->LastErrMsg();
    } else {
      task->AttachDecoder(task->InputCount() - 1);
    }
    return ret;
  } catch (const Exception& e) {
    FLastErrMsg = e.Message();
    task->ClearInputOptions(index);
    return -1;
  }
}

int TCustomEncoder::AddInput(int ATaskIndex, const TPathFileName& AFileName,
                             const std::string& AOptions, const std::string& APresets) {
  TInputOptions options;
  options.FileName = AFileName;
  options.Options = AOptions;
  options.Presets = APresets;
  return AddInput(ATaskIndex, AFileName, &options);
}

void TCustomEncoder::ApplyOutputHooks(TFFmpeg* ATask, const TOutputOptions& AOptions) {
  // A switch that is off leaves whatever an earlier output installed.
  if (AOptions.AudioInputHook)
    ATask->OnInputAudioHook = [this](TObject* ASender, int64_t APTS, AVFrame* AFrame, int ASize,
                                     int ASampleRate, int AChannels, AVSampleFormat AFormat) {
      DoAudioInputHook(ASender, APTS, AFrame, ASize, ASampleRate, AChannels, AFormat);
    };
  if (AOptions.AudioOutputHook)
    ATask->OnOutputAudioHook = [this](TObject* ASender, int64_t APTS, AVFrame* AFrame, int ASize,
                                      int ASampleRate, int AChannels, AVSampleFormat AFormat) {
      DoAudioOutputHook(ASender, APTS, AFrame, ASize, ASampleRate, AChannels, AFormat);
    };
  if (AOptions.VideoInputHook)
    ATask->OnInputVideoHook = [this](TObject* ASender, TBitmap* ABitmap, int AFrameNumber,
                                     int64_t APTS, bool& AUpdate, bool& AStopHook) {
      DoVideoInputHook(ASender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
    };
  if (AOptions.VideoOutputHook)
    ATask->OnOutputVideoHook = [this](TObject* ASender, TBitmap* ABitmap, int AFrameNumber,
                                      int64_t APTS, bool& AUpdate, bool& AStopHook) {
      DoVideoOutputHook(ASender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
    };
  if (AOptions.FrameInputHook)
    ATask->OnInputFrameHook = [this](TObject* ASender, TFFPicture* APicture, AVPixelFormat AFmt,
                                     int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
      DoFrameInputHook(ASender, APicture, AFmt, AFrameNumber, AWidth, AHeight, APTS);
    };
  if (AOptions.FrameOutputHook)
    ATask->OnOutputFrameHook = [this](TObject* ASender, TFFPicture* APicture, AVPixelFormat AFmt,
                                      int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
      DoFrameOutputHook(ASender, APicture, AFmt, AFrameNumber, AWidth, AHeight, APTS);
    };
  // Applied on every output, whichever switches are on.
  ATask->SetVideoHookBitsPixel(AOptions.VideoHookBitsPixel);
}

bool TCustomEncoder::OutputFileIsFree(const TFFmpeg* ATask, const TPathFileName& AFileName) {
  // The file, and for a numbered name the files of its pattern (an image sequence, segments).
  std::vector<TWrittenName> names;
  // Every path the URL stands for is checked. A name whose file part parses as a numbered pattern
  // is also checked as a pattern.
  for (const std::string& path : FilePathsOfUrl(TFFmpeg::LibFileName(AFileName))) {
    names.push_back(TWrittenName::Of(path, false));
    if (TNamePattern::Parse(std::filesystem::path(path).filename().string()))
      names.push_back(TWrittenName::Of(path, true));
  }
  // Compares against every other task still in the list. The first clash sets the message naming
  // that task and its first input's URL.
  const std::vector<TFFmpeg*> tasks = FFFmpegList.Snapshot();
  for (size_t i = 0; i < tasks.size(); ++i) {
    const TFFmpeg* other = tasks[i];
    if (!other || other == ATask ||
        std::none_of(names.begin(), names.end(),
                     [&](const TWrittenName& AName) { return other->OutputOfName(AName) >= 0; }))
      continue;
    const AVFormatContext* input =
        other->Finput_files.empty() ? nullptr : other->Finput_files.front()->ctx;
    FLastErrMsg =
        Format("Output file %s is already the output of task #%d (%s).", AFileName.c_str(),
               static_cast<int>(i), input && input->url ? input->url : "");
    return false;
  }
  return true;
}

int TCustomEncoder::SetOutput(int ATaskIndex, const TPathFileName& AFileName,
                              POutputOptions AOptions) {
  CheckWorking("SetOutput");
  TFFmpeg* task = TaskAt(ATaskIndex);
  if (!task) {
    FLastErrMsg = Format("The task #%d had been released.", ATaskIndex);
    return -1;
  }
  // The index the new output will get, used for the option record and SmartCut.
  const int index = task->OutputCount();
  try {
    // Runs before any state of the task is touched, so a clash leaves the task unchanged.
    if (!OutputFileIsFree(task, AFileName))
      return -1;
    task->ClearLastErrMsg();
    task->HaltOnInvalidOption = FHaltOnInvalidOption;
    task->SetReadTimeout(ReadTimeout());
    task->SetWriteTimeout(WriteTimeout());
    std::string options;
    std::string presets;
    if (AOptions) {
      if (AOptions->FileName.empty())
        AOptions->FileName = AFileName;
      task->SetOutputOptions(index, *AOptions);
      // Hooks are installed before the file is opened.
      ApplyOutputHooks(task, *AOptions);
      options = AOptions->Options;
      presets = AOptions->Presets;
    } else {
      task->ClearOutputOptions(index);
    }
    TOptionsScope scope(task);
    if (AOptions)
      scope.Context().staging = AOptions->Staging;
    const int ret =
        task->open_output_file(scope.Context(), NormalizeHookSwitches(options), AFileName, presets);
    if (ret < 0) {
      FLastErrMsg = task->LastErrMsg();
      task->ClearOutputOptions(index);
    } else {
      // SmartCut is set only for an output that opened, and is off without a record.
      task->SetSmartCut(index, AOptions && AOptions->SmartCut);
    }
    return ret;
  } catch (const Exception& e) {
    // A fatal error keeps its own text as the task's message: it is said once.
    const std::string& before = task->LastErrMsg();
    // With a task message "a" and an exception "b", the result is "a\r\nb". When they are equal,
    // or the task message is empty, the exception text alone is used.
    FLastErrMsg =
        before.empty() || before == e.Message() ? e.Message() : before + "\r\n" + e.Message();
    // No record may describe an output that was not opened.
    task->ClearOutputOptions(index);
    return -1;
  }
}

int TCustomEncoder::SetOutput(int ATaskIndex, const TPathFileName& AFileName,
                              const std::string& AOptions, const std::string& APresets) {
  TOutputOptions options;
  std::string text = " ";
  text += LowerCase(AOptions);
  text += ' ';
  // Must stay in the order of HookSwitches. Matching needs blanks on both sides in the lowered,
  // padded text, so "-videoinputhook" turns VideoInputHook on but "-VideoInputHooks" does not.
  bool* switches[] = {&options.AudioInputHook,  &options.AudioOutputHook, &options.VideoInputHook,
                      &options.VideoOutputHook, &options.FrameInputHook,  &options.FrameOutputHook};
  for (size_t i = 0; i < std::size(HookSwitches); ++i)
    *switches[i] = text.find(LowerCase(HookSwitches[i])) != std::string::npos;
  options.FileName = AFileName;
  options.Options = AOptions;
  options.Presets = APresets;
  return SetOutput(ATaskIndex, AFileName, &options);
}

bool TCustomEncoder::InitTask(int ATaskIndex) {
  TFFmpeg* task = TaskAt(ATaskIndex);
  // False for a released task; otherwise the result of InitTranscode.
  return task && task->InitTranscode();
}

bool TCustomEncoder::SendFilterCommand(int ATaskIndex, const std::string& ATarget,
                                       const std::string& ACmd, const std::string& AArg,
                                       int AFlags) {
  // The task's transcode is set up before the command is sent; TaskAt is then asked again for the
  // task.
  if (!InitTask(ATaskIndex))
    return false;
  return TaskAt(ATaskIndex)->SendFilterCommand(ATarget, ACmd, AArg, AFlags);
}

bool TCustomEncoder::QueueFilterCommand(int ATaskIndex, const std::string& ATarget,
                                        const std::string& ACmd, const std::string& AArg,
                                        int AFlags, double APts) {
  if (!InitTask(ATaskIndex))
    return false;
  return TaskAt(ATaskIndex)->QueueFilterCommand(ATarget, ACmd, AArg, AFlags, APts);
}

// ---- list management ----

void TCustomEncoder::ClearTasks() {
  // While working, clearing is allowed only after termination.
  if (FWorking.load() && !FTerminated.load())
    throw Exception("Cannot ClearTasks while working.");
  {
    // The generation is bumped and the list cleared under the same release lock, so a holder of
    // that lock sees both or neither.
    auto lock = LockReleases();
    ++FGeneration;
    FFFmpegList.Clear();
  }
  FLastErrMsg.clear();
  // Scheduling state is reset under the scheduler guard; FTerminated is cleared here too, so a
  // later run starts fresh.
  TSchedGuard guard(*this);
  FCompleteTasks = 0;
  FStartedTasks = 0;
  FCurrentTask = -1;
  FPendingTasks = 0;
  FTerminated = false;
  FThreadMode = false;
  FWorking = false;
  FPaused = false;
  FStepped = false;
}

void TCustomEncoder::Exchange(int ATaskIndex1, int ATaskIndex2) {
  CheckWorking("Exchange");
  FFFmpegList.Exchange(ATaskIndex1, ATaskIndex2);
}

void TCustomEncoder::RemoveTask(int ATaskIndex) {
  CheckWorking("RemoveTask");
  // Throws EListError for an index outside the list.
  FFFmpegList.Delete(ATaskIndex);
}

int TCustomEncoder::GetTaskIndex(const TFFmpeg* AFFmpeg) const {
  // -1 for null or for a task not in the list.
  return FFFmpegList.IndexOf(AFFmpeg);
}

int TCustomEncoder::TasksCount() const {
  return FFFmpegList.Count();
}

// ---- per-task access ----

TFFmpeg* TCustomEncoder::FFmpegs(int AIndex) const {
  return TaskAt(AIndex);
}

TVAVavuvur* TCustomEncoder::Decoders(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = TaskAt(ATaskIndex);
  return task ? task->Decoder(AFileIndex) : nullptr;
}

int TCustomEncoder::InputCount(int ATaskIndex) const {
  TFFmpeg* task = TaskAt(ATaskIndex);
  // -1 for a released task; an index outside the list throws inside TaskAt.
  return task ? task->InputCount() : -1;
}

AVFormatContext* TCustomEncoder::InputFiles(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = TaskAt(ATaskIndex);
  return task ? task->InputFile(AFileIndex) : nullptr;
}

AVFormatContext* TCustomEncoder::OutputFiles(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = TaskAt(ATaskIndex);
  return task ? task->OutputFile(AFileIndex) : nullptr;
}

TInputOptions TCustomEncoder::InputOptions(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = TaskAt(ATaskIndex);
  return task ? task->InputOptions(AFileIndex) : TInputOptions();
}

TOutputOptions TCustomEncoder::OutputOptions(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = TaskAt(ATaskIndex);
  return task ? task->OutputOptions(AFileIndex) : TOutputOptions();
}

// ---- settings pushed to the tasks ----

void TCustomEncoder::SetPreviewAudio(bool AValue) {
  // Stored for tasks added later, then pushed to the existing ones under the release lock.
  FPreviewAudio = AValue;
  auto lock = LockReleases();
  FFFmpegList.ForEach([AValue](TFFmpeg* ATask) { ATask->SetPreviewAudio(AValue); });
}

void TCustomEncoder::SetPreviewVideo(bool AValue) {
  FPreviewVideo = AValue;
  auto lock = LockReleases();
  FFFmpegList.ForEach([AValue](TFFmpeg* ATask) {
    // Only the phPreview bit changes; the other post hooks stay as they were.
    ATask->ChangePostHooks(AValue ? ATask->PostHooks() | phPreview
                                  : ATask->PostHooks() & ~phPreview);
  });
}

void TCustomEncoder::SetPreviewBitmap(bool AValue) {
  FPreviewBitmap = AValue;
  auto lock = LockReleases();
  FFFmpegList.ForEach([AValue](TFFmpeg* ATask) {
    ATask->ChangePostHooks(AValue ? ATask->PostHooks() | phBitmap : ATask->PostHooks() & ~phBitmap);
  });
}

void TCustomEncoder::SetPreviewInterval(int32_t AValue) {
  // At least 10 ms: 5 becomes 10, passed on as 10000 µs.
  FPreviewInterval = std::max(AValue, int32_t{10});
  const int64_t us = int64_t{FPreviewInterval} * 1000;
  auto lock = LockReleases();
  FFFmpegList.ForEach([us](TFFmpeg* ATask) { ATask->SetPreviewInterval(us); });
}

void TCustomEncoder::SetProgressInterval(int32_t AValue) {
  FProgressInterval = std::max(AValue, int32_t{10});
  const int64_t us = int64_t{FProgressInterval} * 1000;
  auto lock = LockReleases();
  FFFmpegList.ForEach([us](TFFmpeg* ATask) { ATask->SetReportInterval(us); });
}

bool TCustomEncoder::FrameRateEmulation() const {
  // True when any task in the list emulates the frame rate.
  bool on = false;
  for (TFFmpeg* task : FFFmpegList.Snapshot())
    on = on || task->Frate_emu != 0;
  return on;
}

void TCustomEncoder::SetFrameRateEmulation(bool AValue) {
  auto lock = LockReleases();
  // Not stored on the encoder: only tasks already in the list change, and FrameRateEmulation reads
  // the value back from them.
  FFFmpegList.ForEach([AValue](TFFmpeg* ATask) { ATask->SetFrameRateEmulation(AValue); });
}

void TCustomEncoder::SetReadTimeout(int32_t AValue) {
  // The base stores the value, so AddTask, AddInput and SetOutput pass it to the tasks they touch.
  TFFBaseComponent::SetReadTimeout(AValue);
  auto lock = LockReleases();
  FFFmpegList.ForEach([AValue](TFFmpeg* ATask) { ATask->SetReadTimeout(AValue); });
}

void TCustomEncoder::SetWriteTimeout(int32_t AValue) {
  TFFBaseComponent::SetWriteTimeout(AValue);
  auto lock = LockReleases();
  FFFmpegList.ForEach([AValue](TFFmpeg* ATask) { ATask->SetWriteTimeout(AValue); });
}
