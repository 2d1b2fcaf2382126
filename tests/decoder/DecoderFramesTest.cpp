/*
 * Checks that TVAVavuvur delivers pictures and audio as expected, using only its public calls on
 * the test media files. A parameterised suite steps forward, backward and by key frame over two
 * video files. It compares picture times with a direct single-threaded FFmpeg decode from
 * ReferenceTimes, and pixels with copies packed by Copy. Other tests cover still images, bitmap
 * output, filter graphs, stream selection errors, audio conversion and mixed audio/video decoding.
 * Each fixture clears the captured log in SetUp, so log assertions see only that test's messages.
 */
#include "FFDecode.h"
#include "decoder/DecoderTestSupport.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace {

// A picture's time plus a packed copy of its planes, so a picture decoded later can be compared
// byte for byte with one seen earlier.
struct TPictureCopy {
  int64_t PTS;
  std::vector<uint8_t> Pixels;
};

// The current picture's planes, packed.
TPictureCopy Copy(const TVAVavuvur& ADecoder) {
  const TFrameInfo& f = ADecoder.FrameInfo();
  // Alignment 1 packs the planes with no row padding. A 320x240 YUV420P picture gives 76800 luma
  // bytes followed by two 19200-byte chroma planes, and luma row y starts at y * 320.
  std::vector<uint8_t> pixels(av_image_get_buffer_size(f.PixFmt, f.Width, f.Height, 1));
  av_image_copy_to_buffer(pixels.data(), static_cast<int>(pixels.size()), f.Picture.data,
                          f.Picture.linesize, f.PixFmt, f.Width, f.Height, 1);
  return {f.PTS, std::move(pixels)};
}

// Picture times the way a single-threaded decoder gives them: the DTS of the packet after which
// the picture came out, else the PTS carried with the picture (while draining).
std::vector<int64_t> ReferenceTimes(const std::string& APath) {
  // Stays empty if the file cannot be opened, which then fails the caller's comparison.
  std::vector<int64_t> times;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0)
    return times;
  avformat_find_stream_info(ic, nullptr);
  const int index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVStream* st = ic->streams[index];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, st->codecpar);
  // One thread keeps output in the plain order the decoder under test is compared against.
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Times are taken relative to the stream start and rescaled to microseconds, so at 25 fps the
  // third picture lands at 80000.
  const int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
  // Drains every picture ready after a send, since a packet may yield none or several.
  auto collect = [&](int64_t ADts) {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      const int64_t ts = ADts != AV_NOPTS_VALUE ? ADts : frame->reordered_opaque;
      times.push_back(av_rescale_q(ts - start, st->time_base, AV_TIME_BASE_Q));
    }
  };
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == index) {
      // The packet PTS rides through the decoder and comes back on the picture it belongs to, for
      // use while draining.
      ctx->reordered_opaque = pkt->pts;
      avcodec_send_packet(ctx, pkt);
      collect(pkt->dts);
    }
    av_packet_unref(pkt);
  }
  // A null packet starts draining, so the reordered pictures still held inside the decoder come
  // out.
  avcodec_send_packet(ctx, nullptr);
  collect(AV_NOPTS_VALUE);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&ic);
  return times;
}

// A test file with its expected picture count and key-frame interval in pictures. Path is a
// function, so it is only called when a test runs.
struct TVideoFile {
  const char* Name;
  const std::string& (*Path)();
  int Frames;
  int Gop;
};

// gtest uses this to print a parameter in failure messages.
void PrintTo(const TVideoFile& AFile, std::ostream* AOut) {
  *AOut << AFile.Name;
}

// 50 pictures at 40000 microseconds each make two seconds per file.
const TVideoFile VideoFiles[] = {{"mpeg4_mkv", media::AudioVideoMkv, 50, 12},
                                 {"h264_bframes_mp4", media::BFramesMp4, 50, 25}};

class DecoderSteppingTest : public ::testing::TestWithParam<TVideoFile> {
protected:
  void SetUp() override {
    TLogCapture::Clear();
    // A fatal failure here stops the test before its body runs.
    ASSERT_TRUE(Decoder.LoadFile(GetParam().Path())) << Decoder.LastErrMsg();
  }
  TVAVavuvur Decoder;
};

} // namespace

TEST_P(DecoderSteppingTest, ForwardStepsGiveEveryPictureInOrderThenTheEnd) {
  std::vector<int64_t> times;
  while (Decoder.Decode(-1))
    times.push_back(Decoder.FrameInfo().PTS);
  ASSERT_EQ(static_cast<int>(times.size()), GetParam().Frames) << "pictures lost at the end";
  EXPECT_EQ(times, ReferenceTimes(GetParam().Path()))
      << "the times a single-threaded decoder gives, whatever threads decode";
  EXPECT_EQ(times.front(), 0);
  for (size_t i = 1; i < times.size(); ++i)
    ASSERT_GT(times[i], times[i - 1]) << "picture " << i;
  // With 50 pictures the last time is 49 * 40000 = 1960000.
  EXPECT_EQ(times.back(), (GetParam().Frames - 1) * 40000);
  EXPECT_TRUE(Decoder.Eof());
  EXPECT_EQ(Decoder.LastErrMsg(), "TVAVavuvur.Decode() for video: stream eof reached.");
  EXPECT_FALSE(Decoder.Decode(-1));

  // Seeking back clears the end-of-file state, and the first picture is again a key frame.
  ASSERT_TRUE(Decoder.Seek(0, 0));
  EXPECT_FALSE(Decoder.Eof());
  ASSERT_TRUE(Decoder.Decode(-1));
  EXPECT_EQ(Decoder.FrameInfo().PTS, 0);
  EXPECT_TRUE(Decoder.FrameInfo().IsKeyFrame);
}

TEST_P(DecoderSteppingTest, PreviousFrameIsThePictureBefore) {
  std::map<int64_t, TPictureCopy> seen;
  // For the MPEG-4 file, Gop 12 makes this 19, so stepping back from picture 19 must cross the key
  // frame at picture 12.
  const int last = GetParam().Gop + 7; // a few pictures into the second key-frame interval
  for (int i = 0; i <= last; ++i) {
    ASSERT_TRUE(Decoder.Decode(-1));
    // Keyed by PTS so each backward step finds the forward copy of the same picture.
    seen[Decoder.FrameInfo().PTS] = Copy(Decoder);
  }
  for (int i = last - 1; i >= 0; --i) {
    ASSERT_TRUE(Decoder.DecodePreviousFrame(-1)) << Decoder.LastErrMsg();
    const TPictureCopy now = Copy(Decoder);
    ASSERT_EQ(now.PTS, i * 40000);
    EXPECT_TRUE(now.Pixels == seen[now.PTS].Pixels) << "picture at " << now.PTS;
  }
  ASSERT_TRUE(Decoder.DecodePreviousFrame(-1)) << "the first picture stays";
  EXPECT_EQ(Decoder.FrameInfo().PTS, 0);
}

TEST_P(DecoderSteppingTest, KeyFrameSteps) {
  const int64_t gop = GetParam().Gop * 40000LL;
  const int64_t end = GetParam().Frames * 40000LL;
  // Right after opening, the previous key frame is the last one of the file.
  ASSERT_TRUE(Decoder.DecodePreviousKeyFrame(-1)) << Decoder.LastErrMsg();
  EXPECT_TRUE(Decoder.FrameInfo().IsKeyFrame);
  // The last key frame is the largest interval multiple below the end. For Frames 50 and Gop 12,
  // (2000000 - 1) / 480000 = 4, giving 1920000; for Gop 25 it is 1000000.
  EXPECT_EQ(Decoder.FrameInfo().PTS, (end - 1) / gop * gop);

  ASSERT_TRUE(Decoder.Seek(0, 0));
  ASSERT_TRUE(Decoder.DecodeNextKeyFrame(-1));
  EXPECT_EQ(Decoder.FrameInfo().PTS, gop) << "one frame duration in, the next key frame";
  EXPECT_TRUE(Decoder.FrameInfo().IsKeyFrame);
  ASSERT_TRUE(Decoder.Decode(-1));
  ASSERT_TRUE(Decoder.Decode(-1));
  // From two pictures past the key frame at gop, one step returns to that key frame and the next
  // goes back to 0.
  ASSERT_TRUE(Decoder.DecodePreviousKeyFrame(-1));
  EXPECT_EQ(Decoder.FrameInfo().PTS, gop);
  ASSERT_TRUE(Decoder.DecodePreviousKeyFrame(-1));
  EXPECT_EQ(Decoder.FrameInfo().PTS, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, DecoderSteppingTest, ::testing::ValuesIn(VideoFiles),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

namespace {

class DecoderFramesTest : public ::testing::Test {
protected:
  void SetUp() override { TLogCapture::Clear(); }
  TVAVavuvur Decoder;
};

} // namespace

TEST_F(DecoderFramesTest, StillImageKeepsItsPictureAndCannotSeek) {
  ASSERT_TRUE(Decoder.LoadFile(media::StillPng(), "image2")) << Decoder.LastErrMsg();
  ASSERT_TRUE(Decoder.Decode(-1)) << Decoder.LastErrMsg();
  EXPECT_EQ(Decoder.FrameInfo().Width, 64);
  // Further decodes of a single image succeed without the read position moving.
  const int64_t position = Decoder.Position();
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(Decoder.Decode(-1));
  EXPECT_EQ(Decoder.Position(), position) << "nothing more was read";
  EXPECT_FALSE(Decoder.Seek(0, 0));
  EXPECT_TRUE(TLogCapture::Contains(llInfo, "\"image2\" format cannot to be seeked."));
  EXPECT_TRUE(Decoder.FrameInfo().Ready) << "a refused seek keeps the picture";
}

TEST_F(DecoderFramesTest, PicturesAsBitmaps) {
  ASSERT_TRUE(Decoder.LoadFile(media::TenSecondsMkv()));
  TBitmap bitmap;
  // Before any decode there is no picture, so copying fails and no DIB exists.
  EXPECT_FALSE(Decoder.CopyToBitmap(&bitmap));
  EXPECT_EQ(Decoder.LastErrMsg(), "picture not ready, please decode first");
  EXPECT_EQ(Decoder.GetBitmapPtr(), nullptr);

  ASSERT_TRUE(Decoder.Decode(-1));
  ASSERT_TRUE(Decoder.CopyToBitmap(&bitmap));
  EXPECT_EQ(bitmap.PixelFormat(), pf32bit);
  EXPECT_EQ(bitmap.Width(), 320);
  EXPECT_EQ(bitmap.Height(), 240);
  // testsrc's top-left is not black, and BGRA rows match the packed picture.
  const PBITMAP dib = Decoder.GetBitmapPtr();
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(dib->bmWidth, 320);
  // At 32 bits a 320-pixel row is 320 * 4 = 1280 bytes.
  EXPECT_EQ(dib->bmWidthBytes, 1280);
  // Bitmap row 100 must equal DIB row 100 counted from the start of its bits, so both hold rows in
  // the same order.
  EXPECT_EQ(
      std::memcmp(bitmap.ScanLine(100), static_cast<uint8_t*>(dib->bmBits) + 100 * 1280, 1280), 0);
  int lit = 0;
  for (int x = 0; x < 320 * 4; ++x)
    lit += bitmap.ScanLine(10)[x] != 0;
  EXPECT_GT(lit, 100);

  // The new depth applies at the next copy: 320 * 3 = 960 bytes a row.
  Decoder.SetBitmapBitsPixel(24);
  ASSERT_TRUE(Decoder.CopyToBitmap(&bitmap));
  EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
  EXPECT_EQ(Decoder.GetBitmapPtr()->bmWidthBytes, 960);
}

TEST_F(DecoderFramesTest, VideoFiltersApplyAndABadOneIsDropped) {
  ASSERT_TRUE(Decoder.LoadFile(media::TenSecondsMkv()));
  ASSERT_TRUE(Decoder.Decode(-1));
  const TPictureCopy plain = Copy(Decoder);

  // Filters take effect at the next decode; seeking to 0 brings back the first picture to compare
  // with the plain copy.
  Decoder.SetVideoFilters("hflip");
  ASSERT_TRUE(Decoder.Seek(0, 0));
  ASSERT_TRUE(Decoder.Decode(-1));
  ASSERT_EQ(Decoder.FrameInfo().PTS, 0);
  ASSERT_EQ(Decoder.FrameInfo().PixFmt, AV_PIX_FMT_YUV420P) << "the decoder's format is kept";
  const uint8_t* flipped = Decoder.FrameInfo().Picture.data[0];
  const int line = Decoder.FrameInfo().Picture.linesize[0];
  // A horizontal flip moves luma column x to 319 - x in the same row. The packed copy indexes luma
  // as y * 320, while the filtered picture uses its own line size.
  for (int y : {0, 120, 239})
    for (int x : {0, 17, 319})
      EXPECT_EQ(flipped[y * line + x], plain.Pixels[y * 320 + 319 - x]) << x << "," << y;

  // No seek is needed: the next picture already comes through the new crop.
  Decoder.SetVideoFilters("crop=100:80:0:0");
  ASSERT_TRUE(Decoder.Decode(-1));
  EXPECT_EQ(Decoder.FrameInfo().Width, 100);
  EXPECT_EQ(Decoder.FrameInfo().Height, 80);

  // A filter that fails to configure is cleared, the picture passes unfiltered, and the error is
  // logged once. Later decodes log nothing more because the string is empty.
  Decoder.SetVideoFilters("nosuchfilter");
  ASSERT_TRUE(Decoder.Decode(-1));
  EXPECT_EQ(Decoder.VideoFilters(), "");
  EXPECT_EQ(Decoder.FrameInfo().Width, 320) << "the picture arrives unfiltered";
  EXPECT_EQ(TLogCapture::Count("Error while configuring the filtergraph: nosuchfilter"), 1);
  ASSERT_TRUE(Decoder.Decode(-1));
  EXPECT_EQ(TLogCapture::Count("Error while configuring the filtergraph"), 1);
}

TEST_F(DecoderFramesTest, SelectionErrors) {
  ASSERT_TRUE(Decoder.LoadFile(media::AudioVideoMkv()));
  // Stream 1 of this file is audio, so it is refused for video, and index 3 is beyond its two
  // streams.
  EXPECT_FALSE(Decoder.Decode(1));
  EXPECT_EQ(Decoder.LastErrMsg(), "stream #1 is not video stream.");
  EXPECT_FALSE(Decoder.DecodeAudio(3));
  EXPECT_EQ(Decoder.LastErrMsg(), "stream index #3 is invalid.");
  Decoder.CloseFile();
  EXPECT_FALSE(Decoder.Decode(-1));
  EXPECT_EQ(Decoder.LastErrMsg(), "file not loaded.");
  EXPECT_EQ(Decoder.Position(), -1);
}

TEST_F(DecoderFramesTest, AudioIsResampledToTheDesiredFormat) {
  ASSERT_TRUE(Decoder.LoadFile(media::AudioVideoMkv()));
  // A null buffer asks how many bytes are ready without consuming them.
  const int available = Decoder.ReadAudio(nullptr, 4096, -1);
  ASSERT_GT(available, 0) << Decoder.LastErrMsg();
  const TWaveInfo& wave = Decoder.WaveInfo();
  EXPECT_EQ(wave.SampleRate, 44100);
  EXPECT_EQ(wave.Channels, 2);
  EXPECT_EQ(wave.SampleFormat, AV_SAMPLE_FMT_S16);
  // 2 bytes * 2 channels = 4 bytes a frame, so 176400 bytes a second.
  EXPECT_EQ(wave.BytesPerSecond, 44100 * 4);
  EXPECT_EQ(wave.StreamIndex, 1);
  EXPECT_TRUE(TLogCapture::Contains(llInfo, "need resample 48000 Hz fltp 1 channels to 44100 Hz "
                                            "s16 2 channels"));
  EXPECT_EQ(Decoder.ReadAudio(nullptr, 4096, -1), available) << "nothing was consumed";
  std::vector<uint8_t> block(4096);
  ASSERT_EQ(Decoder.ReadAudio(block.data(), 4096, -1), available);
  EXPECT_EQ(std::memcmp(block.data(), wave.Buffer, available), 0);

  // The rest of the file, as one stream of stereo samples.
  std::vector<int16_t> samples(reinterpret_cast<int16_t*>(block.data()),
                               reinterpret_cast<int16_t*>(block.data() + available));
  // Reads 1000-byte pieces until ReadAudio returns 0 or less.
  for (int n; (n = Decoder.ReadAudio(block.data(), 1000, -1)) > 0;)
    samples.insert(samples.end(), reinterpret_cast<int16_t*>(block.data()),
                   reinterpret_cast<int16_t*>(block.data() + n));
  // Two samples make one stereo frame, so 176400 samples are 88200 frames, or 2.0 seconds.
  const double seconds = samples.size() / 2 / 44100.0;
  EXPECT_NEAR(seconds, 2.0, 0.05);
  double energy = 0;
  // Each left sample must equal its right one, and only the left is summed.
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    ASSERT_EQ(samples[i], samples[i + 1]) << "both channels carry the mono source";
    energy += std::abs(samples[i]);
  }
  EXPECT_GT(energy / (samples.size() / 2), 1000) << "the tone is there";
}

TEST_F(DecoderFramesTest, AudioAlreadyInTheDesiredFormatPassesThroughExactly) {
  ASSERT_TRUE(Decoder.LoadFile(media::PcmStereoMkv())) << Decoder.LastErrMsg();
  std::vector<uint8_t> block(1 << 16);
  size_t total = 0;
  for (int n; (n = Decoder.ReadAudio(block.data(), static_cast<int>(block.size()), -1)) > 0;)
    total += static_cast<size_t>(n);
  // One second at 4 bytes a frame is 176400 bytes, and a matching input format logs no resampling.
  EXPECT_EQ(total, 44100u * 4) << "one second of samples, nothing more";
  EXPECT_EQ(TLogCapture::Count("need resample"), 0);
}

TEST_F(DecoderFramesTest, AudioFormatChangeOrSeekDropsWhatWasLeftUnread) {
  ASSERT_TRUE(Decoder.LoadFile(media::AudioVideoMkv()));
  uint8_t part[100];
  ASSERT_EQ(Decoder.ReadAudio(part, sizeof part, -1), 100);
  // A new rate after a partial read discards the rest of the old block, so the next read returns a
  // whole block at 22050 Hz.
  Decoder.SetDesireAudioSampleRate(22050);
  std::vector<uint8_t> block(1 << 16);
  const int n = Decoder.ReadAudio(block.data(), static_cast<int>(block.size()), -1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Decoder.WaveInfo().SampleRate, 22050);
  EXPECT_EQ(n, Decoder.WaveInfo().Size) << "a whole new block";

  ASSERT_EQ(Decoder.ReadAudio(part, sizeof part, -1), 100);
  // A seek also drops the unread part: no block is ready until the next read, which starts at 0.
  ASSERT_TRUE(Decoder.Seek(0, 0));
  EXPECT_FALSE(Decoder.WaveInfo().Ready);
  ASSERT_GT(Decoder.ReadAudio(block.data(), static_cast<int>(block.size()), -1), 0);
  EXPECT_EQ(Decoder.WaveInfo().PTS, 0);
}

TEST_F(DecoderFramesTest, DecodeBothKindsInFileOrder) {
  ASSERT_TRUE(Decoder.LoadFile(media::AudioVideoMkv()));
  int pictures = 0;
  int blocks = 0;
  int64_t lastVideo = -1;
  // dtBoth returns whichever kind comes next in file order, until drError at the end.
  for (TDecodeResult r; (r = Decoder.Decode(dtBoth)) != drError;) {
    if (r == drVideo) {
      ASSERT_GT(Decoder.FrameInfo().PTS, lastVideo);
      lastVideo = Decoder.FrameInfo().PTS;
      ++pictures;
    } else {
      ASSERT_TRUE(Decoder.WaveInfo().Ready);
      ++blocks;
    }
  }
  EXPECT_EQ(pictures, 50);
  EXPECT_GT(blocks, 80);
  EXPECT_TRUE(Decoder.Eof());
}
