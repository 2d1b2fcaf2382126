// What adding many small files costs the converter window, through the path a user takes: the
// files named on the command line, the real settings dialog answered once with "应用到其余" (and an
// output folder chosen, or the sources' own folders), then 确定. Reports the time until every row
// is in, the process's processor time (every thread), the peak resident memory, what is resident
// after "清空", and the longest time the event loop was held (a 10 ms timer's worst lateness).
// Prints the figures; asserts nothing. Run one count per process, so the peak belongs to it.
// Usage: converter_add_bench FILES [--out-folder]
#include "ConverterBenchSupport.h"
#include "ConverterFrm.h"
#include "QtMainThread.h"

#include <QApplication>
#include <QButtonGroup>
#include <QElapsedTimer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  // The bench's settings and saved list are its own.
  QStandardPaths::setTestModeEnabled(true);
  InstallQtMainThreadPump();
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const bool outFolder = argc > 2 && std::strcmp(argv[2], "--out-folder") == 0;

  const QStringList files = LoadLibrariesAndSources(count);
  if (files.isEmpty())
    return 1;
  const QString outputs = QDir(BenchFolder()).filePath("out");
  QDir().mkpath(outputs);

  int result = 0;
  {
    TfrmConverter form;
    form.show();
    double dialogMs = 0;
    QElapsedTimer dialogClock;
    if (std::getenv("ADD_BENCH_LEVEL"))
      form.grpLogLevelItems->button(std::atoi(std::getenv("ADD_BENCH_LEVEL")))->click();
    const double before = StatusMB("VmRSS");

    double worst = 0;
    // The same in the main thread's own processor time: the window's work, apart from waiting for
    // a processor on a busy machine.
    double worstCpu = 0;
    double cpuAt = 0;
    std::vector<std::pair<double, double>> late; // (lateness, when) of the worst ticks
    QElapsedTimer tick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      const double lateness = tick.nsecsElapsed() / 1e6 - 10.0;
      worst = std::max(worst, lateness);
      const double cpuNow = ThreadCpuMs();
      worstCpu = std::max(worstCpu, cpuNow - cpuAt);
      cpuAt = cpuNow;
      if (lateness > 40 && std::getenv("ADD_BENCH_DETAIL"))
        late.push_back({lateness, clock.nsecsElapsed() / 1e6});
      tick.restart();
    });
    const double cpuBefore = ProcessCpuSeconds();
    clock.start();
    dialogClock.start();
    AnswerSettingsDialog(outFolder ? outputs : QString(),
                         [&](TfrmOption&) { dialogMs = dialogClock.nsecsElapsed() / 1e6; });
    // As main() does with the files named on the command line.
    QTimer::singleShot(0, &form, [&] {
      form.AddFiles(files);
      tick.start();
      cpuAt = ThreadCpuMs();
      timer.start(10);
    });
    QCoreApplication::processEvents();
    while (form.Adding() || !timer.isActive())
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    worst = std::max(worst, tick.nsecsElapsed() / 1e6 - 10.0);
    const int rows = form.Tasks().Count();
    for (const auto& [lateness, when] : late)
      std::printf("  held %.0f ms, %.0f ms after the start\n", lateness, when);
    timer.stop();
    const double peak = StatusMB("VmHWM");
    const double full = StatusMB("VmRSS");
    form.btnClear->click();
    QCoreApplication::processEvents();
    const double cleared = StatusMB("VmRSS");
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("adding %d files%s: %d rows in %.2f s (%.2f ms a file), %.2f s of processor "
                "time; event loop held at most %.0f ms, the main thread's own work between two "
                "ticks at most %.0f ms (the dialog showed after %.0f ms; load average %.1f on %u "
                "processors)\n",
                count, outFolder ? " with an output folder" : "", rows, seconds,
                seconds * 1000 / count, cpu, worst, worstCpu, dialogMs, load[0],
                std::thread::hardware_concurrency());
    std::printf("  resident: %.0f MB before, %.0f MB with the list, peak %.0f MB, %.0f MB after "
                "\"清空\"\n",
                before, full, peak, cleared);
    result = rows == count && form.Tasks().Count() == 0 ? 0 : 1;
  }
  UninstallQtMainThreadPump();
  return result;
}
