// What "添加" and a drop bring in: the files named, and the media files under the folders named,
// found a slice at a time so a large folder never holds up the window. Main thread only.
#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QDirIterator;

// A source waiting to become a task; RelDir is its sub-folder under a dropped folder.
struct TSource {
  QString Path;
  QString RelDir;
};

class TSourceScanner {
public:
  // AExtensions: lower case, without the dot; a folder contributes the files with one of them, in
  // any letter case.
  TSourceScanner(const QStringList& APaths, const QStringList& AExtensions);
  ~TSourceScanner();

  // Works until ADeadline has passed; true once every path has been expanded. The files of a
  // folder come sorted by path.
  bool Scan(const QDeadlineTimer& ADeadline);
  std::vector<TSource>& Sources() { return FSources; }
  // Files found so far, the folder under way included.
  int Found() const { return static_cast<int>(FSources.size() + FFolderFiles.size()); }

private:
  void EndFolder();

  QStringList FPaths;
  QStringList FFilters;
  int FNext = 0;
  std::unique_ptr<QDirIterator> FIterator;
  QDir FRoot;
  QStringList FFolderFiles;
  std::vector<TSource> FSources;
};
