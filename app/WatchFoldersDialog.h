// "监视文件夹": the folders the window watches, what each does with its files and how it stands,
// with the commands to add a watch and to stop one. Main thread only.
#pragma once

#include <QDialog>

#include <functional>

class QCheckBox;
class QPushButton;
class QTableWidget;
class TWatchedFolders;

class TfrmWatchFolders : public QDialog {
  Q_OBJECT

public:
  // Shows AWatches (which must outlive the dialog) and follows their changes.
  explicit TfrmWatchFolders(TWatchedFolders& AWatches, QWidget* AParent = nullptr);

  // "添加…": asks for a folder and the settings for its files (the window does that); the
  // argument is whether sub-folders are watched too.
  std::function<void(bool ARecursive)> OnAdd;

  QTableWidget* tblWatches;
  QCheckBox* chkRecursive;
  QPushButton* btnAddWatch;
  QPushButton* btnStopWatch;
  QPushButton* btnClose;

  // Fills the table from the watches, keeping the selected watch selected.
  void Refresh();
  void btnStopWatchClick();

private:
  TWatchedFolders& FWatches;
};
