// Watched folders in the window: the command that adds a watch (a folder, and the settings dialog
// on a file of it), and the ready files each watch hands over, turned into rows a slice at a time
// and run by the batch.
#include "ConverterFrm.h"

#include "WatchFoldersDialog.h"
#include "WatchedFolders.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPushButton>

namespace {

// How long one slice of turning ready files into rows may hold the event loop, in milliseconds.
constexpr int WatchSliceMs = 20;

// A file of the folder (of its sub-folders too with ARecursive) with one of AExtensions, the first
// the folder lists, so a large tree is not read to its end; empty when there is none.
QString FirstMediaFile(const QString& AFolder, bool ARecursive, const QStringList& AExtensions) {
  QStringList filters;
  for (const QString& extension : AExtensions)
    filters << QStringLiteral("*.") + extension;
  QDirIterator it(AFolder, filters, QDir::Files | QDir::Readable,
                  ARecursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
  // Hidden files (part files among them) are not listed without QDir::Hidden.
  return it.hasNext() ? it.next() : QString();
}

} // namespace

void TfrmConverter::mnuWatchClick() {
  TfrmWatchFolders dialog(*FWatches, this);
  dialog.OnAdd = [this](bool ARecursive) { AddWatch(ARecursive); };
  dialog.exec();
}

void TfrmConverter::RestoreWatches() {
  FWatches->Restore();
  for (const TWatchedFolders::TWatch& watch : FWatches->Watches())
    LogBlock(watch.Active ? QStringLiteral("***Watching folder: ") + watch.Settings.Folder
                          : QStringLiteral("***Cannot watch folder %1: %2")
                                .arg(watch.Settings.Folder, watch.Reason));
}

void TfrmConverter::UpdateWatchButton() {
  const int count = FWatches ? FWatches->ActiveCount() : 0;
  btnWatch->setText(count > 0 ? tr("正在监视 %n 个文件夹…", nullptr, count) : tr("监视文件夹…"));
}

void TfrmConverter::AddWatch(bool ARecursive) {
  if (FAdd || FChoosingWatch || FClosing || !EnsureLibraries())
    return;
  const QString chosen = ChooseFolder(FSourceFolder);
  if (chosen.isEmpty())
    return;
  TWatchSettings settings;
  settings.Folder = QDir::cleanPath(QFileInfo(chosen).absoluteFilePath());
  settings.Recursive = ARecursive;

  // The settings dialog shows a source: a file of the folder, or one like those to come.
  QString sample = FirstMediaFile(settings.Folder, ARecursive, MediaExtensions());
  if (sample.isEmpty()) {
    ShowNotice(QMessageBox::Information,
               tr("“%1”中还没有可以转换的文件。请选择一个与将要放入的文件同类的文件，"
                  "用它来选择设置。")
                   .arg(settings.Folder));
    const QStringList files = OpenFiles(settings.Folder);
    if (files.isEmpty())
      return;
    sample = files.first();
  }
  FChoosingWatch = true;
  struct TDone {
    TfrmConverter& Window;
    ~TDone() {
      Window.FChoosingWatch = false;
      Window.VAVavuvur->CloseFile();
      if (!Window.FWatchQueue.empty())
        Window.FWatchTimer.start();
    }
  } done{*this};
  if (!VAVavuvur->LoadFile(sample.toStdString(), std::string())) {
    ShowNotice(
        QMessageBox::Warning,
        tr("无法打开 %1：\n\n%2").arg(sample, QString::fromStdString(VAVavuvur->LastErrMsg())));
    return;
  }
  TTaskChoice choice;
  if (!ChooseOptions(VAVavuvur.get(), 0, choice))
    return;
  settings.Choices = choice.Choices;
  QString error;
  if (!FWatches->Add(settings, error)) {
    ShowNotice(QMessageBox::Warning, tr("无法监视 %1：\n\n%2").arg(settings.Folder, error));
    return;
  }
  LogBlock(QStringLiteral("***Watching folder: ") + settings.Folder);
}

void TfrmConverter::WatchFilesReady(quint64 AId, const QStringList& AFiles) {
  if (FClosing)
    return;
  for (const QString& file : AFiles)
    FWatchQueue.push_back({AId, file});
  ProcessWatchQueue();
}

void TfrmConverter::ProcessWatchQueue() {
  // The decoder is the add's or the new watch's while they last; a batch being stopped would
  // only mark new rows stopped. Each of them starts this again when it ends.
  if (FWatchQueue.empty() || FAdd || FChoosingWatch || FClosing || FBatch->Stopping())
    return;
  if (!EnsureLibraries())
    return;
  const QDeadlineTimer deadline(WatchSliceMs);
  int added = 0;
  while (!FWatchQueue.empty() && !deadline.hasExpired()) {
    const TWatchFile file = FWatchQueue.front();
    FWatchQueue.pop_front();
    added += AddWatched(file.Id, file.Path);
  }
  FWatches->Touch();
  if (!FWatchQueue.empty())
    FWatchTimer.start();
  if (added == 0)
    return;
  if (FBatch->Running())
    FBatch->RowsAppended(added);
  else
    StartBatch(); // last: without threads the whole batch runs inside it
}

bool TfrmConverter::AddWatched(quint64 AId, const QString& APath) {
  TWatchedFolders::TWatch* watch = FWatches->Find(AId);
  // A watch stopped since: its files are not wanted any more.
  if (!watch || !watch->Active)
    return false;
  if (!VAVavuvur->LoadFile(APath.toStdString(), std::string())) {
    LogBlock(QStringLiteral("***File load error: ") +
             QString::fromStdString(VAVavuvur->LastErrMsg()));
    ++watch->Refused;
    return false;
  }
  struct TCloser {
    TVAVavuvur& Decoder;
    ~TCloser() { Decoder.CloseFile(); }
  } closer{*VAVavuvur};

  // The folder's choices worked out for this source, as "应用到其余" does.
  const TOptionChoices& choices = watch->Settings.Choices;
  const TSourceFacts source = SourceFactsOf(*VAVavuvur);
  const TLibraryFacts library =
      CurrentLibraryFacts(QCoreApplication::applicationDirPath().toStdString() + "/");
  TTaskChoice choice;
  choice.Input = BuildInputOptions(choices, source);
  choice.Output = BuildOutputOptions(choices, source, library);
  // Sub-folders of the watched folder are mirrored under the output folder. The output has one
  // name per watch: when it is there the file was converted already (before a restart, say).
  TOutputName name = OutputNameOf(choices, source);
  const QString relative =
      QDir(watch->Settings.Folder).relativeFilePath(QFileInfo(APath).absolutePath());
  if (relative != QStringLiteral(".")) {
    const QFileInfo base(QString::fromStdString(name.Base));
    name.Base = QDir(base.absolutePath() + QLatin1Char('/') + relative)
                    .filePath(base.fileName())
                    .toStdString();
  }
  const QString output = QDir::cleanPath(
      QString::fromStdString(ChooseOutputName(name, [](const std::string&) { return false; })));
  if (NameTaken(output, false)) {
    LogBlock(QStringLiteral("***Skipped %1: its output %2 is there already").arg(APath, output));
    ++watch->Skipped;
    return false;
  }
  choice.Output.FileName = output.toStdString();
  // The output reaches its name only when it is whole, and never replaces a file.
  choice.Output.Staging = TOutputStaging::StagedKeep;
  choice.Overwrite = false;
  if (!AddTask(TSource{APath, QString()}, std::move(choice), !FBatch->Running())) {
    ++watch->Refused;
    return false;
  }
  ++watch->Added;
  return true;
}
