// What the encoder does to files on disk: outputs are opened only when their task starts, a task
// never writes one of its own inputs, one file is the output of one task, and a task removes only
// what it created itself.
#include "encoder/EncoderTestSupport.h"

#include "common/FileContents.h"
#include "common/MediaFixture.h"

namespace {

class EncoderFileTest : public EncoderTest {
protected:
  void SetUp() override {
    EncoderTest::SetUp();
    TMediaSpec spec;
    spec.Width = 160;
    spec.Height = 120;
    spec.Duration = 0.5;
    ASSERT_EQ(WriteMediaFile(Path("src.mkv"), spec), "");
    Original = FileContents(Path("src.mkv"));
  }

  // Runs the tasks of the list and waits for the batch's end.
  void RunAll() {
    Watch();
    Encoder->Start(1);
    ASSERT_TRUE(WaitUntil([this] { return FinalSeen(); }));
  }

  std::string Original;
};

// Writing a file while reading it destroys it; no spelling of the same file gets through, and -y
// does not change that.
TEST_F(EncoderFileTest, AnOutputThatIsTheTasksInputIsRefusedInEverySpelling) {
  std::filesystem::create_symlink(Path("src.mkv"), Path("link.mkv"));
  std::filesystem::create_hard_link(Path("src.mkv"), Path("hard.mkv"));
  std::filesystem::create_directories(Dir / "sub");
  const std::string spellings[] = {
      Path("src.mkv"),
      (Dir / "." / "src.mkv").string(),
      (Dir / "sub" / ".." / "src.mkv").string(),
      "file:" + Path("src.mkv"),
      Path("link.mkv"),
      Path("hard.mkv"),
  };
  for (const std::string& name : spellings) {
    for (const char* options : {"-c copy", "-c copy -y"}) {
      SCOPED_TRACE(name + " " + options);
      const int index = Encoder->AddTask(Path("src.mkv"));
      ASSERT_GE(index, 0) << Encoder->LastErrMsg();
      EXPECT_LT(Encoder->SetOutput(index, name, options), 0);
      EXPECT_EQ(Encoder->LastErrMsg(), "Output " + name + " same as Input #0 - ignored.");
      Encoder->RemoveTask(index);
    }
  }
  EXPECT_EQ(FileContents(Path("src.mkv")), Original);
}

// Adding, removing and clearing tasks, and a set-up that fails after the output was checked, leave
// an existing file byte for byte as it was; only running the task writes it.
TEST_F(EncoderFileTest, TasksTouchAnExistingOutputOnlyWhenTheyRun) {
  ErrorsExpected = true;
  const std::string out = Path("keep.mkv");
  WriteFileContents(out, "precious");

  int index = Encoder->AddTask(Path("src.mkv"));
  ASSERT_GE(Encoder->SetOutput(index, out, "-c copy"), 0) << Encoder->LastErrMsg();
  Encoder->RemoveTask(index);
  EXPECT_EQ(FileContents(out), "precious");

  for (int i = 0; i < 2; ++i) {
    index = Encoder->AddTask(Path("src.mkv"));
    ASSERT_GE(Encoder->SetOutput(index, i ? Path("other.mkv") : out, "-c copy"), 0)
        << Encoder->LastErrMsg();
  }
  Encoder->ClearTasks();
  EXPECT_EQ(FileContents(out), "precious");

  // An option mistake found after the output's name was accepted.
  index = Encoder->AddTask(Path("src.mkv"));
  EXPECT_LT(Encoder->SetOutput(index, out, "-c copy -map_metadata 5"), 0);
  EXPECT_NE(Encoder->LastErrMsg().find("Invalid input file index 5"), std::string::npos)
      << Encoder->LastErrMsg();
  EXPECT_EQ(FileContents(out), "precious");

  // -n keeps the file, when the task is added and when it starts.
  EXPECT_LT(Encoder->SetOutput(index, out, "-c copy -n"), 0);
  EXPECT_EQ(Encoder->LastErrMsg(), "File \"" + out + "\" already exists. Ignored.");
  Encoder->ClearTasks();

  const std::string later = Path("later.mkv");
  index = Encoder->AddTask(Path("src.mkv"));
  ASSERT_GE(Encoder->SetOutput(index, later, "-c copy -n"), 0) << Encoder->LastErrMsg();
  WriteFileContents(later, "arrived meanwhile");
  RunAll();
  ASSERT_EQ(Seen().size(), 2u);
  EXPECT_FALSE(Seen()[0].Finished);
  EXPECT_NE(Seen()[0].ExceptionMsg.find("already exists. Ignored."), std::string::npos)
      << Seen()[0].ExceptionMsg;
  EXPECT_EQ(FileContents(later), "arrived meanwhile");
  EXPECT_EQ(FileContents(Path("src.mkv")), Original);
}

// Two writers of one file would mix their packets: the second is refused and told which task
// has it; once that task is gone the name is free again.
TEST_F(EncoderFileTest, OneFileIsTheOutputOfOneTaskAtATime) {
  const int first = Encoder->AddTask(Path("src.mkv"));
  ASSERT_GE(Encoder->SetOutput(first, Path("out.mkv"), "-c copy"), 0);
  std::filesystem::create_symlink(Dir, Path("alias"));
  const int second = Encoder->AddTask(Path("src.mkv"));
  for (const std::string& name : {Path("out.mkv"), (Dir / "alias" / "out.mkv").string()}) {
    EXPECT_LT(Encoder->SetOutput(second, name, "-c copy"), 0);
    EXPECT_EQ(Encoder->LastErrMsg(), "Output file " + name + " is already the output of task #0 (" +
                                         Path("src.mkv") + ").");
  }
  // Nor may one task write it twice.
  EXPECT_LT(Encoder->SetOutput(first, Path("out.mkv"), "-c copy"), 0);
  EXPECT_EQ(Encoder->LastErrMsg(),
            "Output " + Path("out.mkv") + " is already output #0 of this task.");
  EXPECT_GE(Encoder->SetOutput(second, Path("other.mkv"), "-c copy"), 0);
  Encoder->RemoveTask(first);
  EXPECT_GE(Encoder->SetOutput(0, Path("out.mkv"), "-c copy"), 0) << Encoder->LastErrMsg();
}

// The component overwrites an existing output when its task runs (its caller decides); a task
// that fails removes an empty output only when it created the file.
TEST_F(EncoderFileTest, ATaskRemovesOnlyAFileItCreated) {
  ErrorsExpected = true;
  const std::string replaced = Path("replaced.mkv");
  WriteFileContents(replaced, "old");
  int index = Encoder->AddTask(Path("src.mkv"));
  ASSERT_GE(Encoder->SetOutput(index, replaced, "-c copy"), 0);
  // Fails when the header is written: MP4 has no tag for raw pictures.
  index = Encoder->AddTask(Path("src.mkv"));
  ASSERT_GE(Encoder->SetOutput(index, Path("created.mp4"), "-c:v rawvideo -f mp4"), 0)
      << Encoder->LastErrMsg();
  const std::string existing = Path("existing.mp4");
  WriteFileContents(existing, "old");
  index = Encoder->AddTask(Path("src.mkv"));
  ASSERT_GE(Encoder->SetOutput(index, existing, "-c:v rawvideo -f mp4"), 0);
  RunAll();
  ExpectCompleteBatch(3);
  EXPECT_TRUE(Seen()[0].Finished || Seen()[1].Finished || Seen()[2].Finished);
  EXPECT_NE(FileContents(replaced), "old");
  EXPECT_FALSE(std::filesystem::exists(Path("created.mp4")));
  EXPECT_TRUE(std::filesystem::exists(existing));
}

} // namespace
