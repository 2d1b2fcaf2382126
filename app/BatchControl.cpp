#include "BatchControl.h"

#include "FFUtilsParse.h"
#include "Platform/MainThread.h"
#include "ProcessSetup.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace {

QString FromStd(const std::string& AText) {
  return QString::fromStdString(AText);
}

// How long preparing a part may hold the event loop, in milliseconds.
constexpr int SliceMs = 20;

// How often a batch in the main thread lets the window take its events, in milliseconds: its
// tasks' progress interval.
constexpr int MainThreadServeMs = 100;

// The options ask to overwrite an existing output themselves.
bool SaysOverwrite(const std::string& AOptions) {
  for (const std::string& arg : SplitOptionString(AOptions))
    if (arg == "-y" || arg == "-n")
      return true;
  return false;
}

} // namespace

TBatchControl::TBatchControl(TTaskListModel& ATasks, QObject* AParent)
    : QObject(AParent), FTasks(ATasks), FEncoder(std::make_unique<TZIRuvavuv>()) {
  FEncoder->OnStart = [this](TObject*, int AIndex) {
    // In whichever thread starts the task (the one whose task ended before it, often): the row
    // is told in the main thread.
    const int generation = FPartGeneration.load();
    if (IsMainThread())
      TaskStarted(generation, AIndex);
    else
      QMetaObject::invokeMethod(
          this, [this, generation, AIndex] { TaskStarted(generation, AIndex); },
          Qt::QueuedConnection);
  };
  FEncoder->OnProgress = [this](TObject*, PProgressInfo AInfo) { EncoderProgress(AInfo); };
  FEncoder->OnTerminate = [this](TObject*, const TTerminateInfo& AInfo) {
    EncoderTerminate(AInfo);
  };
}

TBatchControl::~TBatchControl() {
  Detach();
  // Before the rest of this object: the encoder stops its tasks and waits for the deliveries of
  // their events, whose handlers look in here.
  FEncoder.reset();
}

size_t TBatchControl::PartSize(int AThreads) {
  return std::max<size_t>(32, 8 * static_cast<size_t>(std::max(AThreads, 1)));
}

// ---- what the window is told ----

void TBatchControl::SetButtons(const TBatchButtons& AButtons) {
  FButtons = AButtons;
  if (OnButtons && !FDetached.load())
    OnButtons(FButtons);
}

void TBatchControl::Status(const QString& AText, int AValue, int AMaximum) {
  if (OnStatus && !FDetached.load())
    OnStatus(AText, AValue, AMaximum);
}

void TBatchControl::ProgressStatus() {
  Status(FRun.Paused ? tr("已暂停：已结束 %1/%2").arg(FRun.Ended).arg(FRun.Total)
                     : tr("正在转换：已结束 %1/%2").arg(FRun.Ended).arg(FRun.Total),
         FRun.Ended, FRun.Total);
}

void TBatchControl::RowFailed(int ARow, const QString& ADetail, const QString& ABoxText) {
  FTasks.Update(ARow, [&](TTaskRow& ARowData) {
    ARowData.State = TTaskState::Failed;
    ARowData.Detail = ADetail;
  });
  FRun.Failures.push_back({ARow, FTasks.Row(ARow).Source, ABoxText});
}

void TBatchControl::ServeWindow() {
  if (!FInMainThread || FServing || FDetached.load())
    return;
  FServing = true;
  QCoreApplication::processEvents();
  FServing = false;
}

void TBatchControl::LogBlock(const QString& AText) {
  // Written as three lines: empty, the text, empty.
  if (OnLog && !FDetached.load())
    OnLog({QString(), AText, QString()});
}

void TBatchControl::ListChanged() {
  if (OnListChanged && !FDetached.load())
    OnListChanged();
}

void TBatchControl::Repaint() {
  if (OnRepaint && !FDetached.load())
    OnRepaint();
}

// ---- commands ----

bool TBatchControl::Start(int AThreads) {
  if (FRun.Active)
    return false;
  TBatchButtons buttons;
  buttons.Stop = true;
  buttons.Pause = AThreads > 0;
  SetButtons(buttons);
  FRun = TRun{};
  FRun.Active = true;
  FRun.Threads = std::max(AThreads, 0);
  for (const TTaskRow& row : FTasks.Rows())
    FRun.Total += row.State == TTaskState::Queued;
  Status(tr("正在转换…"), 0, FRun.Total);
  if (AThreads > 0) {
    NextPart();
    return true;
  }
  // The whole batch here, in the main thread. Its tasks report their progress often enough for
  // the window to answer between two reports.
  FInMainThread = true;
  const int interval = FEncoder->ProgressInterval();
  FEncoder->SetProgressInterval(std::min(interval, MainThreadServeMs));
  while (!FRun.Stopping && !FClosing) {
    BeginPart();
    HandOverRows(QDeadlineTimer(QDeadlineTimer::Forever));
    if (!StartPart())
      break;
  }
  FEncoder->SetProgressInterval(interval);
  FInMainThread = false;
  EndBatch();
  return true;
}

void TBatchControl::RowsAppended(int ACount) {
  if (!FRun.Active || ACount <= 0)
    return;
  FRun.Total += ACount;
  ProgressStatus();
}

void TBatchControl::Stop() {
  if (!FButtons.Stop)
    return;
  TBatchButtons buttons = FButtons;
  buttons.Stop = false;
  SetButtons(buttons);
  FRun.Stopping = true;
  FEncoder->Stop(true);
  // Between two parts nothing runs that would end the batch.
  if (FRun.Active && !FRun.PartRunning && !FInMainThread)
    EndBatch();
}

void TBatchControl::Pause() {
  if (!FButtons.Pause)
    return;
  TBatchButtons buttons = FButtons;
  buttons.Pause = false;
  buttons.Resume = true;
  SetButtons(buttons);
  FRun.Paused = true;
  FEncoder->Pause();
  FTasks.SetPaused(true);
  ProgressStatus();
}

void TBatchControl::Resume() {
  if (!FButtons.Resume)
    return;
  TBatchButtons buttons = FButtons;
  buttons.Pause = true;
  buttons.Resume = false;
  SetButtons(buttons);
  FRun.Paused = false;
  FEncoder->Resume();
  FTasks.SetPaused(false);
  ProgressStatus();
  // A part held back by the pause is prepared now.
  if (FRun.Active && FRun.Held && !FRun.Stopping) {
    FRun.Held = false;
    NextPart();
  }
}

void TBatchControl::Close() {
  FClosing = true;
  if (!FRun.Active)
    return;
  FRun.Stopping = true;
  FEncoder->Stop(true);
  // A batch in the main thread is under this call: it ends when its task returns.
  if (FInMainThread)
    return;
  // The tasks' ends are delivered after the stop returns: served here, so that a task that
  // finished meanwhile is kept as finished.
  QElapsedTimer waited;
  waited.start();
  while (FRun.PartRunning && waited.elapsed() < 5000)
    if (!CheckSynchronize(5))
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
  EndBatch();
}

void TBatchControl::Detach() {
  FDetached.store(true);
  FClosing = true;
}

void TBatchControl::Clear() {
  if (FEncoder->TasksCount() > 0)
    FEncoder->ClearTasks();
  FTaskRow.clear();
}

// ---- parts ----

void TBatchControl::BeginPart() {
  if (FEncoder->TasksCount() > 0) {
    FEncoder->ClearTasks();
    // What the part's tasks and their threads left free goes back: a long batch stays as large
    // as one part, not as its busiest part so far.
    GiveBackFreeMemory();
  }
  FRun.PartRows.clear();
  ++FPartGeneration;
  if (OnPartBegins && !FDetached.load())
    OnPartBegins();
}

void TBatchControl::NextPart() {
  BeginPart();
  FRun.Building = true;
  BuildPart();
}

void TBatchControl::BuildPart() {
  // Opening a part's inputs takes a while for large files: a slice at a time.
  if (!FRun.Active || !FRun.Building)
    return;
  if (!HandOverRows(QDeadlineTimer(SliceMs))) {
    QTimer::singleShot(0, this, &TBatchControl::BuildPart);
    return;
  }
  FRun.Building = false;
  if (FRun.Stopping || FClosing || !StartPart())
    EndBatch();
}

bool TBatchControl::StartPart() {
  if (FRun.PartRows.empty())
    return false;
  FRun.PartRunning = true;
  FEncoder->Start(FRun.Threads);
  // The tasks started join a pause made while the part was prepared.
  if (FRun.Paused && !FInMainThread)
    FEncoder->Pause();
  return true;
}

bool TBatchControl::HandOverRows(const QDeadlineTimer& ADeadline) {
  const size_t part = PartSize(FRun.Threads);
  while (FRun.Next < FTasks.Count() && FRun.PartRows.size() < part && !FRun.Stopping) {
    if (ADeadline.hasExpired())
      return false;
    const int row = FRun.Next++;
    const TTaskRow& task = FTasks.Row(row);
    if (task.State != TTaskState::Queued)
      continue;
    auto fail = [&](const QString& APrefix, const QString& AError) {
      LogBlock(APrefix + AError);
      RowFailed(row, AError, tr("无法转换 %1：\n\n%2").arg(task.Source, AError));
      ++FRun.Ended;
      ProgressStatus();
      ListChanged();
    };
    // A file that appeared at the output since the row was added is not the row's to replace;
    // one left by this row's own earlier run is.
    if (!task.Overwrite && !task.Started && QFileInfo::exists(task.OutputFile)) {
      fail(QStringLiteral("***Cannot do convert, error: "),
           tr("文件“%1”已存在，而“覆盖已存在文件”没有勾选").arg(task.OutputFile));
      continue;
    }
    // The output's folder (a dropped folder's sub-folder) is made only now.
    QDir().mkpath(QFileInfo(task.OutputFile).absolutePath());
    // The records as the dialog made them, with the request to cut without re-encoding.
    TInputOptions input = task.Input;
    input.LogLabel =
        QStringLiteral("%1 %2").arg(row + 1).arg(QFileInfo(task.Source).fileName()).toStdString();
    TOutputOptions output = task.Output;
    output.FileName = task.OutputFile.toStdString();
    // Without overwriting, the engine is told too: a file that appears at the output between now
    // and the task's start is then kept as well.
    if (!task.Overwrite && !task.Started && !SaysOverwrite(output.Options))
      output.Options += " -n";
    int index = -1;
    try {
      index = FEncoder->AddTask(task.Source.toStdString(), &input);
    } catch (const std::exception& e) {
      fail(QStringLiteral("***File open error: "), QString::fromUtf8(e.what()));
      continue;
    }
    if (index < 0) {
      fail(QStringLiteral("***File open error: "), FromStd(FEncoder->LastErrMsg()));
      continue;
    }
    if (FEncoder->SetOutput(index, output.FileName, &output) < 0) {
      const QString error = FromStd(FEncoder->LastErrMsg());
      FEncoder->RemoveTask(index);
      fail(QStringLiteral("***Cannot do convert, error: "), error);
      continue;
    }
    if (static_cast<int>(FRun.PartRows.size()) <= index)
      FRun.PartRows.resize(index + 1, -1);
    FRun.PartRows[index] = row;
    if (const TFFmpeg* engine = FEncoder->FFmpegs(index))
      FTaskRow.insert(engine->LogTask(), row);
  }
  return true;
}

void TBatchControl::PartEnded() {
  FRun.PartRunning = false;
  // Without threads the loop in Start goes on.
  if (FInMainThread)
    return;
  // The next part starts from the event loop, outside the encoder's own event.
  QTimer::singleShot(0, this, [this] {
    if (!FRun.Active || FRun.PartRunning)
      return;
    if (FRun.Stopping || FClosing) {
      EndBatch();
      return;
    }
    // A pause between parts holds the next one until Resume.
    if (FRun.Paused) {
      FRun.Held = true;
      return;
    }
    NextPart();
  });
}

void TBatchControl::EndBatch() {
  if (!FRun.Active)
    return;
  FRun.Active = false;
  FRun.PartRunning = false;
  FRun.Building = false;
  FTasks.SetPaused(false);
  // Tasks handed over but never started (a stop while a part was prepared) let go of their files.
  if (!FEncoder->Working() || FEncoder->Terminated()) {
    FEncoder->ClearTasks();
    GiveBackFreeMemory();
  }
  // Rows the batch did not reach (it was stopped) say so too.
  int counts[6] = {};
  for (int row = 0; row < FTasks.Count(); ++row) {
    const TTaskState state = FTasks.Row(row).State;
    if (state == TTaskState::Queued || state == TTaskState::Running)
      FTasks.Update(row, [](TTaskRow& ARow) { ARow.State = TTaskState::Stopped; });
    ++counts[static_cast<int>(FTasks.Row(row).State)];
  }
  // The batch has ended: the list must be cleared before new files can be added.
  TBatchButtons buttons;
  buttons.Clear = true;
  SetButtons(buttons);
  Status(tr("转换结束：完成 %1，完成（有错误）%2，失败 %3，已停止 %4")
             .arg(counts[static_cast<int>(TTaskState::Finished)])
             .arg(counts[static_cast<int>(TTaskState::FinishedWithErrors)])
             .arg(counts[static_cast<int>(TTaskState::Failed)])
             .arg(counts[static_cast<int>(TTaskState::Stopped)]));
  Repaint();
  ListChanged();
  if (OnEnded && !FDetached.load())
    OnEnded();
  const std::vector<TBatchFailure> failures = std::move(FRun.Failures);
  FRun.Failures.clear();
  if (!failures.empty() && OnFailures && !FDetached.load())
    OnFailures(failures);
}

// ---- the encoder's events ----

int TBatchControl::RowOfTask(int AIndex) const {
  if (AIndex < 0 || AIndex >= static_cast<int>(FRun.PartRows.size()))
    return -1;
  const int row = FRun.PartRows[AIndex];
  return row < FTasks.Count() ? row : -1;
}

void TBatchControl::TaskStarted(int AGeneration, int AIndex) {
  if (FDetached.load() || AGeneration != FPartGeneration.load())
    return;
  const int row = RowOfTask(AIndex);
  if (row < 0)
    return;
  FTasks.Update(row, [](TTaskRow& ARow) {
    if (ARow.State == TTaskState::Queued)
      ARow.State = TTaskState::Running;
    ARow.Started = true;
  });
  ListChanged();
}

void TBatchControl::EncoderProgress(PProgressInfo AInfo) {
  if (FDetached.load())
    return;
  const int row = RowOfTask(AInfo->TaskIndex);
  if (row < 0)
    return;
  FTasks.Update(row, [&](TTaskRow& ARow) {
    if (ARow.State == TTaskState::Queued)
      ARow.State = TTaskState::Running;
    ARow.HasErrors = AInfo->ErrorCount > 0;
    ARow.Progress = AInfo->TotalDuration > 0
                        ? QString::number(AInfo->CurrentDuration * 100 / AInfo->TotalDuration) +
                              QLatin1Char('%')
                        : tr("未知");
    if (AInfo->FPS > 0)
      ARow.FPS = QString::number(AInfo->FPS);
    ARow.Time = QString::number(AInfo->CurrentDuration / 1000000);
    // What is on disk: the muxer's count runs ahead of it while the file is buffered.
    const QFileInfo file(ARow.OutputFile);
    ARow.OutSize = QString::number(file.exists() ? file.size() : AInfo->CurrentSize);
  });
  Repaint();
  ServeWindow();
}

void TBatchControl::EncoderTerminate(const TTerminateInfo& AInfo) {
  if (FDetached.load())
    return;
  if (AInfo.TaskIndex < 0) {
    PartEnded();
    return;
  }
  const int row = RowOfTask(AInfo.TaskIndex);
  if (row < 0)
    return;
  QString message = FromStd(AInfo.ExceptionMsg);
  if (message.isEmpty())
    if (const TFFmpeg* task = FEncoder->FFmpegs(AInfo.TaskIndex))
      message = FromStd(task->LastErrMsg());
  TTaskState state;
  if (AInfo.Finished)
    state = AInfo.Errors.Any() ? TTaskState::FinishedWithErrors : TTaskState::Finished;
  else if (!AInfo.Exception && FRun.Stopping)
    state = TTaskState::Stopped;
  else
    state = TTaskState::Failed;
  if (state == TTaskState::Failed && message.isEmpty())
    message = tr("转换没有完成");
  FTasks.Update(row, [&](TTaskRow& ARow) {
    ARow.State = state;
    // A task stopped before it started wrote nothing that is its own (its start event, which
    // comes first, says when it did).
    if (state != TTaskState::Stopped)
      ARow.Started = true;
    if (state == TTaskState::Finished || state == TTaskState::FinishedWithErrors)
      ARow.Progress = QStringLiteral("100%");
    ARow.HasErrors = AInfo.Errors.Any();
    if (state == TTaskState::FinishedWithErrors)
      ARow.Detail = FromStd(AInfo.Errors.Summary());
    else if (state == TTaskState::Finished)
      ARow.Detail.clear();
    // Stopped tasks too: what they wrote plays up to where they stopped. A task stopped before it
    // wrote anything, or whose output waits under its part name, has nothing to play.
    const QFileInfo file(ARow.OutputFile);
    ARow.Playable = !AInfo.Exception && state != TTaskState::Failed && file.exists();
    if (file.exists())
      ARow.OutSize = QString::number(file.size());
  });
  if (state == TTaskState::Failed)
    RowFailed(row, message, tr("转换失败：%1\n\n%2").arg(FTasks.Row(row).Source, message));
  ++FRun.Ended;
  ProgressStatus();
  Repaint();
  ListChanged();
}

void TBatchControl::TaskLogLine(TLogTaskID ATask, TLogLevel ALevel, const QString& ALine) {
  if (ALevel < llPanic || ALevel > llError)
    return;
  const int row = FTaskRow.value(ATask, -1);
  if (row < 0 || row >= FTasks.Count())
    return;
  if (FTasks.Row(row).State == TTaskState::Running && FTasks.Row(row).Detail.isEmpty()) {
    FTasks.Update(row, [&](TTaskRow& ARow) { ARow.Detail = ALine; });
    ListChanged();
  }
}
