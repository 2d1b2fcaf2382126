// The batch: runs the rows of the task list through the encoder and turns the encoder's events into
// the rows' states. It has no widgets; what the window must show or do (a failure's box, the status
// area, the buttons, log lines, a repaint) it is told through the On... callbacks.
//
// Every task held by the encoder keeps its input open, with its stream information and decoders:
// over a megabyte for a typical video file. So the encoder is handed a part of the list at a time,
// as ffbatch does: 32 rows, or 8 per thread with more than four threads, the next part when the
// last task of the one before has ended. Open files and memory then stay the same for ten rows or
// ten thousand. The encoder's task indexes start over with every part; the events of its tasks are
// mapped back to their rows, and so are the log lines of every task handed over since the list was
// last cleared.
//
// Thread rules: main thread only, and so are the callbacks. The encoder's start event comes in
// whichever thread starts a task and is passed on to the main thread; after Detach no handler of
// the encoder does anything, whichever thread calls it.
#pragma once

#include "FFEncode.h"
#include "FFLog.h"
#include "FFLogTask.h"
#include "TaskList.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

class QDeadlineTimer;

// The window's batch commands that can be pressed: set when a batch starts, by stop, pause and
// resume, and when it ends. Outside a batch the list's own state decides them.
struct TBatchButtons {
  bool Add = false;
  bool Remove = false;
  bool Clear = false;
  bool Start = false;
  bool Stop = false;
  bool Pause = false;
  bool Resume = false;
  bool operator==(const TBatchButtons&) const = default;
};

// A row the batch could not convert.
struct TBatchFailure {
  int Row = -1;
  QString Source;
  // The whole text for a box about this row alone: the file and the reason.
  QString Text;
};

class TBatchControl : public QObject {
  Q_OBJECT

public:
  // Runs the rows of ATasks (which must outlive this object) through an encoder of its own.
  explicit TBatchControl(TTaskListModel& ATasks, QObject* AParent = nullptr);
  // Stops the encoder's tasks and waits for them; no callback is called any more.
  ~TBatchControl() override;
  TBatchControl(const TBatchControl&) = delete;
  TBatchControl& operator=(const TBatchControl&) = delete;

  // The encoder, for its libraries, settings and hooks, and for checking tasks while no batch
  // runs. Its OnStart, OnProgress and OnTerminate are this object's; a handler put in front of
  // one must call it on.
  TZIRuvavuv& Encoder() { return *FEncoder; }

  // Rows handed to the encoder at a time for a number of threads.
  static size_t PartSize(int AThreads);

  // Runs the rows still queued, AThreads tasks at a time in conversion threads, and returns at
  // once; with AThreads 0 the whole batch runs here, in the main thread, and Start returns when it
  // has ended. Such a batch serves the main thread's events at every progress report of its tasks
  // (several a second), so the window still answers and "停止" works. Stop is offered in every
  // mode; pause only with conversion threads (a task paused in the main thread would hold the
  // window). False, doing nothing, while a batch runs.
  bool Start(int AThreads);
  // Each does nothing unless its command is offered (Buttons()).
  void Stop();
  void Pause();
  void Resume();
  // The window closes: no further part starts, a batch under way is stopped and its tasks' ends
  // are waited for (some seconds at most), and the batch ends. A batch in the main thread (called
  // from within it) is only stopped: it ends when Start returns.
  void Close();
  // From now on the encoder's handlers do nothing; no callback is called any more. Any thread.
  void Detach();
  // The list is being cleared: the tasks of the last batch let go of their files and the log
  // lines of their tasks are no longer mapped to rows. Not while a batch runs.
  void Clear();
  // A line the logger delivered for ATask: an error line of a running row becomes its detail until
  // it has one (its outcome comes from the task's record).
  void TaskLogLine(TLogTaskID ATask, TLogLevel ALevel, const QString& ALine);

  // A batch is under way (from Start to its end).
  bool Running() const { return FRun.Active; }
  // The batch runs in the main thread, inside Start.
  bool InMainThread() const { return FInMainThread; }
  // Rows were appended to the list while the batch runs (a watched folder's files): they join it,
  // unless it is being stopped (they would only be marked stopped; keep them until it has ended).
  void RowsAppended(int ACount);
  // 停止 was pressed (or the window closes) and the batch has not ended yet.
  bool Stopping() const { return FRun.Active && (FRun.Stopping || FClosing); }
  // The batch is paused (its running rows say "已暂停").
  bool Paused() const { return FRun.Active && FRun.Paused; }
  const TBatchButtons& Buttons() const { return FButtons; }
  // The row of a task of the encoder's current part, or -1.
  int RowOfTask(int AIndex) const;

  // ---- what the window must do; called in the main thread ----
  // The rows of the batch that could not be converted, told once when it has ended (after
  // OnEnded), never while it runs: a batch does not wait for anyone to read about a failure. Each
  // row's status and tooltip say what went wrong as soon as it has.
  std::function<void(const std::vector<TBatchFailure>& AFailures)> OnFailures;
  // The status area's text, with a progress bar of AValue out of AMaximum (none when negative).
  std::function<void(const QString& AText, int AValue, int AMaximum)> OnStatus;
  std::function<void(const TBatchButtons& AButtons)> OnButtons;
  // Lines for the log pane.
  std::function<void(const QStringList& ALines)> OnLog;
  // Rows changed state: the kept list follows.
  std::function<void()> OnListChanged;
  // Rows' progress changed. A batch in the main thread (InMainThread) holds it, so nothing paints
  // unless this asks for it.
  std::function<void()> OnRepaint;
  // A part begins: the encoder's task indexes start over (state kept by task index goes).
  std::function<void()> OnPartBegins;
  // The batch has ended, after its last task and the rows' update.
  std::function<void()> OnEnded;

private:
  struct TRun {
    bool Active = false;
    int Threads = 0; // 0: in the main thread
    int Next = 0;    // the first row not yet handed to the encoder
    bool Stopping = false;
    bool Paused = false;
    bool Building = false;     // a part is being handed over
    bool PartRunning = false;  // the encoder runs a part
    bool Held = false;         // the next part waits for Resume
    int Total = 0;             // rows queued when the batch started
    int Ended = 0;             // of those, rows that have ended (converted, failed or stopped)
    std::vector<int> PartRows; // the encoder's index -> row
    std::vector<TBatchFailure> Failures;
  };

  // The next part: the encoder emptied, then the rows handed over a slice at a time (BuildPart),
  // then started. HandOverRows returns true when the part is complete (or no row is left) and
  // false when ADeadline ended the slice first; StartPart is false for an empty part.
  void BeginPart();
  void NextPart();
  void BuildPart();
  bool HandOverRows(const QDeadlineTimer& ADeadline);
  bool StartPart();
  void PartEnded();
  void EndBatch();
  void TaskStarted(int AGeneration, int AIndex);
  void EncoderProgress(PProgressInfo AInfo);
  void EncoderTerminate(const TTerminateInfo& AInfo);

  void SetButtons(const TBatchButtons& AButtons);
  void Status(const QString& AText, int AValue = -1, int AMaximum = -1);
  // How far the batch got, running or paused.
  void ProgressStatus();
  // A row ended failed: ADetail is its reason, ABoxText the box's text about it.
  void RowFailed(int ARow, const QString& ADetail, const QString& ABoxText);
  // A batch in the main thread lets the window take its events (not from inside itself).
  void ServeWindow();
  void LogBlock(const QString& AText);
  void ListChanged();
  void Repaint();

  TTaskListModel& FTasks;
  std::unique_ptr<TZIRuvavuv> FEncoder;
  TRun FRun;
  TBatchButtons FButtons;
  bool FInMainThread = false;
  bool FServing = false;
  // Set when the window closes: no more parts.
  bool FClosing = false;
  std::atomic<bool> FDetached{false};
  // Counts the encoder's parts; a start reported late for an earlier part is ignored.
  std::atomic<int> FPartGeneration{0};
  // Which row a log line belongs to, by the line's task: the tasks handed to the encoder since the
  // list was last cleared.
  QHash<TLogTaskID, int> FTaskRow;
};
