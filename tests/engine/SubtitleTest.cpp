/*
 * Runs whole conversion tasks that carry subtitles. A text track read from an SRT file is
 * re-encoded as ASS. A DVD bitmap track, written by a local helper straight through libavcodec and
 * libavformat, is stream-copied into one output and overlaid onto video through a filter graph in
 * a second output of the same task. Each test opens its inputs and outputs through the TaskTest
 * fixture and runs the engine once. It then probes the written files and searches the log for
 * stream mapping lines.
 */
#include "engine/TaskTestSupport.h"

#include <cstring>
#include <fstream>

namespace {

// Writes a Matroska file with one DVD subtitle stream of ACount bitmap subtitles, one per second.
std::string WriteBitmapSubtitles(const std::string& APath, int ACount) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = 160;
  enc->height = 120;
  // Milliseconds, the same as the stream time base set below, so a packet pts of i*1000 is i
  // seconds.
  enc->time_base = AVRational{1, 1000};
  if (avcodec_open2(enc, codec, nullptr) < 0)
    return "cannot open the subtitle encoder";
  AVFormatContext* oc = nullptr;
  avformat_alloc_output_context2(&oc, nullptr, "matroska", APath.c_str());
  AVStream* st = avformat_new_stream(oc, nullptr);
  avcodec_parameters_from_context(st->codecpar, enc);
  st->time_base = AVRational{1, 1000};
  if (avio_open(&oc->pb, APath.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(oc, nullptr) < 0)
    return "cannot write " + APath;

  // One 64 KiB scratch buffer reused for every subtitle; the encoder's returned byte count says
  // how much of it goes into the packet.
  std::vector<uint8_t> buffer(1 << 16);
  for (int i = 0; i < ACount; ++i) {
    // A 40x20 block of colour 1 on a transparent palette entry 0.
    std::vector<uint8_t> pixels(40 * 20, 1);
    uint32_t palette[256] = {0x00000000, 0xffffffff};
    AVSubtitleRect rect{};
    rect.x = 20;
    rect.y = 80;
    rect.w = 40;
    rect.h = 20;
    rect.nb_colors = 2;
    rect.type = SUBTITLE_BITMAP;
    rect.data[0] = pixels.data();
    rect.linesize[0] = 40;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle sub{};
    sub.num_rects = 1;
    sub.rects = rects;
    sub.start_display_time = 0;
    sub.end_display_time = 500;
    // The subtitle pts is in AV_TIME_BASE units (microseconds), so subtitle i starts at i seconds.
    // The display times are milliseconds relative to that start, so each subtitle shows for half a
    // second.
    sub.pts = int64_t(i) * AV_TIME_BASE;
    const int size =
        avcodec_encode_subtitle(enc, buffer.data(), static_cast<int>(buffer.size()), &sub);
    if (size < 0)
      return "cannot encode a subtitle";
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, size);
    std::memcpy(pkt->data, buffer.data(), size);
    // In the 1/1000 stream time base, subtitle 2 gets pts 2000 and lasts 500.
    pkt->pts = pkt->dts = int64_t(i) * 1000;
    pkt->duration = 500;
    pkt->stream_index = 0;
    av_interleaved_write_frame(oc, pkt);
    av_packet_free(&pkt);
  }
  av_write_trailer(oc);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  avcodec_free_context(&enc);
  return "";
}

} // namespace

TEST_F(TaskTest, TextSubtitlesAreConverted) {
  {
    std::ofstream srt(Path("subs.srt"));
    srt << "1\n00:00:00,200 --> 00:00:00,800\nHello\n\n2\n00:00:01,000 --> 00:00:01,500\nWorld\n\n";
  }
  ASSERT_GE(Input("-f lavfi", "testsrc=size=160x120:rate=25:duration=2"), 0);
  ASSERT_GE(Input("", Path("subs.srt")), 0) << Engine->LastErrMsg();
  ASSERT_GE(Output("-map 0:v -map 1:s -c:v mpeg4 -c:s ass", "subs.mkv"), 0) << Engine->LastErrMsg();
  ASSERT_TRUE(Run()) << Engine->FatalMessage();
  const TProbedFile out = ProbeMedia(Path("subs.mkv"));
  const TProbedStream* s = out.First(AVMEDIA_TYPE_SUBTITLE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Codec, "ass");
  // Two SRT cues give two packets, and the second cue ends at 00:00:01,500, hence 1.5 s.
  EXPECT_EQ(s->Packets, 2);
  EXPECT_NEAR(s->EndTime, 1.5, 0.01);
}

TEST_F(TaskTest, BitmapSubtitlesAreCopiedAndDrawnIntoVideo) {
  ASSERT_EQ(WriteBitmapSubtitles(Path("dvd.mkv"), 3), "");
  ASSERT_GE(Input("-f lavfi", "testsrc=size=160x120:rate=25:duration=3"), 0);
  ASSERT_GE(Input("", Path("dvd.mkv")), 0) << Engine->LastErrMsg();
  ASSERT_GE(Output("-map 0:v -map 1:s -c:v mpeg4 -c:s copy", "copied.mkv"), 0)
      << Engine->LastErrMsg();
  ASSERT_GE(Output("-filter_complex [0:v][1:s]overlay[v] -map [v] -c:v mpeg4", "burnt.mkv"), 0)
      << Engine->LastErrMsg();
  ASSERT_TRUE(Run()) << Engine->FatalMessage();

  const TProbedFile copied = ProbeMedia(Path("copied.mkv"));
  ASSERT_NE(copied.First(AVMEDIA_TYPE_SUBTITLE), nullptr);
  EXPECT_EQ(copied.First(AVMEDIA_TYPE_SUBTITLE)->Codec, "dvd_subtitle");
  EXPECT_EQ(copied.First(AVMEDIA_TYPE_SUBTITLE)->Packets, 3);
  const TProbedFile burnt = ProbeMedia(Path("burnt.mkv"));
  // 3 s of 25 fps video gives 75 pictures in the overlaid output.
  EXPECT_EQ(burnt.First(AVMEDIA_TYPE_VIDEO)->Frames, 75);
  // The mapping line shows input 1's subtitle stream feeding the overlay filter's pad named
  // overlay.
  EXPECT_NE(Find("  Stream #1:0 (dvdsub) -> overlay:overlay"), nullptr);
}
