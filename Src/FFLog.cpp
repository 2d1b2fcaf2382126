#include "FFLog.h"

#include "FFLoad.h"

#include "Platform/MainThread.h"
#include "Platform/Notice.h"
#include "Platform/Threads.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int QueueSize = 128;

// A line of a component on its way to OnLog (under the state's InFlightLock). A sender destroyed
// before its handler runs is forgotten (OnLog gets no sender); one destroyed while its handler runs
// waits for the handler.
struct TInFlight {
  const void* Sender = nullptr;
  uint32_t Handler = 0; // the thread running OnLog with it, once that has begun
  bool Forgotten = false;
};
void RegisterInFlight(TInFlight& AEntry, const void* ASender);
void SenderGone(const TObject* AObject);
constexpr const char* NoticeCaption = "Information";

// A ring of 128 items; at most 127 are held, a full ring drops its oldest item.
class TLogQueue {
public:
  explicit TLogQueue(bool ADispatching) : FDispatching(ADispatching) {}

  void Push(TLogItem&& AItem);
  bool PopFirst(TLogItem& ADest, TInFlight* AInFlight);
  bool TakeByThread(TLogItem& ADest, uint32_t AThreadID);
  // Queued lines of that sender go on without it.
  void ForgetSender(const TObject* ASender);
  // Pops the oldest item and dispatches it; false when the ring was empty.
  bool DispatchNext();
  TEvent& Event() { return FEvent; }

private:
  void RemoveAt(int AIndex);
  static int Next(int AIndex) { return (AIndex + 1) % QueueSize; }

  const bool FDispatching;
  // Re-entrant: a synchronous dispatch runs under it, and what it shows may log again.
  std::recursive_mutex FLock;
  TEvent FEvent{true, false};
  int FHeader = 0;
  int FTailer = 0;
  TLogItem FList[QueueSize];
  TLogItem FLogItem; // the item being dispatched
};

class TLogThread : public TThread {
protected:
  void Execute() override;
};

// Everything the logger shares across the process.
struct TLogState {
  std::mutex InFlightLock;
  std::condition_variable InFlightDone;
  std::vector<TInFlight*> InFlight;

  std::recursive_mutex CallbackLock;
  std::recursive_mutex SettingsLock;
  // Held while OnLog runs, so a logger being destroyed waits for it.
  std::recursive_mutex HandlerCallLock;
  std::atomic<TZERararu*> Current{nullptr};
  std::vector<std::unique_ptr<TZERararu>> AutoCreated; // kept until the process ends
  bool CallbackInstalled = false;

  std::atomic<bool> Active{true};
  std::atomic<int> LogFlags{LOG_FLAG_SKIP_REPEATED | LOG_FLAG_PRINT_LEVEL};
  std::string LogFile;
  std::atomic<bool> LogToFile{false};
  std::atomic<bool> Synchronous{false};
  int LogFd = -1; // the open log file, under SettingsLock

  std::unique_ptr<TLogQueue> Pending;
  std::unique_ptr<TLogQueue> Dispatch;
  std::mutex ThreadLock;
  TLogThread* Thread = nullptr;
  TLogItem Saved; // the previous library line, for folding repeats (under CallbackLock)

  void Shutdown();
  TLogQueue& PendingQueue();
  TLogQueue& DispatchQueue();
  void EnsureThread();
  void CloseLogFile();
};

std::atomic<bool> GShutDown{false};
// The library level; read by the callback before anything else, so it lives outside the state.
std::atomic<int> GLibLevel{AV_LOG_INFO};

// The state is made on first use and never deleted: at the end of the process it is emptied (thread
// ended, queues and loggers freed, file closed), so a late caller still finds valid locks.
TLogState* GState = nullptr;
std::once_flag GStateOnce;

TLogState& State() {
  std::call_once(GStateOnce, [] {
    GState = new TLogState;
    std::atexit([] { GState->Shutdown(); });
    SetObjectGoneHook(SenderGone);
  });
  return *GState;
}

void TLogState::Shutdown() {
  GShutDown.store(true);
  // The libraries stay loaded to the end of the process; only a bound utility library is told.
  if (LibraryBound(avUtil))
    av_log_set_callback(av_log_default_callback);
  {
    std::lock_guard lock(ThreadLock);
    if (Thread)
      Thread->Terminate();
  }
  // The thread may be waiting for the main thread to run OnLog: keep serving it while waiting.
  for (;;) {
    {
      std::lock_guard lock(ThreadLock);
      if (!Thread)
        break;
    }
    CheckSynchronize(10);
  }
  AutoCreated.clear();
  CloseLogFile();
  std::lock_guard lock(ThreadLock);
  Pending.reset();
  Dispatch.reset();
  Saved.Clear();
  LogFile.clear();
}

TLogQueue& TLogState::PendingQueue() {
  std::lock_guard lock(ThreadLock);
  if (!Pending)
    Pending = std::make_unique<TLogQueue>(false);
  return *Pending;
}

TLogQueue& TLogState::DispatchQueue() {
  std::lock_guard lock(ThreadLock);
  if (!Dispatch)
    Dispatch = std::make_unique<TLogQueue>(true);
  return *Dispatch;
}

void TLogState::EnsureThread() {
  std::lock_guard lock(ThreadLock);
  if (!Thread && !GShutDown.load()) {
    Thread = new TLogThread;
    Thread->SetFreeOnTerminate(true);
    Thread->Start();
  }
}

void TLogState::CloseLogFile() {
  std::lock_guard lock(SettingsLock);
  if (LogFd >= 0) {
    ::close(LogFd);
    LogFd = -1;
  }
}

// ---- items ----

void InitLogItem(TLogItem& AItem, TLogType AType, const void* AReporter, TLogLevel ALevel,
                 TLogTaskID ATask);

void SetItemText(TLogItem& AItem, const char* AText, size_t ALength, size_t AHeapBlock) {
  if (ALength < static_cast<size_t>(TLogItem::MsgSize)) {
    std::memcpy(AItem.LogMsg, AText, ALength);
    AItem.LogMsg[ALength] = '\0';
    return;
  }
  AItem.ExtraSize = static_cast<int32_t>(AHeapBlock);
  AItem.ExtraMsg.reset(new char[AHeapBlock]);
  std::memcpy(AItem.ExtraMsg.get(), AText, ALength);
  AItem.ExtraMsg[ALength] = '\0';
  AItem.LogMsg[0] = '\0';
}

void FormatReporterInfo(TLogItem& AItem) {
  char* out = AItem.ReporterInfo;
  const size_t size = sizeof AItem.ReporterInfo;
  out[0] = '\0';
  // A labelled task's lines carry its label in place of the component that sent them, and before
  // the library context that logged them.
  size_t used = 0;
  if (const std::string label = LogTaskLabel(AItem.Task); !label.empty()) {
    const int n = std::snprintf(out, size, "[%s] ", label.c_str());
    used = n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
    if (AItem.LogType == ltLogger)
      return;
  }
  if (!AItem.Reporter)
    return;
  if (AItem.LogType == ltAVLog) {
    void* ctx = const_cast<void*>(AItem.Reporter);
    const AVClass* avc = *static_cast<const AVClass* const*>(ctx);
    if (!avc)
      return;
    if (avc->parent_log_context_offset) {
      void* parent =
          *reinterpret_cast<void**>(static_cast<uint8_t*>(ctx) + avc->parent_log_context_offset);
      if (parent && *static_cast<const AVClass* const*>(parent)) {
        const AVClass* pavc = *static_cast<const AVClass* const*>(parent);
        const int n =
            std::snprintf(out + used, size - used, "[%s @ %p] ", pavc->item_name(parent), parent);
        used += n < 0 ? 0 : std::min(static_cast<size_t>(n), size - used - 1);
      }
    }
    std::snprintf(out + used, size - used, "[%s @ %p] ", avc->item_name(ctx), ctx);
    return;
  }
  const TObject* sender = static_cast<const TObject*>(AItem.Reporter);
  if (const TObject* parent = sender->LogParent())
    sender = parent;
  if (const auto* component = dynamic_cast<const TComponent*>(sender)) {
    const std::string_view cls = component->ClassName();
    std::snprintf(out, size, "[%.*s.%s] ", static_cast<int>(cls.size()), cls.data(),
                  component->Name().c_str());
  } else {
    const std::string_view cls = sender->ClassName();
    std::snprintf(out, size, "[%.*s] ", static_cast<int>(cls.size()), cls.data());
  }
}

// The task of a component's message: the sender's own, else this thread's.
TLogTaskID TaskOfSender(const TObject* ASender) {
  const TLogTaskID task = ASender ? ASender->LogTask() : 0;
  return task != 0 ? task : CurrentLogTask();
}

void InitLogItem(TLogItem& AItem, TLogType AType, const void* AReporter, TLogLevel ALevel,
                 TLogTaskID ATask) {
  AItem.Clear();
  AItem.LogType = AType;
  AItem.Reporter = AReporter;
  AItem.Task = ATask;
  AItem.ThreadID = CurrentThreadID();
  AItem.LogLevel = ALevel;
  AItem.LogTime = std::chrono::system_clock::now();
  AItem.Repeats = 0;
  FormatReporterInfo(AItem);
}

// ---- dispatching ----

void WriteToFile(TLogState& S, const std::string& ALine) {
  std::lock_guard lock(S.SettingsLock);
  if (S.LogFd < 0) {
    const bool existed = ::access(S.LogFile.c_str(), F_OK) == 0;
    S.LogFd = ::open(S.LogFile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (S.LogFd < 0)
      throw Exception(
          Format(existed ? "Cannot open file \"%s\". %s" : "Cannot create file \"%s\". %s",
                 S.LogFile.c_str(), std::strerror(errno)));
  }
  std::string data = ALine;
  data += "\r\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(S.LogFd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw Exception(Format("Stream write error: %s", std::strerror(n < 0 ? errno : ENOSPC)));
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string FormatLogLine(const TLogItem& AItem, int AFlags) {
  std::string line;
  line.reserve(64 + std::strlen(AItem.Text()));
  const auto time = AItem.LogTime;
  const std::time_t secs = std::chrono::system_clock::to_time_t(time);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
      1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  line += Format("%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  line += Format(AItem.ThreadID == MainThreadID() ? "[%.8x]* " : "[%.8x] ", AItem.ThreadID);
  line += AItem.ReporterInfo;
  if (AFlags & LOG_FLAG_PRINT_LEVEL) {
    line += '[';
    line += LogLevelName(AItem.LogLevel);
    line += "] ";
  }
  // Every line break becomes CR LF.
  for (const char* p = AItem.Text(); *p; ++p) {
    if (*p == '\r') {
      line += "\r\n";
      if (p[1] == '\n')
        ++p;
    } else if (*p == '\n') {
      line += "\r\n";
    } else {
      line += *p;
    }
  }
  if (AItem.Repeats > 1)
    line += Format(" (repeated %d times)", AItem.Repeats);
  return line;
}

void RegisterInFlight(TInFlight& AEntry, const void* ASender) {
  TLogState& S = State();
  std::lock_guard lock(S.InFlightLock);
  AEntry.Sender = ASender;
  S.InFlight.push_back(&AEntry);
}

void UnregisterInFlight(TInFlight& AEntry) {
  if (!AEntry.Sender)
    return;
  TLogState& S = State();
  {
    std::lock_guard lock(S.InFlightLock);
    std::erase(S.InFlight, &AEntry);
  }
  S.InFlightDone.notify_all();
}

// The object-gone hook: queued lines forget the sender; a handler running with it is waited for.
void SenderGone(const TObject* AObject) {
  TLogState& S = State();
  TLogQueue* queue;
  {
    std::lock_guard lock(S.ThreadLock);
    queue = S.Dispatch.get();
  }
  if (queue)
    queue->ForgetSender(AObject);
  const uint32_t me = CurrentThreadID();
  std::unique_lock lock(S.InFlightLock);
  for (;;) {
    bool running = false;
    for (TInFlight* entry : S.InFlight) {
      if (entry->Sender != AObject)
        continue;
      if (entry->Handler == 0)
        entry->Forgotten = true;
      else if (entry->Handler != me)
        running = true;
    }
    if (!running)
      return;
    // The handler may be waiting for the main thread.
    if (IsMainThread()) {
      lock.unlock();
      CheckSynchronize(1);
      lock.lock();
    } else {
      S.InFlightDone.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
}

void Dispatch(TLogItem& AItem, TInFlight& AInFlight) {
  TLogState& S = State();
  const std::string line = FormatLogLine(AItem, S.LogFlags.load());
  AItem.ExtraMsg.reset();
  AItem.ExtraSize = 0;

  bool toFile;
  {
    std::lock_guard lock(S.SettingsLock);
    toFile = S.LogToFile.load() && !S.LogFile.empty();
  }
  if (toFile) {
    try {
      WriteToFile(S, line);
    } catch (const std::exception& e) {
      S.LogToFile.store(false);
      S.CloseLogFile();
      ShowUserNotice(NoticeCaption, e.what());
    }
  }

  TZERararu* logger = S.Current.load();
  if (!logger || (!logger->OnLog() && !logger->OnLogLine()))
    return;
  TObject* itemSender = AItem.LogType == ltLogger
                            ? const_cast<TObject*>(static_cast<const TObject*>(AItem.Reporter))
                            : logger;
  const int threadID = static_cast<int>(AItem.ThreadID);
  const TLogLevel level = AItem.LogLevel;
  const TLogTaskID task = AItem.Task;
  // The handler is looked up again where it runs, under the lock a logger being destroyed waits
  // for: the logger may have been destroyed meanwhile.
  auto deliver = [&] {
    auto lock = LockServingMainThread(S.HandlerCallLock);
    TObject* sender = itemSender;
    if (AInFlight.Sender) {
      std::lock_guard guard(S.InFlightLock);
      if (AInFlight.Forgotten)
        sender = nullptr;
      else
        AInFlight.Handler = CurrentThreadID();
    }
    TZERararu* current = S.Current.load();
    if (!current)
      return;
    if (sender == logger)
      sender = current;
    if (TLogEvent handler = current->OnLog())
      handler(sender, threadID, level, line);
    if (TLogLineEvent handler = current->OnLogLine())
      handler(TLogInfo{sender, threadID, level, task, line});
  };
  if (logger->TriggerEventInMainThread())
    CallInMainThread(deliver);
  else
    deliver();
}

void TLogQueue::Push(TLogItem&& AItem) {
  if (FDispatching && State().Synchronous.load()) {
    // Dispatched in this thread with no queue lock held: delivery may wait for the main thread,
    // which may be logging itself.
    TLogItem item = std::move(AItem);
    TInFlight inFlight;
    if (item.LogType == ltLogger && item.Reporter)
      RegisterInFlight(inFlight, item.Reporter);
    try {
      Dispatch(item, inFlight);
    } catch (const std::exception& e) {
      ShowUserNotice(NoticeCaption, e.what());
    }
    UnregisterInFlight(inFlight);
    return;
  }
  std::lock_guard lock(FLock);
  if (FDispatching)
    State().EnsureThread();
  const int slot = FTailer;
  FTailer = Next(FTailer);
  if (FTailer == FHeader) {
    FList[FHeader].Clear();
    FHeader = Next(FHeader);
  }
  FList[slot] = std::move(AItem);
  FEvent.SetEvent();
}

bool TLogQueue::PopFirst(TLogItem& ADest, TInFlight* AInFlight) {
  std::lock_guard lock(FLock);
  if (FHeader == FTailer)
    return false;
  // Registered before the queue lets go of it, so a sender destroyed from now on waits for it.
  if (AInFlight && FList[FHeader].LogType == ltLogger && FList[FHeader].Reporter)
    RegisterInFlight(*AInFlight, FList[FHeader].Reporter);
  ADest = std::move(FList[FHeader]);
  FList[FHeader].Clear();
  FHeader = Next(FHeader);
  if (FHeader == FTailer)
    FEvent.ResetEvent();
  return true;
}

void TLogQueue::ForgetSender(const TObject* ASender) {
  std::lock_guard lock(FLock);
  for (int i = FHeader; i != FTailer; i = Next(i))
    if (FList[i].LogType == ltLogger && FList[i].Reporter == ASender)
      FList[i].Reporter = nullptr;
}

bool TLogQueue::TakeByThread(TLogItem& ADest, uint32_t AThreadID) {
  std::lock_guard lock(FLock);
  for (int i = FHeader; i != FTailer; i = Next(i)) {
    if (FList[i].ThreadID == AThreadID) {
      ADest = std::move(FList[i]);
      RemoveAt(i);
      return true;
    }
  }
  return false;
}

void TLogQueue::RemoveAt(int AIndex) {
  FList[AIndex].Clear();
  if (AIndex == FHeader) {
    FHeader = Next(FHeader);
  } else if (Next(AIndex) == FTailer) {
    FTailer = AIndex;
  } else {
    // Close the gap: every later item moves one slot back.
    for (int i = AIndex; Next(i) != FTailer; i = Next(i))
      FList[i] = std::move(FList[Next(i)]);
    FTailer = FTailer == 0 ? QueueSize - 1 : FTailer - 1;
    FList[FTailer].Clear();
  }
  if (FHeader == FTailer)
    FEvent.ResetEvent();
}

bool TLogQueue::DispatchNext() {
  // Only the dispatch thread gets here, so the popped item is its own until the next round.
  TInFlight inFlight;
  if (!PopFirst(FLogItem, &inFlight))
    return false;
  try {
    Dispatch(FLogItem, inFlight);
  } catch (...) {
    UnregisterInFlight(inFlight);
    throw;
  }
  UnregisterInFlight(inFlight);
  return true;
}

void TLogThread::Execute() {
  TLogQueue& queue = State().DispatchQueue();
  while (!Terminated()) {
    try {
      queue.DispatchNext();
    } catch (const std::exception& e) {
      ShowUserNotice(NoticeCaption, e.what());
    }
    while (!Terminated() && queue.Event().WaitFor(10) == wrTimeout) {
    }
  }
  std::lock_guard lock(State().ThreadLock);
  if (State().Thread == this)
    State().Thread = nullptr;
}

// ---- the library callback ----

// Formats AFormat onto the end of the item's text, moving the text to the heap when it outgrows the
// inline buffer (4096 bytes the first time, 2048 more each later time).
void AppendFormatted(TLogItem& AItem, const char* AFormat, va_list AArgs) {
  for (;;) {
    const size_t used = std::strlen(AItem.Text());
    const size_t room = static_cast<size_t>(AItem.Capacity()) - used;
    va_list copy;
    va_copy(copy, AArgs);
    const int n = std::vsnprintf(AItem.Text() + used, room, AFormat, copy);
    va_end(copy);
    if (n < 0) {
      AItem.Text()[used] = '\0';
      return;
    }
    if (static_cast<size_t>(n) < room)
      return;
    AItem.Text()[used] = '\0';
    if (!AItem.ExtraMsg) {
      AItem.ExtraSize = 4096;
      AItem.ExtraMsg.reset(new char[AItem.ExtraSize]);
      std::memcpy(AItem.ExtraMsg.get(), AItem.LogMsg, used + 1);
      AItem.LogMsg[0] = '\0';
    } else {
      const int32_t size = AItem.ExtraSize + 2048;
      std::unique_ptr<char[]> bigger(new char[size]);
      std::memcpy(bigger.get(), AItem.ExtraMsg.get(), used + 1);
      AItem.ExtraMsg = std::move(bigger);
      AItem.ExtraSize = size;
    }
  }
}

thread_local int GQuietLibraryLog = 0;

// An error of the libraries that belongs to a task goes into the task's record whatever the log
// level, once its line is complete (a line may come in pieces).
struct TErrorPiece {
  TLogTaskID Task = 0;
  std::string Source;
  std::string Text;
};
thread_local TErrorPiece GErrorPiece;

void NoteLibraryError(void* AContext, const char* AFormat, va_list AArgs) {
  TErrorPiece& piece = GErrorPiece;
  if (piece.Text.empty()) {
    piece.Task = LogTaskOfContext(AContext);
    if (piece.Task == 0)
      return;
    const AVClass* avc = AContext ? *static_cast<const AVClass* const*>(AContext) : nullptr;
    piece.Source = avc && avc->item_name ? avc->item_name(AContext) : "";
  }
  if (std::strcmp(AFormat, "%s") == 0) {
    va_list copy;
    va_copy(copy, AArgs);
    const char* text = va_arg(copy, const char*);
    va_end(copy);
    if (text)
      piece.Text += text;
  } else {
    va_list copy;
    va_copy(copy, AArgs);
    piece.Text += FormatV(AFormat, copy);
    va_end(copy);
  }
  const size_t end = piece.Text.rfind('\n');
  if (end == std::string::npos)
    return;
  NoteLogTaskError(piece.Task, piece.Source, std::string_view(piece.Text).substr(0, end));
  piece.Text.erase(0, end + 1);
}

void LogCallback(void* AContext, int ALevel, const char* AFormat, va_list AArgs) {
  if (ALevel >= 0)
    ALevel &= 0xff;
  if (GQuietLibraryLog > 0 && ALevel >= 0)
    ALevel = std::max(ALevel, AV_LOG_VERBOSE);
  if (ALevel >= AV_LOG_PANIC && ALevel <= AV_LOG_ERROR && !GShutDown.load())
    NoteLibraryError(AContext, AFormat, AArgs);
  if (ALevel > GLibLevel.load(std::memory_order_relaxed) || GShutDown.load())
    return;
  TLogState& S = State();
  std::lock_guard lock(S.CallbackLock);
  TZERararu* logger = GlobalLogger();
  if (logger->Skip())
    return;

  TLogItem item;
  if (!S.PendingQueue().TakeByThread(item, CurrentThreadID()))
    InitLogItem(item, ltAVLog, AContext, LibLevelToLogLevel(ALevel), LogTaskOfContext(AContext));

  bool nothing = false;
  if (std::strcmp(AFormat, "%s") == 0) {
    va_list copy;
    va_copy(copy, AArgs);
    nothing = va_arg(copy, const char*) == nullptr;
    va_end(copy);
  }
  if (!nothing)
    AppendFormatted(item, AFormat, AArgs);

  for (unsigned char* p = reinterpret_cast<unsigned char*>(item.Text()); *p; ++p)
    if (*p < 8 || (*p >= 14 && *p < 32))
      *p = '?';

  char* text = item.Text();
  char* lastLF = std::strrchr(text, '\n');
  if (!lastLF) {
    S.PendingQueue().Push(std::move(item));
    return;
  }
  *lastLF = '\0';
  if (const char* rest = lastLF + 1; *rest) {
    TLogItem remainder;
    InitLogItem(remainder, ltAVLog, AContext, LibLevelToLogLevel(ALevel), item.Task);
    const size_t len = std::strlen(rest);
    SetItemText(remainder, rest, len, (len / 2048 + 1) * 2048);
    S.PendingQueue().Push(std::move(remainder));
  }

  const bool fold = (S.LogFlags.load() & LOG_FLAG_SKIP_REPEATED) != 0;
  if (fold && S.Saved.ThreadID == item.ThreadID && S.Saved.Reporter == item.Reporter &&
      std::strcmp(S.Saved.Text(), item.Text()) == 0) {
    ++S.Saved.Repeats;
    S.Saved.LogTime = std::chrono::system_clock::now();
    return;
  }
  if (S.Saved.Repeats > 0) {
    TLogItem copy;
    copy.CopyFrom(S.Saved);
    S.Saved.Clear();
    S.DispatchQueue().Push(std::move(copy));
  }
  if (fold)
    S.Saved.CopyFrom(item);
  S.DispatchQueue().Push(std::move(item));
}

} // namespace

TQuietLibraryLog::TQuietLibraryLog() {
  ++GQuietLibraryLog;
}
TQuietLibraryLog::~TQuietLibraryLog() {
  --GQuietLibraryLog;
}

// ---- public ----

void TLogItem::Clear() {
  LogTime = {};
  LogType = ltAVLog;
  Reporter = nullptr;
  ThreadID = 0;
  Task = 0;
  LogLevel = llQuiet;
  Repeats = 0;
  ExtraMsg.reset();
  ExtraSize = 0;
  LogMsg[0] = '\0';
  ReporterInfo[0] = '\0';
}

void TLogItem::CopyFrom(const TLogItem& ASource) {
  if (this == &ASource)
    return;
  LogTime = ASource.LogTime;
  LogType = ASource.LogType;
  Reporter = ASource.Reporter;
  ThreadID = ASource.ThreadID;
  Task = ASource.Task;
  LogLevel = ASource.LogLevel;
  Repeats = ASource.Repeats;
  std::memcpy(LogMsg, ASource.LogMsg, sizeof LogMsg);
  std::memcpy(ReporterInfo, ASource.ReporterInfo, sizeof ReporterInfo);
  ExtraSize = ASource.ExtraSize;
  if (ASource.ExtraMsg) {
    ExtraMsg.reset(new char[ExtraSize]);
    std::memcpy(ExtraMsg.get(), ASource.ExtraMsg.get(), static_cast<size_t>(ExtraSize));
  } else {
    ExtraMsg.reset();
  }
}

TLogLevel LibLevelToLogLevel(int ALibLevel) {
  const int w = ALibLevel < 0 ? ALibLevel + 7 : ALibLevel;
  if (w < -8)
    return llQuiet;
  if (w < 56)
    return static_cast<TLogLevel>((w >> 3) + 1);
  return llTrace;
}

namespace {
constexpr const char* LevelNames[] = {"Quiet", "Panic",   "Fatal", "Error", "Warning",
                                      "Info",  "Verbose", "Debug", "Trace"};
} // namespace

const char* LogLevelName(TLogLevel ALevel) {
  const int i = static_cast<int>(ALevel);
  return i >= 0 && i <= llTrace ? LevelNames[i] : "";
}

bool LogLevelFromName(std::string_view AName, TLogLevel& ALevel) {
  for (int i = 0; i <= llTrace; ++i) {
    const std::string_view name = LevelNames[i];
    if (name.size() == AName.size() && strncasecmp(name.data(), AName.data(), name.size()) == 0) {
      ALevel = static_cast<TLogLevel>(i);
      return true;
    }
  }
  return false;
}

namespace {
// Notices without a hook of their own go to the log.
void NoticeToLog(const std::string& ACaption, const std::string& AText, TNoticeIcon AIcon) {
  const TLogLevel level = AIcon == TNoticeIcon::Error     ? llError
                          : AIcon == TNoticeIcon::Warning ? llWarning
                                                          : llInfo;
  GlobalLogger()->Log(nullptr, level, "%s: %s", ACaption.c_str(), AText.c_str());
}
} // namespace

TZERararu* GlobalLogger() {
  static const bool NoticeSinkInstalled = (SetUserNoticeSink(NoticeToLog), true);
  (void)NoticeSinkInstalled;
  TLogState& S = State();
  if (TZERararu* current = S.Current.load())
    return current;
  std::lock_guard lock(S.SettingsLock);
  if (TZERararu* current = S.Current.load())
    return current;
  auto logger = std::unique_ptr<TZERararu>(new TZERararu(TZERararu::TAutoCreate{}));
  TZERararu* result = logger.get();
  S.AutoCreated.push_back(std::move(logger));
  S.Current.store(result);
  result->InstallAVLogCallback();
  return result;
}

TZERararu::TZERararu(TAutoCreate) : FAutoCreated(true) {
  UpdateSkip();
}

TZERararu::TZERararu() {
  TLogState& S = State();
  std::lock_guard lock(S.SettingsLock);
  UpdateSkip();
  TZERararu* current = S.Current.load();
  // An auto-created logger steps aside; it stays allocated until the process ends, so a thread
  // that fetched it a moment ago can still finish its call.
  if (current && !current->FAutoCreated)
    FF_ASSERT(false, "Allow creating only one instance of TZERararu.");
  S.Current.store(this);
  InstallAVLogCallback();
}

TZERararu::~TZERararu() {
  TLogState& S = State();
  {
    std::lock_guard lock(S.SettingsLock);
    FOnLog = nullptr;
    FOnLogLine = nullptr;
    UpdateSkip();
    if (S.Current.load() == this)
      S.Current.store(nullptr);
  }
  // Wait for a handler that is running right now; it may be waiting for the main thread.
  { auto lock = LockServingMainThread(S.HandlerCallLock); }
  if (!FAutoCreated)
    S.CloseLogFile();
}

void TZERararu::UpdateSkip() {
  const TLogState& S = State();
  FSkip.store(
      !(S.Active.load() && (FOnLog || FOnLogLine || (S.LogToFile.load() && !S.LogFile.empty()))));
}

bool TZERararu::Active() const {
  return State().Active.load();
}

void TZERararu::SetActive(bool AValue) {
  std::lock_guard lock(State().SettingsLock);
  State().Active.store(AValue);
  UpdateSkip();
}

TLogLevel TZERararu::LogLevel() const {
  return LibLevelToLogLevel(GLibLevel.load());
}

void TZERararu::SetLogLevel(TLogLevel AValue) {
  std::lock_guard lock(State().SettingsLock);
  const int level = LogLevelToLibLevel(AValue);
  if (GLibLevel.exchange(level) != level && LibraryBound(avUtil))
    av_log_set_level(level);
}

int TZERararu::LogFlags() const {
  return State().LogFlags.load();
}

void TZERararu::SetLogFlags(int AValue) {
  std::lock_guard lock(State().SettingsLock);
  if (State().LogFlags.exchange(AValue) != AValue && LibraryBound(avUtil))
    av_log_set_flags(AValue);
}

std::string TZERararu::LogFile() const {
  std::lock_guard lock(State().SettingsLock);
  return State().LogFile;
}

void TZERararu::SetLogFile(const std::string& AValue) {
  TLogState& S = State();
  std::lock_guard lock(S.SettingsLock);
  if (S.LogFile == AValue)
    return;
  S.LogFile = AValue;
  S.CloseLogFile();
  UpdateSkip();
}

bool TZERararu::LogToFile() const {
  return State().LogToFile.load();
}

void TZERararu::SetLogToFile(bool AValue) {
  TLogState& S = State();
  std::lock_guard lock(S.SettingsLock);
  if (S.LogToFile.exchange(AValue) == AValue)
    return;
  S.CloseLogFile();
  UpdateSkip();
}

bool TZERararu::Synchronous() const {
  return State().Synchronous.load();
}
void TZERararu::SetSynchronous(bool AValue) {
  State().Synchronous.store(AValue);
}

TLogEvent TZERararu::OnLog() const {
  std::lock_guard lock(State().SettingsLock);
  return FOnLog;
}

void TZERararu::SetOnLog(TLogEvent AValue) {
  std::lock_guard lock(State().SettingsLock);
  FOnLog = std::move(AValue);
  UpdateSkip();
}

TLogLineEvent TZERararu::OnLogLine() const {
  std::lock_guard lock(State().SettingsLock);
  return FOnLogLine;
}

void TZERararu::SetOnLogLine(TLogLineEvent AValue) {
  std::lock_guard lock(State().SettingsLock);
  FOnLogLine = std::move(AValue);
  UpdateSkip();
}

void TZERararu::Log(const TObject* ASender, TLogLevel ALogLevel, const std::string& ALogMsg) {
  TLogState& S = State();
  const TLogTaskID task = TaskOfSender(ASender);
  // A task's errors count whatever is shown.
  if (ALogLevel >= llPanic && ALogLevel <= llError)
    NoteLogTaskError(task, std::string_view(), ALogMsg);
  if (FSkip.load() || LogLevelToLibLevel(ALogLevel) > GLibLevel.load())
    return;
  TLogItem item;
  InitLogItem(item, ltLogger, ASender, ALogLevel, task);
  SetItemText(item, ALogMsg.data(), ALogMsg.size(), ALogMsg.size() + 1);
  S.DispatchQueue().Push(std::move(item));
}

void TZERararu::Log(const TObject* ASender, TLogLevel ALogLevel, const char* AFormat, ...) {
  const bool counted = ALogLevel >= llPanic && ALogLevel <= llError;
  if (!counted && (FSkip.load() || LogLevelToLibLevel(ALogLevel) > GLibLevel.load()))
    return;
  va_list args;
  va_start(args, AFormat);
  const std::string text = FormatV(AFormat, args);
  va_end(args);
  Log(ASender, ALogLevel, text);
}

void TZERararu::OptLogLevel(const std::string& AArg) {
  TLogLevel level;
  if (!LogLevelFromName(AArg, level))
    level = LibLevelToLogLevel(StrToInt(AArg));
  SetLogLevel(level);
}

void TZERararu::ClearLogFile() {
  TLogState& S = State();
  std::string failure;
  {
    std::lock_guard lock(S.SettingsLock);
    if (S.LogFd >= 0) {
      if (::ftruncate(S.LogFd, 0) != 0)
        failure =
            Format("Cannot empty the log file \"%s\": %s", S.LogFile.c_str(), std::strerror(errno));
    } else if (!S.LogFile.empty() && ::access(S.LogFile.c_str(), F_OK) == 0) {
      if (::unlink(S.LogFile.c_str()) != 0)
        failure = Format("Cannot delete the log file \"%s\": %s", S.LogFile.c_str(),
                         std::strerror(errno));
    }
  }
  // Logged outside the lock: a synchronous dispatch takes the queue's lock and then this one.
  if (!failure.empty())
    Log(this, llError, failure);
}

void TZERararu::InstallAVLogCallback() {
  // Without the utility library there is nothing to install into; the loader calls this again
  // when it binds it.
  if (!LibraryBound(avUtil))
    return;
  TLogState& S = State();
  std::lock_guard lock(S.SettingsLock);
  av_log_set_callback(LogCallback);
  av_log_set_flags(S.LogFlags.load());
  av_log_set_level(GLibLevel.load());
  S.CallbackInstalled = true;
}
