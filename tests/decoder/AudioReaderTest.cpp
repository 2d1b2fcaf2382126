/*
 * Tests TAudioReader, which turns audio packets or frames into blocks of interleaved 16-bit
 * samples at a requested channel count and sample rate, resampling only when the source differs.
 * One test decodes generated files through TAudioSource and checks each block's wave info, its
 * byte-stream reads, the total length and the pitch. The other test feeds hand-made tone frames to
 * check that a changed source format, or a changed desired format, sets up a new resampler.
 * TLogCapture's lines show each time resampling was set up.
 */
#include "FFDecodeAudio.h"
#include "decoder/DecoderTestSupport.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A file's first audio stream, with its decoder opened, read packet by packet.
class TAudioSource {
public:
  // FStream stays -1 when the file does not open or has no audio stream; the tests check Stream()
  // before using the other members.
  explicit TAudioSource(const std::string& APath) {
    if (avformat_open_input(&FContext, APath.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(FContext, nullptr) < 0)
      return;
    for (unsigned i = 0; i < FContext->nb_streams; ++i)
      if (FContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        FStream = static_cast<int>(i);
        break;
      }
  }
  ~TAudioSource() { avformat_close_input(&FContext); }

  int Stream() const { return FStream; }
  const AVStream* StreamInfo() const { return FContext->streams[FStream]; }

  // Returns null when the decoder cannot be allocated, configured or opened.
  TCodecContextPtr OpenCodec() const {
    const AVCodecParameters* par = FContext->streams[FStream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    TCodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0 ||
        avcodec_open2(ctx.get(), codec, nullptr) < 0)
      return nullptr;
    return ctx;
  }

  // Feeds every packet of the stream, then the empty one that drains the decoder, calling AOnBlock
  // after each block.
  template <typename TOnBlock> void DecodeAll(TAudioReader& AReader, TOnBlock AOnBlock) {
    std::unique_ptr<AVPacket, TPacketDeleter> pkt(av_packet_alloc());
    while (av_read_frame(FContext, pkt.get()) >= 0) {
      if (pkt->stream_index == FStream && AReader.DecodePacket(pkt.get(), StreamInfo()) > 0)
        AOnBlock();
      av_packet_unref(pkt.get());
    }
    // After the last read the packet is empty. Giving it the stream's index and passing it
    // repeatedly drains the reader until it yields no more blocks.
    pkt->stream_index = FStream;
    while (AReader.DecodePacket(pkt.get(), StreamInfo()) > 0)
      AOnBlock();
  }

private:
  AVFormatContext* FContext = nullptr;
  int FStream = -1;
};

// The frequency of the tone in the first channel of interleaved 16-bit samples, from the span of
// its zero crossings (with some hysteresis against coding noise; silence around it does not count).
double ToneFrequency(const std::vector<int16_t>& ASamples, int AChannels, int ARate) {
  int crossings = 0;
  size_t first = 0;
  size_t last = 0;
  int sign = 0;
  // Steps one frame of AChannels samples at a time, so only the first channel is read.
  for (size_t i = 0; i < ASamples.size(); i += static_cast<size_t>(AChannels)) {
    // Values within ±300 keep the previous sign, so noise near zero is not a crossing; sign 0
    // means none has been seen yet.
    const int now = ASamples[i] > 300 ? 1 : ASamples[i] < -300 ? -1 : sign;
    if (sign != 0 && now != sign) {
      if (crossings++ == 0)
        first = i;
      last = i;
    }
    sign = now;
  }
  if (crossings < 2)
    return 0;
  const double seconds = double(last - first) / AChannels / ARate;
  // Each period has two crossings. For example, 9 crossings spanning 0.01 s cover 4 periods, so
  // (9-1)/2/0.01 = 400 Hz.
  return (crossings - 1) / 2.0 / seconds;
}

class AudioReaderTest : public ::testing::Test {
protected:
  void SetUp() override { TLogCapture::Clear(); }
  TObject Sender;
};

// Seconds is the expected length of the decoded audio; Resampled says whether a resampler must be
// used.
struct TReadCase {
  const char* Name;
  const std::string& (*File)();
  double Seconds;
  int32_t Channels;
  int32_t SampleRate;
  bool Resampled;
};

TEST_F(AudioReaderTest, DecodesAFileToTheAskedFormat) {
  const TReadCase cases[] = {
      {"aac 48 kHz mono to 44.1 kHz stereo", media::AudioVideoMkv, 2, 2, 44100, true},
      {"aac 48 kHz mono to 22.05 kHz mono", media::AudioVideoMkv, 2, 1, 22050, true},
      {"pcm 44.1 kHz stereo as it is", media::PcmStereoMkv, 1, 2, 44100, false},
      {"pcm 44.1 kHz stereo to 48 kHz mono", media::PcmStereoMkv, 1, 1, 48000, true},
  };
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogCapture::Clear();
    TAudioSource source(c.File());
    ASSERT_GE(source.Stream(), 0);
    TAudioReader reader(&Sender);
    reader.SetDesireChannels(c.Channels);
    reader.SetDesireSampleRate(c.SampleRate);
    reader.SetCodec(source.OpenCodec(), source.Stream());
    ASSERT_NE(reader.Codec(), nullptr);

    std::vector<int16_t> samples;
    int64_t lastPTS = AV_NOPTS_VALUE;
    source.DecodeAll(reader, [&] {
      const TWaveInfo& wave = reader.WaveInfo();
      ASSERT_TRUE(wave.Ready);
      EXPECT_EQ(wave.Channels, c.Channels);
      EXPECT_EQ(wave.SampleRate, c.SampleRate);
      EXPECT_EQ(wave.SampleFormat, AV_SAMPLE_FMT_S16);
      EXPECT_EQ(wave.BytesPerSecond, c.SampleRate * c.Channels * 2);
      EXPECT_EQ(wave.StreamIndex, source.Stream());
      // Duration is in microseconds. At 44100 Hz stereo, BytesPerSecond is 176400, so a Size of
      // 17640 gives 100000.
      EXPECT_EQ(wave.Duration, std::llround(wave.Size * 1e6 / wave.BytesPerSecond));
      if (wave.PTS != AV_NOPTS_VALUE) {
        EXPECT_GT(wave.PTS, lastPTS);
        lastPTS = wave.PTS;
      }
      // Read as a byte stream: asking without a buffer consumes nothing, odd chunks in order.
      reader.RewindBlock();
      ASSERT_EQ(reader.Read(nullptr, 1 << 20), wave.Size);
      std::vector<uint8_t> bytes(static_cast<size_t>(wave.Size));
      // Reads in 333-byte pieces, an odd size that splits samples, and checks that no read runs
      // past the block.
      for (int at = 0, n; (n = reader.Read(bytes.data() + at, 333)) > 0; at += n)
        ASSERT_LE(at + n, wave.Size);
      EXPECT_EQ(reader.Unread(), 0);
      ASSERT_EQ(std::memcmp(bytes.data(), wave.Buffer, bytes.size()), 0);
      const auto* first = reinterpret_cast<const int16_t*>(bytes.data());
      samples.insert(samples.end(), first, first + bytes.size() / 2);
    });

    EXPECT_EQ(reader.Resampling(), c.Resampled);
    // Exactly one "need resample" line appears when resampling, because one resampler serves the
    // whole file.
    EXPECT_EQ(TLogCapture::Count("need resample"), c.Resampled ? 1 : 0);
    const double seconds = double(samples.size()) / c.Channels / c.SampleRate;
    if (c.Resampled) {
      EXPECT_NEAR(seconds, c.Seconds, 0.05);
    } else {
      // Without resampling every source sample is kept, so the count is exact: 1 s × 44100 × 2 =
      // 88200.
      EXPECT_EQ(samples.size(), size_t(c.Seconds * c.SampleRate * c.Channels)) << "every sample";
    }
    EXPECT_NEAR(ToneFrequency(samples, c.Channels, c.SampleRate), 440, 2)
        << "the tone keeps its pitch at the new rate";
    for (size_t i = 0; c.Channels == 2 && i + 1 < samples.size(); i += 2)
      ASSERT_EQ(samples[i], samples[i + 1]) << "a mono tone in both channels";
  }
}

// A frame of a 440 Hz tone, planar float, mono.
TFramePtr ToneFrame(int ARate, int ASamples) {
  TFramePtr frame(av_frame_alloc());
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = ARate;
  frame->nb_samples = ASamples;
  av_channel_layout_default(&frame->ch_layout, 1);
  if (av_frame_get_buffer(frame.get(), 0) < 0)
    return nullptr;
  auto* data = reinterpret_cast<float*>(frame->data[0]);
  // The tone is at half of full scale; a failed buffer allocation returns null above.
  for (int i = 0; i < ASamples; ++i)
    data[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / ARate));
  return frame;
}

TEST_F(AudioReaderTest, ASourceFormatChangeMakesANewResampler) {
  TAudioReader reader(&Sender);
  TFramePtr first = ToneFrame(48000, 4800);
  TFramePtr second = ToneFrame(32000, 3200);
  ASSERT_TRUE(first && second);

  // AppendFrame returns the bytes added for stream 1. The frame is 48 kHz float mono, while the
  // expected log shows the reader's default target is 44100 Hz s16 stereo.
  const int a = reader.AppendFrame(first.get(), 1);
  ASSERT_GT(a, 0);
  EXPECT_TRUE(reader.Resampling());
  // The rate changes from 48000 to 32000, so a second resampler is made while the same block keeps
  // growing.
  const int b = reader.AppendFrame(second.get(), 1);
  ASSERT_GT(b, 0);
  EXPECT_EQ(reader.WaveInfo().Size, a + b) << "appended to the same block";
  EXPECT_TRUE(TLogCapture::Contains(llInfo, "need resample 48000 Hz fltp 1 channels to 44100 Hz "
                                            "s16 2 channels"));
  EXPECT_TRUE(TLogCapture::Contains(llInfo, "Audio stream #1 frame changed from 48000 Hz fltp 1 "
                                            "channels to 32000 Hz fltp 1 channels"));
  EXPECT_TRUE(TLogCapture::Contains(llInfo, "need resample 32000 Hz fltp 1 channels to 44100 Hz "
                                            "s16 2 channels"));
  // A tenth of a second each, less what the resampler keeps back for the next frame.
  EXPECT_NEAR(a + b, 2 * 4410 * 4, 2 * 64 * 4);

  // A new desired format drops the block and the resampler; the next frame is converted to it.
  reader.SetDesireSampleRate(32000);
  reader.SetDesireChannels(1);
  EXPECT_FALSE(reader.Resampling());
  EXPECT_EQ(reader.WaveInfo().Size, 0);
  EXPECT_EQ(reader.WaveInfo().Channels, 1);
  // 32000 Hz mono s16 is 32000 × 2 bytes per second.
  EXPECT_EQ(reader.WaveInfo().BytesPerSecond, 32000 * 2);
  ASSERT_GT(reader.AppendFrame(second.get(), 1), 0);
  EXPECT_TRUE(TLogCapture::Contains(llInfo, "need resample 32000 Hz fltp 1 channels to 32000 Hz "
                                            "s16 1 channels"));

  // Close also clears the codec, the stream index and the block.
  reader.Close();
  EXPECT_FALSE(reader.Resampling());
  EXPECT_EQ(reader.Codec(), nullptr);
  EXPECT_EQ(reader.CodecStream(), -1);
  EXPECT_EQ(reader.WaveInfo().Size, 0);
}

} // namespace
