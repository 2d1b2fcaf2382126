// A clip cut out of a copied video stream exact to the picture: the pictures before the first key
// frame of the clip encoded again, the rest copied, the end at the chosen picture, the audio from
// the packet that holds the start; and the key-frame cut where that cannot be done.
#include "encoder/EncoderTestSupport.h"

#include "FFmpegSmartCut.h"
#include "common/MediaFixture.h"
#include "common/MediaProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

struct TPicture {
  double Time = 0; // seconds from the file's start
  int Width = 0, Height = 0;
  std::vector<uint8_t> Luma;
};

// Every picture of the file's video stream (the AVideo-th; -1: the best) in presentation order, as
// a plain decode gives them.
std::vector<TPicture> DecodePictures(const std::string& APath, int AVideo = -1) {
  std::vector<TPicture> pictures;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0)
    return pictures;
  avformat_find_stream_info(ic, nullptr);
  int index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  for (int i = 0, n = 0; AVideo >= 0 && i < static_cast<int>(ic->nb_streams); ++i)
    if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && n++ == AVideo)
      index = static_cast<int>(i);
  const AVStream* st = ic->streams[index];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, st->codecpar);
  dec->pkt_timebase = st->time_base;
  avcodec_open2(dec, codec, nullptr);
  const double start =
      ic->start_time == AV_NOPTS_VALUE ? 0 : static_cast<double>(ic->start_time) / AV_TIME_BASE;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto receive = [&] {
    while (avcodec_receive_frame(dec, frame) >= 0) {
      TPicture p;
      p.Time = static_cast<double>(frame->best_effort_timestamp) * av_q2d(st->time_base) - start;
      p.Width = frame->width;
      p.Height = frame->height;
      for (int y = 0; y < frame->height; ++y)
        p.Luma.insert(p.Luma.end(), frame->data[0] + y * frame->linesize[0],
                      frame->data[0] + y * frame->linesize[0] + frame->width);
      pictures.push_back(std::move(p));
    }
  };
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == index && avcodec_send_packet(dec, pkt) >= 0)
      receive();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&ic);
  return pictures;
}

double LumaPsnr(const TPicture& A, const TPicture& B) {
  if (A.Luma.size() != B.Luma.size() || A.Luma.empty())
    return 0;
  double sum = 0;
  for (size_t i = 0; i < A.Luma.size(); ++i) {
    const double d = static_cast<double>(A.Luma[i]) - B.Luma[i];
    sum += d * d;
  }
  if (sum == 0)
    return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(A.Luma.size())));
}

// What the ffmpeg program says while it decodes the whole file; empty when it finds no error.
std::string DecodeErrors(const std::string& APath) {
  const std::string command = "ffmpeg -nostdin -v error -i '" + APath + "' -f null - 2>&1";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
      text += buffer;
    if (::pclose(pipe) != 0 && text.empty())
      text = "the ffmpeg program failed";
  } else {
    text = "the ffmpeg program cannot be run";
  }
  return text;
}

// The four-character codes of the sample entries of an MP4 or MOV file's tracks, read from the
// boxes moov/trak/mdia/minf/stbl/stsd.
std::vector<std::string> SampleEntries(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  const auto be32 = [&](size_t AAt) {
    return static_cast<uint32_t>(data[AAt]) << 24 | static_cast<uint32_t>(data[AAt + 1]) << 16 |
           static_cast<uint32_t>(data[AAt + 2]) << 8 | data[AAt + 3];
  };
  const auto code = [&](size_t AAt) {
    return std::string(reinterpret_cast<const char*>(&data[AAt]), 4);
  };
  std::vector<std::string> entries;
  const std::function<void(size_t, size_t)> walk = [&](size_t ABegin, size_t AEnd) {
    for (size_t at = ABegin; at + 8 <= AEnd;) {
      uint64_t size = be32(at);
      size_t header = 8;
      if (size == 1 && at + 16 <= AEnd) {
        size = static_cast<uint64_t>(be32(at + 8)) << 32 | be32(at + 12);
        header = 16;
      } else if (size == 0) {
        size = AEnd - at;
      }
      if (size < header || at + size > AEnd)
        return;
      const std::string type = code(at + 4);
      if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
        walk(at + header, at + size);
      } else if (type == "stsd" && size >= header + 8) {
        // Version and flags, the number of entries, the entries.
        size_t entry = at + header + 8;
        for (uint32_t i = be32(at + header + 4); i > 0 && entry + 8 <= at + size; --i) {
          entries.push_back(code(entry + 4));
          if (be32(entry) < 8)
            break;
          entry += be32(entry);
        }
      }
      at += size;
    }
  };
  walk(0, data.size());
  return entries;
}

struct TCutCase {
  const char* Name;
  const char* Codec;
  TTagList CodecOptions;
  int MaxBFrames;
  const char* Format;
  const char* Extension;
  bool Copies;         // some pictures are copied (a copy can start at a key frame inside the clip)
  double Start = 1.47; // between two pictures, inside an interval of key frames
  const char* AudioCodec = "aac";
};

// A failing case is named, not dumped as bytes.
void PrintTo(const TCutCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Name;
}

class SmartCutTest : public EncoderTest, public ::testing::WithParamInterface<TCutCase> {};

constexpr double ClipStart = 1.47;
constexpr double ClipLength = 2.0;

// Cuts ASource with -ss/-t and the smart cut asked for.
void Cut(TZIRuvavuv& AEncoder, const std::string& ASource, const std::string& AOutput,
         double AStart = ClipStart, double ALength = ClipLength,
         const std::string& AOutputOptions = "-c copy -y") {
  TInputOptions input;
  input.Options = Format("-ss %g -t %g", AStart, ALength);
  const int index = AEncoder.AddTask(ASource, &input);
  ASSERT_GE(index, 0) << AEncoder.LastErrMsg();
  TOutputOptions output;
  output.Options = AOutputOptions;
  output.SmartCut = true;
  ASSERT_GE(AEncoder.SetOutput(index, AOutput, &output), 0) << AEncoder.LastErrMsg();
}

// The source's pictures of a clip from AStart: a clip lasts ClipLength from its first picture, as a
// trim of decoded pictures counts it.
std::vector<TPicture> ClipOf(std::vector<TPicture> APictures, double AStart) {
  std::vector<TPicture> clip;
  for (TPicture& p : APictures)
    if (p.Time >= AStart - 1e-6 && (clip.empty() || p.Time < clip.front().Time + ClipLength - 1e-6))
      clip.push_back(std::move(p));
  return clip;
}

// The output's pictures against the clip's: as many, each encoded again at 45 dB or better or
// copied as it is. Returns how many are identical.
int ComparePictures(const std::vector<TPicture>& AGot, const std::vector<TPicture>& AExpected) {
  EXPECT_EQ(AGot.size(), AExpected.size());
  int identical = 0;
  for (size_t i = 0; i < AGot.size() && i < AExpected.size(); ++i) {
    const double psnr = LumaPsnr(AGot[i], AExpected[i]);
    EXPECT_GE(psnr, 45.0) << "picture " << i << " of the clip";
    identical += std::isinf(psnr) ? 1 : 0;
  }
  return identical;
}

TEST_P(SmartCutTest, TheClipIsExactToThePictureAndPlays) {
  const TCutCase& c = GetParam();
  TMediaSpec spec;
  spec.Format = c.Format;
  spec.VideoCodec = c.Codec;
  spec.VideoCodecOptions = c.CodecOptions;
  spec.VideoSource = "testsrc2";
  spec.MaxBFrames = c.MaxBFrames;
  spec.GopSize = 25;
  spec.Duration = 4.5;
  spec.AudioCodec = c.AudioCodec;
  const std::string source = Path(std::string("src.") + c.Extension);
  ASSERT_EQ(WriteMediaFile(source, spec), "");
  const std::string output = Path(std::string("cut.") + c.Extension);
  Cut(*Encoder, source, output, c.Start);
  Watch();
  Encoder->Start(1);
  ASSERT_TRUE(WaitUntil([this] { return FinalSeen(); }));
  ASSERT_EQ(Seen().size(), 2u);
  ASSERT_TRUE(Seen()[0].Finished) << Seen()[0].ExceptionMsg;

  // The source's pictures of the clip, and the output's.
  const std::vector<TPicture> expected = ClipOf(DecodePictures(source), c.Start);
  const std::vector<TPicture> got = DecodePictures(output);
  ASSERT_GT(expected.size(), 40u);
  ASSERT_EQ(got.size(), expected.size());
  const int identical = ComparePictures(got, expected);
  if (c.Copies) {
    EXPECT_GT(identical, static_cast<int>(got.size()) / 3);
    EXPECT_LT(identical, static_cast<int>(got.size()));
  }
  // Each picture keeps its place in time, the first one included.
  const double offset = expected.front().Time - c.Start;
  for (size_t i = 0; i < got.size(); i += 7)
    EXPECT_NEAR(got[i].Time - got.front().Time, expected[i].Time - expected.front().Time, 0.002);

  // The audio starts within one audio frame of the clip's start, the video where its first
  // picture is.
  const TProbedFile probe = ProbeMedia(output, false);
  ASSERT_TRUE(probe.First(AVMEDIA_TYPE_VIDEO) && probe.First(AVMEDIA_TYPE_AUDIO));
  const double video = probe.First(AVMEDIA_TYPE_VIDEO)->StartTime;
  const double audio = probe.First(AVMEDIA_TYPE_AUDIO)->StartTime;
  const double audioFrame = (std::string(c.AudioCodec) == "mp2" ? 1152.0 : 1024.0) / 44100;
  EXPECT_NEAR(video - audio, offset, audioFrame + 0.002);

  // In MP4 the sample entry says that parameter sets come in the stream too: the encoded parts
  // bring their own.
  if (std::string(c.Extension) == "mp4") {
    const std::string entry = std::string(c.Codec) == "libx264" ? "avc3" : "hev1";
    EXPECT_EQ(SampleEntries(output), (std::vector<std::string>{entry, "mp4a"}));
  }

  EXPECT_EQ(DecodeErrors(output), "");
}

const TTagList OpenGop{{"x264-params", "open-gop=1"}};
const TTagList Hevc{{"x265-params", "log-level=error"}};
// No IDR picture after the first: recovery points, each whole only a key interval later.
const TTagList IntraRefresh{{"x264-params", "intra-refresh=1"}};
// As broadcasts and discs are written: a peak rate and a buffer; pictures or fields.
const TTagList Mpeg2{{"b", "4M"}, {"maxrate", "6M"}, {"bufsize", "1835k"}};
const TTagList Mpeg2Interlaced{
    {"b", "4M"}, {"maxrate", "6M"}, {"bufsize", "1835k"}, {"flags", "+ildct+ilme"}};

INSTANTIATE_TEST_SUITE_P(
    Sources, SmartCutTest,
    ::testing::Values(
        TCutCase{"H264_MP4", "libx264", {}, 3, "mp4", "mp4", true},
        TCutCase{"H264_Matroska", "libx264", {}, 3, "matroska", "mkv", true},
        TCutCase{"H264_MPEGTS", "libx264", {}, 3, "mpegts", "ts", true},
        // Only the first key frame is an IDR picture: everything is encoded again.
        TCutCase{"H264OpenGop_Matroska", "libx264", OpenGop, 3, "matroska", "mkv", false},
        TCutCase{"H264OpenGop_MPEGTS", "libx264", OpenGop, 3, "mpegts", "ts", false},
        TCutCase{"H264IntraRefresh_MP4", "libx264", IntraRefresh, 0, "mp4", "mp4", false},
        TCutCase{"H264IntraRefresh_Matroska", "libx264", IntraRefresh, 0, "matroska", "mkv", false},
        TCutCase{"H264IntraRefresh_MPEGTS", "libx264", IntraRefresh, 0, "mpegts", "ts", false},
        // From the file's first picture: nothing to seek back to.
        TCutCase{"H264FromTheStart_MP4", "libx264", {}, 3, "mp4", "mp4", false, 0},
        TCutCase{"H264FromTheStart_Matroska", "libx264", {}, 3, "matroska", "mkv", false, 0},
        TCutCase{"H264FromTheStart_MPEGTS", "libx264", {}, 3, "mpegts", "ts", false, 0},
        TCutCase{"HEVC_MP4", "libx265", Hevc, 3, "mp4", "mp4", true},
        TCutCase{"HEVC_Matroska", "libx265", Hevc, 3, "matroska", "mkv", true},
        TCutCase{"HEVC_MPEGTS", "libx265", Hevc, 3, "mpegts", "ts", true},
        TCutCase{"MPEG2_MPEGTS", "mpeg2video", Mpeg2, 2, "mpegts", "ts", true, 1.47, "mp2"},
        TCutCase{"MPEG2_MPEGPS", "mpeg2video", Mpeg2, 2, "mpeg", "mpg", true, 1.47, "mp2"},
        TCutCase{"MPEG2Interlaced_MPEGTS", "mpeg2video", Mpeg2Interlaced, 2, "mpegts", "ts", true,
                 1.47, "mp2"},
        TCutCase{"MPEG2Interlaced_MPEGPS", "mpeg2video", Mpeg2Interlaced, 2, "mpeg", "mpg", true,
                 1.47, "mp2"}),
    [](const ::testing::TestParamInfo<TCutCase>& AInfo) { return AInfo.param.Name; });

// A codec that cannot be encoded again here: the copy starts at the key frame before the start,
// and the log says so.
TEST_F(EncoderTest, ASmartCutOfAnotherCodecStartsAtTheKeyFrameBefore) {
  Logger->SetLogLevel(llWarning);
  std::vector<std::string> warnings;
  Logger->SetOnLog([&](TObject*, int, TLogLevel ALevel, const std::string& AMsg) {
    std::lock_guard lock(Lock);
    if (ALevel == llWarning)
      warnings.push_back(AMsg);
  });
  TMediaSpec spec;
  spec.VideoCodec = "mpeg4";
  spec.GopSize = 25;
  spec.Duration = 3;
  const std::string source = Path("src.mkv");
  ASSERT_EQ(WriteMediaFile(source, spec), "");
  Cut(*Encoder, source, Path("cut.mkv"));
  Watch();
  Encoder->Start(1);
  ASSERT_TRUE(WaitUntil([this] { return FinalSeen(); }));
  ASSERT_TRUE(Seen()[0].Finished);
  const std::vector<TPicture> got = DecodePictures(Path("cut.mkv"));
  const std::vector<TPicture> all = DecodePictures(source);
  ASSERT_FALSE(got.empty());
  // The first picture is the key frame at 1 s.
  EXPECT_EQ(LumaPsnr(got.front(), all[25]), INFINITY);
  std::lock_guard lock(Lock);
  bool said = false;
  for (const std::string& line : warnings)
    said =
        said || line.find("the copy starts at the key frame before the start") != std::string::npos;
  EXPECT_TRUE(said);
  EXPECT_EQ(SmartCutKind(AV_CODEC_ID_MPEG4, "matroska"), TSmartCutKind::KeyFrame);
  EXPECT_EQ(SmartCutKind(AV_CODEC_ID_H264, "mpegts"), TSmartCutKind::Exact);
  EXPECT_EQ(SmartCutKind(AV_CODEC_ID_H264, "", "x.webm"), TSmartCutKind::None);
}

// Two video streams with key frames at different intervals: each is cut exactly, the input
// sought as early as the earlier of the two needs.
TEST_F(EncoderTest, EveryVideoStreamOfTheInputIsCutExactly) {
  const std::string source = Path("two.mkv");
  {
    TZIRuvavuv maker;
    ASSERT_TRUE(maker.LoadAVLib(""));
    const int task = maker.AddTask("testsrc2=size=160x120:rate=25:duration=5", "-f lavfi");
    ASSERT_GE(task, 0) << maker.LastErrMsg();
    ASSERT_GE(maker.AddInput(task, "testsrc=size=128x96:rate=25:duration=5", "-f lavfi"), 0);
    ASSERT_GE(
        maker.SetOutput(task, source, "-map 0 -map 1 -c:v libx264 -bf 2 -g:v:0 50 -g:v:1 30 -y"), 0)
        << maker.LastErrMsg();
    maker.Start(0);
  }
  Cut(*Encoder, source, Path("cut.mkv"), 2.5, ClipLength, "-map 0 -c copy -y");
  Watch();
  Encoder->Start(1);
  ASSERT_TRUE(WaitUntil([this] { return FinalSeen(); }));
  ASSERT_TRUE(Seen()[0].Finished) << Seen()[0].ExceptionMsg;
  for (int video = 0; video < 2; ++video) {
    SCOPED_TRACE(video);
    const std::vector<TPicture> expected = ClipOf(DecodePictures(source, video), 2.5);
    ASSERT_EQ(expected.size(), 50u);
    ComparePictures(DecodePictures(Path("cut.mkv"), video), expected);
  }
}

// A clip of no length is no cut: the task fails and writes nothing.
TEST_F(EncoderTest, AnEmptyClipFails) {
  TMediaSpec spec;
  spec.VideoCodec = "libx264";
  spec.Duration = 2;
  const std::string source = Path("src.mkv");
  ASSERT_EQ(WriteMediaFile(source, spec), "");
  Cut(*Encoder, source, Path("cut.mkv"), 0.5, 0);
  Watch();
  Encoder->Start(1);
  ASSERT_TRUE(WaitUntil([this] { return FinalSeen(); }));
  EXPECT_FALSE(Seen()[0].Finished);
  EXPECT_NE(Seen()[0].ExceptionMsg.find("the clip is empty"), std::string::npos)
      << Seen()[0].ExceptionMsg;
  EXPECT_FALSE(std::filesystem::exists(Path("cut.mkv")));
}

} // namespace
