// ffbatch --smart-cut: the tasks that copy their video from an input -ss are cut exact to the
// picture; the others run as they would without it.
#include "cli/FFBatchTestSupport.h"

#include "common/MediaFixture.h"
#include "common/MediaProbe.h"

namespace {

// Counts the hits of APart in AText. Each search resumes one character past the previous hit, so
// overlapping hits are counted too.
size_t Count(const std::string& AText, const std::string& APart) {
  size_t count = 0;
  for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1))
    ++count;
  return count;
}

TEST_F(FFBatchTest, SmartCutCutsTheTasksThatCopyTheirVideo) {
  TMediaSpec spec;
  spec.VideoCodec = "libx264";
  spec.MaxBFrames = 3;
  spec.GopSize = 25;
  spec.Duration = 3;
  spec.AudioCodec = "aac";
  const std::string source = Path("src.mkv");
  ASSERT_EQ(WriteMediaFile(source, spec), "");
  // Two tasks are joined by "+". The first copies every stream, while the second encodes its video
  // with mpeg4 and copies only the audio, so only the first qualifies for a smart cut.
  const std::vector<std::string> tasks = {"-ss",
                                          "1.47",
                                          "-t",
                                          "1",
                                          "-i",
                                          source,
                                          "-c",
                                          "copy",
                                          "-y",
                                          Path("cut.mkv"),
                                          "+",
                                          "-ss",
                                          "1.47",
                                          "-t",
                                          "1",
                                          "-i",
                                          source,
                                          "-c:v",
                                          "mpeg4",
                                          "-c:a",
                                          "copy",
                                          "-y",
                                          Path("encoded.mkv")};
  // The ffbatch flags come before the tasks, with --smart-cut first, so the erase below removes
  // only that flag.
  std::vector<std::string> args = {"--smart-cut", "--log-level", "info", "--progress", "none"};
  args.insert(args.end(), tasks.begin(), tasks.end());
  const TChildResult r = Run(args);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  ExpectNoErrorLogged(r);
  // One message for the two tasks shows that the mpeg4 task ran untouched.
  EXPECT_EQ(Count(r.Err, "Smart cut of stream #0:0: exact to the picture."), 1u) << r.Err;
  EXPECT_EQ(Count(r.Err, "pictures encoded at the start"), 1u) << r.Err;
  const TProbedFile cut = ProbeMedia(Path("cut.mkv"));
  ASSERT_EQ(cut.Error, "");
  ASSERT_TRUE(cut.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_EQ(cut.First(AVMEDIA_TYPE_VIDEO)->Codec, "h264");
  // Exactly 25 pictures shows that the copy begins at the requested picture, not at an earlier key
  // frame.
  EXPECT_EQ(cut.First(AVMEDIA_TYPE_VIDEO)->Frames, 25);

  // Without the flag the copy starts at the key frame before the start, as the peer's does.
  args.erase(args.begin());
  // Because of -y, this run overwrites the cut.mkv written above.
  ASSERT_EQ(Run(args).ExitCode, 0);
  EXPECT_GT(ProbeMedia(Path("cut.mkv")).First(AVMEDIA_TYPE_VIDEO)->Frames, 25);
}

} // namespace
