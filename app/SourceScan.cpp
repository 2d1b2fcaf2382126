/*
 * Expands the given paths into sources a slice at a time: each Scan call resumes at FNext, or
 * inside the folder whose iterator is still open, so it is called again until it returns true. A
 * folder's matching files wait in FFolderFiles until the iterator runs dry, then EndFolder sorts
 * them and appends them to FSources.
 */
#include "SourceScan.h"

#include <QDirIterator>
#include <QFileInfo>

TSourceScanner::TSourceScanner(const QStringList& APaths, const QStringList& AExtensions)
    : FPaths(APaths) {
  for (const QString& ext : AExtensions)
    FFilters << QStringLiteral("*.") + ext;
}

TSourceScanner::~TSourceScanner() = default;

bool TSourceScanner::Scan(const QDeadlineTimer& ADeadline) {
  while (true) {
    if (FIterator) {
      // Checking the clock costs more than a directory entry: every few entries.
      for (int n = 0; FIterator->hasNext(); ++n) {
        FFolderFiles << FIterator->next();
        // With n counting from 0, the clock is read after the 64th, 128th and later entries, so a
        // slice can run up to 63 entries past its deadline.
        if (n % 64 == 63 && ADeadline.hasExpired())
          return false;
      }
      EndFolder();
    }
    if (FNext >= FPaths.size())
      return true;
    if (ADeadline.hasExpired())
      return false;
    const QFileInfo info(FPaths[FNext++]);
    if (!info.isDir()) {
      FSources.push_back({info.absoluteFilePath(), QString()});
      continue;
    }
    FRoot = QDir(info.absoluteFilePath());
    FIterator =
        std::make_unique<QDirIterator>(FRoot.path(), FFilters, QDir::Files | QDir::Readable,
                                       QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
  }
}

void TSourceScanner::EndFolder() {
  FIterator.reset();
  FFolderFiles.sort();
  for (const QString& file : FFolderFiles) {
    const QString rel = FRoot.relativeFilePath(QFileInfo(file).absolutePath());
    // A file directly in the dropped folder gives "." and so gets an empty RelDir, as a file named
    // on its own does.
    FSources.push_back({file, rel == QLatin1String(".") ? QString() : rel});
  }
  FFolderFiles = QStringList();
}
