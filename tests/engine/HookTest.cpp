// Frames handed to the application while a task converts: video and frame hooks on real tasks
// (the output decoded and compared pixel by pixel), preview bitmaps and window, audio preview.
#include "Platform/MainThread.h"
#include "engine/TaskTestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The luma planes of every picture of a raw video file, in order.
std::vector<std::vector<uint8_t>> DecodeLuma(const std::string& APath, int& AWidth) {
  std::vector<std::vector<uint8_t>> planes;
  ForEachPicture(APath, [&](const AVFrame* AFrame) {
    AWidth = AFrame->width;
    std::vector<uint8_t> plane;
    for (int y = 0; y < AFrame->height; ++y)
      plane.insert(plane.end(), AFrame->data[0] + y * AFrame->linesize[0],
                   AFrame->data[0] + y * AFrame->linesize[0] + AFrame->width);
    planes.push_back(std::move(plane));
  });
  return planes;
}

// Paints a 16 x 16 square of pure green into the top-left corner of a 32-bit hook bitmap.
void PaintGreen(TBitmap* ABitmap) {
  for (int y = 0; y < 16; ++y) {
    uint8_t* row = ABitmap->ScanLine(y);
    for (int x = 0; x < 16; ++x) {
      row[x * 4 + 0] = 0;
      row[x * 4 + 1] = 255;
      row[x * 4 + 2] = 0;
    }
  }
}

// Luma of pure green in limited range (BT.601) is 145; the source never shows it in that corner.
bool IsGreenCorner(const std::vector<uint8_t>& APlane, int AWidth) {
  return std::abs(APlane[4 * AWidth + 4] - 145) <= 3 &&
         std::abs(APlane[11 * AWidth + 11] - 145) <= 3;
}

// A plain engine (the watched one of TaskTest bypasses the output hooks), with its preview state
// in reach.
class THookEngine : public TTestEngine {
public:
  using TCustomFFmpeg::FWaveBuffer;
  using TCustomFFmpeg::FWavePlayer;
  using TCustomFFmpeg::post_process_video_frame;
};

class HookTest : public TaskTest {
protected:
  void SetUp() override {
    TaskTest::SetUp();
    Engine.reset(new THookEngine);
    Engine->InitOptionDefs();
  }
  THookEngine& Hooked() { return static_cast<THookEngine&>(*Engine); }

  static constexpr const char* Source = "testsrc=size=64x48:rate=10:duration=1";

  // A fresh task in place of the fixture's, and an empty log.
  void Renew() {
    Engine.reset(new THookEngine);
    Engine->InitOptionDefs();
    TakeLines();
  }

  // Runs the source through the task into raw video and decodes the result.
  std::vector<std::vector<uint8_t>> Convert(const std::string& AName, int& AWidth) {
    EXPECT_GE(Input("-f lavfi", Source), 0) << Engine->LastErrMsg();
    EXPECT_GE(Output("-c:v rawvideo -pix_fmt yuv420p", AName), 0) << Engine->LastErrMsg();
    EXPECT_TRUE(Run()) << Engine->FatalMessage();
    return DecodeLuma(Path(AName), AWidth);
  }

  // The same conversion by a task without hooks.
  std::vector<std::vector<uint8_t>> Reference() {
    TCustomFFmpeg plain;
    plain.InitOptionDefs();
    EXPECT_GE(OpenInput(plain, "-f lavfi", Source), 0);
    EXPECT_GE(OpenOutput(plain, "-c:v rawvideo -pix_fmt yuv420p", Path("reference.nut")), 0);
    plain.StartConvert(false);
    EXPECT_TRUE(plain.Finished());
    int width = 0;
    return DecodeLuma(Path("reference.nut"), width);
  }
};

} // namespace

TEST_F(HookTest, OutputVideoHookAnswersDecideWhatIsEncoded) {
  // What the hook does at each frame number: draw and keep, draw and refuse, throw, stop, or
  // hand back a bitmap of another size (not taken back, and the hook is switched off).
  enum TAct { Keep, Refuse, Throw, Stop, Resize };
  const struct {
    const char* Name;
    std::function<TAct(int)> Act;
    std::function<bool(int)> Changed; // frame number -> picture expected green
    int Calls;                        // how often the hook runs (10 pictures)
  } cases[] = {
      {"every picture", [](int) { return Keep; }, [](int) { return true; }, 10},
      {"AUpdate false", [](int) { return Refuse; }, [](int) { return false; }, 10},
      {"exception at 2", [](int n) { return n == 2 ? Throw : Keep; }, [](int n) { return n != 2; },
       10},
      {"AStopHook at 3", [](int n) { return n == 3 ? Stop : Keep; }, [](int n) { return n <= 3; },
       3},
      {"resized at 2", [](int n) { return n == 2 ? Resize : Keep; }, [](int n) { return n == 1; },
       2},
  };
  const auto reference = Reference();
  ASSERT_EQ(reference.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Renew();
    std::vector<int> numbers;
    Engine->OnOutputVideoHook = [&](TObject*, TBitmap* ABitmap, int AFrameNumber, int64_t,
                                    bool& AUpdate, bool& AStopHook) {
      numbers.push_back(AFrameNumber);
      EXPECT_EQ(ABitmap->PixelFormat(), pf32bit);
      PaintGreen(ABitmap);
      switch (c.Act(AFrameNumber)) {
      case Keep:
        break;
      case Refuse:
        AUpdate = false;
        break;
      case Throw:
        throw Exception("drawing failed");
      case Stop:
        AStopHook = true;
        break;
      case Resize:
        ABitmap->SetSize(ABitmap->Width() + 1, ABitmap->Height());
        break;
      }
    };
    int width = 0;
    const auto planes = Convert(std::string(c.Name).substr(0, 5) + ".nut", width);
    ASSERT_EQ(planes.size(), 10u);
    ASSERT_EQ(static_cast<int>(numbers.size()), c.Calls);
    for (int i = 0; i < c.Calls; ++i)
      EXPECT_EQ(numbers[static_cast<size_t>(i)], i + 1); // numbered from 1
    for (int n = 1; n <= 10; ++n) {
      const auto& plane = planes[static_cast<size_t>(n - 1)];
      if (c.Changed(n))
        EXPECT_TRUE(IsGreenCorner(plane, width)) << "frame " << n;
      else
        EXPECT_TRUE(plane == reference[static_cast<size_t>(n - 1)]) << "frame " << n;
    }
    const auto errors = Texts("Error occurs VideoHook event: ");
    if (std::string(c.Name) == "exception at 2")
      EXPECT_EQ(errors, std::vector<std::string>{"Error occurs VideoHook event: drawing failed"});
    else
      EXPECT_TRUE(errors.empty());
    EXPECT_EQ(Find("The bitmap no longer has the picture's size and format") != nullptr,
              std::string(c.Name) == "resized at 2");
  }
}

TEST_F(HookTest, HookedPictureTakesABufferOnlyWhenTheBitmapComesBack) {
  // The output hand-over picture by picture: a reference that shares the encoder's picture (as
  // every output picture is) or a picture of its own; a hook that keeps AUpdate or clears it; a
  // format with a fast path and one the scaler converts.
  const struct {
    const char* Name;
    AVPixelFormat Format;
    bool Shared;
    bool Update;
  } cases[] = {
      {"shared, AUpdate false", AV_PIX_FMT_YUV420P, true, false},
      {"shared, kept", AV_PIX_FMT_YUV420P, true, true},
      {"own, kept", AV_PIX_FMT_YUV420P, false, true},
      {"shared, kept, scaler", AV_PIX_FMT_YUV411P, true, true},
      {"own, kept, scaler", AV_PIX_FMT_YUV411P, false, true},
  };
  const int W = 64, H = 48;
  auto luma = [](const AVFrame* AFrame, int AX, int AY) {
    return static_cast<int>(AFrame->data[0][AY * AFrame->linesize[0] + AX]);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Renew();
    Engine->OnOutputVideoHook = [&](TObject*, TBitmap* ABitmap, int, int64_t, bool& AUpdate,
                                    bool&) {
      PaintGreen(ABitmap);
      AUpdate = c.Update;
    };
    uint8_t* previous = nullptr;
    for (int n = 1; n <= 2; ++n) {
      AVFrame* original = av_frame_alloc();
      original->format = c.Format;
      original->width = W;
      original->height = H;
      ASSERT_GE(av_frame_get_buffer(original, 0), 0);
      const int chromaRows = AV_CEIL_RSHIFT(H, av_pix_fmt_desc_get(c.Format)->log2_chroma_h);
      for (int p = 0; p < 3; ++p)
        std::memset(original->data[p], p ? 128 : 60,
                    static_cast<size_t>(original->linesize[p]) * (p ? chromaRows : H));
      AVFrame* picture = c.Shared ? av_frame_clone(original) : original;
      uint8_t* const before = picture->data[0];
      Hooked().post_process_video_frame(nullptr, picture, 0, n);
      for (const auto& line : TakeLines())
        EXPECT_TRUE(line.Level == llQuiet || line.Level > llError) << line.Text;

      if (c.Update) {
        EXPECT_NEAR(luma(picture, 4, 4), 145, 3) << "the drawing is in the picture";
        EXPECT_NEAR(luma(picture, 40, 30), 60, 2) << "the rest as it was";
      } else {
        EXPECT_EQ(luma(picture, 4, 4), 60);
      }
      EXPECT_EQ(luma(original, 4, 4), c.Update && !c.Shared ? luma(picture, 4, 4) : 60)
          << "a shared picture is never drawn on";
      // Only a shared picture that takes the bitmap back needs a buffer of its own: a pooled one,
      // the same again for the next picture once the first is done with it.
      const bool ownBuffer = c.Shared && c.Update;
      EXPECT_EQ(picture->data[0] != before, ownBuffer);
      if (ownBuffer && previous) {
        EXPECT_EQ(picture->data[0], previous) << "picture " << n;
      }
      previous = picture->data[0];
      if (picture != original)
        av_frame_free(&picture);
      av_frame_free(&original);
    }
  }
}

TEST_F(HookTest, DuplicatedPicturesAreHookedOnceEachOnTheOriginal) {
  // Doubling the frame rate sends every picture twice; a hook that flips in place must flip each
  // copy once, not flip the first copy back for the second.
  TCustomFFmpeg plain;
  plain.InitOptionDefs();
  ASSERT_GE(OpenInput(plain, "-f lavfi", Source), 0);
  ASSERT_GE(
      OpenOutput(plain, "-vsync 1 -r 20 -c:v rawvideo -pix_fmt yuv420p", Path("double_ref.nut")),
      0);
  plain.StartConvert(false);
  ASSERT_TRUE(plain.Finished());
  int width = 0;
  const auto reference = DecodeLuma(Path("double_ref.nut"), width);
  ASSERT_EQ(reference.size(), 20u);

  int calls = 0;
  std::vector<int64_t> stamps;
  Engine->OnOutputVideoHook = [&](TObject*, TBitmap* ABitmap, int, int64_t APTS, bool&, bool&) {
    ++calls;
    stamps.push_back(APTS);
    const int bytes = ABitmap->Width() * 4;
    std::vector<uint8_t> temp(static_cast<size_t>(bytes));
    for (int y = 0; y < ABitmap->Height() / 2; ++y) {
      uint8_t* top = ABitmap->ScanLine(y);
      uint8_t* bottom = ABitmap->ScanLine(ABitmap->Height() - 1 - y);
      std::memcpy(temp.data(), top, bytes);
      std::memcpy(top, bottom, bytes);
      std::memcpy(bottom, temp.data(), bytes);
    }
  };
  ASSERT_GE(Input("-f lavfi", Source), 0);
  ASSERT_GE(Output("-vsync 1 -r 20 -c:v rawvideo -pix_fmt yuv420p", "double.nut"), 0);
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  const auto planes = DecodeLuma(Path("double.nut"), width);
  ASSERT_EQ(planes.size(), 20u);
  EXPECT_EQ(calls, 20);
  for (size_t i = 1; i < stamps.size(); ++i)
    EXPECT_EQ(stamps[i] - stamps[i - 1], 50000); // one call per output picture, in its own time
  const int height = static_cast<int>(planes[0].size()) / width;
  for (size_t n = 0; n < planes.size(); ++n) {
    // Mean luma difference: the colour round trip through the bitmap leaves a little.
    double sum = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        sum += std::abs(planes[n][static_cast<size_t>(y * width + x)] -
                        reference[n][static_cast<size_t>((height - 1 - y) * width + x)]);
    EXPECT_LT(sum / (width * height), 2.0) << "picture " << n;
  }
}

TEST_F(HookTest, InputHooksChangeWhatEntersTheFilters) {
  std::vector<int> frameNumbers, videoNumbers;
  Engine->OnInputFrameHook = [&](TObject*, TFFPicture* APicture, AVPixelFormat AFormat,
                                 int AFrameNumber, int AWidth, int AHeight, int64_t) {
    EXPECT_EQ(AFormat, AV_PIX_FMT_RGB24); // the decoder's (testsrc)
    EXPECT_EQ(AWidth, 64);
    EXPECT_EQ(AHeight, 48);
    EXPECT_NE(APicture->data[0], nullptr);
    frameNumbers.push_back(AFrameNumber);
  };
  Engine->OnInputVideoHook = [&](TObject*, TBitmap* ABitmap, int AFrameNumber, int64_t, bool&,
                                 bool&) {
    videoNumbers.push_back(AFrameNumber);
    PaintGreen(ABitmap);
  };
  int width = 0;
  const auto planes = Convert("in.nut", width);
  ASSERT_EQ(planes.size(), 10u);
  for (const auto& plane : planes)
    EXPECT_TRUE(IsGreenCorner(plane, width));
  ASSERT_EQ(frameNumbers.size(), 10u);
  EXPECT_EQ(frameNumbers.front(), 1);
  EXPECT_EQ(frameNumbers, videoNumbers);
}

TEST_F(HookTest, OutputFrameHookSeesTheEncodersPicture) {
  int calls = 0;
  Engine->OnOutputFrameHook = [&](TObject*, TFFPicture* APicture, AVPixelFormat AFormat,
                                  int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
    ++calls;
    EXPECT_EQ(AFrameNumber, calls);
    EXPECT_EQ(AFormat, AV_PIX_FMT_YUV422P);
    EXPECT_EQ(AWidth, 32);
    EXPECT_EQ(AHeight, 24);
    EXPECT_EQ(APTS, (calls - 1) * 100000);
    // A black luma plane goes on to the encoder.
    for (int y = 0; y < AHeight; ++y)
      std::memset(APicture->data[0] + y * APicture->linesize[0], 16, static_cast<size_t>(AWidth));
  };
  ASSERT_GE(Input("-f lavfi", Source), 0);
  ASSERT_GE(Output("-c:v rawvideo -pix_fmt yuv422p -s 32x24", "small.nut"), 0);
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  EXPECT_EQ(calls, 10);
  int width = 0;
  for (const auto& plane : DecodeLuma(Path("small.nut"), width))
    EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [](uint8_t v) { return v == 16; }));
}

TEST_F(HookTest, HookBitsPixelOptionSetsBothBitmaps) {
  ASSERT_GE(Input("-f lavfi", Source), 0);
  ASSERT_GE(Output("-c:v rawvideo -VideoHookBitsPixel 24", "bits.nut"), 0) << Engine->LastErrMsg();
  EXPECT_EQ(Engine->VideoHookBitsPixel(), 24);
  TBMPPixelFormat in = pf8bit, out = pf8bit;
  Engine->OnInputVideoHook = [&](TObject*, TBitmap* ABitmap, int, int64_t, bool&, bool&) {
    in = ABitmap->PixelFormat();
  };
  Engine->OnOutputVideoHook = [&](TObject*, TBitmap* ABitmap, int, int64_t, bool&, bool&) {
    out = ABitmap->PixelFormat();
  };
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  EXPECT_EQ(in, pf24bit);
  EXPECT_EQ(out, pf24bit);

  // Depths the bitmaps do not have are refused like texts that are no numbers.
  for (const char* bad : {"12", "24bit"}) {
    THookEngine other;
    other.InitOptionDefs();
    TakeLines();
    ASSERT_GE(OpenInput(other, "-f lavfi", Source), 0);
    EXPECT_EQ(OpenOutput(other, std::string("-VideoHookBitsPixel ") + bad, Path("bad.nut")),
              AVERROR(EINVAL))
        << bad;
    EXPECT_EQ(other.VideoHookBitsPixel(), 32);
    if (std::string(bad) == "12") {
      EXPECT_NE(Find("Invalid BitsPixel 12"), nullptr);
    }
  }
}

TEST_F(HookTest, StreamCopiedVideoRefusesEveryVideoHook) {
  const std::string src = MakeClip("src.mp4", 1);
  const struct {
    std::function<void(TCustomFFmpeg&)> Install;
    const char* Message;
  } cases[] = {
      {[](TCustomFFmpeg& e) { e.OnOutputVideoHook = [](auto...) {}; },
       "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)"},
      {[](TCustomFFmpeg& e) { e.OnInputFrameHook = [](auto...) {}; },
       "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)"},
      {[](TCustomFFmpeg& e) { e.SetPostHooks(phBitmap); },
       "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)"},
  };
  for (const auto& c : cases) {
    THookEngine task;
    task.InitOptionDefs();
    TakeLines();
    c.Install(task);
    ASSERT_GE(OpenInput(task, "", src), 0);
    ASSERT_GE(OpenOutput(task, "-c:v copy", Path("copy.mkv")), 0);
    task.StartConvert(false);
    EXPECT_FALSE(task.Finished());
    EXPECT_EQ(task.LastErrMsg(), c.Message);
  }
}

TEST_F(HookTest, PreviewBitmapsComeAtMostOncePerInterval) {
  Engine->SetPreviewInterval(100000);
  Engine->SetPostHooks(phBitmap | phPreview); // the bitmap event wins
  std::atomic<int> previews{0};
  int lastNumber = 0;
  Engine->OnPreviewBitmap = [&](TObject*, TBitmap* ABitmap, int AFrameNumber, int64_t) {
    EXPECT_EQ(ABitmap->Width(), 64);
    EXPECT_GT(AFrameNumber, lastNumber);
    lastNumber = AFrameNumber;
    ++previews;
  };
  // 2 ms per picture: 200 pictures (20 s of video) take about 0.4 s, far faster than real time.
  Engine->OnOutputFrameHook = [](auto...) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  ASSERT_GE(Input("-f lavfi", "testsrc=size=64x48:rate=10:duration=20"), 0);
  ASSERT_GE(Output("-c:v rawvideo", "preview.nut"), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  EXPECT_GT(previews.load(), 1);
  EXPECT_LE(previews.load(), elapsedMs / 100 + 1);
  EXPECT_EQ(Engine->PostHooks(), phBitmap | phPreview);
}

TEST_F(HookTest, HeadlessPreviewIsDroppedWithoutError) {
  Engine->SetPostHooks(phPreview);
  ASSERT_GE(Input("-f lavfi", Source), 0);
  ASSERT_GE(Output("-c:v rawvideo", "headless.nut"), 0);
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  EXPECT_EQ(Engine->PostHooks(), 0);
  for (const auto& line : TakeLines())
    EXPECT_TRUE(line.Level == llQuiet || line.Level > llError) << line.Text;
}

TEST_F(HookTest, PreviewSwitchDuringARunNeverWaitsForThePainter) {
  // The bitmap event waits for the main thread (as the encoder's relay does) while the main thread
  // keeps switching the preview: neither may wait for the other.
  Engine->SetPreviewInterval(0);
  Engine->SetPostHooks(phBitmap);
  std::atomic<int> served{0};
  Engine->OnPreviewBitmap = [&](TObject*, TBitmap*, int, int64_t) {
    CallInMainThread([&] { ++served; });
  };
  Engine->OnOutputFrameHook = [](auto...) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_GE(Input("-f lavfi", "testsrc=size=64x48:rate=10:duration=20"), 0);
  ASSERT_GE(Output("-c:v rawvideo", "switch.nut"), 0);
  Engine->StartConvert(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool on = true;
  while (!Engine->Terminated() && std::chrono::steady_clock::now() < deadline) {
    on = !on;
    Engine->ChangePostHooks(on ? phBitmap : 0);
    CheckSynchronize(1);
  }
  ASSERT_TRUE(Engine->Terminated()) << "the conversion did not end";
  Engine->Stop(true);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  EXPECT_GT(served.load(), 0);
}

TEST_F(HookTest, AudioPreviewPlaysAndStopsWhenSwitchedOff) {
  SetWavePlayerDevice("null");
  ASSERT_GE(Input("-f lavfi", "sine=frequency=440:duration=2:sample_rate=44100"), 0);
  ASSERT_GE(Output("-c:a pcm_s16le -ac 2", "sound.wav"), 0);
  Engine->SetPreviewAudio(true);
  int64_t written = 0;
  Engine->OnOutputAudioHook = [&](auto...) {
    if (Hooked().FWaveBuffer)
      written = std::max(written, Hooked().FWaveBuffer->WriteCount());
  };
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  ASSERT_NE(Hooked().FWavePlayer, nullptr);
  EXPECT_GT(written, 0);
  EXPECT_FALSE(Hooked().FWavePlayer->Opened()); // closed with the task
  EXPECT_EQ(Find("need resample"), nullptr);    // the device takes 16-bit stereo as it is
  EXPECT_TRUE(Engine->PreviewAudio());
  // Mono 8 kHz float needs the resampler for the device.
  Renew();
  ASSERT_GE(Input("-f lavfi", "sine=frequency=440:duration=4:sample_rate=8000"), 0);
  ASSERT_GE(Output("-c:a pcm_f32le", "switch.wav"), 0);
  Engine->SetPreviewAudio(true);
  int frames = 0;
  std::vector<bool> openAtHook;
  Engine->OnOutputAudioHook = [&](auto...) {
    openAtHook.push_back(Hooked().FWavePlayer && Hooked().FWavePlayer->Opened());
    if (++frames == 5)
      Engine->SetPreviewAudio(false);
  };
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  ASSERT_GT(openAtHook.size(), 6u);
  EXPECT_FALSE(openAtHook[0]); // opened at the first frame, after its hook
  EXPECT_TRUE(openAtHook[4]);
  EXPECT_FALSE(openAtHook[5]); // closed at the frame that found preview off
  EXPECT_NE(Find("need resample 8000 Hz flt 1 channels to 8000 Hz s16 1 channels"), nullptr);
  SetWavePlayerDevice("default");
}
