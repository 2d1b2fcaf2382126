// What stepping and seeking cost in the decoder component on a 10-minute 1080p H.264 file (GOP
// 250): the next frame, the previous frame and a seek to an exact frame, each ending with the
// picture as a 32-bit bitmap; against the ffmpeg program extracting the same frame (-ss before
// -i, one frame) in the same run.
//
// FF_BENCH_MEDIA names the file; it is generated there when missing. FF_BENCH_FFMPEG names the
// peer program (default "ffmpeg"); the peer is skipped when it cannot be run.
#include "FFDecode.h"
#include "common/MediaFixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int FrameCount = 10 * 60 * 25;
constexpr int64_t FrameUs = 40000;

std::string MediaPath() {
  const char* path = std::getenv("FF_BENCH_MEDIA");
  return path ? path : "decoder-bench-1080p.mp4";
}

bool EnsureMedia() {
  static const bool ready = [] {
    const std::string path = MediaPath();
    if (std::filesystem::exists(path))
      return true;
    std::fprintf(stderr, "generating %s (10 minutes of 1080p H.264)...\n", path.c_str());
    TMediaSpec spec;
    spec.Format = "mp4";
    spec.VideoCodec = "libx264";
    spec.VideoSource = "testsrc2";
    spec.Width = 1920;
    spec.Height = 1080;
    spec.VideoFrames = FrameCount;
    spec.GopSize = 250;
    spec.MaxBFrames = 3;
    spec.VideoCodecOptions = {{"preset", "superfast"},
                              {"x264-params", "keyint=250:min-keyint=250:scenecut=0"}};
    const std::string tmp = path + ".part.mp4";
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

// A key-frame seek at or before the time, then pictures up to it.
bool SeekExact(TVAVavuvur& ADecoder, int64_t ATime) {
  if (!ADecoder.Seek(ATime, SeekFlags({sfBackward})))
    return false;
  while (ADecoder.Decode(-1))
    if (ADecoder.FrameInfo().PTS >= ATime - FrameUs / 2)
      return ADecoder.FrameInfo().PTS == ATime;
  return false;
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

void BM_PreviousFrame(benchmark::State& AState) {
  auto decoder = OpenDecoder(AState);
  if (!decoder)
    return;
  TBitmap bitmap;
  size_t i = 0;
  for (auto _ : AState) {
    const int64_t time = int64_t(TargetFrames()[i++ % TargetFrames().size()]) * FrameUs;
    AState.PauseTiming();
    const bool there = SeekExact(*decoder, time);
    AState.ResumeTiming();
    if (!there || !decoder->DecodePreviousFrame(-1) || decoder->FrameInfo().PTS != time - FrameUs) {
      AState.SkipWithError("not the previous frame");
      return;
    }
    decoder->CopyToBitmap(&bitmap);
  }
}

void BM_ExactSeek(benchmark::State& AState) {
  auto decoder = OpenDecoder(AState);
  if (!decoder)
    return;
  TBitmap bitmap;
  size_t i = 0;
  for (auto _ : AState) {
    const int64_t time = int64_t(TargetFrames()[i++ % TargetFrames().size()]) * FrameUs;
    if (!SeekExact(*decoder, time)) {
      AState.SkipWithError("seek missed the frame");
      return;
    }
    decoder->CopyToBitmap(&bitmap);
  }
}

void BM_FfmpegExtractFrame(benchmark::State& AState) {
  if (!EnsureMedia()) {
    AState.SkipWithError("no media file");
    return;
  }
  const char* peer = std::getenv("FF_BENCH_FFMPEG");
  const std::string program = peer ? peer : "ffmpeg";
  const std::string out =
      (std::filesystem::temp_directory_path() / "decoder-bench-frame.bmp").string();
  size_t i = 0;
  for (auto _ : AState) {
    const int frame = TargetFrames()[i++ % TargetFrames().size()];
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%d.%02d", frame / 25, frame % 25 * 4);
    const std::string command = program + " -nostdin -v error -ss " + seconds + " -i '" +
                                MediaPath() + "' -frames:v 1 -update 1 -y '" + out + "'";
    if (std::system(command.c_str()) != 0) {
      AState.SkipWithError("the ffmpeg program failed or is missing");
      return;
    }
  }
  std::filesystem::remove(out);
}

} // namespace

BENCHMARK(BM_NextFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_PreviousFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_ExactSeek)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);
BENCHMARK(BM_FfmpegExtractFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

BENCHMARK_MAIN();
