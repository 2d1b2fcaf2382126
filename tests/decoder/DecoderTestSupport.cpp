/*
 * Collects log lines and decoder pictures for the decoder tests, and writes their media files. A
 * global googletest environment installs a logger whose callback appends each line to a shared
 * list under one mutex. The static TLogCapture methods read and clear that list under the same
 * mutex. Shown packs the decoder's current picture, SameAs compares it with an expected one, and
 * ForwardDecode builds the expected list by decoding from the start. media::Generated writes each
 * named file once per process, and each named accessor keeps its path in a function-local static.
 */
#include "decoder/DecoderTestSupport.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Every access to GLines takes this lock, whether from the logger's callback or from TLogCapture.
std::mutex GLock;
std::vector<TCapturedLine> GLines;

// As a global environment, its SetUp runs once before the first test and its TearDown once after
// the last.
class TLogEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    FLogger = std::make_unique<TZERararu>();
    FLogger->SetActive(true);
    FLogger->SetLogLevel(llInfo);
    FLogger->SetLogFlags(0); // no folding: tests count lines
    FLogger->SetLogToFile(false);
    FLogger->SetSynchronous(true);
    FLogger->SetTriggerEventInMainThread(false);
    FLogger->SetOnLog([](TObject*, int, TLogLevel ALevel, const std::string& AMsg) {
      std::lock_guard lock(GLock);
      GLines.push_back({ALevel, AMsg});
    });
  }
  void TearDown() override {
    FLogger->SetOnLog(nullptr);
    FLogger.reset();
  }

private:
  std::unique_ptr<TZERararu> FLogger;
};

// Registering during static initialisation puts the environment in place before the tests run;
// googletest owns the object and deletes it.
const auto* GEnvironment = ::testing::AddGlobalTestEnvironment(new TLogEnvironment);

} // namespace

void TLogCapture::Clear() {
  std::lock_guard lock(GLock);
  GLines.clear();
}

std::vector<TCapturedLine> TLogCapture::Lines() {
  std::lock_guard lock(GLock);
  // Returns a copy, so the caller reads the lines without holding the lock while logging goes on.
  return GLines;
}

// An empty AText matches every line at ALevel, because find("") returns 0; DecoderSeekTest relies
// on this to check that no error was logged at all.
bool TLogCapture::Contains(TLogLevel ALevel, const std::string& AText) {
  std::lock_guard lock(GLock);
  for (const TCapturedLine& l : GLines)
    if (l.Level == ALevel && l.Msg.find(AText) != std::string::npos)
      return true;
  return false;
}

// The level is ignored, and a line counts once even when AText occurs in it twice.
int TLogCapture::Count(const std::string& AText) {
  std::lock_guard lock(GLock);
  int n = 0;
  for (const TCapturedLine& l : GLines)
    n += l.Msg.find(AText) != std::string::npos;
  return n;
}

// Without a ready picture, Pixels stays empty. Packing with alignment 1 drops row padding, so
// pictures with different line sizes compare equal when their visible bytes do: 320x240 YUV420P
// packs to 76800 + 2 * 19200 = 115200 bytes.
TShown Shown(const TVAVavuvur& ADecoder) {
  TShown s{ADecoder.FrameInfo(), {}};
  const TFrameInfo& f = s.Info;
  if (!f.Ready)
    return s;
  s.Pixels.resize(av_image_get_buffer_size(f.PixFmt, f.Width, f.Height, 1));
  av_image_copy_to_buffer(s.Pixels.data(), static_cast<int>(s.Pixels.size()), f.Picture.data,
                          f.Picture.linesize, f.PixFmt, f.Width, f.Height, 1);
  return s;
}

::testing::AssertionResult SameAs(const TVAVavuvur& ADecoder, const TShown& AWant) {
  const TShown got = Shown(ADecoder);
  const TFrameInfo& a = got.Info;
  const TFrameInfo& b = AWant.Info;
  if (!a.Ready)
    return ::testing::AssertionFailure() << "no picture (want " << b.PTS << ")";
  // Times are compared first, then the picture record, then pixels, so the failure message names
  // the first kind of difference found.
  if (a.PTS != b.PTS || a.OriginalDTS != b.OriginalDTS || a.OriginalPTS != b.OriginalPTS ||
      a.Position != b.Position || a.StreamIndex != b.StreamIndex)
    return ::testing::AssertionFailure()
           << "times: got " << a.PTS << " dts " << a.OriginalDTS << " pts " << a.OriginalPTS
           << " pos " << a.Position << ", want " << b.PTS << " dts " << b.OriginalDTS << " pts "
           << b.OriginalPTS << " pos " << b.Position;
  if (a.IsKeyFrame != b.IsKeyFrame || a.PictureType != b.PictureType || a.PixFmt != b.PixFmt ||
      a.Width != b.Width || a.Height != b.Height || a.IsInterlaced != b.IsInterlaced ||
      a.IsTopFieldFirst != b.IsTopFieldFirst)
    return ::testing::AssertionFailure() << "picture record differs at " << b.PTS;
  if (got.Pixels != AWant.Pixels)
    return ::testing::AssertionFailure() << "pixels differ at " << b.PTS;
  return ::testing::AssertionSuccess();
}

// Returns an empty list when the file cannot be loaded. The filters are set before the first
// Decode, so every picture collected has passed through them.
std::vector<TShown> ForwardDecode(const std::string& APath, const std::string& AFilters) {
  std::vector<TShown> pictures;
  TVAVavuvur decoder;
  if (!decoder.LoadFile(APath))
    return pictures;
  decoder.SetVideoFilters(AFilters);
  while (decoder.Decode(-1))
    pictures.push_back(Shown(decoder));
  return pictures;
}

namespace media {

std::string Generated(const std::string& AName, const TMediaSpec& ASpec) {
  static std::mutex lock;
  static std::map<std::string, std::string> written;
  // The lock is held while the file is written, so a second caller for the same name waits and
  // then gets the stored path instead of writing again. A failed write is not stored, so a later
  // call tries again.
  std::lock_guard guard(lock);
  const auto known = written.find(AName);
  if (known != written.end())
    return known->second;
  const std::string path = (std::filesystem::path(TestMediaDir()) / AName).string();
  const std::string error = WriteMediaFile(path, ASpec);
  if (!error.empty()) {
    ADD_FAILURE() << "cannot write " << AName << ": " << error;
    return std::string();
  }
  written[AName] = path;
  return path;
}

const std::string& TenSecondsMkv() {
  // The lambda runs only on the first call. Its result, even an empty path after a failed write,
  // is kept for the rest of the process.
  static const std::string path = [] {
    TMediaSpec spec;
    spec.Duration = 10;
    spec.VideoFrames = 250;
    return Generated("ten.mkv", spec);
  }();
  return path;
}

const std::string& AudioVideoMkv() {
  static const std::string path = [] {
    TMediaSpec spec;
    spec.Duration = 2;
    spec.VideoFrames = 50;
    spec.AudioCodec = "aac";
    spec.SampleRate = 48000;
    spec.Channels = 1;
    spec.AudioLanguage = "ger";
    spec.Metadata = {{"title", "a\r\nb"}, {"comment", "plain"}};
    spec.Chapters = {{0, 1000, "First"}, {1000, 2000, "Second"}};
    return Generated("av.mkv", spec);
  }();
  return path;
}

const std::string& BFramesMp4() {
  static const std::string path = [] {
    TMediaSpec spec;
    spec.Format = "mp4";
    spec.VideoCodec = "libx264";
    spec.VideoFrames = 50;
    spec.GopSize = 25;
    spec.MaxBFrames = 2;
    spec.VideoCodecOptions = {{"preset", "veryfast"}, {"x264-params", "scenecut=0:bframes=2"}};
    return Generated("bframes.mp4", spec);
  }();
  return path;
}

const std::string& ProgramsTs() {
  static const std::string path = [] {
    TMediaSpec spec;
    spec.Format = "mpegts";
    spec.VideoCodec = "mpeg2video";
    spec.VideoFrames = 25;
    spec.AudioCodec = "mp2";
    spec.AudioLanguage = "eng";
    spec.Metadata = {{"service_name", "Test Service"}};
    return Generated("programs.ts", spec);
  }();
  return path;
}

const std::string& StillPng() {
  static const std::string path = [] {
    TMediaSpec spec;
    spec.Format = "image2";
    spec.VideoCodec = "png";
    spec.Width = 64;
    spec.Height = 48;
    spec.VideoFrames = 1;
    return Generated("still.png", spec);
  }();
  return path;
}

const std::string& PcmStereoMkv() {
  static const std::string path = [] {
    TMediaSpec spec;
    // Clearing the video codec makes this file audio only.
    spec.VideoCodec.clear();
    spec.AudioCodec = "pcm_s16le";
    spec.Channels = 2;
    spec.Duration = 1;
    return Generated("pcm.mkv", spec);
  }();
  return path;
}

const std::string& PyramidMp4() {
  static const std::string path = [] {
    TMediaSpec spec;
    spec.Format = "mp4";
    spec.VideoCodec = "libx264";
    spec.VideoFrames = 75;
    spec.GopSize = 25;
    spec.MaxBFrames = 3;
    spec.VideoCodecOptions = {{"preset", "veryfast"},
                              {"x264-params", "scenecut=0:bframes=3:b-pyramid=normal:b-adapt=0"}};
    return Generated("pyramid.mp4", spec);
  }();
  return path;
}

const std::string& Mpeg4BMp4() {
  static const std::string path = [] {
    TMediaSpec spec;
    spec.Format = "mp4";
    spec.VideoFrames = 75;
    spec.GopSize = 25;
    spec.MaxBFrames = 2;
    return Generated("mpeg4b.mp4", spec);
  }();
  return path;
}

const std::string& Mpeg4BAvi() {
  static const std::string path = [] {
    TMediaSpec spec;
    spec.Format = "avi";
    spec.VideoFrames = 75;
    spec.GopSize = 25;
    spec.MaxBFrames = 2;
    return Generated("mpeg4b.avi", spec);
  }();
  return path;
}

const std::string& Mpeg2BTs() {
  static const std::string path = [] {
    TMediaSpec spec;
    spec.Format = "mpegts";
    spec.VideoCodec = "mpeg2video";
    spec.VideoFrames = 75;
    spec.GopSize = 25;
    spec.MaxBFrames = 2;
    return Generated("mpeg2b.ts", spec);
  }();
  return path;
}

} // namespace media
