// The main window of the converter: the task list with its batch commands, the log pane, and the
// three components it owns (encoder, decoder, logger). Main thread only, except the hook handlers,
// which run in conversion threads and touch nothing but the picture or sound they are given.
#pragma once

#include "DemoEffects.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLog.h"

#include <QMessageBox>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QAction;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QUrl;
class TfrmOption;

// What the settings step yields for one source.
struct TTaskChoice {
  TInputOptions Input;
  TOutputOptions Output;
  bool ApplyToRest = false;
};

class TfrmConverter : public QWidget {
  Q_OBJECT

public:
  explicit TfrmConverter(QWidget* AParent = nullptr);
  ~TfrmConverter() override;

  // ---- controls (named as the handlers know them) ----
  QWidget* Panel2;
  QLabel* Image1;
  QLabel* Label3;
  QWidget* Panel1;
  QPushButton* btnAdd;
  QPushButton* btnRemove;
  QPushButton* btnClear;
  QPushButton* btnStart;
  QPushButton* btnStop;
  QPushButton* btnPause;
  QPushButton* btnResume;
  QPushButton* btnExit;
  QCheckBox* chkThreadMode;
  QLabel* Label1;
  QLineEdit* edtTasksCount;
  QCheckBox* chkPreview;
  QTableWidget* lvFiles;
  QPlainTextEdit* mmoLog;
  QLabel* Image2;
  QLabel* Label2;
  QGroupBox* grpLogLevel;
  QButtonGroup* grpLogLevelItems;
  QGroupBox* grpPriority;
  QButtonGroup* grpPriorityItems;
  QMenu* PopupMenu1;
  QAction* mnuAdd;
  QAction* mnuRemove;
  QAction* mnuClear;
  QAction* mnuPlay;
  QAction* mnuOpenFolder;
  QAction* mnuCopyCommand;

  // The open dialog's filter; its groups match names in any letter case.
  static QString OpenFilter();
  // The extensions of the first filter group, lower case: what a dropped folder contributes.
  static const QStringList& MediaExtensions();

  // ---- seams: what talks to the user or the system (tests replace them) ----
  // The open dialog: the chosen files, empty when cancelled.
  std::function<QStringList()> OpenFiles;
  // The settings dialog for a source opened in ADecoder, with ARemaining further sources waiting;
  // false when it is cancelled.
  std::function<bool(TVAVavuvur* ADecoder, int ARemaining, TTaskChoice& AChoice)> ChooseOptions;
  // The last confirmed choices (the clip excluded) for another source opened in ADecoder.
  std::function<std::pair<TInputOptions, TOutputOptions>(TVAVavuvur* ADecoder)> ChooseOptionsFor;
  std::function<void(QMessageBox::Icon AIcon, const QString& AText)> ShowMessage;
  std::function<bool(const QUrl& AUrl)> OpenUrl;
  // Loads the media libraries from APath (empty: the system's); false with the loader's message.
  std::function<bool(const std::string& APath, std::string& AErrMsg)> LoadLibraries;

  // ---- the components ----
  TZIRuvavuv& Encoder() { return *ZIRuvavuv; }
  TVAVavuvur& Decoder() { return *VAVavuvur; }

  // Row i, entry i of both lists and task i of the encoder describe the same task.
  const QStringList& FolderList() const { return FFolderList; }
  const QStringList& OutFileList() const { return FOutFileList; }
  bool Playable(int AIndex) const;

  // Adds sources as the open dialog would, after the first-add library load; folders add the
  // media files under them (outputs mirror their sub-folders). Refused while "添加" is disabled.
  void AddFiles(const QStringList& APaths);
  // The ffbatch command that runs row ARow's task, quoted for a POSIX shell.
  QString CommandLine(int ARow) const;
  // Appends the log lines still waiting for the next event-loop turn.
  void FlushLog();
  QString LogText();

public slots:
  void btnAddClick();
  void btnRemoveClick();
  void btnClearClick();
  void btnStartClick();
  void btnStopClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnExitClick();
  void chkPreviewClick();
  void PopupMenu1Popup();
  void mnuPlayClick();
  void mnuOpenFolderClick();
  void mnuCopyCommandClick();
  void grpLogLevelClick();

protected:
  void closeEvent(QCloseEvent* AEvent) override;
  void dragEnterEvent(QDragEnterEvent* AEvent) override;
  void dropEvent(QDropEvent* AEvent) override;

private:
  // A source waiting to become a task; ARelDir is its sub-folder under a dropped folder.
  struct TSource {
    QString Path;
    QString RelDir;
  };

  void BuildControls();
  void WireComponents();
  bool EnsureLibraries();
  void AddSources(const std::vector<TSource>& ASources);
  // Opens one source, asks for (or computes) its choices and adds the task; false stops the add.
  bool AddOne(const TSource& ASource, int ARemaining, std::unique_ptr<TTaskChoice>& AShared);
  bool AddTask(const TSource& ASource, TInputOptions AInput, TOutputOptions AOutput);
  void SetListButtons(bool AHasRows);
  void Log(const QString& ALine);
  void LogBlock(const QString& AText);
  int TargetIndex() const;
  int SelectedRow() const;
  bool ThreadModeOff() const;
  void RepaintList();
  void ShowNotice(QMessageBox::Icon AIcon, const QString& AText);

  void ZIRuvavuvProgress(PProgressInfo AProgressInfo);
  void ZIRuvavuvTerminate(const TTerminateInfo& AInfo);
  void ZERararuLog(const std::string& AMsg);

  std::unique_ptr<TZERararu> ZERararu;
  std::unique_ptr<TZIRuvavuv> ZIRuvavuv;
  std::unique_ptr<TVAVavuvur> VAVavuvur;
  TfrmOption* FOptionForm = nullptr; // owned through Qt parenting
  TDemoEffects FEffects;

  QStringList FFolderList;
  QStringList FOutFileList;
  std::vector<bool> FPlayable; // the "object" of each FOutFileList entry
  bool FLibLoaded = false;
  bool FBatchInMainThread = false;
  // Set when the window goes away: the handlers then do nothing, whichever thread calls them.
  std::atomic<bool> FClosing{false};

  QStringList FPendingLog;
  bool FLogFlushQueued = false;
};
