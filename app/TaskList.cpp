/*
 * Serves the task rows to Qt views as a flat table. Beside FRows it counts how many rows name each
 * cleaned absolute output path and source path, so IsOutput and IsSource are hash lookups. Append,
 * Remove and Clear change FRows and those counts together between Qt's begin and end
 * notifications. Update and SetPaused change rows in place and signal dataChanged.
 */
#include "TaskList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

TTaskListModel::TTaskListModel(QObject* AParent) : QAbstractTableModel(AParent) {}

int TTaskListModel::rowCount(const QModelIndex& AParent) const {
  // The table is flat: an item under any valid parent has no rows.
  return AParent.isValid() ? 0 : Count();
}

int TTaskListModel::columnCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : ColumnCount;
}

QString TTaskListModel::StateText(TTaskState AState, bool APaused) {
  switch (AState) {
  case TTaskState::Finished:
    return QCoreApplication::translate("TTaskListModel", "完成");
  case TTaskState::FinishedWithErrors:
    return QCoreApplication::translate("TTaskListModel", "完成（有错误）");
  case TTaskState::Failed:
    return QCoreApplication::translate("TTaskListModel", "失败");
  case TTaskState::Stopped:
    return QCoreApplication::translate("TTaskListModel", "已停止");
  case TTaskState::Running:
    return APaused ? QCoreApplication::translate("TTaskListModel", "已暂停")
                   : QCoreApplication::translate("TTaskListModel", "转换中");
  case TTaskState::Queued:
    break;
  }
  // A queued row shows an empty state cell.
  return QString();
}

QVariant TTaskListModel::data(const QModelIndex& AIndex, int ARole) const {
  // Views may ask for a row after it has been removed; such a row gets an empty value.
  if (!AIndex.isValid() || AIndex.row() >= Count())
    return QVariant();
  const TTaskRow& row = FRows[AIndex.row()];
  if (ARole == Qt::DisplayRole) {
    switch (AIndex.column()) {
    case colSource:
      return QFileInfo(row.Source).fileName();
    case colDuration:
      // Microseconds are shown as whole seconds, cut down: 90,500,000 shows as "90". Both -1 and 0
      // show as unknown.
      return row.Duration > 0 ? QString::number(row.Duration / 1000000) : tr("未知");
    case colSize:
      return QString::number(row.SourceSize);
    case colOutput:
      return QFileInfo(row.OutputFile).fileName();
    case colProgress:
      return row.Progress;
    case colFPS:
      return row.FPS;
    case colTime:
      return row.Time;
    case colOutSize:
      return row.OutSize;
    case colState:
      return StateText(row.State, FPaused);
    default:
      return QVariant();
    }
  }
  if (ARole == Qt::ToolTipRole) {
    // The state's reason on its own column; what the task runs everywhere else.
    if (AIndex.column() == colState)
      return row.Detail.isEmpty() ? QVariant() : QVariant(row.Detail);
    // Source path and input options, a blank line, then the output path and output options.
    QString tip = QStringLiteral("%1\n%2\n\n%3\n%4")
                      .arg(row.Source, QString::fromStdString(row.Input.Options), row.OutputFile,
                           QString::fromStdString(row.Output.Options));
    if (row.Output.SmartCut)
      tip += QLatin1Char('\n') + tr("无损剪切");
    return tip;
  }
  return QVariant();
}

QVariant TTaskListModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
  if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole)
    return QAbstractTableModel::headerData(ASection, AOrientation, ARole);
  switch (ASection) {
  case colSource:
    return tr("源路径");
  case colDuration:
    return tr("总时长");
  case colSize:
    return tr("大小");
  case colOutput:
    return tr("输出路径");
  case colProgress:
    return tr("进度");
  case colFPS:
    return QStringLiteral("FPS");
  case colTime:
    return tr("当前时间戳");
  case colOutSize:
    return tr("输出大小");
  case colState:
    return tr("状态");
  default:
    return QVariant();
  }
}

// Two spellings of one file, such as "a/./b.mp4" and "a/b.mp4", give the same key. A relative path
// is resolved against the current directory.
QString TTaskListModel::Key(const QString& APath) {
  return QDir::cleanPath(QFileInfo(APath).absoluteFilePath());
}

void TTaskListModel::Append(std::vector<TTaskRow>&& ARows) {
  if (ARows.empty())
    return;
  const int first = Count();
  // For 3 new rows after 5 existing ones, the rows inserted are 5 to 7.
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(ARows.size()) - 1);
  for (TTaskRow& row : ARows) {
    // The value is a count, not a flag, so two rows sharing one output keep the path marked until
    // both are gone.
    ++FOutputs[Key(row.OutputFile)];
    ++FSources[Key(row.Source)];
    FRows.push_back(std::move(row));
  }
  endInsertRows();
}

void TTaskListModel::Remove(int ARow) {
  if (ARow < 0 || ARow >= Count())
    return;
  beginRemoveRows(QModelIndex(), ARow, ARow);
  auto forget = [](QHash<QString, int>& AHash, const QString& AKey) {
    // The key is erased once its count reaches zero, because contains() only checks for the key,
    // not its count.
    if (auto at = AHash.find(AKey); at != AHash.end() && --at.value() <= 0)
      AHash.erase(at);
  };
  // The counts are lowered while the row still exists, because its paths are read from it.
  forget(FOutputs, Key(FRows[ARow].OutputFile));
  forget(FSources, Key(FRows[ARow].Source));
  FRows.erase(FRows.begin() + ARow);
  endRemoveRows();
}

void TTaskListModel::Clear() {
  beginResetModel();
  // Swapping with an empty vector gives back the capacity, which clear() would keep.
  std::vector<TTaskRow>().swap(FRows);
  FOutputs = QHash<QString, int>();
  FSources = QHash<QString, int>();
  endResetModel();
}

void TTaskListModel::SetPaused(bool APaused) {
  if (FPaused == APaused)
    return;
  FPaused = APaused;
  // Only the state column can change, since only the text of running rows depends on the pause.
  if (!FRows.empty())
    emit dataChanged(index(0, colState), index(Count() - 1, colState));
}

void TTaskListModel::RowChanged(int ARow) {
  // The whole row is repainted, because the change made through Update may touch any column.
  emit dataChanged(index(ARow, 0), index(ARow, ColumnCount - 1));
}
