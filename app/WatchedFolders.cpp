/*
 * Keeps the list of watched folders, runs a TFolderWatch with its own waiting thread for each
 * active one, and stores the list in QSettings. Add checks a new watch with Conflict, resets its
 * clip choices, starts it and saves. Restore reads the stored list and starts each watch again,
 * keeping the ones that fail as ended. Each thread passes ready files, and its own end, back to
 * the main thread through queued calls on this object. A runner's destructor stops and joins its
 * thread, so erasing a runner from FRunners is how a watch is stopped.
 */
#include "WatchedFolders.h"

#include "AppSettings.h"
#include "Platform/FolderWatch.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <atomic>
#include <exception>
#include <thread>

namespace {

const QString GroupKey = QStringLiteral("watches");

// A folder's files are taken up by the watch when it is the watched folder, or lies under it and
// the watch takes sub-folders in.
bool TakesFrom(const TWatchSettings& AWatch, const QString& AFolder) {
  return AFolder == AWatch.Folder || (AWatch.Recursive && PathInFolder(AFolder, AWatch.Folder));
}

// Empty when the files go beside their sources, so callers can tell there is no separate output
// folder. Otherwise the path is made absolute (a relative one against the current directory) and
// cleaned, which also drops the trailing '/' that Add appends, so outputs compare equal however
// they were written.
QString OutputFolder(const TWatchSettings& AWatch) {
  const QString path = QString::fromStdString(AWatch.Choices.OutPath);
  if (path.isEmpty() || AWatch.Choices.OutPath == SameAsInput)
    return QString();
  return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

bool PathInFolder(const QString& APath, const QString& AFolder) {
  if (APath == AFolder)
    return true;
  // The '/' keeps sibling names apart: with AFolder "/a/b", the path "/a/bc" does not start with
  // "/a/b/" and is not inside it, while "/a/b/c" is.
  const QString prefix = AFolder.endsWith(QLatin1Char('/')) ? AFolder : AFolder + QLatin1Char('/');
  return APath.startsWith(prefix);
}

// A started watch: the watcher and the thread that waits on it.
struct TWatchedFolders::TRunner {
  quint64 Id = 0;
  std::unique_ptr<TFolderWatch> Watch;
  std::atomic<bool> Stop{false};
  std::thread Thread;

  // Stop is set before Interrupt so that when Wait returns, the loop sees Stop and exits. Join
  // then ensures the thread no longer uses this runner's Watch or its raw pointer before they are
  // freed. Watch is always set when a thread exists, because Start creates the thread only after
  // the watcher was made.
  ~TRunner() {
    Stop = true;
    if (Thread.joinable()) {
      Watch->Interrupt();
      Thread.join();
    }
  }
};

TWatchedFolders::TWatchedFolders(const QStringList& AExtensions, QObject* AParent)
    : QObject(AParent), FExtensions(AExtensions) {}

TWatchedFolders::~TWatchedFolders() {
  // Clearing here joins every thread while the QObject part is still alive, since the threads post
  // queued calls to this object until they are joined.
  FRunners.clear();
}

TWatchedFolders::TWatch* TWatchedFolders::Find(quint64 AId) {
  for (TWatch& watch : FWatches)
    if (watch.Id == AId)
      return &watch;
  return nullptr;
}

int TWatchedFolders::ActiveCount() const {
  int count = 0;
  for (const TWatch& watch : FWatches)
    count += watch.Active;
  return count;
}

QString TWatchedFolders::Conflict(const TWatchSettings& ASettings) const {
  if (!QFileInfo(ASettings.Folder).isDir())
    return tr("“%1”不是文件夹").arg(ASettings.Folder);
  const QString output = OutputFolder(ASettings);
  if (output.isEmpty())
    return tr("监视的文件夹的输出要放在别的文件夹里：放在源文件旁边，输出会被当作新文件再转换。"
              "请在设置中选择输出文件夹。");
  // No watch may take up another's outputs, nor its own; the watches there are were checked
  // against each other when they were added.
  auto feeds = [this](const QString& AOutput, const TWatchSettings& AWatch) {
    return tr("输出文件夹“%1”在监视的文件夹“%2”之内：输出会被当作新文件再转换。")
        .arg(AOutput, AWatch.Folder);
  };
  // Checks run in this order: the new watch taking its own outputs, then each existing watch
  // taking the new outputs, then the new watch taking an existing watch's outputs. Only after all
  // of these does the exact-duplicate check run. A watch of the same folder and output folder with
  // a different format is allowed.
  if (TakesFrom(ASettings, output))
    return feeds(output, ASettings);
  for (const TWatch& watch : FWatches) {
    if (TakesFrom(watch.Settings, output))
      return feeds(output, watch.Settings);
    if (const QString other = OutputFolder(watch.Settings);
        !other.isEmpty() && TakesFrom(ASettings, other))
      return feeds(other, ASettings);
  }
  for (const TWatch& watch : FWatches)
    if (watch.Settings.Folder == ASettings.Folder && OutputFolder(watch.Settings) == output &&
        watch.Settings.Choices.Format == ASettings.Choices.Format)
      return tr("已经在用同样的格式和输出文件夹监视“%1”").arg(ASettings.Folder);
  return QString();
}

bool TWatchedFolders::Add(const TWatchSettings& ASettings, QString& AError) {
  AError = Conflict(ASettings);
  if (!AError.isEmpty())
    return false;
  TWatch watch;
  watch.Id = FNextId++;
  watch.Settings = ASettings;
  // Only whole files are converted, so any clip and start or end times from the dialog are
  // cleared.
  watch.Settings.Choices.CutClip = false;
  watch.Settings.Choices.StartTime = NoStartTime;
  watch.Settings.Choices.EndTime = NoEndTime;
  watch.Settings.Choices.FirstPTS = NoStartTime;
  watch.Settings.Choices.Overwrite = false;
  // As the dialog writes a folder: its names are the folder's followed by the file's.
  std::string& out = watch.Settings.Choices.OutPath;
  if (out != SameAsInput && !out.empty() && out.back() != '/')
    out += '/';
  // The watch is kept only when it has started, so a failed Add leaves FWatches, the saved
  // settings and Changed untouched.
  if (!Start(watch, AError))
    return false;
  FWatches.push_back(std::move(watch));
  Save();
  emit Changed();
  return true;
}

bool TWatchedFolders::Start(TWatch& AWatch, QString& AError) {
  TFolderWatchOptions options;
  options.Folder = AWatch.Settings.Folder.toStdString();
  options.Recursive = AWatch.Settings.Recursive;
  options.Settle = FSettle;
  for (const QString& extension : FExtensions)
    options.Extensions.push_back(extension.toStdString());
  auto runner = std::make_unique<TRunner>();
  // The watcher's constructor reports a refusal by throwing. Its text becomes AError, and the
  // runner, with no thread yet, is dropped.
  try {
    runner->Watch = std::make_unique<TFolderWatch>(options);
  } catch (const std::exception& e) {
    AError = QString::fromUtf8(e.what());
    return false;
  }
  runner->Id = AWatch.Id;
  TRunner* r = runner.get();
  r->Thread = std::thread([this, r] {
    while (!r->Stop.load()) {
      // The one-second timeout limits how long Stop can go unnoticed if Interrupt does not wake
      // the wait.
      const std::vector<std::string> files = r->Watch->Wait(std::chrono::seconds(1));
      // Rechecked after the wait, so files found while the watch was being stopped are not handed
      // over.
      if (r->Stop.load())
        break;
      if (!files.empty()) {
        QStringList paths;
        for (const std::string& file : files)
          paths << QString::fromStdString(file);
        // Queued to this object: dropped when it is gone, ignored when the watch is.
        QMetaObject::invokeMethod(
            this, [this, id = r->Id, paths] { emit Ready(id, paths); }, Qt::QueuedConnection);
      }
      // Ended runs on the main thread and erases this runner, joining this thread. The thread has
      // already broken out of the loop by then, so the join does not wait on the loop.
      if (r->Watch->Ended()) {
        const QString reason = QString::fromStdString(r->Watch->Reason());
        QMetaObject::invokeMethod(
            this, [this, id = r->Id, reason] { Ended(id, reason); }, Qt::QueuedConnection);
        break;
      }
    }
  });
  FRunners.push_back(std::move(runner));
  AWatch.Active = true;
  AWatch.Reason.clear();
  return true;
}

void TWatchedFolders::Ended(quint64 AId, const QString& AReason) {
  TWatch* watch = Find(AId);
  // Null when the watch was removed before the queued call arrived.
  if (!watch)
    return;
  watch->Active = false;
  // The common case in the window's words; the others (a limit of the system) as the watch says.
  watch->Reason = QFileInfo(watch->Settings.Folder).isDir()
                      ? AReason
                      : tr("文件夹“%1”已被删除或移走").arg(watch->Settings.Folder);
  std::erase_if(FRunners, [AId](const auto& ARunner) { return ARunner->Id == AId; });
  emit Changed();
}

void TWatchedFolders::Remove(quint64 AId) {
  // The runner is erased first, so the thread is stopped and joined before its watch entry goes.
  std::erase_if(FRunners, [AId](const auto& ARunner) { return ARunner->Id == AId; });
  std::erase_if(FWatches, [AId](const TWatch& AWatch) { return AWatch.Id == AId; });
  Save();
  emit Changed();
}

void TWatchedFolders::Save() const {
  QSettings settings;
  // Removing the group first ensures that a shorter list leaves no entries from an earlier, longer
  // one.
  settings.remove(GroupKey);
  settings.beginWriteArray(GroupKey, static_cast<int>(FWatches.size()));
  for (size_t i = 0; i < FWatches.size(); ++i) {
    settings.setArrayIndex(static_cast<int>(i));
    settings.setValue(QStringLiteral("folder"), FWatches[i].Settings.Folder);
    settings.setValue(QStringLiteral("recursive"), FWatches[i].Settings.Recursive);
    WriteOptionChoices(settings, FWatches[i].Settings.Choices);
  }
  settings.endArray();
}

void TWatchedFolders::Restore() {
  QSettings settings;
  // Everything is read and the array closed before any watch starts.
  const int count = settings.beginReadArray(GroupKey);
  std::vector<TWatchSettings> stored;
  for (int i = 0; i < count; ++i) {
    settings.setArrayIndex(i);
    TWatchSettings watch;
    watch.Folder = settings.value(QStringLiteral("folder")).toString();
    watch.Recursive = settings.value(QStringLiteral("recursive")).toBool();
    watch.Choices = ReadOptionChoices(settings);
    // The output folder as chosen, also when it is not there (yet): it is made for the first
    // output, and never replaced by the source's folder, which would feed the watch its outputs.
    watch.Choices.OutPath =
        settings.value(QStringLiteral("options/outPath")).toString().toStdString();
    stored.push_back(std::move(watch));
  }
  settings.endArray();
  for (TWatchSettings& settingsOfWatch : stored) {
    TWatch watch;
    watch.Id = FNextId++;
    watch.Settings = std::move(settingsOfWatch);
    QString error;
    // A stored watch that cannot run is still listed, inactive, with its reason. It stays there
    // until Remove drops it, and it is saved again by the next Save.
    if (!QFileInfo(watch.Settings.Folder).isDir())
      watch.Reason = tr("文件夹“%1”不存在").arg(watch.Settings.Folder);
    else if (!Start(watch, error))
      watch.Reason = error;
    FWatches.push_back(std::move(watch));
  }
  emit Changed();
}
