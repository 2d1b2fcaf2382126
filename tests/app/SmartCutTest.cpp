// The cut without re-encoding ("无损剪切") in the converter's windows: when the settings dialog
// offers it, what it disables and says, the records it hands over, and how a row carries it
// through the list, the saved list, the encoder and the copied command line.
#include "app/AppTestSupport.h"
#include "app/OptionFrmTestSupport.h"

#include "OptionFrm.h"
#include "OptionWidgets.h"
#include "QtMainThread.h"
#include "SavedList.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTableView>
#include <QtTest>

using namespace optiontest;

namespace {

void Choose(QButtonGroup* AGroup, const char* ACaption) {
  for (QAbstractButton* button : AGroup->buttons())
    if (button->text() == QString::fromUtf8(ACaption)) {
      button->click();
      return;
    }
  QFAIL(qPrintable(QStringLiteral("no item %1").arg(QString::fromUtf8(ACaption))));
}

// A 2 s source at 25 fps with key frames every 12 pictures.
std::string TwoSeconds(const char* AName, const char* AFormat, const char* AVideo,
                       const char* AAudio) {
  TMediaSpec spec;
  spec.Format = AFormat;
  spec.VideoCodec = AVideo;
  spec.AudioCodec = AAudio;
  spec.Duration = 2;
  spec.GopSize = 12;
  spec.SampleRate = 48000;
  return Source(AName, spec);
}

// A clip from 0.48 s to 1.48 s, used.
void ChooseClip(TfrmOption& ADialog) {
  ADialog.TrackBar1->setValue(12);
  ADialog.btnStartTime->click();
  ADialog.TrackBar1->setValue(37);
  ADialog.btnEndTime->click();
  if (!ADialog.chkCutClip->isChecked())
    ADialog.chkCutClip->click();
}

} // namespace

class SmartCutTest : public QObject {
  Q_OBJECT

  std::string FH264;    // H.264 and AAC in MP4
  std::string FMpeg4;   // MPEG-4 part 2 and MP2 in Matroska
  std::string FH264Pcm; // H.264 and PCM in Matroska
  std::string FTone;    // sound only
  std::string FMpeg2;   // MPEG-2 and MP2 in MPEG-TS, as broadcasts are

private slots:
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QSettings().clear();
    InstallQtMainThreadPump();
    FH264 = TwoSeconds("h264.mp4", "mp4", "libx264", "aac");
    FMpeg4 = TwoSeconds("mpeg4.mkv", "matroska", "mpeg4", "mp2");
    FH264Pcm = TwoSeconds("h264pcm.mkv", "matroska", "libx264", "pcm_s16le");
    FTone = TwoSeconds("tone.mka", "matroska", "", "mp2");
    FMpeg2 = TwoSeconds("mpeg2.ts", "mpegts", "mpeg2video", "mp2");
    QVERIFY(!FH264.empty() && !FMpeg4.empty() && !FH264Pcm.empty() && !FTone.empty() &&
            !FMpeg2.empty());
  }

  void cleanupTestCase() { UninstallQtMainThreadPump(); }

  void init() {
    QSettings().clear();
    QFile::remove(TfrmConverter::SavedListPath());
  }

  // Offered only with the clip on and a format that takes every codec of the source; the note
  // beside the start time where the cut can begin only at a key frame.
  void OfferedForTheClipAndTheSourcesCodecsInTheFormat() {
    enum TExpect { Off, KeyFrame, Exact };
    const struct {
      const std::string* Source;
      const char* Format;
      TExpect Expect;
    } cases[] = {
        {&FH264, "MP4", Exact},     {&FH264, "MKV", Exact},
        {&FH264, "MOV", Exact},     {&FH264, "iPod", Exact}, // an .mp4 file
        {&FH264, "AVI", KeyFrame},  {&FH264, "FLV", KeyFrame},
        {&FH264, "PSP", KeyFrame},  {&FH264, "WebM", Off},
        {&FH264, "OGG", Off},       {&FH264, "MP3", Off}, // sound only
        {&FH264, "DVD", Off},                             // a disc's own encoding
        {&FMpeg4, "MP4", KeyFrame}, {&FMpeg4, "MKV", KeyFrame},
        {&FMpeg4, "3GP", Off},                            // no MP2 in 3GP
        {&FH264Pcm, "MP4", Off},                          // no PCM in MP4
        {&FH264Pcm, "MOV", Exact},  {&FTone, "MKV", Off}, // no video to cut
        {&FMpeg2, "M2V", Exact},                          // the picture only, its sound left out
        {&FMpeg2, "MKV", KeyFrame}, {&FMpeg2, "DVD", Off},
        {&FH264, "M2V", Off},
    };
    for (const auto& c : cases) {
      const QString name = QStringLiteral("%1 in %2")
                               .arg(QString::fromStdString(*c.Source), QString::fromUtf8(c.Format));
      auto decoder = Open(*c.Source);
      QVERIFY2(decoder, qPrintable(name));
      TfrmOption d;
      d.SetDecoder(decoder.get());
      Choose(d.btnsFormats, c.Format);
      // Without a clip there is nothing to cut.
      QVERIFY2(!d.chkSmartCut->isEnabled(), qPrintable(name));
      ChooseClip(d);
      QVERIFY2(d.chkCutClip->isChecked(), qPrintable(name));
      QVERIFY2(d.chkSmartCut->isEnabled() == (c.Expect != Off), qPrintable(name));
      if (c.Expect == Off) {
        QVERIFY2(!d.Choices().SmartCut && !d.OutputOptions().SmartCut, qPrintable(name));
        continue;
      }
      QVERIFY2(!d.lblKeyFrameStart->isVisibleTo(&d), qPrintable(name));
      d.chkSmartCut->click();
      QVERIFY2(d.OutputOptions().SmartCut, qPrintable(name));
      QVERIFY2(!d.pnlEncoding->isEnabled(), qPrintable(name));
      QVERIFY2(d.lblKeyFrameStart->isVisibleTo(&d) == (c.Expect == KeyFrame), qPrintable(name));
      // The clip back off takes the cut away.
      d.chkCutClip->click();
      QVERIFY2(!d.chkSmartCut->isEnabled() && !d.chkSmartCut->isChecked(), qPrintable(name));
      QVERIFY2(d.pnlEncoding->isEnabled() && !d.lblKeyFrameStart->isVisibleTo(&d),
               qPrintable(name));
      QVERIFY2(!d.OutputOptions().SmartCut, qPrintable(name));
    }
  }

  // With the box on: the source's streams copied from the clip's start for its length, nothing
  // that encodes; a format that cannot hold the codecs takes the box away, and the encoding
  // controls come back as they were.
  void OnItCopiesAndAFormatThatCannotTakeItTurnsItOff() {
    auto decoder = Open(FH264);
    QVERIFY(decoder);
    TfrmOption d;
    d.SetDecoder(decoder.get());
    Choose(d.btnsFormats, "MP4");
    d.chkCrop->click();
    d.chkVideoOutputHook->setChecked(true);
    ChooseClip(d);
    d.chkSmartCut->click();

    QCOMPARE(d.InputOptions().Options, std::string(" -ss 0.48"));
    TOutputOptions out = d.OutputOptions();
    QCOMPARE(out.Options, std::string(" -t 1 -c copy -sn"));
    QVERIFY(out.SmartCut && !out.VideoOutputHook);
    QCOMPARE(std::filesystem::path(out.FileName).filename().string(),
             std::string("h264_(new).mp4"));
    QVERIFY(!d.edtCropTop->isEnabled() && !d.btnsVideoCodec->button(3)->isEnabled() &&
            !d.edtVideoBitRate->isEnabled());
    // What stays the user's to choose: the container, the folder, overwriting.
    QVERIFY(d.grpFormats->isEnabled() && d.btnOutPath->isEnabled() && d.chkOverwrite->isEnabled());
    Choose(d.btnsFormats, "PSP");
    QCOMPARE(d.OutputOptions().Options, std::string(" -t 1 -f psp -c copy -sn"));

    // The engine takes the records; the output keeps the source's codecs.
    Choose(d.btnsFormats, "MKV");
    d.edtOutPath->setText(QString::fromStdString(TestMediaDir() + "/"));
    const TInputOptions in = d.InputOptions();
    out = d.OutputOptions();
    const std::string error = Convert(in, out);
    QVERIFY2(error.empty(), error.c_str());
    const TProbedFile probed = ProbeMedia(out.FileName);
    QVERIFY(probed.First(AVMEDIA_TYPE_VIDEO) && probed.First(AVMEDIA_TYPE_AUDIO));
    QCOMPARE(probed.First(AVMEDIA_TYPE_VIDEO)->Codec, std::string("h264"));
    QCOMPARE(probed.First(AVMEDIA_TYPE_AUDIO)->Codec, std::string("aac"));

    // WebM cannot hold H.264: off, disabled, and the controls back with their own states.
    Choose(d.btnsFormats, "WebM");
    QVERIFY(!d.chkSmartCut->isEnabled() && !d.chkSmartCut->isChecked());
    QVERIFY(d.pnlEncoding->isEnabled() && d.edtCropTop->isEnabled());
    QVERIFY(!d.edtPadTop->isEnabled()); // its own box is still off
    out = d.OutputOptions();
    QVERIFY(!out.SmartCut && out.VideoOutputHook);
    QVERIFY(out.Options.find("-c copy") == std::string::npos);
    QVERIFY(out.Options.find(" -c:v libvpx") != std::string::npos);
    // Back to a format that takes it: on again, as the user left it.
    Choose(d.btnsFormats, "MP4");
    QVERIFY(d.chkSmartCut->isEnabled() && d.chkSmartCut->isChecked());
    // Turned off by the user, it stays off over the same change.
    d.chkSmartCut->click();
    Choose(d.btnsFormats, "WebM");
    Choose(d.btnsFormats, "MP4");
    QVERIFY(d.chkSmartCut->isEnabled() && !d.chkSmartCut->isChecked());
    QVERIFY(d.pnlEncoding->isEnabled());
  }

  // The user's last word on it is kept between runs and applies when a clip makes it available;
  // other sources added with the same choices get no clip, so no cut.
  void TheChoiceIsRememberedAndNotAppliedWithoutAClip() {
    {
      auto decoder = Open(FH264);
      TfrmOption d;
      d.SetDecoder(decoder.get());
      Choose(d.btnsFormats, "MKV");
      ChooseClip(d);
      d.chkSmartCut->click();
      const auto [in, out] = d.OptionsFor(decoder.get());
      QVERIFY(!out.SmartCut);
      QCOMPARE(in.Options, std::string());
      d.SaveSettings();
    }
    auto decoder = Open(FMpeg4);
    TfrmOption d;
    d.LoadSettings();
    d.SetDecoder(decoder.get());
    QVERIFY(!d.chkSmartCut->isEnabled() && !d.chkSmartCut->isChecked());
    ChooseClip(d);
    QVERIFY(d.chkSmartCut->isChecked());
    QVERIFY(d.lblKeyFrameStart->isVisibleTo(&d));
    d.chkSmartCut->click();
    d.SaveSettings();
    TfrmOption later;
    later.LoadSettings();
    later.SetDecoder(decoder.get());
    ChooseClip(later);
    QVERIFY(later.chkSmartCut->isEnabled() && !later.chkSmartCut->isChecked());
  }

  // The dialog's records through the window: the row, its tooltip, the encoder's task, the
  // saved list and the copied command line all carry the request.
  void TheRowCarriesItToTheEncoderTheSavedListAndTheCommandLine() {
    const QString dir = TestFolder(QStringLiteral("smartcut-window"));
    TTestWindow w;
    TfrmOption dialog(&w);
    w.ChooseOptions = [&](TVAVavuvur* ADecoder, int, TTaskChoice& AChoice) {
      dialog.SetDecoder(ADecoder);
      Choose(dialog.btnsFormats, "MKV");
      dialog.edtOutPath->setText(dir + "/");
      ChooseClip(dialog);
      if (!dialog.chkSmartCut->isChecked())
        dialog.chkSmartCut->click();
      AChoice.Input = dialog.InputOptions();
      AChoice.Output = dialog.OutputOptions();
      AChoice.Name = dialog.OutputName();
      return true;
    };
    w.AddThrough({QString::fromStdString(FH264)});
    QCOMPARE(w.Rows(), 1);
    QVERIFY(w.Tasks().Row(0).Output.SmartCut);
    QVERIFY(w.Tip(0, 0).endsWith(QStringLiteral("\n无损剪切")));

    TOutputOptions handed;
    w.WatchTerminate([&](const TTerminateInfo& AInfo) {
      if (AInfo.TaskIndex >= 0)
        handed = w.Encoder().OutputOptions(AInfo.TaskIndex, 0);
    });
    w.btnStart->click();
    QVERIFY(w.WaitBatch());
    QCOMPARE(w.Cell(0, 8), QStringLiteral("完成"));
    QVERIFY(handed.SmartCut);
    // Overwriting is off, so the engine is told -n as well.
    QCOMPARE(handed.Options, std::string(" -t 1 -c copy -sn -n"));
    QCOMPARE(handed.FileName, (dir + "/h264_(new).mkv").toStdString());

    w.FlushList();
    const std::vector<TTaskRow> saved = ReadSavedList(TfrmConverter::SavedListPath());
    QCOMPARE(saved.size(), size_t(1));
    QVERIFY(saved[0].Output.SmartCut);

    w.lvFiles->selectRow(0);
    w.mnuCopyCommandClick();
    QVERIFY2(QGuiApplication::clipboard()->text().startsWith(
                 QStringLiteral("ffbatch --smart-cut -ss 0.48 -i ")),
             qPrintable(QGuiApplication::clipboard()->text()));
  }

  // A list written before the cut existed has no "smartCut": its rows load and re-encode.
  void SavedListsWithAndWithoutTheKey() {
    const QString path = TestFolder(QStringLiteral("saved")) + "/tasks.json";
    std::vector<TTaskRow> rows(2);
    for (int i = 0; i < 2; ++i) {
      rows[i].Source = QStringLiteral("/media/in%1.mp4").arg(i);
      rows[i].OutputFile = QStringLiteral("/media/out%1.mkv").arg(i);
      rows[i].Output.Options = " -t 1 -c copy -sn";
    }
    rows[1].Output.SmartCut = true;
    QString error;
    QVERIFY2(WriteSavedList(path, rows, error), qPrintable(error));
    std::vector<TTaskRow> read = ReadSavedList(path);
    QCOMPARE(read.size(), size_t(2));
    QVERIFY(!read[0].Output.SmartCut && read[1].Output.SmartCut);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    file.close();
    QCOMPARE(text.count("\"smartCut\":true"), 1);
    text.replace("\"smartCut\":true,", "").replace("\"smartCut\":false,", "");
    QVERIFY(!text.contains("smartCut"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    read = ReadSavedList(path);
    QCOMPARE(read.size(), size_t(2));
    QVERIFY(!read[0].Output.SmartCut && !read[1].Output.SmartCut);
    QCOMPARE(read[1].OutputFile, rows[1].OutputFile);
    QCOMPARE(read[1].Output.Options, rows[1].Output.Options);
  }
};

QTEST_MAIN(SmartCutTest)
#include "SmartCutTest.moc"
