// Exact pictures over the containers and codecs users meet: every picture reached with DecodeAt in
// random order (at its time, 1 us before and 1 us after), random steps from there, steps back
// across every key frame and the last picture, each compared by time, record and pixels with a
// plain decode from the start; with the default picture cache and with none.
#include "FFDecode.h"
#include "common/HangGuard.h"
#include "decoder/DecoderTestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int Frames = 75; // three seconds at 25 frames per second

struct TMatrixFile {
  const char* Name; // also the file name
  const char* Format;
  const char* Codec;
  int Gop;
  int BFrames;
  TTagList CodecOptions;
  TTagList FormatOptions;
  // A recording begun in the middle of a broadcast: the MPEG-TS made without this many bytes at
  // its start (a multiple of the packet size), from within the first key-frame interval.
  int CutBytes = 0;
};

void PrintTo(const TMatrixFile& AFile, std::ostream* AOut) {
  *AOut << AFile.Name;
}

const TTagList X264 = {{"preset", "veryfast"}, {"x264-params", "scenecut=0"}};
const TTagList X264OpenGop = {{"preset", "veryfast"}, {"x264-params", "scenecut=0:open-gop=1"}};
const TTagList X265 = {{"preset", "veryfast"}, {"x265-params", "log-level=none:scenecut=0"}};

const TMatrixFile MatrixFiles[] = {
    // The encoder's defaults (medium preset, adaptive B-frames, pyramid): one key frame.
    {"h264.ts", "mpegts", "libx264", 250, 3, {{"x264-params", "scenecut=0"}}, {}},
    {"h264_open_gop.ts", "mpegts", "libx264", 25, 3, X264OpenGop, {}},
    {"h264.m2ts", "mpegts", "libx264", 25, 3, X264OpenGop, {{"mpegts_m2ts_mode", "1"}}},
    {"hevc.ts", "mpegts", "libx265", 25, 3, X265, {}},
    {"h264.mp4", "mp4", "libx264", 25, 3, X264, {}},
    {"h264.flv", "flv", "libx264", 25, 3, X264, {}},
    {"hevc.mkv", "matroska", "libx265", 25, 3, X265, {}},
    {"mpeg2.mpg", "mpeg", "mpeg2video", 25, 2, {}, {}},
    {"mpeg2.ts", "mpegts", "mpeg2video", 25, 2, {}, {}},
    {"mpeg4.avi", "avi", "mpeg4", 25, 2, {}, {}},
    {"mpeg4.mkv", "matroska", "mpeg4", 25, 2, {}, {}},
    {"vp8.webm", "webm", "libvpx", 25, 0, {{"deadline", "realtime"}}, {}},
    {"vp9.webm", "webm", "libvpx-vp9", 25, 0, {{"deadline", "realtime"}, {"cpu-used", "8"}}, {}},
    {"theora.ogg", "ogg", "libtheora", 25, 0, {}, {}},
    {"mjpeg.mov", "mov", "mjpeg", 1, 0, {{"strict", "-1"}}, {}},
    // A recording cut out of a longer one: the edit list starts seven pictures after the key frame.
    {"h264_edit_list.mov", "mov", "libx264", 25, 3, X264, {{"output_ts_offset", "-0.28"}}},
    // Broadcast recordings: times far from 0, and times that wrap round 2^33 in the middle.
    {"h264_late_start.ts", "mpegts", "libx264", 25, 3, X264OpenGop, {{"output_ts_offset", "3600"}}},
    {"h264_pcr_wrap.ts",
     "mpegts",
     "libx264",
     25,
     3,
     X264OpenGop,
     {{"output_ts_offset", "95442.1"}}},
    // A live recording: no cues to seek with.
    {"h264_no_cues.mkv", "matroska", "libx264", 25, 3, X264, {{"live", "1"}}},
    // Recordings that begin inside a group of pictures: their first pictures refer to pictures
    // the file does not hold.
    {"h264_cut.ts", "mpegts", "libx264", 25, 3, X264OpenGop, {}, 60 * 188},
    {"mpeg2_cut.ts", "mpegts", "mpeg2video", 25, 2, {}, {}, 60 * 188},
};

std::string MatrixPath(const TMatrixFile& AFile) {
  TMediaSpec spec;
  spec.Format = AFile.Format;
  spec.FormatOptions = AFile.FormatOptions;
  spec.VideoCodec = AFile.Codec;
  spec.VideoSource = "testsrc2"; // motion: encoders choose B-frames, and no two pictures are alike
  spec.Width = 160;
  spec.Height = 120;
  spec.VideoFrames = Frames;
  spec.GopSize = AFile.Gop;
  spec.MaxBFrames = AFile.BFrames;
  spec.VideoCodecOptions = AFile.CodecOptions;
  if (AFile.CutBytes == 0)
    return media::Generated(AFile.Name, spec);
  const std::string whole = media::Generated(std::string("whole_") + AFile.Name, spec);
  const std::string path = (std::filesystem::path(TestMediaDir()) / AFile.Name).string();
  std::ifstream in(whole, std::ios::binary);
  in.seekg(AFile.CutBytes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return in && out ? path : std::string();
}

class DecoderMatrixTest : public ::testing::TestWithParam<TMatrixFile> {
protected:
  void SetUp() override {
    if (!avcodec_find_encoder_by_name(GetParam().Codec))
      GTEST_SKIP() << "no encoder " << GetParam().Codec << " in these libraries";
    Path = MatrixPath(GetParam());
    ASSERT_FALSE(Path.empty());
    Reference = ForwardDecode(Path);
    ASSERT_GE(Reference.size(), size_t(GetParam().CutBytes ? Frames / 2 : Frames - 8))
        << "a plain decode shows the pictures";
    int bPictures = 0;
    for (size_t i = 1; i < Reference.size(); ++i) {
      ASSERT_GT(Reference[i].Info.PTS, Reference[i - 1].Info.PTS) << "picture " << i;
      bPictures += Reference[i].Info.PictureType == AV_PICTURE_TYPE_B;
    }
    if (GetParam().BFrames > 0) {
      ASSERT_GE(bPictures, int(Reference.size() / 3)) << "the file has B-frames";
    }
  }

  // Brings the decoder to picture AIndex with DecodeAt, checked.
  ::testing::AssertionResult At(TVAVavuvur& ADecoder, int64_t ATime, size_t AIndex) {
    if (AIndex >= Reference.size()) {
      if (ADecoder.DecodeAt(ATime))
        return ::testing::AssertionFailure()
               << "DecodeAt(" << ATime << ") after the last picture gave "
               << ADecoder.FrameInfo().PTS;
      return ::testing::AssertionSuccess();
    }
    if (!ADecoder.DecodeAt(ATime))
      return ::testing::AssertionFailure()
             << "DecodeAt(" << ATime << ") failed: " << ADecoder.LastErrMsg();
    return SameAs(ADecoder, Reference[AIndex]) << " after DecodeAt(" << ATime << ")";
  }

  ::testing::AssertionResult Back(TVAVavuvur& ADecoder, size_t& AIndex) {
    if (!ADecoder.DecodePreviousFrame(-1))
      return ::testing::AssertionFailure()
             << "step back from " << AIndex << " failed: " << ADecoder.LastErrMsg();
    if (AIndex > 0)
      --AIndex; // the first picture stays
    return SameAs(ADecoder, Reference[AIndex]) << " after a step back";
  }

  ::testing::AssertionResult Forward(TVAVavuvur& ADecoder, size_t& AIndex) {
    if (!ADecoder.Decode(-1))
      return ::testing::AssertionFailure()
             << "step from " << AIndex << " failed: " << ADecoder.LastErrMsg();
    return SameAs(ADecoder, Reference[++AIndex]) << " after a step forwards";
  }

  std::string Path;
  std::vector<TShown> Reference;
};

} // namespace

TEST_P(DecoderMatrixTest, EveryPictureAndStepIsThePlainDecodes) {
  THangGuard guard("the container and codec matrix", 300);
  const size_t n = Reference.size();
  std::vector<size_t> keys;
  for (size_t i = 1; i < n; ++i)
    if (Reference[i].Info.IsKeyFrame)
      keys.push_back(i);
  if (GetParam().Gop == 25) {
    ASSERT_GE(keys.size(), GetParam().CutBytes ? 1u : 2u) << "key frames to step back across";
  }
  TVAVavuvur probe;
  ASSERT_TRUE(probe.LoadFile(Path));
  for (const int64_t budget : {probe.PictureCacheBudget(), int64_t(0)}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    TVAVavuvur decoder;
    ASSERT_TRUE(decoder.LoadFile(Path)) << decoder.LastErrMsg();
    decoder.SetPictureCacheBudget(budget);
    std::mt19937 random(26);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (size_t k = 0; k < n; ++k) {
      const size_t i = order[k];
      const int64_t time = Reference[i].Info.PTS;
      ASSERT_TRUE(At(decoder, time + 1, i + 1));
      ASSERT_TRUE(At(decoder, time, i));
      ASSERT_TRUE(At(decoder, time - 1, i));
      if (k % 4 != 0)
        continue;
      // Six random steps from there.
      size_t at = i;
      for (int s = 0; s < 6; ++s) {
        if ((random() & 1) && at + 1 < n)
          ASSERT_TRUE(Forward(decoder, at));
        else
          ASSERT_TRUE(Back(decoder, at));
      }
    }
    // Back across every key frame, from right after jumping beyond it.
    for (const size_t key : keys) {
      size_t at = std::min(key + 2, n - 1);
      ASSERT_TRUE(At(decoder, Reference[at].Info.PTS, at));
      while (at + 4 > key && at > 0)
        ASSERT_TRUE(Back(decoder, at));
    }
    // The last picture, the end, and back from there.
    size_t at = n - 1;
    ASSERT_TRUE(At(decoder, Reference[at].Info.PTS, at));
    EXPECT_FALSE(decoder.Decode(-1));
    EXPECT_TRUE(decoder.Eof());
    ASSERT_TRUE(Back(decoder, at));
    ASSERT_TRUE(Forward(decoder, at));
    // The first picture after the decoder has been elsewhere, right after opening, and once more
    // when the decoder knows where the file's first packet is.
    ASSERT_TRUE(At(decoder, Reference[0].Info.PTS, 0));
    ASSERT_TRUE(decoder.LoadFile(Path));
    ASSERT_TRUE(At(decoder, Reference[0].Info.PTS, 0));
    ASSERT_TRUE(At(decoder, Reference[n / 2].Info.PTS, n / 2));
    ASSERT_TRUE(At(decoder, Reference[0].Info.PTS, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DecoderMatrixTest, ::testing::ValuesIn(MatrixFiles),
                         [](const auto& AInfo) {
                           std::string name = AInfo.param.Name;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });
