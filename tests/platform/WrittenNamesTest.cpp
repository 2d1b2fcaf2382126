// Which files a URL reaches through the file protocol, and which names a numbered pattern stands
// for: the ground on which a task's outputs are kept apart from its inputs and from other tasks.
#include "Platform/WrittenNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

TEST(WrittenNamesTest, WrappingProtocolsAreLookedThrough) {
  // Each URL maps to the local files it reaches: wrapping protocols are stripped down to the path
  // inside, concat and tee give one path per part split at |, and standard streams, pipes, network
  // URLs and an empty md5 target give none.
  const struct {
    const char* Url;
    std::vector<std::string> Paths;
  } cases[] = {
      {"a.mkv", {"a.mkv"}},
      {"dir/a.mkv", {"dir/a.mkv"}},
      {"file:a.mkv", {"a.mkv"}},
      {"cache:c.mkv", {"c.mkv"}},
      {"async:file:c.mkv", {"c.mkv"}},
      {"subfile,,start,0,end,100,,:s.mkv", {"s.mkv"}},
      {"crypto:e.bin", {"e.bin"}},
      {"md5:d.mkv", {"d.mkv"}},
      {"md5:", {}},
      {"concat:a.ts|b.ts", {"a.ts", "b.ts"}},
      {"tee:a.ts|cache:b.ts", {"a.ts", "b.ts"}},
      {"-", {}},
      {"pipe:1", {}},
      {"http://host/a.mkv", {}},
      {"udp://239.0.0.1:1234", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FilePathsOfUrl(c.Url), c.Paths) << c.Url;
}

TEST(WrittenNamesTest, PatternsMatchTheNamesTheyExpandTo) {
  // A name matches only if it is exactly Expand of some number: %03d pads to three digits but does
  // not cap them, so img1000.png matches while img0002.png does not, since 2 expands to
  // img002.png.
  const auto img = TNamePattern::Parse("img%03d.png");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Expand(2), "img002.png");
  EXPECT_EQ(img->Expand(12345), "img12345.png");
  for (const char* name : {"img000.png", "img002.png", "img999.png", "img1000.png"})
    EXPECT_TRUE(img->Matches(name)) << name;
  for (const char* name : {"img02.png", "img0002.png", "img.png", "img00a.png", "xmg002.png"})
    EXPECT_FALSE(img->Matches(name)) << name;

  const auto plain = TNamePattern::Parse("a%d.png");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Matches("a0.png"));
  EXPECT_TRUE(plain->Matches("a17.png"));
  // Plain %d refuses a leading zero, since no number expands to 017.
  EXPECT_FALSE(plain->Matches("a017.png"));

  // Parse gives nothing for a name without a number field, a literal %% alone, a field other than
  // d, or two fields.
  for (const char* name : {"clip.mkv", "100%%.png", "a%s.png", "a%d%d.png", "a%x.png"})
    EXPECT_FALSE(TNamePattern::Parse(name)) << name;
  const auto percent = TNamePattern::Parse("100%%-%d.png");
  ASSERT_TRUE(percent);
  // %% stands for one literal percent sign in the names matched.
  EXPECT_TRUE(percent->Matches("100%-5.png"));
}

TEST(WrittenNamesTest, PatternsOverlapWhenOneNameIsOfBoth) {
  // Two patterns overlap when some file name matches both, and the loop checks that the answer is
  // the same in either order. For example x%d.ts and x%d5.ts share x15.ts, and a%02d.png and
  // a0%d.png share a05.png.
  const struct {
    const char* A;
    const char* B;
    bool Overlap;
  } cases[] = {
      {"a%d.png", "a%01d.png", true},    {"img%03d.png", "img%d.png", true},
      {"a%d.png", "a1%d.png", true},     {"a%d.png", "b%d.png", false},
      {"a%03d.png", "a%03d.jpg", false}, {"x%d.ts", "x%d5.ts", true},
      {"a%02d.png", "a0%d.png", true},   {"seg%d.ts", "seg-%d.ts", false},
  };
  for (const auto& c : cases) {
    const auto a = TNamePattern::Parse(c.A), b = TNamePattern::Parse(c.B);
    ASSERT_TRUE(a && b) << c.A << " " << c.B;
    EXPECT_EQ(a->Overlaps(*b), c.Overlap) << c.A << " " << c.B;
    EXPECT_EQ(b->Overlaps(*a), c.Overlap) << c.B << " " << c.A;
  }
}

TEST(WrittenNamesTest, NamesMeetAcrossSpellingsFoldersAndPatterns) {
  // A folder named after the process id, so runs in parallel keep apart; the one real file
  // img002.png gives ExistingMatches something to find.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("written_names_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "img002.png") << "x";
  const std::string d = dir.string();
  const auto file = [](const std::string& APath) { return TWrittenName::Of(APath, false); };
  const auto numbered = [](const std::string& APath) { return TWrittenName::Of(APath, true); };

  // A file and a pattern meet when the file is one of the pattern's names in the same folder, once
  // . and .. are resolved.
  EXPECT_TRUE(NamesMeet(file(d + "/img002.png"), numbered(d + "/img%03d.png")));
  EXPECT_TRUE(NamesMeet(numbered(d + "/sub/../img%03d.png"), file(d + "/img002.png")));
  // The same file name one folder down is a different file.
  EXPECT_FALSE(NamesMeet(file(d + "/sub/img002.png"), numbered(d + "/img%03d.png")));
  EXPECT_TRUE(NamesMeet(numbered(d + "/a%d.png"), numbered(d + "/./a%01d.png")));
  EXPECT_FALSE(NamesMeet(numbered(d + "/a%d.png"), numbered(d + "/sub/a%d.png")));
  EXPECT_TRUE(NamesMeet(file(d + "/x.mkv"), file(d + "/sub/../x.mkv")));
  // Without a number field a name is one file, whatever it is asked to be.
  EXPECT_FALSE(numbered(d + "/x.mkv").Pattern);

  // ExistingMatches lists the files on disk that a pattern names; img%04d.png needs at least four
  // digits, so img002.png is not among them.
  EXPECT_EQ(ExistingMatches(numbered(d + "/img%03d.png")),
            std::vector<std::string>{(dir / "img002.png").string()});
  EXPECT_TRUE(ExistingMatches(numbered(d + "/img%04d.png")).empty());
  std::filesystem::remove_all(dir);
}

} // namespace
