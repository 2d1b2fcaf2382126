// Shared by the converter's tests, with or without a window: generated sources in a folder of the
// process, and waiting while the event loop runs.
#pragma once

#include "common/Eventually.h"
#include "common/MediaFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <functional>
#include <string>

// Serves the event loop (and with it the main-thread queue) until APredicate holds.
inline bool WaitFor(const std::function<bool()>& APredicate, int ATimeoutMs = 60000) {
  return Eventually(APredicate, std::chrono::milliseconds(ATimeoutMs),
                    [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
}

// A folder of this process for one test's files.
inline QString TestFolder(const QString& AName) {
  const QString path = QDir(QString::fromStdString(TestMediaDir())).filePath(AName);
  QDir(path).removeRecursively();
  QDir().mkpath(path);
  return path;
}

// A small video clip (160x120) of ASeconds.
inline TMediaSpec Clip(double ASeconds) {
  TMediaSpec spec;
  spec.Width = 160;
  spec.Height = 120;
  spec.Duration = ASeconds;
  return spec;
}

// Writes a source once per process; returns its path.
inline QString MakeSource(const QString& APath, const TMediaSpec& ASpec) {
  if (!QFileInfo::exists(APath)) {
    const std::string error = WriteMediaFile(APath.toStdString(), ASpec);
    if (!error.empty())
      qFatal("cannot write %s: %s", qPrintable(APath), error.c_str());
  }
  return APath;
}
