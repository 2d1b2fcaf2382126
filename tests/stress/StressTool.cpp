// The programs behind scripts/stress: seed media, mutated variants and their runs through a task
// and the decoder, random stops, random run-control sequences, and a soak of the command-line
// batch. Each subcommand prints what it found and exits non-zero on a fault, so the script can run
// one variant per child process under time and memory limits.
#include "Batch.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLog.h"
#include "Platform/Bitmap.h"
#include "Platform/MainThread.h"
#include "common/MediaFixture.h"
#include "common/MediaProbe.h"
#include "engine/LoopbackServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- seeds ----

struct TSeed {
  std::string Name; // file name with its extension
  TMediaSpec Spec;
  // Subtitles muxed in afterwards by a stream-copy task, with this subtitle encoder.
  std::string SubtitleCodec;
};

// Every seed has the same shape: one second of 160×120 with a GOP of 10; audio-only and
// still-image seeds pass an empty codec name for the stream they lack.
TMediaSpec Av(const std::string& AFormat, const std::string& AVideo, const std::string& AAudio,
              int AChannels = 1) {
  TMediaSpec spec;
  spec.Format = AFormat;
  spec.Duration = 1.0;
  spec.Width = 160;
  spec.Height = 120;
  spec.VideoCodec = AVideo;
  spec.AudioCodec = AAudio;
  spec.Channels = AChannels;
  spec.GopSize = 10;
  return spec;
}

// The table sets names, containers and codecs; the loop then adds what depends on name or format:
// B-frames, a single frame for image output, chapters, the mjpeg option and a title naming the
// seed.
std::vector<TSeed> SeedList() {
  std::vector<TSeed> seeds = {
      {"h264_aac.mp4", Av("mp4", "libx264", "aac"), ""},
      {"h264_bframes.mp4", Av("mp4", "libx264", "aac", 2), ""},
      {"mpeg4_mp3.mp4", Av("mp4", "mpeg4", "libmp3lame"), ""},
      {"mpeg4_pcm.mov", Av("mov", "mpeg4", "pcm_s16le", 2), ""},
      {"h264_mp3.mov", Av("mov", "libx264", "libmp3lame"), ""},
      {"h264_vorbis.mkv", Av("matroska", "libx264", "libvorbis", 2), ""},
      {"mpeg2_flac.mkv", Av("matroska", "mpeg2video", "flac"), ""},
      {"mpeg4_bframes.mkv", Av("matroska", "mpeg4", "aac"), ""},
      {"theora_vorbis.mkv", Av("matroska", "libtheora", "libvorbis"), ""},
      {"vp8_vorbis.webm", Av("webm", "libvpx", "libvorbis"), ""},
      {"mpeg4_mp3.avi", Av("avi", "mpeg4", "libmp3lame"), ""},
      {"mjpeg_pcm.avi", Av("avi", "mjpeg", "pcm_s16le"), ""},
      {"mpeg2_mp2.ts", Av("mpegts", "mpeg2video", "mp2"), ""},
      {"h264_aac.ts", Av("mpegts", "libx264", "aac", 2), ""},
      {"mpeg2_mp2.mpg", Av("mpeg", "mpeg2video", "mp2"), ""},
      {"flv1_mp3.flv", Av("flv", "flv", "libmp3lame"), ""},
      {"h264_aac.flv", Av("flv", "libx264", "aac"), ""},
      {"theora_vorbis.ogv", Av("ogg", "libtheora", "libvorbis"), ""},
      {"vorbis.ogg", Av("ogg", "", "libvorbis", 2), ""},
      {"flac.oga", Av("ogg", "", "flac"), ""},
      {"pcm.wav", Av("wav", "", "pcm_s16le", 2), ""},
      {"mp3.mp3", Av("mp3", "", "libmp3lame"), ""},
      {"aac.aac", Av("adts", "", "aac", 2), ""},
      {"flac.flac", Av("flac", "", "flac"), ""},
      {"still.png", Av("image2", "png", ""), ""},
      {"still.jpg", Av("image2", "mjpeg", ""), ""},
      {"still.bmp", Av("image2", "bmp", ""), ""},
      {"h264_aac_subs.mkv", Av("matroska", "libx264", "aac"), "srt"},
      {"h264_aac_subs.mp4", Av("mp4", "libx264", "aac"), "mov_text"},
      {"mpeg4_chapters.mkv", Av("matroska", "mpeg4", "libvorbis"), ""},
  };
  for (TSeed& s : seeds) {
    if (s.Name.find("bframes") != std::string::npos)
      s.Spec.MaxBFrames = 2;
    if (s.Spec.Format == "image2") {
      s.Spec.VideoFrames = 1;
      s.Spec.FormatOptions = {{"update", "1"}};
    }
    // h264_vorbis.mkv gets chapters as well, though its name does not say so.
    if (s.Name.find("chapters") != std::string::npos || s.Name == "h264_vorbis.mkv")
      s.Spec.Chapters = {{0, 400, "One"}, {400, 1000, "Two"}};
    if (s.Spec.VideoCodec == "mjpeg")
      s.Spec.VideoCodecOptions = {{"strict", "unofficial"}};
    s.Spec.Metadata = {{"title", "seed " + s.Name}};
  }
  return seeds;
}

// Waits for the final event of a batch started with threads.
class TBatchWaiter {
public:
  // OnTerminate events arrive on the encoder's own threads, since they are not sent to the main
  // thread; each is stored under the lock, and one with a negative TaskIndex is the final event of
  // the batch, which wakes Wait.
  void Attach(TCustomEncoder& AEncoder) {
    AEncoder.OnTerminate = [this](TObject*, const TTerminateInfo& AInfo) {
      std::lock_guard lock(FLock);
      FSeen.push_back(AInfo);
      if (AInfo.TaskIndex < 0)
        FDone.notify_all();
    };
  }
  // Returns false on timeout; a final event still stored from before makes it return at once, so
  // Take must empty the list between batches.
  bool Wait(std::chrono::milliseconds ATimeout) {
    std::unique_lock lock(FLock);
    return FDone.wait_for(lock, ATimeout, [this] { return FinalSeenLocked(); });
  }
  // Hands over and empties the stored events, so the next Wait looks only at events that come
  // later.
  std::vector<TTerminateInfo> Take() {
    std::lock_guard lock(FLock);
    return std::exchange(FSeen, {});
  }

private:
  bool FinalSeenLocked() const {
    return std::any_of(FSeen.begin(), FSeen.end(),
                       [](const TTerminateInfo& t) { return t.TaskIndex < 0; });
  }
  std::mutex FLock;
  std::condition_variable FDone;
  std::vector<TTerminateInfo> FSeen;
};

// A logger that writes errors (or more) to standard error, so a failing run's log shows them.
std::unique_ptr<TZERararu> MakeLogger(TLogLevel ALevel) {
  // Every line at ALevel or above goes to standard error as it is logged.
  auto logger = std::make_unique<TZERararu>();
  logger->SetActive(true);
  logger->SetLogLevel(ALevel);
  logger->SetLogFlags(LOG_FLAG_SKIP_REPEATED | LOG_FLAG_PRINT_LEVEL);
  logger->SetLogToFile(false);
  logger->SetSynchronous(true);
  logger->SetTriggerEventInMainThread(false);
  logger->SetOnLog([](TObject*, int, TLogLevel, const std::string& ALine) {
    std::fprintf(stderr, "%s\n", ALine.c_str());
  });
  return logger;
}

// Writes each seed not yet in ADir. A seed with subtitles is first written as plain_<name>, then
// muxed with a shared .srt file by a one-task batch, and the plain file is removed. A failed seed
// is deleted so a later run writes it again; returns 1 if any seed failed.
int MakeSeeds(const fs::path& ADir) {
  fs::create_directories(ADir);
  TZIRuvavuv encoder;
  encoder.LoadAVLib("");
  encoder.SetTriggerEventInMainThread(false);
  TBatchWaiter waiter;
  waiter.Attach(encoder);
  int failures = 0;
  // The .tmp extension keeps the subtitle file out of SeedFiles.
  const fs::path srt = ADir / "subs.srt.tmp";
  {
    std::ofstream out(srt);
    out << "1\n00:00:00,100 --> 00:00:00,500\nFirst line\n\n"
           "2\n00:00:00,600 --> 00:00:00,900\n<i>Second</i> line\n\n";
  }
  for (const TSeed& seed : SeedList()) {
    const fs::path target = ADir / seed.Name;
    // Existing seeds are kept, so the command can be run again to fill gaps.
    if (fs::exists(target))
      continue;
    const fs::path plain = seed.SubtitleCodec.empty() ? target : ADir / ("plain_" + seed.Name);
    std::string error = WriteMediaFile(plain.string(), seed.Spec);
    if (error.empty() && !seed.SubtitleCodec.empty()) {
      const int task = encoder.AddTask(plain.string());
      if (task < 0 || encoder.AddInput(task, srt.string()) < 0 ||
          encoder.SetOutput(task, target.string(),
                            "-map 0 -map 1 -c:v copy -c:a copy -c:s " + seed.SubtitleCodec +
                                " -y") < 0) {
        error = encoder.LastErrMsg();
      } else {
        encoder.Start(1);
        waiter.Wait(60s);
        // Only a task event with Finished false marks the seed as failed.
        for (const TTerminateInfo& t : waiter.Take())
          if (t.TaskIndex >= 0 && !t.Finished)
            error = "subtitle mux: " + t.ExceptionMsg;
      }
      // Cleared after each seed, so every mux batch holds just its own task.
      encoder.ClearTasks();
      fs::remove(plain);
    }
    if (!error.empty()) {
      std::fprintf(stderr, "seed %s: %s\n", seed.Name.c_str(), error.c_str());
      fs::remove(target);
      ++failures;
    }
  }
  fs::remove(srt);
  return failures == 0 ? 0 : 1;
}

// ---- mutation ----

std::vector<uint8_t> ReadAll(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& APath, const std::vector<uint8_t>& AData) {
  std::ofstream out(APath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(AData.data()),
            static_cast<std::streamsize>(AData.size()));
}

// One to three damages of the kinds a broken download, disk or editor leaves; the same seed and
// index always give the same variant. Returns a description of what was done.
std::string Mutate(std::vector<uint8_t>& AData, uint64_t ASeed, uint64_t AIndex) {
  // Seed and index together set the generator state, so any variant can be made again from the two
  // numbers MutateRun prints.
  std::mt19937_64 random(ASeed * 0x9E3779B97F4A7C15ull + AIndex);
  auto below = [&](size_t ALimit) {
    // A zero limit gives 0 instead of a division by zero.
    return ALimit == 0 ? size_t(0) : static_cast<size_t>(random() % ALimit);
  };
  std::string what;
  // One to three operations; the loop ends early once a cut has emptied the data.
  const int ops = 1 + static_cast<int>(below(3));
  for (int op = 0; op < ops && !AData.empty(); ++op) {
    const size_t size = AData.size();
    // chunk lies in 1..min(size, 1 + below(8192)), e.g. size 100 and a draw of 5000 gives 1..100;
    // from lies in 0..size-chunk, so from + chunk never passes the end.
    const size_t chunk = 1 + below(std::min<size_t>(size, 1 + below(8192)));
    const size_t from = below(size - chunk + 1);
    switch (below(7)) {
    case 0: { // bit flips
      const int flips = 1 + static_cast<int>(below(32));
      for (int i = 0; i < flips; ++i)
        AData[below(size)] ^= static_cast<uint8_t>(1u << below(8));
      what += " flip" + std::to_string(flips);
      break;
    }
    case 1: { // a run of one byte or of noise
      static const uint8_t fills[] = {0x00, 0xFF, 0x7F, 0x80};
      const bool noise = below(2) == 0;
      const uint8_t fill = fills[below(4)];
      // Capped at 512 bytes, so large chunks are overwritten only in part.
      const size_t run = std::min<size_t>(chunk, 512);
      for (size_t i = 0; i < run; ++i)
        AData[from + i] = noise ? static_cast<uint8_t>(random()) : fill;
      what += " run@" + std::to_string(from) + "+" + std::to_string(run);
      break;
    }
    case 2: { // truncation
      // keep is below size, so a cut always removes at least one byte and may leave nothing.
      const size_t keep = below(size);
      AData.resize(keep);
      what += " cut@" + std::to_string(keep);
      break;
    }
    case 3: { // a chunk copied in somewhere else
      // Copied out first because insert may reallocate the storage the source iterators point
      // into.
      const std::vector<uint8_t> copy(AData.begin() + from, AData.begin() + from + chunk);
      // at may equal size, which appends the copy.
      const size_t at = below(size + 1);
      AData.insert(AData.begin() + at, copy.begin(), copy.end());
      what +=
          " dup@" + std::to_string(from) + "+" + std::to_string(chunk) + ">" + std::to_string(at);
      break;
    }
    case 4: // a chunk deleted
      AData.erase(AData.begin() + from, AData.begin() + from + chunk);
      what += " del@" + std::to_string(from) + "+" + std::to_string(chunk);
      break;
    case 5: { // two chunks swapped
      const size_t len = std::min(chunk, size / 2);
      if (len == 0)
        break;
      // One range lies in the first half and one in the second, so they never overlap: size 10 and
      // chunk 4 give a in 0..1 and b in 5..6.
      const size_t a = below(size / 2 - len + 1);
      const size_t b = size / 2 + below(size - size / 2 - len + 1);
      std::swap_ranges(AData.begin() + a, AData.begin() + a + len, AData.begin() + b);
      what += " swap@" + std::to_string(a) + "," + std::to_string(b) + "+" + std::to_string(len);
      break;
    }
    default: { // the header: sizes, counts and tags near the start
      static const uint8_t values[] = {0x00, 0xFF, 0x7F, 0x80, 0x01};
      // Only the first 512 bytes, or the whole file if shorter; on average two writes in three use
      // a boundary value and one a random byte.
      const size_t area = std::min<size_t>(size, 512);
      const int bytes = 1 + static_cast<int>(below(16));
      for (int i = 0; i < bytes; ++i)
        AData[below(area)] = below(3) == 0 ? static_cast<uint8_t>(random()) : values[below(5)];
      what += " header" + std::to_string(bytes);
      break;
    }
    }
  }
  return what;
}

// Sorted so that INDEX picks the same seed on every run; .tmp files left by MakeSeeds are skipped.
std::vector<fs::path> SeedFiles(const fs::path& ADir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(ADir))
    if (entry.is_regular_file() && entry.path().extension() != ".tmp")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// ---- one file through a task and the decoder ----

int CheckNoEmptyOutput(const fs::path& APath) {
  // The error_code overloads make a missing file or a failed size read count as no fault instead
  // of throwing.
  std::error_code ec;
  if (fs::exists(APath, ec) && fs::file_size(APath, ec) == 0) {
    std::printf("ZERO-BYTE OUTPUT: %s\n", APath.c_str());
    return 1;
  }
  return 0;
}

// Feeds one file to two tasks, a transcode and a stream copy, then through the decoder's stepping,
// seeking and audio calls. Task and decoder errors are expected on damaged input and only printed;
// the only fault counted is an output left with zero bytes, which returns 4.
int RunFile(const fs::path& AFile, const fs::path& AWork) {
  fs::create_directories(AWork);
  int faults = 0;
  {
    // The encoder is destroyed at the end of this block, before the decoder opens the same file.
    TZIRuvavuv encoder;
    encoder.LoadAVLib("");
    encoder.SetTriggerEventInMainThread(false);
    encoder.SetHaltOnInvalidOption(false);
    TBatchWaiter waiter;
    waiter.Attach(encoder);
    const fs::path transcoded = AWork / "transcoded.mkv";
    const fs::path copied = AWork / "copied.mkv";
    const std::pair<fs::path, std::string> outputs[] = {
        {transcoded, "-t 2 -s 64x48 -c:v mpeg4 -c:a aac -ac 1 -ar 22050 -y"},
        {copied, "-map 0 -c copy -y"},
    };
    for (const auto& [path, options] : outputs) {
      const int task = encoder.AddTask(AFile.string());
      // A task whose output is refused is removed, so it is not started without one.
      if (task >= 0 && encoder.SetOutput(task, path.string(), options) < 0)
        encoder.RemoveTask(task);
    }
    // Nothing is started when both tasks were refused.
    if (encoder.TasksCount() > 0) {
      encoder.Start(2);
      waiter.Wait(std::chrono::hours(1)); // the caller's time limit ends a hang
      for (const TTerminateInfo& t : waiter.Take())
        if (t.TaskIndex >= 0)
          std::printf("task %d: %s %s\n", t.TaskIndex, t.Finished ? "finished" : "failed",
                      t.ExceptionMsg.c_str());
    }
    encoder.ClearTasks();
    for (const auto& [path, options] : outputs)
      faults += CheckNoEmptyOutput(path);
  }

  TVAVavuvur decoder;
  decoder.LoadAVLib("");
  decoder.SetTriggerEventInMainThread(false);
  if (decoder.LoadFile(AFile.string())) {
    const std::string text = decoder.FileInfoText();
    if (text.empty())
      std::printf("note: empty information text\n");
    // Floored at 1000000, so the fractions taken below stay positive when the file reports no
    // duration or a very short one.
    const int64_t duration = std::max<int64_t>(decoder.FileStreamInfo().Duration, 1000000);
    TBitmap bitmap;
    int pictures = 0;
    for (; pictures < 12 && decoder.Decode(); ++pictures)
      decoder.CopyToBitmap(&bitmap);
    std::printf("decoder: %d pictures from the start\n", pictures);
    decoder.Seek(duration / 2, SeekFlags({sfBackward}));
    decoder.Decode();
    decoder.DecodeAt(duration / 3);
    for (int i = 0; i < 6 && decoder.DecodePreviousFrame(); ++i)
      decoder.CopyToBitmap(&bitmap);
    decoder.DecodePreviousKeyFrame();
    decoder.DecodeNextKeyFrame();
    // Near the end, where a damaged index or a cut file lies most often.
    if (decoder.DecodeAt(duration - duration / 20))
      for (int i = 0; i < 3 && decoder.DecodePreviousFrame(); ++i) {
      }
    if (decoder.FileSize() > 0) {
      // A seek by byte position to the middle of the file, apart from the time seeks above.
      decoder.Seek(decoder.FileSize() / 2, SeekFlags({sfByte}));
      decoder.Decode();
    }
    uint8_t buffer[4096];
    // Reads up to twelve blocks and stops at the first negative return.
    for (int i = 0; i < 12 && decoder.ReadAudio(buffer, sizeof buffer) >= 0; ++i) {
    }
  } else {
    std::printf("decoder: %s\n", decoder.LastErrMsg().c_str());
  }
  return faults == 0 ? 0 : 4;
}

// INDEX picks the seed by remainder, so indexes 0..n-1 cover each seed once and larger ones come
// back to it with other damage; returns 2 when there are no seeds.
int MutateRun(const fs::path& ASeeds, uint64_t ASeed, uint64_t AIndex, const fs::path& AWork) {
  const std::vector<fs::path> seeds = SeedFiles(ASeeds);
  if (seeds.empty()) {
    std::fprintf(stderr, "no seed media in %s\n", ASeeds.c_str());
    return 2;
  }
  const fs::path& seed = seeds[AIndex % seeds.size()];
  std::vector<uint8_t> data = ReadAll(seed);
  const std::string what = Mutate(data, ASeed, AIndex);
  fs::create_directories(AWork);
  const fs::path variant = AWork / ("variant" + seed.extension().string());
  WriteAll(variant, data);
  std::printf("variant %llu of seed %llu: %s:%s\n", static_cast<unsigned long long>(AIndex),
              static_cast<unsigned long long>(ASeed), seed.filename().c_str(), what.c_str());
  // Flushed so the variant's description is in the log even if the run below ends the process.
  std::fflush(stdout);
  return RunFile(variant, AWork / "out");
}

// ---- random stops ----

struct TContainer {
  const char* Extension;
  const char* Options;
};

// Stops uses these containers in turn.
const TContainer Containers[] = {
    {"mp4", "-c:v libx264 -preset ultrafast -c:a aac"},
    {"mov", "-c:v mpeg4 -c:a pcm_s16le"},
    {"mkv", "-c:v libx264 -preset ultrafast -c:a libvorbis"},
    {"webm", "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis"},
    {"avi", "-c:v mpeg4 -c:a libmp3lame"},
    {"ts", "-c:v mpeg2video -c:a mp2"},
    {"flv", "-c:v flv -c:a libmp3lame -ar 44100"},
};

// For each task, a 30-second test picture and tone are encoded at live speed and stopped after a
// random wait, sometimes after pausing, stepping and resuming first. An output, if there is one,
// must read to its end with packets. A missing final event returns 1 at once, as nothing further
// can be trusted to end.
int Stops(int ACount, uint64_t ASeed, const fs::path& AWork) {
  fs::create_directories(AWork);
  int faults = 0;
  TZIRuvavuv encoder;
  encoder.LoadAVLib("");
  encoder.SetTriggerEventInMainThread(false);
  TBatchWaiter waiter;
  waiter.Attach(encoder);
  std::mt19937_64 random(ASeed);
  for (int i = 0; i < ACount; ++i) {
    const TContainer& c = Containers[i % std::size(Containers)];
    const fs::path out = AWork / ("stop" + std::to_string(i) + "." + c.Extension);
    // -re reads the sources at their own rate, so the random waits stop the encoding partway
    // through.
    const int task = encoder.AddTask("testsrc=size=320x240:rate=25:duration=30", "-f lavfi -re");
    encoder.AddInput(task, "sine=frequency=440:sample_rate=44100:duration=30", "-f lavfi -re");
    if (encoder.SetOutput(task, out.string(), std::string(c.Options) + " -y") < 0) {
      std::printf("FAULT: %s: %s\n", out.c_str(), encoder.LastErrMsg().c_str());
      ++faults;
      encoder.ClearTasks();
      continue;
    }
    // 0 to 1499 ms; a stop near 0 may leave no output at all.
    const auto wait = std::chrono::milliseconds(random() % 1500);
    const bool pause = random() % 3 == 0;
    encoder.Start(1);
    std::this_thread::sleep_for(wait);
    std::string how = "stopped after " + std::to_string(wait.count()) + " ms";
    if (pause) {
      encoder.Pause();
      const int steps = static_cast<int>(random() % 4);
      for (int s = 0; s < steps; ++s) {
        encoder.Step();
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
      if (random() % 2 == 0) {
        encoder.Resume();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        how += ", paused, " + std::to_string(steps) + " steps, resumed";
      } else {
        how += ", paused, " + std::to_string(steps) + " steps";
      }
    }
    encoder.Stop(true);
    if (!waiter.Wait(60s)) {
      std::printf("FAULT: %s: no final event (%s)\n", out.c_str(), how.c_str());
      return 1;
    }
    for (const TTerminateInfo& t : waiter.Take())
      if (t.TaskIndex >= 0 && t.Exception) {
        std::printf("FAULT: %s: task failed: %s (%s)\n", out.c_str(), t.ExceptionMsg.c_str(),
                    how.c_str());
        ++faults;
      }
    encoder.ClearTasks();
    // A missing output is reported but not counted, since a very early stop may write nothing.
    if (!fs::exists(out)) {
      std::printf("%s: no output (%s)\n", out.filename().c_str(), how.c_str());
      continue;
    }
    const TProbedFile probed = ProbeMedia(out.string());
    int64_t packets = 0;
    for (const TProbedStream& s : probed.Streams)
      packets += s.Packets;
    if (!probed.Error.empty() || packets == 0) {
      std::printf("FAULT: %s does not decode to its end: %s (%s)\n", out.c_str(),
                  probed.Error.empty() ? "no packets" : probed.Error.c_str(), how.c_str());
      ++faults;
      continue;
    }
    std::printf("%s: %lld packets, %.2f s (%s)\n", out.filename().c_str(),
                static_cast<long long>(packets), probed.Duration, how.c_str());
    // Only good outputs are removed; faulty ones stay in the work folder.
    fs::remove(out);
  }
  std::printf("stops: %d tasks, %d faults\n", ACount, faults);
  return faults == 0 ? 0 : 1;
}

// ---- random run-control sequences ----

int Sequences(int ACount, uint64_t ASeed, const fs::path& AWork) {
  fs::create_directories(AWork);
  int faults = 0;
  TZIRuvavuv encoder;
  encoder.LoadAVLib("");
  encoder.SetTriggerEventInMainThread(false);
  TBatchWaiter waiter;
  waiter.Attach(encoder);
  std::atomic<int> running{0};
  for (int seq = 0; seq < ACount; ++seq) {
    std::mt19937_64 random(ASeed * 1000003 + static_cast<uint64_t>(seq));
    const int workers = 2 + static_cast<int>(random() % 3);
    std::string log =
        "sequence " + std::to_string(seq) + " (" + std::to_string(workers) + " workers):";
    int batchTasks = -1; // tasks of the running batch, -1 when none runs
    // With AWait it resumes and stops, waits up to 60 s and returns false only if no final event
    // came; without it, it checks only a batch that has already ended and returns true either way.
    auto endBatch = [&](bool AWait) {
      if (batchTasks < 0)
        return true;
      if (AWait) {
        encoder.Resume();
        encoder.Stop(true);
      }
      if (!waiter.Wait(AWait ? 60s : 0s))
        return !AWait;
      if (AWait) // an event after the final one would arrive now
        std::this_thread::sleep_for(5ms);
      const std::vector<TTerminateInfo> seen = waiter.Take();
      std::vector<int> count(static_cast<size_t>(batchTasks), 0);
      // For example a batch of 2 must report 0 and 1 once each, in either order, then -1 last:
      // three events in all.
      bool ok = !seen.empty() && seen.back().TaskIndex == -1 &&
                static_cast<int>(seen.size()) == batchTasks + 1;
      for (size_t i = 0; ok && i + 1 < seen.size(); ++i) {
        if (seen[i].TaskIndex < 0 || seen[i].TaskIndex >= batchTasks)
          ok = false;
        else
          ++count[static_cast<size_t>(seen[i].TaskIndex)];
      }
      ok = ok && std::all_of(count.begin(), count.end(), [](int n) { return n == 1; });
      if (!ok) {
        std::string events;
        for (const TTerminateInfo& t : seen)
          events += " " + std::to_string(t.TaskIndex);
        std::printf("FAULT: %s\n  events of a batch of %d tasks:%s\n", log.c_str(), batchTasks,
                    events.c_str());
        ++faults;
      }
      batchTasks = -1;
      return true;
    };
    const int ops = 6 + static_cast<int>(random() % 14);
    for (int op = 0; op < ops; ++op) {
      endBatch(false); // a batch that ended by itself is checked here
      try {
        switch (random() % 9) {
        case 0:
        case 1: { // add a task, some taking real time
          const int frames = 3 + static_cast<int>(random() % 40);
          const bool realTime = random() % 2 == 0;
          const int task = encoder.AddTask("testsrc=size=64x48:rate=25:duration=" +
                                               std::to_string(frames / 25.0),
                                           realTime ? "-f lavfi -re" : "-f lavfi");
          // About one task in six is left without an output.
          if (task >= 0 && random() % 6 != 0)
            encoder.SetOutput(task, (AWork / ("s" + std::to_string(task) + ".mkv")).string(),
                              "-c:v mpeg4 -y");
          log += " add";
          break;
        }
        case 2:
          log += " start";
          // Start is called only when no batch is running; batchTasks keeps the task count it
          // started with.
          if (batchTasks < 0 && !encoder.Working()) {
            batchTasks = encoder.TasksCount();
            encoder.Start(workers);
          }
          break;
        case 3:
          log += " pause";
          encoder.Pause();
          break;
        case 4:
          log += " resume";
          encoder.Resume();
          break;
        case 5:
          log += " step";
          encoder.Step();
          break;
        case 6: {
          const bool wait = random() % 2 == 0;
          log += wait ? " stop(wait)" : " stop";
          encoder.Stop(wait);
          break;
        }
        case 7:
          log += " remove";
          if (encoder.TasksCount() > 0)
            encoder.RemoveTask(static_cast<int>(random() % encoder.TasksCount()));
          break;
        default:
          log += " clear";
          encoder.ClearTasks();
          break;
        }
      } catch (const Exception&) {
        log += "(refused)";
      }
      // Random gaps of up to 59 ms let the batch threads reach varied states between calls.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    }
    if (!endBatch(true)) {
      std::printf("HANG: %s: the batch did not end after Stop(true)\n", log.c_str());
      return 1;
    }
    // ClearTasks after the final event must not throw; a throw here counts as a fault, unlike
    // during the sequence.
    encoder.Resume();
    try {
      encoder.ClearTasks();
    } catch (const Exception& e) {
      std::printf("FAULT: %s: %s after the final event\n", log.c_str(), e.what());
      ++faults;
    }
  }
  (void)running;
  std::printf("sequences: %d run, %d faults\n", ACount, faults);
  return faults == 0 ? 0 : 1;
}

// ---- soak of the command-line batch ----

struct TProcessCounts {
  long RssKb = 0;
  long HeapKb = 0; // allocated and not freed
  int Descriptors = 0;
  int Threads = 0;
};

TProcessCounts CountProcess() {
  TProcessCounts counts;
  // uordblks is the byte count malloc has handed out and not had back, turned into kB.
  counts.HeapKb = static_cast<long>(mallinfo2().uordblks / 1024);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at 0 tests the line's prefix; strtol skips the spaces after the label.
    if (line.rfind("VmRSS:", 0) == 0)
      counts.RssKb = std::strtol(line.c_str() + 6, nullptr, 10);
    else if (line.rfind("Threads:", 0) == 0)
      counts.Threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  // One entry per open descriptor; the directory being read is itself open in both counts, so they
  // compare evenly.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++counts.Descriptors;
  }
  return counts;
}

// Runs ACount generated tasks through RunBatch with two jobs, as a warm-up batch and then the
// rest, and compares process counts. Resident memory may grow by less than AGrowthLimitKb after
// the warm-up, and descriptors and threads must be back at their starting numbers.
int Soak(int ACount, const fs::path& AWork, long AGrowthLimitKb) {
  fs::create_directories(AWork);
  // The program's own run: its logger, its console, the batch with two at once.
  TZERararu logger;
  logger.SetActive(true);
  logger.SetLogLevel(llError);
  logger.SetSynchronous(true);
  logger.SetTriggerEventInMainThread(false);
  logger.InstallAVLogCallback();
  // The batch's own lines and summary would drown the figures.
  FILE* quiet = std::fopen("/dev/null", "w");
  TConsole console(TProgressMode::None, quiet, quiet);
  auto batch = [&](int AFirst, int ACountInBatch) {
    TCliOptions options;
    options.Jobs = 2;
    options.Progress = TProgressMode::None;
    for (int i = AFirst; i < AFirst + ACountInBatch; ++i) {
      TTaskSpec task;
      // Every third task writes audio to .ogg, the others video to .mkv.
      const bool audio = i % 3 == 0;
      task.Inputs.push_back(
          {audio ? "sine=duration=0.5" : "testsrc=size=96x72:duration=0.4", {"-f", "lavfi"}});
      task.Outputs.push_back(
          // A name is written by one task of a part (32 tasks) at a time.
          {(AWork / ("soak" + std::to_string(i % 64) + (audio ? ".ogg" : ".mkv"))).string(),
           audio ? std::vector<std::string>{"-c:a", "libvorbis", "-y"}
                 : std::vector<std::string>{"-c:v", "mpeg4", "-y"}});
      task.Origin = "soak";
      options.Tasks.push_back(std::move(task));
    }
    return RunBatch(options, console);
  };
  const TProcessCounts start = CountProcess();
  // Short runs (the one CTest makes) measure growth after their first third.
  const int warmUp = ACount >= 100 ? 50 : ACount / 3;
  int status = batch(0, warmUp);
  const TProcessCounts afterWarmUp = CountProcess();
  // The rest runs only if the warm-up batch succeeded.
  if (ACount > warmUp && status == ExitOk)
    status = batch(warmUp, ACount - warmUp);
  // Threads that delivered the last events may still be on their way out; on a loaded machine
  // that takes a moment.
  TProcessCounts end = CountProcess();
  // Waits up to 250 × 20 ms = 5 s for the thread and descriptor counts to return.
  for (int i = 0; i < 250 && (end.Threads != start.Threads || end.Descriptors != start.Descriptors);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    end = CountProcess();
  }
  std::fclose(quiet);
  // Growth is measured from after the warm-up, so what the first runs set up is not counted.
  const long growth = end.RssKb - afterWarmUp.RssKb;
  std::printf("soak: %d tasks; resident %ld kB at start, %ld kB after %d, %ld kB at the end "
              "(growth %ld kB); heap in use %ld kB -> %ld kB -> %ld kB; descriptors %d -> %d; "
              "threads %d -> "
              "%d\n",
              ACount, start.RssKb, afterWarmUp.RssKb, warmUp, end.RssKb, growth, start.HeapKb,
              afterWarmUp.HeapKb, end.HeapKb, start.Descriptors, end.Descriptors, start.Threads,
              end.Threads);
  int faults = 0;
  if (status != ExitOk) {
    std::printf("FAULT: the batch ended with status %d\n", status);
    ++faults;
  }
  if (growth >= AGrowthLimitKb) {
    std::printf("FAULT: resident memory grew by %ld kB\n", growth);
    ++faults;
  }
  if (end.Descriptors != start.Descriptors) {
    std::printf("FAULT: %d descriptors open at the start, %d at the end\n", start.Descriptors,
                end.Descriptors);
    ++faults;
  }
  if (end.Threads != start.Threads) {
    std::printf("FAULT: %d threads at the start, %d at the end\n", start.Threads, end.Threads);
    ++faults;
  }
  return faults == 0 ? 0 : 1;
}

// A file the fault runs left: it must read to its end without an error.
int Probe(const fs::path& AFile) {
  const TProbedFile probed = ProbeMedia(AFile.string());
  int64_t packets = 0;
  for (const TProbedStream& s : probed.Streams)
    packets += s.Packets;
  std::printf("%s: %s, %lld packets\n", AFile.c_str(),
              probed.Error.empty() ? "reads to its end" : probed.Error.c_str(),
              static_cast<long long>(packets));
  // Needs both no error and at least one packet to return 0.
  return probed.Error.empty() && packets > 0 ? 0 : 1;
}

// A TCP peer that accepts one client and never reads: prints its address, then waits until its
// standard input closes.
int SilentServer() {
  TLoopbackServer server;
  std::printf("%s\n", server.Url().c_str());
  std::fflush(stdout);
  char c;
  // Returns once standard input reaches its end or a read fails.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: stress_tool seeds DIR\n"
                       "       stress_tool mutate-run SEEDDIR SEED INDEX WORKDIR\n"
                       "       stress_tool run FILE WORKDIR\n"
                       "       stress_tool stops N SEED WORKDIR\n"
                       "       stress_tool sequences N SEED WORKDIR\n"
                       "       stress_tool soak N WORKDIR [GROWTH_LIMIT_KB]\n"
                       "       stress_tool probe FILE\n"
                       "       stress_tool silent-server\n");
  return 2;
}

uint64_t Number(const char* AText) {
  // Unchecked: text that is not a number gives 0.
  return std::strtoull(AText, nullptr, 10);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return Usage();
  const std::string command = argv[1];
  // Quiet unless asked: mutated media make the libraries complain on every run.
  const char* level = std::getenv("STRESS_LOG_LEVEL");
  std::unique_ptr<TZERararu> logger;
  // soak makes its own logger at error level, so none is made here for it; otherwise the level is
  // llFatal unless STRESS_LOG_LEVEL gives a TLogLevel number.
  if (command != "soak")
    logger = MakeLogger(level ? static_cast<TLogLevel>(std::atoi(level)) : llFatal);
  // The libraries are loaded before anything calls them (the seeds are written directly).
  TZIRuvavuv loader;
  if (!loader.LoadAVLib("")) {
    std::fprintf(stderr, "the media libraries cannot be loaded: %s\n", loader.LastErrMsg().c_str());
    return 2;
  }
  // The log callback is installed only once the libraries have loaded.
  if (logger)
    logger->InstallAVLogCallback();
  if (command == "seeds" && argc == 3)
    return MakeSeeds(argv[2]);
  if (command == "mutate-run" && argc == 6)
    return MutateRun(argv[2], Number(argv[3]), Number(argv[4]), argv[5]);
  if (command == "run" && argc == 4)
    return RunFile(argv[2], argv[3]);
  if (command == "stops" && argc == 5)
    return Stops(static_cast<int>(Number(argv[2])), Number(argv[3]), argv[4]);
  if (command == "sequences" && argc == 5)
    return Sequences(static_cast<int>(Number(argv[2])), Number(argv[3]), argv[4]);
  if (command == "soak" && (argc == 4 || argc == 5))
    return Soak(static_cast<int>(Number(argv[2])), argv[3],
                argc == 5 ? static_cast<long>(Number(argv[4])) : 5 * 1024);
  if (command == "probe" && argc == 3)
    return Probe(argv[2]);
  if (command == "silent-server" && argc == 2)
    return SilentServer();
  // A known command with the wrong number of arguments also ends here, printing usage and
  // returning 2.
  return Usage();
}
