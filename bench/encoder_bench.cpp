// Batch throughput: eight short clips transcoded by the encoder component with two tasks at a time,
// against the same eight jobs run by two ffmpeg processes side by side. Rounds alternate between
// the two so that load from elsewhere hits both alike; medians are compared.
//
// Usage: encoder_bench [path-to-ffmpeg] [rounds]
#include "FFEncode.h"
#include "Platform/MainThread.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Places is both the worker count passed to the encoder's Start and the number of threads RunPeer
// uses, so each side has at most two jobs running at once.
constexpr int Clips = 8;
constexpr int Places = 2;
// Both sides get these options; RunPeer splits them on single spaces, so no option value here may
// contain a space.
const char* const JobOptions = "-vf scale=480:270 -c:v mpeg4 -q:v 5 -c:a aac -b:a 96k";

using Clock = std::chrono::steady_clock;

// Splits on each single space and drops empty words, so "a  b" gives "a" and "b": the second space
// gives pos == end and is skipped.
std::vector<std::string> Split(const std::string& AText) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < AText.size()) {
    const size_t next = AText.find(' ', pos);
    const size_t end = next == std::string::npos ? AText.size() : next;
    if (end > pos)
      words.push_back(AText.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// Runs a batch on the encoder and waits for its final event; false when a task failed.
bool RunBatch(TZIRuvavuv& AEncoder, const std::vector<std::pair<std::string, std::string>>& AJobs,
              const std::string& AInputOptions, const std::string& AOutputOptions) {
  std::atomic<bool> done{false};
  std::atomic<bool> ok{true};
  // A negative TaskIndex marks the batch's final event; any task that ends without Finished clears
  // ok, so one failure fails the whole round.
  AEncoder.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex < 0)
      done = true;
    else if (!AInfo.Finished) {
      std::fprintf(stderr, "task %d failed: %s\n", AInfo.TaskIndex, AInfo.ExceptionMsg.c_str());
      ok = false;
    }
  };
  for (const auto& [in, out] : AJobs) {
    const int index = AEncoder.AddTask(in, AInputOptions);
    if (index < 0 || AEncoder.SetOutput(index, out, AOutputOptions) < 0) {
      std::fprintf(stderr, "cannot set up %s: %s\n", in.c_str(), AEncoder.LastErrMsg().c_str());
      return false;
    }
  }
  // Start returns before the jobs end; the loop below serves the main thread's queue in 5 ms
  // slices until the final event sets done.
  AEncoder.Start(Places);
  while (!done)
    CheckSynchronize(5);
  // Emptying the list lets the next round add its eight jobs to an empty encoder.
  AEncoder.ClearTasks();
  return ok;
}

// Stdin and stdout go to /dev/null while stderr stays inherited, so the peer's error lines still
// show. posix_spawn does not search PATH, so the first argument must be a path to the program.
bool RunProcess(const std::vector<std::string>& AArgs) {
  std::vector<char*> argv;
  for (const std::string& arg : AArgs)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0)
    return false;
  int status = 0;
  // Success needs a normal exit with status 0; a child ended by a signal counts as a failure.
  if (waitpid(pid, &status, 0) != pid)
    return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same jobs, two processes at a time.
bool RunPeer(const std::string& AFFmpeg,
             const std::vector<std::pair<std::string, std::string>>& AJobs) {
  // Each worker claims the next job index with next++, so every job runs exactly once, whichever
  // worker is free first.
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int w = 0; w < Places; ++w)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < AJobs.size();) {
        std::vector<std::string> args = {AFFmpeg, "-nostdin", "-hide_banner", "-loglevel",
                                         "error", "-y",       "-i",           AJobs[i].first};
        for (const std::string& word : Split(JobOptions))
          args.push_back(word);
        args.push_back(AJobs[i].second);
        if (!RunProcess(args)) {
          std::fprintf(stderr, "ffmpeg failed on %s\n", AJobs[i].first.c_str());
          ok = false;
        }
      }
    });
  for (auto& w : workers)
    w.join();
  return ok;
}

// Sorts a copy and takes the element at size / 2, which is the upper middle for an even count:
// four values give index 2. The list must not be empty; main fills both lists once per round.
double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[AValues.size() / 2];
}

// Packets per stream type of a written file ("v250 a282"); empty when it cannot be read.
std::string Summary(const std::string& APath) {
  // Counts packets by reading the whole file through the demuxer; packets of other stream types
  // are read but not counted.
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, APath.c_str(), nullptr, nullptr) < 0)
    return std::string();
  int video = 0, audio = 0;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) >= 0) {
    const AVMediaType type = ctx->streams[pkt->stream_index]->codecpar->codec_type;
    video += type == AVMEDIA_TYPE_VIDEO;
    audio += type == AVMEDIA_TYPE_AUDIO;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return Format("v%d a%d", video, audio);
}

// Both sides did the same work: the same packets per stream type in every output.
bool SameWork(const std::vector<std::pair<std::string, std::string>>& AOurs,
              const std::vector<std::pair<std::string, std::string>>& ATheirs) {
  bool same = true;
  for (size_t i = 0; i < AOurs.size(); ++i) {
    const std::string ours = Summary(AOurs[i].second);
    const std::string theirs = Summary(ATheirs[i].second);
    // An unreadable output of ours never matches, even when the peer's output is unreadable too.
    if (ours.empty() || ours != theirs) {
      std::fprintf(stderr, "job %zu differs: ours \"%s\", ffmpeg's \"%s\"\n", i, ours.c_str(),
                   theirs.c_str());
      same = false;
    }
  }
  // All outputs agree at this point, so the first clip's counts stand for every clip.
  if (same)
    std::printf("outputs agree: %s per clip\n", Summary(AOurs[0].second).c_str());
  return same;
}

} // namespace

int main(int argc, char** argv) {
  const std::string ffmpeg = argc > 1 ? argv[1] : "/usr/bin/ffmpeg";
  // Rounds defaults to 5, and any argument below 1, or one that is not a number, becomes 1.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (::access(ffmpeg.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no ffmpeg program at %s (bench/run_encoder_bench installs it)\n",
                 ffmpeg.c_str());
    return 2;
  }
  // The process id in the folder name keeps runs started at the same time apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("encoder_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  TZIRuvavuv encoder;
  encoder.LoadAVLib("");

  // The clips: 6 seconds of 640x360 pictures with a tone, mpeg4 and aac in Matroska.
  std::vector<std::pair<std::string, std::string>> make;
  // Using i % 3 gives three variants of the picture source across the eight clips.
  for (int i = 0; i < Clips; ++i)
    make.push_back({Format("testsrc=size=640x360:rate=25:duration=6:decimals=%d", i % 3),
                    (dir / Format("clip%d.mkv", i)).string()});
  {
    for (const auto& [source, clip] : make) {
      const int index = encoder.AddTask(source, "-f lavfi");
      encoder.AddInput(index, "sine=frequency=440:duration=6", "-f lavfi");
      // The sine input is a second input of the same task; -shortest ends each clip with its
      // shorter stream.
      encoder.SetOutput(index, clip, "-c:v mpeg4 -q:v 3 -c:a aac -shortest -y");
    }
    std::atomic<bool> done{false};
    encoder.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
      done = done || AInfo.TaskIndex < 0;
    };
    // The clips are made before any timing starts, with the same encoder and the same worker
    // count.
    encoder.Start(Places);
    while (!done)
      CheckSynchronize(5);
    encoder.ClearTasks();
  }

  std::vector<std::pair<std::string, std::string>> ours, theirs;
  for (int i = 0; i < Clips; ++i) {
    ours.push_back({make[i].second, (dir / Format("ours%d.mkv", i)).string()});
    theirs.push_back({make[i].second, (dir / Format("theirs%d.mkv", i)).string()});
  }

  std::vector<double> ourTimes, peerTimes;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    for (int side = 0; side < 2; ++side) {
      // Even rounds run ours first and odd rounds run the peer first, so each side is first in
      // half the rounds.
      const bool oursFirst = r % 2 == 0;
      const auto start = Clock::now();
      if ((side == 0) == oursFirst) {
        // The -y lets later rounds write over the previous round's outputs, as the peer's own -y
        // does.
        ok = ok && RunBatch(encoder, ours, "", std::string(JobOptions) + " -y");
        ourTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      } else {
        ok = ok && RunPeer(ffmpeg, theirs);
        peerTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
    }
  }
  // Only the outputs of the last round are compared, and only when every job succeeded.
  ok = ok && SameWork(ours, theirs);
  std::error_code ec;
  // The folder goes before any figure is printed; a failure to remove it is ignored through ec.
  std::filesystem::remove_all(dir, ec);
  if (!ok) {
    std::fprintf(stderr, "a job failed; no figure\n");
    return 1;
  }

  const double ourMedian = Median(ourTimes);
  const double peerMedian = Median(peerTimes);
  std::printf("%d clips, %d at a time, %d rounds (median seconds)\n", Clips, Places, rounds);
  std::printf("  encoder component Start(%d): %.3f s\n", Places, ourMedian);
  std::printf("  two ffmpeg processes:       %.3f s\n", peerMedian);
  // A ratio above 1 means our batch took less time: a peer at 12 s against ours at 10 s gives
  // 1.200.
  std::printf("  throughput ratio (peer time / our time): %.3f %s\n", peerMedian / ourMedian,
              peerMedian / ourMedian >= 1.0 ? "(at least as fast)" : "(slower)");
  return 0;
}
