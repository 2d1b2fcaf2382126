// Whether a long batch keeps the converter window's memory flat: COUNT one-second sources are
// added through the settings dialog (an output folder chosen, "应用到其余"), then "开始" runs them
// THREADS at a time. Reports the resident memory when the batch starts, when half of the rows
// have ended, at its end and after "清空", and how long it took. Prints the figures; asserts
// nothing.
// Usage: converter_batch_bench [COUNT] [THREADS]
#include "ConverterBenchSupport.h"
#include "ConverterFrm.h"
#include "QtMainThread.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <thread>

// Measures whether resident memory stays flat over a long batch. It adds COUNT one-second sources
// through the real settings dialog with an output folder, then presses "开始" with THREADS parallel
// tasks. It samples VmRSS at a quarter, half and three quarters of the rows ended, at the end and
// after "清空", and returns 0 only when every row finished.
int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  QStandardPaths::setTestModeEnabled(true);
  InstallQtMainThreadPump();
  // Both arguments are clamped to at least 1, so a bad value such as "0" or "x" gives one file or
  // one thread rather than an empty batch.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

  const QStringList files = LoadLibrariesAndSources(count);
  if (files.isEmpty())
    return 1;
  QDir outputs(QDir(BenchFolder()).filePath("batch-out"));
  // Emptied so each run writes into an empty output folder, not one holding outputs of an earlier
  // run.
  outputs.removeRecursively();
  QDir().mkpath(outputs.path());

  int result = 0;
  {
    TfrmConverter form;
    form.show();
    // Armed before AddFiles because the modal dialog shows during the add. The answer polls every
    // 10 ms until the dialog is the active modal widget.
    AnswerSettingsDialog(outputs.path());
    form.AddFiles(files);
    while (form.Adding())
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    if (form.Tasks().Count() != count) {
      std::fprintf(stderr, "%d of %d files were added\n", form.Tasks().Count(), count);
      return 1;
    }
    bool ended = false;
    QObject::connect(&form, &TfrmConverter::BatchEnded, [&] { ended = true; });
    // A row counts as ended once it is neither queued nor running, whatever its outcome.
    auto endedRows = [&] {
      int n = 0;
      for (const TTaskRow& row : form.Tasks().Rows())
        n += row.State != TTaskState::Queued && row.State != TTaskState::Running;
      return n;
    };

    const double atStart = StatusMB("VmRSS");
    double atQuarter = -1, atHalf = -1, atThreeQuarters = -1;
    QElapsedTimer clock;
    clock.start();
    form.chkThreadMode->setChecked(true);
    form.edtTasksCount->setText(QString::number(threads));
    form.btnStart->click();
    // The batch's end is known only from BatchEnded. Waking at least every 50 ms keeps the memory
    // samples close to their thresholds.
    while (!ended) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
      const int done = endedRows();
      // With COUNT 2000 the thresholds are 500, 1000 and 1500 ended rows. With COUNT 1 the quarter
      // and half thresholds are 0, so both are sampled on the first pass.
      if (atQuarter < 0 && done >= count / 4)
        atQuarter = StatusMB("VmRSS");
      if (atHalf < 0 && done >= count / 2)
        atHalf = StatusMB("VmRSS");
      if (atThreeQuarters < 0 && done >= count * 3 / 4)
        atThreeQuarters = StatusMB("VmRSS");
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double atEnd = StatusMB("VmRSS");
    // Counts newlines in the log text, taken before "清空".
    const long long logLines = form.LogText().count(QLatin1Char('\n'));
    int finished = 0;
    for (const TTaskRow& row : form.Tasks().Rows())
      finished += row.State == TTaskState::Finished;
    form.btnClear->click();
    QCoreApplication::processEvents();
    const double cleared = StatusMB("VmRSS");
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("a batch of %d one-second conversions, %d at a time: %d finished in %.1f s (load "
                "average %.1f on %u processors)\n",
                count, threads, finished, seconds, load[0], std::thread::hardware_concurrency());
    std::printf("  resident: %.0f MB at the start, %.0f / %.0f / %.0f MB after a quarter, half and "
                "three quarters, %.0f MB at the end, %.0f MB after \"清空\"; peak %.0f MB\n",
                atStart, atQuarter, atHalf, atThreeQuarters, atEnd, cleared, StatusMB("VmHWM"));
    std::printf("  the log pane holds %lld lines\n", logLines);
    // Another outcome for any row, such as a failure, makes the run return 1 even when the batch
    // ended.
    result = finished == count ? 0 : 1;
  }
  UninstallQtMainThreadPump();
  return result;
}
