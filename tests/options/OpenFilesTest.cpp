// Opening inputs and outputs from option strings: what is stored, which streams and encoders are
// chosen, and the errors.
#include "engine/TaskTestSupport.h"

#include <fstream>

extern "C" {
#include <libavutil/display.h>
}

namespace {

// AV_TIME_BASE units are microseconds, so Second is 1000000 and the tables below are written in
// it.
constexpr int64_t Second = AV_TIME_BASE;

// Runs AOpen and returns the fatal message it raised, or "" when it returned normally.
template <typename F> std::string FatalOf(F AOpen) {
  // Only FFmpegException is caught; any other exception still propagates and fails the test.
  try {
    AOpen();
  } catch (const FFmpegException& e) {
    return e.what();
  }
  return "";
}

} // namespace

class OpenFilesTest : public TaskTest {
protected:
  // Four streams of different sizes and channel counts: 320x180 and 160x90 video, stereo and 5.1.
  const std::string& MultiStream() {
    // Built once per fixture instance and cached in FMulti. The maps keep input order, so stream
    // 0:0 is 160x90, 0:1 is 320x180, 0:2 is stereo and 0:3 is 5.1; the selection tests depend on
    // this.
    if (FMulti.empty())
      FMulti = Make("multi.mkv",
                    {{"-f lavfi", "testsrc=size=160x90:rate=25:duration=1"},
                     {"-f lavfi", "testsrc=size=320x180:rate=25:duration=1"},
                     {"-f lavfi", "anullsrc=channel_layout=stereo:sample_rate=44100"},
                     {"-f lavfi", "anullsrc=channel_layout=5.1:sample_rate=48000"}},
                    "-t 1 -map 0:v -map 1:v -map 2:a -map 3:a -c:v mpeg4 -c:a aac");
    return FMulti;
  }
  // Indexes straight into the engine's vectors with no bounds check, so callers must open enough
  // files first.
  const TInputFile& In(int AIndex) { return *Engine->Finput_files[AIndex]; }
  const TOutputStream& Out(int AIndex) { return *Engine->Foutput_streams[AIndex]; }
  // Describes each output stream by the input stream it was fed from, as "file:stream", in output
  // order, so it can be compared with the tables below.
  std::vector<std::string> OutputStreams() {
    std::vector<std::string> list;
    for (const auto& ost : Engine->Foutput_streams)
      list.push_back(Format("%d:%d", Engine->Finput_streams[ost->source_index]->file_index,
                            Engine->Finput_streams[ost->source_index]->st->index));
    return list;
  }

  std::string FMulti;
};

TEST_F(OpenFilesTest, InputTimesAreStored) {
  const std::string clip = MakeClip("clip.mkv", 3);
  const struct {
    const char* Options;
    int64_t Start;
    int64_t Recording;
    int64_t InputDuration;
  } cases[] = {
      {"-ss 1 -t 0.5", 1 * Second, Second / 2, Second / 2},
      {"-ss 1 -to 2", 1 * Second, 1 * Second, 1 * Second},
      {"-TimeStart 1.5 -TimeLength 1", 3 * Second / 2, 1 * Second, 1 * Second},
      {"-sseof -1", 2 * Second, INT64_MAX, 1 * Second},
      {"", AV_NOPTS_VALUE, INT64_MAX, 3 * Second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    // A fresh engine for each case, with option definitions loaded before OpenInput, so no earlier
    // file's times leak in.
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_EQ(OpenInput(task, c.Options, clip), 0) << task.LastErrMsg();
    EXPECT_EQ(task.Finput_files[0]->start_time, c.Start);
    EXPECT_EQ(task.Finput_files[0]->recording_time, c.Recording);
    // The measured duration only has to fall within Second / 20, that is 50 ms.
    EXPECT_NEAR(static_cast<double>(task.FInputDuration), static_cast<double>(c.InputDuration),
                Second / 20);
  }
}

TEST_F(OpenFilesTest, InputErrorsLeaveNothingBehind) {
  const std::string clip = MakeClip("clip.mkv", 1);
  const struct {
    const char* Options;
    std::string Name;
    int Code;
    std::string Message;
  } cases[] = {
      {"-ss 2 -to 1", clip, AVERROR(EINVAL), "-to value smaller than -ss; aborting."},
      {"-sseof 1", clip, AVERROR(EINVAL), "-sseof value must be negative; aborting"},
      {"-f nosuchformat", clip, AVERROR(EINVAL), "Unknown input format: \"nosuchformat\""},
      {"", Path("missing.mkv"), AVERROR(ENOENT),
       Path("missing.mkv") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    TWatchedEngine task;
    task.InitOptionDefs();
    EXPECT_EQ(OpenInput(task, c.Options, c.Name), c.Code);
    EXPECT_EQ(task.LastErrMsg(), c.Message);
    // A failed open must not leave a partly registered input file.
    EXPECT_EQ(task.nb_input_files(), 0);
  }
  // These go through the fixture's own Engine, whose counts are checked right after.
  EXPECT_EQ(FatalOf([&] { Input("-c:v nosuchcodec", clip); }), "Unknown decoder \"nosuchcodec\"");
  // aac names an audio decoder, so forcing it on video is refused as the wrong type rather than as
  // unknown.
  EXPECT_EQ(FatalOf([&] { Input("-c:v aac", clip); }), "Invalid decoder type \"aac\"");
  EXPECT_EQ(Engine->nb_input_files(), 0);
  EXPECT_EQ(Engine->nb_input_streams(), 0) << "no stream records are left over";
}

TEST_F(OpenFilesTest, InputStreamOptions) {
  // -an discards both audio streams; discard:v:1 targets the second video stream, which is input
  // stream 1.
  ASSERT_EQ(Input("-an -discard:v:1 nokey", MultiStream()), 0) << Engine->LastErrMsg();
  ASSERT_EQ(Engine->nb_input_streams(), 4);
  EXPECT_EQ(Engine->Finput_streams[0]->user_set_discard, AVDISCARD_NONE);
  EXPECT_EQ(Engine->Finput_streams[1]->user_set_discard, AVDISCARD_NONKEY);
  EXPECT_EQ(Engine->Finput_streams[2]->user_set_discard, AVDISCARD_ALL);
  EXPECT_EQ(Engine->Finput_streams[3]->user_set_discard, AVDISCARD_ALL);

  // Raw audio has no layout: a mono one is guessed, unless guessing is limited to 0 channels.
  {
    // 16000 zero bytes are 8000 signed 16-bit mono samples, one second at 8000 Hz.
    std::ofstream raw(Path("tone.raw"), std::ios::binary);
    raw << std::string(16000, '\0');
  }
  TWatchedEngine guess;
  guess.InitOptionDefs();
  ASSERT_EQ(OpenInput(guess, "-f s16le -ar 8000 -ac 1", Path("tone.raw")), 0) << guess.LastErrMsg();
  // A guessed layout shows up as native order, and the info line is logged.
  EXPECT_EQ(guess.Finput_streams[0]->dec_ctx->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
  EXPECT_NE(Find("Guessed Channel Layout for Input Stream #0.0 : mono"), nullptr);
  TWatchedEngine noGuess;
  noGuess.InitOptionDefs();
  ASSERT_EQ(OpenInput(noGuess, "-f s16le -ar 8000 -ac 1 -guess_layout_max 0", Path("tone.raw")), 0);
  // With guess_layout_max 0 no guess is made, so the order stays unspecified.
  EXPECT_EQ(noGuess.Finput_streams[0]->dec_ctx->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
}

TEST_F(OpenFilesTest, AutomaticStreamSelection) {
  const struct {
    const char* Options;
    std::vector<std::string> Streams;
  } cases[] = {
      {"", {"0:1", "0:3"}}, // the largest picture, the most channels
      {"-vn", {"0:3"}},
      {"-an -sn", {"0:1"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    // Resetting Engine for each case keeps earlier outputs out of OutputStreams; n gives every
    // output its own file name.
    Engine.reset(new TWatchedEngine);
    Engine->InitOptionDefs();
    ASSERT_EQ(Input("", MultiStream()), 0);
    ASSERT_EQ(Output(c.Options, "auto" + std::to_string(n++) + ".mp4"), 0) << Engine->LastErrMsg();
    EXPECT_EQ(OutputStreams(), c.Streams);
  }
}

TEST_F(OpenFilesTest, ExplicitMaps) {
  const struct {
    const char* Options;
    std::vector<std::string> Streams;
  } cases[] = {
      {"-map 0:a:1 -map 0:v", {"0:3", "0:0", "0:1"}},
      {"-map 0:a -map -0:a:1", {"0:2"}},
      {"-map 0:v:0 -map 0:s?", {"0:0"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    Engine.reset(new TWatchedEngine);
    Engine->InitOptionDefs();
    ASSERT_EQ(Input("", MultiStream()), 0);
    // Encoders are fixed so that the streams chosen, not the encoders the container would pick,
    // decide the result.
    ASSERT_EQ(Output(std::string("-c:v mpeg4 -c:a aac ") + c.Options,
                     "map" + std::to_string(n++) + ".mkv"),
              0)
        << Engine->LastErrMsg();
    EXPECT_EQ(OutputStreams(), c.Streams);
  }
  EXPECT_NE(Find("Stream map \"0:s?\" matches no streams; ignoring."), nullptr);
}

TEST_F(OpenFilesTest, OutputErrors) {
  const std::string clip = MakeClip("clip.mkv", 1);
  const struct {
    const char* Options;
    const char* Fatal;
  } cases[] = {
      {"-map 0:s", "Stream map \"0:s\" matches no streams.\r\nTo ignore this, add a trailing "
                   "\"?\" to the map."},
      {"-c:v copy -vf scale=32:24",
       "Filtergraph \"scale=32:24\" was defined for video output stream 0:0 but codec copy was "
       "selected.\r\nFiltering and streamcopy cannot be used together."},
      {"-r 25 -fpsmax 30", "Only one of -fpsmax and -r can be set for a stream."},
      {"-c:v nosuchencoder", "Unknown encoder \"nosuchencoder\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_EQ(OpenInput(task, "", clip), 0);
    EXPECT_EQ(FatalOf([&] { OpenOutput(task, c.Options, Path("bad.mkv")); }), c.Fatal);
    EXPECT_EQ(task.LastErrMsg(), c.Fatal);
  }

  // Errors reported as codes undo the output and leave no file.
  TWatchedEngine task;
  task.InitOptionDefs();
  ASSERT_EQ(OpenInput(task, "", clip), 0);
  const std::string unwritable = Path("no/such/folder/out.mp4");
  EXPECT_EQ(OpenOutput(task, "", unwritable), -1);
  EXPECT_EQ(task.LastErrMsg(), unwritable + ": No such file or directory");
  EXPECT_EQ(OpenOutput(task, "-metadata title", Path("meta.mkv")), -1);
  EXPECT_EQ(task.LastErrMsg(), "No \"=\" character in metadata string title.");
  EXPECT_FALSE(std::filesystem::exists(Path("meta.mkv"))) << "no 0-byte file is left behind";
  // skip_frame is a decoder option, so giving it to an output is refused.
  EXPECT_EQ(OpenOutput(task, "-c:v mpeg4 -skip_frame nokey", Path("skip.mkv")), -1);
  EXPECT_EQ(task.LastErrMsg(), "Codec AVOption skip_frame (skip decoding for the selected frames) "
                               "specified for output file #0 (" +
                                   Path("skip.mkv") + ") is not an encoding option.");
  EXPECT_EQ(task.nb_output_files(), 0);
  EXPECT_EQ(task.nb_output_streams(), 0);
  EXPECT_EQ(task.nb_filtergraphs(), 0);

  // An encoder option on an input is refused the same way.
  TWatchedEngine input;
  input.InitOptionDefs();
  // The reverse check for inputs returns EINVAL with the option's description in the message.
  EXPECT_EQ(OpenInput(input, "-g 12", clip), AVERROR(EINVAL));
  EXPECT_EQ(input.LastErrMsg(), "Codec AVOption g (set the group of picture (GOP) size) specified "
                                "for input file #0 (" +
                                    clip + ") is not a decoding option.");
}

TEST_F(OpenFilesTest, DurationsMetadataAndAttachments) {
  const std::string clip = MakeClip("clip.mkv", 1);
  {
    std::ofstream font(Path("cover.bin"), std::ios::binary);
    font << "not really a font";
  }
  ASSERT_EQ(Input("", clip), 0);
  // -metadata:s:v:0 tags the first video stream, while -metadata:s:t applies to attachment streams
  // such as the one added by -attach.
  ASSERT_EQ(Output("-c:v mpeg4 -t 20 -metadata title=X -metadata:s:v:0 language=eng "
                   "-attach " +
                       Path("cover.bin") + " -metadata:s:t mimetype=application/x-font",
                   "tagged.mkv"),
            0)
      << Engine->LastErrMsg();
  const TOutputFile& of = *Engine->Foutput_files[0];
  EXPECT_EQ(of.recording_time, 20 * Second);
  // -t 20 on a one-second clip still sets both the recording time and the container duration to 20
  // s.
  EXPECT_EQ(of.ctx->duration, 20 * Second);
  EXPECT_STREQ(av_dict_get(of.ctx->metadata, "title", nullptr, 0)->value, "X");
  ASSERT_EQ(of.ctx->nb_streams, 2u);
  EXPECT_STREQ(av_dict_get(of.ctx->streams[0]->metadata, "language", nullptr, 0)->value, "eng");
  const AVStream* attachment = of.ctx->streams[1];
  EXPECT_EQ(attachment->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
  // The attachment's filename tag is the bare file name, without folders.
  EXPECT_STREQ(av_dict_get(attachment->metadata, "filename", nullptr, 0)->value, "cover.bin");
  // The attached file's bytes become the stream's extradata; "not really a font" is 17 bytes.
  EXPECT_EQ(attachment->codecpar->extradata_size, 17);

  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  const TProbedFile f = ProbeMedia(Path("tagged.mkv"));
  EXPECT_EQ(f.Metadata.at("title"), "X");
  EXPECT_EQ(f.Count(AVMEDIA_TYPE_ATTACHMENT), 1);

  // Dumping the attachment where nothing can be written says so.
  TWatchedEngine reader;
  reader.InitOptionDefs();
  // Writes to /dev/full fail with ENOSPC. The open still returns 0 and only the message is
  // recorded.
  ASSERT_EQ(OpenInput(reader, "-y -dump_attachment:t /dev/full", Path("tagged.mkv")), 0);
  EXPECT_EQ(reader.LastErrMsg(), "Error writing attachment to /dev/full: No space left on device");
}

TEST_F(OpenFilesTest, RotationOverrideAndChapters) {
  const std::string clip = MakeClip("clip.mp4", 1);
  {
    std::ofstream meta(Path("chapters.txt"));
    meta << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=one\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=two\n";
  }
  ASSERT_EQ(Input("", clip), 0);
  // Input returns the new file's index, so the metadata file becomes input 1.
  ASSERT_EQ(Input("-f ffmetadata", Path("chapters.txt")), 1) << Engine->LastErrMsg();
  // The rotate tag on a stream-copied video stream is taken as an override rather than plain
  // metadata.
  ASSERT_EQ(Output("-map 0:v -c copy -metadata:s:v rotate=90", "rotated.mp4"), 0)
      << Engine->LastErrMsg();
  EXPECT_EQ(Out(0).rotate_overridden, 1);
  EXPECT_DOUBLE_EQ(Out(0).rotate_override_value, 90);
  // The clip has no chapters, so both chapters come from the metadata file.
  EXPECT_EQ(Engine->Foutput_files[0]->ctx->nb_chapters, 2u)
      << "chapters of the first input that has some";
  ASSERT_TRUE(Run()) << Engine->FatalMessage();

  TWatchedEngine reader;
  reader.InitOptionDefs();
  ASSERT_EQ(OpenInput(reader, "", Path("rotated.mp4")), 0);
  const AVStream* st = reader.Finput_streams[0]->st;
  const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  ASSERT_NE(matrix, nullptr);
  // The override is stored as a clockwise matrix of minus the angle, which reads back
  // counterclockwise as the angle itself.
  EXPECT_NEAR(av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix)), 90, 0.01);
  EXPECT_EQ(reader.Finput_files[0]->ctx->nb_chapters, 2u);
}
