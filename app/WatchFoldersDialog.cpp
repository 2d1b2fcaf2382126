/*
 * Lists the watches of a shared TWatchedFolders, one row each, and lets the user add or stop one.
 * Adding is handed to OnAdd with the state of the sub-folder box; stopping calls Remove with the
 * watch's Id. Each Changed signal rebuilds every row through Refresh. Refresh keeps the selection
 * on the same watch by the Id stored in its folder cell, not by row number, because rows shift
 * when a watch goes. The dialog holds a reference to the watches, not a copy.
 */
#include "WatchFoldersDialog.h"

#include "WatchedFolders.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The order matches the header labels and the cells array in Refresh. ColumnCount comes last, so
// it equals the number of columns, 4.
enum TColumn { ColFolder, ColFormat, ColOutput, ColState, ColumnCount };

} // namespace

TfrmWatchFolders::TfrmWatchFolders(TWatchedFolders& AWatches, QWidget* AParent)
    : QDialog(AParent), FWatches(AWatches) {
  setObjectName(QStringLiteral("frmWatchFolders"));
  setWindowTitle(tr("监视文件夹"));
  auto* intro = new QLabel(tr("放入监视的文件夹的文件，写完并且停止变化以后，按该文件夹的设置加入"
                              "列表并自动开始转换。输出只在完整时才出现在它的名字下；已有输出的"
                              "文件不再转换。"),
                           this);
  intro->setWordWrap(true);

  tblWatches = new QTableWidget(0, ColumnCount, this);
  tblWatches->setObjectName(QStringLiteral("tblWatches"));
  tblWatches->setHorizontalHeaderLabels({tr("文件夹"), tr("格式"), tr("输出到"), tr("状态")});
  tblWatches->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblWatches->setSelectionMode(QAbstractItemView::SingleSelection);
  tblWatches->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblWatches->verticalHeader()->hide();
  tblWatches->horizontalHeader()->setStretchLastSection(true);
  tblWatches->setWordWrap(false);

  chkRecursive = new QCheckBox(tr("包括子文件夹"), this);
  chkRecursive->setObjectName(QStringLiteral("chkRecursive"));
  btnAddWatch = new QPushButton(tr("添加…"), this);
  btnAddWatch->setObjectName(QStringLiteral("btnAddWatch"));
  btnStopWatch = new QPushButton(tr("停止监视"), this);
  btnStopWatch->setObjectName(QStringLiteral("btnStopWatch"));
  btnClose = new QPushButton(tr("关闭"), this);
  btnClose->setObjectName(QStringLiteral("btnClose"));
  // With autoDefault off, no button becomes the dialog's default, so Enter does not press 添加… or
  // 停止监视.
  for (QPushButton* button : {btnAddWatch, btnStopWatch, btnClose})
    button->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(chkRecursive);
  buttons->addWidget(btnAddWatch);
  buttons->addStretch(1);
  buttons->addWidget(btnStopWatch);
  buttons->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addWidget(tblWatches, 1);
  layout->addLayout(buttons);
  resize(900, 340);

  // When OnAdd is unset, the add button does nothing.
  connect(btnAddWatch, &QPushButton::clicked, this, [this] {
    if (OnAdd)
      OnAdd(chkRecursive->isChecked());
  });
  connect(btnStopWatch, &QPushButton::clicked, this, &TfrmWatchFolders::btnStopWatchClick);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
  // Stopping is possible only while a row is selected.
  connect(tblWatches, &QTableWidget::itemSelectionChanged, this,
          [this] { btnStopWatch->setEnabled(!tblWatches->selectedItems().isEmpty()); });
  connect(&FWatches, &TWatchedFolders::Changed, this, &TfrmWatchFolders::Refresh);
  Refresh();
}

void TfrmWatchFolders::Refresh() {
  // The selected watch is read before the rows are rebuilt below. Its Id, or 0 when no row is
  // current or the row has no folder cell, finds the same watch afterwards.
  const int selected = tblWatches->currentRow();
  const quint64 selectedId =
      selected >= 0 && tblWatches->item(selected, ColFolder)
          ? tblWatches->item(selected, ColFolder)->data(Qt::UserRole).toULongLong()
          : 0;
  const auto& watches = FWatches.Watches();
  tblWatches->setRowCount(static_cast<int>(watches.size()));
  int reselect = -1;
  for (int row = 0; row < static_cast<int>(watches.size()); ++row) {
    const TWatchedFolders::TWatch& watch = watches[row];
    const TOptionChoices& choices = watch.Settings.Choices;
    QString folder = watch.Settings.Folder;
    if (watch.Settings.Recursive)
      folder += tr("（含子文件夹）");
    // A format index outside FormatCaptions gives an empty format cell.
    const QString format =
        choices.Format >= 0 && choices.Format < static_cast<int>(FormatCaptions.size())
            ? QString::fromLatin1(FormatCaptions[choices.Format])
            : QString();
    const QString counts = tr("已加入 %1，已有输出 %2，无法加入 %3")
                               .arg(watch.Added)
                               .arg(watch.Skipped)
                               .arg(watch.Refused);
    // An active watch shows its counts; an ended one shows its reason first, then the counts.
    const QString state = watch.Active ? tr("监视中；%1").arg(counts)
                                       : tr("已结束：%1；%2").arg(watch.Reason, counts);
    const QString cells[ColumnCount] = {folder, format, QString::fromStdString(choices.OutPath),
                                        state};
    // Every cell gets a new item with its full text as the tooltip, so text cut off by a narrow
    // column can still be read.
    for (int col = 0; col < ColumnCount; ++col) {
      auto* item = new QTableWidgetItem(cells[col]);
      item->setToolTip(cells[col]);
      if (col == ColFolder)
        item->setData(Qt::UserRole, QVariant::fromValue(watch.Id));
      // An ended watch is drawn in red across all its cells.
      if (!watch.Active)
        item->setForeground(QColor(0xa0, 0x20, 0x20));
      tblWatches->setItem(row, col, item);
    }
    if (watch.Id == selectedId)
      reselect = row;
  }
  tblWatches->resizeColumnsToContents();
  // If the selected watch is gone, nothing is selected and the stop button is disabled below.
  if (reselect >= 0)
    tblWatches->selectRow(reselect);
  else
    tblWatches->clearSelection();
  btnStopWatch->setEnabled(reselect >= 0);
}

void TfrmWatchFolders::btnStopWatchClick() {
  const int row = tblWatches->currentRow();
  // The enabled check skips a click when a row is current but nothing is selected, as after
  // clearSelection.
  if (row < 0 || !btnStopWatch->isEnabled() || !tblWatches->item(row, ColFolder))
    return;
  // The watch is removed by its Id, read from the folder cell.
  FWatches.Remove(tblWatches->item(row, ColFolder)->data(Qt::UserRole).toULongLong());
}
