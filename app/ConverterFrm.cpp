/*
 * The main converter window: it lists media files with their output settings, runs them as a batch
 * and shows the log beside the list. The constructor creates the task model, the widgets, the
 * components and the batch, then installs callbacks (file and folder pickers, option dialog,
 * message boxes, URL opener, library loader) that the rest of the window calls instead of opening
 * dialogs itself. Every list change goes through ListChanged, which arms a single-shot timer that
 * writes the list through SaveList. The window's own log lines queue behind the logger's lines
 * using numbered markers, and reach the pane once per event-loop turn. FDestroying and FClosing
 * silence callbacks from conversion threads during shutdown, and the destructor releases the parts
 * in a fixed order.
 */
#include "ConverterFrm.h"
#include "ProcessSetup.h"

#include "AppArt.h"
#include "FFUtilsParse.h"
#include "OptionFrm.h"
#include "Platform/FPUMask.h"
#include "Platform/MainThread.h"
#include "PreviewWindows.h"
#include "SavedList.h"
#include "WatchedFolders.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace {

// Upper-case extensions. Patterns and MediaExtensions build both the dialog filters and the
// watched folders' lower-case list from these three arrays, so an entry added here reaches both.
const char* const VideoExts[] = {"3GP", "ASF",  "AVI", "AVM",  "AVS", "DAT", "FLV",
                                 "MKV", "MOV",  "MP4", "MPEG", "MPG", "NSV", "OGM",
                                 "RM",  "RMVB", "TP",  "TS",   "VOB", "WMV"};
const char* const AudioExts[] = {"AAC", "AC3", "APE", "DTS", "FLAC", "M4A", "MKA", "MP2", "MP3",
                                 "MPA", "MPC", "OFR", "OGG", "RA",   "TTA", "WAV", "WMA"};
const char* const PictureExts[] = {"BMP", "GIF", "JPEG", "JPG", "PNG"};

// A filter group whose patterns match in either letter case (file names on Linux keep theirs).
template <size_t N> QStringList Patterns(const char* const (&AExts)[N]) {
  // Each extension gives two patterns, lower case first and then as written: "MP4" yields "*.mp4"
  // and "*.MP4". A mixed-case name such as "clip.Mp4" matches neither.
  QStringList patterns;
  for (const char* ext : AExts) {
    patterns << QStringLiteral("*.%1").arg(QString::fromLatin1(ext).toLower());
    patterns << QStringLiteral("*.%1").arg(QString::fromLatin1(ext));
  }
  return patterns;
}

// One argument as a POSIX shell reads it back unchanged.
QString ShellQuote(const QString& AArg) {
  // An argument made only of these characters passes unquoted. Anything else, spaces included, is
  // wrapped in single quotes.
  static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
  if (safe.match(AArg).hasMatch())
    return AArg;
  QString quoted = AArg;
  // Each embedded single quote closes the quoted run, adds an escaped quote and reopens the run,
  // so it's becomes 'it'\''s'.
  quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString FromStd(const std::string& AText) {
  return QString::fromStdString(AText);
}

// The list's columns at the window's smallest size.
constexpr int ColumnWidths[TTaskListModel::ColumnCount] = {100, 65, 70, 150, 60, 40, 80, 70, 100};

} // namespace

// The first group joins all three lists. The groups are separated by ";;" as QFileDialog expects,
// and the catch-all group comes last.
QString TfrmConverter::OpenFilter() {
  const QStringList video = Patterns(VideoExts);
  const QStringList audio = Patterns(AudioExts);
  const QStringList picture = Patterns(PictureExts);
  return tr("视频/音频/图片文件 (%1);;视频文件 (%2);;音频文件 (%3);;图片文件 (%4);;所有文件 (*)")
      .arg((video + audio + picture).join(' '), video.join(' '), audio.join(' '),
           picture.join(' '));
}

const QStringList& TfrmConverter::MediaExtensions() {
  // Built once, on the first call, in array order (video, audio, picture) and in lower case only.
  // The list is handed to TWatchedFolders in the constructor.
  static const QStringList exts = [] {
    QStringList all;
    for (const char* ext : VideoExts)
      all << QString::fromLatin1(ext).toLower();
    for (const char* ext : AudioExts)
      all << QString::fromLatin1(ext).toLower();
    for (const char* ext : PictureExts)
      all << QString::fromLatin1(ext).toLower();
    return all;
  }();
  return exts;
}

// The order of steps matters. The model must exist before BuildControls sets it on the list, and
// Panel1 must exist before the previews are created.
TfrmConverter::TfrmConverter(QWidget* AParent)
    : QWidget(AParent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                           Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("frmConverter"));
  setWindowTitle(AppTitle());
  setWindowIcon(QIcon(QPixmap::fromImage(AppIconImage(64))));
  setAcceptDrops(true);
  // Parented to the window, so Qt deletes it with the window. BuildListAndLog needs it as the
  // table's model.
  FTasks = new TTaskListModel(this);
  BuildControls();
  // Masked once for the window's life; the media libraries expect it.
  DisableFPUExceptions();

  // The components; none of them calls into the media libraries before the first add.
  ZERararu = std::make_unique<TZERararu>();
  // The batch works on the task model. ZIRuvavuv only points at the batch's encoder and does not
  // own it; the destructor clears it before the batch goes.
  FBatch = std::make_unique<TBatchControl>(*FTasks);
  ZIRuvavuv = &FBatch->Encoder();
  VAVavuvur = std::make_unique<TVAVavuvur>();
  // A sink that reports all ASize bytes as written and keeps none of them.
  FNullOutput.Write = [](const uint8_t*, int ASize) { return ASize; };
  // Uses Panel1, which BuildToolBar created inside BuildControls.
  FPreviews = new TPreviewWindows(this, Panel1);
  // Both wiring steps use ZIRuvavuv and ZERararu, so they follow the components' creation.
  WireComponents();
  WireBatch();

  // The dialogs and system calls are kept as replaceable members, and the other methods call
  // through them.
  OpenFiles = [this](const QString& AFolder) {
    return QFileDialog::getOpenFileNames(this, QString(), AFolder, OpenFilter());
  };
  // Returns false when the dialog is cancelled, leaving AChoice untouched. On acceptance the
  // form's settings are saved before they are copied into AChoice.
  ChooseOptions = [this](TVAVavuvur* ADecoder, int ARemaining, TTaskChoice& AChoice) {
    // Made once and reused, so it keeps the user's last choices.
    if (!FOptionForm) {
      FOptionForm = new TfrmOption(this);
      FOptionForm->LoadSettings();
    }
    FOptionForm->SetDecoder(ADecoder);
    FOptionForm->SetRemainingCount(ARemaining);
    if (FOptionForm->exec() != QDialog::Accepted)
      return false;
    FOptionForm->SaveSettings();
    AChoice.Output = FOptionForm->OutputOptions();
    AChoice.Input = FOptionForm->InputOptions();
    AChoice.ApplyToRest = FOptionForm->ApplyToRest();
    AChoice.Name = FOptionForm->OutputName();
    AChoice.Overwrite = FOptionForm->chkOverwrite->isChecked();
    AChoice.Choices = FOptionForm->Choices();
    return true;
  };
  // Takes the form's current choices for another decoder without showing the form. This relies on
  // FOptionForm having been created by an earlier ChooseOptions call.
  ChooseOptionsFor = [this](TVAVavuvur* ADecoder) {
    TTaskChoice choice;
    std::tie(choice.Input, choice.Output) = FOptionForm->OptionsFor(ADecoder);
    // The output name comes from the form's naming choices applied to the facts read from the
    // decoder.
    choice.Name = OutputNameOf(FOptionForm->Choices(), SourceFactsOf(*ADecoder));
    choice.Overwrite = FOptionForm->chkOverwrite->isChecked();
    return choice;
  };
  ShowMessage = [this](QMessageBox::Icon AIcon, const QString& AText) {
    QMessageBox box(AIcon, AppTitle(), AText, QMessageBox::Ok, this);
    box.exec();
  };
  // Yes is the default button. The call returns true only when Yes was pressed.
  Ask = [this](const QString& AText) {
    QMessageBox box(QMessageBox::Question, AppTitle(), AText, QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
  };
  OpenUrl = [](const QUrl& AUrl) { return QDesktopServices::openUrl(AUrl); };
  // The library is loaded into the encoder first, then into VAVavuvur. The first failure stops the
  // call and puts that component's own error text in AErrMsg.
  LoadLibraries = [this](const std::string& APath, std::string& AErrMsg) {
    if (!ZIRuvavuv->LoadAVLib(APath)) {
      AErrMsg = ZIRuvavuv->LastErrMsg();
      return false;
    }
    if (!VAVavuvur->LoadAVLib(APath)) {
      AErrMsg = VAVavuvur->LastErrMsg();
      return false;
    }
    return true;
  };

  // The list on disk follows every change, a moment later so that a burst of changes is written
  // once.
  FSaveTimer.setSingleShot(true);
  // 500 ms is the default delay. ListChanged passes FListWriter's delay instead once a writer
  // exists.
  FSaveTimer.setInterval(500);
  connect(&FSaveTimer, &QTimer::timeout, this, &TfrmConverter::SaveList);
  FAddTimer.setSingleShot(true);
  // A zero interval makes AddSlice run on the next event-loop turn, after the pending events have
  // been handled.
  FAddTimer.setInterval(0);
  connect(&FAddTimer, &QTimer::timeout, this, &TfrmConverter::AddSlice);
  FWatchTimer.setSingleShot(true);
  FWatchTimer.setInterval(0);
  connect(&FWatchTimer, &QTimer::timeout, this, &TfrmConverter::ProcessWatchQueue);
  // The watcher filters by the lower-case extension list. Its Ready signal feeds WatchFilesReady
  // and its Changed signal refreshes the watch button.
  FWatches = new TWatchedFolders(MediaExtensions(), this);
  connect(FWatches, &TWatchedFolders::Ready, this, &TfrmConverter::WatchFilesReady);
  connect(FWatches, &TWatchedFolders::Changed, this, &TfrmConverter::UpdateWatchButton);
  ChooseFolder = [this](const QString& AFolder) {
    return QFileDialog::getExistingDirectory(this, tr("选择要监视的文件夹"), AFolder);
  };
  // Settings are loaded last, when every control and component they may touch exists.
  LoadSettings();
}

TfrmConverter::~TfrmConverter() {
  // Set first, so that hooks from conversion threads and the logger's callback return at once from
  // here on.
  FDestroying.store(true);
  FClosing = true;
  // The watches' threads first: nothing more arrives.
  delete FWatches;
  FWatches = nullptr;
  // The batch lets go of the window before the encoder is stopped and the components are released.
  FBatch->Detach();
  FAdd.reset();
  // Stop(true) is called only while the encoder is still working.
  if (ZIRuvavuv && ZIRuvavuv->Working())
    ZIRuvavuv->Stop(true);
  // A save still waiting on its timer is done now rather than lost.
  if (FSaveTimer.isActive())
    SaveList();
  FListWriter.reset(); // writes what is waiting
  if (ZERararu)
    ZERararu->SetOnLogLine(nullptr);
  // The encoder (the batch's) goes first: its conversion threads may still call the effects.
  ZIRuvavuv = nullptr;
  FBatch.reset();
  VAVavuvur.reset();
  ZERararu.reset();
  // Undoes DisableFPUExceptions from the constructor, once every component is gone.
  RestoreFPUExceptions();
}

void TfrmConverter::BuildControls() {
  // The starting size is also the smallest size. eventFilter measures the extra room for the
  // columns and the splitter from this minimum.
  setMinimumSize(813, 624);
  resize(813, 624);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(BuildBanner());
  root->addWidget(BuildToolBar());
  root->addWidget(BuildListAndLog(), 1);
  root->addWidget(BuildStatusArea());
  // The hidden groups and the menu are built outside the layout. ConnectControls runs last, once
  // every control it connects exists.
  BuildHiddenGroups();
  BuildPopupMenu();
  ConnectControls();

  // Centred on the screen.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // A frame of the window's size is centred on the screen's available area, which excludes areas
    // such as task bars, and the window is moved to its top-left corner.
    QRect frame(QPoint(), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

QWidget* TfrmConverter::BuildBanner() {
  Panel2 = new QWidget(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setAttribute(Qt::WA_StyledBackground);
  Panel2->setFixedHeight(125);
  Image1 = new QLabel(Panel2);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(0, 0, 813, 125);
  // The banner is first drawn at 813×125. resizeEvent draws it again whenever the panel's width
  // changes.
  Image1->setPixmap(QPixmap::fromImage(BannerImage(813, 125)));
  Label3 = new QLabel(tr("支持视频，音频，图像格式转码"), Panel2);
  Label3->setObjectName(QStringLiteral("Label3"));
  Label3->setGeometry(24, 70, 560, 40);
  return Panel2;
}

QWidget* TfrmConverter::BuildToolBar() {
  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setAttribute(Qt::WA_StyledBackground);
  Panel1->setFixedHeight(49);
  auto* bar = new QHBoxLayout(Panel1);
  bar->setContentsMargins(6, 8, 6, 8);
  bar->setSpacing(5);
  // autoDefault is off, so Enter in the thread-count field does not press a tool-bar button.
  auto button = [&](QPushButton*& AButton, const char* AName, const QString& ACaption,
                    bool AEnabled) {
    AButton = new QPushButton(ACaption, Panel1);
    AButton->setObjectName(QString::fromLatin1(AName));
    AButton->setEnabled(AEnabled);
    AButton->setAutoDefault(false);
    bar->addWidget(AButton);
  };
  // Only Add and Exit start enabled. SetListButtons turns on Remove, Clear and Start once the list
  // has rows.
  button(btnAdd, "btnAdd", tr("添加"), true);
  button(btnRemove, "btnRemove", tr("移除"), false);
  button(btnClear, "btnClear", tr("清空"), false);
  button(btnStart, "btnStart", tr("开始"), false);
  button(btnStop, "btnStop", tr("停止"), false);
  button(btnPause, "btnPause", tr("暂停"), false);
  button(btnResume, "btnResume", tr("恢复"), false);
  button(btnExit, "btnExit", tr("退出"), true);
  btnAdd->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  btnRemove->setShortcut(QKeySequence(Qt::Key_Delete));
  btnStart->setShortcut(QKeySequence(Qt::Key_F5));
  bar->addSpacing(8);
  chkThreadMode = new QCheckBox(tr("线程模式"), Panel1);
  chkThreadMode->setObjectName(QStringLiteral("chkThreadMode"));
  chkThreadMode->setChecked(true);
  bar->addWidget(chkThreadMode);
  Label1 = new QLabel(tr("同时线程数"), Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  bar->addWidget(Label1);
  edtTasksCount = new QLineEdit(QStringLiteral("1"), Panel1);
  edtTasksCount->setObjectName(QStringLiteral("edtTasksCount"));
  // Digits only. An empty field also matches this pattern, and so does 0.
  edtTasksCount->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtTasksCount));
  edtTasksCount->setFixedWidth(36);
  bar->addWidget(edtTasksCount);
  chkPreview = new QCheckBox(tr("预览"), Panel1);
  chkPreview->setObjectName(QStringLiteral("chkPreview"));
  bar->addWidget(chkPreview);
  bar->addStretch(1);
  return Panel1;
}

QWidget* TfrmConverter::BuildListAndLog() {
  lvFiles = new QTableView(this);
  lvFiles->setObjectName(QStringLiteral("lvFiles"));
  lvFiles->setModel(FTasks);
  for (int i = 0; i < TTaskListModel::ColumnCount; ++i)
    lvFiles->setColumnWidth(i, ColumnWidths[i]);
  // eventFilter watches this table for resizes so that it can widen the name columns.
  lvFiles->installEventFilter(this);
  // The last column follows the list's width by itself; the others only when the user drags.
  connect(lvFiles->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int AColumn) {
    // FSizingColumns keeps eventFilter's own width changes from counting as the user's.
    if (!FSizingColumns && AColumn != TTaskListModel::colState)
      FColumnsMoved = true;
  });
  lvFiles->horizontalHeader()->setHighlightSections(false);
  lvFiles->horizontalHeader()->setStretchLastSection(true);
  lvFiles->verticalHeader()->setVisible(false);
  lvFiles->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Rows keep a fixed height of 22 pixels, and the user cannot resize them.
  lvFiles->verticalHeader()->setDefaultSectionSize(22);
  lvFiles->setShowGrid(true);
  lvFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Single selection, so SelectedRow sees at most one row.
  lvFiles->setSelectionMode(QAbstractItemView::SingleSelection);
  lvFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvFiles->setWordWrap(false);
  // Long names keep their start and their extension.
  lvFiles->setTextElideMode(Qt::ElideMiddle);
  // This 147 is the same figure that eventFilter and the splitter's first sizes build on.
  lvFiles->setMinimumHeight(147);
  lvFiles->setContextMenuPolicy(Qt::CustomContextMenu);
  {
    // The selection stays as visible when the list loses the focus.
    QPalette palette = lvFiles->palette();
    // The inactive highlight colours are copied from the active ones.
    for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
      palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    lvFiles->setPalette(palette);
  }
  auto* listBox = new QWidget(this);
  auto* listLayout = new QHBoxLayout(listBox);
  listLayout->setContentsMargins(4, 4, 4, 4);
  listLayout->addWidget(lvFiles);

  auto* lowerBox = new QWidget(this);
  auto* lower = new QHBoxLayout(lowerBox);
  lower->setContentsMargins(4, 0, 4, 4);
  lower->setSpacing(6);
  mmoLog = new QPlainTextEdit(this);
  mmoLog->setObjectName(QStringLiteral("mmoLog"));
  mmoLog->setReadOnly(true);
  mmoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Enough for any batch; the oldest lines go first, so a long run cannot use up memory.
  mmoLog->setMaximumBlockCount(100000);
  lower->addWidget(mmoLog, 1);
  auto* corner = new QVBoxLayout;
  corner->setSpacing(4);
  corner->addStretch(1);
  Image2 = new QLabel(this);
  Image2->setObjectName(QStringLiteral("Image2"));
  Image2->setPixmap(QPixmap::fromImage(CornerImage(128, 128)));
  Image2->setAlignment(Qt::AlignCenter);
  Image2->setFixedSize(150, 132);
  corner->addWidget(Image2);
  Label2 = new QLabel(tr("批量转换，一键完成"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setAlignment(Qt::AlignCenter);
  Label2->setWordWrap(true);
  Label2->setFixedWidth(150);
  corner->addWidget(Label2);
  corner->addStretch(1);
  lower->addLayout(corner);

  // The list and the log share whatever room the window has; the user may move the border.
  auto* split = new QSplitter(Qt::Vertical, this);
  split->setObjectName(QStringLiteral("splMain"));
  split->setChildrenCollapsible(false);
  split->addWidget(listBox);
  split->addWidget(lowerBox);
  // The 8 is listBox's top and bottom margins of 4 pixels each. eventFilter sets the real division
  // on the first resize.
  split->setSizes({147 + 8, 1000});
  split->installEventFilter(this);
  // Once the user drags the border, eventFilter stops dividing the room.
  connect(split, &QSplitter::splitterMoved, this, [this] { FSplitMoved = true; });
  splMain = split;
  return split;
}

QWidget* TfrmConverter::BuildStatusArea() {
  // The progress bar appears only when SetStatus receives a non-negative maximum. The cancel
  // button starts hidden.
  pnlStatus = new QWidget(this);
  pnlStatus->setObjectName(QStringLiteral("pnlStatus"));
  pnlStatus->setAttribute(Qt::WA_StyledBackground);
  auto* status = new QHBoxLayout(pnlStatus);
  status->setContentsMargins(6, 2, 6, 2);
  lblStatus = new QLabel(pnlStatus);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  prgStatus = new QProgressBar(pnlStatus);
  prgStatus->setObjectName(QStringLiteral("prgStatus"));
  prgStatus->setFixedWidth(200);
  prgStatus->setTextVisible(false);
  prgStatus->hide();
  btnCancelAdd = new QPushButton(tr("取消"), pnlStatus);
  btnCancelAdd->setObjectName(QStringLiteral("btnCancelAdd"));
  btnCancelAdd->setAutoDefault(false);
  btnCancelAdd->hide();
  btnWatch = new QPushButton(tr("监视文件夹…"), pnlStatus);
  btnWatch->setObjectName(QStringLiteral("btnWatch"));
  btnWatch->setAutoDefault(false);
  btnWatch->setFlat(true);
  btnWatch->setCursor(Qt::PointingHandCursor);
  status->addWidget(lblStatus, 1);
  status->addWidget(prgStatus);
  status->addWidget(btnCancelAdd);
  status->addWidget(btnWatch);
  return pnlStatus;
}

void TfrmConverter::BuildHiddenGroups() {
  // Two radio groups kept outside the visible area: they still decide the logger's level and the
  // threads' priority.
  auto radioGroup = [&](QGroupBox*& ABox, QButtonGroup*& AItems, const char* AName,
                        const char* ATitle, const QStringList& AItemsText, int AChosen, int AY) {
    ABox = new QGroupBox(QString::fromLatin1(ATitle), this);
    ABox->setObjectName(QString::fromLatin1(AName));
    AItems = new QButtonGroup(ABox);
    auto* layout = new QVBoxLayout(ABox);
    for (int i = 0; i < AItemsText.size(); ++i) {
      auto* radio = new QRadioButton(AItemsText[i], ABox);
      AItems->addButton(radio, i);
      layout->addWidget(radio);
      radio->setChecked(i == AChosen);
    }
    // An x of -2000 places the group off screen. The height allows 24 pixels per item plus 30, so
    // the 9 log levels take 246 pixels and the group at y 280 does not overlap.
    ABox->setGeometry(-2000, AY, 120, 30 + 24 * static_cast<int>(AItemsText.size()));
  };
  // "Info" (index 5) is checked at the start. Button ids equal the list index, and
  // grpLogLevelClick casts the id to TLogLevel, so this order must follow that enum's values.
  radioGroup(grpLogLevel, grpLogLevelItems, "grpLogLevel", "Log Level",
             {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"},
             5, 0);
  // "Lower" (index 2) is checked at the start.
  radioGroup(grpPriority, grpPriorityItems, "grpPriority", "Thread Priority",
             {"Idle", "Lowest", "Lower", "Normal"}, 2, 280);
  // Only the log-level group is connected to a handler here.
  connect(grpLogLevelItems, &QButtonGroup::idClicked, this, &TfrmConverter::grpLogLevelClick);
}

void TfrmConverter::BuildPopupMenu() {
  // The items' enabled state is not set here. PopupMenu1Popup sets it each time, just before the
  // menu shows.
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  mnuAdd = PopupMenu1->addAction(tr("添加"));
  mnuRemove = PopupMenu1->addAction(tr("移除"));
  mnuClear = PopupMenu1->addAction(tr("清空"));
  PopupMenu1->addSeparator();
  mnuPlay = PopupMenu1->addAction(tr("播放输出"));
  mnuOpenFolder = PopupMenu1->addAction(tr("打开目录"));
  mnuCopyCommand = PopupMenu1->addAction(tr("复制命令行"));
  PopupMenu1->addSeparator();
  mnuWatch = PopupMenu1->addAction(tr("监视文件夹…"));
}

void TfrmConverter::ConnectControls() {
  connect(btnAdd, &QPushButton::clicked, this, &TfrmConverter::btnAddClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmConverter::btnRemoveClick);
  connect(btnClear, &QPushButton::clicked, this, &TfrmConverter::btnClearClick);
  connect(btnStart, &QPushButton::clicked, this, &TfrmConverter::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &TfrmConverter::btnStopClick);
  connect(btnPause, &QPushButton::clicked, this, &TfrmConverter::btnPauseClick);
  connect(btnResume, &QPushButton::clicked, this, &TfrmConverter::btnResumeClick);
  connect(btnExit, &QPushButton::clicked, this, &TfrmConverter::btnExitClick);
  connect(btnCancelAdd, &QPushButton::clicked, this, &TfrmConverter::CancelAdding);
  connect(chkPreview, &QCheckBox::clicked, this, &TfrmConverter::chkPreviewClick);
  // The menu's Add, Remove and Clear reuse the buttons' handlers, which test the buttons' enabled
  // state.
  connect(mnuAdd, &QAction::triggered, this, &TfrmConverter::btnAddClick);
  connect(mnuRemove, &QAction::triggered, this, &TfrmConverter::btnRemoveClick);
  connect(mnuClear, &QAction::triggered, this, &TfrmConverter::btnClearClick);
  connect(mnuPlay, &QAction::triggered, this, &TfrmConverter::mnuPlayClick);
  connect(mnuOpenFolder, &QAction::triggered, this, &TfrmConverter::mnuOpenFolderClick);
  connect(mnuCopyCommand, &QAction::triggered, this, &TfrmConverter::mnuCopyCommandClick);
  connect(mnuWatch, &QAction::triggered, this, &TfrmConverter::mnuWatchClick);
  connect(btnWatch, &QPushButton::clicked, this, &TfrmConverter::mnuWatchClick);
  connect(PopupMenu1, &QMenu::aboutToShow, this, &TfrmConverter::PopupMenu1Popup);
  connect(lvFiles, &QWidget::customContextMenuRequested, this, [this](const QPoint& APos) {
    // For a scroll area this signal reports the position in the viewport's coordinates, hence the
    // viewport mapping.
    PopupMenu1->popup(lvFiles->viewport()->mapToGlobal(APos));
  });
}

bool TfrmConverter::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // Until the user sizes a column, the names (source and output) get the width the window has
  // beyond its smallest.
  if (AWatched == lvFiles && AEvent->type() == QEvent::Resize && !FColumnsMoved) {
    // Example: a window 201 pixels wider than its minimum gives the source column 100 more pixels
    // and the output column 101.
    const int extra = std::max(0, width() - minimumWidth());
    // Marks these calls as the window's own, so that the sectionResized handler does not set
    // FColumnsMoved.
    FSizingColumns = true;
    lvFiles->setColumnWidth(TTaskListModel::colSource,
                            ColumnWidths[TTaskListModel::colSource] + extra / 2);
    lvFiles->setColumnWidth(TTaskListModel::colOutput,
                            ColumnWidths[TTaskListModel::colOutput] + extra - extra / 2);
    FSizingColumns = false;
  }
  // Until the user moves the border, the list and the log share the room above the minimum size
  // equally; at the minimum the list shows its 147 pixels.
  if (AWatched == splMain && AEvent->type() == QEvent::Resize && !FSplitMoved) {
    const int total = splMain->height() - splMain->handleWidth();
    // Example: a window 100 pixels taller than its minimum gives the list 155 + 50 = 205 pixels;
    // the log takes the rest of the splitter's height.
    const int list = 147 + 8 + std::max(0, height() - minimumHeight()) / 2;
    splMain->setSizes({list, std::max(0, total - list)});
  }
  // The event is passed on, so the watched widget still handles its resize.
  return QWidget::eventFilter(AWatched, AEvent);
}

void TfrmConverter::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  // The banner is painted for the width it has, not stretched.
  if (Image1->width() != Panel2->width()) {
    Image1->setGeometry(0, 0, Panel2->width(), Panel2->height());
    Image1->setPixmap(QPixmap::fromImage(BannerImage(Panel2->width(), Panel2->height())));
  }
}

void TfrmConverter::WireComponents() {
  // The encoder's start, progress and termination are the batch's (WireBatch).
  ZIRuvavuv->OnVideoInputHook = [this](TObject*, PHookInfo AInfo) {
    // These hooks run in conversion threads. The atomic FDestroying keeps them from reaching
    // FEffects once the teardown has begun.
    if (!FDestroying.load())
      FEffects.VideoInputHook(AInfo);
  };
  ZIRuvavuv->OnVideoOutputHook = [this](TObject*, PHookInfo AInfo) {
    if (!FDestroying.load())
      FEffects.VideoOutputHook(AInfo);
  };
  ZIRuvavuv->OnAudioOutputHook = [this](TObject* ASender, int ATaskIndex, int64_t APTS,
                                        AVFrame* AFrame, int ASize, int, int AChannels,
                                        AVSampleFormat AFormat) {
    if (!FDestroying.load())
      FEffects.AudioOutputHook(dynamic_cast<TCustomEncoder*>(ASender), ATaskIndex, APTS, AFrame,
                               ASize, AChannels, AFormat);
  };
  // The conversion thread waits while the main thread shows the message (at once when the batch
  // itself runs in the main thread).
  FEffects.Notify = [this](const QString& AText) {
    CallInMainThread([&] {
      if (!FDestroying.load() && !FClosing)
        ShowNotice(QMessageBox::Information, AText);
    });
  };
  // Every line the logger delivers reaches ZERararuLog, including the window's own markers.
  ZERararu->SetOnLogLine([this](const TLogInfo& ALine) { ZERararuLog(ALine); });
}

// ---- log pane ----

void TfrmConverter::Log(const QStringList& ALines) {
  // Through the logger, behind every line logged before them; appended directly only when the
  // logger would not deliver them.
  if (FDestroying.load() || !ZERararu || ZERararu->Skip() || !ZERararu->Active()) {
    AppendLog(ALines);
    return;
  }
  // The lines wait under a new sequence number. A marker "#<seq>" is logged with FLogMarker as its
  // sender, and ZERararuLog releases the lines once that marker comes back through the logger.
  const uint64_t seq = ++FLogSeq;
  FLogWaiting[seq] << ALines;
  GlobalLogger()->Log(&FLogMarker, llQuiet, Format("#%llu", static_cast<unsigned long long>(seq)));
}

void TfrmConverter::Log(const QString& ALine) {
  Log(QStringList{ALine});
}

void TfrmConverter::LogBlock(const QString& AText) {
  // The text is framed by a blank line above and below.
  Log(QStringList{QString(), AText, QString()});
}

void TfrmConverter::AppendLog(const QStringList& ALines) {
  FPendingLog << ALines;
  // Lines are appended once per event-loop turn, not one repaint per line.
  if (!FLogFlushQueued) {
    FLogFlushQueued = true;
    // Queued, so FlushLog runs on a later event-loop turn even when AppendLog is called from
    // within an event handler.
    QMetaObject::invokeMethod(this, &TfrmConverter::FlushLog, Qt::QueuedConnection);
  }
}

void TfrmConverter::FlushLog() {
  // The flag is cleared first, so lines appended after this point queue a new flush.
  FLogFlushQueued = false;
  if (FPendingLog.isEmpty())
    return;
  const QString text = FPendingLog.join(QLatin1Char('\n'));
  FPendingLog.clear();
  mmoLog->appendPlainText(text);
}

QString TfrmConverter::LogText() {
  // The window's own lines still travelling with the logger's are waited for.
  QElapsedTimer timer;
  timer.start();
  // Waits at most 10 seconds. Each turn runs queued synchronize calls or, when there are none,
  // processes events for 5 ms. Lines still waiting after the time limit are missing from the
  // returned text.
  while (!FLogWaiting.empty() && timer.elapsed() < 10000)
    if (!CheckSynchronize(5))
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  FlushLog();
  return mmoLog->toPlainText();
}

void TfrmConverter::ZERararuLog(const TLogInfo& ALine) {
  if (FDestroying.load())
    return;
  if (ALine.Sender == &FLogMarker) {
    // Our own lines up to this marker (earlier markers the logger dropped included).
    const size_t hash = ALine.Text.rfind('#');
    const uint64_t seq =
        hash == std::string_view::npos
            ? 0
            : std::strtoull(std::string(ALine.Text.substr(hash + 1)).c_str(), nullptr, 10);
    // Example: with sequences 3 and 4 waiting and marker #4 arriving, both sets of lines are
    // appended in order, even if marker #3 never came back.
    while (!FLogWaiting.empty() && FLogWaiting.begin()->first <= seq) {
      AppendLog(FLogWaiting.begin()->second);
      FLogWaiting.erase(FLogWaiting.begin());
    }
    return;
  }
  // A task's lines already carry its row's number and source name (the label it was added with).
  QString line = QString::fromUtf8(ALine.Text.data(), static_cast<qsizetype>(ALine.Text.size()));
  // Trailing CR and LF are removed, so "abc\r\n" becomes "abc".
  while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
    line.chop(1);
  // A running row shows its first error line.
  FBatch->TaskLogLine(ALine.Task, ALine.Level, line);
  AppendLog({line});
}

void TfrmConverter::ShowNotice(QMessageBox::Icon AIcon, const QString& AText) {
  // Does nothing when no ShowMessage callback is set.
  if (ShowMessage)
    ShowMessage(AIcon, AText);
}

// ---- list commands ----

QStringList TfrmConverter::FolderList() const {
  QStringList folders;
  // One folder per row, in row order; repeated folders are kept.
  for (int i = 0; i < FTasks->Count(); ++i)
    folders << QFileInfo(FTasks->Row(i).OutputFile).absolutePath();
  return folders;
}

QStringList TfrmConverter::OutFileList() const {
  QStringList files;
  // One entry per row, in row order; repeated and empty names are kept.
  for (int i = 0; i < FTasks->Count(); ++i)
    files << FTasks->Row(i).OutputFile;
  return files;
}

void TfrmConverter::SetListButtons(bool AHasRows) {
  // Remove, Clear and Start all follow whether the list has rows.
  btnRemove->setEnabled(AHasRows);
  btnClear->setEnabled(AHasRows);
  btnStart->setEnabled(AHasRows);
}

int TfrmConverter::SelectedRow() const {
  const auto rows = lvFiles->selectionModel()->selectedRows();
  // Returns -1 when nothing is selected.
  return rows.isEmpty() ? -1 : rows.first().row();
}

void TfrmConverter::btnRemoveClick() {
  // Also reached from the menu and the Delete shortcut; the button's enabled state is the one gate
  // for all three.
  if (!btnRemove->isEnabled())
    return;
  const int row = SelectedRow();
  if (row < 0)
    return;
  // The row only: no task exists yet and no file is touched.
  FTasks->Remove(row);
  SetListButtons(FTasks->Count() > 0);
  // %n picks the plural form for the row count.
  SetStatus(tr("列表中共 %n 个文件", nullptr, FTasks->Count()));
  ListChanged();
}

void TfrmConverter::btnClearClick() {
  if (!btnClear->isEnabled())
    return;
  // The batch is cleared before the model rows it works on.
  FBatch->Clear();
  FTasks->Clear();
  SetStatus(QString());
  btnAdd->setEnabled(true);
  SetListButtons(false);
  ListChanged();
  GiveBackFreeMemory(); // the rows' memory
}

void TfrmConverter::SetStatus(const QString& AText, int AValue, int AMaximum) {
  lblStatus->setText(AText);
  // A negative AMaximum hides the bar and leaves its value untouched.
  prgStatus->setVisible(AMaximum >= 0);
  if (AMaximum >= 0) {
    prgStatus->setMaximum(AMaximum);
    prgStatus->setValue(AValue);
  }
}

void TfrmConverter::ListChanged() {
  // Not restarted by every change: a long run of changes is still written every moment.
  if (!FDestroying.load() && !FSaveTimer.isActive())
    FSaveTimer.start(FListWriter ? FListWriter->NextWriteDelayMs() : 500);
}

bool TfrmConverter::ThreadModeOff() const {
  // Thread mode is off when the box is unchecked or when the batch already runs in the main
  // thread.
  return FBatch->InMainThread() || !chkThreadMode->isChecked();
}

void TfrmConverter::RepaintList() {
  // The batch holds the main thread: nothing paints unless asked to. Log lines that the logger
  // queued for this thread are taken in too.
  if (FBatch->InMainThread())
    CheckSynchronize();
  FlushLog();
  // repaint paints at once, where update would wait for the event loop, which a batch in the main
  // thread may not reach.
  lvFiles->viewport()->repaint();
  mmoLog->viewport()->repaint();
}

void TfrmConverter::btnExitClick() {
  close();
}

void TfrmConverter::chkPreviewClick() {
  ZIRuvavuv->SetPreviewVideo(chkPreview->isChecked());
  // The preview choice is saved as soon as it changes.
  SaveSettings();
}

void TfrmConverter::grpLogLevelClick() {
  // The checked button's id is its index in the level list, cast directly to the level.
  ZERararu->SetLogLevel(static_cast<TLogLevel>(grpLogLevelItems->checkedId()));
}

// ---- popup menu ----

bool TfrmConverter::Playable(int ARow) const {
  // A row index out of range counts as not playable.
  return ARow >= 0 && ARow < FTasks->Count() && FTasks->Row(ARow).Playable;
}

int TfrmConverter::TargetIndex() const {
  const int row = SelectedRow();
  // The selected row is used; with nothing selected it is the last row, and -1 when the list is
  // empty.
  if (row >= 0 && row < FTasks->Count())
    return row;
  return FTasks->Count() - 1;
}

void TfrmConverter::PopupMenu1Popup() {
  mnuAdd->setEnabled(btnAdd->isEnabled());
  mnuRemove->setEnabled(btnRemove->isEnabled());
  mnuClear->setEnabled(btnClear->isEnabled());
  mnuOpenFolder->setEnabled(FTasks->Count() > 0);
  // Play and Copy command act on TargetIndex, so they work without a selection as long as the list
  // has rows.
  mnuPlay->setEnabled(Playable(TargetIndex()));
  mnuCopyCommand->setEnabled(TargetIndex() >= 0);
}

void TfrmConverter::mnuPlayClick() {
  const int index = TargetIndex();
  if (!Playable(index))
    return;
  const QString file = FTasks->Row(index).OutputFile;
  // The file's existence is checked first, so a missing output gets its own message rather than
  // the opener's failure.
  if (!QFileInfo::exists(file)) {
    ShowNotice(QMessageBox::Warning, tr("找不到输出文件：\n%1").arg(file));
    return;
  }
  if (!OpenUrl(QUrl::fromLocalFile(file)))
    ShowNotice(QMessageBox::Warning,
               tr("系统无法打开这个文件（没有能播放它的程序？）：\n%1").arg(file));
}

void TfrmConverter::mnuOpenFolderClick() {
  const int row = SelectedRow();
  QString folder;
  // Same fallback as TargetIndex: the selected row, otherwise the last row.
  if (row >= 0 && row < FTasks->Count())
    folder = QFileInfo(FTasks->Row(row).OutputFile).absolutePath();
  else if (FTasks->Count() > 0)
    folder = QFileInfo(FTasks->Row(FTasks->Count() - 1).OutputFile).absolutePath();
  if (folder.isEmpty())
    return;
  // An output folder that does not exist (yet) gets a warning instead of an open attempt.
  if (!QFileInfo(folder).isDir()) {
    ShowNotice(QMessageBox::Warning, tr("找不到输出目录：\n%1").arg(folder));
    return;
  }
  if (!OpenUrl(QUrl::fromLocalFile(folder)))
    ShowNotice(QMessageBox::Warning,
               tr("系统无法打开这个目录（没有文件管理器？）：\n%1").arg(folder));
}

QString TfrmConverter::CommandLine(int ARow) const {
  if (ARow < 0 || ARow >= FTasks->Count())
    return QString();
  const TTaskRow& row = FTasks->Row(ARow);
  // The line reads "ffbatch [--smart-cut] input options -i source output options output". Example:
  // ffbatch -i 'a b.mp4' -c:v libx264 out.mkv.
  QStringList args{QStringLiteral("ffbatch")};
  // ffbatch's own switch for the cut without re-encoding, which the options alone do not say.
  if (row.Output.SmartCut)
    args << QStringLiteral("--smart-cut");
  // The input options come before -i, and the output options after the source.
  for (const std::string& arg : SplitOptionString(row.Input.Options))
    args << ShellQuote(FromStd(arg));
  args << QStringLiteral("-i") << ShellQuote(row.Source);
  for (const std::string& arg : SplitOptionString(row.Output.Options))
    args << ShellQuote(FromStd(arg));
  args << ShellQuote(row.OutputFile);
  return args.join(QLatin1Char(' '));
}

void TfrmConverter::mnuCopyCommandClick() {
  const QString command = CommandLine(TargetIndex());
  // Nothing is copied when there is no target row.
  if (!command.isEmpty())
    QGuiApplication::clipboard()->setText(command);
}

// ---- window ----

void TfrmConverter::closeEvent(QCloseEvent* AEvent) {
  // The window always closes. Adding ends; every task is stopped and waited for (the main thread
  // keeps serving the conversion threads meanwhile), and their rows say so in the saved list.
  FClosing = true;
  // FClosing is set first, so that notices from conversion threads stop showing. Adding is
  // cancelled before the batch closes.
  CancelAdding();
  FWatchQueue.clear(); // the watches hand them over again on the next start
  FBatch->Close();
  // A batch in this thread is below this call: it has been told to stop and the window closes
  // once it has ended.
  if (FBatch->InMainThread()) {
    FCloseWhenEnded = true;
    // The close is refused for now and FCloseWhenEnded is set instead.
    AEvent->ignore();
    return;
  }
  // Settings and the list are written before callbacks are cut off. Then the batch detaches and
  // the logger's callback is cleared.
  SaveSettings();
  FlushList();
  FDestroying.store(true);
  FBatch->Detach();
  ZERararu->SetOnLog(nullptr);
  AEvent->accept();
}

void TfrmConverter::dragEnterEvent(QDragEnterEvent* AEvent) {
  // A drag is accepted only while Add is enabled and the drag carries URLs.
  if (btnAdd->isEnabled() && AEvent->mimeData()->hasUrls())
    AEvent->acceptProposedAction();
  else
    AEvent->ignore();
}

void TfrmConverter::dropEvent(QDropEvent* AEvent) {
  if (!btnAdd->isEnabled() || !AEvent->mimeData()->hasUrls()) {
    AEvent->ignore();
    return;
  }
  QStringList paths;
  // URLs that are not local files are dropped without notice.
  for (const QUrl& url : AEvent->mimeData()->urls())
    if (url.isLocalFile())
      paths << url.toLocalFile();
  AEvent->acceptProposedAction();
  // The settings dialog is modal: it opens after the drag has ended.
  QTimer::singleShot(0, this, [this, paths] { AddFiles(paths); });
}
