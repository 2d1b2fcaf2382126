/*
 * Runs whole conversion tasks end to end and checks what the engine wrote. It covers stream copy,
 * transcoding with scaling and resampling, start and duration limits, frame-accurate input seeking
 * in containers without an index, frame-rate conversion, looping, complex filter graphs,
 * frame-count, size and shortest limits, two-pass encoding, the progress file, and a task without
 * outputs. Tests either use the fixture's engine through Input, Output and Run, or build a
 * separate TWatchedEngine per case so every case starts from fresh options. Results are read back
 * with ProbeMedia, ForEachPicture, ReadText and the log searched by Find.
 */
#include "engine/TaskTestSupport.h"

#include <fstream>
#include <sstream>

namespace {

// Reads the whole file as bytes; if the file cannot be opened, nothing is streamed and the result
// is empty.
std::string ReadText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Used as the end-time tolerance: the clips run at 25 fps, so an end time may be off by one
// picture.
constexpr double Frame = 1.0 / 25; // one frame of the generated clips

// The luma plane of a picture, row after row.
std::vector<uint8_t> Luma(const AVFrame* AFrame) {
  // Only width bytes of each row are kept, skipping the linesize padding, so pictures with
  // different strides still compare equal by content.
  std::vector<uint8_t> luma;
  for (int y = 0; y < AFrame->height; ++y)
    luma.insert(luma.end(), AFrame->data[0] + y * AFrame->linesize[0],
                AFrame->data[0] + y * AFrame->linesize[0] + AFrame->width);
  return luma;
}

} // namespace

TEST_F(TaskTest, RemuxCopiesEveryPacket) {
  // 2 s of 25 fps video plus a sine track, so the copy must carry 50 video packets and the audio
  // packets unchanged.
  const std::string src = MakeClip("src.mp4", 2, true);
  ASSERT_GE(Input("", src), 0) << Engine->LastErrMsg();
  ASSERT_GE(Output("-c copy", "copy.mkv"), 0) << Engine->LastErrMsg();
  ASSERT_TRUE(Run()) << Engine->FatalMessage();

  const TProbedFile in = ProbeMedia(src, false);
  const TProbedFile out = ProbeMedia(Path("copy.mkv"));
  ASSERT_EQ(out.Error, "");
  ASSERT_EQ(out.Streams.size(), 2u);
  // The copy keeps stream order, so input and output streams are compared by index.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out.Streams[i].Codec, in.Streams[i].Codec);
    EXPECT_EQ(out.Streams[i].Packets, in.Streams[i].Packets) << i;
  }
  EXPECT_EQ(out.First(AVMEDIA_TYPE_VIDEO)->Frames, 50);
  // Input 0's stream 0 is copied to output stream 0.
  EXPECT_NE(Find("  Stream #0:0 -> #0:0 (copy) (Video)"), nullptr);
}

TEST_F(TaskTest, TranscodesAudioAndVideo) {
  // Video and audio come from two lavfi inputs; the output downscales to 160x120 and resamples to
  // 22050 Hz stereo.
  ASSERT_GE(Input("-f lavfi", "testsrc=size=320x240:rate=25:duration=2"), 0);
  ASSERT_GE(Input("-f lavfi", "sine=frequency=1000:duration=2"), 0);
  ASSERT_GE(Output("-c:v mpeg4 -s 160x120 -c:a aac -ar 22050 -ac 2", "out.mp4"), 0)
      << Engine->LastErrMsg();
  ASSERT_TRUE(Run()) << Engine->FatalMessage();

  const TProbedFile out = ProbeMedia(Path("out.mp4"));
  ASSERT_EQ(out.Error, "");
  const TProbedStream* v = out.First(AVMEDIA_TYPE_VIDEO);
  const TProbedStream* a = out.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->Codec, "mpeg4");
  EXPECT_EQ(v->Width, 160);
  EXPECT_EQ(v->Height, 120);
  EXPECT_EQ(v->Frames, 50);
  // 50 pictures at 25 fps end at 2 s, give or take one picture.
  EXPECT_NEAR(v->EndTime, 2.0, Frame);
  EXPECT_EQ(a->Codec, "aac");
  EXPECT_EQ(a->SampleRate, 22050);
  EXPECT_EQ(a->Channels, 2);
  // Audio gets a 50 ms tolerance, looser than video's one picture of 40 ms.
  EXPECT_NEAR(a->EndTime, 2.0, 0.05);
  // The encoder tag names the codec library that was loaded, as it names itself.
  const unsigned lavc = avcodec_version();
  // Built from avcodec_version() at run time rather than the header macros, so the expected tag
  // follows the library actually loaded.
  const std::string ident = Format("Lavc%u.%u.%u", AV_VERSION_MAJOR(lavc), AV_VERSION_MINOR(lavc),
                                   AV_VERSION_MICRO(lavc));
  EXPECT_EQ(v->Metadata.at("encoder"), ident + " mpeg4");
  EXPECT_NE(Find("  Stream #0:0 -> #0:0 (rawvideo (native) -> mpeg4 (native)) (Video)"), nullptr);
  EXPECT_NE(Find("video:"), nullptr) << "the final statistics";
}

TEST_F(TaskTest, StartAndDurationLimitsOnInputsAndOutputs) {
  const std::string src = MakeClip("src.mp4", 3);
  // Total: what progress reports as the duration the task converts, in ms.
  const struct {
    const char* In;
    const char* Out;
    int Frames;
    int64_t TotalMs;
  } cases[] = {
      {"-ss 1 -t 1", "", 25, 1000}, {"-ss 1", "-t 0.5", 13, 500}, {"", "-ss 0.5 -to 1.5", 25, 1000},
      {"-to 1", "", 25, 1000},      {"-t 1 -to 2", "", 25, 1000}, // -t wins
      {"-sseof -1", "", 25, 1000},  {"", "-ss 2", 25, 1000},      {"-ss 1", "-t 5", 50, 2000},
  };
  int n = 0;
  // For example, "-ss 1" in and "-t 0.5" out gives half a second: 12.5 frames at 25 fps, expected
  // as 13. "-ss 1" with "-t 5" runs past the 3 s clip's end, leaving 2 s, or 50 frames.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.In) + " | " + c.Out);
    // A fresh engine per row, so no option or state of an earlier cut carries over.
    TWatchedEngine task;
    task.InitOptionDefs();
    int64_t total = 0;
    // The last argument of the final progress call is kept. It is compared below with TotalMs*1000
    // within 50000, that is, in microseconds within 50 ms.
    task.OnProgress = [&](TObject*, int, int, int, float, float, int64_t, int64_t, int64_t ATotal) {
      total = ATotal;
    };
    ASSERT_GE(OpenInput(task, c.In, src), 0) << task.LastErrMsg();
    // A numbered file per row, so no output overwrites another.
    const std::string out = Path("cut" + std::to_string(n++) + ".mkv");
    ASSERT_GE(OpenOutput(task, std::string("-c:v mpeg4 ") + c.Out, out), 0) << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
    const TProbedFile f = ProbeMedia(out);
    EXPECT_NEAR(static_cast<double>(f.First(AVMEDIA_TYPE_VIDEO)->Frames), c.Frames, 1);
    EXPECT_NEAR(static_cast<double>(total), c.TotalMs * 1000.0, 50000);
  }
  // Logged by the "-t 1 -to 2" row; the per-row engines' lines reach the log that Find searches.
  EXPECT_NE(Find("-t and -to cannot be used together; using -t."), nullptr);
}

// A copy with copied timestamps from a container that does not start at zero (MPEG-TS starts at
// 1.4 s): the input's -t counts from its -ss plus that start, unless -start_at_zero.
TEST_F(TaskTest, CopiedTimestampsCountTheInputDurationFromTheContainerStart) {
  const std::string src = MakeClip("src.ts", 6);
  // Either way 2 s of 25 fps video is kept, about 50 packets; ±1 allows one packet at a cut edge.
  for (const char* options : {"-copyts -ss 1 -t 2", "-copyts -start_at_zero -ss 1 -t 2"}) {
    SCOPED_TRACE(options);
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_GE(OpenInput(task, options, src), 0) << task.LastErrMsg();
    const std::string out = Path("copy.mkv");
    // -y lets the second option set overwrite the first one's copy.mkv.
    ASSERT_GE(OpenOutput(task, "-c copy -y", out), 0) << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
    const TProbedFile f = ProbeMedia(out, false);
    EXPECT_NEAR(static_cast<double>(f.First(AVMEDIA_TYPE_VIDEO)->Packets), 50, 1);
  }
}

// Containers without an index, whose own seek stops after the key frame the start needs: an input
// -ss in the middle of a key interval still gives the picture asked for first.
TEST_F(TaskTest, AnInputStartIsThePictureAskedForInContainersWithoutAnIndex) {
  const struct {
    const char* Name;
    const char* Codec;
  } cases[] = {{"src.ts", "libx264"}, {"src.m2ts", "libx264"}, {"src.mpg", "mpeg2video"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Key frames at 0, 2 and 4 s; the start, 3.28 s, is picture 82.
    const std::string src = Make(c.Name, {{"-f lavfi", "testsrc=size=160x120:rate=25:duration=6"}},
                                 std::string("-c:v ") + c.Codec + " -g 50 -bf 2 -y");
    std::vector<std::vector<uint8_t>> source;
    // The reference: every source picture decoded once, 6 s at 25 fps giving 150.
    ASSERT_TRUE(
        ForEachPicture(src, [&](const AVFrame* AFrame) { source.push_back(Luma(AFrame)); }));
    ASSERT_EQ(source.size(), 150u);
    TWatchedEngine task;
    task.InitOptionDefs();
    // 3.28 s times 25 fps is picture 82, and 0.4 s is 10 pictures, so got[i] must equal
    // source[82+i].
    ASSERT_GE(OpenInput(task, "-ss 3.28 -t 0.4", src), 0) << task.LastErrMsg();
    const std::string out = Path("cut.mkv");
    // ffv1 is lossless, so the output luma must match the decoded input luma byte for byte.
    ASSERT_GE(OpenOutput(task, "-c:v ffv1 -y", out), 0) << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(ForEachPicture(out, [&](const AVFrame* AFrame) { got.push_back(Luma(AFrame)); }));
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i] == source[82 + i]) << "picture " << i;
  }
}

TEST_F(TaskTest, FrameRateChangesDuplicateAndDropFrames) {
  const std::string src = MakeClip("src.mkv", 2);
  {
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_GE(OpenInput(task, "", src), 0);
    // Going from 25 to 50 fps at constant rate repeats each picture once: 50 inputs give about 50
    // dups and 100 output frames.
    ASSERT_GE(OpenOutput(task, "-c:v mpeg4 -r 50 -vsync cfr", Path("fast.mkv")), 0);
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
    EXPECT_NEAR(task.Fnb_frames_dup, 50, 1);
    EXPECT_NEAR(static_cast<double>(ProbeMedia(Path("fast.mkv")).First(AVMEDIA_TYPE_VIDEO)->Frames),
                100, 1);
  }
  EXPECT_NE(Find("*** 1 dup!"), nullptr);
  {
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_GE(OpenInput(task, "", src), 0);
    // From 25 to 10 fps, an exact drop would be 30 of 50 pictures; the accepted range of 28 to 30
    // allows for the lag described below.
    ASSERT_GE(OpenOutput(task, "-c:v mpeg4 -r 10 -vsync cfr", Path("slow.mkv")), 0);
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
    // Constant rate lets the output lag up to 1.1 frames before it drops, so a frame or two more
    // than the exact 20 come out.
    EXPECT_GE(task.Fnb_frames_drop, 28);
    EXPECT_LE(task.Fnb_frames_drop, 30);
    const int64_t frames = ProbeMedia(Path("slow.mkv")).First(AVMEDIA_TYPE_VIDEO)->Frames;
    // Every input picture is either encoded or counted as dropped, so frames plus drops make 50.
    EXPECT_EQ(frames, 50 - task.Fnb_frames_drop);
    EXPECT_GE(frames, 20);
  }
  EXPECT_NE(Find("*** dropping frame"), nullptr);
}

TEST_F(TaskTest, StreamLoopReadsTheInputAgain) {
  const std::string video = MakeClip("video.mp4", 1);
  // -stream_loop 2 reads the 1 s clip three times in all: 75 pictures ending at 3 s.
  ASSERT_GE(Input("-stream_loop 2", video), 0);
  ASSERT_GE(Output("-c:v mpeg4", "loop.mp4"), 0);
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  const TProbedFile out = ProbeMedia(Path("loop.mp4"));
  EXPECT_EQ(out.First(AVMEDIA_TYPE_VIDEO)->Frames, 75);
  EXPECT_NEAR(out.First(AVMEDIA_TYPE_VIDEO)->EndTime, 3.0, Frame);

  // With audio, a loop lasts as long as the audio (the encoder's priming included).
  TWatchedEngine task;
  task.InitOptionDefs();
  ASSERT_GE(OpenInput(task, "-stream_loop 2", MakeClip("both.mp4", 1, true)), 0);
  ASSERT_GE(OpenOutput(task, "-c:v mpeg4 -c:a aac", Path("loop2.mp4")), 0);
  task.StartConvert(false);
  ASSERT_TRUE(task.Finished());
  const TProbedFile both = ProbeMedia(Path("loop2.mp4"));
  EXPECT_NEAR(both.First(AVMEDIA_TYPE_AUDIO)->EndTime, 3.1, 0.1);
  EXPECT_NEAR(both.First(AVMEDIA_TYPE_VIDEO)->EndTime, 3.1, 0.1);
}

TEST_F(TaskTest, ComplexGraphWithTwoInputsAndTwoOutputs) {
  ASSERT_GE(Input("-f lavfi", "testsrc=size=160x120:rate=25:duration=1"), 0);
  ASSERT_GE(Input("-f lavfi", "testsrc2=size=80x60:rate=25:duration=1"), 0);
  // Input 1 is scaled up to 160x120 so hstack gets equal heights and gives 320x120; split sends
  // one copy out as is and scales the other to 64x48.
  ASSERT_GE(
      Output("-filter_complex [1:v]scale=160:120[b];[0:v][b]hstack=inputs=2,split[wide][small0];"
             "[small0]scale=64:48[small] -map [wide] -map [small] -c:v mpeg4",
             "two.mkv"),
      0)
      << Engine->LastErrMsg();
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  const TProbedFile out = ProbeMedia(Path("two.mkv"));
  ASSERT_EQ(out.Count(AVMEDIA_TYPE_VIDEO), 2);
  EXPECT_EQ(out.Streams[0].Width, 320);
  EXPECT_EQ(out.Streams[0].Height, 120);
  EXPECT_EQ(out.Streams[1].Width, 64);
  EXPECT_EQ(out.Streams[1].Frames, 25);
  // Input 0's video goes by name into hstack's first pad.
  EXPECT_NE(Find("  Stream #0:0 (rawvideo) -> hstack:input0"), nullptr);
}

TEST_F(TaskTest, FrameCountSizeLimitAndShortest) {
  const std::string video = MakeClip("v.mkv", 2);
  {
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_GE(OpenInput(task, "", video), 0);
    // -frames:v 10 stops after ten of the 50 pictures.
    ASSERT_GE(OpenOutput(task, "-c:v mpeg4 -frames:v 10", Path("ten.mkv")), 0);
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished());
    EXPECT_EQ(ProbeMedia(Path("ten.mkv")).First(AVMEDIA_TYPE_VIDEO)->Frames, 10);
  }
  {
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_GE(OpenInput(task, "-f lavfi", "testsrc=size=320x240:rate=25:duration=4"), 0);
    // -fs 30000 is a size limit in bytes. The test expects it to end the run before all 100
    // pictures of the 4 s source, with the file still under 60000 bytes.
    ASSERT_GE(OpenOutput(task, "-c:v mpeg4 -q:v 2 -fs 30000", Path("small.mkv")), 0);
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished());
    const auto size = std::filesystem::file_size(Path("small.mkv"));
    EXPECT_LT(size, 60000u);
    EXPECT_LT(ProbeMedia(Path("small.mkv")).First(AVMEDIA_TYPE_VIDEO)->Frames, 100);
  }
  {
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_GE(OpenInput(task, "", video), 0);
    ASSERT_GE(OpenInput(task, "-f lavfi", "sine=duration=1"), 0);
    // -shortest ends the output with the 1 s sine input, although the video lasts 2 s.
    ASSERT_GE(OpenOutput(task, "-c:v mpeg4 -c:a aac -shortest", Path("short.mkv")), 0);
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished());
    const TProbedFile f = ProbeMedia(Path("short.mkv"));
    EXPECT_NEAR(f.First(AVMEDIA_TYPE_VIDEO)->EndTime, 1.0, 0.1);
  }
}

TEST_F(TaskTest, TwoPassMpeg4) {
  const std::string src = MakeClip("src.mkv", 2);
  // Prefix for the pass statistics; the first pass writes log + "-0.log", which is checked below.
  const std::string log = Path("passlog");
  {
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_GE(OpenInput(task, "", src), 0);
    ASSERT_GE(OpenOutput(task, "-c:v mpeg4 -b:v 200k -pass 1 -passlogfile " + log, Path("p1.mkv")),
              0)
        << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
  }
  ASSERT_GT(ReadText(log + "-0.log").size(), 100u) << "the first pass wrote its statistics";
  {
    TWatchedEngine task;
    task.InitOptionDefs();
    ASSERT_GE(OpenInput(task, "", src), 0);
    // The second pass reads the statistics under the same prefix, with the same bitrate as the
    // first pass.
    ASSERT_GE(OpenOutput(task, "-c:v mpeg4 -b:v 200k -pass 2 -passlogfile " + log, Path("p2.mkv")),
              0)
        << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
  }
  EXPECT_EQ(ProbeMedia(Path("p2.mkv")).First(AVMEDIA_TYPE_VIDEO)->Frames, 50);
}

TEST_F(TaskTest, ProgressStreamGoesToAFile) {
  ASSERT_GE(Input("-f lavfi", "testsrc=size=160x120:rate=25:duration=1"), 0);
  // -progress writes key=value lines to this file; 1 s at 25 fps ends with frame=25 and then
  // progress=end.
  ASSERT_GE(Output("-c:v mpeg4 -progress " + Path("progress.txt"), "out.mkv"), 0)
      << Engine->LastErrMsg();
  ASSERT_TRUE(Run());
  const std::string text = ReadText(Path("progress.txt"));
  EXPECT_NE(text.find("frame=25\n"), std::string::npos) << text;
  EXPECT_NE(text.find("progress=end\n"), std::string::npos) << text;
}

TEST_F(TaskTest, ATaskWithoutOutputsFailsAtOnce) {
  ASSERT_GE(Input("-f lavfi", "testsrc=duration=1"), 0);
  int terminations = 0;
  // Counts terminations, to show that the failure terminates exactly once, even across the second
  // StartConvert.
  Engine->OnTerminate = [&](TObject*) { ++terminations; };
  Engine->StartConvert(true);
  EXPECT_FALSE(Engine->Converting());
  EXPECT_TRUE(Engine->Terminated());
  EXPECT_TRUE(Engine->FatalException());
  EXPECT_EQ(Engine->FatalMessage(), "At least one output file must be specified");
  EXPECT_EQ(terminations, 1);
  Engine->StartConvert(true); // a terminated task does not start again
  EXPECT_EQ(terminations, 1);
}
