/*
 * Converts task rows to JSON objects and back, writes the list whole through QSaveFile, reads it
 * back, and runs a writer thread. The window hands rows to Write, which keeps only the newest list
 * in FPending under FLock. Run takes that list, writes it outside the lock and records how long it
 * took, and NextWriteDelayMs turns that time into the pause before the next hand-over. Flush waits
 * until nothing is pending or being written, and the destructor stops the thread only after the
 * pending list is on disk.
 */
#include "SavedList.h"

#include "FFLog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace {

// The order follows TTaskState's values: a state is stored by indexing this array and read back by
// its position.
const char* const StateNames[] = {"queued", "running", "finished", "finished-with-errors",
                                  "failed", "stopped"};

QString Q(const std::string& AText) {
  return QString::fromStdString(AText);
}

std::string S(const QJsonValue& AValue) {
  return AValue.toString().toStdString();
}

QJsonObject RowToJson(const TTaskRow& ARow) {
  QJsonObject o;
  o["source"] = ARow.Source;
  o["output"] = ARow.OutputFile;
  o["inputOptions"] = Q(ARow.Input.Options);
  o["inputPresets"] = Q(ARow.Input.Presets);
  o["outputOptions"] = Q(ARow.Output.Options);
  o["outputPresets"] = Q(ARow.Output.Presets);
  QJsonObject hooks;
  hooks["audioInput"] = ARow.Output.AudioInputHook;
  hooks["audioOutput"] = ARow.Output.AudioOutputHook;
  hooks["videoInput"] = ARow.Output.VideoInputHook;
  hooks["videoOutput"] = ARow.Output.VideoOutputHook;
  hooks["videoBitsPixel"] = ARow.Output.VideoHookBitsPixel;
  hooks["frameInput"] = ARow.Output.FrameInputHook;
  hooks["frameOutput"] = ARow.Output.FrameOutputHook;
  o["hooks"] = hooks;
  o["smartCut"] = ARow.Output.SmartCut;
  o["staging"] = static_cast<int>(ARow.Output.Staging);
  o["nameBase"] = Q(ARow.Name.Base);
  o["nameExtension"] = Q(ARow.Name.Extension);
  o["overwrite"] = ARow.Overwrite;
  o["duration"] = static_cast<double>(ARow.Duration);
  o["size"] = static_cast<double>(ARow.SourceSize);
  o["state"] = QString::fromLatin1(StateNames[static_cast<int>(ARow.State)]);
  o["detail"] = ARow.Detail;
  o["started"] = ARow.Started;
  return o;
}

// Missing keys give false, empty text, 32 bits a pixel, a duration of -1, a size of 0 and
// TTaskRow's default state. The two file names are rebuilt from source and output rather than
// stored.
TTaskRow RowFromJson(const QJsonObject& AObject) {
  TTaskRow row;
  row.Source = AObject["source"].toString();
  row.OutputFile = AObject["output"].toString();
  row.Input.FileName = row.Source.toStdString();
  row.Input.Options = S(AObject["inputOptions"]);
  row.Input.Presets = S(AObject["inputPresets"]);
  row.Output.FileName = row.OutputFile.toStdString();
  row.Output.Options = S(AObject["outputOptions"]);
  row.Output.Presets = S(AObject["outputPresets"]);
  const QJsonObject hooks = AObject["hooks"].toObject();
  row.Output.AudioInputHook = hooks["audioInput"].toBool();
  row.Output.AudioOutputHook = hooks["audioOutput"].toBool();
  row.Output.VideoInputHook = hooks["videoInput"].toBool();
  row.Output.VideoOutputHook = hooks["videoOutput"].toBool();
  row.Output.VideoHookBitsPixel = hooks["videoBitsPixel"].toInt(32);
  row.Output.FrameInputHook = hooks["frameInput"].toBool();
  row.Output.FrameOutputHook = hooks["frameOutput"].toBool();
  // Lists written before the cut without re-encoding existed have no such key: false.
  row.Output.SmartCut = AObject["smartCut"].toBool();
  // A watched folder's rows reach their output's name only when it is whole.
  switch (AObject["staging"].toInt()) {
  case static_cast<int>(TOutputStaging::Staged):
    row.Output.Staging = TOutputStaging::Staged;
    break;
  case static_cast<int>(TOutputStaging::StagedKeep):
    row.Output.Staging = TOutputStaging::StagedKeep;
    break;
  // A missing staging key or any other number falls back to Direct.
  default:
    row.Output.Staging = TOutputStaging::Direct;
  }
  row.Name.Base = S(AObject["nameBase"]);
  row.Name.Extension = S(AObject["nameExtension"]);
  row.Overwrite = AObject["overwrite"].toBool();
  row.Duration = static_cast<int64_t>(AObject["duration"].toDouble(-1));
  row.SourceSize = static_cast<int64_t>(AObject["size"].toDouble(0));
  const QString state = AObject["state"].toString();
  for (int i = 0; i < static_cast<int>(std::size(StateNames)); ++i)
    if (state == QLatin1String(StateNames[i]))
      row.State = static_cast<TTaskState>(i);
  row.Detail = AObject["detail"].toString();
  row.Started = AObject["started"].toBool();
  return row;
}

} // namespace

QString SavedListFile() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
      .filePath(QStringLiteral("tasks.json"));
}

bool WriteSavedList(const QString& APath, const std::vector<TTaskRow>& ARows, QString& AError) {
  QDir().mkpath(QFileInfo(APath).absolutePath());
  // Written beside the old list and renamed over it once complete and on disk. One row at a
  // time, one a line: a long list is never held twice in memory.
  QSaveFile file(APath);
  bool ok = file.open(QIODevice::WriteOnly) && file.write("{\"version\":1,\"tasks\":[\n") >= 0;
  for (size_t i = 0; ok && i < ARows.size(); ++i)
    ok = file.write(QJsonDocument(RowToJson(ARows[i])).toJson(QJsonDocument::Compact)) >= 0 &&
         file.write(i + 1 < ARows.size() ? ",\n" : "\n") >= 0;
  // After a failed write, commit is skipped and QSaveFile discards its temporary file.
  ok = ok && file.write("]}\n") >= 0 && file.commit();
  if (!ok)
    AError = file.errorString();
  return ok;
}

std::vector<TTaskRow> ReadSavedList(const QString& APath) {
  std::vector<TTaskRow> rows;
  QFile file(APath);
  if (!file.open(QIODevice::ReadOnly))
    return rows;
  // Malformed JSON gives a null document, hence no rows. The version is not checked.
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  for (const QJsonValue& value : document.object()["tasks"].toArray())
    if (value.isObject()) {
      TTaskRow row = RowFromJson(value.toObject());
      if (!row.Source.isEmpty() && !row.OutputFile.isEmpty())
        rows.push_back(std::move(row));
    }
  return rows;
}

// FThread is declared last, so Run starts only once every member it touches is built.
TSavedListWriter::TSavedListWriter(QString APath)
    : FPath(std::move(APath)), FThread([this] { Run(); }) {}

TSavedListWriter::~TSavedListWriter() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  FChanged.notify_all();
  FThread.join();
}

// A list not yet taken by the thread is replaced, not queued.
void TSavedListWriter::Write(std::vector<TTaskRow> ARows) {
  {
    std::lock_guard lock(FLock);
    FPending = std::move(ARows);
  }
  FChanged.notify_all();
}

void TSavedListWriter::Flush() {
  std::unique_lock lock(FLock);
  // FWriting covers the list already taken out of FPending but not yet on disk.
  FChanged.wait(lock, [this] { return !FPending && !FWriting; });
}

int TSavedListWriter::NextWriteDelayMs() const {
  // E.g. a 120 ms write gives 1200 ms, a 30 ms one the floor of 500, and a 10 s one the ceiling of
  // 60000.
  return static_cast<int>(std::clamp<int64_t>(10 * FLastWriteMs.load(), 500, 60000));
}

void TSavedListWriter::Run() {
  std::unique_lock lock(FLock);
  while (true) {
    FChanged.wait(lock, [this] { return FPending || FStop; });
    // FPending is checked before FStop, so a stop still lets the last pending list be written.
    if (!FPending)
      return;
    std::vector<TTaskRow> rows = std::move(*FPending);
    FPending.reset();
    FWriting = true;
    // The lock is released for the write so Write and Flush never wait on the disk.
    lock.unlock();
    QString error;
    QElapsedTimer took;
    took.start();
    const bool written = WriteSavedList(FPath, rows, error);
    FLastWriteMs.store(took.elapsed());
    if (!written)
      GlobalLogger()->Log(nullptr, llError, "Cannot save the task list to %s: %s",
                          FPath.toUtf8().constData(), error.toUtf8().constData());
    // Frees the rows' contents before the lock is retaken, rather than at the end of the iteration
    // while the lock is held.
    rows.clear();
    lock.lock();
    FWriting = false;
    // Wakes Flush as well as the loop's own wait, since both wait on this condition.
    FChanged.notify_all();
  }
}
