// The demonstration effects on real tasks run by the window: what the output pictures and the
// output sound look like afterwards, against the source.
#include "app/AppTestSupport.h"

#include "FFUtilsConvert.h"
#include "QtMainThread.h"
#include "common/MediaProbe.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

extern "C" {
#include <libavutil/frame.h>
}

#include <cstring>

namespace {

struct TLuma {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Y;
  int At(int AX, int AY) const { return Y[static_cast<size_t>(AY) * Width + AX]; }
};

std::vector<TLuma> DecodeLuma(const QString& APath) {
  std::vector<TLuma> pictures;
  ForEachPicture(APath.toStdString(), [&](const AVFrame* AFrame) {
    TLuma luma;
    luma.Width = AFrame->width;
    luma.Height = AFrame->height;
    for (int y = 0; y < AFrame->height; ++y)
      luma.Y.insert(luma.Y.end(), AFrame->data[0] + y * AFrame->linesize[0],
                    AFrame->data[0] + y * AFrame->linesize[0] + AFrame->width);
    pictures.push_back(std::move(luma));
  });
  return pictures;
}

// Mean absolute luma difference over rows [AY0, AY1) and columns [AX0, AX1), where AMap says
// which source pixel an output pixel shows.
double Difference(const TLuma& AOut, const TLuma& ASource, int AX0, int AY0, int AX1, int AY1,
                  const std::function<QPoint(int, int)>& AMap = nullptr) {
  double sum = 0;
  for (int y = AY0; y < AY1; ++y)
    for (int x = AX0; x < AX1; ++x) {
      const QPoint p = AMap ? AMap(x, y) : QPoint(x, y);
      sum += std::abs(AOut.At(x, y) - ASource.At(p.x(), p.y()));
    }
  return sum / ((AX1 - AX0) * (AY1 - AY0));
}

// The interleaved 16-bit samples of a PCM WAV file.
std::vector<int16_t> WavSamples(const QString& APath) {
  QFile file(APath);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  const QByteArray data = file.readAll();
  qsizetype pos = 12;
  while (pos + 8 <= data.size()) {
    const QByteArray id = data.mid(pos, 4);
    uint32_t size;
    std::memcpy(&size, data.constData() + pos + 4, 4);
    if (id == "data") {
      const qsizetype bytes = std::min<qsizetype>(size, data.size() - pos - 8);
      std::vector<int16_t> samples(static_cast<size_t>(bytes / 2));
      std::memcpy(samples.data(), data.constData() + pos + 8, samples.size() * 2);
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

// Runs the window's list with one thread and waits for the final event.
bool RunAll(TTestWindow& AWindow) {
  AWindow.btnStart->click();
  return AWindow.WaitBatch(240000);
}

} // namespace

class DemoEffectsTest : public QObject {
  Q_OBJECT

  QString FDir;
  QString FVideo;

private slots:
  void initTestCase() {
    InstallQtMainThreadPump();
    FDir = TestFolder(QStringLiteral("effects"));
    TMediaSpec spec;
    spec.VideoCodec = "ffv1"; // lossless, so the output can be compared with the source
    spec.Width = 160;
    spec.Height = 120;
    spec.VideoFrames = 600;
    FVideo = MakeSource(FDir + "/source.mkv", spec);
  }

  void cleanupTestCase() { UninstallQtMainThreadPump(); }

  void OutputHookRunsItsSequenceOverSixHundredPictures() {
    TTestWindow w;
    w.OutDir = FDir;
    w.OutputOptionString = "-c:v ffv1 -an -y";
    w.VideoOutputHook = true;
    w.AddThrough({FVideo});
    QCOMPARE(w.Rows(), 1);
    QVERIFY(RunAll(w));
    QVERIFY(w.Messages.empty());

    const auto source = DecodeLuma(FVideo);
    const auto output = DecodeLuma(w.OutFileList()[0]);
    QCOMPARE(source.size(), size_t(600));
    QCOMPARE(output.size(), size_t(600));
    const int W = 160, H = 120, textBottom = 40;
    auto flipped = [&](int x, int y) { return QPoint(x, H - 1 - y); };
    auto mirrored = [&](int x, int y) { return QPoint(W - 1 - x, y); };
    // Frame numbers count from 1; pictures from 0.
    for (int n = 1; n <= 600; ++n) {
      const TLuma& out = output[n - 1];
      const TLuma& src = source[n - 1];
      const QByteArray where = "frame " + QByteArray::number(n);
      if (n <= 99)
        QVERIFY2(Difference(out, src, 10, 10, 150, 30) > 8, where);
      else if (n <= 149)
        QVERIFY2(Difference(out, src, 0, 0, W, H) < 0.01, where); // passed on untouched
      else if (n >= 550)
        QVERIFY2(Difference(out, src, 0, 0, W, H) < 2, where); // the colour round trip at most
      else if (n >= 350 && n <= 449)
        QVERIFY2(Difference(out, src, 0, textBottom, W, H, flipped) < 2, where);
      else if (n >= 450 && n <= 549)
        QVERIFY2(Difference(out, src, 0, textBottom, W, H, mirrored) < 2, where);
    }
    // The picture changes are real: the flipped range is far from the unflipped source.
    QVERIFY(Difference(output[399], source[399], 0, textBottom, W, H) > 8);
    QVERIFY(Difference(output[499], source[499], 0, textBottom, W, H) > 8);
  }

  void InputHookCaptionsThePicturesUntilFrame549() {
    TTestWindow w;
    w.OutDir = TestFolder(QStringLiteral("effects_in"));
    w.OutputOptionString = "-c:v ffv1 -an -y";
    w.VideoInputHook = true;
    w.AddThrough({FVideo});
    QVERIFY(RunAll(w));
    const auto source = DecodeLuma(FVideo);
    const auto output = DecodeLuma(w.OutFileList()[0]);
    QCOMPARE(output.size(), size_t(600));
    for (int n = 1; n <= 600; ++n) {
      const double d = Difference(output[n - 1], source[n - 1], 0, 0, 160, 45);
      if (n <= 549)
        QVERIFY2(d > 8, "frame " + QByteArray::number(n));
      else
        QVERIFY2(d < 2, "frame " + QByteArray::number(n));
    }
  }

  void FastPathsDrawWhatTheScalerDrew() {
    // Both hooks on one task, once through the fast paths and once through the scaler alone (the
    // conversions as they were before the fast paths): the pictures agree within rounding. Most
    // pictures make two round trips through a bitmap, and each of the scaler's darkens the luma by
    // about 0.3 on average where the fast paths' keep it.
    constexpr double MaxMeanStep = 1.2; // mean luma difference of a picture
    constexpr int MaxStep = 8;          // any one pixel (where drawn edges meet other colours)
    struct TRestore {
      ~TRestore() { TFormatConverter::SetFastPaths(true); }
    } restore;
    std::vector<TLuma> outputs[2];
    for (const bool fast : {true, false}) {
      TFormatConverter::SetFastPaths(fast);
      TTestWindow w;
      w.OutDir =
          TestFolder(fast ? QStringLiteral("effects_fast") : QStringLiteral("effects_scaler"));
      w.OutputOptionString = "-c:v ffv1 -an -y";
      w.VideoInputHook = true;
      w.VideoOutputHook = true;
      w.AddThrough({FVideo});
      QVERIFY(RunAll(w));
      QVERIFY(w.Messages.empty());
      outputs[fast ? 0 : 1] = DecodeLuma(w.OutFileList()[0]);
    }
    QCOMPARE(outputs[0].size(), size_t(600));
    QCOMPARE(outputs[1].size(), size_t(600));
    const auto source = DecodeLuma(FVideo);
    for (int n = 1; n <= 600; ++n) {
      const TLuma& fast = outputs[0][n - 1];
      const TLuma& scaled = outputs[1][n - 1];
      const QByteArray where = "frame " + QByteArray::number(n);
      QVERIFY2(Difference(fast, scaled, 0, 0, fast.Width, fast.Height) < MaxMeanStep, where);
      int largest = 0;
      for (size_t i = 0; i < fast.Y.size(); ++i)
        largest = std::max(largest, std::abs(fast.Y[i] - scaled.Y[i]));
      QVERIFY2(largest <= MaxStep, where + ": " + QByteArray::number(largest));
      // Where only the input hook's caption went through a bitmap, below it the fast paths stay
      // at least as close to the source as the scaler.
      if (n >= 100 && n <= 149)
        QVERIFY2(Difference(fast, source[n - 1], 0, 60, 160, 120) <=
                     Difference(scaled, source[n - 1], 0, 60, 160, 120),
                 where);
    }
  }

  void AudioHookSilencesTheChannelsInTurn() {
    TMediaSpec spec;
    spec.Format = "wav";
    spec.VideoCodec.clear();
    spec.AudioCodec = "pcm_s16le";
    spec.SampleRate = 8000;
    spec.Duration = 10;
    struct {
      int Channels;
      int Messages;
    } cases[] = {{2, 0}, {1, 1}};
    for (const auto& c : cases) {
      spec.Channels = c.Channels;
      const QString source = MakeSource(FDir + QStringLiteral("/tone%1.wav").arg(c.Channels), spec);
      TTestWindow w;
      w.OutDir = TestFolder(QStringLiteral("effects_audio%1").arg(c.Channels));
      w.OutputOptionString = "-c:a pcm_s16le -y";
      w.OutputExtension = ".wav";
      w.AudioOutputHook = true;
      w.AddThrough({source});
      QCOMPARE(w.Rows(), 1);
      QVERIFY(RunAll(w));
      QCOMPARE(static_cast<int>(w.Messages.size()), c.Messages);
      const auto in = WavSamples(source);
      const auto out = WavSamples(w.OutFileList()[0]);
      QCOMPARE(out.size(), in.size());
      QCOMPARE(in.size(), size_t(8000 * 10 * c.Channels));
      if (c.Channels == 1) {
        QCOMPARE(w.Messages[0].first, QMessageBox::Information);
        QCOMPARE(w.Messages[0].second, QStringLiteral("Ignore mono for current audio hooking."));
        QVERIFY(out == in);
        continue;
      }
      // Left silent in [0, 5) s, right in [5, 10) s; frames decide by their start, so a margin.
      auto silent = [&](int AChannel, double AFrom, double ATo) {
        for (int i = int(AFrom * 8000); i < int(ATo * 8000); ++i)
          if (out[i * 2 + AChannel] != 0)
            return false;
        return true;
      };
      auto same = [&](int AChannel, double AFrom, double ATo) {
        for (int i = int(AFrom * 8000); i < int(ATo * 8000); ++i)
          if (out[i * 2 + AChannel] != in[i * 2 + AChannel])
            return false;
        return true;
      };
      QVERIFY(silent(0, 0, 4.9) && same(1, 0, 4.9));
      QVERIFY(silent(1, 5.2, 10) && same(0, 5.2, 10));
    }
  }

  void AudioHookTable() {
    // 16-bit interleaved and planar frames, both phases, and a group left over.
    TDemoEffects effects;
    QStringList notes;
    effects.Notify = [&](const QString& AText) { notes << AText; };
    struct {
      const char* Name;
      AVSampleFormat Format;
      int Channels;
      int64_t PTS;
      int Samples; // per channel (interleaved: the total is Samples * Channels + Extra)
      int Extra;
      std::vector<int16_t> Expected; // interleaved: every sample; planar: the first of each plane
    } cases[] = {
        {"s16 phase 0", AV_SAMPLE_FMT_S16, 2, 0, 2, 0, {0, 1, 0, 1}},
        {"s16 phase 1", AV_SAMPLE_FMT_S16, 2, 5000000, 2, 0, {1, 0, 1, 0}},
        {"s16 3ch leftover", AV_SAMPLE_FMT_S16, 3, 0, 1, 2, {0, 1, 0, 0, 1}},
        {"s16 phase 2 is 0", AV_SAMPLE_FMT_S16, 2, 10000000, 1, 0, {0, 1}},
        {"s16p phase 0", AV_SAMPLE_FMT_S16P, 3, 0, 4, 0, {0, 1, 0}},
        {"s16p phase 1", AV_SAMPLE_FMT_S16P, 3, 7000000, 4, 0, {1, 0, 1}},
    };
    for (const auto& c : cases) {
      AVFrame* frame = av_frame_alloc();
      frame->format = c.Format;
      frame->nb_samples = c.Samples;
      av_channel_layout_default(&frame->ch_layout, c.Channels);
      QVERIFY(av_frame_get_buffer(frame, 0) >= 0);
      const bool planar = c.Format == AV_SAMPLE_FMT_S16P;
      const int total = planar ? c.Samples : c.Samples * c.Channels + c.Extra;
      for (int p = 0; p < (planar ? c.Channels : 1); ++p)
        std::fill_n(reinterpret_cast<int16_t*>(frame->data[p]), frame->linesize[0] / 2, 1);
      effects.AudioOutputHook(nullptr, 0, c.PTS, frame, planar ? frame->linesize[0] : total * 2,
                              c.Channels, c.Format);
      std::vector<int16_t> got;
      if (planar) {
        for (int p = 0; p < c.Channels; ++p) {
          const auto* plane = reinterpret_cast<int16_t*>(frame->data[p]);
          QVERIFY2(std::all_of(plane, plane + c.Samples, [&](int16_t v) { return v == plane[0]; }),
                   c.Name);
          got.push_back(plane[0]);
        }
      } else {
        const auto* samples = reinterpret_cast<int16_t*>(frame->data[0]);
        got.assign(samples, samples + total);
      }
      QVERIFY2(got == c.Expected, c.Name);
      av_frame_free(&frame);
    }
    QVERIFY(notes.isEmpty());
    AVFrame* frame = av_frame_alloc();
    effects.AudioOutputHook(nullptr, 0, 0, frame, 0, 2, AV_SAMPLE_FMT_FLT);
    effects.AudioOutputHook(nullptr, 0, 0, frame, 0, 2, AV_SAMPLE_FMT_FLT);
    QCOMPARE(notes, QStringList{"Unsupported sample format for current audio hooking."});
    av_frame_free(&frame);
  }

  void FlipAndMirrorWalkTheRowsOfEveryDepth() {
    for (TPixelFormat format : {pf8bit, pf15bit, pf16bit, pf24bit, pf32bit}) {
      TBitmap bitmap;
      bitmap.SetPixelFormat(format);
      bitmap.SetSize(5, 3);
      const int bpp = TBitmap::BitsOf(format) / 8;
      auto fill = [&](TBitmap& B) {
        for (int y = 0; y < 3; ++y)
          for (int b = 0; b < 5 * bpp; ++b)
            B.ScanLine(y)[b] = static_cast<uint8_t>(y * 40 + b);
      };
      fill(bitmap);
      TDemoEffects::FlipVertically(bitmap);
      for (int y = 0; y < 3; ++y)
        QCOMPARE(bitmap.ScanLine(y)[0], static_cast<uint8_t>((2 - y) * 40));
      fill(bitmap);
      TDemoEffects::MirrorHorizontally(bitmap);
      for (int x = 0; x < 5; ++x)
        for (int b = 0; b < bpp; ++b)
          QCOMPARE(bitmap.ScanLine(1)[x * bpp + b], static_cast<uint8_t>(40 + (4 - x) * bpp + b));
    }
  }
};

QTEST_MAIN(DemoEffectsTest)
#include "DemoEffectsTest.moc"
