// Running the list: the window's batch commands, handed to its batch control (BatchControl.h),
// and what the batch tells the window to show.
#include "ConverterFrm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <utility>

void TfrmConverter::WireBatch() {
  FBatch->OnFailures = [this](const std::vector<TBatchFailure>& AFailures) {
    // From the event loop: the batch has ended by then, whatever the box does.
    QMetaObject::invokeMethod(
        this, [this, AFailures] { ReportFailures(AFailures); }, Qt::QueuedConnection);
  };
  FBatch->OnStatus = [this](const QString& AText, int AValue, int AMaximum) {
    SetStatus(AText, AValue, AMaximum);
  };
  FBatch->OnButtons = [this](const TBatchButtons& AButtons) {
    // In the order of the tool bar: a button that loses the focus hands it on along the bar.
    btnAdd->setEnabled(AButtons.Add);
    btnRemove->setEnabled(AButtons.Remove);
    btnClear->setEnabled(AButtons.Clear);
    btnStart->setEnabled(AButtons.Start);
    btnStop->setEnabled(AButtons.Stop);
    btnPause->setEnabled(AButtons.Pause);
    btnResume->setEnabled(AButtons.Resume);
  };
  FBatch->OnLog = [this](const QStringList& ALines) { Log(ALines); };
  FBatch->OnListChanged = [this] { ListChanged(); };
  FBatch->OnRepaint = [this] {
    if (ThreadModeOff())
      RepaintList();
  };
  // The effects keep their state by task index, which the next part uses again.
  FBatch->OnPartBegins = [this] { FEffects.Reset(); };
  FBatch->OnEnded = [this] {
    emit BatchEnded();
    // Files of a watch that arrived while the batch was being stopped start the next one.
    if (!FWatchQueue.empty())
      FWatchTimer.start();
    // The window was asked to close while the batch ran in its thread.
    if (FCloseWhenEnded)
      QTimer::singleShot(0, this, &QWidget::close);
  };
}

void TfrmConverter::btnStartClick() {
  if (btnStart->isEnabled())
    StartBatch();
}

bool TfrmConverter::StartBatch() {
  if (FBatch->Running() || FAdd || FClosing)
    return false;
  // Rows taken up from the last run may come before any add.
  if (!EnsureLibraries())
    return false;
  ZIRuvavuv->SetThreadPriority(static_cast<TThreadPriority>(grpPriorityItems->checkedId()));
  ZIRuvavuv->SetPreviewVideo(chkPreview->isChecked());
  int count = 0;
  if (chkThreadMode->isChecked()) {
    bool ok = false;
    count = edtTasksCount->text().toInt(&ok);
    if (!ok)
      count = 1;
  }
  SaveSettings();
  // A count of 0 runs the whole batch here, in the main thread, as without thread mode.
  FBatch->Start(std::max(count, 0));
  if (count <= 0)
    FlushLog();
  return true;
}

void TfrmConverter::btnStopClick() {
  if (btnStop->isEnabled())
    FBatch->Stop();
}

void TfrmConverter::btnPauseClick() {
  if (btnPause->isEnabled())
    FBatch->Pause();
}

void TfrmConverter::btnResumeClick() {
  if (btnResume->isEnabled())
    FBatch->Resume();
}

void TfrmConverter::ReportFailures(const std::vector<TBatchFailure>& AFailures) {
  if (FClosing || AFailures.empty())
    return;
  if (FShowingFailures) {
    FLaterFailures.insert(FLaterFailures.end(), AFailures.begin(), AFailures.end());
    return;
  }
  FShowingFailures = true;
  ShowFailures(AFailures);
  FShowingFailures = false;
  // What ended while the box was open, in one box after it.
  if (!FLaterFailures.empty() && !FClosing) {
    QMetaObject::invokeMethod(
        this, [this, later = std::exchange(FLaterFailures, {})] { ReportFailures(later); },
        Qt::QueuedConnection);
  }
}

void TfrmConverter::ShowFailures(const std::vector<TBatchFailure>& AFailures) {
  if (AFailures.size() == 1) {
    ShowNotice(QMessageBox::Warning, AFailures.front().Text);
    return;
  }
  // The files by name, the first few; each row's status and tooltip tell why.
  constexpr size_t Named = 10;
  QStringList names;
  for (size_t i = 0; i < AFailures.size() && i < Named; ++i)
    names << AFailures[i].Source;
  if (AFailures.size() > Named)
    names << QStringLiteral("…");
  ShowNotice(QMessageBox::Warning, tr("有 %n 个文件转换失败：\n\n%1\n\n原因见列表的“状态”一栏。",
                                      nullptr, static_cast<int>(AFailures.size()))
                                       .arg(names.join(QLatin1Char('\n'))));
}
