// Running the list. Every task held by the encoder keeps its input open (and, until the engine
// opens outputs only when a task starts, its output too), with its stream information and
// decoders: over a megabyte for a typical video file. So the encoder is handed a part of the list
// at a time, as ffbatch does: 32 rows, or 8 per thread with more than four threads, the next part
// when the last task of the one before has ended. Open files and memory then stay the same for
// ten rows or ten thousand. The events of the encoder's tasks are mapped back to their rows.
#include "ConverterFrm.h"

#include "FFUtilsParse.h"
#include "Platform/MainThread.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

#include <algorithm>

namespace {

QString FromStd(const std::string& AText) {
  return QString::fromStdString(AText);
}

// How long preparing a part may hold the event loop, in milliseconds.
constexpr int SliceMs = 20;

// Rows handed to the encoder at a time for a number of threads.
size_t PartSize(int AThreads) {
  return std::max<size_t>(32, 8 * static_cast<size_t>(std::max(AThreads, 1)));
}

// The options ask to overwrite an existing output themselves.
bool SaysOverwrite(const std::string& AOptions) {
  for (const std::string& arg : SplitOptionString(AOptions))
    if (arg == "-y" || arg == "-n")
      return true;
  return false;
}

} // namespace

void TfrmConverter::btnStartClick() {
  if (!btnStart->isEnabled() || FRun.Active || FAdd)
    return;
  // Rows taken up from the last run may come before any add.
  if (!EnsureLibraries())
    return;
  ZIRuvavuv->SetThreadPriority(static_cast<TThreadPriority>(grpPriorityItems->checkedId()));
  btnAdd->setEnabled(false);
  btnRemove->setEnabled(false);
  btnClear->setEnabled(false);
  btnStart->setEnabled(false);
  btnStop->setEnabled(chkThreadMode->isChecked());
  btnPause->setEnabled(chkThreadMode->isChecked());
  btnResume->setEnabled(false);
  ZIRuvavuv->SetPreviewVideo(chkPreview->isChecked());
  int count = 0;
  if (chkThreadMode->isChecked()) {
    bool ok = false;
    count = edtTasksCount->text().toInt(&ok);
    if (!ok)
      count = 1;
  }
  SaveSettings();
  FRun = TRun{};
  FRun.Active = true;
  FRun.Threads = std::max(count, 0);
  SetStatus(tr("正在转换…"), 0, FTasks->Count());
  // A count of 0 runs the whole batch here, in the main thread, as without thread mode.
  if (count <= 0) {
    FBatchInMainThread = true;
    while (!FRun.Stopping) {
      BeginPart();
      HandOverRows(QDeadlineTimer(QDeadlineTimer::Forever));
      if (!StartPart())
        break;
    }
    FBatchInMainThread = false;
    EndBatch();
    FlushLog();
  } else {
    NextPart();
  }
}

void TfrmConverter::BeginPart() {
  if (ZIRuvavuv->TasksCount() > 0)
    ZIRuvavuv->ClearTasks();
  FRun.PartRows.clear();
  ++FPartGeneration;
  // The effects keep their state by task index, which the next part uses again.
  FEffects.Reset();
}

void TfrmConverter::NextPart() {
  BeginPart();
  FRun.Building = true;
  BuildPart();
}

void TfrmConverter::BuildPart() {
  // Opening a part's inputs takes a while for large files: a slice at a time.
  if (!FRun.Active || !FRun.Building)
    return;
  if (!HandOverRows(QDeadlineTimer(SliceMs))) {
    QTimer::singleShot(0, this, &TfrmConverter::BuildPart);
    return;
  }
  FRun.Building = false;
  if (FRun.Stopping || FClosing || !StartPart())
    EndBatch();
}

bool TfrmConverter::StartPart() {
  if (FRun.PartRows.empty())
    return false;
  FRun.PartRunning = true;
  ZIRuvavuv->Start(FRun.Threads);
  // The tasks started join a pause made while the part was prepared.
  if (FRun.Paused && !FBatchInMainThread)
    ZIRuvavuv->Pause();
  return true;
}

bool TfrmConverter::HandOverRows(const QDeadlineTimer& ADeadline) {
  const size_t part = PartSize(FRun.Threads);
  while (FRun.Next < FTasks->Count() && FRun.PartRows.size() < part && !FRun.Stopping) {
    if (ADeadline.hasExpired())
      return false;
    const int row = FRun.Next++;
    const TTaskRow& task = FTasks->Row(row);
    if (task.State != TTaskState::Queued)
      continue;
    auto fail = [&](const QString& APrefix, const QString& AError) {
      LogBlock(APrefix + AError);
      FTasks->Update(row, [&](TTaskRow& ARow) {
        ARow.State = TTaskState::Failed;
        ARow.Detail = AError;
      });
      ReportFailure(tr("无法转换 %1：\n\n%2").arg(task.Source, AError));
    };
    // A file that appeared at the output since the row was added is not the row's to replace;
    // one left by this row's own earlier run is.
    if (!task.Overwrite && !task.Started && QFileInfo::exists(task.OutputFile)) {
      fail(QStringLiteral("***Cannot do convert, error: "),
           QStringLiteral("File '%1' already exists and overwriting is off").arg(task.OutputFile));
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
      index = ZIRuvavuv->AddTask(task.Source.toStdString(), &input);
    } catch (const std::exception& e) {
      fail(QStringLiteral("***File open error: "), QString::fromUtf8(e.what()));
      continue;
    }
    if (index < 0) {
      fail(QStringLiteral("***File open error: "), FromStd(ZIRuvavuv->LastErrMsg()));
      continue;
    }
    if (ZIRuvavuv->SetOutput(index, output.FileName, &output) < 0) {
      const QString error = FromStd(ZIRuvavuv->LastErrMsg());
      ZIRuvavuv->RemoveTask(index);
      fail(QStringLiteral("***Cannot do convert, error: "), error);
      continue;
    }
    if (static_cast<int>(FRun.PartRows.size()) <= index)
      FRun.PartRows.resize(index + 1, -1);
    FRun.PartRows[index] = row;
    if (const TFFmpeg* engine = ZIRuvavuv->FFmpegs(index))
      FTaskRow.insert(engine->LogTask(), row);
  }
  return true;
}

void TfrmConverter::PartEnded() {
  FRun.PartRunning = false;
  // Without threads the loop in btnStartClick goes on.
  if (FBatchInMainThread)
    return;
  // The next part starts from the event loop, outside the encoder's own event.
  QTimer::singleShot(0, this, [this] {
    if (!FRun.Active || FRun.PartRunning)
      return;
    if (FRun.Stopping || FClosing) {
      EndBatch();
      return;
    }
    // A pause between parts holds the next one until "恢复".
    if (FRun.Paused) {
      FRun.Held = true;
      return;
    }
    NextPart();
  });
}

void TfrmConverter::EndBatch() {
  if (!FRun.Active)
    return;
  FRun.Active = false;
  FRun.PartRunning = false;
  FRun.Building = false;
  // Tasks handed over but never started (a stop while a part was prepared) let go of their files.
  if (!ZIRuvavuv->Working() || ZIRuvavuv->Terminated())
    ZIRuvavuv->ClearTasks();
  // Rows the batch did not reach (it was stopped) say so too.
  int counts[6] = {};
  for (int row = 0; row < FTasks->Count(); ++row) {
    const TTaskState state = FTasks->Row(row).State;
    if (state == TTaskState::Queued || state == TTaskState::Running)
      FTasks->Update(row, [](TTaskRow& ARow) { ARow.State = TTaskState::Stopped; });
    ++counts[static_cast<int>(FTasks->Row(row).State)];
  }
  // The batch has ended: the list must be cleared before new files can be added.
  btnAdd->setEnabled(false);
  btnRemove->setEnabled(false);
  btnStart->setEnabled(false);
  btnStop->setEnabled(false);
  btnPause->setEnabled(false);
  btnResume->setEnabled(false);
  btnClear->setEnabled(true);
  SetStatus(tr("转换结束：完成 %1，完成（有错误）%2，失败 %3，已停止 %4")
                .arg(counts[static_cast<int>(TTaskState::Finished)])
                .arg(counts[static_cast<int>(TTaskState::FinishedWithErrors)])
                .arg(counts[static_cast<int>(TTaskState::Failed)])
                .arg(counts[static_cast<int>(TTaskState::Stopped)]));
  if (ThreadModeOff())
    RepaintList();
  ListChanged();
  emit BatchEnded();
}

void TfrmConverter::btnStopClick() {
  if (!btnStop->isEnabled())
    return;
  btnStop->setEnabled(false);
  FRun.Stopping = true;
  ZIRuvavuv->Stop(true);
  // Between two parts nothing runs that would end the batch.
  if (FRun.Active && !FRun.PartRunning && !FBatchInMainThread)
    EndBatch();
}

void TfrmConverter::btnPauseClick() {
  if (!btnPause->isEnabled())
    return;
  btnPause->setEnabled(false);
  btnResume->setEnabled(true);
  FRun.Paused = true;
  ZIRuvavuv->Pause();
}

void TfrmConverter::btnResumeClick() {
  if (!btnResume->isEnabled())
    return;
  btnPause->setEnabled(true);
  btnResume->setEnabled(false);
  FRun.Paused = false;
  ZIRuvavuv->Resume();
  // A part held back by the pause is prepared now.
  if (FRun.Active && FRun.Held && !FRun.Stopping) {
    FRun.Held = false;
    NextPart();
  }
}

int TfrmConverter::RowOfTask(int AIndex) const {
  if (AIndex < 0 || AIndex >= static_cast<int>(FRun.PartRows.size()))
    return -1;
  const int row = FRun.PartRows[AIndex];
  return row < FTasks->Count() ? row : -1;
}

void TfrmConverter::TaskStarted(int AGeneration, int AIndex) {
  if (FDestroying.load() || AGeneration != FPartGeneration.load())
    return;
  const int row = RowOfTask(AIndex);
  if (row < 0)
    return;
  FTasks->Update(row, [](TTaskRow& ARow) {
    if (ARow.State == TTaskState::Queued)
      ARow.State = TTaskState::Running;
    ARow.Started = true;
  });
  ListChanged();
}

void TfrmConverter::ZIRuvavuvProgress(PProgressInfo AInfo) {
  if (FDestroying.load())
    return;
  const int row = RowOfTask(AInfo->TaskIndex);
  if (row < 0)
    return;
  FTasks->Update(row, [&](TTaskRow& ARow) {
    if (ARow.State == TTaskState::Queued)
      ARow.State = TTaskState::Running;
    ARow.HasErrors = AInfo->ErrorCount > 0;
    ARow.Progress = AInfo->TotalDuration > 0
                        ? QString::number(AInfo->CurrentDuration * 100 / AInfo->TotalDuration) +
                              QLatin1Char('%')
                        : QStringLiteral("N/A");
    if (AInfo->FPS > 0)
      ARow.FPS = QString::number(AInfo->FPS);
    ARow.Time = QString::number(AInfo->CurrentDuration / 1000000);
    // What is on disk: the muxer's count runs ahead of it while the file is buffered.
    const QFileInfo file(ARow.OutputFile);
    ARow.OutSize = QString::number(file.exists() ? file.size() : AInfo->CurrentSize);
  });
  if (ThreadModeOff())
    RepaintList();
}

void TfrmConverter::ZIRuvavuvTerminate(const TTerminateInfo& AInfo) {
  if (FDestroying.load())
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
    if (const TFFmpeg* task = ZIRuvavuv->FFmpegs(AInfo.TaskIndex))
      message = FromStd(task->LastErrMsg());
  TTaskState state;
  if (AInfo.Finished)
    state = AInfo.Errors.Any() ? TTaskState::FinishedWithErrors : TTaskState::Finished;
  else if (!AInfo.Exception && FRun.Stopping)
    state = TTaskState::Stopped;
  else
    state = TTaskState::Failed;
  if (state == TTaskState::Failed && message.isEmpty())
    message = QStringLiteral("The conversion did not finish");
  FTasks->Update(row, [&](TTaskRow& ARow) {
    ARow.State = state;
    ARow.Started = true;
    if (state == TTaskState::Finished || state == TTaskState::FinishedWithErrors)
      ARow.Progress = QStringLiteral("100%");
    ARow.HasErrors = AInfo.Errors.Any();
    if (state == TTaskState::Failed)
      ARow.Detail = message;
    else if (state == TTaskState::FinishedWithErrors)
      ARow.Detail = FromStd(AInfo.Errors.Summary());
    else if (state == TTaskState::Finished)
      ARow.Detail.clear();
    // Stopped tasks too: what they wrote plays up to where they stopped.
    ARow.Playable = !AInfo.Exception && state != TTaskState::Failed;
    const QFileInfo file(ARow.OutputFile);
    if (file.exists())
      ARow.OutSize = QString::number(file.size());
  });
  ++FRun.Ended;
  SetStatus(tr("正在转换：已结束 %1/%2").arg(FRun.Ended).arg(FTasks->Count()), FRun.Ended,
            FTasks->Count());
  if (ThreadModeOff())
    RepaintList();
  ListChanged();
  if (state == TTaskState::Failed)
    ReportFailure(tr("转换失败：%1\n\n%2").arg(FTasks->Row(row).Source, message));
}

void TfrmConverter::ReportFailure(const QString& AText) {
  if (FClosing)
    return;
  // One box at a time: failures while it is open are summed up in the next.
  if (FBoxOpen) {
    ++FUnshownFailures;
    return;
  }
  FBoxOpen = true;
  ShowNotice(QMessageBox::Warning, AText);
  while (FUnshownFailures > 0 && !FClosing) {
    const int more = FUnshownFailures;
    FUnshownFailures = 0;
    ShowNotice(QMessageBox::Warning,
               tr("另有 %1 个文件转换失败，原因见列表的“状态”一栏。").arg(more));
  }
  FBoxOpen = false;
}
