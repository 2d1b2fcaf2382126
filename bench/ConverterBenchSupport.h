// What the converter window's benches share: the process's figures, a folder of small sources,
// and a user who answers the settings dialog as soon as it shows.
#pragma once

#include "FFEncode.h"
#include "OptionFrm.h"
#include "common/MediaFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <sys/resource.h>
#include <time.h>

// Seconds of processor time of the whole process (every thread, user and system).
inline double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Milliseconds of processor time the calling thread has used.
inline double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A field of /proc/self/status in megabytes (VmHWM: the peak, VmRSS: now).
inline double StatusMB(const char* AField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(AField) + ":";
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0)
      return std::stod(line.substr(key.size())) / 1024.0;
  return -1;
}

// The bench's folder: ADD_BENCH_DIR, else one in the temporary folder, kept between runs (making
// the copies takes longer than most measurements).
inline QString BenchFolder() {
  return qEnvironmentVariableIsSet("ADD_BENCH_DIR")
             ? qEnvironmentVariable("ADD_BENCH_DIR")
             : QDir::temp().filePath(QStringLiteral("ffconverter-add-bench"));
}

// ACount copies of one small source (a second of 320x240 MPEG-4 and AAC) in a folder of their
// own; empty when the source cannot be written. The media libraries must be loaded.
inline QStringList SmallSources(int ACount) {
  const QString base = BenchFolder();
  const QString folder = QDir(base).filePath(QString::number(ACount));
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
      return {};
    }
  }
  QStringList files;
  for (int i = 0; i < ACount; ++i) {
    const QString copy =
        QDir(folder).filePath(QStringLiteral("clip%1.mkv").arg(i, 5, 10, QChar('0')));
    if (!QFileInfo::exists(copy))
      QFile::copy(sample, copy);
    files << copy;
  }
  return files;
}

// Loads the media libraries (the window loads them again on its first add) and writes ACount
// small sources; empty, with the reason on standard error, when either fails.
inline QStringList LoadLibrariesAndSources(int ACount) {
  if (!TZIRuvavuv().LoadAVLib(std::string())) {
    std::fprintf(stderr, "cannot load the media libraries\n");
    return {};
  }
  return SmallSources(ACount);
}

// Answers the real settings dialog when it shows, as a user would: the output folder (none: the
// sources' own), "应用到其余", 确定. AOnShown is told how long the dialog took to show.
inline void AnswerSettingsDialog(const QString& AOutputFolder,
                                 std::function<void(TfrmOption&)> AOnShown = nullptr) {
  auto answer = std::make_shared<std::function<void()>>();
  *answer = [answer, AOutputFolder, AOnShown] {
    auto* dialog = qobject_cast<TfrmOption*>(QApplication::activeModalWidget());
    if (!dialog) {
      QTimer::singleShot(10, *answer);
      return;
    }
    if (AOnShown)
      AOnShown(*dialog);
    dialog->edtOutPath->setText(AOutputFolder.isEmpty() ? QString()
                                                        : AOutputFolder + QLatin1Char('/'));
    dialog->chkApplyToRest->setChecked(true);
    dialog->btnOk->click();
    *answer = nullptr; // lets go of itself
  };
  QTimer::singleShot(0, *answer);
}
