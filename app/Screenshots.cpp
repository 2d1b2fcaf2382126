// Renders the converter's windows in their main states to PNG files for review: the empty main
// window, tasks converting with the preview windows of two of them, the settings dialog on a
// source with a clip chosen and its actual-size picture, the dialog cutting without re-encoding, a
// long list, the status column with every way a task ends, a paused batch, and the English window
// and dialogs; on Qt's offscreen platform on a screen of 1920x1080, then (a second run of the
// program) the settings dialog in both languages and the preview windows on a screen of 1024x768
// less a task bar.
// Usage: ffconverter_screenshots FOLDER
#include "AppArt.h"
#include "ConverterFrm.h"
#include "OptionFrm.h"
#include "OptionWidgets.h"
#include "PreviewWindows.h"
#include "ProcessSetup.h"
#include "QtBitmap.h"
#include "QtMainThread.h"
#include "WatchFoldersDialog.h"
#include "WatchedFolders.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QStandardPaths>
#include <QTableView>
#include <QTableWidget>
#include <QTranslator>

#include <clocale>
#include <cstdio>
#include <functional>

namespace {

void Serve(int AMs) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < AMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool SaveImage(const QImage& AImage, const QString& AFolder, const QString& AName) {
  const QString path = QDir(AFolder).filePath(AName);
  const bool ok = AImage.save(path);
  std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
  return ok;
}

bool Save(QWidget& AWidget, const QString& AFolder, const QString& AName) {
  Serve(50);
  return SaveImage(AWidget.grab().toImage(), AFolder, AName);
}

// Serves the event loop until APredicate holds (at most ATimeoutMs).
bool ServeUntil(const std::function<bool()>& APredicate, int ATimeoutMs = 60000) {
  QElapsedTimer timer;
  timer.start();
  while (!APredicate()) {
    if (timer.elapsed() > ATimeoutMs)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// A sample source made by our own engine from a generated picture and tone.
bool MakeSample(const QString& APath, int ASeconds, const char* ASize = "640x360") {
  TZIRuvavuv encoder;
  encoder.LoadAVLib(std::string());
  const std::string source =
      std::string("testsrc2=size=") + ASize + ":rate=25:duration=" + std::to_string(ASeconds);
  const int task = encoder.AddTask(source, "-f lavfi");
  if (task < 0 ||
      encoder.AddInput(task, "sine=frequency=330:duration=" + std::to_string(ASeconds),
                       "-f lavfi") < 0 ||
      encoder.SetOutput(task, APath.toStdString(), "-c:v mpeg4 -q:v 4 -c:a aac -y") < 0) {
    std::fprintf(stderr, "cannot make %s: %s\n", qPrintable(APath), encoder.LastErrMsg().c_str());
    return false;
  }
  encoder.Start(0);
  return QFileInfo::exists(APath);
}

// The window's seams answered as a user who chose AOutputOptions for every file would.
void AnswerDialogs(TfrmConverter& AForm, const QString& AOutputs, const std::string& AInput,
                   const std::string& AOutput) {
  AForm.ChooseOptions = [&AForm, AOutputs, AInput, AOutput](TVAVavuvur* ADecoder, int,
                                                            TTaskChoice& AChoice) {
    const QFileInfo source(QString::fromStdString(ADecoder->FileName()));
    AChoice.Input.FileName = source.filePath().toStdString();
    AChoice.Input.Options = AInput;
    AChoice.Name.Base = QDir(AOutputs).filePath(source.completeBaseName()).toStdString();
    AChoice.Name.Extension = ".mp4";
    AChoice.Overwrite = true;
    AChoice.Output.FileName = AChoice.Name.Base + "_(new).mp4";
    AChoice.Output.Options = AOutput;
    AChoice.ApplyToRest = true;
    return true;
  };
  AForm.ChooseOptionsFor = [&AForm](TVAVavuvur* ADecoder) {
    TTaskChoice choice;
    AForm.ChooseOptions(ADecoder, 0, choice);
    return choice;
  };
  AForm.ShowMessage = [](QMessageBox::Icon, const QString&) {};
}

// The settings dialog cutting a clip of the source in AFileName into MP4 without re-encoding. The
// samples are MPEG-4 part 2, which can only be cut at a key frame: the note shows.
bool SaveSmartCutDialog(QWidget& AOwner, const QString& AFileName, const QString& AFolder,
                        const QString& AName) {
  TVAVavuvur decoder;
  if (!decoder.LoadFile(AFileName.toStdString()))
    return false;
  TfrmOption dialog(&AOwner);
  dialog.SetDecoder(&decoder);
  dialog.show();
  dialog.btnsFormats->button(8)->click(); // MP4
  dialog.TrackBar1->setValue(dialog.TrackBar1->maximum() / 3);
  dialog.btnStartTime->click();
  dialog.TrackBar1->setValue(dialog.TrackBar1->maximum() * 2 / 3);
  dialog.btnEndTime->click();
  dialog.chkCutClip->setChecked(true);
  if (!dialog.chkSmartCut->isEnabled()) {
    std::fprintf(stderr, "the cut without re-encoding is not offered for %s\n",
                 qPrintable(AFileName));
    return false;
  }
  dialog.chkSmartCut->click();
  const bool ok = Save(dialog, AFolder, AName);
  dialog.hide();
  decoder.CloseFile();
  return ok;
}

// The screen's available area with the main window, the preview windows and AOthers where they
// stand on it; a thin dark border stands for the frames of the windows above the main window.
QImage Desktop(TfrmConverter& AForm, const QList<QWidget*>& AOthers = {}) {
  const QRect area = AForm.screen()->availableGeometry();
  QRect all = AForm.frameGeometry() | area;
  QList<QWidget*> windows;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->objectName() == QStringLiteral("frmPreview") && window->isVisible())
      windows << window;
  windows << AOthers;
  for (QWidget* window : windows)
    all |= window->frameGeometry();
  QImage canvas(all.size(), QImage::Format_RGB32);
  canvas.fill(QColor(0x3a, 0x40, 0x48));
  QPainter painter(&canvas);
  painter.setPen(QColor(0x88, 0x90, 0x98));
  painter.drawRect(area.translated(-all.topLeft()).adjusted(0, 0, -1, -1));
  painter.drawImage(AForm.geometry().topLeft() - all.topLeft(), AForm.grab().toImage());
  for (QWidget* window : windows) {
    painter.fillRect(window->frameGeometry().translated(-all.topLeft()), QColor(0x20, 0x20, 0x24));
    painter.drawImage(window->geometry().topLeft() - all.topLeft(), window->grab().toImage());
  }
  return canvas;
}

// Runs the first two of ASources with the preview on, two at a time, and saves the desktop while
// they convert.
bool SavePreviews(TfrmConverter& AForm, const QString& AMedia, const QStringList& ASources,
                  const QString& AFolder, const QString& AName) {
  AnswerDialogs(AForm, AMedia, "-re", "-c:v mpeg4 -q:v 5 -c:a aac -y");
  AForm.AddFiles(ASources.mid(0, 2));
  ServeUntil([&] { return !AForm.Adding(); });
  AForm.edtTasksCount->setText(QStringLiteral("2"));
  AForm.chkPreview->setChecked(true);
  AForm.btnStart->click();
  Serve(3000);
  const bool ok = SaveImage(Desktop(AForm), AFolder, AName);
  AForm.btnStop->click();
  ServeUntil([&] { return !AForm.Running(); });
  AForm.btnClear->click();
  return ok;
}

// The settings dialog on ASource over the maximised main window, on the small screen.
// The list of watched folders: one watching (with sub-folders), one whose folder went away.
bool SaveWatchFolders(TfrmConverter& AForm, const QString& AMedia, const QString& AFolder,
                      const QString& AName, const QString& AMainName) {
  const QString camera = QDir(AMedia).filePath(QStringLiteral("camera"));
  const QString scans = QDir(AMedia).filePath(QStringLiteral("scans"));
  const QString converted = QDir(AMedia).filePath(QStringLiteral("converted/"));
  for (const QString& folder : {camera, scans, converted})
    QDir().mkpath(folder);
  QString error;
  TOptionChoices mp4;
  mp4.Format = 8;
  mp4.OutPath = converted.toStdString();
  TOptionChoices mp3 = mp4;
  mp3.Format = 21;
  TWatchedFolders& watches = AForm.WatchedFolders();
  if (!watches.Add({camera, true, mp4}, error) || !watches.Add({scans, false, mp3}, error)) {
    std::fprintf(stderr, "cannot watch: %s\n", qPrintable(error));
    return false;
  }
  QDir(scans).removeRecursively();
  ServeUntil([&] { return watches.ActiveCount() == 1; });
  bool ok = Save(AForm, AFolder, AMainName);
  TfrmWatchFolders dialog(watches, &AForm);
  dialog.show();
  dialog.tblWatches->selectRow(0);
  Serve(50);
  ok = Save(dialog, AFolder, AName) && ok;
  dialog.hide();
  while (!watches.Watches().empty())
    watches.Remove(watches.Watches().front().Id);
  return ok;
}

bool SaveDialogOnScreen(TfrmConverter& AForm, const QString& ASource, const QString& AFolder,
                        const QString& AName) {
  TVAVavuvur decoder;
  decoder.LoadAVLib(std::string());
  if (!decoder.LoadFile(ASource.toStdString()))
    return false;
  TfrmOption dialog(&AForm);
  dialog.SetDecoder(&decoder);
  dialog.SetRemainingCount(2);
  dialog.show();
  Serve(50);
  const bool ok = SaveImage(Desktop(AForm, {&dialog}), AFolder, AName);
  dialog.hide();
  decoder.CloseFile();
  return ok;
}

// The second run: the windows on a screen of 1024x768 less a task bar.
int SmallScreenShots(QApplication& AApp, const QString& AFolder, const QString& AMedia) {
  QStringList sources;
  for (const char* name : {"旅行片段.mkv", "concert.mkv"})
    sources << QDir(AMedia).filePath(QString::fromUtf8(name));
  int failures = 0;
  QFile::remove(TfrmConverter::SavedListPath());
  {
    // The window at its smallest, centred: no room beside it.
    TfrmConverter form;
    form.show();
    failures += !SavePreviews(form, AMedia, sources, AFolder,
                              QStringLiteral("14-preview-windows-1024x768.png"));
    form.showMaximized();
    failures += !SaveDialogOnScreen(form, sources[0], AFolder,
                                    QStringLiteral("12-settings-dialog-1024x768.png"));
  }
  if (InstallTranslation(AApp, QStringLiteral("en"))) {
    QApplication::setApplicationDisplayName(AppTitle());
    TfrmConverter form;
    form.showMaximized();
    failures += !SaveDialogOnScreen(form, sources[1], AFolder,
                                    QStringLiteral("13-settings-dialog-english-1024x768.png"));
  } else {
    std::fprintf(stderr, "the English translation is missing\n");
    ++failures;
  }
  QFile::remove(TfrmConverter::SavedListPath());
  return failures;
}

// On the offscreen platform, a screen of ASize (Qt reads the screens from a file); the file's name,
// or an empty text on another platform.
QString ConfigureScreen(QSize ASize) {
  if (!qgetenv("QT_QPA_PLATFORM").startsWith("offscreen"))
    return QString();
  const QString path = QDir::temp().filePath(
      QStringLiteral("ffconverter_screenshots_%1.json").arg(QCoreApplication::applicationPid()));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    return QString();
  file.write(QStringLiteral("{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, "
                            "\"width\": %1, \"height\": %2}]}")
                 .arg(ASize.width())
                 .arg(ASize.height())
                 .toUtf8());
  file.close();
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
  return path;
}

} // namespace

int main(int argc, char* argv[]) {
  // "--small-screen FOLDER MEDIA": the second run, on the small screen, with the first's sources.
  const bool small = argc > 3 && std::string(argv[1]) == "--small-screen";
  const QString screenFile = ConfigureScreen(small ? QSize(1024, 728) : QSize(1920, 1080));
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  // The screenshots' settings and kept list are their own, not the user's.
  QStandardPaths::setTestModeEnabled(true);
  // Chinese first, with Qt's own texts in Chinese as the program has them.
  InstallTranslation(app, QStringLiteral("zh"));
  ApplyAllportsRedStyle(app);
  InstallQtMainThreadPump();
  if (small) {
    const int failures =
        SmallScreenShots(app, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    UninstallQtMainThreadPump();
    QFile::remove(screenFile);
    return failures == 0 ? 0 : 1;
  }
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(folder);
  const QString media = QDir(folder).filePath(QStringLiteral("media"));
  QDir(media).removeRecursively();
  QDir().mkpath(media);
  int failures = 0;
  QStringList sources;
  for (const char* name : {"旅行片段.mkv", "concert.mkv", "lecture.mkv"}) {
    sources << QDir(media).filePath(QString::fromUtf8(name));
    if (!MakeSample(sources.back(), 8))
      return 1;
  }
  {
    QFile::remove(TfrmConverter::SavedListPath());
    TfrmConverter form;
    form.show();
    failures += !Save(form, folder, QStringLiteral("1-main-empty.png"));

    // The settings dialog as it shows a source: a clip chosen, the controls that wait for their
    // check box greyed.
    {
      TVAVavuvur decoder;
      decoder.LoadAVLib(std::string());
      if (decoder.LoadFile(sources[0].toStdString())) {
        TfrmOption dialog(&form);
        dialog.SetDecoder(&decoder);
        dialog.SetRemainingCount(2);
        dialog.show();
        // A clip from a quarter to three quarters of the source, the picture at its end.
        dialog.TrackBar1->setValue(dialog.TrackBar1->maximum() / 4);
        dialog.btnStartTime->click();
        dialog.TrackBar1->setValue(dialog.TrackBar1->maximum() * 3 / 4);
        dialog.btnEndTime->click();
        dialog.chkCutClip->setChecked(true);
        dialog.chkRotate->setChecked(true);
        failures += !Save(dialog, folder, QStringLiteral("3-settings-dialog.png"));
        // The picture at its own size, as a click on it shows it.
        TActualSizeWindow actual(BitmapAsImage(dialog.Bitmap()).copy(),
                                 QStringLiteral("%1x%2 @ %3")
                                     .arg(dialog.Bitmap().Width())
                                     .arg(dialog.Bitmap().Height())
                                     .arg(QString::fromStdString(TimeText(dialog.CurrentPTS()))),
                                 &dialog);
        actual.show();
        failures += !Save(actual, folder, QStringLiteral("4-actual-size-window.png"));
        actual.hide();
        dialog.hide();
        decoder.CloseFile();
      }
      failures += !SaveSmartCutDialog(form, sources[2], folder,
                                      QStringLiteral("10-settings-dialog-smart-cut.png"));
    }

    // Three rows, two converting at once (paced so they are caught mid-run) with the preview on.
    AnswerDialogs(form, media, "-re", "-c:v mpeg4 -q:v 5 -c:a aac -y");
    form.AddFiles(sources);
    ServeUntil([&] { return !form.Adding(); });
    form.edtTasksCount->setText(QStringLiteral("2"));
    form.chkPreview->setChecked(true);
    form.btnStart->click();
    Serve(3000);
    form.lvFiles->selectRow(1);
    failures += !Save(form, folder, QStringLiteral("2-main-tasks-running.png"));
    failures += !SaveImage(Desktop(form), folder, QStringLiteral("5-preview-windows.png"));
    // The same batch paused: the rows and the status area say so.
    form.btnPause->click();
    failures += !Save(form, folder, QStringLiteral("15-main-paused.png"));
    form.btnStop->click();
    ServeUntil([&] { return !form.Running(); });
    form.btnClear->click();

    // A long list: a thousand short clips, the list scrolled to its middle, the log at its top.
    const QString many = QDir(media).filePath(QStringLiteral("many"));
    QDir().mkpath(many);
    const QString tiny = QDir(media).filePath(QStringLiteral("tiny.mkv"));
    if (!MakeSample(tiny, 1, "160x90"))
      return 1;
    for (int i = 0; i < 1000; ++i)
      QFile::copy(
          tiny,
          QStringLiteral("%1/假期 %2 - 海边的一个下午.mkv").arg(many).arg(i, 4, 10, QChar('0')));
    AnswerDialogs(form, QDir(media).filePath(QStringLiteral("out")), "", "-c copy -y");
    form.resize(1100, 760);
    form.AddFiles({many});
    ServeUntil([&] { return !form.Adding(); });
    form.lvFiles->scrollTo(form.Tasks().index(500, 0), QAbstractItemView::PositionAtCenter);
    form.lvFiles->selectRow(500);
    form.mmoLog->verticalScrollBar()->setValue(0);
    failures += !Save(form, folder, QStringLiteral("6-main-long-list.png"));
    form.btnClear->click();
    form.resize(813, 624);

    // Every way a task ends: finished, finished with errors (a file cut in half), failed (an
    // encoder that refuses the size), stopped.
    const QString damaged = QDir(media).filePath(QStringLiteral("damaged.mkv"));
    {
      QFile in(sources[1]), out(damaged);
      if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly))
        out.write(in.read(in.size() / 2));
    }
    const QString states = QDir(media).filePath(QStringLiteral("states"));
    AnswerDialogs(form, states, "", "-c:v mpeg4 -q:v 5 -c:a aac -y");
    form.AddFiles({sources[0], damaged});
    ServeUntil([&] { return !form.Adding(); });
    AnswerDialogs(form, states, "", "-c:v h263 -s 100x100 -c:a aac -y");
    form.AddFiles({sources[2]});
    ServeUntil([&] { return !form.Adding(); });
    AnswerDialogs(form, states, "-re", "-c:v mpeg4 -q:v 5 -c:a aac -y");
    form.AddFiles({sources[1]});
    ServeUntil([&] { return !form.Adding(); });
    form.chkPreview->setChecked(false);
    form.edtTasksCount->setText(QStringLiteral("4"));
    form.btnStart->click();
    ServeUntil([&] {
      return form.Tasks().Row(0).State != TTaskState::Queued &&
             form.Tasks().Row(0).State != TTaskState::Running &&
             form.Tasks().Row(1).State != TTaskState::Queued &&
             form.Tasks().Row(1).State != TTaskState::Running &&
             !form.Tasks().Row(3).Time.isEmpty();
    });
    form.btnStop->click();
    ServeUntil([&] { return !form.Running(); });
    form.lvFiles->selectRow(2);
    failures += !Save(form, folder, QStringLiteral("7-main-status-column.png"));
    form.btnClear->click();
  }
  {
    TfrmConverter form;
    form.show();
    failures += !SaveWatchFolders(form, media, folder, QStringLiteral("16-watch-folders.png"),
                                  QStringLiteral("17-main-watching.png"));
  }

  // The English window and dialog.
  if (InstallTranslation(app, QStringLiteral("en"))) {
    QApplication::setApplicationDisplayName(AppTitle());
    TfrmConverter form;
    AnswerDialogs(form, media, "", "-c:v mpeg4 -q:v 5 -c:a aac -y");
    form.show();
    form.AddFiles(sources);
    ServeUntil([&] { return !form.Adding(); });
    failures += !Save(form, folder, QStringLiteral("8-main-english.png"));
    TVAVavuvur decoder;
    if (decoder.LoadFile(sources[1].toStdString())) {
      TfrmOption dialog(&form);
      dialog.SetDecoder(&decoder);
      dialog.SetRemainingCount(2);
      dialog.show();
      failures += !Save(dialog, folder, QStringLiteral("9-settings-dialog-english.png"));
      dialog.hide();
      decoder.CloseFile();
    }
    failures += !SaveSmartCutDialog(form, sources[2], folder,
                                    QStringLiteral("11-settings-dialog-smart-cut-english.png"));
    form.btnClear->click();
    failures +=
        !SaveWatchFolders(form, media, folder, QStringLiteral("18-watch-folders-english.png"),
                          QStringLiteral("19-main-watching-english.png"));
  } else {
    std::fprintf(stderr, "the English translation is missing\n");
    ++failures;
  }
  QFile::remove(TfrmConverter::SavedListPath());
  UninstallQtMainThreadPump();
  // The small screen: a platform set up anew, so a program of its own.
  if (!screenFile.isEmpty()) {
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--small-screen"), folder, media});
    if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
      ++failures;
    QFile::remove(screenFile);
  }
  // Only the pictures stay.
  QDir(media).removeRecursively();
  return failures == 0 ? 0 : 1;
}
