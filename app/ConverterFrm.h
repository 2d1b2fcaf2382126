// The main window of the converter: the task list with its batch commands, the log pane, and the
// three components it owns (encoder, decoder, logger). Main thread only, except the hook handlers,
// which run in conversion threads and touch nothing but the picture or sound they are given.
//
// The list holds rows, not tasks: a row keeps what the list shows and the option records. The
// batch control (BatchControl.h) runs them, handing the encoder the tasks of a part of the list at
// a time, and tells the window what to show; the window's commands are handed to it
// (ConverterRun.cpp). Adding works a slice at a time (ConverterAdd.cpp), so neither a long list
// nor a large folder holds up the window or keeps files open.
#pragma once

#include "BatchControl.h"
#include "DemoEffects.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLog.h"
#include "SourceScan.h"
#include "TaskList.h"

#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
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
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableView;
class QUrl;
class TfrmOption;
class TPreviewWindows;
class TWatchedFolders;
class TSavedListWriter;

// What the settings step yields for one source.
struct TTaskChoice {
  TInputOptions Input;
  TOutputOptions Output;
  bool ApplyToRest = false;
  // How to name the output; with an empty Base, Output.FileName is taken as it is.
  TOutputName Name;
  bool Overwrite = false;
  // The dialog's controls as they stood (what a watched folder keeps for its files).
  TOptionChoices Choices;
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
  QTableView* lvFiles;
  QPlainTextEdit* mmoLog;
  // The list above, the log below; the border between them can be moved.
  QSplitter* splMain;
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
  // The status area: what adding or the batch is doing, and "取消" while files are being added.
  QWidget* pnlStatus;
  QLabel* lblStatus;
  QProgressBar* prgStatus;
  QPushButton* btnCancelAdd;
  // "监视文件夹…", with the number of folders watched.
  QPushButton* btnWatch;
  QAction* mnuWatch;

  // The open dialog's filter; its groups match names in any letter case.
  static QString OpenFilter();
  // The extensions of the first filter group, lower case: what a dropped folder contributes.
  static const QStringList& MediaExtensions();

  // ---- seams: what talks to the user or the system (tests replace them) ----
  // The open dialog, starting in AFolder: the chosen files, empty when cancelled.
  std::function<QStringList(const QString& AFolder)> OpenFiles;
  // The settings dialog for a source opened in ADecoder, with ARemaining further sources waiting;
  // false when it is cancelled.
  std::function<bool(TVAVavuvur* ADecoder, int ARemaining, TTaskChoice& AChoice)> ChooseOptions;
  // The last confirmed choices (the clip excluded) for another source opened in ADecoder.
  std::function<TTaskChoice(TVAVavuvur* ADecoder)> ChooseOptionsFor;
  std::function<void(QMessageBox::Icon AIcon, const QString& AText)> ShowMessage;
  // A yes/no question; true for yes.
  std::function<bool(const QString& AText)> Ask;
  std::function<bool(const QUrl& AUrl)> OpenUrl;
  // The folder browser for a folder to watch, starting in AFolder: empty when cancelled.
  std::function<QString(const QString& AFolder)> ChooseFolder;
  // Loads the media libraries from APath (empty: the system's); false with the loader's message.
  std::function<bool(const std::string& APath, std::string& AErrMsg)> LoadLibraries;

  // ---- the components ----
  TZIRuvavuv& Encoder() { return *ZIRuvavuv; }
  TVAVavuvur& Decoder() { return *VAVavuvur; }
  TTaskListModel& Tasks() { return *FTasks; }

  // The output folder and the output of every row, in list order.
  QStringList FolderList() const;
  QStringList OutFileList() const;
  bool Playable(int ARow) const;

  // Adds sources as the open dialog would, after the first-add library load; folders add the
  // media files under them (outputs mirror their sub-folders). Refused while "添加" is disabled.
  // The files are added over the next turns of the event loop (Adding() until then).
  void AddFiles(const QStringList& APaths);
  bool Adding() const { return FAdd != nullptr; }
  void CancelAdding();
  // A batch is under way (from "开始" to its end).
  bool Running() const { return FBatch->Running(); }
  // The ffbatch command that runs row ARow's task, quoted for a POSIX shell; a cut without
  // re-encoding asks for it with ffbatch's --smart-cut.
  QString CommandLine(int ARow) const;
  // Appends the log lines still on their way (the window's own lines travel with the logger's,
  // so they keep their order).
  void FlushLog();
  QString LogText();

  // ---- watched folders (ConverterWatch.cpp) ----
  // A file put into a watched folder becomes a row once it is whole, converted with the folder's
  // settings into a folder outside every watched one, and starts by itself: the batch takes it up
  // when it runs, or one is started for it. A file whose output is there already is skipped, so
  // a restart converts nothing twice; the output reaches its name only when complete.
  TWatchedFolders& WatchedFolders() { return *FWatches; }
  // The watches remembered from the last run, started again (after the kept list's offer).
  void RestoreWatches();
  // Asks for a folder, a file of it (or one like those to come) for the settings dialog, and the
  // settings; then watches the folder. ARecursive: its sub-folders too.
  void AddWatch(bool ARecursive);
  // Files of watch AId that became ready, as the watch hands them over.
  void WatchFilesReady(quint64 AId, const QStringList& AFiles);
  // Files handed over and not yet rows (they wait while the list is added to or the batch stops).
  int WatchFilesWaiting() const { return static_cast<int>(FWatchQueue.size()); }

  // The list kept between runs, and the offer to take up the rows that had not finished.
  static QString SavedListPath();
  // Hands the list to its writer (a thread); FlushList returns when it is on disk.
  void SaveList();
  void FlushList();
  void OfferRestore();

signals:
  // The batch has ended (after its last task and the list's update).
  void BatchEnded();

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
  // "监视文件夹…": the watches, with the commands to add and stop them.
  void mnuWatchClick();

protected:
  void closeEvent(QCloseEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void dragEnterEvent(QDragEnterEvent* AEvent) override;
  void dropEvent(QDropEvent* AEvent) override;

private:
  // ---- adding (ConverterAdd.cpp) ----
  struct TAddJob {
    std::unique_ptr<TSourceScanner> Scanner; // until the folders are expanded
    std::vector<TSource> Sources;
    size_t Next = 0;
    // The choices of the first source, for the others ("应用到其余").
    std::unique_ptr<TTaskChoice> Shared;
    bool Cancelled = false;
    bool InSlice = false;
    // The sources refused, with the reason.
    std::vector<std::pair<QString, QString>> Refused;
  };
  bool EnsureLibraries();
  void StartAdding(const QStringList& APaths);
  void AddSlice();
  void EndAdding();
  // Opens one source, asks for (or computes) its choices and checks the task; false stops the add.
  bool AddOne(const TSource& ASource, int ARemaining);
  // AEngineCheck false leaves the engine's checks to the run (the encoder is busy with a batch).
  bool AddTask(const TSource& ASource, TTaskChoice AChoice, bool AEngineCheck = true);
  // Logs why a source is not added, for the box at the end of the add.
  void Refuse(const QString& ASource, const QString& APrefix, const QString& AReason);
  // The engine's checks of a task's options, without opening its output.
  bool CheckTask(const TInputOptions& AInput, const TOutputOptions& AOutput);
  // What decides the checks' outcome for the source open in the decoder; empty when unknown.
  std::string CheckKey(const TInputOptions& AInput, const TOutputOptions& AOutput) const;
  // The output's name, after its folder is known: no earlier row's output or source, and no
  // existing file unless overwriting is on.
  std::string OutputName(const TTaskChoice& AChoice, const QString& AFolder) const;
  bool NameTaken(const QString& APath, bool AOverwrite) const;

  // ---- watched folders (ConverterWatch.cpp) ----
  void ProcessWatchQueue();
  // One ready file of a watch: a row, skipped (its output is there) or refused; true for a row.
  bool AddWatched(quint64 AId, const QString& APath);
  void UpdateWatchButton();

  // ---- running (ConverterRun.cpp) ----
  // What 开始 does (and a watch that has rows to run): false when nothing started.
  bool StartBatch();
  // What the batch tells the window to show or do.
  void WireBatch();
  // One warning box for the rows a batch could not convert, after it has ended: the file and why
  // for one, the files for several.
  void ReportFailures(const std::vector<TBatchFailure>& AFailures);
  void ShowFailures(const std::vector<TBatchFailure>& AFailures);

  // ---- log ----
  void ZERararuLog(const TLogInfo& ALine);
  void Log(const QString& ALine);
  void Log(const QStringList& ALines);
  void LogBlock(const QString& AText);
  void AppendLog(const QStringList& ALines);

  // The controls, a part of the window at a time, top to bottom.
  void BuildControls();
  QWidget* BuildBanner();
  QWidget* BuildToolBar();
  QWidget* BuildListAndLog();
  QWidget* BuildStatusArea();
  void BuildHiddenGroups();
  void BuildPopupMenu();
  void ConnectControls();
  void WireComponents();
  void SetListButtons(bool AHasRows);
  void SetStatus(const QString& AText, int AValue = -1, int AMaximum = -1);
  int TargetIndex() const;
  int SelectedRow() const;
  bool ThreadModeOff() const;
  void RepaintList();
  void ShowNotice(QMessageBox::Icon AIcon, const QString& AText);
  void ListChanged();
  void LoadSettings();
  void SaveSettings();

  std::unique_ptr<TZERararu> ZERararu;
  // Runs the list; owns the encoder, which ZIRuvavuv names.
  std::unique_ptr<TBatchControl> FBatch;
  TZIRuvavuv* ZIRuvavuv = nullptr;
  std::unique_ptr<TVAVavuvur> VAVavuvur;
  TfrmOption* FOptionForm = nullptr;    // owned through Qt parenting
  TTaskListModel* FTasks = nullptr;     // owned through Qt parenting
  TPreviewWindows* FPreviews = nullptr; // owned through Qt parenting
  TDemoEffects FEffects;
  // A stream that swallows what it is given: the output of the tasks built only to be checked.
  TStreamIO FNullOutput;

  std::unique_ptr<TAddJob> FAdd;
  std::set<std::string> FCheckedKeys; // options and sources of a make that passed the checks
  bool FLibLoaded = false;
  QString FSourceFolder; // where the open dialog starts
  // Set when the window is asked to close: no more boxes or adds (the batch is told by Close).
  bool FClosing = false;
  // The window was asked to close while a batch ran in its thread: it closes when that has ended.
  bool FCloseWhenEnded = false;
  // Set when the window goes away: the handlers then do nothing, whichever thread calls them.
  std::atomic<bool> FDestroying{false};
  bool FSplitMoved = false;
  bool FColumnsMoved = false;
  bool FSizingColumns = false;
  QTimer FSaveTimer;
  // Starts the next slice of an add. A timer, not a queued call: Qt delivers queued calls ahead of
  // timers that came due, so with each slice queuing the next, a due timer (the window's own
  // included) waited for a second slice.
  QTimer FAddTimer;
  std::unique_ptr<TSavedListWriter> FListWriter;

  TWatchedFolders* FWatches = nullptr; // owned through Qt parenting
  struct TWatchFile {
    quint64 Id;
    QString Path;
  };
  std::deque<TWatchFile> FWatchQueue;
  // The next slice of the waiting files; a timer, as for adding.
  QTimer FWatchTimer;
  // The settings of a new watch are being chosen (the decoder shows its sample).
  bool FChoosingWatch = false;
  // A failure box is open; the failures of batches that end meanwhile wait for it to close, so
  // an unattended window never piles box upon box.
  bool FShowingFailures = false;
  std::vector<TBatchFailure> FLaterFailures;

  // The log: the window's own lines are sent through the logger as a numbered marker and
  // appended when the marker comes back, so they stand among the engine's lines in the order
  // they happened.
  TObject FLogMarker;
  uint64_t FLogSeq = 0;
  std::map<uint64_t, QStringList> FLogWaiting;
  QStringList FPendingLog;
  bool FLogFlushQueued = false;
};
