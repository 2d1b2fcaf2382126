// Renders the converter's windows in their main states to PNG files for review: the empty main
// window, three tasks converting, the settings dialog on a source with a clip chosen, its
// actual-size picture, and the preview window. Usage: ffconverter_screenshots FOLDER
#include "AppArt.h"
#include "ConverterFrm.h"
#include "OptionFrm.h"
#include "OptionWidgets.h"
#include "QtBitmap.h"
#include "QtMainThread.h"
#include "QtPreviewWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QWindow>

#include <clocale>
#include <cstdio>

namespace {

void Serve(int AMs) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < AMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool Save(QWidget& AWidget, const QString& AFolder, const QString& AName) {
  Serve(50);
  const QString path = QDir(AFolder).filePath(AName);
  const bool ok = AWidget.grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
  return ok;
}

// A sample source made by our own engine from a generated picture and tone.
bool MakeSample(const QString& APath, int ASeconds) {
  TZIRuvavuv encoder;
  encoder.LoadAVLib(std::string());
  const std::string source = "testsrc2=size=640x360:rate=25:duration=" + std::to_string(ASeconds);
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

} // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  ApplyAllportsRedStyle(app);
  InstallQtMainThreadPump();
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(folder);
  const QString media = QDir(folder).filePath(QStringLiteral("media"));
  QDir(media).removeRecursively();
  QDir().mkpath(media);
  int failures = 0;
  {
    TfrmConverter form;
    form.show();
    failures += !Save(form, folder, QStringLiteral("1-main-empty.png"));

    QStringList sources;
    for (const char* name : {"旅行片段.mkv", "concert.mkv", "lecture.mkv"}) {
      sources << QDir(media).filePath(QString::fromUtf8(name));
      if (!MakeSample(sources.back(), 8))
        return 1;
    }
    // The settings dialog as it shows a source.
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
    }

    // Three tasks converting at once, paced so they are caught mid-run, with the preview on.
    form.ChooseOptions = [&](TVAVavuvur* ADecoder, int, TTaskChoice& AChoice) {
      const QFileInfo source(QString::fromStdString(ADecoder->FileName()));
      AChoice.Input.FileName = source.filePath().toStdString();
      AChoice.Input.Options = "-re";
      AChoice.Output.FileName =
          QDir(media).filePath(source.completeBaseName() + "_(new).mp4").toStdString();
      AChoice.Output.Options = "-c:v mpeg4 -q:v 5 -c:a aac -y";
      AChoice.Output.VideoOutputHook = true;
      AChoice.ApplyToRest = true;
      return true;
    };
    form.ChooseOptionsFor = [&](TVAVavuvur* ADecoder) {
      TTaskChoice choice;
      form.ChooseOptions(ADecoder, 0, choice);
      return choice;
    };
    form.AddFiles(sources);
    while (form.Adding())
      Serve(10);
    form.edtTasksCount->setText(QStringLiteral("3"));
    form.chkPreview->setChecked(true);
    form.btnStart->click();
    Serve(3000);
    form.lvFiles->selectRow(1);
    failures += !Save(form, folder, QStringLiteral("2-main-three-tasks-running.png"));
    for (QWindow* window : QGuiApplication::topLevelWindows())
      if (auto* preview = dynamic_cast<TPreviewerForm*>(window); preview && preview->isVisible()) {
        const QString path = QDir(folder).filePath(QStringLiteral("5-preview-window.png"));
        const bool ok = preview->Canvas().save(path);
        std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
        failures += !ok;
        break;
      }
    form.btnStop->click();
    Serve(200);
  }
  UninstallQtMainThreadPump();
  // Only the pictures stay.
  QDir(media).removeRecursively();
  return failures == 0 ? 0 : 1;
}
