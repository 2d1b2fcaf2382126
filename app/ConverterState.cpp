// What the main window keeps between runs: its switches (QSettings) and the task list (the saved
// list), with the offer to take up the rows a close, a crash or a power cut left unfinished.
#include "ConverterFrm.h"

#include "SavedList.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

void TfrmConverter::LoadSettings() {
  QSettings settings;
  settings.beginGroup(QStringLiteral("converter"));
  edtTasksCount->setText(
      settings.value(QStringLiteral("tasksCount"), QStringLiteral("1")).toString());
  chkThreadMode->setChecked(settings.value(QStringLiteral("threadMode"), true).toBool());
  chkPreview->setChecked(settings.value(QStringLiteral("preview"), false).toBool());
  FSourceFolder = settings.value(QStringLiteral("sourceFolder")).toString();
  if (!FSourceFolder.isEmpty() && !QFileInfo(FSourceFolder).isDir())
    FSourceFolder.clear();
}

void TfrmConverter::SaveSettings() {
  QSettings settings;
  settings.beginGroup(QStringLiteral("converter"));
  settings.setValue(QStringLiteral("tasksCount"), edtTasksCount->text());
  settings.setValue(QStringLiteral("threadMode"), chkThreadMode->isChecked());
  settings.setValue(QStringLiteral("preview"), chkPreview->isChecked());
  settings.setValue(QStringLiteral("sourceFolder"), FSourceFolder);
}

QString TfrmConverter::SavedListPath() {
  return SavedListFile();
}

void TfrmConverter::SaveList() {
  FSaveTimer.stop();
  if (!FListWriter)
    FListWriter = std::make_unique<TSavedListWriter>(SavedListFile());
  FListWriter->Write(FTasks->Rows());
}

void TfrmConverter::FlushList() {
  SaveList();
  FListWriter->Flush();
}

void TfrmConverter::OfferRestore() {
  if (FBatch->Running() || FAdd || !btnAdd->isEnabled())
    return;
  std::vector<TTaskRow> saved = ReadSavedList(SavedListFile());
  std::vector<TTaskRow> unfinished;
  for (TTaskRow& row : saved)
    if (row.State != TTaskState::Finished && row.State != TTaskState::FinishedWithErrors)
      unfinished.push_back(std::move(row));
  if (unfinished.empty())
    return;
  if (!Ask(tr("上次的列表中有 %n 个文件没有转换完成。要恢复它们吗？", nullptr,
              static_cast<int>(unfinished.size())))) {
    // Declined: the list on disk follows the (empty) list again.
    FlushList();
    return;
  }
  for (TTaskRow& row : unfinished) {
    if (!QFileInfo::exists(row.Source)) {
      LogBlock(QStringLiteral("***File load error: %1: No such file or directory").arg(row.Source));
      continue;
    }
    // A file at the output that this row did not start writing is not the row's to replace: the
    // row is named again, as it was when it was added.
    if (!row.Started && !row.Overwrite && !row.Name.Base.empty() &&
        (QFileInfo::exists(row.OutputFile) || FTasks->IsOutput(row.OutputFile))) {
      row.OutputFile =
          QString::fromStdString(ChooseOutputName(row.Name, [this](const std::string& APath) {
            return NameTaken(QString::fromStdString(APath), false);
          }));
      row.Output.FileName = row.OutputFile.toStdString();
    }
    if (FTasks->IsOutput(row.OutputFile) || FTasks->IsSource(row.OutputFile))
      continue;
    row.State = TTaskState::Queued;
    row.Progress.clear();
    row.FPS.clear();
    row.Time.clear();
    row.OutSize.clear();
    row.Detail.clear();
    row.HasErrors = false;
    row.Playable = false;
    std::vector<TTaskRow> one;
    one.push_back(std::move(row));
    FTasks->Append(std::move(one));
  }
  LogBlock(tr("***已恢复上次未完成的 %n 个文件。", nullptr, FTasks->Count()));
  SetListButtons(FTasks->Count() > 0);
  SetStatus(tr("列表中共 %n 个文件", nullptr, FTasks->Count()));
  FlushList();
}
