// The process-wide logger. Lines of the media libraries (through their log callback) and messages
// of our own components (through Log) are filtered by level, joined when a library line comes in
// pieces, folded when repeated, prefixed with time, thread, reporter and level, and handed to one
// dispatch thread, which appends them to the log file and raises OnLog.
#pragma once

#include "FFBaseComponent.h"
#include "FFLogTask.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum TLogLevel : int {
  llQuiet,
  llPanic,
  llFatal,
  llError,
  llWarning,
  llInfo,
  llVerbose,
  llDebug,
  llTrace
};

// The libraries' numeric level of a component level: (ordinal - 1) * 8, so llQuiet is -8.
constexpr int LogLevelToLibLevel(TLogLevel ALevel) {
  return (static_cast<int>(ALevel) - 1) * 8;
}
// The component level of a library level: -8 and below llQuiet, -7..7 llPanic, 8..15 llFatal, ...,
// 56 and above llTrace.
TLogLevel LibLevelToLogLevel(int ALibLevel);
// "Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace".
const char* LogLevelName(TLogLevel ALevel);
// The level one of those names gives, in any letter case; false when AName is none of them.
bool LogLevelFromName(std::string_view AName, TLogLevel& ALevel);

enum TLogType { ltAVLog, ltLogger };

// One log line. Fixed size, so the common line needs no allocation; longer texts live on the heap.
// Items are moved between queues; the heap text moves with them.
// While one exists, what the media libraries report from this thread is logged as verbose: for
// work whose library complaints are expected and harmless (a decoder started at a key frame that
// is not an IDR picture reports references it never saw).
class TQuietLibraryLog {
public:
  TQuietLibraryLog();
  ~TQuietLibraryLog();
  TQuietLibraryLog(const TQuietLibraryLog&) = delete;
  TQuietLibraryLog& operator=(const TQuietLibraryLog&) = delete;
};

struct TLogItem {
  static constexpr int MsgSize = 2048;
  static constexpr int ReporterSize = 256;

  std::chrono::system_clock::time_point LogTime{};
  TLogType LogType = ltAVLog;
  // ltAVLog: the library context that logged (or null); ltLogger: the TObject that sent it (or
  // null).
  const void* Reporter = nullptr;
  uint32_t ThreadID = 0;
  // The task the line belongs to (FFLogTask.h), found where the line is made; 0 for none.
  TLogTaskID Task = 0;
  TLogLevel LogLevel = llQuiet;
  int32_t Repeats = 0;
  std::unique_ptr<char[]> ExtraMsg;
  int32_t ExtraSize = 0;
  char LogMsg[MsgSize]{};
  char ReporterInfo[ReporterSize]{};

  const char* Text() const { return ExtraMsg ? ExtraMsg.get() : LogMsg; }
  char* Text() { return ExtraMsg ? ExtraMsg.get() : LogMsg; }
  int Capacity() const { return ExtraMsg ? ExtraSize : MsgSize; }
  void Clear();
  // A deep copy (own heap text).
  void CopyFrom(const TLogItem& ASource);
};

using TLogEvent = std::function<void(TObject* ASender, int AThreadID, TLogLevel ALogLevel,
                                     const std::string& ALogMsg)>;

// One line as OnLogLine gets it: what OnLog gets, and the task the line belongs to.
struct TLogInfo {
  TObject* Sender = nullptr;
  int ThreadID = 0;
  TLogLevel Level = llQuiet;
  TLogTaskID Task = 0;
  std::string_view Text;
};
using TLogLineEvent = std::function<void(const TLogInfo& ALine)>;

// Bits of LogFlags, the same bits the libraries use for their own log flags.
constexpr int LOG_FLAG_SKIP_REPEATED = 1;
constexpr int LOG_FLAG_PRINT_LEVEL = 2;

// Thread rules: Log and every property may be used from any thread. OnLog runs in the main thread
// (through CallInMainThread) when TriggerEventInMainThread is set, otherwise in the dispatch
// thread; with Synchronous set it runs in the thread that logged, which must then not hold anything
// the main thread waits for. One OnLog call runs at a time. Its Sender is never freed memory: a
// sender destroyed while its lines wait is replaced by null, and the destruction of one that a
// handler is using waits (in TObject's destructor) until that handler returns. Create the
// application's logger before any other thread logs; destroying it (any thread) waits for a handler
// under way, serving the main thread's queue meanwhile.
class TZERararu : public TFFBaseComponent {
public:
  // Becomes the current logger. Throws EAssertionFailed "Allow creating only one instance of
  // TZERararu." when the application already created one that is still alive.
  TZERararu();
  ~TZERararu() override;
  TZERararu(const TZERararu&) = delete;
  TZERararu& operator=(const TZERararu&) = delete;

  std::string_view ClassName() const override { return "TZERararu"; }

  // Process-wide settings, shared by whichever logger is current.
  bool Active() const;
  void SetActive(bool AValue);
  TLogLevel LogLevel() const;
  void SetLogLevel(TLogLevel AValue);
  int LogFlags() const;
  void SetLogFlags(int AValue);
  std::string LogFile() const;
  void SetLogFile(const std::string& AValue);
  bool LogToFile() const;
  void SetLogToFile(bool AValue);
  bool Synchronous() const;
  void SetSynchronous(bool AValue);

  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread.load(); }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread.store(AValue); }
  TLogEvent OnLog() const;
  void SetOnLog(TLogEvent AValue);
  // Like OnLog, with the line's task; runs where OnLog runs, after it when both are set.
  TLogLineEvent OnLogLine() const;
  void SetOnLogLine(TLogLineEvent AValue);

  void Log(const TObject* ASender, TLogLevel ALogLevel, const std::string& ALogMsg);
  void Log(const TObject* ASender, TLogLevel ALogLevel, const char* AFormat, ...)
      FF_PRINTF_FORMAT(4, 5);

  // "quiet" ... "trace" (any letter case) or an integer library level; EConvertError otherwise.
  void OptLogLevel(const std::string& AArg);
  // Empties the open log file, or deletes the log file when it is not open.
  void ClearLogFile();
  // Installs the library log callback and hands the current flags and level to the libraries; does
  // nothing while the utility library is not loaded (the loader calls it when it binds that one).
  void InstallAVLogCallback();

  bool AutoCreated() const { return FAutoCreated; }
  // True while nothing would consume a line, so the entry points return at once.
  bool Skip() const { return FSkip.load(); }

private:
  friend TZERararu* GlobalLogger();
  struct TAutoCreate {};
  explicit TZERararu(TAutoCreate);
  void UpdateSkip();

  bool FAutoCreated = false;
  std::atomic<bool> FSkip{true};
  std::atomic<bool> FTriggerEventInMainThread{true};
  TLogEvent FOnLog;
  TLogLineEvent FOnLogLine;
};

// The current logger; creates one (auto-created, nothing to consume its lines) when there is none.
TZERararu* GlobalLogger();
