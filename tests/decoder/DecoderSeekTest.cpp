// Exact seeks and steps on files with B-frames: every picture the decoder shows, whether decoded
// after a seek or taken from its picture cache, must be the one a plain decode from the start
// shows there, with the same record.
#include "FFDecode.h"
#include "common/HangGuard.h"
#include "decoder/DecoderTestSupport.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct TSeekFile {
  const char* Name;
  const std::string& (*Path)();
};

void PrintTo(const TSeekFile& AFile, std::ostream* AOut) {
  *AOut << AFile.Name;
}

const TSeekFile SeekFiles[] = {{"h264_pyramid_mp4", media::PyramidMp4},
                               {"mpeg4_bframes_mp4", media::Mpeg4BMp4},
                               {"mpeg2_bframes_ts", media::Mpeg2BTs},
                               {"mpeg4_bframes_avi", media::Mpeg4BAvi}};

class DecoderExactTest : public ::testing::TestWithParam<TSeekFile> {
protected:
  void SetUp() override {
    TLogCapture::Clear();
    Reference = ForwardDecode(GetParam().Path());
    ASSERT_EQ(Reference.size(), 75u);
    ASSERT_TRUE(Decoder.LoadFile(GetParam().Path())) << Decoder.LastErrMsg();
  }
  // Index of the reference picture shown at ATime.
  size_t IndexOf(int64_t ATime) const {
    for (size_t i = 0; i < Reference.size(); ++i)
      if (Reference[i].Info.PTS == ATime)
        return i;
    return Reference.size();
  }
  std::vector<TShown> Reference;
  TVAVavuvur Decoder;
};

} // namespace

TEST_P(DecoderExactTest, DecodeAtGivesThePictureAPlainDecodeGives) {
  int bPictures = 0;
  for (const TShown& s : Reference)
    bPictures += s.Info.PictureType == AV_PICTURE_TYPE_B;
  ASSERT_GT(bPictures, 30) << "the file must have B-frames";

  // Every picture, in an order that jumps back and forth, at its time and just before it.
  const size_t n = Reference.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = k * 7 % n;
    const int64_t time = Reference[i].Info.PTS;
    ASSERT_TRUE(Decoder.DecodeAt(time)) << time << ": " << Decoder.LastErrMsg();
    ASSERT_TRUE(SameAs(Decoder, Reference[i])) << "DecodeAt(" << time << ")";
    if (i > 0) {
      ASSERT_TRUE(Decoder.DecodeAt(time - 1));
      ASSERT_TRUE(SameAs(Decoder, Reference[i])) << "DecodeAt(" << time - 1 << ")";
    }
  }
  EXPECT_FALSE(Decoder.DecodeAt(Reference.back().Info.PTS + 1)) << "nothing after the last";

  // Right after opening: a B-picture in the middle of an interval, a key frame, the last picture.
  size_t middleB = 37;
  while (Reference[middleB].Info.PictureType != AV_PICTURE_TYPE_B)
    ++middleB;
  size_t key = 40;
  while (!Reference[key].Info.IsKeyFrame)
    ++key;
  for (size_t i : {middleB, key, n - 1}) {
    TVAVavuvur fresh;
    ASSERT_TRUE(fresh.LoadFile(GetParam().Path()));
    ASSERT_TRUE(fresh.DecodeAt(Reference[i].Info.PTS)) << fresh.LastErrMsg();
    EXPECT_TRUE(SameAs(fresh, Reference[i])) << "picture " << i;
  }
  EXPECT_FALSE(TLogCapture::Contains(llError, "")) << "nothing logged as an error";
}

TEST_P(DecoderExactTest, BackwardAndForwardStepsWithinAnyCacheBudget) {
  // What one picture takes in the cache, padding included.
  ASSERT_TRUE(Decoder.Decode(-1));
  const int64_t pictureBytes = Decoder.PictureCacheBytes();
  ASSERT_GE(pictureBytes, av_image_get_buffer_size(AV_PIX_FMT_YUV420P, 320, 240, 1));
  // The default, three pictures, and none at all.
  for (int64_t budget :
       {Decoder.PictureCacheBudget(), 3 * pictureBytes + pictureBytes / 2, int64_t(0)}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    ASSERT_TRUE(Decoder.LoadFile(GetParam().Path()));
    Decoder.SetPictureCacheBudget(budget);
    // Ten steps back inside an interval, ten more across a key frame, then forwards again past
    // the newest picture decoded.
    for (size_t start : {size_t(62), size_t(34)}) {
      ASSERT_TRUE(Decoder.DecodeAt(Reference[start].Info.PTS));
      ASSERT_TRUE(SameAs(Decoder, Reference[start]));
      for (size_t i = start; i-- > start - 10;) {
        ASSERT_TRUE(Decoder.DecodePreviousFrame(-1)) << Decoder.LastErrMsg();
        ASSERT_TRUE(SameAs(Decoder, Reference[i])) << "back to " << i;
        EXPECT_LE(Decoder.PictureCacheBytes(), budget);
      }
      for (size_t i = start - 9; i <= start + 2; ++i) {
        ASSERT_TRUE(Decoder.Decode(-1)) << Decoder.LastErrMsg();
        ASSERT_TRUE(SameAs(Decoder, Reference[i])) << "forward to " << i;
      }
    }
    EXPECT_LE(Decoder.PictureCacheBytes(), budget);

    // At the end: back, forwards onto the last picture, then the end of the stream.
    ASSERT_TRUE(Decoder.DecodeAt(Reference.back().Info.PTS));
    EXPECT_FALSE(Decoder.Decode(-1));
    EXPECT_TRUE(Decoder.Eof());
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(Decoder.DecodePreviousFrame(-1)) << Decoder.LastErrMsg();
    EXPECT_FALSE(Decoder.Eof());
    ASSERT_TRUE(SameAs(Decoder, Reference[Reference.size() - 4]));
    for (size_t i = Reference.size() - 3; i < Reference.size(); ++i) {
      ASSERT_TRUE(Decoder.Decode(-1));
      ASSERT_TRUE(SameAs(Decoder, Reference[i]));
    }
    EXPECT_FALSE(Decoder.Decode(-1));
    EXPECT_EQ(Decoder.LastErrMsg(), "TVAVavuvur.Decode() for video: stream eof reached.");
    EXPECT_TRUE(Decoder.Eof());
  }
  // The cache never holds more than one key-frame interval of pictures.
  Decoder.SetPictureCacheBudget(int64_t(1) << 40);
  ASSERT_TRUE(Decoder.Seek(0, 0));
  while (Decoder.Decode(-1)) {
  }
  int64_t longest = 0;
  for (int64_t i = 0, last = -1; i < int64_t(Reference.size()); ++i)
    if (Reference[i].Info.IsKeyFrame) {
      if (last >= 0)
        longest = std::max(longest, i - last);
      last = i;
    }
  // Counted between key packets, the interval can be shorter by the leading pictures an open
  // group of pictures shows before its key frame.
  EXPECT_LE(Decoder.PictureCacheBytes(), longest * pictureBytes);
  EXPECT_GE(Decoder.PictureCacheBytes(), (longest - 2) * pictureBytes);
}

TEST_P(DecoderExactTest, NewFiltersApplyToThePicturesAfterCachedSteps) {
  const std::vector<TShown> flipped = ForwardDecode(GetParam().Path(), "hflip");
  ASSERT_EQ(flipped.size(), Reference.size());
  ASSERT_TRUE(Decoder.DecodeAt(Reference[45].Info.PTS));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Decoder.DecodePreviousFrame(-1));
  ASSERT_TRUE(SameAs(Decoder, Reference[42]));
  Decoder.SetVideoFilters("hflip");
  ASSERT_TRUE(Decoder.Decode(-1));
  EXPECT_TRUE(SameAs(Decoder, flipped[43]));
  ASSERT_TRUE(Decoder.DecodePreviousFrame(-1));
  EXPECT_TRUE(SameAs(Decoder, flipped[42]));
  Decoder.SetVideoFilters("");
  ASSERT_TRUE(Decoder.DecodePreviousFrame(-1));
  EXPECT_TRUE(SameAs(Decoder, Reference[41]));
}

INSTANTIATE_TEST_SUITE_P(Files, DecoderExactTest, ::testing::ValuesIn(SeekFiles),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(DecoderCacheTest, VideoAndAudioGoOnAfterTheCurrentPicture) {
  TLogCapture::Clear();
  const std::vector<TShown> reference = ForwardDecode(media::AudioVideoMkv());
  ASSERT_EQ(reference.size(), 50u);
  TVAVavuvur decoder;
  ASSERT_TRUE(decoder.LoadFile(media::AudioVideoMkv()));
  ASSERT_TRUE(decoder.DecodeAt(reference[33].Info.PTS));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(decoder.DecodePreviousFrame(-1));
  ASSERT_TRUE(SameAs(decoder, reference[28]));
  TDecodeResult r;
  while ((r = decoder.Decode(dtBoth)) == drAudio) {
  }
  ASSERT_EQ(r, drVideo);
  EXPECT_TRUE(SameAs(decoder, reference[29]));
}

TEST(DecoderCacheTest, WritingIntoThePictureLeavesCachedAndLaterPicturesAlone) {
  TLogCapture::Clear();
  const std::vector<TShown> reference = ForwardDecode(media::PyramidMp4());
  ASSERT_EQ(reference.size(), 75u);
  TVAVavuvur decoder;
  ASSERT_TRUE(decoder.LoadFile(media::PyramidMp4()));
  TAVPicture planes;
  EXPECT_FALSE(decoder.WritablePicture(planes)) << "no picture yet";
  ASSERT_TRUE(decoder.DecodeAt(reference[40].Info.PTS));
  ASSERT_TRUE(decoder.DecodePreviousFrame(-1));
  ASSERT_TRUE(SameAs(decoder, reference[39]));
  // Black over the cached picture, which later pictures may refer to.
  ASSERT_TRUE(decoder.WritablePicture(planes));
  const TFrameInfo& info = decoder.FrameInfo();
  for (int y = 0; y < info.Height; ++y)
    std::fill_n(planes.data[0] + y * planes.linesize[0], info.Width, uint8_t(16));
  EXPECT_EQ(info.Picture.data[0], planes.data[0]) << "the current picture shows what was written";
  EXPECT_EQ(info.Picture.data[0][info.Width / 2], 16);
  TAVPicture again;
  ASSERT_TRUE(decoder.WritablePicture(again));
  EXPECT_EQ(again.data[0], planes.data[0]) << "one copy per picture";
  // The cached pictures and those decoded after them are the plain decode's.
  for (size_t i = 40; i < 50; ++i) {
    ASSERT_TRUE(decoder.Decode(-1));
    ASSERT_TRUE(SameAs(decoder, reference[i]));
  }
  for (size_t i = 48; i >= 36; --i) {
    ASSERT_TRUE(decoder.DecodePreviousFrame(-1));
    ASSERT_TRUE(SameAs(decoder, reference[i])) << "back to " << i;
  }
}

// A damaged FLV (found by scripts/stress mutate, seed 1, variant 514): after a seek to before its
// start the first picture still lies after the current one. Stepping back to a key frame used to
// seek further back for ever.
TEST(DecoderDamagedTest, StepsBackEndOnAFileWithDamagedTimes) {
  THangGuard guard("stepping back in a file with damaged times", 60);
  TVAVavuvur decoder;
  ASSERT_TRUE(decoder.LoadFile(FF_TEST_DATA "/damaged_times.flv")) << decoder.LastErrMsg();
  const int64_t duration = std::max<int64_t>(decoder.FileStreamInfo().Duration, 1000000);
  for (int i = 0; i < 12 && decoder.Decode(); ++i) {
  }
  decoder.Seek(duration / 2, SeekFlags({sfBackward}));
  decoder.Decode();
  decoder.DecodeAt(duration / 3);
  for (int i = 0; i < 6 && decoder.DecodePreviousFrame(); ++i) {
  }
  decoder.DecodePreviousKeyFrame();
  EXPECT_TRUE(decoder.DecodeNextKeyFrame() || decoder.Eof());
}
