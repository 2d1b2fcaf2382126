// What stepping and seeking cost in the decoder component on a 10-minute 1080p H.264 file (GOP
// 250, three B-frames between references as a camera or streaming encode has them, B-pyramid): the
// next frame; an exact seek to a B-picture in the middle of an interval; the first step back after
// such a jump, and after opening on a key frame (the whole interval before it decoded); ten steps
// back in a row. Each ends with the picture as a 32-bit bitmap and is timed against the ffmpeg
// program extracting the same frame (-ss before -i, one frame) in the same run; cache_MB is the
// most the picture cache held.
//
// FF_BENCH_MEDIA names the file; it is generated there when missing, in MPEG-TS when the name
// ends in ".ts" (where the decoder finds key frames by reading, not from an index), else in MP4.
// FF_BENCH_SECONDS gives its length (600 unless set). FF_BENCH_FFMPEG names the peer program
// (default "ffmpeg").
#include "FFDecode.h"
#include "common/MediaFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t FrameUs = 40000;

const int FrameCount = [] {
  const char* seconds = std::getenv("FF_BENCH_SECONDS");
  const int value = seconds ? std::atoi(seconds) : 0;
  return (value > 20 ? value : 10 * 60) * 25;
}();

std::string MediaPath() {
  const char* path = std::getenv("FF_BENCH_MEDIA");
  return path ? path : "decoder-bench-1080p-b3.mp4";
}

bool EnsureMedia() {
  static const bool ready = [] {
    const std::string path = MediaPath();
    if (std::filesystem::exists(path))
      return true;
    const bool ts = path.size() > 3 && path.compare(path.size() - 3, 3, ".ts") == 0;
    std::fprintf(stderr, "generating %s (%d s of 1080p H.264 in %s)...\n", path.c_str(),
                 FrameCount / 25, ts ? "MPEG-TS" : "MP4");
    TMediaSpec spec;
    spec.Format = ts ? "mpegts" : "mp4";
    spec.VideoCodec = "libx264";
    spec.VideoSource = "testsrc2";
    spec.Width = 1920;
    spec.Height = 1080;
    spec.VideoFrames = FrameCount;
    spec.GopSize = 250;
    spec.MaxBFrames = 3;
    spec.VideoCodecOptions = {{"preset", "superfast"},
                              {"x264-params", "keyint=250:min-keyint=250:scenecut=0:b-adapt=0"}};
    const std::string tmp = path + (ts ? ".part.ts" : ".part.mp4");
    const std::string error = WriteMediaFile(tmp, spec);
    if (!error.empty()) {
      std::fprintf(stderr, "cannot generate: %s\n", error.c_str());
      return false;
    }
    std::filesystem::rename(tmp, path);
    return true;
  }();
  return ready;
}

// The same frames for every case: spread over the file, anywhere in their key-frame interval.
const std::vector<int>& TargetFrames() {
  static const std::vector<int> frames = [] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(250, FrameCount - 250);
    std::vector<int> result(64);
    for (int& f : result)
      f = pick(random);
    return result;
  }();
  return frames;
}

std::unique_ptr<TVAVavuvur> OpenDecoder(benchmark::State& AState) {
  auto decoder = std::make_unique<TVAVavuvur>();
  if (!EnsureMedia() || !decoder->LoadFile(MediaPath())) {
    AState.SkipWithError("cannot open the media file");
    return nullptr;
  }
  return decoder;
}

bool SeekExact(TVAVavuvur& ADecoder, int64_t ATime) {
  return ADecoder.DecodeAt(ATime) && ADecoder.FrameInfo().PTS == ATime;
}

void BM_NextFrame(benchmark::State& AState) {
  auto decoder = OpenDecoder(AState);
  if (!decoder)
    return;
  TBitmap bitmap;
  SeekExact(*decoder, int64_t(FrameCount / 2) * FrameUs);
  for (auto _ : AState) {
    const int64_t before = decoder->FrameInfo().PTS;
    if (!decoder->Decode(-1) || decoder->FrameInfo().PTS != before + FrameUs) {
      AState.SkipWithError("not the next frame");
      return;
    }
    decoder->CopyToBitmap(&bitmap);
  }
}

// Runs the ffmpeg program to extract the frame at ATime into a bitmap file.
bool PeerExtract(int64_t ATime) {
  const char* peer = std::getenv("FF_BENCH_FFMPEG");
  const std::string program = peer ? peer : "ffmpeg";
  static const std::string out =
      (std::filesystem::temp_directory_path() / "decoder-bench-frame.bmp").string();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", ATime / 1000000.0);
  const std::string command = program + " -nostdin -v error -ss " + seconds + " -i '" +
                              MediaPath() + "' -frames:v 1 -update 1 -y '" + out + "'";
  return std::system(command.c_str()) == 0;
}

// Each iteration times one operation of ours and the peer's extraction of the same frame, in
// alternating order, so both see the same load of a shared machine. The iteration time is ours;
// the counters give both averages and their ratio.
// APick maps each of the target frames to the frame the case works on.
template <typename TPrepare, typename TOurs>
void CompareWithPeer(benchmark::State& AState, TPrepare APrepare, TOurs AOurs,
                     int (*APick)(int) = nullptr) {
  auto decoder = OpenDecoder(AState);
  if (!decoder)
    return;
  TBitmap bitmap;
  double ours = 0;
  double peer = 0;
  int64_t cacheBytes = 0;
  size_t i = 0;
  for (auto _ : AState) {
    const int frame = TargetFrames()[i % TargetFrames().size()];
    const int64_t time = int64_t(APick ? APick(frame) : frame) * FrameUs;
    if (!APrepare(*decoder, time)) {
      AState.SkipWithError("cannot reach the starting frame");
      return;
    }
    using clock = std::chrono::steady_clock;
    double oursMs = 0;
    double peerMs = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = clock::now();
      if ((turn == 0) == (i % 2 == 0)) {
        if (!AOurs(*decoder, time)) {
          AState.SkipWithError("the decoder did not reach the frame");
          return;
        }
        decoder->CopyToBitmap(&bitmap);
        oursMs = std::chrono::duration<double, std::milli>(clock::now() - start).count();
      } else {
        if (!PeerExtract(AOurs.PeerTime(time))) {
          AState.SkipWithError("the ffmpeg program failed or is missing");
          return;
        }
        peerMs = std::chrono::duration<double, std::milli>(clock::now() - start).count();
      }
    }
    AState.SetIterationTime(oursMs / 1000);
    cacheBytes = std::max(cacheBytes, decoder->PictureCacheBytes());
    ours += oursMs;
    peer += peerMs;
    ++i;
  }
  AState.counters["ours_ms"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
  AState.counters["ffmpeg_ms"] = benchmark::Counter(peer, benchmark::Counter::kAvgIterations);
  AState.counters["ratio"] = peer > 0 ? ours / peer : 0;
  AState.counters["cache_MB"] = double(cacheBytes) / (1 << 20);
}

// Frames in the middle of their key-frame interval, on a B-picture nothing refers to (the pattern
// is I b B b P b B b P ..., B being the middle of the pyramid).
int MiddleOfInterval(int AFrame) {
  return AFrame / 250 * 250 + 125;
}

int KeyFrameOfInterval(int AFrame) {
  return AFrame / 250 * 250;
}

struct TPreviousFrame {
  bool operator()(TVAVavuvur& ADecoder, int64_t ATime) const {
    return ADecoder.DecodePreviousFrame(-1) && ADecoder.FrameInfo().PTS == ATime - FrameUs;
  }
  int64_t PeerTime(int64_t ATime) const { return ATime - FrameUs; }
};

struct TTenPreviousFrames {
  bool operator()(TVAVavuvur& ADecoder, int64_t ATime) const {
    for (int i = 1; i <= 10; ++i)
      if (!ADecoder.DecodePreviousFrame(-1) || ADecoder.FrameInfo().PTS != ATime - i * FrameUs)
        return false;
    return true;
  }
  int64_t PeerTime(int64_t ATime) const { return ATime - 10 * FrameUs; }
};

struct TExactSeek {
  bool operator()(TVAVavuvur& ADecoder, int64_t ATime) const {
    return SeekExact(ADecoder, ATime) && ADecoder.FrameInfo().PictureType == AV_PICTURE_TYPE_B;
  }
  int64_t PeerTime(int64_t ATime) const { return ATime; }
};

// A fresh start: the file opened again (nothing cached), then the decoder brought to ATime.
bool ReopenAt(TVAVavuvur& ADecoder, int64_t ATime) {
  return ADecoder.LoadFile(MediaPath()) && SeekExact(ADecoder, ATime);
}

// The first step back after a jump with the track bar: the jump left the pictures before the
// target in the cache.
void BM_PreviousFrameAfterJump(benchmark::State& AState) {
  CompareWithPeer(AState, ReopenAt, TPreviousFrame());
}

// The first step back from a key frame reached right after opening: nothing before it is cached,
// so the step decodes the whole interval before it.
void BM_PreviousFrameAcrossKeyFrame(benchmark::State& AState) {
  CompareWithPeer(
      AState,
      [](TVAVavuvur& ADecoder, int64_t ATime) {
        return ReopenAt(ADecoder, ATime) && ADecoder.FrameInfo().IsKeyFrame;
      },
      TPreviousFrame(), KeyFrameOfInterval);
}

// Ten steps back in a row after a jump; the iteration time is all ten.
void BM_TenPreviousFrames(benchmark::State& AState) {
  CompareWithPeer(AState, ReopenAt, TTenPreviousFrames());
}

void BM_ExactSeek(benchmark::State& AState) {
  // Start in another interval, so the seek really moves.
  CompareWithPeer(
      AState,
      [](TVAVavuvur& ADecoder, int64_t ATime) {
        return ADecoder.Seek((ATime + 1000 * FrameUs) % (FrameCount * FrameUs),
                             SeekFlags({sfBackward})) &&
               ADecoder.Decode(-1);
      },
      TExactSeek(), MiddleOfInterval);
}

} // namespace

BENCHMARK(BM_NextFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_ExactSeek)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(16);
BENCHMARK(BM_PreviousFrameAfterJump)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(16);
BENCHMARK(BM_PreviousFrameAcrossKeyFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(16);
BENCHMARK(BM_TenPreviousFrames)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(16);

BENCHMARK_MAIN();
