// How a task ends when something goes wrong on the way: the task is not finished, its message
// names the first error, and what was written before the failure still plays.
#include "engine/LoopbackServer.h"
#include "engine/TaskTestSupport.h"

#include "common/DamagedMedia.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

// Keeps the first ABytes of a file.
void Truncate(const std::string& APath, size_t ABytes) {
  std::filesystem::resize_file(APath, ABytes);
}

// Makes the audio track of an MP4 unknown to the libraries: the sample entry gets a fourcc no
// codec has, and its decoder configuration box a name nobody reads.
void DamageAudioSampleEntry(const std::string& APath) {
  std::fstream f(APath, std::ios::in | std::ios::out | std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t entry = data.find("mp4a");
  ASSERT_NE(entry, std::string::npos);
  data.replace(entry, 4, "zzzz");
  const size_t config = data.find("esds", entry);
  ASSERT_NE(config, std::string::npos);
  data.replace(config, 4, "xxxx");
  f.seekp(0);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Leaves the audio track of an MOV or MP4 with nothing known of it: its sample entry gets a fourcc
// no codec has, no channels and no rate, and its sample tables hold no sample, so probing reads
// no packet of it (the track stays the default one of its kind).
void EmptyAudioTrack(const std::string& APath) {
  std::fstream f(APath, std::ios::in | std::ios::out | std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t entry = data.find("mp4a");
  ASSERT_NE(entry, std::string::npos);
  const size_t track = data.rfind("trak", entry);
  ASSERT_NE(track, std::string::npos);
  data.replace(entry, 4, "zzzz");
  // Sound sample entry: 6 reserved bytes, data reference, version, revision, vendor, then the
  // channel count (2 bytes), sample size, compression id, packet size and the rate (4 bytes).
  data.replace(entry + 20, 2, std::string(2, '\0'));
  data.replace(entry + 28, 4, std::string(4, '\0'));
  const size_t next = data.find("trak", entry);
  const size_t end = next == std::string::npos ? data.size() : next;
  for (const char* box : {"esds", "wave", "chan"})
    if (const size_t at = data.find(box, entry); at < end)
      data.replace(at, 4, "xxxx");
  // The sample count of each table (after version, flags and, for stsz, the common sample size).
  for (const auto& [box, offset] : {std::pair{"stsz", 12}, {"stco", 8}, {"stsc", 8}, {"stts", 8}})
    if (const size_t at = data.find(box, track); at < end)
      data.replace(at + offset, 4, std::string(4, '\0'));
  f.seekp(0);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// What the ffmpeg program writes for APath through the framemd5 muxer, or its error output.
std::string ProgramFrameSums(const std::string& APath, const std::string& AOutput) {
  const std::string command =
      "ffmpeg -nostdin -v error -y -i '" + APath + "' -f framemd5 '" + AOutput + "' 2>&1";
  std::string errors;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
      errors += buffer;
    if (::pclose(pipe) != 0)
      return "ffmpeg failed: " + errors;
  }
  std::ifstream in(AOutput, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// The engine's record of a task that finished: what went wrong, counted with nothing logged.
TEST_F(TaskTest, TheRecordTellsWhatWentWrongWithNothingLogged) {
  for (size_t i = 0; i < 3; ++i) {
    TearDown();
    SetUp();
    const std::vector<TOutcomeSource> sources = MakeOutcomeSources(Dir.string());
    ASSERT_EQ(sources.size(), 4u);
    const TOutcomeSource& source = sources[i];
    SCOPED_TRACE(source.Name);
    TakeLines(); // the sources' own
    Logger->SetLogLevel(llQuiet);
    ASSERT_GE(Input("", source.Path), 0) << Engine->LastErrMsg();
    ASSERT_GE(Output("-c:v mpeg4", "out.mkv"), 0) << Engine->LastErrMsg();
    EXPECT_TRUE(Run()) << Engine->LastErrMsg();
    const TTaskErrors errors = Engine->Errors();
    EXPECT_EQ(errors.Any(), source.End == TExpectedEnd::WithErrors) << errors.Summary();
    if (source.Path.ends_with("half.mkv")) {
      EXPECT_TRUE(errors.InputEndedEarly);
      EXPECT_EQ(errors.FirstErrorSource, "matroska,webm");
    }
    if (source.Path.ends_with(".ts")) {
      EXPECT_FALSE(errors.InputEndedEarly);
    }
    for (const TLogLine& line : TakeLines())
      EXPECT_EQ(line.Level, llQuiet) << line.Full;
  }
}

// The automatic choice passes by an audio stream nothing is known of (no channels, no packet read
// while probing), as the ffmpeg program does, and converts the rest: the same frames, checksum for
// checksum.
TEST_F(TaskTest, AnAudioStreamNothingIsKnownOfIsNotChosen) {
  const std::string mov = Make("empty_audio.mov",
                               {{"-f lavfi", "testsrc=size=160x120:rate=25:duration=1"},
                                {"-f lavfi", "sine=frequency=440:duration=1"}},
                               "-c:v mpeg4 -c:a aac -f mov");
  EmptyAudioTrack(mov);
  const std::string program = ProgramFrameSums(mov, Path("program.md5"));
  ASSERT_NE(program.find("#media_type 0: video"), std::string::npos) << program;
  ASSERT_GE(Input("", mov), 0) << Engine->LastErrMsg();
  ASSERT_GE(Output("-f framemd5", "ours.md5"), 0) << Engine->LastErrMsg();
  EXPECT_TRUE(Run()) << Engine->LastErrMsg();
  std::ifstream in(Path("ours.md5"), std::ios::binary);
  const std::string ours((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ours, program);
}

// Tasks that fail part-way: the task is not finished, its message is the first error, and the
// output was closed properly, so it decodes up to the failure.
TEST_F(TaskTest, AFailureMidRunEndsTheTaskButTheOutputPlays) {
  const std::string clip = Path("src.ts");
  const struct {
    const char* Name;
    std::string InputOptions, Input, OutputOptions, Output;
    const char* Message;
    int Frames; // decoded pictures expected in the output; -1: no file is left to look at
    bool Fatal;
    const char* FatalMessage;
  } cases[] = {
      {"scale to an impossible size after frame 30", "-f lavfi",
       "testsrc=size=160x120:rate=25:duration=3",
       "-vf scale=w='if(gt(n\\,30)\\,100000\\,160)':h='if(gt(n\\,30)\\,100000\\,120)':eval=frame "
       "-c:v mpeg4",
       Path("scale.mp4"), "Error while decoding stream #0:0", 31, true,
       "Error while decoding stream #0:0"},
      {"muxer rejects damaged packets of a copy", "", clip, "-c copy", Path("copy.mkv"),
       "av_interleaved_write_frame()", 10, false, ""},
      {"output on a full disk", "-f lavfi", "testsrc=size=160x120:rate=25:duration=3",
       "-c:v mpeg4 -f matroska", "/dev/full", "Error writing trailer of /dev/full", -1, true,
       "Error writing trailer of /dev/full: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    if (c.Input == clip) {
      MakeClip("src.ts", 4, true);
      DamageTransportStream(clip, 40);
    }
    ASSERT_GE(Input(c.InputOptions, c.Input), 0) << Engine->LastErrMsg();
    ASSERT_GE(OpenOutput(*Engine, c.OutputOptions, c.Output), 0) << Engine->LastErrMsg();
    EXPECT_FALSE(Run());
    EXPECT_EQ(Engine->FatalException(), c.Fatal) << Engine->FatalMessage();
    EXPECT_TRUE(Engine->LastErrMsg().starts_with(c.Message)) << Engine->LastErrMsg();
    if (c.Fatal) {
      EXPECT_TRUE(Engine->FatalMessage().starts_with(c.FatalMessage)) << Engine->FatalMessage();
    }
    if (c.Frames < 0)
      continue;
    const TProbedFile out = ProbeMedia(c.Output);
    EXPECT_EQ(out.Error, "");
    ASSERT_NE(out.First(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_GE(out.First(AVMEDIA_TYPE_VIDEO)->Frames, c.Frames);
    if (c.Fatal) {
      EXPECT_EQ(out.First(AVMEDIA_TYPE_VIDEO)->Frames, c.Frames);
    }
  }
}

// A network output whose reader stops reading: the write time-out ends the task, and both the
// task's message and the error line say that it timed out.
TEST_F(TaskTest, AWriteTimeOutIsReportedAsSuch) {
  TLoopbackServer server;
  Engine->SetWriteTimeout(300);
  ASSERT_GE(Input("-f lavfi", "testsrc=size=320x240:rate=25:duration=60"), 0);
  ASSERT_GE(OpenOutput(*Engine, "-c:v rawvideo -f nut", server.Url()), 0) << Engine->LastErrMsg();
  EXPECT_FALSE(Run());
  EXPECT_NE(Engine->LastErrMsg().find("connecting/writing timeout"), std::string::npos)
      << Engine->LastErrMsg();
  EXPECT_NE(Engine->FatalMessage().find("connecting/writing timeout"), std::string::npos)
      << Engine->FatalMessage();
  for (const TLogLine& line : TakeLines())
    EXPECT_EQ(line.Text.find("Immediate exit requested"), std::string::npos) << line.Full;
}

// Every picture failed to decode: the task says so, and the output that received no packet (only
// a header) is not left behind. Allowing every frame to fail still leaves an output without data.
TEST_F(TaskTest, NothingDecodedIsAFailureAndLeavesNoOutput) {
  const struct {
    const char* OutputOptions;
    const char* Message;
  } cases[] = {
      {"-c:v mpeg4", "1 of 1 frames failed to decode"},
      {"-c:v mpeg4 -max_error_rate 1", "Nothing was written into output file 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.OutputOptions);
    TearDown();
    SetUp();
    const std::string png = Make("pic.png", {{"-f lavfi", "testsrc=size=160x120:duration=1"}},
                                 "-frames:v 1 -c:v png -update 1");
    ASSERT_TRUE(DamagePng(png));
    ASSERT_GE(Input("", png), 0) << Engine->LastErrMsg();
    ASSERT_GE(Output(c.OutputOptions, "out.mkv"), 0) << Engine->LastErrMsg();
    EXPECT_FALSE(Run());
    EXPECT_FALSE(Engine->FatalException());
    EXPECT_TRUE(Engine->LastErrMsg().starts_with(c.Message)) << Engine->LastErrMsg();
    EXPECT_FALSE(std::filesystem::exists(Path("out.mkv")));
  }
}

// Tasks that fail before their output receives a packet: the message is the cause (the decoder's
// or the muxer's own words, not what failed after it), and no output is left behind.
TEST_F(TaskTest, AFailureBeforeAnyPacketNamesItsCauseAndLeavesNoOutput) {
  const struct {
    const char* Name;
    std::function<std::string()> Input;
    const char* OutputOptions;
    const char* Message;
  } cases[] = {
      {"MP4 cut inside its first picture, decoded",
       [this] {
         const std::string mp4 =
             Make("cut.mp4",
                  {{"-f lavfi", "testsrc2=size=320x240:rate=25:duration=2"},
                   {"-f lavfi", "sine=frequency=440:duration=2"}},
                  "-c:v libx264 -preset veryfast -c:a aac -movflags +faststart");
         std::ifstream in(mp4, std::ios::binary);
         const std::string data((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
         Truncate(mp4, data.find("mdat") + 100);
         return mp4;
       },
       "-c:v mpeg4 -c:a aac -t 3",
       "Error while decoding stream #0:0: Invalid data found when processing input"},
      {"MPEG-TS cut before its first picture, copied",
       [this] {
         const std::string ts = Make("cut.ts",
                                     {{"-f lavfi", "testsrc2=size=320x240:rate=25:duration=2"},
                                      {"-f lavfi", "sine=frequency=440:duration=2"}},
                                     "-c:v libx264 -preset veryfast -c:a aac");
         Truncate(ts, 5 * 188);
         return ts;
       },
       "-c copy", "Could not write header for output file #0"},
      // Automatic selection takes the audio stream of unknown codec, as the ffmpeg program does.
      {"MP4 whose audio codec is unknown",
       [this] {
         const std::string mp4 = Make("unknown.mp4",
                                      {{"-f lavfi", "testsrc=size=160x120:rate=25:duration=2"},
                                       {"-f lavfi", "sine=frequency=440:duration=2"}},
                                      "-c:v mpeg4 -c:a aac -f mp4");
         DamageAudioSampleEntry(mp4);
         return mp4;
       },
       "-c:v mpeg4 -c:a aac -t 3", "Decoder (codec none) not found for input stream #0:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    const std::string input = c.Input();
    ASSERT_GE(Input("", input), 0) << Engine->LastErrMsg();
    ASSERT_GE(Output(c.OutputOptions, "out.mkv"), 0) << Engine->LastErrMsg();
    EXPECT_FALSE(Run());
    EXPECT_TRUE(Engine->LastErrMsg().starts_with(c.Message)) << Engine->LastErrMsg();
    EXPECT_EQ(Engine->LastErrMsg().find("Error marking filters"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Path("out.mkv")));
  }
}
