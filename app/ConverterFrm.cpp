#include "ConverterFrm.h"

#include "AppArt.h"
#include "FFUtilsParse.h"
#include "OptionFrm.h"
#include "Platform/FPUMask.h"
#include "Platform/MainThread.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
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
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const char* const VideoExts[] = {"3GP", "ASF",  "AVI", "AVM",  "AVS", "DAT", "FLV",
                                 "MKV", "MOV",  "MP4", "MPEG", "MPG", "NSV", "OGM",
                                 "RM",  "RMVB", "TP",  "TS",   "VOB", "WMV"};
const char* const AudioExts[] = {"AAC", "AC3", "APE", "DTS", "FLAC", "M4A", "MKA", "MP2", "MP3",
                                 "MPA", "MPC", "OFR", "OGG", "RA",   "TTA", "WAV", "WMA"};
const char* const PictureExts[] = {"BMP", "GIF", "JPEG", "JPG", "PNG"};

// A filter group whose patterns match in either letter case (file names on Linux keep theirs).
template <size_t N> QStringList Patterns(const char* const (&AExts)[N]) {
  QStringList patterns;
  for (const char* ext : AExts) {
    patterns << QStringLiteral("*.%1").arg(QString::fromLatin1(ext).toLower());
    patterns << QStringLiteral("*.%1").arg(QString::fromLatin1(ext));
  }
  return patterns;
}

// One argument as a POSIX shell reads it back unchanged.
QString ShellQuote(const QString& AArg) {
  static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
  if (safe.match(AArg).hasMatch())
    return AArg;
  QString quoted = AArg;
  quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString FromStd(const std::string& AText) {
  return QString::fromStdString(AText);
}

enum TColumn {
  colSource,
  colDuration,
  colSize,
  colOutput,
  colProgress,
  colFPS,
  colTime,
  colOutSize
};

} // namespace

QString TfrmConverter::OpenFilter() {
  const QStringList video = Patterns(VideoExts);
  const QStringList audio = Patterns(AudioExts);
  const QStringList picture = Patterns(PictureExts);
  return QStringLiteral("Video/Audio/Picture Files (%1);;Video Files (%2);;Audio Files (%3);;"
                        "Picture Files (%4);;All Files (*)")
      .arg((video + audio + picture).join(' '), video.join(' '), audio.join(' '),
           picture.join(' '));
}

const QStringList& TfrmConverter::MediaExtensions() {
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

TfrmConverter::TfrmConverter(QWidget* AParent)
    : QWidget(AParent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName(QStringLiteral("frmConverter"));
  setWindowTitle(AppTitle());
  setWindowIcon(QIcon(QPixmap::fromImage(AppIconImage(64))));
  setAcceptDrops(true);
  BuildControls();
  // Masked once for the window's life; the media libraries expect it.
  DisableFPUExceptions();

  // The components; none of them calls into the media libraries before the first add.
  ZERararu = std::make_unique<TZERararu>();
  ZIRuvavuv = std::make_unique<TZIRuvavuv>();
  VAVavuvur = std::make_unique<TVAVavuvur>();
  WireComponents();

  OpenFiles = [this] {
    return QFileDialog::getOpenFileNames(this, QString(), QString(), OpenFilter());
  };
  ChooseOptions = [this](TVAVavuvur* ADecoder, int ARemaining, TTaskChoice& AChoice) {
    // Made once and reused, so it keeps the user's last choices.
    if (!FOptionForm)
      FOptionForm = new TfrmOption(this);
    FOptionForm->SetDecoder(ADecoder);
    FOptionForm->SetRemainingCount(ARemaining);
    if (FOptionForm->exec() != QDialog::Accepted)
      return false;
    AChoice.Output = FOptionForm->OutputOptions();
    AChoice.Input = FOptionForm->InputOptions();
    AChoice.ApplyToRest = FOptionForm->ApplyToRest();
    return true;
  };
  ChooseOptionsFor = [this](TVAVavuvur* ADecoder) { return FOptionForm->OptionsFor(ADecoder); };
  ShowMessage = [this](QMessageBox::Icon AIcon, const QString& AText) {
    QMessageBox box(AIcon, AppTitle(), AText, QMessageBox::Ok, this);
    box.exec();
  };
  OpenUrl = [](const QUrl& AUrl) { return QDesktopServices::openUrl(AUrl); };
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
}

TfrmConverter::~TfrmConverter() {
  FClosing.store(true);
  if (ZIRuvavuv && ZIRuvavuv->Working())
    ZIRuvavuv->Stop(true);
  if (ZERararu)
    ZERararu->SetOnLog(nullptr);
  // The encoder goes first: its conversion threads may still call the effects.
  ZIRuvavuv.reset();
  VAVavuvur.reset();
  ZERararu.reset();
  RestoreFPUExceptions();
}

void TfrmConverter::BuildControls() {
  setFixedSize(813, 624);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  Panel2 = new QWidget(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setAttribute(Qt::WA_StyledBackground);
  Panel2->setFixedHeight(125);
  Image1 = new QLabel(Panel2);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(0, 0, 813, 125);
  Image1->setScaledContents(true);
  Image1->setPixmap(QPixmap::fromImage(BannerImage(813, 125)));
  Label3 = new QLabel(QStringLiteral("支持视频，音频，图像格式转码"), Panel2);
  Label3->setObjectName(QStringLiteral("Label3"));
  Label3->setGeometry(24, 70, 520, 40);
  root->addWidget(Panel2);

  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setAttribute(Qt::WA_StyledBackground);
  Panel1->setFixedHeight(49);
  auto* bar = new QHBoxLayout(Panel1);
  bar->setContentsMargins(6, 8, 6, 8);
  bar->setSpacing(5);
  auto button = [&](QPushButton*& AButton, const char* AName, const QString& ACaption,
                    bool AEnabled) {
    AButton = new QPushButton(ACaption, Panel1);
    AButton->setObjectName(QString::fromLatin1(AName));
    AButton->setEnabled(AEnabled);
    AButton->setAutoDefault(false);
    bar->addWidget(AButton);
  };
  button(btnAdd, "btnAdd", QStringLiteral("添加"), true);
  button(btnRemove, "btnRemove", QStringLiteral("移除"), false);
  button(btnClear, "btnClear", QStringLiteral("清空"), false);
  button(btnStart, "btnStart", QStringLiteral("开始"), false);
  button(btnStop, "btnStop", QStringLiteral("停止"), false);
  button(btnPause, "btnPause", QStringLiteral("暂停"), false);
  button(btnResume, "btnResume", QStringLiteral("恢复"), false);
  button(btnExit, "btnExit", QStringLiteral("退出"), true);
  btnAdd->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  btnRemove->setShortcut(QKeySequence(Qt::Key_Delete));
  btnStart->setShortcut(QKeySequence(Qt::Key_F5));
  bar->addSpacing(8);
  chkThreadMode = new QCheckBox(QStringLiteral("线程模式"), Panel1);
  chkThreadMode->setObjectName(QStringLiteral("chkThreadMode"));
  chkThreadMode->setChecked(true);
  bar->addWidget(chkThreadMode);
  Label1 = new QLabel(QStringLiteral("同时线程数"), Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  bar->addWidget(Label1);
  edtTasksCount = new QLineEdit(QStringLiteral("1"), Panel1);
  edtTasksCount->setObjectName(QStringLiteral("edtTasksCount"));
  edtTasksCount->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtTasksCount));
  edtTasksCount->setFixedWidth(36);
  bar->addWidget(edtTasksCount);
  chkPreview = new QCheckBox(QStringLiteral("预览"), Panel1);
  chkPreview->setObjectName(QStringLiteral("chkPreview"));
  bar->addWidget(chkPreview);
  bar->addStretch(1);
  root->addWidget(Panel1);

  lvFiles = new QTableWidget(0, 8, this);
  lvFiles->setObjectName(QStringLiteral("lvFiles"));
  lvFiles->setHorizontalHeaderLabels({QStringLiteral("源路径"), QStringLiteral("总时长"),
                                      QStringLiteral("大小"), QStringLiteral("输出路径"),
                                      QStringLiteral("进度"), QStringLiteral("FPS"),
                                      QStringLiteral("当前时间戳"), QStringLiteral("输出大小")});
  const int widths[] = {100, 65, 70, 150, 60, 40, 80, 70};
  for (int i = 0; i < 8; ++i)
    lvFiles->setColumnWidth(i, widths[i]);
  lvFiles->horizontalHeader()->setHighlightSections(false);
  lvFiles->verticalHeader()->setVisible(false);
  lvFiles->verticalHeader()->setDefaultSectionSize(22);
  lvFiles->setShowGrid(true);
  lvFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvFiles->setSelectionMode(QAbstractItemView::SingleSelection);
  lvFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvFiles->setWordWrap(false);
  lvFiles->setFixedHeight(147);
  lvFiles->setContextMenuPolicy(Qt::CustomContextMenu);
  {
    // The selection stays as visible when the list loses the focus.
    QPalette palette = lvFiles->palette();
    for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
      palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    lvFiles->setPalette(palette);
  }
  auto* listBox = new QHBoxLayout;
  listBox->setContentsMargins(4, 4, 4, 4);
  listBox->addWidget(lvFiles);
  root->addLayout(listBox);

  auto* lower = new QHBoxLayout;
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
  Label2 = new QLabel(QStringLiteral("批量转换，一键完成"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setAlignment(Qt::AlignCenter);
  Label2->setFixedWidth(150);
  corner->addWidget(Label2);
  corner->addStretch(1);
  lower->addLayout(corner);
  root->addLayout(lower, 1);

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
    ABox->setGeometry(900, AY, 120, 30 + 24 * static_cast<int>(AItemsText.size()));
  };
  radioGroup(grpLogLevel, grpLogLevelItems, "grpLogLevel", "Log Level",
             {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"},
             5, 0);
  radioGroup(grpPriority, grpPriorityItems, "grpPriority", "Thread Priority",
             {"Idle", "Lowest", "Lower", "Normal"}, 2, 280);
  connect(grpLogLevelItems, &QButtonGroup::idClicked, this, &TfrmConverter::grpLogLevelClick);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  mnuAdd = PopupMenu1->addAction(QStringLiteral("添加"));
  mnuRemove = PopupMenu1->addAction(QStringLiteral("移除"));
  mnuClear = PopupMenu1->addAction(QStringLiteral("清空"));
  PopupMenu1->addSeparator();
  mnuPlay = PopupMenu1->addAction(QStringLiteral("播放输出"));
  mnuOpenFolder = PopupMenu1->addAction(QStringLiteral("打开目录"));
  mnuCopyCommand = PopupMenu1->addAction(QStringLiteral("复制命令行"));

  connect(btnAdd, &QPushButton::clicked, this, &TfrmConverter::btnAddClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmConverter::btnRemoveClick);
  connect(btnClear, &QPushButton::clicked, this, &TfrmConverter::btnClearClick);
  connect(btnStart, &QPushButton::clicked, this, &TfrmConverter::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &TfrmConverter::btnStopClick);
  connect(btnPause, &QPushButton::clicked, this, &TfrmConverter::btnPauseClick);
  connect(btnResume, &QPushButton::clicked, this, &TfrmConverter::btnResumeClick);
  connect(btnExit, &QPushButton::clicked, this, &TfrmConverter::btnExitClick);
  connect(chkPreview, &QCheckBox::clicked, this, &TfrmConverter::chkPreviewClick);
  connect(mnuAdd, &QAction::triggered, this, &TfrmConverter::btnAddClick);
  connect(mnuRemove, &QAction::triggered, this, &TfrmConverter::btnRemoveClick);
  connect(mnuClear, &QAction::triggered, this, &TfrmConverter::btnClearClick);
  connect(mnuPlay, &QAction::triggered, this, &TfrmConverter::mnuPlayClick);
  connect(mnuOpenFolder, &QAction::triggered, this, &TfrmConverter::mnuOpenFolderClick);
  connect(mnuCopyCommand, &QAction::triggered, this, &TfrmConverter::mnuCopyCommandClick);
  connect(PopupMenu1, &QMenu::aboutToShow, this, &TfrmConverter::PopupMenu1Popup);
  connect(lvFiles, &QWidget::customContextMenuRequested, this, [this](const QPoint& APos) {
    PopupMenu1->popup(lvFiles->viewport()->mapToGlobal(APos));
  });

  // Centred on the screen.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

void TfrmConverter::WireComponents() {
  ZIRuvavuv->OnProgress = [this](TObject*, PProgressInfo AInfo) { ZIRuvavuvProgress(AInfo); };
  ZIRuvavuv->OnTerminate = [this](TObject*, const TTerminateInfo& AInfo) {
    ZIRuvavuvTerminate(AInfo);
  };
  ZIRuvavuv->OnVideoInputHook = [this](TObject*, PHookInfo AInfo) {
    if (!FClosing.load())
      FEffects.VideoInputHook(AInfo);
  };
  ZIRuvavuv->OnVideoOutputHook = [this](TObject*, PHookInfo AInfo) {
    if (!FClosing.load())
      FEffects.VideoOutputHook(AInfo);
  };
  ZIRuvavuv->OnAudioOutputHook = [this](TObject* ASender, int ATaskIndex, int64_t APTS,
                                        AVFrame* AFrame, int ASize, int, int AChannels,
                                        AVSampleFormat AFormat) {
    if (!FClosing.load())
      FEffects.AudioOutputHook(dynamic_cast<TCustomEncoder*>(ASender), ATaskIndex, APTS, AFrame,
                               ASize, AChannels, AFormat);
  };
  // The conversion thread waits while the main thread shows the message (at once when the batch
  // itself runs in the main thread).
  FEffects.Notify = [this](const QString& AText) {
    CallInMainThread([&] {
      if (!FClosing.load())
        ShowNotice(QMessageBox::Information, AText);
    });
  };
  ZERararu->SetOnLog(
      [this](TObject*, int, TLogLevel, const std::string& AMsg) { ZERararuLog(AMsg); });
}

// ---- log pane ----

void TfrmConverter::Log(const QString& ALine) {
  FPendingLog << ALine;
  // Lines are appended once per event-loop turn, not one repaint per line.
  if (!FLogFlushQueued) {
    FLogFlushQueued = true;
    QMetaObject::invokeMethod(this, &TfrmConverter::FlushLog, Qt::QueuedConnection);
  }
}

void TfrmConverter::LogBlock(const QString& AText) {
  Log(QString());
  Log(AText);
  Log(QString());
}

void TfrmConverter::FlushLog() {
  FLogFlushQueued = false;
  if (FPendingLog.isEmpty())
    return;
  const QString text = FPendingLog.join(QLatin1Char('\n'));
  FPendingLog.clear();
  mmoLog->appendPlainText(text);
}

QString TfrmConverter::LogText() {
  FlushLog();
  return mmoLog->toPlainText();
}

void TfrmConverter::ZERararuLog(const std::string& AMsg) {
  if (FClosing.load())
    return;
  QString line = FromStd(AMsg);
  while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
    line.chop(1);
  Log(line);
}

void TfrmConverter::ShowNotice(QMessageBox::Icon AIcon, const QString& AText) {
  if (ShowMessage)
    ShowMessage(AIcon, AText);
}

// ---- adding ----

bool TfrmConverter::EnsureLibraries() {
  if (FLibLoaded)
    return true;
  // The "LibAV" folder next to the program first, then the system's libraries.
  const std::string folder =
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("LibAV")).toStdString();
  std::string error;
  if (LoadLibraries(folder, error) || LoadLibraries(std::string(), error)) {
    FLibLoaded = true;
    return true;
  }
  Log(FromStd(error));
  return false;
}

void TfrmConverter::btnAddClick() {
  if (!btnAdd->isEnabled())
    return;
  if (!EnsureLibraries())
    return;
  const QStringList files = OpenFiles();
  std::vector<TSource> sources;
  for (const QString& file : files)
    sources.push_back({file, QString()});
  AddSources(sources);
}

void TfrmConverter::AddFiles(const QStringList& APaths) {
  // A drop or a file named on the command line during a run is refused, like the button.
  if (!btnAdd->isEnabled() || APaths.isEmpty())
    return;
  if (!EnsureLibraries())
    return;
  std::vector<TSource> sources;
  for (const QString& path : APaths) {
    const QFileInfo info(path);
    if (!info.isDir()) {
      sources.push_back({info.absoluteFilePath(), QString()});
      continue;
    }
    // The media files under a folder, by the open dialog's extensions, in a stable order.
    const QDir root(info.absoluteFilePath());
    QStringList filters;
    for (const QString& ext : MediaExtensions())
      filters << QStringLiteral("*.") + ext;
    QStringList found;
    QDirIterator it(root.path(), filters, QDir::Files | QDir::Readable,
                    QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
    while (it.hasNext())
      found << it.next();
    found.sort();
    for (const QString& file : found) {
      const QString rel = root.relativeFilePath(QFileInfo(file).absolutePath());
      sources.push_back({file, rel == QLatin1String(".") ? QString() : rel});
    }
  }
  AddSources(sources);
}

void TfrmConverter::AddSources(const std::vector<TSource>& ASources) {
  std::unique_ptr<TTaskChoice> shared;
  const int count = static_cast<int>(ASources.size());
  for (int i = 0; i < count; ++i)
    if (!AddOne(ASources[i], count - 1 - i, shared))
      break;
}

bool TfrmConverter::AddOne(const TSource& ASource, int ARemaining,
                           std::unique_ptr<TTaskChoice>& AShared) {
  if (!VAVavuvur->LoadFile(ASource.Path.toStdString(), std::string())) {
    LogBlock(QStringLiteral("***File load error: ") + FromStd(VAVavuvur->LastErrMsg()));
    return true;
  }
  // The source is closed however this step ends.
  struct TCloser {
    TVAVavuvur& Decoder;
    ~TCloser() { Decoder.CloseFile(); }
  } closer{*VAVavuvur};

  TTaskChoice choice;
  if (AShared) {
    // The same choices, worked out for this source (sizes and formats depend on it).
    std::tie(choice.Input, choice.Output) = ChooseOptionsFor(VAVavuvur.get());
  } else {
    if (!ChooseOptions(VAVavuvur.get(), ARemaining, choice))
      return false;
    if (choice.ApplyToRest)
      AShared = std::make_unique<TTaskChoice>(choice);
  }
  AddTask(ASource, std::move(choice.Input), std::move(choice.Output));
  return true;
}

bool TfrmConverter::AddTask(const TSource& ASource, TInputOptions AInput, TOutputOptions AOutput) {
  // Sources from a dropped folder keep their sub-folder under a chosen output folder.
  if (!ASource.RelDir.isEmpty()) {
    const QFileInfo output(FromStd(AOutput.FileName));
    const QString outDir = output.absolutePath();
    if (outDir != QFileInfo(ASource.Path).absolutePath()) {
      const QString mirrored = QDir(outDir).filePath(ASource.RelDir);
      QDir().mkpath(mirrored);
      AOutput.FileName = QDir(mirrored).filePath(output.fileName()).toStdString();
    }
  }
  const std::string inputName = ASource.Path.toStdString();
  int index;
  try {
    index = ZIRuvavuv->AddTask(inputName, &AInput);
  } catch (const std::exception& e) {
    LogBlock(QStringLiteral("***File open error: ") + QString::fromUtf8(e.what()));
    return false;
  }
  if (index < 0) {
    LogBlock(QStringLiteral("***File open error: ") + FromStd(ZIRuvavuv->LastErrMsg()));
    return false;
  }
  if (ZIRuvavuv->SetOutput(index, AOutput.FileName, &AOutput) < 0) {
    const QString error = FromStd(ZIRuvavuv->LastErrMsg());
    ZIRuvavuv->RemoveTask(index);
    LogBlock(QStringLiteral("***Cannot do convert, error: ") + error);
    return false;
  }

  const QFileInfo output(FromStd(AOutput.FileName));
  const int row = lvFiles->rowCount();
  lvFiles->insertRow(row);
  const int64_t duration = VAVavuvur->FileStreamInfo().Duration;
  const QString cells[8] = {
      QFileInfo(ASource.Path).fileName(),
      duration > 0 ? QString::number(duration / 1000000) : QStringLiteral("N/A"),
      QString::number(VAVavuvur->FileSize()),
      output.fileName(),
  };
  const QString tip =
      QStringLiteral("%1\n%2\n\n%3\n%4")
          .arg(ASource.Path, FromStd(AInput.Options), output.filePath(), FromStd(AOutput.Options));
  for (int col = 0; col < 8; ++col) {
    auto* item = new QTableWidgetItem(cells[col]);
    item->setToolTip(tip);
    lvFiles->setItem(row, col, item);
  }
  LogBlock(QStringLiteral("***File has been added to convert list."));
  SetListButtons(true);
  FFolderList << output.absolutePath();
  FOutFileList << output.filePath();
  FPlayable.push_back(false);
  return true;
}

void TfrmConverter::SetListButtons(bool AHasRows) {
  btnRemove->setEnabled(AHasRows);
  btnClear->setEnabled(AHasRows);
  btnStart->setEnabled(AHasRows);
}

// ---- list commands ----

int TfrmConverter::SelectedRow() const {
  const auto rows = lvFiles->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

void TfrmConverter::btnRemoveClick() {
  if (!btnRemove->isEnabled())
    return;
  const int row = SelectedRow();
  if (row < 0)
    return;
  ZIRuvavuv->RemoveTask(row);
  FFolderList.removeAt(row);
  FOutFileList.removeAt(row);
  FPlayable.erase(FPlayable.begin() + row);
  lvFiles->removeRow(row);
  SetListButtons(lvFiles->rowCount() > 0);
}

void TfrmConverter::btnClearClick() {
  if (!btnClear->isEnabled())
    return;
  ZIRuvavuv->ClearTasks();
  FFolderList.clear();
  FOutFileList.clear();
  FPlayable.clear();
  lvFiles->setRowCount(0);
  btnAdd->setEnabled(true);
  SetListButtons(false);
}

// ---- running ----

void TfrmConverter::btnStartClick() {
  if (!btnStart->isEnabled())
    return;
  ZIRuvavuv->SetThreadPriority(static_cast<TThreadPriority>(grpPriorityItems->checkedId()));
  btnAdd->setEnabled(false);
  btnRemove->setEnabled(false);
  btnClear->setEnabled(false);
  btnStart->setEnabled(false);
  btnStop->setEnabled(chkThreadMode->isChecked());
  btnPause->setEnabled(chkThreadMode->isChecked());
  btnResume->setEnabled(false);
  ZIRuvavuv->SetPreviewVideo(chkPreview->isChecked());
  FEffects.Reset();
  int count = 0;
  if (chkThreadMode->isChecked()) {
    bool ok = false;
    count = edtTasksCount->text().toInt(&ok);
    if (!ok)
      count = 1;
  }
  // A count of 0 runs the whole batch here, in the main thread, as without thread mode.
  FBatchInMainThread = count <= 0;
  ZIRuvavuv->Start(count);
  if (FBatchInMainThread) {
    FBatchInMainThread = false;
    FlushLog();
  }
}

void TfrmConverter::btnStopClick() {
  if (!btnStop->isEnabled())
    return;
  btnStop->setEnabled(false);
  ZIRuvavuv->Stop(true);
}

void TfrmConverter::btnPauseClick() {
  if (!btnPause->isEnabled())
    return;
  btnPause->setEnabled(false);
  btnResume->setEnabled(true);
  ZIRuvavuv->Pause();
}

void TfrmConverter::btnResumeClick() {
  if (!btnResume->isEnabled())
    return;
  btnPause->setEnabled(true);
  btnResume->setEnabled(false);
  ZIRuvavuv->Resume();
}

void TfrmConverter::btnExitClick() {
  close();
}

void TfrmConverter::chkPreviewClick() {
  ZIRuvavuv->SetPreviewVideo(chkPreview->isChecked());
}

bool TfrmConverter::ThreadModeOff() const {
  return FBatchInMainThread || !chkThreadMode->isChecked();
}

void TfrmConverter::RepaintList() {
  // The batch holds the main thread: nothing paints unless asked to. Log lines that the logger
  // queued for this thread are taken in too.
  if (FBatchInMainThread)
    CheckSynchronize();
  FlushLog();
  lvFiles->viewport()->repaint();
  mmoLog->viewport()->repaint();
}

void TfrmConverter::ZIRuvavuvProgress(PProgressInfo AInfo) {
  if (FClosing.load())
    return;
  const int row = AInfo->TaskIndex;
  if (row < 0 || row >= lvFiles->rowCount())
    return;
  lvFiles->item(row, colProgress)
      ->setText(AInfo->TotalDuration > 0
                    ? QString::number(AInfo->CurrentDuration * 100 / AInfo->TotalDuration) +
                          QLatin1Char('%')
                    : QStringLiteral("N/A"));
  if (AInfo->FPS > 0)
    lvFiles->item(row, colFPS)->setText(QString::number(AInfo->FPS));
  lvFiles->item(row, colTime)->setText(QString::number(AInfo->CurrentDuration / 1000000));
  lvFiles->item(row, colOutSize)->setText(QString::number(AInfo->CurrentSize));
  if (ThreadModeOff())
    RepaintList();
}

void TfrmConverter::ZIRuvavuvTerminate(const TTerminateInfo& AInfo) {
  if (FClosing.load())
    return;
  const int index = AInfo.TaskIndex;
  if (index == -1) {
    // The batch has ended: the list must be cleared before new files can be added.
    btnAdd->setEnabled(false);
    btnRemove->setEnabled(false);
    btnStart->setEnabled(false);
    btnStop->setEnabled(false);
    btnPause->setEnabled(false);
    btnResume->setEnabled(false);
    btnClear->setEnabled(true);
  } else if (AInfo.Finished && index < lvFiles->rowCount()) {
    lvFiles->item(index, colProgress)->setText(QStringLiteral("100%"));
  }
  if (ThreadModeOff())
    RepaintList();
  if (index >= 0 && !AInfo.Exception && index < static_cast<int>(FPlayable.size()))
    FPlayable[index] = true;
  if (AInfo.Exception)
    ShowNotice(QMessageBox::Warning, FromStd(AInfo.ExceptionMsg));
}

// ---- popup menu ----

bool TfrmConverter::Playable(int AIndex) const {
  return AIndex >= 0 && AIndex < static_cast<int>(FPlayable.size()) && FPlayable[AIndex];
}

int TfrmConverter::TargetIndex() const {
  const int row = SelectedRow();
  if (row >= 0 && row < FFolderList.size())
    return row;
  return static_cast<int>(FOutFileList.size()) - 1;
}

void TfrmConverter::PopupMenu1Popup() {
  mnuAdd->setEnabled(btnAdd->isEnabled());
  mnuRemove->setEnabled(btnRemove->isEnabled());
  mnuClear->setEnabled(btnClear->isEnabled());
  mnuOpenFolder->setEnabled(lvFiles->rowCount() > 0);
  mnuPlay->setEnabled(Playable(TargetIndex()));
  mnuCopyCommand->setEnabled(TargetIndex() >= 0);
}

void TfrmConverter::mnuPlayClick() {
  const int index = TargetIndex();
  if (!Playable(index) || !QFileInfo::exists(FOutFileList[index]))
    return;
  OpenUrl(QUrl::fromLocalFile(FOutFileList[index]));
}

void TfrmConverter::mnuOpenFolderClick() {
  const int row = SelectedRow();
  QString folder;
  if (row >= 0 && row < FFolderList.size())
    folder = FFolderList[row];
  else if (!FFolderList.isEmpty())
    folder = FFolderList.last();
  if (folder.isEmpty() || !QFileInfo(folder).isDir())
    return;
  OpenUrl(QUrl::fromLocalFile(folder));
}

QString TfrmConverter::CommandLine(int ARow) const {
  if (ARow < 0 || ARow >= lvFiles->rowCount())
    return QString();
  const TInputOptions input = ZIRuvavuv->InputOptions(ARow, 0);
  const TOutputOptions output = ZIRuvavuv->OutputOptions(ARow, 0);
  QStringList args{QStringLiteral("ffbatch")};
  for (const std::string& arg : SplitOptionString(input.Options))
    args << ShellQuote(FromStd(arg));
  args << QStringLiteral("-i") << ShellQuote(FromStd(input.FileName));
  for (const std::string& arg : SplitOptionString(output.Options))
    args << ShellQuote(FromStd(arg));
  args << ShellQuote(FromStd(output.FileName));
  return args.join(QLatin1Char(' '));
}

void TfrmConverter::mnuCopyCommandClick() {
  const QString command = CommandLine(TargetIndex());
  if (!command.isEmpty())
    QGuiApplication::clipboard()->setText(command);
}

void TfrmConverter::grpLogLevelClick() {
  ZERararu->SetLogLevel(static_cast<TLogLevel>(grpLogLevelItems->checkedId()));
}

// ---- window ----

void TfrmConverter::closeEvent(QCloseEvent* AEvent) {
  // The window always closes. The handlers go quiet first; then every task is stopped and waited
  // for (the main thread keeps serving the conversion threads meanwhile).
  FClosing.store(true);
  ZIRuvavuv->Stop(true);
  ZERararu->SetOnLog(nullptr);
  AEvent->accept();
}

void TfrmConverter::dragEnterEvent(QDragEnterEvent* AEvent) {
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
  for (const QUrl& url : AEvent->mimeData()->urls())
    if (url.isLocalFile())
      paths << url.toLocalFile();
  AEvent->acceptProposedAction();
  // The settings dialog is modal: it opens after the drag has ended.
  QTimer::singleShot(0, this, [this, paths] { AddFiles(paths); });
}
