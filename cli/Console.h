// Everything ffbatch shows while it works: log lines and progress on standard error (bars redrawn
// in place on a terminal, or plain lines), or JSON objects on standard output, and the summary
// table at the end. Thread rules: every member may be called from any thread; one lock keeps the
// lines and the bars from tearing each other.
#pragma once

#include "CommandLine.h"
#include "FFTaskErrors.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Where a running task stands. Times are microseconds; -1 where not known.
struct TTaskProgress {
  int Frame = 0;
  int Fps = 0;
  float Quality = 0;
  float BitRate = 0;
  int64_t Size = 0;
  int64_t TimeUs = 0;
  int64_t TotalUs = 0;
  double ElapsedS = 0;
  uint64_t Errors = 0; // errors met so far

  double Percent() const; // -1 without a known total
  double Speed() const;   // media time per wall time, -1 before any
  double EtaS() const;    // -1 when it cannot be told
};

// Skipped: --skip-existing found every output already whole; nothing was converted.
enum class TTaskResultKind { Finished, Failed, Stopped, Skipped };

struct TTaskResult {
  int Number = 0; // 1-based position in the whole list as given (shards keep it)
  std::string Name;
  TTaskResultKind Kind = TTaskResultKind::Failed;
  std::string Message;
  // What went wrong in a finished task (an input cut short, pictures that did not decode, error
  // messages); empty for the others.
  TTaskErrors Errors;
  int64_t OutputSize = -1;
  double ElapsedS = 0;
};

// "finished", "failed", "stopped", "skipped": the JSON's "result".
const char* ResultText(TTaskResultKind AKind);
// What the summary and the progress lines say: ResultText, or "finished with errors".
std::string ShownResult(const TTaskResult& AResult);
// "12.3 MiB", "512 B"; "-" for a negative size.
std::string SizeText(int64_t ABytes);
// "01:02:03" or "02:03.4" for short spans; "--:--" when negative.
std::string DurationText(double ASeconds, bool ATenths);

class TConsole {
public:
  // AMode must be resolved (not Auto). AErr carries lines, bars and the summary; AOut the JSON.
  TConsole(TProgressMode AMode, FILE* AErr, FILE* AOut);

  TProgressMode Mode() const { return FMode; }
  // The share of the list this process runs (--shard K/N of ATotal tasks): named in every JSON
  // object and above the summary, so that the reports of many workers can be merged. Before the
  // first task.
  void SetShard(int AIndex, int ACount, int ATotal);

  void LogLine(const std::string& ALine);
  void TaskStarted(int ANumber, const std::string& AName);
  void TaskProgress(int ANumber, const std::string& AName, const TTaskProgress& AProgress);
  void TaskEnded(const TTaskResult& AResult);
  void BatchEnded(bool AStopped);
  void Summary(const std::vector<TTaskResult>& AResults);
  // Whatever is drawn in place is cleared; later output starts on a fresh line.
  void ClearBars();

private:
  struct TBar {
    std::string Name;
    TTaskProgress Progress;
    bool HasProgress = false;
  };

  void EraseBarsLocked();
  void DrawBarsLocked();
  std::string BarLine(int ANumber, const TBar& ABar, int AWidth) const;
  struct TSize {
    int Columns;
    int Rows;
  };
  TSize TerminalSize() const;
  void JsonLocked(const std::string& AText);

  TProgressMode FMode;
  FILE* FErr;
  FILE* FOut;
  std::mutex FLock;
  std::map<int, TBar> FBars; // running tasks by number
  int FDrawnLines = 0;
  std::map<int, std::chrono::steady_clock::time_point> FLastLine;
  std::string FShard; // "K/N", empty without a shard
  int FShardTotal = 0;
};
