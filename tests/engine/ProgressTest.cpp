/*
 * Drives the engine's progress reporting directly. Each test builds output files and streams
 * through the fixture, sets counters and flags on the engine, then calls print_report or
 * print_final_stats with a chosen time. It then checks the OnProgress records, the engine's status
 * lines and the progress stream. Mux writes real headers and packets, so file sizes and stream end
 * times come from the muxer and are not set by hand. Tests that need several setups call TearDown
 * and SetUp to start again from a fresh engine.
 */
#include "EngineTestSupport.h"

#include <fstream>
#include <sstream>

namespace {

// One OnProgress call, field for field in the handler's argument order; the tests expect -1 where
// a value does not apply, such as frame counts of an audio-only task.
struct TProgress {
  int FileIndex, FrameNumber, FPS;
  float Quality, BitRate;
  int64_t Size, Duration, Total;
};

class ProgressTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Counts the output as having its header written; with 0, print_report sends nothing, as
    // IntermediateReportsAreRateLimited shows.
    Engine->Fnb_output_dumped = 1;
  }

  void Record() {
    // Installed only by tests that check Reports; once a handler is set, the intermediate status
    // line is held back until the last report, as AudioOnlyTaskReportsNoFrames checks.
    Engine->OnProgress = [this](TObject* ASender, int AFileIndex, int AFrameNumber, int AFPS,
                                float AQuality, float ABitRate, int64_t ACurrentSize,
                                int64_t ACurrentDuration, int64_t ATotalDuration) {
      EXPECT_EQ(ASender, Engine.get());
      Reports.push_back({AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate, ACurrentSize,
                         ACurrentDuration, ATotalDuration});
    };
  }

  TOutputStream* Audio(int AFile) {
    TOutputStream* ost = AddOutputStream(AFile, "pcm_s16le");
    AVCodecParameters* par = ost->st->codecpar;
    par->sample_rate = 48000;
    av_channel_layout_default(&par->ch_layout, 1);
    par->format = AV_SAMPLE_FMT_S16;
    return ost;
  }
  TOutputStream* Video(int AFile) {
    TOutputStream* ost = AddOutputStream(AFile, "mpeg4");
    ost->st->codecpar->width = 320;
    ost->st->codecpar->height = 240;
    return ost;
  }

  // Opens output file 0, writes its header and one 1000-byte packet per stream with the given
  // time in milliseconds, so that the muxer knows where each stream ends.
  void Mux(const std::vector<std::pair<TOutputStream*, int64_t>>& APackets) {
    AVFormatContext* oc = Engine->Foutput_files[0]->ctx;
    ASSERT_GE(avio_open(&oc->pb, oc->url, AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(oc, nullptr), 0);
    for (const auto& [ost, ms] : APackets) {
      AVPacket* pkt = av_packet_alloc();
      ASSERT_EQ(av_new_packet(pkt, 1000), 0);
      // Zeroed so the packet has defined content; the tests care only about the resulting file
      // size.
      std::fill(pkt->data, pkt->data + 1000, 0);
      pkt->stream_index = ost->index;
      // Rescaled from milliseconds into the time base the muxer chose in avformat_write_header, so
      // this must come after the header.
      pkt->pts = pkt->dts = av_rescale_q(ms, AVRational{1, 1000}, ost->st->time_base);
      pkt->flags |= AV_PKT_FLAG_KEY;
      ASSERT_GE(av_write_frame(oc, pkt), 0);
      av_packet_free(&pkt);
    }
    // Flushed so that avio_size counts every byte written so far.
    avio_flush(oc->pb);
  }

  static int64_t EndUs(TOutputStream* ost) {
    // The end of the stream as the muxer tracked it, converted to AV_TIME_BASE microseconds.
    return av_rescale_q(av_stream_get_end_pts(ost->st), ost->st->time_base, AV_TIME_BASE_Q);
  }

  // Each call sees only what was logged since the previous one, which the tests that call it twice
  // rely on; lines from other senders are dropped.
  std::vector<std::string> StatusLines() {
    std::vector<std::string> out;
    for (const auto& line : TakeLines())
      if (line.Text.find("size=") != std::string::npos && line.Sender == Engine.get())
        out.push_back(line.Text);
    return out;
  }

  std::vector<TProgress> Reports;
};

std::string ReadFile(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

TEST_F(ProgressTest, IntermediateReportsAreRateLimited) {
  AddOutputFile("matroska");
  TOutputStream* a = Audio(0);
  Mux({{a, 990}});

  // Nothing asks for reports: nothing happens, and the first report is still to come.
  Engine->Fprint_stats = 0;
  Engine->print_report(false, 0, 0);
  EXPECT_EQ(Engine->Ffirst_report, 1);
  EXPECT_EQ(Engine->Flast_time, -1);

  Record();
  // The first report waits until every output file has its header.
  Engine->Fnb_output_dumped = 0;
  Engine->print_report(false, 0, 0);
  EXPECT_TRUE(Reports.empty());
  Engine->Fnb_output_dumped = 1;

  // Reports come at least 500000 microseconds after the previous one: 0 reports, 100000 and 499999
  // do not, 500000 does, 999999 does not, 1000000 does; the last report at 1000001 comes
  // regardless of the interval.
  const struct {
    int64_t Now;
    bool Last;
    size_t Reports;
  } steps[] = {{0, false, 1},      {100000, false, 1}, {499999, false, 1},  {500000, false, 2},
               {600000, false, 2}, {999999, false, 2}, {1000000, false, 3}, {1000001, true, 4}};
  for (const auto& step : steps) {
    Engine->print_report(step.Last, 0, step.Now);
    EXPECT_EQ(Reports.size(), step.Reports) << step.Now;
  }
}

TEST_F(ProgressTest, AudioOnlyTaskReportsNoFrames) {
  AddOutputFile("matroska");
  TOutputStream* a = Audio(0);
  Mux({{a, 990}});
  const int64_t size = avio_size(Engine->Foutput_files[0]->ctx->pb);
  ASSERT_GT(size, 0);
  // The packet was stamped at 990 ms, yet the muxer counts the stream as ending at one second,
  // which becomes the reported Duration.
  ASSERT_EQ(EndUs(a), 1000000);
  Record();

  Engine->print_report(false, 0, 2000000);
  // From here the stream counts as copied, so the second report gives quality -1, and the total
  // duration now set shows up in Total.
  a->stream_copy = 1;
  Engine->FOutputDuration = 5000000;
  Engine->print_report(false, 0, 3000000);

  ASSERT_EQ(Reports.size(), 2u);
  for (const TProgress& r : Reports) {
    EXPECT_EQ(r.FileIndex, -1);
    EXPECT_EQ(r.FrameNumber, -1);
    EXPECT_EQ(r.FPS, -1);
    EXPECT_EQ(r.Size, size);
    EXPECT_EQ(r.Duration, 1000000);
    // Bits over one second of output: size times 8 divided by 1000 milliseconds gives kbit/s.
    EXPECT_FLOAT_EQ(r.BitRate, size * 8 / 1000.0f);
  }
  EXPECT_EQ(Reports[0].Quality, 0);
  EXPECT_EQ(Reports[1].Quality, -1) << "a copied stream has no quality";
  EXPECT_EQ(Reports[0].Total, -1);
  EXPECT_EQ(Reports[1].Total, 5000000);
  EXPECT_TRUE(StatusLines().empty()) << "with a progress handler the line waits for the end";

  Engine->print_report(true, 0, 4000000);
  EXPECT_EQ(StatusLines().size(), 1u);
}

TEST_F(ProgressTest, StatusLineCountsTheFirstVideoStreamWithFrames) {
  const struct {
    int64_t Elapsed;
    const char* Fps;
    const char* Speed;
  } cases[] = {{2000000, " 25", "32.6"}, {10000000, "5.0", "6.53"}, {500000, "0.0", " 130"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Elapsed);
    // A fresh engine per case, so that no streams or report state carry over from the previous
    // one.
    TearDown();
    SetUp();
    AddOutputFile("matroska");
    TOutputStream* idle = Video(0);
    TOutputStream* main = Video(0);
    TOutputStream* other = Video(0);
    main->frame_number = 50;
    main->quality = 2 * FF_QP2LAMBDA;
    other->frame_number = 10;
    other->quality = 3 * FF_QP2LAMBDA;
    // The idle stream ends last, but adds nothing while it has no frames.
    Mux({{main, 65249}, {other, 1000}});
    (void)idle;
    const int64_t size = avio_size(Engine->Foutput_files[0]->ctx->pb);

    Engine->print_report(false, 0, c.Elapsed);
    // Only streams with frames add a q value, main's 2.0 and other's 3.0, and the frame count is
    // main's 50. The time reads 65.250 s for a last packet at 65249 ms. The bitrate is bytes times
    // 8 over 65250 ms.
    EXPECT_EQ(StatusLines(), std::vector<std::string>{Format(
                                 "frame=   50 fps=%s q=2.0 q=3.0 size=%8.0fkB time=00:01:05.250 "
                                 "bitrate=%6.1fkbits/s speed=%sx",
                                 c.Fps, size / 1024.0, size * 8 / 65250.0, c.Speed)});
  }
}

TEST_F(ProgressTest, UnknownOutputTimeAndSizeShowAsNotAvailable) {
  // Bytes in the file but no stream that knows its end yet.
  AddOutputFile("matroska");
  Audio(0);
  AVFormatContext* oc = Engine->Foutput_files[0]->ctx;
  ASSERT_GE(avio_open(&oc->pb, oc->url, AVIO_FLAG_WRITE), 0);
  const std::vector<unsigned char> bytes(3000, 0);
  // Bytes go straight to the file, so a size is known while no packet has given any stream an end.
  avio_write(oc->pb, bytes.data(), static_cast<int>(bytes.size()));
  avio_flush(oc->pb);
  Record();
  // A last report, so the status line is logged even though a handler is installed.
  Engine->print_report(true, 0, 1000000);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Size, 3000);
  EXPECT_EQ(Reports[0].Duration, 0);
  // With no output time, the bitrate is -1 in the report and N/A in the line; 3000 bytes print as
  // 3kB with no decimals.
  EXPECT_EQ(Reports[0].BitRate, -1);
  EXPECT_EQ(StatusLines(),
            std::vector<std::string>{"size=       3kB time=N/A bitrate=N/A speed=N/A"});

  // A format that writes no file of its own has no size.
  TearDown();
  SetUp();
  // The null format writes no file, so no size can be read.
  AddOutputFile("null");
  Audio(0);
  Engine->print_report(true, 0, 1000000);
  const auto nullLines = StatusLines();
  ASSERT_EQ(nullLines.size(), 1u);
  EXPECT_EQ(nullLines[0], "size=N/A time=N/A bitrate=N/A speed=N/A");
}

TEST_F(ProgressTest, DupAndDropAreLoggedOncePerOccurrence) {
  AddOutputFile("matroska");
  TOutputStream* a = Audio(0);
  Mux({{a, 990}});
  Record();
  Engine->Fnb_frames_dup = 3;
  // Asks for the dup/drop part once; print_report clears the flag after logging it.
  Engine->FShowDupOrDrop = true;

  Engine->print_report(false, 0, 0);
  auto lines = StatusLines();
  ASSERT_EQ(lines.size(), 1u);
  // The line as far as it is built: the speed is not there yet.
  EXPECT_TRUE(lines[0].ends_with("kbits/s dup=3 drop=0")) << lines[0];
  EXPECT_FALSE(Engine->FShowDupOrDrop);

  // 600000 is past the interval, so the handler gets a report, but with the flag cleared no line
  // is logged.
  Engine->print_report(false, 0, 600000);
  EXPECT_TRUE(StatusLines().empty());

  Engine->Fnb_frames_drop = 1;
  Engine->FShowDupOrDrop = true;
  Engine->print_report(false, 0, 1200000);
  lines = StatusLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" dup=3 drop=1")) << lines[0];
  // One report each at 0, 600000 and 1200000.
  EXPECT_EQ(Reports.size(), 3u);
}

TEST_F(ProgressTest, ProgressStreamGetsKeyValueRecords) {
  AddOutputFile("matroska");
  TOutputStream* v = Video(0);
  v->frame_number = 50;
  v->quality = 2 * FF_QP2LAMBDA;
  Mux({{v, 65249}});
  const std::filesystem::path progress = Dir / "progress.txt";
  // Opened by the test; the engine closes it on the last report.
  ASSERT_GE(avio_open(&Engine->Fprogress_avio, progress.c_str(), AVIO_FLAG_WRITE), 0);
  // With print_stats 0, only the progress stream receives the numbers.
  Engine->Fprint_stats = 0;

  Engine->print_report(false, 0, 2000000);
  const int64_t size = avio_size(Engine->Foutput_files[0]->ctx->pb);
  // fps is 50 frames over 2 s; speed is 65.25 s of output over 2 s; total_size is the file's byte
  // count in full.
  const std::string record = Format("frame=50\n"
                                    "fps=25.00\n"
                                    "stream_0_0_q=2.0\n"
                                    "bitrate=%6.1fkbits/s\n"
                                    "total_size=%lld\n"
                                    "out_time_us=65250000\n"
                                    "out_time_ms=65250000\n"
                                    "out_time=00:01:05.250000\n"
                                    "dup_frames=0\n"
                                    "drop_frames=0\n"
                                    "speed=32.6x\n",
                                    size * 8 / 65250.0, static_cast<long long>(size));
  EXPECT_EQ(ReadFile(progress), record + "progress=continue\n");
  EXPECT_TRUE(StatusLines().empty()) << "print_stats 0: the stream alone";

  // The last report writes progress=end after one more record and closes the stream.
  Engine->print_report(true, 0, 2000000);
  EXPECT_EQ(Engine->Fprogress_avio, nullptr) << "the last report closes the stream";
  const std::string text = ReadFile(progress);
  EXPECT_TRUE(text.ends_with("progress=end\n")) << text;
  EXPECT_NE(text.find("\nframe=50\n"), std::string::npos);
}

TEST_F(ProgressTest, FinalStatistics) {
  AddInput("testsrc=size=320x240:rate=25:duration=1 [out0]; sine=duration=1 [out1]");
  Ist(0)->nb_packets = 3;
  Ist(0)->data_size = 300;
  Ist(0)->decoding_needed = 1;
  Ist(0)->frames_decoded = 3;
  Ist(1)->nb_packets = 2;
  Ist(1)->data_size = 200;
  Ist(1)->decoding_needed = 1;
  Ist(1)->frames_decoded = 2;
  Ist(1)->samples_decoded = 2048;
  AddOutputFile("matroska");
  TOutputStream* v = Video(0);
  TOutputStream* a = Audio(0);
  v->data_size = 2048;
  v->packets_written = 4;
  v->frames_encoded = 4;
  a->data_size = 1024;
  a->packets_written = 2;
  a->frames_encoded = 2;
  a->samples_encoded = 1024;
  // Without encoding, this audio stream's line shows packets muxed only, not frames encoded.
  a->encoding_needed = 0;
  // Printed on the last line as frames decoded and decoding errors.
  Engine->Fdecode_error_stat[0] = 7;
  Engine->Fdecode_error_stat[1] = 2;

  // 4096 bytes in all over 3072 bytes of stream data (2048 + 1024) gives the 33.333333% overhead;
  // 2048 and 1024 bytes print as 2kB and 1kB.
  Engine->print_final_stats(4096);
  const std::string url = Engine->Finput_files[0]->ctx->url;
  const std::string out_url = Engine->Foutput_files[0]->ctx->url;
  std::vector<std::string> texts;
  for (const auto& line : TakeLines())
    if (line.Sender == Engine.get())
      texts.push_back(line.Text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "video:2kB audio:1kB subtitle:0kB other streams:0kB global headers:0kB "
                "muxing overhead: 33.333333%",
                "Input file #0 (" + url + "):",
                "  Input stream #0:0 (video): 3 packets read (300 bytes); 3 frames decoded; ",
                "  Input stream #0:1 (audio): 2 packets read (200 bytes); 2 frames decoded "
                "(2048 samples); ",
                "  Total: 5 packets (500 bytes) demuxed", "Output file #0 (" + out_url + "):",
                "  Output stream #0:0 (video): 4 frames encoded; 4 packets muxed (2048 "
                "bytes); ",
                "  Output stream #0:1 (audio): 2 packets muxed (1024 bytes); ",
                "  Total: 6 packets (3072 bytes) muxed",
                "7 frames successfully decoded, 2 decoding errors"}));
}

TEST_F(ProgressTest, EmptyOutputIsReported) {
  const struct {
    bool FirstPass;
    const char* Warning;
  } cases[] = {
      {false, "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if "
              "used)"},
      {true, "Output file is empty, nothing was encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Warning);
    TearDown();
    SetUp();
    AddOutputFile("matroska");
    TOutputStream* v = Video(0);
    if (c.FirstPass)
      v->enc_ctx->flags |= AV_CODEC_FLAG_PASS1;
    // A total size of 0 brings the warning, and overhead over no stream data shows as unknown.
    Engine->print_final_stats(0);
    const TLogLine* line = Find("Output file is empty");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->Text, c.Warning);
    EXPECT_EQ(line->Level, llWarning);
    EXPECT_NE(Find("video:0kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB "
                   "muxing overhead: unknown"),
              nullptr);
  }
}
