// The converter's task list: one row per source, holding only what the list shows and the option
// records the task will be built from. The encoder gets a row's task when the batch reaches it,
// so a row costs no open file and no engine object however long the list is. Main thread only.
#pragma once

#include "FFEncode.h"
#include "OptionStrings.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QString>

#include <cstdint>
#include <vector>

// How a row's task ended; Queued until it has.
enum class TTaskState { Queued, Running, Finished, FinishedWithErrors, Failed, Stopped };

struct TTaskRow {
  QString Source;     // full path
  QString OutputFile; // full path
  TInputOptions Input;
  TOutputOptions Output;
  // The parts the output's name was made of, so a restored row can be named again.
  TOutputName Name;
  bool Overwrite = false;
  int64_t Duration = -1; // microseconds, -1 when unknown
  int64_t SourceSize = 0;
  // Progress columns as shown.
  QString Progress, FPS, Time, OutSize;
  TTaskState State = TTaskState::Queued;
  // What went wrong: while the task runs, its first error line; once it has finished with errors,
  // what its record tells; a failure's whole text.
  QString Detail;
  // The task has met errors (its record's count), so far or in all.
  bool HasErrors = false;
  // The output may be handed to a player: the task ended without a fatal error.
  bool Playable = false;
  // The task has started, so a file at its output is its own work.
  bool Started = false;
};

class TTaskListModel : public QAbstractTableModel {
  Q_OBJECT

public:
  enum TColumn {
    colSource,
    colDuration,
    colSize,
    colOutput,
    colProgress,
    colFPS,
    colTime,
    colOutSize,
    colState,
    ColumnCount
  };

  explicit TTaskListModel(QObject* AParent = nullptr);

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation,
                      int ARole = Qt::DisplayRole) const override;

  int Count() const { return static_cast<int>(FRows.size()); }
  const TTaskRow& Row(int ARow) const { return FRows[ARow]; }
  const std::vector<TTaskRow>& Rows() const { return FRows; }
  void Append(std::vector<TTaskRow>&& ARows);
  void Remove(int ARow);
  // Empties the list and gives its memory back.
  void Clear();
  // Changes a row in place and repaints it.
  template <typename F> void Update(int ARow, F&& AChange) {
    AChange(FRows[ARow]);
    RowChanged(ARow);
  }
  // Repaints a row after a change made through Update.
  void RowChanged(int ARow);

  // Whether a path is some row's output, or some row's source (the comparison is on the cleaned
  // absolute path).
  bool IsOutput(const QString& APath) const { return FOutputs.contains(Key(APath)); }
  bool IsSource(const QString& APath) const { return FSources.contains(Key(APath)); }

  // The state's text in the list: "转换中" ("已暂停" while the batch is paused), "完成",
  // "完成（有错误）", "失败", "已停止", or empty while the row waits.
  static QString StateText(TTaskState AState, bool APaused = false);
  // The batch is paused: running rows say so.
  void SetPaused(bool APaused);
  bool Paused() const { return FPaused; }
  static QString Key(const QString& APath);

private:
  std::vector<TTaskRow> FRows;
  // How many rows name each path: outputs and sources.
  QHash<QString, int> FOutputs;
  QHash<QString, int> FSources;
  bool FPaused = false;
};
