// Which files a task removes and how a staged output reaches its name: a task takes back only a
// file it made and nobody has written since, and one part file has one writer.
#include "engine/TaskTestSupport.h"

#include "common/FileContents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class OutputFilesTest : public TaskTest {
protected:
  // An engine with a clip as its input and AName as its output, staged as AStaging.
  std::unique_ptr<TTestEngine> Opened(const std::string& AName, const std::string& AOptions,
                                      TOutputStaging AStaging = TOutputStaging::Direct) {
    auto engine = std::make_unique<TTestEngine>();
    engine->InitOptionDefs();
    EXPECT_GE(OpenInput(*engine, "", Source), 0) << engine->LastErrMsg();
    TOptionsContext o;
    engine->init_options(o);
    o.staging = AStaging;
    EXPECT_GE(engine->open_output_file(o, AOptions, Path(AName), ""), 0) << engine->LastErrMsg();
    engine->uninit_options(o);
    return engine;
  }

  static void Write(TTestEngine& AEngine, const std::string& AText) {
    avio_write(AEngine.Foutput_files[0]->ctx->pb,
               reinterpret_cast<const unsigned char*>(AText.data()),
               static_cast<int>(AText.size()));
  }

  void SetUp() override {
    TaskTest::SetUp();
    Source = MakeClip("src.mkv", 0.2);
  }

  std::string Source;
};

// What another program wrote after the task created the file stays, whether it wrote into the
// same file or put a new file in its place.
TEST_F(OutputFilesTest, ATaskRemovesOnlyTheEmptyFileItMadeItself) {
  enum class TOther { Nothing, Overwrites, Replaces };
  for (const TOther other : {TOther::Nothing, TOther::Overwrites, TOther::Replaces}) {
    SCOPED_TRACE(static_cast<int>(other));
    const std::string out = Path("o.mkv");
    std::filesystem::remove(out);
    auto engine = Opened("o.mkv", "-c copy");
    TOutputFile* of = engine->Foutput_files[0].get();
    ASSERT_GE(engine->open_output_io(of), 0) << engine->LastErrMsg();
    ASSERT_TRUE(std::filesystem::exists(out));
    if (other == TOther::Replaces)
      std::filesystem::remove(out);
    if (other != TOther::Nothing)
      WriteFileContents(out, std::string(4096, 'x'));
    EXPECT_TRUE(engine->close_output_io(of, true, false));
    EXPECT_EQ(std::filesystem::exists(out), other != TOther::Nothing);
    if (other != TOther::Nothing) {
      EXPECT_EQ(FileContents(out), std::string(4096, 'x'));
    }
  }
}

// The part file is taken by one task; the finished one is renamed into place, over an existing
// file only when it may be replaced.
TEST_F(OutputFilesTest, AStagedOutputHasOneWriterAndReachesItsName) {
  const std::string out = Path("s.mkv");
  const std::string part = Path(".s.ffbatch-part.mkv");
  auto first = Opened("s.mkv", "-c copy", TOutputStaging::Staged);
  auto second = Opened("s.mkv", "-c copy", TOutputStaging::Staged);
  ASSERT_GE(first->open_output_io(first->Foutput_files[0].get()), 0) << first->LastErrMsg();
  EXPECT_EQ(second->open_output_io(second->Foutput_files[0].get()), AVERROR(EBUSY));
  EXPECT_EQ(second->LastErrMsg(), out +
                                      " is being written by another task or program: its part "
                                      "file " +
                                      part + " is locked.");
  EXPECT_TRUE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(out));
  Write(*first, "converted");
  EXPECT_TRUE(first->close_output_io(first->Foutput_files[0].get(), false, true));
  EXPECT_EQ(FileContents(out), "converted");
  EXPECT_FALSE(std::filesystem::exists(part));

  // A file that came meanwhile: kept (StagedKeep), refused under -n, replaced otherwise.
  const struct {
    TOutputStaging Staging;
    const char* Options;
    bool Finished;
    const char* Expected;
    bool PartKept;
  } cases[] = {
      {TOutputStaging::StagedKeep, "-c copy", true, "there", false},
      {TOutputStaging::Staged, "-c copy -n", true, "there", true},
      {TOutputStaging::Staged, "-c copy", true, "new", false},
      {TOutputStaging::Staged, "-c copy", false, "there", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    std::filesystem::remove(out);
    std::filesystem::remove(part);
    auto engine = Opened("s.mkv", c.Options, c.Staging);
    ASSERT_GE(engine->open_output_io(engine->Foutput_files[0].get()), 0) << engine->LastErrMsg();
    WriteFileContents(out, "there");
    Write(*engine, "new");
    EXPECT_EQ(engine->close_output_io(engine->Foutput_files[0].get(), false, c.Finished),
              std::string(c.Expected) == "new" || c.Staging == TOutputStaging::StagedKeep ||
                  !c.Finished);
    EXPECT_EQ(FileContents(out), c.Expected);
    EXPECT_EQ(std::filesystem::exists(part), c.PartKept);
  }
}

// A part file is never one of the task's inputs, and a name too long for a hidden prefix still
// gets a part of its own.
TEST_F(OutputFilesTest, PartFilesAreNeverInputsAndFitTheFileSystem) {
  std::filesystem::copy_file(Source, Path(".clip.ffbatch-part.mkv"));
  const std::string input = FileContents(Path(".clip.ffbatch-part.mkv"));
  auto engine = std::make_unique<TTestEngine>();
  engine->InitOptionDefs();
  ASSERT_GE(OpenInput(*engine, "", Path(".clip.ffbatch-part.mkv")), 0);
  TOptionsContext o;
  engine->init_options(o);
  o.staging = TOutputStaging::Staged;
  ASSERT_GE(engine->open_output_file(o, "-c copy", Path("clip.mkv"), ""), 0);
  engine->uninit_options(o);
  EXPECT_EQ(engine->open_output_io(engine->Foutput_files[0].get()), AVERROR(EEXIST));
  EXPECT_EQ(engine->LastErrMsg(),
            "Output " + Path(".clip.ffbatch-part.mkv") + " same as Input #0 - ignored.");
  EXPECT_EQ(FileContents(Path(".clip.ffbatch-part.mkv")), input);

  const std::string longName = std::string(251, 'n') + ".mkv";
  const std::string part = TTestEngine::PartPathOf(Path(longName));
  EXPECT_LE(std::filesystem::path(part).filename().string().size(), 255u);
  EXPECT_NE(part, TTestEngine::PartPathOf(Path(std::string(250, 'n') + "m.mkv")));
  auto staged = Opened(longName, "-c copy", TOutputStaging::Staged);
  ASSERT_GE(staged->open_output_io(staged->Foutput_files[0].get()), 0) << staged->LastErrMsg();
  Write(*staged, "converted");
  EXPECT_TRUE(staged->close_output_io(staged->Foutput_files[0].get(), false, true));
  EXPECT_EQ(FileContents(Path(longName)), "converted");
}

} // namespace
