#pragma once

// The output settings dialog: shows what a source holds, lets the user pick a clip, and turns
// the choices into the input and output records of a task. Main thread only.

#include "FFEncode.h"
#include "OptionStrings.h"
#include "SmartCutChoice.h"

#include <QDialog>
#include <functional>
#include <memory>
#include <utility>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QVBoxLayout;
class TBitmap;
class TPictureView;
class TSelRangeTrackBar;
class TVAVavuvur;

class TfrmOption : public QDialog {
  Q_OBJECT

public:
  explicit TfrmOption(QWidget* AParent = nullptr);
  ~TfrmOption() override;

  // Takes over the decoder the main window opened on the source; the same file again keeps the
  // clip, a new one resets it. The dialog does not own the decoder.
  void SetDecoder(TVAVavuvur* ADecoder);

  // Plain functions of the controls and the state: reading them changes nothing.
  TInputOptions InputOptions() const;
  TOutputOptions OutputOptions() const;

  // Several sources at once: with ACount > 0 the dialog offers "应用到其余 %n 个文件".
  void SetRemainingCount(int ACount);
  bool ApplyToRest() const;
  // The current choices (the clip excluded) for another source opened in ADecoder; the
  // dialog's own state and controls are left as they were.
  std::pair<TInputOptions, TOutputOptions> OptionsFor(TVAVavuvur* ADecoder);

  // The controls as they stand, as the option rules read them.
  TOptionChoices Choices() const;
  // Sets the controls to choices (the clip aside); items that do not exist are left alone.
  void ApplyChoices(const TOptionChoices& AChoices);
  // How the current choices name the output of the source shown.
  TOutputName OutputName() const;
  // The choices kept between runs (QSettings).
  void LoadSettings();
  void SaveSettings() const;

  // Clip and picture state (microseconds; unset start NoStartTime, unset end NoEndTime).
  int64_t StartTime() const { return FStartTime; }
  int64_t EndTime() const { return FEndTime; }
  int64_t FirstPTS() const { return FFirstPTS; }
  int64_t CurrentPTS() const { return FCurrentPTS; }
  int Frames() const { return FFrames; }
  // The current picture at full size; empty (0 x 0) when none.
  TBitmap& Bitmap() const { return *FBitmap; }

  // Seams for the modal boxes, replaceable in tests. The folder browser returns the chosen
  // folder or an empty text; the information box shows a text with the application's title.
  std::function<QString(const QString& ATitle, const QString& AStartFolder)> OnBrowseFolder;
  std::function<void(const QString& AText)> OnInformation;
  std::function<bool(const std::string& AFolder)> OnIsCDROM;
  // Whether the machine has a device of AType: by default the libraries' answer, once they are
  // loaded (HardwareDeviceFound). Replaceable in tests, then CheckDeviceCodecs.
  std::function<bool(AVHWDeviceType AType)> OnFindDevice;
  // Offers a video codec that needs a hardware device only where OnFindDevice finds one; where not
  // the item stays in the list, disabled, with a tooltip that says why, and a choice of it falls
  // back to "自动". Done on making the dialog and with each source.
  void CheckDeviceCodecs();

  // Controls (named as the handlers refer to them).
  QGroupBox* grpFormats;
  QButtonGroup* btnsFormats;
  QGroupBox* grpNorm;
  QButtonGroup* btnsNorm;
  QGroupBox* grpAudioChannels;
  QButtonGroup* btnsAudioChannels;
  QGroupBox* grpAudioSampleRate;
  QButtonGroup* btnsAudioSampleRate;
  QCheckBox* chkAudioVolume;
  QLineEdit* edtAudioVolume;
  QComboBox* cboFrameSize;
  QGroupBox* grpFrameRate;
  QButtonGroup* btnsFrameRate;
  QGroupBox* grpAspectRatio;
  QButtonGroup* btnsAspectRatio;
  QLineEdit* edtVideoBitRate;
  QLineEdit* edtAudioBitRate;
  QGroupBox* grpAudioCodec;
  QButtonGroup* btnsAudioCodec;
  QGroupBox* grpVideoCodec;
  QButtonGroup* btnsVideoCodec;
  QCheckBox* chkCrop;
  QLineEdit *edtCropTop, *edtCropBottom, *edtCropLeft, *edtCropRight;
  QCheckBox* chkPad;
  QLineEdit *edtPadTop, *edtPadBottom, *edtPadLeft, *edtPadRight;
  QCheckBox *chkVertFlip, *chkHoriFlip, *chkNegate, *chkDeinterlace;
  QCheckBox* chkRotate;
  QLineEdit* edtRotate;
  QCheckBox* chkBrightness;
  QSlider* trbBrightness;
  QPushButton* btnBrightness;
  QCheckBox* chkSaturation;
  QSlider* trbSaturation;
  QPushButton* btnSaturation;
  QCheckBox* chkHue;
  QSlider* trbHue;
  QPushButton* btnHue;
  QCheckBox* chkWaterMark;
  QGroupBox* grpHook;
  QCheckBox *chkVideoInputHook, *chkVideoOutputHook, *chkAudioHook;
  QCheckBox* chkOverwrite;
  QLineEdit* edtOutPath;
  QPushButton* btnOutPath;
  QCheckBox* chkCutClip;
  // "无损剪切": the clip without re-encoding. Enabled only while it is offered (SmartCutChoice.h);
  // while it is on, pnlEncoding (every control that would encode) is disabled, and
  // lblKeyFrameStart says when the cut can begin only at the key frame before the start.
  QCheckBox* chkSmartCut;
  QLabel* lblKeyFrameStart;
  QWidget* pnlEncoding;
  QCheckBox* chkApplyToRest;
  QGroupBox* grpAVFileInfo;
  QPlainTextEdit* mmoAVFileInfo;
  QGroupBox* grpCutClip;
  TPictureView* Image1;
  QLabel* lblPTS;
  TSelRangeTrackBar* TrackBar1;
  QPushButton* btnStartTime;
  QLineEdit* edtStartTime;
  QPushButton* btnEndTime;
  QLineEdit* edtEndTime;
  QPushButton* btnNextFrame;
  QPushButton* btnOk;
  QPushButton* btnCancel;
  // The source and the settings: they scroll where the screen is too small for the dialog, while
  // the output folder and the buttons below them stay in sight.
  QScrollArea* scrBody;

  // Handlers.
  void Image1Click();
  void TrackBar1Change();
  void btnStartTimeClick();
  void btnEndTimeClick();
  void btnNextFrameClick();
  void btnOutPathClick();

  // Closes with OK only when the output folder is not on a CD-ROM.
  void done(int AResult) override;
  // Shown at its whole size, or at the size of its screen's available area.
  void setVisible(bool AVisible) override;

protected:
  void showEvent(QShowEvent* AEvent) override;

private:
  // The form, a group of controls at a time, in the order they are made (which is the order of
  // the focus chain).
  void CreateControls();
  void CreateSourceInfo();
  void CreateCutClip();
  void CreateRadioGroups();
  void CreateVolumeAndFrameSize();
  QGroupBox* CreateBitRate();
  QWidget* CreateMargins(QCheckBox*& ACheck, const char* ACaption, QLineEdit*& ATop,
                         QLineEdit*& ABottom, QLineEdit*& ALeft, QLineEdit*& ARight);
  void CreateFilters();
  void CreateAdjustment(QCheckBox*& ACheck, const char* ACaption, QSlider*& ABar,
                        QPushButton*& AReset, int AInitial);
  void CreateHook();
  void CreateOutputControls();
  void LayOutControls(QGroupBox* ABitRate, QWidget* ACropBox, QWidget* APadBox);
  QVBoxLayout* LayOutOtherSettings(QGroupBox* ABitRate, QWidget* ACropBox, QWidget* APadBox);
  void ConnectControls();
  void FitScreen();
  void ResetView(bool ANewSource);
  void SetupTrackBar();
  void ShowNextPicture();
  void ShowDecodedPicture();
  // The picture at ATarget, or the last one before it when none lies at or after it.
  void ShowPictureAt(int64_t ATarget);
  void MoveTrackBar(int APosition);
  // Offers the cut without re-encoding, or takes it away, after the clip, the format or the
  // source changed; and shows what it leaves to choose.
  void UpdateSmartCut();
  void ShowSmartCut();
  std::string OutputFolderOrSource() const;

  TVAVavuvur* FDecoder = nullptr;
  std::unique_ptr<TBitmap> FBitmap;
  int64_t FDuration = 0;
  int FFrames = 0;
  bool FChanging = false;
  int64_t FCurrentPTS = 0;
  int FLastPosition = 0;
  int64_t FFirstPTS = NoStartTime;
  int64_t FStartTime = NoStartTime;
  int64_t FEndTime = NoEndTime;
  int FVideoStreamIndex = -1;
  int FAudioStreamIndex = -1;
  int FRemainingCount = 0;
  // What tells a source from another: file name, duration and start time.
  bool FHaveSource = false;
  std::string FSourceName;
  int64_t FSourceDuration = 0;
  int64_t FSourceStart = 0;
  TSourceFacts FSource;
  TLibraryFacts FLibrary;
  // The cut without re-encoding as the user last chose it: the box takes this state whenever it
  // becomes available.
  bool FSmartCutPreferred = false;
  TSmartCutKind FSmartCutKind = TSmartCutKind::None;
};
