// What --skip-existing takes for a finished output: files written with the libraries, then cut
// short or spoilt the ways a lost worker or a full disk leave them.
#include "OutputCheck.h"

#include "common/MediaFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

std::string Written(const std::string& AName, TMediaSpec ASpec) {
  const std::string path = TestMediaDir() + "/" + AName;
  const std::string error = WriteMediaFile(path, ASpec);
  EXPECT_TRUE(error.empty()) << error;
  return path;
}

std::string CopyCut(const std::string& AFrom, const std::string& AName, double AKeep) {
  const std::string path = TestMediaDir() + "/" + AName;
  std::filesystem::copy_file(AFrom, path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(
      path, static_cast<uintmax_t>(static_cast<double>(std::filesystem::file_size(AFrom)) * AKeep));
  return path;
}

TEST(OutputCheckTest, WholeFilesPassAndDamagedOnesDoNot) {
  TMediaSpec mkv;
  mkv.AudioCodec = "pcm_s16le";
  TMediaSpec mp4;
  mp4.Format = "mp4";
  mp4.MaxBFrames = 2;
  TMediaSpec wav;
  wav.Format = "wav";
  wav.VideoCodec.clear();
  wav.AudioCodec = "pcm_s16le";
  const std::string wholeMkv = Written("whole.mkv", mkv);
  const std::string wholeMp4 = Written("whole.mp4", mp4);
  const std::string wholeWav = Written("whole.wav", wav);
  const std::string text = TestMediaDir() + "/notes.mkv";
  std::ofstream(text) << "not a media file\n";
  const std::string empty = TestMediaDir() + "/empty.mkv";
  std::ofstream{empty};

  struct Case {
    std::string Path;
    TOutputState State;
  };
  const Case cases[] = {
      {wholeMkv, TOutputState::Complete},
      {wholeMp4, TOutputState::Complete},
      {wholeWav, TOutputState::Complete},
      // The header (with the duration) and most clusters, but not the last pictures.
      {CopyCut(wholeMkv, "cut90.mkv", 0.9), TOutputState::Incomplete},
      {CopyCut(wholeMkv, "cut50.mkv", 0.5), TOutputState::Incomplete},
      // The index comes last in MP4.
      {CopyCut(wholeMp4, "cut.mp4", 0.9), TOutputState::Incomplete},
      {CopyCut(wholeWav, "cut.wav", 0.7), TOutputState::Incomplete},
      {text, TOutputState::Incomplete},
      {empty, TOutputState::Incomplete},
  };
  for (const Case& c : cases) {
    const TOutputCheck check = DecodesToEnd(c.Path);
    EXPECT_EQ(check.State, c.State) << c.Path << ": " << check.Reason;
    EXPECT_EQ(check.Reason.empty(), c.State == TOutputState::Complete) << c.Path;
  }
}

TEST(OutputCheckTest, FilesShorterThanTheTaskAreIncomplete) {
  // What a stopped run leaves: whole, and stating its own (short) duration.
  TMediaSpec video;
  video.Duration = 2.0;
  TMediaSpec withAac = video;
  withAac.AudioCodec = "aac";
  withAac.SampleRate = 8000;
  const std::string pictures = Written("two-seconds.mkv", video);
  // Its packets reach 2.176 s: the last AAC frame of 1024 samples (128 ms at 8000 Hz) runs over.
  const std::string sound = Written("two-seconds-aac.mkv", withAac);

  struct Case {
    std::string Path;
    int64_t ExpectedUs;
    TOutputState State;
  };
  const Case cases[] = {
      {pictures, -1, TOutputState::Complete},
      {pictures, 2'000'000, TOutputState::Complete},
      // Within half a picture (40 ms at 25 per second), then past the 2 ms and one picture.
      {pictures, 2'020'000, TOutputState::Complete},
      {pictures, 2'045'000, TOutputState::Incomplete},
      {pictures, 4'000'000, TOutputState::Incomplete},
      // An audio frame longer than a picture sets the slack.
      {sound, 2'270'000, TOutputState::Complete},
      {sound, 2'320'000, TOutputState::Incomplete},
  };
  for (const Case& c : cases) {
    const TOutputCheck check = DecodesToEnd(c.Path, std::string(), c.ExpectedUs);
    EXPECT_EQ(check.State, c.State) << c.Path << " " << c.ExpectedUs << ": " << check.Reason;
  }
  EXPECT_EQ(DecodesToEnd(pictures, std::string(), 4'000'000).Reason,
            "it ends at 2.000 s of the 4.000 s the task converts");
}

TEST(OutputCheckTest, LengthIsKnownUnlessAnOptionCanEndTheOutputEarlier) {
  using TArgs = std::vector<std::string>;
  struct Case {
    TArgs InputOptions;
    TArgs OutputOptions;
    bool Known;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"-ss", "1", "-t", "2", "-f", "lavfi"}, {"-to", "5", "-map", "0:a:1", "-c", "copy"}, true},
      // Names that only begin like the ones that shorten.
      {{"-framerate", "25", "-filter_threads", "2"}, {"-filter_complex_threads", "2"}, true},
      {{}, {"-frames", "10"}, false},
      {{}, {"-frames:v", "10"}, false},
      {{}, {"-vframes", "10"}, false},
      {{}, {"-aframes", "10"}, false},
      {{}, {"-dframes", "10"}, false},
      {{}, {"-fs", "1M"}, false},
      {{}, {"-shortest"}, false},
      {{}, {"-vf", "trim=1"}, false},
      {{}, {"-af", "atrim=0:1"}, false},
      {{}, {"-filter:a:0", "atrim=0:1"}, false},
      {{}, {"-filter_script:v", "trim.txt"}, false},
      // Options of the whole task stand with the first input.
      {{"-filter_complex", "[0:v]trim=1[v]"}, {"-map", "[v]"}, false},
      {{"-filter_complex_script", "graph.txt"}, {}, false},
      {{"-lavfi", "[0:v]trim=1[v]"}, {}, false},
  };
  for (const Case& c : cases) {
    TTaskSpec task;
    task.Inputs = {{"in.mkv", c.InputOptions}};
    task.Outputs = {{"out.mkv", c.OutputOptions}};
    EXPECT_EQ(LengthKnownAhead(task), c.Known)
        << testing::PrintToString(c.InputOptions) << testing::PrintToString(c.OutputOptions);
  }
}

TEST(OutputCheckTest, OnlyRegularFilesAreJudged) {
  TMediaSpec spec;
  spec.Duration = 0.2;
  const std::string whole = Written("judged.mkv", spec);
  struct Case {
    TFileSpec Output;
    TOutputState State;
  };
  const Case cases[] = {
      {{whole, {}}, TOutputState::Complete},
      {{"file:" + whole, {}}, TOutputState::Complete},
      // The named demuxer reads it whatever the extension.
      {{CopyCut(whole, "judged.bin", 1.0), {"-c:v", "mpeg4", "-f", "matroska"}},
       TOutputState::Complete},
      {{TestMediaDir() + "/absent.mkv", {}}, TOutputState::Missing},
      {{"-", {"-f", "matroska"}}, TOutputState::Unchecked},
      {{"pipe:1", {}}, TOutputState::Unchecked},
      {{"udp://127.0.0.1:5000", {"-f", "mpegts"}}, TOutputState::Unchecked},
      {{"/dev/null", {"-f", "null"}}, TOutputState::Unchecked},
      {{TestMediaDir(), {}}, TOutputState::Unchecked},
      {{TestMediaDir() + "/frame%03d.png", {}}, TOutputState::Unchecked},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckOutput(c.Output).State, c.State) << c.Output.FileName;

  // A task is complete only when every output is; the reason names the first that is not.
  TTaskSpec task;
  task.Outputs = {{whole, {}}, {TestMediaDir() + "/absent.mkv", {}}, {"pipe:1", {}}};
  const TOutputCheck check = CheckTaskOutputs(task);
  EXPECT_EQ(check.State, TOutputState::Missing);
  EXPECT_EQ(check.Reason, TestMediaDir() + "/absent.mkv: it does not exist");
  task.Outputs.resize(1);
  EXPECT_EQ(CheckTaskOutputs(task).State, TOutputState::Complete);
}

} // namespace
