// Every output format of the settings dialog, with the strings it produces for a 640x360 25 fps
// H.264/AAC MP4, converts that sample and gives an output that decodes. A program of its own:
// 24 conversions take a while on a small machine.
#include "OptionFrm.h"
#include "app/OptionFrmTestSupport.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLineEdit>
#include <QtTest>

using namespace optiontest;

class OptionFrmFormatsTest : public QObject {
  Q_OBJECT

private slots:
  void everyFormatConverts_data();
  void everyFormatConverts();
};

void OptionFrmFormatsTest::everyFormatConverts_data() {
  QTest::addColumn<int>("format");
  for (size_t i = 0; i < FormatCaptions.size(); ++i)
    QTest::newRow(FormatCaptions[i]) << static_cast<int>(i);
}

void OptionFrmFormatsTest::everyFormatConverts() {
  QFETCH(int, format);
  const std::string sample = SampleMp4();
  QVERIFY(!sample.empty());
  const std::filesystem::path dir = std::filesystem::path(TestMediaDir()) / "formats";
  std::filesystem::create_directories(dir);
  auto decoder = Open(sample);
  QVERIFY(decoder);
  TfrmOption d;
  d.SetDecoder(decoder.get());
  d.btnsFormats->button(format)->click();
  d.edtOutPath->setText(QString::fromStdString(dir.string() + "/"));
  const TInputOptions in = d.InputOptions();
  const TOutputOptions out = d.OutputOptions();
  decoder.reset();
  const std::string error = Convert(in, out);
  QVERIFY2(error.empty(), error.c_str());
  // Audio-only formats hold no video; the others hold both.
  const TProbedFile probed = ProbeMedia(out.FileName);
  const bool audioOnly =
      std::string("AAC AC3 MP2 MP3 WAV WMA").find(FormatCaptions[format]) != std::string::npos;
  QCOMPARE(probed.Count(AVMEDIA_TYPE_VIDEO), audioOnly ? 0 : 1);
  QCOMPARE(probed.Count(AVMEDIA_TYPE_AUDIO), std::string(FormatCaptions[format]) == "M1V" ||
                                                     std::string(FormatCaptions[format]) == "M2V"
                                                 ? 0
                                                 : 1);
}

QTEST_MAIN(OptionFrmFormatsTest)
#include "OptionFrmFormatsTest.moc"
