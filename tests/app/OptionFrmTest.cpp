// The output settings dialog driven through its widgets on generated sources: option strings and
// output names for a table of choices, source inspection and clip selection, the modal boxes
// behind their seams, and the engine accepting every string the dialog produces. Runs under a
// German locale, so a decimal comma would show in the strings.
#include "OptionFrm.h"
#include "OptionWidgets.h"
#include "Platform/Bitmap.h"
#include "app/OptionFrmTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <clocale>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

using namespace optiontest;

namespace {

// A decoder that counts its seeks: a step to the next picture must not seek.
class TCountingDecoder : public TVAVavuvur {
public:
  // Counts each call, then hands it on to the base class unchanged, so the result and position the
  // dialog sees are the same as with a plain decoder. The count alone lets the stepping checks
  // prove that moving to the next picture reads on instead of seeking.
  bool Seek(int64_t APTS, TSeekFlags ASeekFlags) override {
    ++Seeks;
    return TVAVavuvur::Seek(APTS, ASeekFlags);
  }
  // Public so the test can reset it to zero after the dialog has shown its first picture, and then
  // read it after the steps.
  int Seeks = 0;
};

// Picks an item by its caption and clicks it, so the dialog's own click handlers run as they would
// for a user. Captions are compared as UTF-8, so Chinese items such as "立体声" match too. QFAIL here
// only leaves this helper: the failure is recorded, and the caller goes on with whatever item was
// checked before.
void Choose(QButtonGroup* AGroup, const char* ACaption) {
  for (QAbstractButton* button : AGroup->buttons())
    if (button->text() == QString::fromUtf8(ACaption)) {
      button->click();
      return;
    }
  QFAIL(qPrintable(QStringLiteral("no item %1").arg(QString::fromUtf8(ACaption))));
}

// Flattens the bitmap row by row, RowSize bytes from each ScanLine. Two bitmaps then compare equal
// only when their height, row size and every copied byte agree.
std::vector<uint8_t> Pixels(const TBitmap& ABitmap) {
  std::vector<uint8_t> bytes;
  for (int y = 0; y < ABitmap.Height(); ++y) {
    const uint8_t* row = ABitmap.ScanLine(y);
    bytes.insert(bytes.end(), row, row + ABitmap.RowSize());
  }
  return bytes;
}

// Every picture of a file as a plain decode from the start gives it, as the dialog's bitmap.
std::vector<std::vector<uint8_t>> Pictures(const std::string& APath) {
  // Filled in decode order, so index i is the i-th picture from the start of the file. That is the
  // reference the dialog's track bar positions are checked against.
  std::vector<std::vector<uint8_t>> pictures;
  auto decoder = Open(APath);
  TBitmap bitmap;
  // Stops at the first failed Decode or copy. A file that cannot be opened gives an empty list.
  // The one bitmap is reused, and Pixels takes a fresh copy of it each time.
  while (decoder && decoder->Decode(-1) && decoder->CopyToBitmap(&bitmap))
    pictures.push_back(Pixels(bitmap));
  return pictures;
}

// The thread option the dialog is expected to add for libx264. hardware_concurrency may report 0,
// so max lifts it to 1, and one core expects no option at all. With 8 cores the text is " -threads
// 8".
std::string ThreadsOption() {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return n > 1 ? " -threads " + std::to_string(n) : "";
}

// Bit-rate prefix that most expected output strings begin with. The VCD rows expect only " -b:a
// 64k" before their -target.
const std::string P = " -b:a 64k -b:v 200k";

// One row of the choice table. Source is a function, so each test opens its own decoder by path.
// OutName is checked together with the folder, which must be the source's own folder while the
// output path is left at its initial value.
struct TCase {
  const char* Name;
  std::function<std::string()> Source;
  std::function<void(TfrmOption&)> Set;
  std::string Input;
  std::string Output;
  std::string OutName; // file name without folder
};

} // namespace

// The slots below run in declaration order after initTestCase. FCases is built once there and is
// read by both the string check and the conversion run.
class OptionFrmTest : public QObject {
  Q_OBJECT

  std::string FClip;  // clip.avi: mpeg4 320x240 25 fps, mp2, 1 s
  std::string FSteps; // mpeg4 320x240 25 fps, GOP 12, 2 s, video only
  std::string FTone;  // 2 s of PCM, no video
  std::string FStill; // one 64x48 PNG
  // The same rows drive optionStringsForTable and engineAcceptsEveryString, so each expected
  // string is also proven to convert.
  std::vector<TCase> FCases;

  std::string Clip() const { return FClip; }

private slots:
  // initTestCase runs once before all other slots. It writes the four sources and switches the
  // process to a German locale.
  void initTestCase();
  void initialControlsAndEnabling();
  void optionStringsForTable();
  void outputNameCollisionsAndReadingTwice();
  void negativeFirstTimeShiftsClipStart();
  void numbersAndFilterGraphPaths();
  void stepsShowNeighbourPictures();
  void clipSelectionAndSameSourceAgain();
  void audioOnlySource();
  void stillPicture();
  void actualSizeWindowCloses();
  void cdromFoldersAreRefused();
  void severalSourcesAtOnce();
  void hardwareCodecOnlyWithItsDevice();
  void choicesAreRememberedBetweenRuns();
  void engineAcceptsEveryString();
  void watermarkFromAnAwkwardProgramFolder();
  void renderDialog();
};

// Writes the generated sources while the "C" number notation is still in force. Only then does it
// switch locales and build the table of expected strings.
void OptionFrmTest::initTestCase() {
  // The choices kept between runs go to a folder of the tests.
  QStandardPaths::setTestModeEnabled(true);
  // Clears remembered choices from earlier runs, so every dialog below starts from its built-in
  // initial controls.
  QSettings().clear();
  TMediaSpec clip;
  clip.Format = "avi";
  clip.AudioCodec = "mp2";
  FClip = Source("clip.avi", clip);
  TMediaSpec steps;
  steps.Duration = 2;
  FSteps = Source("steps.mkv", steps);
  TMediaSpec tone;
  tone.Format = "wav";
  // With no video codec, the WAV source has an audio stream only. The audio-only rows use it to
  // show which video options are dropped.
  tone.VideoCodec.clear();
  tone.AudioCodec = "pcm_s16le";
  tone.Duration = 2;
  FTone = Source("tone.wav", tone);
  TMediaSpec still;
  // image2 with one PNG frame writes a single still picture. The dialog then has nothing to step
  // through.
  still.Format = "image2";
  still.VideoCodec = "png";
  still.Width = 64;
  still.Height = 48;
  still.VideoFrames = 1;
  FStill = Source("still.png", still);
  QVERIFY(!FClip.empty() && !FSteps.empty() && !FTone.empty() && !FStill.empty());
  QVERIFY(!SampleMp4().empty());
  // The sources are written first (the fixture writes its numbers in the "C" notation); from
  // here on the option strings must not depend on the user's number format.
  QVERIFY2(std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr,
           "the locale de_DE.UTF-8 is missing (scripts/setup generates it)");
  // Proves the locale really took effect. From here, any number the dialog formats through the C
  // locale functions would show a comma.
  QCOMPARE(std::string(std::localeconv()->decimal_point), std::string(","));

  // The lambdas read the member when called, so each row opens the current source path.
  auto clipSource = [this] { return FClip; };
  auto toneSource = [this] { return FTone; };
  auto sample = [] { return SampleMp4(); };
  // Returns a setter that picks only a format. The caption pointer is a string literal, so the
  // captured pointer stays valid for the table's lifetime.
  auto format = [](const char* AFormat) {
    return [AFormat](TfrmOption& d) { Choose(d.btnsFormats, AFormat); };
  };
  // Codec and scale tail shared by the iPod and PSP rows. The 320x240 clip is still scaled to
  // 320x240.
  const std::string ipod = " -c:a aac -astrict experimental -c:v mpeg4 -vf \"scale=320:240\" -sn";
  // Each row gives a name, a source, the controls to set, and then the expected input options,
  // output options and output file name. Names carry "_(new)", plus for some formats a suffix such
  // as "_ipod", "_rv10" or the norm.
  FCases = {
      {"iPod, every other control initial", clipSource, [](TfrmOption&) {}, "",
       P + " -r 15000/1001" + ipod, "clip_(new)_ipod.mp4"},
      {"iPod keeps a chosen rate", clipSource, [](TfrmOption& d) { Choose(d.btnsFrameRate, "25"); },
       "", P + " -r 25" + ipod, "clip_(new)_ipod.mp4"},
      {"PSP always 15000/1001", clipSource,
       [](TfrmOption& d) {
         // The 25 chosen next does not survive: the expected rate is still 15000/1001, and PSP
         // adds its own -f and -ar.
         Choose(d.btnsFormats, "PSP");
         Choose(d.btnsFrameRate, "25");
       },
       "", P + " -f psp -ar 24000 -r 15000/1001" + ipod, "clip_(new)_psp.mp4"},
      {"AAC", clipSource, format("AAC"), " -vn", P + " -sn", "clip_(new).aac"},
      {"AC3", clipSource, format("AC3"), " -vn", P + " -sn", "clip_(new).ac3"},
      {"MP2", clipSource, format("MP2"), " -vn", P + " -sn", "clip_(new).mp2"},
      {"MP3", clipSource, format("MP3"), " -vn", P + " -sn", "clip_(new).mp3"},
      {"WAV", clipSource, format("WAV"), " -vn", P + " -sn", "clip_(new).wav"},
      {"WMA", clipSource, format("WMA"), " -vn", P + " -vn -c:a wmav2 -sn", "clip_(new).wma"},
      {"FLV automatic rate", clipSource, format("FLV"), "", P + " -ar 44100 -sn", "clip_(new).flv"},
      {"FLV 8000 Hz", clipSource,
       [](TfrmOption& d) {
         // The 8000 chosen here still expects -ar 44100, the same string as the automatic FLV row
         // above.
         Choose(d.btnsFormats, "FLV");
         Choose(d.btnsAudioSampleRate, "8000");
       },
       "", P + " -ar 44100 -sn", "clip_(new).flv"},
      {"SWF 22050 Hz", clipSource,
       [](TfrmOption& d) {
         // SWF, unlike FLV, keeps the chosen 22050.
         Choose(d.btnsFormats, "SWF");
         Choose(d.btnsAudioSampleRate, "22050");
       },
       "", P + " -ar 22050 -sn", "clip_(new).swf"},
      {"3GP, AAC without an AMR-NB encoder", clipSource, format("3GP"), "",
       P + " -b:a 12.2k -c:a aac -ac 1 -ar 8000 -vf \"scale=128:96\" -sn", "clip_(new).3gp"},
      {"DivX without a rate", clipSource,
       [](TfrmOption& d) {
         // Without a chosen rate, -r 15000/1001 comes after the DivX codec options; the 30 fps row
         // below expects its -r before them.
         Choose(d.btnsFormats, "AVI");
         Choose(d.btnsVideoCodec, "DivX");
       },
       "", P + " -c:v mpeg4 -tag:v DIVX -vstrict unofficial -r 15000/1001 -sn", "clip_(new).avi"},
      {"DivX with 30 fps", clipSource,
       [](TfrmOption& d) {
         Choose(d.btnsFormats, "AVI");
         Choose(d.btnsVideoCodec, "DivX");
         Choose(d.btnsFrameRate, "30");
       },
       "", P + " -r 30 -c:v mpeg4 -tag:v DIVX -vstrict unofficial -sn", "clip_(new).avi"},
      {"MKV", clipSource, format("MKV"), "",
       P + " -c:v libx264" + ThreadsOption() + " -pix_fmt yuv420p -sn", "clip_(new).mkv"},
      {"MP4 with XviD and AAC", clipSource,
       [](TfrmOption& d) {
         // XviD maps to libxvid, and AAC brings the same "-astrict experimental" as the iPod tail.
         Choose(d.btnsFormats, "MP4");
         Choose(d.btnsVideoCodec, "XviD");
         Choose(d.btnsAudioCodec, "AAC");
       },
       "", P + " -c:a aac -astrict experimental -c:v libxvid -sn", "clip_(new).mp4"},
      {"every video filter", clipSource,
       [](TfrmOption& d) {
         // Margins of 10 top and 20 bottom on the 320x240 clip leave 320x210 at offset 10, hence
         // crop=320:210:0:10.
         Choose(d.btnsFormats, "MP4");
         d.chkCrop->click();
         d.edtCropTop->setText("10");
         d.edtCropBottom->setText("20");
         // The expected pad=320:212:0:2 fits a pad of n adding n-1 pixels, as the next row's pads
         // of 1 show. Top 3 adds 2 rows (210+2), with offset 2; left 1 adds nothing.
         d.chkPad->click();
         d.edtPadTop->setText("3");
         d.edtPadLeft->setText("1");
         for (QCheckBox* box : {d.chkVertFlip, d.chkHoriFlip, d.chkDeinterlace, d.chkNegate,
                                d.chkRotate, d.chkBrightness, d.chkSaturation})
           box->click();
         // Brightness 5 becomes b=0.5. Saturation keeps its initial 10, which becomes s=1. The
         // rotate edit is untouched, and its 0.785398163397448 is 45 degrees in radians, as
         // numbersAndFilterGraphPaths shows.
         d.trbBrightness->setValue(5);
       },
       "",
       P + " -vf \"crop=320:210:0:10,pad=320:212:0:2:blue,vflip,hflip,yadif,negate,"
           "rotate=0.785398163397448,hue=b=0.5:s=1\" -sn",
       "clip_(new).mp4"},
      {"margins of 0 and pads of 1 add nothing", clipSource,
       [](TfrmOption& d) {
         // Crop is on with margins of 0 and pads of 1 on every side. Neither adds a filter, so no
         // -vf appears at all.
         Choose(d.btnsFormats, "MP4");
         d.chkCrop->click();
         d.chkPad->click();
         for (QLineEdit* e : {d.edtPadTop, d.edtPadBottom, d.edtPadLeft, d.edtPadRight})
           e->setText("1");
       },
       "", P + " -sn", "clip_(new).mp4"},
      {"scale and hue", clipSource,
       [](TfrmOption& d) {
         // The frame size item adds scale=1280:720. Brightness -100 becomes b=-10, following the
         // tenth seen above, and hue 50 becomes H=π/2 (50·π/100).
         Choose(d.btnsFormats, "MOV");
         d.cboFrameSize->setCurrentText("1280x720 - hd720");
         d.chkBrightness->click();
         d.trbBrightness->setValue(-100);
         d.chkHue->click();
         d.trbHue->setValue(50);
       },
       "", P + " -vf \"scale=1280:720,hue=b=-10:H=1.5707963267949\" -sn", "clip_(new).mov"},
      {"audio settings and the audio hook", clipSource,
       [](TfrmOption& d) {
         // The volume of 512 is written as -vol 512, "立体声" as -ac 2, and MP3 as libmp3lame. The
         // audio hook adds the trailing -sample_fmt s16p, and optionStringsForTable checks that
         // the record's AudioOutputHook follows the check box.
         Choose(d.btnsFormats, "MP4");
         d.chkAudioVolume->click();
         d.edtAudioVolume->setText("512");
         Choose(d.btnsAspectRatio, "16:9");
         Choose(d.btnsAudioChannels, "立体声");
         Choose(d.btnsAudioSampleRate, "22050");
         Choose(d.btnsAudioCodec, "MP3");
         d.chkAudioHook->setChecked(true);
       },
       "", P + " -vol 512 -aspect 16:9 -ac 2 -ar 22050 -c:a libmp3lame -sn -sample_fmt s16p",
       "clip_(new).mp4"},
      {"VCD, norm the engine finds", clipSource, format("VCD"), "", " -b:a 64k -target vcd -sn",
       "clip_(new)_自动_vcd.mpg"},
      {"VCD NTSC", clipSource,
       [](TfrmOption& d) {
         // With the norm chosen, the target carries it (ntsc-vcd) and the name says "ntsc" instead
         // of "自动". VCD rows expect no video bit rate, while the DVD row keeps P.
         Choose(d.btnsFormats, "VCD");
         Choose(d.btnsNorm, "NTSC");
       },
       "", " -b:a 64k -target ntsc-vcd -sn", "clip_(new)_ntsc_vcd.mpg"},
      {"DVD PAL", clipSource,
       [](TfrmOption& d) {
         // DVD with PAL expects the full prefix P before -target pal-dvd.
         Choose(d.btnsFormats, "DVD");
         Choose(d.btnsNorm, "PAL");
       },
       "", P + " -target pal-dvd -sn", "clip_(new)_pal_dvd.mpg"},
      {"OGG", clipSource, format("OGG"), "", P + " -c:a libvorbis -c:v libtheora -sn",
       "clip_(new).ogg"},
      {"WebM", clipSource, format("WebM"), "", P + " -f webm -c:a libvorbis -c:v libvpx -sn",
       "clip_(new).webm"},
      {"WMV", clipSource, format("WMV"), "", P + " -c:a wmav2 -c:v wmv2 -sn", "clip_(new).wmv"},
      {"RM10 in whole blocks", clipSource, format("RM10"), "", P + " -c:v rv10 -sn",
       "clip_(new)_rv10.rm"},
      {"M2V", clipSource, format("M2V"), "", P + " -sn", "clip_(new).m2v"},
      {"no video: no crop, pad or scale", toneSource,
       [](TfrmOption& d) {
         // On the audio-only tone, the frame size, crop and pad are left out, but vflip and rotate
         // still reach the string. A rotation of 90 is π/2.
         Choose(d.btnsFormats, "MP4");
         d.cboFrameSize->setCurrentIndex(6);
         d.chkCrop->click();
         d.edtCropTop->setText("10");
         d.chkPad->click();
         d.edtPadTop->setText("10");
         d.chkVertFlip->click();
         d.chkRotate->click();
         d.edtRotate->setText("90");
       },
       "", P + " -vf \"vflip,rotate=1.5707963267949\" -sn", "tone_(new).mp4"},
      {"RM10 rounds 640x360 down", sample, format("RM10"), "",
       P + " -c:v rv10 -vf \"scale=640:352\" -sn", "sample_(new)_rv10.rm"},
      {"RM20 keeps 640x360", sample, format("RM20"), "", P + " -c:v rv20 -sn",
       "sample_(new)_rv20.rm"},
      {"RM20 rounds a cropped size", sample,
       [](TfrmOption& d) {
         // A left margin of 1 gives crop=639:360:1:0, and the width is then rounded to 636. RM10
         // on the uncropped sample turns 360 rows into 352 instead.
         Choose(d.btnsFormats, "RM20");
         d.chkCrop->click();
         d.edtCropLeft->setText("1");
       },
       "", P + " -c:v rv20 -vf \"crop=639:360:1:0,scale=636:360\" -sn", "sample_(new)_rv20.rm"},
      {"VCD, norm from the frame rate", sample, format("VCD"), "", " -b:a 64k -target pal-vcd -sn",
       "sample_(new)_自动_vcd.mpg"},
  };
}

// Checks the dialog's initial state without a source. It then checks that each check box switches
// its own controls on and off.
void OptionFrmTest::initialControlsAndEnabling() {
  TfrmOption d;
  QCOMPARE(d.windowTitle(), QStringLiteral("输出设置"));
  // 24 format items, with iPod checked initially. The button ids start at 0, so id 6 is the
  // seventh item.
  QCOMPARE(d.btnsFormats->buttons().size(), 24);
  QCOMPARE(d.btnsFormats->checkedButton()->text(), QStringLiteral("iPod"));
  // Six columns: VCD and the seventh item (MKV) start rows.
  auto* grid = qobject_cast<QGridLayout*>(d.grpFormats->layout());
  QVERIFY(grid);
  QCOMPARE(grid->itemAtPosition(1, 0)->widget(), d.btnsFormats->button(6));
  QCOMPARE(d.cboFrameSize->count(), 29);
  QCOMPARE(d.edtOutPath->text(), QStringLiteral("<源文件所在目录>"));
  QVERIFY(d.edtOutPath->isReadOnly());
  // Cutting stays unavailable until a start before an end has been set.
  QVERIFY(!d.chkCutClip->isEnabled());
  QCOMPARE(d.edtStartTime->text(), QStringLiteral("未设置"));
  QCOMPARE(d.lblPTS->text(), QStringLiteral("00:00:00.000"));
  QVERIFY(!d.chkWaterMark->isVisibleTo(&d));
  QVERIFY(!d.grpHook->isVisibleTo(&d));

  // Each check box and the widgets it must enable.
  struct TRule {
    QCheckBox* Check;
    std::vector<QWidget*> Enabled;
  };
  const std::vector<TRule> rules = {
      {d.chkAudioVolume, {d.edtAudioVolume}},
      {d.chkCrop, {d.edtCropTop, d.edtCropBottom, d.edtCropLeft, d.edtCropRight}},
      {d.chkPad, {d.edtPadTop, d.edtPadBottom, d.edtPadLeft, d.edtPadRight}},
      {d.chkRotate, {d.edtRotate}},
      {d.chkBrightness, {d.trbBrightness, d.btnBrightness}},
      {d.chkSaturation, {d.trbSaturation, d.btnSaturation}},
      {d.chkHue, {d.trbHue, d.btnHue}},
  };
  // Checks both directions: off initially, on after one click, and off again after the second.
  for (const TRule& rule : rules) {
    for (QWidget* w : rule.Enabled)
      QVERIFY2(!w->isEnabled(), qPrintable(rule.Check->text()));
    rule.Check->click();
    for (QWidget* w : rule.Enabled)
      QVERIFY2(w->isEnabled(), qPrintable(rule.Check->text()));
    rule.Check->click();
    for (QWidget* w : rule.Enabled)
      QVERIFY2(!w->isEnabled(), qPrintable(rule.Check->text()));
  }
  // The reset buttons put their track bar back where it started.
  for (auto [check, bar, reset, initial] :
       {std::tuple{d.chkBrightness, d.trbBrightness, d.btnBrightness, 0},
        std::tuple{d.chkSaturation, d.trbSaturation, d.btnSaturation, 10},
        std::tuple{d.chkHue, d.trbHue, d.btnHue, 0}}) {
    QCOMPARE(bar->value(), initial);
    // The check is switched on first so the reset button is enabled; a click on a disabled button
    // would do nothing. The check stays on after the loop.
    check->click();
    bar->setValue(-70);
    reset->click();
    QCOMPARE(bar->value(), initial);
  }
  // Digits only where the edits hold pixels or degrees.
  d.chkRotate->click();
  d.edtRotate->clear();
  QTest::keyClicks(d.edtRotate, "4a5");
  QCOMPARE(d.edtRotate->text(), QStringLiteral("45"));
}

// Collects the failures of every row instead of stopping at the first. Each row gets a fresh
// decoder and dialog, so no choice leaks into the next row.
void OptionFrmTest::optionStringsForTable() {
  QStringList failures;
  for (const TCase& c : FCases) {
    auto decoder = Open(c.Source());
    QVERIFY2(decoder, c.Name);
    TfrmOption d;
    d.SetDecoder(decoder.get());
    c.Set(d);
    const TInputOptions in = d.InputOptions();
    const TOutputOptions out = d.OutputOptions();
    const std::string name = std::filesystem::path(out.FileName).filename().string();
    const std::string folder = std::filesystem::path(out.FileName).parent_path().string();
    if (in.FileName != c.Source() || in.Options != c.Input)
      failures << QString::fromStdString(std::string(c.Name) + ": input [" + in.Options + "]");
    if (out.Options != c.Output)
      failures << QString::fromStdString(std::string(c.Name) + ": output [" + out.Options +
                                         "]\n                want [" + c.Output + "]");
    // The output folder must be the source's own, because the output path is left at "<源文件所在目录>".
    if (name != c.OutName || folder != std::filesystem::path(c.Source()).parent_path().string())
      failures << QString::fromStdString(std::string(c.Name) + ": name " + out.FileName);
    // Besides the audio output hook, which must follow its check box, the record must carry no
    // hooks, 32 bits per pixel and no presets.
    if (out.AudioOutputHook != d.chkAudioHook->isChecked() || out.VideoInputHook ||
        out.VideoOutputHook || out.AudioInputHook || out.FrameInputHook || out.FrameOutputHook ||
        out.VideoHookBitsPixel != 32 || !out.Presets.empty() || !in.Presets.empty())
      failures << QString::fromUtf8(c.Name) + QStringLiteral(": record fields");
  }
  QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
}

// Copies the clip into its own folder, so the files created here cannot clash with other tests.
void OptionFrmTest::outputNameCollisionsAndReadingTwice() {
  const std::filesystem::path dir = std::filesystem::path(TestMediaDir()) / "collide";
  std::filesystem::create_directories(dir);
  const std::filesystem::path source = dir / "clip.avi";
  std::filesystem::copy_file(FClip, source, std::filesystem::copy_options::overwrite_existing);
  auto decoder = Open(source.string());
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  Choose(d.btnsFormats, "MP4");
  // Creates a one-byte file, which is enough for the name to count as taken.
  const auto touch = [](const std::filesystem::path& APath) { std::ofstream(APath) << "x"; };

  QCOMPARE(d.OutputOptions().FileName, (dir / "clip_(new).mp4").string());
  touch(dir / "clip_(new).mp4");
  touch(dir / "clip_(new_1).mp4");
  const TOutputOptions first = d.OutputOptions();
  // "_(new)" and "_(new_1)" already exist, so the next free name is "_(new_2)".
  QCOMPARE(first.FileName, (dir / "clip_(new_2).mp4").string());
  // Reading again gives the same record: reading changes nothing.
  const TOutputOptions second = d.OutputOptions();
  QCOMPARE(second.FileName, first.FileName);
  QCOMPARE(second.Options, first.Options);
  QCOMPARE(d.InputOptions().Options, std::string());
  // With overwriting on, the name stays.
  d.chkOverwrite->click();
  // With overwriting on, the plain name is used even though that file exists.
  QCOMPARE(d.OutputOptions().FileName, (dir / "clip_(new).mp4").string());

  // Another output folder: its name, then the source's name.
  d.edtOutPath->setText(QString::fromStdString(TestMediaDir() + "/"));
  // A chosen folder keeps the source's file name and format suffix.
  QCOMPARE(d.OutputOptions().FileName, TestMediaDir() + "/clip_(new).mp4");
}

// Calls the option builders directly, without the dialog. A StartTime of 1000000 gives "-ss 1", so
// one unit is a microsecond here.
void OptionFrmTest::negativeFirstTimeShiftsClipStart() {
  TSourceFacts source;
  source.FileName = "/media/a.b/clip";
  TOptionChoices c;
  c.CutClip = true;
  c.StartTime = 1000000;
  c.EndTime = 2500000;
  struct TShift {
    int64_t FirstPTS;
    const char* Ss;
  };
  // A missing or positive first time leaves the start alone. A negative first time is added to the
  // start: -40000 gives 1.04 s, and -1 gives 1.000001 s.
  for (const TShift& s : {TShift{NoStartTime, " -ss 1"}, TShift{40000, " -ss 1"},
                          TShift{-40000, " -ss 1.04"}, TShift{-1, " -ss 1.000001"}}) {
    c.FirstPTS = s.FirstPTS;
    QCOMPARE(BuildInputOptions(c, source).Options, std::string(s.Ss));
  }
  const TOutputOptions out = BuildOutputOptions(c, source, TLibraryFacts{});
  // The duration is end minus start: 2500000-1000000 = 1.5 s.
  QCOMPARE(out.Options.substr(0, std::string(P + " -t 1.5").size()), P + " -t 1.5");
  // A source without an extension keeps its folder and name.
  QCOMPARE(out.FileName, std::string("/media/a.b/clip_(new)_ipod.mp4"));
  // A clip with its start not before its end is not used.
  c.EndTime = c.StartTime;
  QCOMPARE(BuildInputOptions(c, source).Options, std::string());
}

void OptionFrmTest::numbersAndFilterGraphPaths() {
  struct TNumber {
    double Value;
    const char* Text;
  };
  // Numbers are written in plain decimals with no exponent and no trailing zeros. π/4 shows 15
  // significant digits, and 4.5e-7 is written out in full.
  for (const TNumber& n :
       {TNumber{45 / 180.0 * std::numbers::pi, "0.785398163397448"}, TNumber{0.5, "0.5"},
        TNumber{-10, "-10"}, TNumber{1, "1"}, TNumber{0.00004, "0.00004"},
        TNumber{4.5e-7, "0.00000045"}, TNumber{1234567.25, "1234567.25"}})
    QCOMPARE(NumberText(n.Value), std::string(n.Text));
  // 65250000 µs is 1 min 5.25 s. The next check shows hours past 99 are kept whole and the extra
  // 999 µs is cut off, not rounded up.
  QCOMPARE(TimeText(65250000), std::string("00:01:05.250"));
  QCOMPARE(TimeText(int64_t(100) * 3600000000 + 999), std::string("100:00:00.000"));

  // The watermark graph: every character the graph syntax knows is escaped in the path, which
  // the command-line quoting then carries whole.
  TOptionChoices c;
  c.Format = 8; // MP4
  c.WaterMark = true;
  TSourceFacts source;
  source.FileName = "/m/clip.avi";
  source.VideoStreamIndex = 0;
  TLibraryFacts library;
  // In the C++ literal below, each doubled backslash is one backslash in the text. The quote
  // character is carried unescaped.
  library.ProgramDir = "/opt/a'b,c;d[e]f:g\\h\"i=j/";
  QCOMPARE(VideoFilterChain(c, source, library, ""),
           std::string("movie=/opt/a\\\\\\'b\\,c\\;d\\[e\\]f\\\\:g\\\\\\\\h\"i\\\\=j/watermark.png "
                       "[watermark]; [in] [watermark] overlay=main_w-overlay_w-10:10 [out]"));
  // With a video filter before the overlay, the chain gains a "[main]" link: the flipped picture,
  // not [in], goes into the overlay.
  c.VertFlip = true;
  library.ProgramDir = "/opt/app/";
  QCOMPARE(VideoFilterChain(c, source, library, ""),
           std::string("movie=/opt/app/watermark.png [watermark]; [in] vflip [main]; [main] "
                       "[watermark] overlay=main_w-overlay_w-10:10 [out]"));
}

// Each decoded picture of the 2 s, 25 fps source is kept as the reference for the dialog's view.
void OptionFrmTest::stepsShowNeighbourPictures() {
  const auto pictures = Pictures(FSteps);
  QCOMPARE(static_cast<int>(pictures.size()), 50);
  TCountingDecoder decoder;
  QVERIFY(decoder.LoadFile(FSteps));
  TfrmOption d;
  d.SetDecoder(&decoder);
  // One track bar position per picture, with the maximum one past the last picture index of 49.
  // The tick and page steps are 5.
  QCOMPARE(d.Frames(), 50);
  QCOMPARE(d.TrackBar1->maximum(), 50);
  QVERIFY(d.TrackBar1->isEnabled());
  QCOMPARE(d.TrackBar1->tickInterval(), 5);
  QCOMPARE(d.TrackBar1->pageStep(), 5);
  QCOMPARE(d.TrackBar1->value(), 0);
  QCOMPARE(d.FirstPTS(), int64_t(0));
  QVERIFY(Pixels(d.Bitmap()) == pictures[0]);
  QVERIFY(d.mmoAVFileInfo->toPlainText().contains(QStringLiteral("mpeg4")));

  // One step to the right: the next picture, without a seek.
  decoder.Seeks = 0;
  for (int i = 1; i <= 3; ++i) {
    QTest::keyClick(d.TrackBar1, Qt::Key_Right);
    QCOMPARE(d.TrackBar1->value(), i);
    // At 25 fps each picture lasts 40000 µs, so position i shows time i·40000.
    QCOMPARE(d.CurrentPTS(), int64_t(i) * 40000);
    QVERIFY2(Pixels(d.Bitmap()) == pictures[i], qPrintable(QString::number(i)));
  }
  QCOMPARE(decoder.Seeks, 0);
  // Three steps right is 3·40000 = 120000 µs.
  QCOMPARE(d.lblPTS->text(), QStringLiteral("00:00:00.120"));
  // One step to the left: the previous picture.
  QTest::keyClick(d.TrackBar1, Qt::Key_Left);
  QCOMPARE(d.CurrentPTS(), int64_t(80000));
  QVERIFY(Pixels(d.Bitmap()) == pictures[2]);
  // A jump: exactly the picture at that time.
  d.TrackBar1->setValue(31);
  QCOMPARE(d.CurrentPTS(), int64_t(31) * 40000);
  QVERIFY(Pixels(d.Bitmap()) == pictures[31]);
  // The next-picture button moves the track bar along; a step left then is one picture back.
  d.btnNextFrame->click();
  QCOMPARE(d.TrackBar1->value(), 32);
  QVERIFY(Pixels(d.Bitmap()) == pictures[32]);
  QTest::keyClick(d.TrackBar1, Qt::Key_Left);
  QVERIFY(Pixels(d.Bitmap()) == pictures[31]);
  // Back to the start.
  d.TrackBar1->setValue(0);
  QCOMPARE(d.CurrentPTS(), int64_t(0));
  QVERIFY(Pixels(d.Bitmap()) == pictures[0]);

  // The ends: the handle at the right end (End, a drag, a click in the groove) lies a picture's
  // time after the last picture, which is the one under it; the clip's end takes its time.
  struct TMove {
    const char* Name;
    std::function<void()> Do;
    int Picture;
  } moves[] = {
      {"End", [&] { QTest::keyClick(d.TrackBar1, Qt::Key_End); }, 49},
      {"Home", [&] { QTest::keyClick(d.TrackBar1, Qt::Key_Home); }, 0},
      {"drag to the end", [&] { d.TrackBar1->setSliderPosition(d.TrackBar1->maximum()); }, 49},
      {"page left", [&] { QTest::keyClick(d.TrackBar1, Qt::Key_PageDown); }, 45},
      {"step right twice",
       [&] {
         QTest::keyClick(d.TrackBar1, Qt::Key_Right);
         QTest::keyClick(d.TrackBar1, Qt::Key_Right);
       },
       47},
      {"page right to the end", [&] { QTest::keyClick(d.TrackBar1, Qt::Key_PageUp); }, 49},
      {"step right past the end", [&] { QTest::keyClick(d.TrackBar1, Qt::Key_Right); }, 49},
  };
  // End and the drag reach position 50 and show picture 49. PageDown goes from 50 to 45, two Right
  // keys reach 47, and PageUp from 47 stops at the maximum, again picture 49. Right at the maximum
  // stays there.
  for (const TMove& m : moves) {
    m.Do();
    QVERIFY2(Pixels(d.Bitmap()) == pictures[m.Picture], m.Name);
    QVERIFY2(d.CurrentPTS() == int64_t(m.Picture) * 40000, m.Name);
    QCOMPARE(d.lblPTS->text(), QString::fromStdString(TimeText(int64_t(m.Picture) * 40000)));
  }
  QCOMPARE(d.TrackBar1->value(), d.TrackBar1->maximum());
  // Called directly, at the maximum the end time is that of the picture under the handle: 49·40000
  // = 1960000 µs, shown as 00:00:01.960.
  d.btnEndTimeClick();
  QCOMPARE(d.EndTime(), int64_t(49) * 40000);
  QCOMPARE(d.edtEndTime->text(), QStringLiteral("00:00:01.960"));
}

// Start at position 25 (1 s), then an end at 10 (0.4 s), leaves cutting unavailable. Moving the
// start to 5 (0.2 s) makes the pair valid.
void OptionFrmTest::clipSelectionAndSameSourceAgain() {
  auto decoder = Open(FSteps);
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  d.TrackBar1->setValue(25);
  d.btnStartTime->click();
  QCOMPARE(d.edtStartTime->text(), QStringLiteral("00:00:01.000"));
  QVERIFY(!d.chkCutClip->isEnabled());
  d.TrackBar1->setValue(10);
  d.btnEndTime->click();
  QCOMPARE(d.edtEndTime->text(), QStringLiteral("00:00:00.400"));
  QVERIFY2(!d.chkCutClip->isEnabled(), "end before start");
  d.TrackBar1->setValue(5);
  d.btnStartTime->click();
  QVERIFY(d.chkCutClip->isEnabled());
  // Becoming available does not check the box: until it is clicked, the input options stay empty.
  QVERIFY(!d.chkCutClip->isChecked());
  QCOMPARE(d.TrackBar1->SelStart(), 5);
  QCOMPARE(d.TrackBar1->SelEnd(), 10);
  QCOMPARE(d.InputOptions().Options, std::string());
  d.chkCutClip->click();
  // The clip gives a start of 0.2 s and a length of 0.4-0.2 = 0.2 s, which the output string
  // carries as -t 0.2.
  QCOMPARE(d.InputOptions().Options, std::string(" -ss 0.2"));
  QCOMPARE(d.OutputOptions().Options,
           P + " -t 0.2 -r 15000/1001 -c:a aac -astrict experimental -c:v mpeg4 "
               "-vf \"scale=320:240\" -sn");

  // The same file again (after a cancel): the clip stays, the view starts over.
  decoder->CloseFile();
  // Opening the same path again keeps the clip and its checked state, but the view goes back to
  // position 0.
  auto again = Open(FSteps);
  d.SetDecoder(again.get());
  QCOMPARE(d.TrackBar1->value(), 0);
  QCOMPARE(d.StartTime(), int64_t(200000));
  QCOMPARE(d.edtStartTime->text(), QStringLiteral("00:00:00.200"));
  QVERIFY(d.chkCutClip->isEnabled() && d.chkCutClip->isChecked());
  QCOMPARE(d.TrackBar1->SelEnd(), 10);
  QCOMPARE(d.InputOptions().Options, std::string(" -ss 0.2"));

  // A new file: no clip.
  auto other = Open(FClip);
  d.SetDecoder(other.get());
  QCOMPARE(d.edtStartTime->text(), QStringLiteral("未设置"));
  QCOMPARE(d.edtEndTime->text(), QStringLiteral("未设置"));
  QVERIFY(!d.chkCutClip->isEnabled() && !d.chkCutClip->isChecked());
  QCOMPARE(d.TrackBar1->SelEnd(), 0);
  QCOMPARE(d.InputOptions().Options, std::string());
}

// A source without video still gets a track bar: 20 positions for 2 s.
void OptionFrmTest::audioOnlySource() {
  auto decoder = Open(FTone);
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  QCOMPARE(d.Frames(), 20); // ten positions a second
  QVERIFY(d.TrackBar1->isEnabled());
  QCOMPARE(d.Bitmap().Width(), 0);
  // Nothing is drawn for the missing picture, so the centre of the canvas keeps this colour.
  QCOMPARE(d.Image1->Canvas().pixelColor(110, 72), QColor(0xA6, 0xCA, 0xF0));
  d.TrackBar1->setValue(10);
  QCOMPARE(d.CurrentPTS(), int64_t(1000000));
  QCOMPARE(d.lblPTS->text(), QStringLiteral("00:00:01.000"));
  QCOMPARE(d.Bitmap().Width(), 0);
  d.btnStartTime->click();
  // PageUp moves 5 positions, from 10 to 15 (1.5 s), so the clip is -ss 1 with a length of 0.5.
  QTest::keyClick(d.TrackBar1, Qt::Key_PageUp);
  QCOMPARE(d.TrackBar1->value(), 15);
  d.btnEndTime->click();
  QVERIFY(d.chkCutClip->isEnabled());
  d.chkCutClip->click();
  QCOMPARE(d.InputOptions().Options, std::string(" -ss 1"));
  QVERIFY(d.OutputOptions().Options.find(" -t 0.5 ") != std::string::npos);
}

// A single picture leaves the track bar disabled, and the bitmap keeps the source's 64x48.
void OptionFrmTest::stillPicture() {
  auto decoder = Open(FStill);
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  QVERIFY(!d.TrackBar1->isEnabled());
  QCOMPARE(d.Bitmap().Width(), 64);
  QCOMPARE(d.Bitmap().Height(), 48);
  // 64x48 is relatively taller than 220x145: full height, margins left and right.
  const QImage& canvas = d.Image1->Canvas();
  // Scaled to 145 rows, the picture is about 193 pixels wide, leaving roughly 13 on each side. So
  // x=2 and x=217 fall in the margins and (110,1) inside the picture.
  QCOMPARE(canvas.pixelColor(2, 72), QColor(0xA6, 0xCA, 0xF0));
  QCOMPARE(canvas.pixelColor(217, 72), QColor(0xA6, 0xCA, 0xF0));
  QVERIFY(canvas.pixelColor(110, 1) != QColor(0xA6, 0xCA, 0xF0));
}

// A click on the preview opens a modal window at the source's actual size. Each closer is tried in
// turn: Escape, Return, and a click inside.
void OptionFrmTest::actualSizeWindowCloses() {
  auto decoder = Open(FClip);
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  const std::vector<std::function<void(QWidget*)>> closers = {
      [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); },
      [](QWidget* w) { QTest::keyClick(w, Qt::Key_Return); },
      [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(10, 10)); },
  };
  for (const auto& close : closers) {
    QString caption;
    QSize size;
    // Runs once the modal window's event loop is turning. It records the title and size before
    // closing, because the window is gone once the click below returns.
    QTimer::singleShot(0, [&] {
      QWidget* window = QApplication::activeModalWidget();
      if (!window)
        return;
      caption = window->windowTitle();
      size = window->size();
      close(window);
    });
    // Closes any modal window after 5 s, so a closer that fails cannot hang the run. A guard still
    // active afterwards proves the closer did the work.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] {
      if (QWidget* w = QApplication::activeModalWidget())
        w->close();
    });
    guard.start(5000);
    QTest::mouseClick(d.Image1, Qt::LeftButton);
    QVERIFY(guard.isActive()); // closed by the click or key, not by the guard
    guard.stop();
    QCOMPARE(caption, QStringLiteral("320x240 @ 00:00:00.000"));
    QCOMPARE(size, QSize(320, 240));
  }
}

// The three seams replace the message box, the CD-ROM check and the folder chooser. The CD-ROM
// check is a prefix test on the folder text.
void OptionFrmTest::cdromFoldersAreRefused() {
  auto decoder = Open(FClip);
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  QStringList shown;
  QString startFolder;
  std::string cdrom = "/media/cdrom/";
  d.OnInformation = [&](const QString& AText) { shown << AText; };
  d.OnIsCDROM = [&](const std::string& AFolder) { return AFolder.rfind(cdrom, 0) == 0; };
  QString chosen = QStringLiteral("/media/cdrom/videos");
  d.OnBrowseFolder = [&](const QString& ATitle, const QString& AStart) {
    startFolder = AStart;
    return ATitle == QStringLiteral("选择输出目录") ? chosen : QString();
  };

  // The first browse starts in the source's folder. The chosen folder lies under the CD-ROM
  // prefix, so it is refused with a message and the edit keeps its value.
  d.btnOutPath->click();
  QCOMPARE(startFolder, QString::fromStdString(std::filesystem::path(FClip).parent_path()));
  QCOMPARE(shown, QStringList{QStringLiteral("输出目录不能在光盘上。")});
  QCOMPARE(d.edtOutPath->text(), QStringLiteral("<源文件所在目录>"));
  chosen = QStringLiteral("/srv/out");
  // An accepted folder gets a trailing slash, and the next browse starts from it.
  d.btnOutPath->click();
  QCOMPARE(d.edtOutPath->text(), QStringLiteral("/srv/out/"));
  d.btnOutPath->click();
  QCOMPARE(startFolder, QStringLiteral("/srv/out/"));

  // Closing with OK while the source lies on a CD-ROM and no folder is chosen: the dialog stays.
  d.edtOutPath->setText(QStringLiteral("<源文件所在目录>"));
  // The prefix is now the source's own folder, so the source itself counts as lying on a CD-ROM.
  cdrom = std::filesystem::path(FClip).parent_path().string();
  shown.clear();
  d.show();
  QVERIFY(QTest::qWaitForWindowExposed(&d));
  // OK is refused with one message, and focus moves to the browse button so the user can pick a
  // folder.
  d.btnOk->click();
  QVERIFY(d.isVisible());
  QCOMPARE(shown, QStringList{QStringLiteral("源文件在光盘上，请选择输出目录。")});
  QCOMPARE(d.focusWidget(), static_cast<QWidget*>(d.btnOutPath));
  // Cancel is never held back; OK with another folder closes.
  d.btnCancel->click();
  QVERIFY(!d.isVisible());
  QCOMPARE(d.result(), int(QDialog::Rejected));
  d.show();
  d.edtOutPath->setText(QStringLiteral("/srv/out/"));
  d.btnOk->click();
  QVERIFY(!d.isVisible());
  QCOMPARE(d.result(), int(QDialog::Accepted));
  // Only the one message from the refused OK: the later OK with a folder shows nothing.
  QCOMPARE(shown.size(), 1);
}

// The apply-to-rest box appears only while other sources wait, and its text carries their count.
void OptionFrmTest::severalSourcesAtOnce() {
  auto decoder = Open(FSteps);
  auto sample = Open(SampleMp4());
  QVERIFY(decoder && sample);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  QVERIFY(!d.chkApplyToRest->isVisibleTo(&d));
  d.SetRemainingCount(3);
  QVERIFY(d.chkApplyToRest->isVisibleTo(&d));
  QCOMPARE(d.chkApplyToRest->text(), QStringLiteral("应用到其余 3 个文件"));
  QVERIFY(!d.ApplyToRest());
  d.chkApplyToRest->click();
  QVERIFY(d.ApplyToRest());

  // A clip on this source, RM10 chosen; the other source gets its own size rounding, no clip.
  Choose(d.btnsFormats, "RM10");
  d.TrackBar1->setValue(5);
  d.btnStartTime->click();
  d.TrackBar1->setValue(10);
  d.btnEndTime->click();
  d.chkCutClip->click();
  // The dialog's own source has a clip and RM10. OptionsFor must give the other source no clip and
  // its own rounded size, and must leave the dialog's own records as they were.
  const TInputOptions ownIn = d.InputOptions();
  const TOutputOptions ownOut = d.OutputOptions();
  const auto [in, out] = d.OptionsFor(sample.get());
  QCOMPARE(in.FileName, SampleMp4());
  QCOMPARE(in.Options, std::string());
  QCOMPARE(out.Options, P + " -c:v rv10 -vf \"scale=640:352\" -sn");
  QCOMPARE(std::filesystem::path(out.FileName).filename().string(),
           std::string("sample_(new)_rv10.rm"));
  QCOMPARE(d.InputOptions().Options, ownIn.Options);
  QCOMPARE(d.OutputOptions().Options, ownOut.Options);
  QCOMPARE(d.OutputOptions().FileName, ownOut.FileName);
  QCOMPARE(ownIn.Options, std::string(" -ss 0.2"));

  // A count of 0 hides the box again and clears the choice.
  d.SetRemainingCount(0);
  QVERIFY(!d.chkApplyToRest->isVisibleTo(&d));
  QVERIFY(!d.ApplyToRest());
}

// With a device, the QSV item is offered and produces h264_qsv. Without one, it stays visible but
// disabled with a reason, and the choice falls back.
void OptionFrmTest::hardwareCodecOnlyWithItsDevice() {
  auto decoder = Open(FClip);
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  Choose(d.btnsFormats, "MP4");
  QAbstractButton* qsv = nullptr;
  for (QAbstractButton* item : d.btnsVideoCodec->buttons())
    if (item->text() == QStringLiteral("QSV"))
      qsv = item;
  QVERIFY(qsv);
  // Only the items that need a device are asked about; the others stay offered either way.
  auto othersOffered = [&] {
    for (QAbstractButton* item : d.btnsVideoCodec->buttons())
      if (item != qsv && (!item->isEnabled() || !item->toolTip().isEmpty()))
        return false;
    return true;
  };
  std::vector<AVHWDeviceType> asked;

  // A device: the item is offered and chosen like any other.
  d.OnFindDevice = [&](AVHWDeviceType AType) {
    asked.push_back(AType);
    return true;
  };
  // Asks about each item that needs a device; here that is QSV alone.
  d.CheckDeviceCodecs();
  QCOMPARE(asked, std::vector<AVHWDeviceType>{AV_HWDEVICE_TYPE_QSV});
  QVERIFY(qsv->isEnabled());
  QVERIFY(qsv->toolTip().isEmpty());
  QVERIFY(othersOffered());
  qsv->click();
  QVERIFY(qsv->isChecked());
  QVERIFY(d.OutputOptions().Options.find(" -c:v h264_qsv") != std::string::npos);

  // None: the item stays in the list, greyed, and says why; the choice falls back to "自动", and
  // neither a click nor choices read back (the remembered settings) can choose it.
  d.OnFindDevice = [](AVHWDeviceType) { return false; };
  d.CheckDeviceCodecs();
  QVERIFY(!qsv->isEnabled());
  QCOMPARE(qsv->toolTip(), QStringLiteral("没有找到 QSV 设备"));
  QVERIFY(othersOffered());
  QCOMPARE(d.btnsVideoCodec->checkedId(), 0);
  QVERIFY(d.OutputOptions().Options.find("qsv") == std::string::npos);
  // A click on the disabled item changes nothing, and ApplyChoices with its id also falls back to
  // id 0. So remembered settings cannot bring it back.
  qsv->click();
  TOptionChoices choices = d.Choices();
  choices.VideoCodec = d.btnsVideoCodec->id(qsv);
  d.ApplyChoices(choices);
  QCOMPARE(d.btnsVideoCodec->checkedId(), 0);
  // A cut without re-encoding disables every encoding control and gives them back after: the
  // item stays disabled.
  d.pnlEncoding->setEnabled(false);
  d.pnlEncoding->setEnabled(true);
  QVERIFY(!qsv->isEnabled());

  // The device found again (another machine's answer): offered again.
  d.OnFindDevice = [](AVHWDeviceType) { return true; };
  // The check can be repeated, and a later positive answer undoes the disabling and clears the
  // tooltip.
  d.CheckDeviceCodecs();
  QVERIFY(qsv->isEnabled());
  QVERIFY(qsv->toolTip().isEmpty());
}

// The first dialog saves explicitly. A second dialog must read back the same choices: format 6
// (MKV) and sample rate item 3 (22050).
void OptionFrmTest::choicesAreRememberedBetweenRuns() {
  const QString folder = QString::fromStdString(TestMediaDir()) + "/";
  {
    TfrmOption d;
    Choose(d.btnsFormats, "MKV");
    Choose(d.btnsAudioSampleRate, "22050");
    d.cboFrameSize->setCurrentIndex(6);
    d.edtVideoBitRate->setText(QStringLiteral("900"));
    d.chkPad->setChecked(true);
    d.edtPadLeft->setText(QStringLiteral("8"));
    d.chkHue->setChecked(true);
    d.trbHue->setValue(-30);
    d.chkOverwrite->setChecked(true);
    d.edtOutPath->setText(folder);
    d.SaveSettings();
  }
  TfrmOption d;
  d.LoadSettings();
  const TOptionChoices c = d.Choices();
  QCOMPARE(c.Format, 6);
  QCOMPARE(c.AudioSampleRate, 3);
  QCOMPARE(c.FrameSize, 6);
  QCOMPARE(c.VideoBitRate, std::string("900"));
  QVERIFY(c.Pad && d.edtPadLeft->isEnabled());
  QCOMPARE(c.PadLeft, std::string("8"));
  QVERIFY(c.Hue && d.trbHue->isEnabled());
  QCOMPARE(c.HuePosition, -30);
  QVERIFY(c.Overwrite);
  QCOMPARE(QString::fromStdString(c.OutPath), folder);
  // The clip is the source's, never remembered; a folder that is gone is not either.
  QVERIFY(!c.CutClip);
  // A remembered folder that no longer exists reads back as the source's folder.
  QSettings().setValue(QStringLiteral("options/outPath"), folder + "gone/");
  TfrmOption fresh;
  fresh.LoadSettings();
  QCOMPARE(fresh.Choices().OutPath, std::string(SameAsInput));
  QCOMPARE(fresh.edtOutPath->text(), QStringLiteral("<源文件所在目录>"));
  // The source's folder and the channels are kept as before, whatever the edit and the items
  // show: settings of earlier versions read the same.
  Choose(fresh.btnsAudioChannels, "单声道");
  fresh.SaveSettings();
  QCOMPARE(QSettings().value(QStringLiteral("options/outPath")).toString(),
           QStringLiteral("<same as input>"));
  QCOMPARE(QSettings().value(QStringLiteral("options/audioChannels")).toInt(), 1);
  QVERIFY(fresh.OutputOptions().Options.find(" -ac 1 ") != std::string::npos);
  // Clears again so later slots start from the initial controls.
  QSettings().clear();
}

// Converts every table row into one folder and collects each engine error with the row's name.
void OptionFrmTest::engineAcceptsEveryString() {
  const std::filesystem::path dir = std::filesystem::path(TestMediaDir()) / "converted";
  std::filesystem::create_directories(dir);
  QStringList failures;
  for (const TCase& c : FCases) {
    auto decoder = Open(c.Source());
    QVERIFY2(decoder, c.Name);
    TfrmOption d;
    d.SetDecoder(decoder.get());
    c.Set(d);
    d.edtOutPath->setText(QString::fromStdString(dir.string() + "/"));
    const TInputOptions in = d.InputOptions();
    const TOutputOptions out = d.OutputOptions();
    // The dialog's decoder is released before the conversion runs; the records read above hold
    // everything Convert gets.
    decoder.reset();
    const std::string error = Convert(in, out);
    if (!error.empty())
      failures << QString::fromUtf8(c.Name) + QStringLiteral(": ") + QString::fromStdString(error);
  }
  QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
}

// Writes a red 32x24 mark into a folder whose name holds every graph-syntax character. The run
// then overlays it through a real conversion.
void OptionFrmTest::watermarkFromAnAwkwardProgramFolder() {
  // Every character with a meaning in the graph syntax, and a blank, in the program's folder.
  // An "=" unescaped would turn the text before it into an option name of the movie filter.
  const std::filesystem::path dir =
      std::filesystem::path(TestMediaDir()) / "odd a'b,c;d[e]f:g\\h\"i=j";
  std::filesystem::create_directories(dir);
  TMediaSpec mark;
  mark.Format = "image2";
  mark.VideoCodec = "png";
  mark.Width = 32;
  mark.Height = 24;
  mark.VideoFrames = 1;
  mark.VideoSource = "color=c=red";
  const std::string markPath = (dir / "watermark.png").string();
  {
    // The fixture writes its numbers in the "C" notation.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // Switches only the number category to "C" for the fixture, then restores the German setting
    // for the rest of the run.
    std::setlocale(LC_NUMERIC, "C");
    const std::string error = WriteMediaFile(markPath, mark);
    std::setlocale(LC_NUMERIC, previous.c_str());
    QVERIFY2(error.empty(), error.c_str());
  }

  auto decoder = Open(FClip);
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  Choose(d.btnsFormats, "MP4");
  d.chkWaterMark->setChecked(true);
  d.chkVertFlip->click();
  const TSourceFacts source = SourceFactsOf(*decoder);
  // The program folder is pointed at the awkward folder, so the watermark path in the graph is
  // that folder's watermark.png. The output name is then replaced with a plain one.
  TLibraryFacts library = CurrentLibraryFacts(dir.string() + "/");
  TOptionChoices choices = d.Choices();
  TOutputOptions out = BuildOutputOptions(choices, source, library);
  out.FileName = (std::filesystem::path(TestMediaDir()) / "marked.mp4").string();
  TInputOptions in = BuildInputOptions(choices, source);
  decoder.reset();
  const std::string error = Convert(in, out);
  QVERIFY2(error.empty(), error.c_str());
  // The mark sits at the top right, 10 pixels from the edges.
  int seen = 0;
  // Checks only the first picture; the counter skips the others.
  QVERIFY(ForEachPicture(out.FileName, [&](const AVFrame* AFrame) {
    if (seen++ != 0)
      return;
    const uint8_t* y = AFrame->data[0];
    const uint8_t* v = AFrame->data[2];
    // The 32-pixel mark placed 10 from the right edge spans x 278..309, and 294 is its middle. Row
    // 12 is two rows into a mark that starts 10 from the top. The V plane is read at half the
    // indices in each direction.
    const int x = 320 - 10 - 16, row = 12;
    QVERIFY(v[(row / 2) * AFrame->linesize[2] + x / 2] > 200); // strong red
    QVERIFY(y[row * AFrame->linesize[0] + x] < 120);
  }));
  QVERIFY(seen > 0);
}

// Sets a clip and a remaining count so the conditional controls are shown. It then checks that
// every visible direct child lies inside the dialog.
void OptionFrmTest::renderDialog() {
  auto decoder = Open(SampleMp4());
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  d.SetRemainingCount(2);
  d.TrackBar1->setValue(5);
  d.btnStartTime->click();
  d.TrackBar1->setValue(15);
  d.btnEndTime->click();
  d.show();
  QVERIFY(QTest::qWaitForWindowExposed(&d));
  const QPixmap shot = d.grab();
  QVERIFY(!shot.isNull());
  // Every control fits inside the dialog.
  for (QWidget* w : d.findChildren<QWidget*>())
    if (w->isVisibleTo(&d) && w->parentWidget() == &d)
      QVERIFY2(d.rect().contains(w->geometry()), qPrintable(w->metaObject()->className()));
  // Saves the picture only when the variable names a path. The check itself needs no file.
  if (const QByteArray path = qgetenv("OPTIONFRM_SCREENSHOT"); !path.isEmpty())
    QVERIFY(shot.save(QString::fromLocal8Bit(path)));
  // Closes the shown dialog, so the next slot starts with none open.
  d.reject();
}

QTEST_MAIN(OptionFrmTest)
#include "OptionFrmTest.moc"
