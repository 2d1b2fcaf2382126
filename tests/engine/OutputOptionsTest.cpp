// Output options that change what reaches the encoder (channel layout, field order, picture size),
// stream copy through a bitstream filter, and numbers in filter texts under a decimal-comma locale.
#include "engine/TaskTestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace {

// Interleaved 16-bit samples of the first audio stream of a file written as pcm_s16le, with the
// layout the file declares.
struct TPcm {
  std::vector<int16_t> Samples;
  int Channels = 0;
  uint64_t Mask = 0; // 0 when the file declares no plain mask
  int SampleRate = 0;
};

TPcm ReadPcm(const std::string& APath) {
  TPcm pcm;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0)
    return pcm;
  avformat_find_stream_info(ic, nullptr);
  const int index = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index >= 0 && ic->streams[index]->codecpar->codec_id == AV_CODEC_ID_PCM_S16LE) {
    const AVCodecParameters* par = ic->streams[index]->codecpar;
    pcm.Channels = par->ch_layout.nb_channels;
    pcm.Mask = par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0;
    pcm.SampleRate = par->sample_rate;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
      if (pkt->stream_index == index) {
        const auto* p = reinterpret_cast<const int16_t*>(pkt->data);
        pcm.Samples.insert(pcm.Samples.end(), p, p + pkt->size / 2);
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&ic);
  return pcm;
}

// Power of one frequency in one channel (Goertzel), relative to full scale.
double TonePower(const TPcm& APcm, int AChannel, double AFrequency) {
  const double w = 2 * M_PI * AFrequency / APcm.SampleRate;
  double s1 = 0, s2 = 0;
  size_t n = 0;
  for (size_t i = AChannel; i < APcm.Samples.size(); i += APcm.Channels, ++n) {
    const double s = APcm.Samples[i] / 32768.0 + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return n ? (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / (double(n) * n) : 0;
}

double Rms(const TPcm& APcm) {
  double sum = 0;
  for (const int16_t s : APcm.Samples)
    sum += double(s) * s;
  return APcm.Samples.empty() ? 0 : std::sqrt(sum / APcm.Samples.size()) / 32768.0;
}

// The packet sizes of a framecrc listing, in order.
std::vector<int> FramecrcSizes(const std::string& APath) {
  std::ifstream in(APath);
  std::vector<int> sizes;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#')
      continue;
    std::stringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && std::getline(fields, field, ','); ++i) {
    }
    sizes.push_back(std::stoi(field));
  }
  return sizes;
}

// A different tone in every channel of 5.1: front left, front right, centre, low frequency, back
// left, back right.
constexpr double Tone51[6] = {300, 500, 700, 90, 1100, 1300};

} // namespace

// The layout named on the output decides which source channels the encoder receives; the channel
// count alone would deliver the default layout of that count (4.0 for four, 2.1 for three).
TEST_F(TaskTest, OutputChannelLayoutDeliversThoseChannels) {
  std::string exprs;
  for (const double f : Tone51)
    exprs += Format("%s0.2*sin(2*PI*%g*t)", exprs.empty() ? "" : "|", f);
  const std::string src =
      Make("src51.wav",
           {{"-f lavfi",
             "aevalsrc=exprs=" + exprs + ":channel_layout=5.1:sample_rate=48000:duration=1"}},
           "-c:a pcm_s16le");
  ASSERT_EQ(ReadPcm(src).Channels, 6);

  struct TCase {
    const char* Layout;
    uint64_t Mask;
    std::vector<int> Source; // the 5.1 channel whose tone leads in each output channel
  };
  const TCase cases[] = {
      {"quad", AV_CH_LAYOUT_QUAD, {0, 1, 4, 5}},
      {"3.0", AV_CH_LAYOUT_SURROUND, {0, 1, 2}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Layout);
    TTestEngine task;
    task.InitOptionDefs();
    const std::string out = Path(std::string(c.Layout) + ".wav");
    ASSERT_GE(OpenInput(task, "", src), 0) << task.LastErrMsg();
    ASSERT_GE(OpenOutput(task, Format("-channel_layout %s -c:a pcm_s16le", c.Layout), out), 0)
        << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();

    const TPcm pcm = ReadPcm(out);
    EXPECT_EQ(pcm.Mask, c.Mask);
    ASSERT_EQ(pcm.Channels, static_cast<int>(c.Source.size()));
    for (int ch = 0; ch < pcm.Channels; ++ch) {
      int loudest = -1;
      double best = 0;
      for (int s = 0; s < 6; ++s)
        if (const double p = TonePower(pcm, ch, Tone51[s]); p > best) {
          best = p;
          loudest = s;
        }
      EXPECT_EQ(loudest, c.Source[ch]) << "output channel " << ch;
    }
  }
}

// With interlaced coding, -top decides the field order of every coded picture.
TEST_F(TaskTest, TopSetsTheFieldOrderOfInterlacedPictures) {
  const std::string src =
      Make("tff.ts", {{"-f lavfi", "testsrc=size=160x120:rate=50:duration=1"}},
           "-vf tinterlace=interleave_top,fieldorder=tff -c:v mpeg2video -flags +ilme+ildct");
  for (const int top : {0, 1}) {
    SCOPED_TRACE(top);
    TTestEngine task;
    task.InitOptionDefs();
    const std::string out = Path(Format("top%d.ts", top));
    ASSERT_GE(OpenInput(task, "", src), 0) << task.LastErrMsg();
    ASSERT_GE(OpenOutput(task, Format("-c:v mpeg2video -flags +ilme+ildct -top %d", top), out), 0)
        << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();

    int pictures = 0, top_first = 0;
    ASSERT_TRUE(ForEachPicture(out, [&](const AVFrame* f) {
      ++pictures;
      top_first += f->interlaced_frame && f->top_field_first;
    }));
    EXPECT_EQ(pictures, 25);
    EXPECT_EQ(top_first, top ? pictures : 0);
  }
}

// -disposition takes flag names joined by "+" and "-", a number (0 clears them) or "none"; a text
// that starts with a sign changes the flags the stream had. The second audio stream of the source
// is the default one.
TEST_F(TaskTest, DispositionTakesNamesNumbersAndChanges) {
  const std::string src =
      Make("two_audio.mkv",
           {{"-f lavfi", "sine=frequency=440:duration=0.5"},
            {"-f lavfi", "sine=frequency=880:duration=0.5"}},
           "-map 0 -map 1 -c:a aac -disposition:a:0 0 -disposition:a:1 default");
  const struct {
    const char* Value;
    int Disposition; // of the second audio stream; -1: the task fails
  } cases[] = {
      {"0", 0},
      {"none", 0},
      {"forced", AV_DISPOSITION_FORCED},
      {"default+forced", AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED},
      {"+forced", AV_DISPOSITION_DEFAULT | AV_DISPOSITION_FORCED},
      {"+dub-default", AV_DISPOSITION_DUB},
      {"0x40", AV_DISPOSITION_FORCED},
      {"nosuchflag", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TTestEngine task;
    task.InitOptionDefs();
    const std::string out = Path("out.mkv");
    std::filesystem::remove(out);
    ASSERT_GE(OpenInput(task, "", src), 0) << task.LastErrMsg();
    ASSERT_GE(OpenOutput(task, std::string("-map 0 -c copy -disposition:a:1 ") + c.Value, out), 0)
        << task.LastErrMsg();
    task.StartConvert(false);
    if (c.Disposition < 0) {
      EXPECT_FALSE(task.Finished());
      EXPECT_NE(task.LastErrMsg().find("av_opt_eval_flags() failed()"), std::string::npos)
          << task.LastErrMsg();
      continue;
    }
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
    const TProbedFile probed = ProbeMedia(out, false);
    ASSERT_EQ(probed.Streams.size(), 2u);
    EXPECT_EQ(probed.Streams[0].Disposition, 0);
    EXPECT_EQ(probed.Streams[1].Disposition, c.Disposition);
  }
}

// -autoscale is an output option; off, the pictures keep the size changes of the source.
TEST_F(TaskTest, AutoscaleOffKeepsChangingPictureSizes) {
  const std::string a =
      Make("a.m2v", {{"-f lavfi", "testsrc=size=160x120:rate=25:duration=0.4"}}, "-c:v mpeg2video");
  const std::string b =
      Make("b.m2v", {{"-f lavfi", "testsrc=size=96x64:rate=25:duration=0.4"}}, "-c:v mpeg2video");
  const std::string src = "concat:" + a + "|" + b;
  const int big = 160 * 120 * 3 / 2, small = 96 * 64 * 3 / 2;

  struct TCase {
    const char* Options;
    std::set<int> Sizes;
  };
  const TCase cases[] = {
      {"-autoscale 0 -c:v rawvideo -f framecrc", {big, small}},
      {"-c:v rawvideo -f framecrc", {big}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options);
    TTestEngine task;
    task.InitOptionDefs();
    const std::string out = Path("sizes.crc");
    ASSERT_GE(OpenInput(task, "", src), 0) << task.LastErrMsg();
    ASSERT_GE(OpenOutput(task, c.Options, out), 0) << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
    const std::vector<int> sizes = FramecrcSizes(out);
    EXPECT_GE(sizes.size(), 18u);
    EXPECT_EQ(std::set<int>(sizes.begin(), sizes.end()), c.Sizes);
  }
}

// A copy through a bitstream filter keeps every packet: the non-key pictures after the first key
// picture and the last one the filter still holds at the end.
TEST_F(TaskTest, StreamCopyThroughBitstreamFilterKeepsEveryPacket) {
  const std::string src = MakeClip("src.mkv", 2);
  const int64_t packets = ProbeMedia(src, false).First(AVMEDIA_TYPE_VIDEO)->Packets;
  ASSERT_EQ(packets, 50);
  for (const char* bsf : {"setts=ts=TS", "setts=pts=PTS+1000:dts=DTS+1000"}) {
    SCOPED_TRACE(bsf);
    TTestEngine task;
    task.InitOptionDefs();
    const std::string out = Path("copy.mkv");
    ASSERT_GE(OpenInput(task, "", src), 0) << task.LastErrMsg();
    ASSERT_GE(OpenOutput(task, std::string("-c copy -bsf:v ") + bsf, out), 0) << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
    const TProbedFile probed = ProbeMedia(out);
    ASSERT_EQ(probed.Error, "");
    EXPECT_EQ(probed.First(AVMEDIA_TYPE_VIDEO)->Packets, packets);
    EXPECT_EQ(probed.First(AVMEDIA_TYPE_VIDEO)->Frames, packets);
  }
}

// A process whose numbers use a decimal comma (as a desktop application's may) converts with the
// engine's own numbers in filter texts: the volume of -vol, the resampler of -async and the angle
// of a rotated input.
TEST_F(TaskTest, NumbersInFilterTextsIgnoreTheLocale) {
  const std::string src = Make("rotated.mkv",
                               {{"-f lavfi", "testsrc=size=160x120:rate=25:duration=1"},
                                {"-f lavfi", "sine=frequency=1000:sample_rate=48000:duration=1"}},
                               "-c:v mpeg4 -c:a pcm_s16le -metadata:s:v rotate=30");
  const double source_rms = Rms(ReadPcm(src));
  ASSERT_GT(source_rms, 0.05);

  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
      << "the de_DE.UTF-8 locale is missing (scripts/setup generates it)";
  struct TRestore {
    std::string Locale;
    ~TRestore() { std::setlocale(LC_NUMERIC, Locale.c_str()); }
  } restore{previous};
  ASSERT_EQ(Format("%.1f", 2.5), "2,5");
  EXPECT_EQ(FormatFloatC(2.5), "2.500000");
  EXPECT_EQ(FormatFloatC(-0.1f), "-0.100000");

  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "in a thread of its own" : "in the caller's thread");
    TTestEngine task;
    task.InitOptionDefs();
    const std::string out = Path(Format("louder%d.mkv", threaded));
    ASSERT_GE(OpenInput(task, "", src), 0) << task.LastErrMsg();
    ASSERT_GE(OpenOutput(task, "-c:v mpeg4 -c:a pcm_s16le -vol 512 -async 1", out), 0)
        << task.LastErrMsg();
    TEvent terminated{true, false};
    task.OnTerminate = [&](TObject*) { terminated.SetEvent(); };
    task.StartConvert(threaded);
    ASSERT_EQ(terminated.WaitFor(60000), wrSignaled);
    task.Stop(true); // the thread has ended or is about to
    ASSERT_TRUE(task.Finished()) << task.FatalMessage();
    EXPECT_EQ(task.FatalMessage(), "");
    EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), std::string("de_DE.UTF-8"));
    EXPECT_EQ(Format("%.1f", 2.5), "2,5") << "the caller's locale is left as it was";

    EXPECT_NEAR(Rms(ReadPcm(out)) / source_rms, 2.0, 0.02);
    const TProbedFile probed = ProbeMedia(out);
    ASSERT_EQ(probed.Error, "");
    EXPECT_EQ(probed.First(AVMEDIA_TYPE_VIDEO)->Frames, 25);
  }
  EXPECT_NE(Find("-vol has been deprecated"), nullptr);
}
