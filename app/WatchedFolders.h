// The folders the window watches: for each, the settings dialog's choices that the files arriving
// in it are converted with. Each watch waits in a thread of its own (Platform/FolderWatch.h) and
// hands the files that have become ready to the main thread (Ready). The watches are remembered
// between runs (QSettings). Main thread only, apart from the watches' own threads.
#pragma once

#include "OptionStrings.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <vector>

class QSettings;

struct TWatchSettings {
  QString Folder; // absolute, cleaned
  bool Recursive = false;
  // The dialog's choices, without a clip; OutPath is a folder outside every watched folder.
  TOptionChoices Choices;
};

class TWatchedFolders : public QObject {
  Q_OBJECT

public:
  struct TWatch {
    quint64 Id = 0;
    TWatchSettings Settings;
    bool Active = false;
    QString Reason; // why the watch has ended
    // What became of the files it handed over.
    int Added = 0;
    int Skipped = 0;
    int Refused = 0;
  };

  // The watches take up files with one of AExtensions (lower case, without the dot).
  explicit TWatchedFolders(const QStringList& AExtensions, QObject* AParent = nullptr);
  // Stops every watch and waits for its thread.
  ~TWatchedFolders() override;

  // How long a file must stay unchanged before it is ready (tests shorten it).
  void SetSettle(std::chrono::milliseconds ASettle) { FSettle = ASettle; }

  // What is wrong with watching ASettings beside the watches there are: the folder is not one,
  // or outputs would land in a watched folder (the watch would take them up as new sources, or
  // two watches would feed each other). Empty when nothing is.
  QString Conflict(const TWatchSettings& ASettings) const;
  // Starts watching and remembers the watch; false with AError (nothing kept) when the folder
  // cannot be watched (Conflict, or the system refuses: its text says which limit and how to
  // raise it).
  bool Add(const TWatchSettings& ASettings, QString& AError);
  // Stops the watch and forgets it.
  void Remove(quint64 AId);
  // The remembered watches, started again; one that cannot be started is listed as ended, with
  // why, until it is removed.
  void Restore();

  const std::vector<TWatch>& Watches() const { return FWatches; }
  TWatch* Find(quint64 AId);
  int ActiveCount() const;
  // The watch's counters changed: the list follows (not saved: they are of this run).
  void Touch() { emit Changed(); }

signals:
  // Files of watch AId have become ready (absolute paths).
  void Ready(quint64 AId, const QStringList& AFiles);
  // A watch was added, removed or has ended, or its counters changed.
  void Changed();

private:
  struct TRunner;

  bool Start(TWatch& AWatch, QString& AError);
  void Ended(quint64 AId, const QString& AReason);
  void Save() const;

  std::vector<TWatch> FWatches;
  std::vector<std::unique_ptr<TRunner>> FRunners; // of the active watches
  QStringList FExtensions;
  quint64 FNextId = 1;
  std::chrono::milliseconds FSettle{2000};
};

// Whether APath is AFolder or lies under it (both absolute and cleaned).
bool PathInFolder(const QString& APath, const QString& AFolder);
