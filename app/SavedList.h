// The task list kept between runs, so that a close, a crash or a power cut during a long batch
// does not lose it: every row with its options and how far it got, as JSON in the user's data
// folder. Written to a temporary file and renamed over the old one, so a reader finds the old list
// or the new one, never half of one. Main thread only.
#pragma once

#include "TaskList.h"

#include <QString>

#include <vector>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

// The file in QStandardPaths::AppDataLocation.
QString SavedListFile();
// False with the reason when the list could not be written (the old one then stays).
bool WriteSavedList(const QString& APath, const std::vector<TTaskRow>& ARows, QString& AError);

// Writes the list in a thread of its own: a long list and a disk that takes its time to confirm
// a write must not hold up the window. Only the newest list handed over is written. Main thread,
// apart from its own thread.
class TSavedListWriter {
public:
  explicit TSavedListWriter(QString APath);
  // Writes what is still waiting.
  ~TSavedListWriter();
  TSavedListWriter(const TSavedListWriter&) = delete;
  TSavedListWriter& operator=(const TSavedListWriter&) = delete;

  // Hands over a copy of the rows; returns at once.
  void Write(std::vector<TTaskRow> ARows);
  // Returns when every list handed over is on disk (or has failed, which is logged).
  void Flush();
  // How long writing the last list took, in milliseconds (0 before the first). Any thread.
  int64_t LastWriteMs() const { return FLastWriteMs.load(); }
  // How long to wait before handing over the next list: writing a long list takes a while (some
  // 40 ms per thousand rows), and a list handed over every half second would keep a processor
  // busy writing it, more so the longer the list. At least half a second, else ten times the
  // last write: at most a tenth of a processor goes to keeping the list.
  int NextWriteDelayMs() const;

private:
  void Run();

  const QString FPath;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::optional<std::vector<TTaskRow>> FPending;
  bool FWriting = false;
  bool FStop = false;
  std::atomic<int64_t> FLastWriteMs{0};
  std::thread FThread;
};
// The rows of the file; none when it is missing or unreadable.
std::vector<TTaskRow> ReadSavedList(const QString& APath);
