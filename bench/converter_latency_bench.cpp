// How responsive the converter window stays while it works: two 720p tasks convert at once with
// the preview window on, and a 10 ms timer in the main thread measures how late each of its ticks
// comes (the event loop's latency). Then "停止" is pressed and the time to the batch's final event
// is measured. Prints the figures; asserts nothing.
// Usage: converter_latency_bench [SECONDS_OF_MEASURING]
#include "ConverterFrm.h"
#include "QtMainThread.h"
#include "common/MediaFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <vector>

namespace {

double Percentile(std::vector<double> AValues, double AP) {
  if (AValues.empty())
    return 0;
  std::sort(AValues.begin(), AValues.end());
  const size_t i = std::min(AValues.size() - 1, static_cast<size_t>(AP / 100 * AValues.size()));
  return AValues[i];
}

} // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  InstallQtMainThreadPump();
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;

  // The sources are written with the libraries the window loads on its first add.
  if (!TZIRuvavuv().LoadAVLib(std::string())) {
    std::fprintf(stderr, "cannot load the media libraries\n");
    return 1;
  }
  const QString dir = QDir(QString::fromStdString(TestMediaDir())).filePath("latency");
  QDir().mkpath(dir);
  TMediaSpec spec;
  spec.Width = 1280;
  spec.Height = 720;
  spec.FrameRate = {30, 1};
  // Long enough to be converting still when the measuring ends on a quiet machine (a minute
  // converts in about 7 s there).
  spec.Duration = 120;
  spec.VideoCodec = "mpeg4";
  spec.VideoCodecOptions = {{"qscale", "4"}};
  const QString source = QDir(dir).filePath("source720p.mkv");
  const std::string error = WriteMediaFile(source.toStdString(), spec);
  if (!error.empty()) {
    std::fprintf(stderr, "cannot write the source: %s\n", error.c_str());
    return 1;
  }
  const QString second = QDir(dir).filePath("source720p_2.mkv");
  QFile::remove(second);
  QFile::copy(source, second);

  int result = 0;
  {
    TfrmConverter form;
    form.ChooseOptions = [&](TVAVavuvur* ADecoder, int, TTaskChoice& AChoice) {
      const QFileInfo file(QString::fromStdString(ADecoder->FileName()));
      AChoice.Input.FileName = file.filePath().toStdString();
      AChoice.Output.FileName =
          QDir(dir).filePath(file.completeBaseName() + "_(new).mp4").toStdString();
      AChoice.Output.Options = "-c:v mpeg4 -q:v 5 -an -y";
      AChoice.ApplyToRest = true;
      return true;
    };
    form.ChooseOptionsFor = [&](TVAVavuvur* ADecoder) {
      TTaskChoice choice;
      form.ChooseOptions(ADecoder, 0, choice);
      return choice;
    };
    form.show();
    form.AddFiles({source, second});
    while (form.Adding())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (form.Tasks().Count() != 2) {
      std::fprintf(stderr, "the tasks could not be added:\n%s\n", qPrintable(form.LogText()));
      return 1;
    }
    // Started before the batch: the final event may come before the measuring ends.
    QElapsedTimer clock;
    clock.start();
    qint64 finalAt = -1;
    auto original = form.Encoder().OnTerminate;
    form.Encoder().OnTerminate = [&](TObject* ASender, const TTerminateInfo& AInfo) {
      if (AInfo.TaskIndex < 0)
        finalAt = clock.nsecsElapsed();
      original(ASender, AInfo);
    };
    form.edtTasksCount->setText("2");
    form.chkPreview->setChecked(true);
    form.btnStart->click();

    std::vector<double> lateness;
    QElapsedTimer tick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      lateness.push_back(std::max(0.0, tick.nsecsElapsed() / 1e6 - 10.0));
      tick.restart();
    });
    tick.start();
    timer.start(10);
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < seconds * 1000 && finalAt < 0)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    timer.stop();

    const bool stoppedBeforeEnd = finalAt < 0;
    const qint64 stopAt = clock.nsecsElapsed();
    form.btnStop->click();
    const double stopCall = (clock.nsecsElapsed() - stopAt) / 1e6;
    while (finalAt < 0 && clock.nsecsElapsed() - stopAt < 30000000000LL)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    std::printf("converter latency: two 1280x720 tasks, preview on, %d s measured, %zu ticks\n",
                seconds, lateness.size());
    std::printf("  timer lateness (ms): p50 %.1f  p99 %.1f  max %.1f   (aim: p99 < 100)\n",
                Percentile(lateness, 50), Percentile(lateness, 99), Percentile(lateness, 100));
    if (stoppedBeforeEnd)
      std::printf(
          "  stop: click returned after %.1f ms, final event after %.1f ms   (aim: < 1000)\n",
          stopCall, finalAt < 0 ? -1.0 : (finalAt - stopAt) / 1e6);
    else
      std::printf("  stop: the tasks ended before the measuring did; no stop time\n");
    result = finalAt < 0 ? 1 : 0;
  }
  UninstallQtMainThreadPump();
  return result;
}
