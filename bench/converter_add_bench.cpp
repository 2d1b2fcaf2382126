// What adding a folder of many small files costs the converter window: the time until every row
// is in, the longest time the event loop was held (a 10 ms timer's worst lateness), the process's
// peak resident memory, and what is resident after "清空". The settings are those of the real
// dialog (its defaults: iPod), worked out for each file as "应用到其余" does. Prints the figures;
// asserts nothing. Run one count per process, so the peak belongs to it.
// Usage: converter_add_bench FILES
#include "ConverterFrm.h"
#include "OptionFrm.h"
#include "QtMainThread.h"
#include "common/MediaFixture.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <time.h>
#include <utility>
#include <vector>

namespace {

// Milliseconds of processor time the calling thread has used.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A field of /proc/self/status in megabytes (VmHWM: the peak, VmRSS: now).
double StatusMB(const char* AField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(AField) + ":";
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0)
      return std::stod(line.substr(key.size())) / 1024.0;
  return -1;
}

} // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  // The bench's settings and saved list are its own.
  QStandardPaths::setTestModeEnabled(true);
  InstallQtMainThreadPump();
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

  // The sources are written with the libraries the window loads on its first add.
  if (!TZIRuvavuv().LoadAVLib(std::string())) {
    std::fprintf(stderr, "cannot load the media libraries\n");
    return 1;
  }
  // One small source (a second of 320x240 MPEG-4 and AAC), copied COUNT times.
  // Kept between runs (the copies take longer than the adding); ADD_BENCH_DIR moves it.
  const QString base = qEnvironmentVariableIsSet("ADD_BENCH_DIR")
                           ? qEnvironmentVariable("ADD_BENCH_DIR")
                           : QDir::temp().filePath(QStringLiteral("ffconverter-add-bench"));
  const QString folder = QDir(base).filePath(QString::number(count));
  QDir().mkpath(folder);
  TMediaSpec spec;
  spec.Width = 320;
  spec.Height = 240;
  spec.Duration = 1;
  spec.AudioCodec = "aac";
  const QString sample = QDir(base).filePath("sample.mkv");
  if (!QFileInfo::exists(sample)) {
    const std::string error = WriteMediaFile(sample.toStdString(), spec);
    if (!error.empty()) {
      std::fprintf(stderr, "cannot write the source: %s\n", error.c_str());
      return 1;
    }
  }
  for (int i = 0; i < count; ++i) {
    const QString copy =
        QDir(folder).filePath(QStringLiteral("clip%1.mkv").arg(i, 5, 10, QChar('0')));
    if (!QFileInfo::exists(copy))
      QFile::copy(sample, copy);
  }
  const QString outputs = QDir(base).filePath("out");
  QDir().mkpath(outputs);

  int result = 0;
  {
    TfrmConverter form;
    TfrmOption* dialog = nullptr;
    form.ChooseOptions = [&](TVAVavuvur* ADecoder, int, TTaskChoice& AChoice) {
      dialog = new TfrmOption(&form);
      dialog->edtOutPath->setText(outputs + "/");
      dialog->chkOverwrite->setChecked(true);
      dialog->SetDecoder(ADecoder);
      AChoice.Input = dialog->InputOptions();
      AChoice.Output = dialog->OutputOptions();
      AChoice.Name = dialog->OutputName();
      AChoice.Overwrite = true;
      AChoice.ApplyToRest = true;
      return true;
    };
    form.ChooseOptionsFor = [&](TVAVavuvur* ADecoder) {
      TTaskChoice choice;
      std::tie(choice.Input, choice.Output) = dialog->OptionsFor(ADecoder);
      choice.Name = OutputNameOf(dialog->Choices(), SourceFactsOf(*ADecoder));
      choice.Overwrite = true;
      return choice;
    };
    form.show();
    if (std::getenv("ADD_BENCH_LEVEL"))
      form.grpLogLevelItems->button(std::atoi(std::getenv("ADD_BENCH_LEVEL")))->click();
    const double before = StatusMB("VmRSS");

    double worst = 0;
    // The same measured in the main thread's own processor time: what the window's work takes,
    // apart from waiting for a processor on a busy machine.
    double worstCpu = 0;
    double cpuAt = ThreadCpuMs();
    std::vector<std::pair<double, double>> late; // (lateness, when) of the worst ticks
    QElapsedTimer tick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      const double lateness = tick.nsecsElapsed() / 1e6 - 10.0;
      worst = std::max(worst, lateness);
      const double cpu = ThreadCpuMs();
      worstCpu = std::max(worstCpu, cpu - cpuAt);
      if (cpu - cpuAt > 40 && std::getenv("ADD_BENCH_DETAIL"))
        late.push_back({-(cpu - cpuAt), clock.nsecsElapsed() / 1e6});
      cpuAt = cpu;
      if (lateness > 40 && std::getenv("ADD_BENCH_DETAIL"))
        late.push_back({lateness, clock.nsecsElapsed() / 1e6});
      tick.restart();
    });
    clock.start();
    tick.start();
    timer.start(10);
    form.AddFiles({folder});
    // The first call loads the media libraries and answers the settings dialog: counted apart.
    const double firstCall = tick.nsecsElapsed() / 1e6;
    tick.restart();
    cpuAt = ThreadCpuMs();
    while (form.Adding())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double seconds = clock.nsecsElapsed() / 1e9;
    worst = std::max(worst, tick.nsecsElapsed() / 1e6 - 10.0);
    const int rows = form.Tasks().Count();
    if (std::getenv("ADD_BENCH_DETAIL"))
      std::printf("  log: %lld lines\n",
                  static_cast<long long>(form.LogText().count(QLatin1Char('\n'))));
    for (const auto& [lateness, when] : late)
      std::printf("  held %.0f ms, %.0f ms after the drop\n", lateness, when);
    timer.stop();
    const double peak = StatusMB("VmHWM");
    const double full = StatusMB("VmRSS");
    form.btnClear->click();
    QCoreApplication::processEvents();
    const double cleared = StatusMB("VmRSS");
    std::printf("adding %d files: %d rows in %.2f s (%.2f ms a file); event loop held at most "
                "%.0f ms after the first call, which took %.0f ms (library load, first source)\n",
                count, rows, seconds, seconds * 1000 / count, worst, firstCall);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("  main thread's processor time between two ticks at most %.0f ms (load average "
                "%.1f on %u processors)\n",
                worstCpu, load[0], std::thread::hardware_concurrency());
    std::printf("  resident: %.0f MB before, %.0f MB with the list, peak %.0f MB, %.0f MB after "
                "\"清空\"\n",
                before, full, peak, cleared);
    result = rows == count && form.Tasks().Count() == 0 ? 0 : 1;
  }
  UninstallQtMainThreadPump();
  return result;
}
