/*
 * Builds and runs the output-settings dialog. The left column shows the source's information and a
 * picture preview, with a track bar for stepping, seeking and marking clip start and end. The
 * right side holds the radio groups, edits and filters for the output. Choices() reads every
 * control into a TOptionChoices. BuildInputOptions and BuildOutputOptions turn it, together with
 * the source and library facts captured by SetDecoder, into encoder options, and ApplyChoices,
 * LoadSettings and SaveSettings take it back and forth through QSettings. SetDecoder has to be
 * called before the preview, clip and lossless-cut parts do anything. UpdateSmartCut re-evaluates
 * lossless cutting whenever the source, format or clip changes, disabling pnlEncoding while it is
 * on.
 */
#include "OptionFrm.h"

#include "AppSettings.h"
#include "FFDecode.h"
#include "FFLoad.h"
#include "OptionWidgets.h"
#include "Platform/Bitmap.h"
#include "Platform/Drives.h"
#include "Platform/SysUtils.h"
#include "QtBitmap.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

QString Q(const std::string& AText) {
  return QString::fromStdString(AText);
}

std::string S(const QString& AText) {
  return AText.toStdString();
}

// A radio group: the items laid out in AColumns columns (filled row by row), item 0 chosen.
template <size_t N>
QGroupBox* RadioGroup(QWidget* AParent, const char* ACaption,
                      const std::array<const char*, N>& AItems, int AColumns, int AChecked,
                      QButtonGroup*& AGroup) {
  // Captions are looked up in the dialog's translation context, so texts marked with QT_TR_NOOP by
  // the callers are translated here.
  auto* box = new QGroupBox(QCoreApplication::translate("TfrmOption", ACaption), AParent);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(6, 4, 6, 4);
  grid->setVerticalSpacing(2);
  // Each button's id is its index in AItems, which is what checkedId reports to Choices() and what
  // ApplyChoices selects by. AChecked must be below N.
  AGroup = new QButtonGroup(box);
  for (size_t i = 0; i < N; ++i) {
    auto* button = new QRadioButton(QCoreApplication::translate("TfrmOption", AItems[i]), box);
    AGroup->addButton(button, static_cast<int>(i));
    // Items fill rows left to right: with 6 columns, item 7 goes to row 1, column 1.
    grid->addWidget(button, static_cast<int>(i) / AColumns, static_cast<int>(i) % AColumns);
  }
  AGroup->button(AChecked)->setChecked(true);
  return box;
}

// The output folder as the edit shows it: "<same as input>", the choices' and the settings' name
// for the source's folder, in the window's language.
QString OutPathText(const std::string& AOutPath) {
  return AOutPath == SameAsInput ? TfrmOption::tr("<源文件所在目录>") : Q(AOutPath);
}

std::string OutPathChoice(const QString& AText) {
  // Maps the shown placeholder back to SameAsInput; any other text is taken as the folder itself.
  return AText == OutPathText(SameAsInput) ? std::string(SameAsInput) : S(AText);
}

// A scroll area whose size hint is its whole widget (QScrollArea's stops at a few dozen lines).
class TWholeScrollArea : public QScrollArea {
public:
  using QScrollArea::QScrollArea;
  QSize sizeHint() const override {
    // Adds the frame on both sides to the body's own hint, which FitScreen reads through the top
    // layout.
    const int frame = 2 * frameWidth();
    return widget() ? widget()->sizeHint() + QSize(frame, frame) : QScrollArea::sizeHint();
  }
};

// Drops what a layout and the layouts in it know of their items' sizes.
void InvalidateLayout(QLayout* ALayout) {
  ALayout->invalidate();
  // Walks items until itemAt returns null past the last one, recursing into nested layouts.
  for (int i = 0; QLayoutItem* item = ALayout->itemAt(i); ++i)
    if (QLayout* inner = item->layout())
      InvalidateLayout(inner);
}

QLineEdit* DigitsEdit(QWidget* AParent, const QString& AText, int AWidth) {
  auto* edit = new QLineEdit(AText, AParent);
  // The pattern accepts digits only, and an empty edit is accepted too.
  edit->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  edit->setFixedWidth(AWidth);
  return edit;
}

} // namespace

TfrmOption::TfrmOption(QWidget* AParent) : QDialog(AParent), FBitmap(std::make_unique<TBitmap>()) {
  setWindowTitle(tr("输出设置"));
  // The fixed-size hint matches FitScreen, which gives the dialog a fixed size.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  // The start folder is passed only if it exists; otherwise the dialog starts where the platform
  // chooses.
  OnBrowseFolder = [this](const QString& ATitle, const QString& AStartFolder) {
    return QFileDialog::getExistingDirectory(this, ATitle,
                                             QDir(AStartFolder).exists() ? AStartFolder : QString(),
                                             QFileDialog::ShowDirsOnly);
  };
  OnInformation = [this](const QString& AText) {
    QMessageBox::information(this, QGuiApplication::applicationDisplayName(), AText);
  };
  OnIsCDROM = [](const std::string& AFolder) { return IsCDROMFolder(AFolder); };
  // Before the libraries are loaded nothing is known: the items stay offered until then.
  OnFindDevice = [](AVHWDeviceType AType) {
    return !LibraryBound(avUtil) || HardwareDeviceFound(AType);
  };
  // Order matters: ResetView uses lblPTS, TrackBar1 and chkCutClip, and CheckDeviceCodecs needs
  // btnsVideoCodec and the OnFindDevice set above.
  CreateControls();
  ResetView(true);
  CheckDeviceCodecs();
}

TfrmOption::~TfrmOption() = default;

void TfrmOption::CreateControls() {
  // Source information and clip tools on the left, output settings on the right.
  CreateSourceInfo();
  CreateCutClip();
  CreateRadioGroups();
  CreateVolumeAndFrameSize();
  // The bit-rate, crop and pad boxes are not kept as members, so they are handed to LayOutControls
  // to be placed.
  QGroupBox* bitRate = CreateBitRate();
  // Crop and pad: a check box and the four margins each.
  QWidget* cropBox = CreateMargins(chkCrop, QT_TR_NOOP("裁剪"), edtCropTop, edtCropBottom,
                                   edtCropLeft, edtCropRight);
  QWidget* padBox =
      CreateMargins(chkPad, QT_TR_NOOP("填充"), edtPadTop, edtPadBottom, edtPadLeft, edtPadRight);
  CreateFilters();
  CreateHook();
  CreateOutputControls();
  LayOutControls(bitRate, cropBox, padBox);
  // Connects once every control exists, since the slots read controls from several groups.
  ConnectControls();
}

void TfrmOption::CreateSourceInfo() {
  grpAVFileInfo = new QGroupBox(tr("源信息"), this);
  mmoAVFileInfo = new QPlainTextEdit(grpAVFileInfo);
  mmoAVFileInfo->setReadOnly(true);
  mmoAVFileInfo->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmoAVFileInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoAVFileInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  (new QVBoxLayout(grpAVFileInfo))->addWidget(mmoAVFileInfo);
}

void TfrmOption::CreateCutClip() {
  grpCutClip = new QGroupBox(tr("截取部分片段 (以秒为单位设置)"), this);
  Image1 = new TPictureView(grpCutClip);
  Image1->setToolTip(tr("点击查看当前画面的实际大小"));
  lblPTS = new QLabel(grpCutClip);
  btnNextFrame = new QPushButton(tr("下一帧"), grpCutClip);
  TrackBar1 = new TSelRangeTrackBar(grpCutClip);
  // A placeholder maximum until SetupTrackBar knows the source's frame count.
  TrackBar1->setMaximum(10);
  btnStartTime = new QPushButton(tr("设置截取开始时间"), grpCutClip);
  edtStartTime = new QLineEdit(grpCutClip);
  edtStartTime->setReadOnly(true);
  btnEndTime = new QPushButton(tr("设置截取结束时间"), grpCutClip);
  edtEndTime = new QLineEdit(grpCutClip);
  edtEndTime->setReadOnly(true);
  chkCutClip = new QCheckBox(tr("开启截取片段"), grpCutClip);
  chkSmartCut = new QCheckBox(tr("无损剪切"), grpCutClip);
  chkSmartCut->setToolTip(
      tr("保留源的视频和音频编码：片段内的完整画面组直接复制，只重新编码开始处到第一个关键帧之间的"
         "画面"));
  lblKeyFrameStart = new QLabel(tr("将从开始时间之前的关键帧开始剪切"), grpCutClip);
  lblKeyFrameStart->setToolTip(tr("这种编码或输出格式只能在关键帧处无损剪切"));
  lblKeyFrameStart->setWordWrap(true);
  {
    // The note comes and goes without moving the controls around it.
    QSizePolicy policy = lblKeyFrameStart->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    lblKeyFrameStart->setSizePolicy(policy);
  }
  auto* grid = new QGridLayout(grpCutClip);
  auto* side = new QVBoxLayout;
  side->addWidget(lblPTS);
  side->addStretch();
  side->addWidget(btnNextFrame);
  // The picture spans three columns; the time label and the next-frame button share column 3.
  grid->addWidget(Image1, 0, 0, 1, 3);
  grid->addLayout(side, 0, 3);
  grid->addWidget(TrackBar1, 1, 0, 1, 4);
  grid->addWidget(btnStartTime, 2, 0);
  grid->addWidget(edtStartTime, 2, 1);
  grid->addWidget(new QLabel(tr("秒"), grpCutClip), 2, 2);
  grid->addWidget(lblKeyFrameStart, 3, 1, 1, 3);
  grid->addWidget(btnEndTime, 4, 0);
  grid->addWidget(edtEndTime, 4, 1);
  grid->addWidget(new QLabel(tr("秒"), grpCutClip), 4, 2);
  grid->addWidget(chkCutClip, 5, 0);
  grid->addWidget(chkSmartCut, 5, 1, 1, 3);
}

void TfrmOption::CreateRadioGroups() {
  // Formats are laid out in six columns, with DefaultFormatIndex chosen at start.
  grpFormats =
      RadioGroup(this, QT_TR_NOOP("输出格式"), FormatCaptions, 6, DefaultFormatIndex, btnsFormats);
  grpNorm = RadioGroup(this, QT_TR_NOOP("制式(VCD/SVCD/DVD)"), NormCaptions, 1, 0, btnsNorm);
  grpAudioChannels =
      RadioGroup(this, QT_TR_NOOP("声道设置"), AudioChannelCaptions, 1, 0, btnsAudioChannels);
  grpAudioSampleRate = RadioGroup(this, QT_TR_NOOP("声音采样 (Hz)"), AudioSampleRateCaptions, 1, 0,
                                  btnsAudioSampleRate);
  grpFrameRate = RadioGroup(this, "FPS", FrameRateCaptions, 2, 0, btnsFrameRate);
  grpAspectRatio =
      RadioGroup(this, QT_TR_NOOP("高宽比例"), AspectRatioCaptions, 1, 0, btnsAspectRatio);
  grpAudioCodec =
      RadioGroup(this, QT_TR_NOOP("音频编码"), AudioCodecCaptions, 1, 0, btnsAudioCodec);
  grpVideoCodec =
      RadioGroup(this, QT_TR_NOOP("视频编码"), VideoCodecCaptions, 1, 0, btnsVideoCodec);
}

void TfrmOption::CreateVolumeAndFrameSize() {
  chkAudioVolume = new QCheckBox(tr("调整音量"), this);
  // 256 keeps the volume; the edit stays disabled until the check box is ticked.
  edtAudioVolume = new QLineEdit(QStringLiteral("256"), this);
  edtAudioVolume->setToolTip(tr("256 为原音量"));
  edtAudioVolume->setFixedWidth(60);
  edtAudioVolume->setEnabled(false);
  connect(chkAudioVolume, &QCheckBox::toggled, edtAudioVolume, &QWidget::setEnabled);

  cboFrameSize = new QComboBox(this);
  // Items follow FrameSizeCaptions, so currentIndex is the index stored in the choices.
  for (const char* item : FrameSizeCaptions)
    cboFrameSize->addItem(tr(item));
}

QGroupBox* TfrmOption::CreateBitRate() {
  auto* box = new QGroupBox(tr("输出比特率设置 (Kbps)"), this);
  // The bit-rate edits have no validator; their text goes into the choices as typed.
  edtVideoBitRate = new QLineEdit(QStringLiteral("200"), box);
  edtAudioBitRate = new QLineEdit(QStringLiteral("64"), box);
  auto* grid = new QGridLayout(box);
  grid->addWidget(new QLabel(tr("视频比特率"), box), 0, 0);
  grid->addWidget(edtVideoBitRate, 0, 1);
  grid->addWidget(new QLabel(tr("音频比特率"), box), 1, 0);
  grid->addWidget(edtAudioBitRate, 1, 1);
  return box;
}

QWidget* TfrmOption::CreateMargins(QCheckBox*& ACheck, const char* ACaption, QLineEdit*& ATop,
                                   QLineEdit*& ABottom, QLineEdit*& ALeft, QLineEdit*& ARight) {
  auto* box = new QWidget(this);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(0, 0, 0, 0);
  ACheck = new QCheckBox(tr(ACaption), box);
  // The check box spans the eight columns that the four label-edit pairs take in row 1.
  grid->addWidget(ACheck, 0, 0, 1, 8);
  // Pointers to the caller's references, so the loop sets the caller's member pointers.
  QLineEdit** edits[] = {&ATop, &ABottom, &ALeft, &ARight};
  const char* labels[] = {QT_TR_NOOP("上"), QT_TR_NOOP("下"), QT_TR_NOOP("左"), QT_TR_NOOP("右")};
  for (int i = 0; i < 4; ++i) {
    *edits[i] = DigitsEdit(box, QStringLiteral("0"), 40);
    (*edits[i])->setEnabled(false);
    grid->addWidget(new QLabel(tr(labels[i]), box), 1, 2 * i);
    grid->addWidget(*edits[i], 1, 2 * i + 1);
  }
  connect(ACheck, &QCheckBox::toggled, box,
          [edits = std::array{ATop, ABottom, ALeft, ARight}](bool AOn) {
            for (QLineEdit* edit : edits)
              edit->setEnabled(AOn);
          });
  return box;
}

void TfrmOption::CreateFilters() {
  chkVertFlip = new QCheckBox(tr("垂直翻转"), this);
  chkHoriFlip = new QCheckBox(tr("水平翻转"), this);
  chkNegate = new QCheckBox(tr("颜色翻转"), this);
  chkDeinterlace = new QCheckBox(tr("去隔行扫描"), this);
  chkRotate = new QCheckBox(tr("旋转"), this);
  edtRotate = DigitsEdit(this, QStringLiteral("45"), 50);
  edtRotate->setEnabled(false);
  connect(chkRotate, &QCheckBox::toggled, edtRotate, &QWidget::setEnabled);

  // Saturation starts and resets to 10, brightness and hue to 0.
  CreateAdjustment(chkBrightness, QT_TR_NOOP("亮度调整"), trbBrightness, btnBrightness, 0);
  CreateAdjustment(chkSaturation, QT_TR_NOOP("饱和度调整"), trbSaturation, btnSaturation, 10);
  CreateAdjustment(chkHue, QT_TR_NOOP("色调调整"), trbHue, btnHue, 0);
}

void TfrmOption::CreateAdjustment(QCheckBox*& ACheck, const char* ACaption, QSlider*& ABar,
                                  QPushButton*& AReset, int AInitial) {
  // A check box that enables a track bar and its reset button.
  ACheck = new QCheckBox(tr(ACaption), this);
  ABar = new QSlider(Qt::Horizontal, this);
  // Positions run from -100 to 100 with a tick every 20, i.e. eleven ticks.
  ABar->setRange(-100, 100);
  ABar->setValue(AInitial);
  ABar->setTickPosition(QSlider::TicksBelow);
  ABar->setTickInterval(20);
  AReset = new QPushButton(tr("重置"), this);
  ABar->setEnabled(false);
  AReset->setEnabled(false);
  // Local copies of the pointers are captured, not the reference parameters.
  QSlider* bar = ABar;
  QPushButton* reset = AReset;
  connect(ACheck, &QCheckBox::toggled, this, [bar, reset](bool AOn) {
    bar->setEnabled(AOn);
    reset->setEnabled(AOn);
  });
  connect(AReset, &QPushButton::clicked, this, [bar, AInitial] { bar->setValue(AInitial); });
}

void TfrmOption::CreateHook() {
  chkWaterMark = new QCheckBox(tr("添加水印"), this);
  // Hidden, yet Choices() still reads it and ApplyChoices can still set it.
  chkWaterMark->setVisible(false);
  grpHook = new QGroupBox(QStringLiteral("Hook"), this);
  chkVideoInputHook = new QCheckBox(QStringLiteral("Video Input Hook"), grpHook);
  chkVideoOutputHook = new QCheckBox(QStringLiteral("Video Output Hook"), grpHook);
  chkAudioHook = new QCheckBox(QStringLiteral("Audio Hook"), grpHook);
  auto* box = new QVBoxLayout(grpHook);
  box->addWidget(chkVideoInputHook);
  box->addWidget(chkVideoOutputHook);
  box->addWidget(chkAudioHook);
  grpHook->setVisible(false); // a developer's switch, out of the user's sight
}

void TfrmOption::CreateOutputControls() {
  chkOverwrite = new QCheckBox(tr("覆盖已存在文件"), this);
  // Starts as the same-as-input placeholder, which OutPathChoice turns back into SameAsInput.
  edtOutPath = new QLineEdit(OutPathText(SameAsInput), this);
  edtOutPath->setReadOnly(true);
  btnOutPath = new QPushButton(QStringLiteral("..."), this);
  btnOutPath->setFixedWidth(32);
  chkApplyToRest = new QCheckBox(this);
  // Stays hidden until SetRemainingCount gives a positive count.
  chkApplyToRest->setVisible(false);
  btnOk = new QPushButton(tr("确定"), this);
  btnOk->setDefault(true);
  btnCancel = new QPushButton(tr("取消"), this);
}

void TfrmOption::LayOutControls(QGroupBox* ABitRate, QWidget* ACropBox, QWidget* APadBox) {
  // The source on the left, the output on the right.
  auto* left = new QVBoxLayout;
  // Stretch 1 lets the source information take the height that the clip group leaves.
  left->addWidget(grpAVFileInfo, 1);
  left->addWidget(grpCutClip);

  auto* audio = new QVBoxLayout;
  audio->addWidget(grpAudioChannels);
  audio->addWidget(grpAudioSampleRate);
  audio->addStretch();
  auto* codecs = new QVBoxLayout;
  codecs->addWidget(grpAudioCodec);
  codecs->addWidget(grpVideoCodec);
  codecs->addStretch();
  auto* picture = new QVBoxLayout;
  picture->addWidget(grpNorm);
  picture->addWidget(grpFrameRate);
  picture->addWidget(grpAspectRatio);
  picture->addStretch();
  QVBoxLayout* misc = LayOutOtherSettings(ABitRate, ACropBox, APadBox);
  // Everything that would encode the source again, so a cut without re-encoding disables it all.
  pnlEncoding = new QWidget(this);
  auto* settings = new QHBoxLayout(pnlEncoding);
  settings->setContentsMargins(0, 0, 0, 0);
  settings->addLayout(picture);
  settings->addLayout(audio);
  settings->addLayout(codecs);
  settings->addLayout(misc, 1);

  auto* folder = new QHBoxLayout;
  folder->addWidget(new QLabel(tr("输出目录"), this));
  folder->addWidget(edtOutPath, 1);
  folder->addWidget(btnOutPath);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(chkOverwrite);
  bottom->addWidget(chkApplyToRest);
  bottom->addStretch();
  bottom->addWidget(btnOk);
  bottom->addWidget(btnCancel);

  auto* right = new QVBoxLayout;
  right->addWidget(grpFormats);
  right->addWidget(pnlEncoding);

  // The source and the settings scroll on a screen too small for them (FitScreen); the output
  // folder and the buttons stay in sight below them. The body is a child from the start, so the
  // controls keep their places in the focus chain.
  auto* body = new QWidget(this);
  auto* columns = new QHBoxLayout(body);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->addLayout(left, 0);
  columns->addLayout(right, 1);
  // The whole-widget size hint lets FitScreen learn the body's full natural size.
  scrBody = new TWholeScrollArea(this);
  scrBody->setObjectName(QStringLiteral("scrBody"));
  scrBody->setFrameShape(QFrame::NoFrame);
  // The scroll area itself takes no focus, so Tab moves straight between the controls inside it.
  scrBody->setFocusPolicy(Qt::NoFocus);
  // The body follows the area's size, so it scrolls only when the area is smaller than its hint.
  scrBody->setWidgetResizable(true);
  scrBody->setWidget(body);

  auto* top = new QVBoxLayout(this);
  top->addWidget(scrBody, 1);
  top->addLayout(folder);
  top->addLayout(bottom);
}

QVBoxLayout* TfrmOption::LayOutOtherSettings(QGroupBox* ABitRate, QWidget* ACropBox,
                                             QWidget* APadBox) {
  // Frame size, bit rates, volume, crop and pad, the filters and the adjustments, in a column.
  auto* misc = new QVBoxLayout;
  auto* size = new QHBoxLayout;
  size->addWidget(new QLabel(tr("画面尺寸"), this));
  size->addWidget(cboFrameSize, 1);
  misc->addLayout(size);
  misc->addWidget(ABitRate);
  auto* volume = new QHBoxLayout;
  volume->addWidget(chkAudioVolume);
  volume->addWidget(edtAudioVolume);
  volume->addStretch();
  misc->addLayout(volume);
  misc->addWidget(ACropBox);
  misc->addWidget(APadBox);
  auto* flips = new QGridLayout;
  flips->addWidget(chkVertFlip, 0, 0);
  flips->addWidget(chkHoriFlip, 0, 1);
  flips->addWidget(chkNegate, 1, 0);
  flips->addWidget(chkDeinterlace, 1, 1);
  auto* rotate = new QHBoxLayout;
  rotate->addWidget(chkRotate);
  rotate->addWidget(edtRotate);
  rotate->addStretch();
  flips->addLayout(rotate, 2, 0, 1, 2);
  misc->addLayout(flips);
  auto* adjustments = new QGridLayout;
  // The row order must match the adjustments made in CreateFilters.
  const std::array<std::tuple<QCheckBox*, QSlider*, QPushButton*>, 3> rows = {
      std::tuple{chkBrightness, trbBrightness, btnBrightness},
      std::tuple{chkSaturation, trbSaturation, btnSaturation}, std::tuple{chkHue, trbHue, btnHue}};
  for (int i = 0; i < 3; ++i) {
    adjustments->addWidget(std::get<0>(rows[i]), i, 0);
    adjustments->addWidget(std::get<1>(rows[i]), i, 1);
    adjustments->addWidget(std::get<2>(rows[i]), i, 2);
  }
  misc->addLayout(adjustments);
  misc->addWidget(chkWaterMark);
  misc->addStretch();
  return misc;
}

void TfrmOption::ConnectControls() {
  connect(Image1, &TPictureView::clicked, this, &TfrmOption::Image1Click);
  connect(TrackBar1, &QSlider::valueChanged, this, &TfrmOption::TrackBar1Change);
  connect(btnStartTime, &QPushButton::clicked, this, &TfrmOption::btnStartTimeClick);
  connect(btnEndTime, &QPushButton::clicked, this, &TfrmOption::btnEndTimeClick);
  connect(btnNextFrame, &QPushButton::clicked, this, &TfrmOption::btnNextFrameClick);
  connect(btnOutPath, &QPushButton::clicked, this, &TfrmOption::btnOutPathClick);
  connect(chkCutClip, &QCheckBox::toggled, this, &TfrmOption::UpdateSmartCut);
  // idToggled fires for the button turned off and for the one turned on; acting only on AOn runs
  // UpdateSmartCut once per change.
  connect(btnsFormats, &QButtonGroup::idToggled, this, [this](int, bool AOn) {
    if (AOn)
      UpdateSmartCut();
  });
  // clicked comes only from the user, so only the user's own choice is recorded as the preference.
  // toggled also follows changes made by the program, so ShowSmartCut tracks both.
  connect(chkSmartCut, &QCheckBox::clicked, this, [this](bool AOn) { FSmartCutPreferred = AOn; });
  connect(chkSmartCut, &QCheckBox::toggled, this, &TfrmOption::ShowSmartCut);
  // Both buttons end in done(), which this class overrides to check the output folder.
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Source inspection ---------------------------------------------------------------------------

void TfrmOption::ResetView(bool ANewSource) {
  // The clip selection and the recorded times are kept unless ANewSource is set.
  FCurrentPTS = 0;
  lblPTS->setText(Q(TimeText(0)));
  FBitmap->SetSize(0, 0);
  Image1->Clear();
  TrackBar1->setEnabled(false);
  {
    // The blocker keeps TrackBar1Change from decoding while the handle is put back to 0.
    const QSignalBlocker blocker(TrackBar1);
    TrackBar1->setValue(0);
  }
  // With the value at 0, only the maximum, ticks and page step are refreshed.
  SetupTrackBar();
  if (ANewSource) {
    FDuration = 0;
    FFrames = 0;
    // NoStartTime marks the first picture's time as unseen; ShowDecodedPicture fills it in.
    FFirstPTS = NoStartTime;
    FStartTime = NoStartTime;
    FEndTime = NoEndTime;
    TrackBar1->SetSelStart(0);
    TrackBar1->SetSelEnd(0);
    chkCutClip->setEnabled(false);
    chkCutClip->setChecked(false);
    edtStartTime->setText(tr("未设置"));
    edtEndTime->setText(tr("未设置"));
  }
  UpdateSmartCut();
}

// Keeps the handle at the same fraction of the bar when the maximum changes. For example, value 5
// of 10 gives 0.5, and a 250-frame source then puts it at 125.
void TfrmOption::SetupTrackBar() {
  const bool enabled = TrackBar1->isEnabled();
  // Disabled and signal-blocked while changing, so TrackBar1Change reacts to none of the
  // intermediate values.
  TrackBar1->setEnabled(false);
  const QSignalBlocker blocker(TrackBar1);
  const double ratio =
      TrackBar1->maximum() > 0 ? double(TrackBar1->value()) / TrackBar1->maximum() : 0.0;
  if (FFrames > 0)
    TrackBar1->setMaximum(FFrames);
  const int maximum = TrackBar1->maximum();
  // A tick every tenth of the bar: maximum 250 gives 25, and anything up to 10 gives 1.
  TrackBar1->setTickInterval(maximum <= 10 ? 1 : maximum / 10);
  // Maximum 8 gives a page step of 2, maximum 50 gives 5, and maximum 250 gives 12.
  TrackBar1->setPageStep(maximum <= 9 ? 2 : maximum >= 100 ? maximum / 20 : 5);
  TrackBar1->setValue(static_cast<int>(std::lround(ratio * maximum)));
  // Steps by the user are measured from this position.
  FLastPosition = TrackBar1->value();
  TrackBar1->setEnabled(enabled);
}

void TfrmOption::SetDecoder(TVAVavuvur* ADecoder) {
  const TFileStreamInfo info = ADecoder->FileStreamInfo();
  const std::string name = ADecoder->FileName();
  // Reopening the same file with the same duration and start keeps the clip marks.
  const bool sameSource = FHaveSource && name == FSourceName && info.Duration == FSourceDuration &&
                          info.StartTime == FSourceStart;
  ResetView(!sameSource);
  FHaveSource = true;
  FSourceName = name;
  FSourceDuration = info.Duration;
  FSourceStart = info.StartTime;

  FDecoder = ADecoder;
  FSource = SourceFactsOf(*ADecoder);
  // The application folder is passed with a trailing slash.
  FLibrary = CurrentLibraryFacts(S(QCoreApplication::applicationDirPath()) + "/");
  CheckDeviceCodecs();
  QString text = Q(ADecoder->FileInfoText());
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  mmoAVFileInfo->setPlainText(text);
  FVideoStreamIndex = ADecoder->FirstVideoStreamIndex();
  FAudioStreamIndex = ADecoder->FirstAudioStreamIndex();

  // A duration counts only when positive and not AV_NOPTS_VALUE.
  const bool known = info.Duration > 0 && info.Duration != AV_NOPTS_VALUE;
  // Sources whose format name is image2 leave the track bar disabled.
  TrackBar1->setEnabled(known && ADecoder->FormatName() != "image2");
  if (known)
    FDuration = info.Duration;

  FFrames = 0;
  const TVideoStreamInfo video = FVideoStreamIndex >= 0
                                     ? ADecoder->GetVideoStreamInfos(FVideoStreamIndex)
                                     : TVideoStreamInfo{};
  if (FVideoStreamIndex >= 0 && video.FrameRate.den > 0) {
    // The video stream's own duration comes first, then the container's, then 0.
    const int64_t duration = video.DurationScaled > 0 ? video.DurationScaled
                             : known                  ? info.Duration
                                                      : 0;
    // The /1000000.0 treats durations as microseconds: 10,000,000 at 25 fps gives 250 frames.
    FFrames = static_cast<int>(std::lround(duration / 1000000.0 * av_q2d(video.FrameRate)));
  } else if (known) {
    // Without usable video the bar gets ten steps per second: 3.5 s gives 35.
    FFrames = static_cast<int>(std::lround(info.Duration / 1000000.0 * 10));
  }

  // Shows the first picture, which also records FFirstPTS, before the bar is set up.
  if (FVideoStreamIndex >= 0)
    ShowNextPicture();
  SetupTrackBar();
  UpdateSmartCut();
}

void TfrmOption::ShowNextPicture() {
  if (FDecoder && FDecoder->Decode(-1))
    ShowDecodedPicture();
}

void TfrmOption::ShowDecodedPicture() {
  FCurrentPTS = FDecoder->FrameInfo().PTS;
  // The first decoded time is the lower bound for seeking back and is passed on in the choices.
  if (FFirstPTS == NoStartTime)
    FFirstPTS = FCurrentPTS;
  lblPTS->setText(Q(TimeText(FCurrentPTS)));
  // FChanging keeps this programmatic move from re-entering TrackBar1Change's decoding, and it is
  // skipped while TrackBar1Change itself is decoding.
  if (!FChanging && FDuration > 0 && FCurrentPTS != AV_NOPTS_VALUE) {
    FChanging = true;
    const int maximum = TrackBar1->maximum();
    // Maximum 250, PTS 4,000,000 and duration 10,000,000 give 100. The clamp keeps times beyond
    // the duration or below 0 on the bar.
    const double at = std::round(double(maximum) * FCurrentPTS / FDuration);
    TrackBar1->setValue(static_cast<int>(std::clamp(at, 0.0, double(maximum))));
    // The program moved it: steps count from here.
    FLastPosition = TrackBar1->value();
    FChanging = false;
  }
  // If the copy fails, the previous picture stays on show.
  if (FDecoder->CopyToBitmap(FBitmap.get()))
    Image1->ShowPicture(BitmapAsImage(*FBitmap));
}

void TfrmOption::btnNextFrameClick() {
  ShowNextPicture();
}

void TfrmOption::TrackBar1Change() {
  const int position = TrackBar1->value();
  const int maximum = TrackBar1->maximum();
  // Audio-only sources have no pictures to decode, only a time: position 35 of 35 over 3,500,000
  // gives 3,500,000.
  if (FVideoStreamIndex < 0) {
    FCurrentPTS = maximum > 0 ? std::llround(double(position) / maximum * FDuration) : 0;
    lblPTS->setText(Q(TimeText(FCurrentPTS)));
    return;
  }
  // Ignores moves made by the program, a disabled bar or an unchanged position.
  if (FChanging || !TrackBar1->isEnabled() || position == FLastPosition || !FDecoder)
    return;
  FChanging = true;
  // One step forward decodes the next frame, one step back the previous one, and larger moves
  // seek.
  if (position == FLastPosition + 1) {
    ShowNextPicture();
  } else if (position == FLastPosition - 1) {
    if (FDecoder->DecodePreviousFrame(-1))
      ShowDecodedPicture();
  } else {
    // Maximum 250 and duration 10,000,000 put position 125 at 5,000,000.
    const int64_t target = maximum > 0 ? std::llround(double(position) / maximum * FDuration) : 0;
    // At or before the start: the first picture, even when its time lies below 0.
    ShowPictureAt(target > 0 ? target : std::min<int64_t>(0, FFirstPTS));
  }
  // Recorded even when nothing decoded, so the next step is measured from where the handle is.
  FLastPosition = position;
  FChanging = false;
}

void TfrmOption::ShowPictureAt(int64_t ATarget) {
  if (FDecoder->DecodeAt(ATarget)) {
    ShowDecodedPicture();
    return;
  }
  // No picture at or after the target: the end of the track bar lies a picture's time after the
  // last picture (or the stated duration beyond it). The picture under the handle is then the
  // last one before the target: found from a little earlier, further back until one decodes.
  const int64_t first = std::min<int64_t>(0, FFirstPTS);
  // The step is one picture's time, at least 1000: 10,000,000 over 250 frames gives 40000. With no
  // frame count it is 40000.
  const int64_t step = FFrames > 0 ? std::max<int64_t>(1000, FDuration / FFrames) : 40000;
  // Backs off by doubling distances (40000, 80000, 160000, …) but never past first.
  for (int64_t back = step;; back *= 2) {
    const int64_t from = std::max(ATarget - back, first);
    if (FDecoder->DecodeAt(from))
      break;
    // Nothing decoded down to the earliest point: the previous picture stays on show.
    if (from <= first)
      return;
  }
  int64_t last = FDecoder->FrameInfo().PTS;
  // Decodes forward and remembers the last picture whose time lies before the target.
  while (FDecoder->Decode(-1) && FDecoder->FrameInfo().PTS != AV_NOPTS_VALUE &&
         FDecoder->FrameInfo().PTS < ATarget)
    last = FDecoder->FrameInfo().PTS;
  // Seeks to that picture again, because the loop has already decoded past it.
  if (FDecoder->DecodeAt(last))
    ShowDecodedPicture();
}

void TfrmOption::btnStartTimeClick() {
  // Start and end come from the picture on show, not from the raw handle position.
  TrackBar1->SetSelStart(TrackBar1->value());
  edtStartTime->setText(Q(TimeText(FCurrentPTS)));
  FStartTime = FCurrentPTS;
  // The cut can be switched on only while the start lies before the end.
  chkCutClip->setEnabled(FStartTime < FEndTime);
  UpdateSmartCut();
}

void TfrmOption::btnEndTimeClick() {
  TrackBar1->SetSelEnd(TrackBar1->value());
  edtEndTime->setText(Q(TimeText(FCurrentPTS)));
  FEndTime = FCurrentPTS;
  chkCutClip->setEnabled(FStartTime < FEndTime);
  UpdateSmartCut();
}

void TfrmOption::UpdateSmartCut() {
  const bool wasOffered = FSmartCutKind != TSmartCutKind::None;
  // With no source, nothing is offered.
  FSmartCutKind = FHaveSource ? SmartCutOffered(Choices(), FSource) : TSmartCutKind::None;
  const bool offered = FSmartCutKind != TSmartCutKind::None;
  chkSmartCut->setEnabled(offered);
  // Never on where it cannot be had; back as the user left it where it can again.
  if (offered != wasOffered) {
    // The blocker keeps toggled quiet here; ShowSmartCut below runs once for the new state.
    const QSignalBlocker blocker(chkSmartCut);
    chkSmartCut->setChecked(offered && FSmartCutPreferred);
  }
  ShowSmartCut();
}

void TfrmOption::ShowSmartCut() {
  // A disabled check box counts as off even when it is still ticked.
  const bool on = chkSmartCut->isEnabled() && chkSmartCut->isChecked();
  pnlEncoding->setEnabled(!on);
  // The key-frame note is shown only for the key-frame kind of lossless cut.
  lblKeyFrameStart->setVisible(on && FSmartCutKind == TSmartCutKind::KeyFrame);
}

void TfrmOption::Image1Click() {
  // Nothing to enlarge before a picture has been decoded.
  if (FBitmap->Width() <= 0 || FBitmap->Height() <= 0)
    return;
  TActualSizeWindow window(
      BitmapAsImage(*FBitmap).copy(),
      Q(Format("%dx%d @ %s", FBitmap->Width(), FBitmap->Height(), TimeText(FCurrentPTS).c_str())),
      this);
  window.exec();
}

std::string TfrmOption::OutputFolderOrSource() const {
  if (const std::string folder = OutPathChoice(edtOutPath->text()); folder != SameAsInput)
    return folder;
  // The placeholder resolves to the source's folder; a bare file name gives an empty string.
  return std::filesystem::path(FSource.FileName).parent_path().string();
}

void TfrmOption::btnOutPathClick() {
  QString folder = OnBrowseFolder(tr("选择输出目录"), Q(OutputFolderOrSource()));
  // An empty result means the folder dialog was cancelled.
  if (folder.isEmpty())
    return;
  // Folders are kept with a trailing slash.
  if (!folder.endsWith(QLatin1Char('/')))
    folder += QLatin1Char('/');
  // A folder on a CD-ROM is refused with a message, and the edit keeps its text.
  if (OnIsCDROM(S(folder))) {
    OnInformation(tr("输出目录不能在光盘上。"));
    return;
  }
  edtOutPath->setText(folder);
}

void TfrmOption::done(int AResult) {
  // Only accepting is checked; cancelling always closes.
  if (AResult == QDialog::Accepted) {
    // A source named without a folder lies in the current one.
    const std::string folder = OutputFolderOrSource();
    // When the output would go to a CD-ROM, the dialog stays open and focus moves to the folder
    // button.
    if (OnIsCDROM(folder.empty() ? std::string(".") : folder)) {
      OnInformation(tr("源文件在光盘上，请选择输出目录。"));
      btnOutPath->setFocus();
      return;
    }
  }
  QDialog::done(AResult);
}

void TfrmOption::CheckDeviceCodecs() {
  for (int i = 0; i < static_cast<int>(VideoCodecCaptions.size()); ++i) {
    // Items with device type NONE are never touched. The others are enabled only when OnFindDevice
    // finds their device, which before the libraries load is always.
    const AVHWDeviceType type = VideoCodecDevice(i);
    QAbstractButton* item = btnsVideoCodec->button(i);
    if (type == AV_HWDEVICE_TYPE_NONE || !item)
      continue;
    const bool found = OnFindDevice(type);
    item->setEnabled(found);
    item->setToolTip(found ? QString() : tr("没有找到 %1 设备").arg(item->text()));
    // A choice that cannot run falls back to the automatic one.
    if (!found && item->isChecked())
      btnsVideoCodec->button(0)->setChecked(true);
  }
}

void TfrmOption::setVisible(bool AVisible) {
  // Sized before QDialog places it over its parent.
  if (AVisible && !isVisible())
    FitScreen();
  QDialog::setVisible(AVisible);
}

void TfrmOption::FitScreen() {
  // The whole dialog where the screen holds it, as large as the screen's available area otherwise.
  const QWidget* place = parentWidget() ? parentWidget()->window() : this;
  const QScreen* screen = place->screen() ? place->screen() : QGuiApplication::primaryScreen();
  // The style sheet's paddings and fonts count. Hidden controls do not pass their new sizes on to
  // the layouts, so those are worked out anew.
  ensurePolished();
  // Every descendant and the dialog itself are refreshed.
  QList<QWidget*> widgets = findChildren<QWidget*>();
  widgets << this;
  for (QWidget* widget : widgets) {
    widget->updateGeometry();
    if (widget->layout())
      InvalidateLayout(widget->layout());
  }
  // Activating first makes totalSizeHint include the scroll area's whole-body hint.
  layout()->activate();
  const QSize natural = layout()->totalSizeHint();
  // Without a screen the dialog takes its natural size.
  if (!screen) {
    setFixedSize(natural);
    return;
  }
  // The thickness of a scroll bar, the larger of the two hints, is passed along with the natural
  // size, the available area and the frame.
  const int bar = std::max(scrBody->verticalScrollBar()->sizeHint().width(),
                           scrBody->horizontalScrollBar()->sizeHint().height());
  setFixedSize(
      FittedWindowSize(natural, screen->availableGeometry(), WindowFrameExtent(*this), bar));
}

void TfrmOption::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  // Focus goes to the chosen format only when that button is enabled.
  if (QAbstractButton* chosen = btnsFormats->checkedButton(); chosen && chosen->isEnabled())
    chosen->setFocus();
}

// Option strings ------------------------------------------------------------------------------

TOptionChoices TfrmOption::Choices() const {
  TOptionChoices c;
  // Radio ids are item indexes, as RadioGroup assigned them.
  c.Format = btnsFormats->checkedId();
  c.Norm = btnsNorm->checkedId();
  c.AudioChannels = btnsAudioChannels->checkedId();
  c.AudioSampleRate = btnsAudioSampleRate->checkedId();
  c.AudioVolume = chkAudioVolume->isChecked();
  c.AudioVolumeText = S(edtAudioVolume->text());
  c.FrameSize = cboFrameSize->currentIndex();
  c.FrameRate = btnsFrameRate->checkedId();
  c.AspectRatio = btnsAspectRatio->checkedId();
  c.VideoBitRate = S(edtVideoBitRate->text());
  c.AudioBitRate = S(edtAudioBitRate->text());
  c.AudioCodec = btnsAudioCodec->checkedId();
  c.VideoCodec = btnsVideoCodec->checkedId();
  c.Crop = chkCrop->isChecked();
  c.CropTop = S(edtCropTop->text());
  c.CropBottom = S(edtCropBottom->text());
  c.CropLeft = S(edtCropLeft->text());
  c.CropRight = S(edtCropRight->text());
  c.Pad = chkPad->isChecked();
  c.PadTop = S(edtPadTop->text());
  c.PadBottom = S(edtPadBottom->text());
  c.PadLeft = S(edtPadLeft->text());
  c.PadRight = S(edtPadRight->text());
  c.VertFlip = chkVertFlip->isChecked();
  c.HoriFlip = chkHoriFlip->isChecked();
  c.Negate = chkNegate->isChecked();
  c.Deinterlace = chkDeinterlace->isChecked();
  c.Rotate = chkRotate->isChecked();
  c.RotateText = S(edtRotate->text());
  c.Brightness = chkBrightness->isChecked();
  c.BrightnessPosition = trbBrightness->value();
  c.Saturation = chkSaturation->isChecked();
  c.SaturationPosition = trbSaturation->value();
  c.Hue = chkHue->isChecked();
  c.HuePosition = trbHue->value();
  c.WaterMark = chkWaterMark->isChecked();
  c.VideoInputHook = chkVideoInputHook->isChecked();
  c.VideoOutputHook = chkVideoOutputHook->isChecked();
  c.AudioHook = chkAudioHook->isChecked();
  c.Overwrite = chkOverwrite->isChecked();
  c.OutPath = OutPathChoice(edtOutPath->text());
  // A ticked check box counts only while enabled, so an invalid clip range or an unavailable
  // lossless cut is not passed on.
  c.CutClip = chkCutClip->isEnabled() && chkCutClip->isChecked();
  c.StartTime = FStartTime;
  c.EndTime = FEndTime;
  c.FirstPTS = FFirstPTS;
  c.SmartCut = chkSmartCut->isEnabled() && chkSmartCut->isChecked();
  return c;
}

TInputOptions TfrmOption::InputOptions() const {
  // Built from the current controls and the source facts captured by the last SetDecoder.
  return BuildInputOptions(Choices(), FSource);
}

TOutputOptions TfrmOption::OutputOptions() const {
  return BuildOutputOptions(Choices(), FSource, FLibrary);
}

void TfrmOption::SetRemainingCount(int ACount) {
  FRemainingCount = ACount;
  // %n picks the plural form for ACount.
  chkApplyToRest->setText(tr("应用到其余 %n 个文件", nullptr, ACount));
  chkApplyToRest->setVisible(ACount > 0);
}

bool TfrmOption::ApplyToRest() const {
  return FRemainingCount > 0 && chkApplyToRest->isChecked();
}

std::pair<TInputOptions, TOutputOptions> TfrmOption::OptionsFor(TVAVavuvur* ADecoder) {
  // Clip times belong to the source on show, so other files get no clip and no first time.
  TOptionChoices choices = Choices();
  choices.CutClip = false;
  choices.FirstPTS = NoStartTime;
  // Source and library facts are read anew for the decoder given.
  const TSourceFacts source = SourceFactsOf(*ADecoder);
  const TLibraryFacts library =
      CurrentLibraryFacts(S(QCoreApplication::applicationDirPath()) + "/");
  return {BuildInputOptions(choices, source), BuildOutputOptions(choices, source, library)};
}

void TfrmOption::ApplyChoices(const TOptionChoices& AChoices) {
  // An item disabled on its own (a codec without its device) is not chosen.
  auto choose = [](QButtonGroup* AGroup, int AId) {
    // WA_ForceDisabled is set by an explicit setEnabled(false), as CheckDeviceCodecs does. Ids
    // with no button are ignored.
    if (QAbstractButton* button = AGroup->button(AId);
        button && !button->testAttribute(Qt::WA_ForceDisabled))
      button->setChecked(true);
  };
  auto text = [](QLineEdit* AEdit, const std::string& AText) {
    AEdit->setText(QString::fromStdString(AText));
  };
  choose(btnsFormats, AChoices.Format);
  choose(btnsNorm, AChoices.Norm);
  choose(btnsAudioChannels, AChoices.AudioChannels);
  choose(btnsAudioSampleRate, AChoices.AudioSampleRate);
  chkAudioVolume->setChecked(AChoices.AudioVolume);
  text(edtAudioVolume, AChoices.AudioVolumeText);
  // An index outside the combo box's items is ignored.
  if (AChoices.FrameSize >= 0 && AChoices.FrameSize < cboFrameSize->count())
    cboFrameSize->setCurrentIndex(AChoices.FrameSize);
  choose(btnsFrameRate, AChoices.FrameRate);
  choose(btnsAspectRatio, AChoices.AspectRatio);
  text(edtVideoBitRate, AChoices.VideoBitRate);
  text(edtAudioBitRate, AChoices.AudioBitRate);
  choose(btnsAudioCodec, AChoices.AudioCodec);
  choose(btnsVideoCodec, AChoices.VideoCodec);
  chkCrop->setChecked(AChoices.Crop);
  text(edtCropTop, AChoices.CropTop);
  text(edtCropBottom, AChoices.CropBottom);
  text(edtCropLeft, AChoices.CropLeft);
  text(edtCropRight, AChoices.CropRight);
  chkPad->setChecked(AChoices.Pad);
  text(edtPadTop, AChoices.PadTop);
  text(edtPadBottom, AChoices.PadBottom);
  text(edtPadLeft, AChoices.PadLeft);
  text(edtPadRight, AChoices.PadRight);
  chkVertFlip->setChecked(AChoices.VertFlip);
  chkHoriFlip->setChecked(AChoices.HoriFlip);
  chkNegate->setChecked(AChoices.Negate);
  chkDeinterlace->setChecked(AChoices.Deinterlace);
  chkRotate->setChecked(AChoices.Rotate);
  text(edtRotate, AChoices.RotateText);
  chkBrightness->setChecked(AChoices.Brightness);
  trbBrightness->setValue(AChoices.BrightnessPosition);
  chkSaturation->setChecked(AChoices.Saturation);
  trbSaturation->setValue(AChoices.SaturationPosition);
  chkHue->setChecked(AChoices.Hue);
  trbHue->setValue(AChoices.HuePosition);
  chkOverwrite->setChecked(AChoices.Overwrite);
  edtOutPath->setText(OutPathText(AChoices.OutPath));
  // The preference is always kept, but the box is ticked only where lossless cutting is offered
  // now.
  FSmartCutPreferred = AChoices.SmartCut;
  if (chkSmartCut->isEnabled())
    chkSmartCut->setChecked(AChoices.SmartCut);
}

TOutputName TfrmOption::OutputName() const {
  return OutputNameOf(Choices(), FSource);
}

void TfrmOption::LoadSettings() {
  // A default QSettings, so the store follows the application's organization and name.
  QSettings settings;
  ApplyChoices(ReadOptionChoices(settings));
}

void TfrmOption::SaveSettings() const {
  QSettings settings;
  TOptionChoices choices = Choices();
  // The user's choice, also while this source's clip leaves it unavailable.
  choices.SmartCut = FSmartCutPreferred;
  WriteOptionChoices(settings, choices);
}
