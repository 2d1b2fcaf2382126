// Building the task list: records, opening failures, hook switches, list changes, the working and
// library checks, per-task access, the relays and caller streams.
#include "encoder/EncoderTestSupport.h"

#include "FFDecode.h"

#include "common/MediaProbe.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Runs the action and returns the message of a caught Exception, or "<no exception>" when the
// action returns normally, so a test can compare the exact text with EXPECT_EQ; other exception
// types pass through uncaught.
std::string ExceptionText(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no exception>";
}

} // namespace

TEST_F(EncoderTest, AddTaskStoresTheRecordAndFillsAnEmptyFileName) {
  TInputOptions in;
  in.Options = "-f lavfi";
  in.Tag = 7;
  in.Data = this;
  // The record form of AddTask: the caller's record has no FileName yet, and the call fills it
  // with the source name.
  const int index = Encoder->AddTask(Source(1), &in);
  ASSERT_EQ(index, 0) << Encoder->LastErrMsg();
  EXPECT_EQ(in.FileName, Source(1)) << "the caller's record gets the file name";

  // Reads back the record stored for input 0 of the task; its tag and Data pointer must be the
  // caller's values.
  const TInputOptions stored = Encoder->InputOptions(index, 0);
  EXPECT_EQ(stored.FileName, Source(1));
  EXPECT_EQ(stored.Options, "-f lavfi");
  EXPECT_EQ(stored.Tag, 7);
  EXPECT_EQ(stored.Data, this);
  EXPECT_EQ(Encoder->InputCount(index), 1);
  ASSERT_NE(Encoder->InputFiles(index, 0), nullptr);
  // The format context was opened with the format named by -f lavfi, which shows that the record's
  // options reached the opening.
  EXPECT_STREQ(Encoder->InputFiles(index, 0)->iformat->name, "lavfi");
  // Input 1 does not exist yet; asking for it gives nullptr, not an error.
  EXPECT_EQ(Encoder->InputFiles(index, 1), nullptr);
  // Each task object has the encoder as its parent.
  EXPECT_EQ(Encoder->FFmpegs(index)->Parent(), Encoder.get());

  // A second input and an output, with their records.
  TInputOptions second;
  second.Options = "-f lavfi";
  second.Tag = 8;
  // AddInput returns the new input's position within the task, here 1 after the first input.
  EXPECT_EQ(Encoder->AddInput(index, "sine=duration=1", &second), 1) << Encoder->LastErrMsg();
  EXPECT_EQ(Encoder->InputCount(index), 2);
  EXPECT_EQ(Encoder->InputOptions(index, 1).Tag, 8);
  EXPECT_EQ(Encoder->InputOptions(index, 1).FileName, "sine=duration=1");

  TOutputOptions out;
  out.Options = "-c:v mpeg4 -c:a aac -y";
  out.Tag = 9;
  out.VideoHookBitsPixel = 24;
  // The first output of a task gets index 0; the record's FileName is filled the same way as for
  // inputs.
  EXPECT_EQ(Encoder->SetOutput(index, Path("a.mkv"), &out), 0) << Encoder->LastErrMsg();
  EXPECT_EQ(out.FileName, Path("a.mkv"));
  EXPECT_EQ(Encoder->OutputOptions(index, 0).Tag, 9);
  EXPECT_EQ(Encoder->OutputOptions(index, 0).VideoHookBitsPixel, 24);
  // The record's bits per pixel are pushed to the task object as well as stored.
  EXPECT_EQ(Encoder->FFmpegs(index)->VideoHookBitsPixel(), 24);
  ASSERT_NE(Encoder->OutputFiles(index, 0), nullptr);
  EXPECT_EQ(Encoder->SetOutput(index, Path("b.nut"), "-c:v mpeg4 -an -y"), 1)
      << "every successful call adds one more output";
  // Records that were never stored read as reset records.
  EXPECT_EQ(Encoder->OutputOptions(index, 5).VideoHookBitsPixel, 32);
  EXPECT_TRUE(Encoder->InputOptions(index, 5).FileName.empty());
}

TEST_F(EncoderTest, FailuresReportTheEngineTextAndKeepWhatWasThere) {
  ErrorsExpected = true;
  const std::string missing = Path("no-such-file.mkv");
  // A file that cannot be opened makes AddTask return a negative value, and the message names the
  // path.
  EXPECT_LT(Encoder->AddTask(missing), 0);
  EXPECT_EQ(Encoder->TasksCount(), 0) << "a failed AddTask adds no task";
  EXPECT_NE(Encoder->LastErrMsg().find(missing), std::string::npos) << Encoder->LastErrMsg();

  const int index = AddClipTask("x", 1, "", "");
  ASSERT_EQ(index, 0);
  TInputOptions in;
  in.Tag = 3;
  EXPECT_LT(Encoder->AddInput(index, missing, &in), 0);
  EXPECT_NE(Encoder->LastErrMsg().find(missing), std::string::npos);
  EXPECT_EQ(Encoder->InputCount(index), 1);
  // The failed AddInput keeps one input, and the slot the new input would have had reads as a
  // reset record with tag 0.
  EXPECT_EQ(Encoder->InputOptions(index, 1).Tag, 0) << "the failed input's record is reset";

  TOutputOptions out;
  out.Options = "-no_such_option 1";
  out.Tag = 4;
  EXPECT_LT(Encoder->SetOutput(index, Path("o.mkv"), &out), 0);
  EXPECT_FALSE(Encoder->LastErrMsg().empty());
  // An unknown option leaves no output behind: no stored record, no format context and an output
  // count of 0 in the task.
  EXPECT_EQ(Encoder->OutputOptions(index, 0).Tag, 0) << "the failed output's record is reset";
  EXPECT_EQ(Encoder->OutputFiles(index, 0), nullptr);
  EXPECT_EQ(Encoder->FFmpegs(index)->OutputCount(), 0);

  // A fatal error while opening: -1 with the exception's message, and no record kept for it.
  out.Options = "-c:v no_such_codec";
  // A codec name that does not exist raises inside the opening; SetOutput catches it and returns
  // exactly -1 with the exception's message.
  EXPECT_EQ(Encoder->SetOutput(index, Path("o.mkv"), &out), -1);
  EXPECT_NE(Encoder->LastErrMsg().find("no_such_codec"), std::string::npos)
      << Encoder->LastErrMsg();
  EXPECT_EQ(Encoder->OutputOptions(index, 0).Tag, 0);
}

// Disabled until the engine undoes a half-opened output when opening it throws: today the output
// stays registered, so the task has one output more than SetOutput reported.
TEST_F(EncoderTest, AFatalErrorWhileOpeningAnOutputLeavesTheOutputsAsTheyWere) {
  ErrorsExpected = true;
  const int index = AddClipTask("x", 1, "", "");
  ASSERT_EQ(index, 0);
  EXPECT_EQ(Encoder->SetOutput(index, Path("o.mkv"), "-c:v no_such_codec"), -1);
  EXPECT_EQ(Encoder->FFmpegs(index)->OutputCount(), 0);
  // The next SetOutput must return 0, which holds only if the failed output left no entry in the
  // task.
  EXPECT_EQ(Encoder->SetOutput(index, Path("good.mkv"), "-c:v mpeg4 -y"), 0)
      << Encoder->LastErrMsg();
}

TEST_F(EncoderTest, StringFormOfSetOutputSwitchesHooksInAnyLetterCase) {
  struct TCase {
    const char* Options;
    bool VideoOutput, VideoInput, AudioInput, AudioOutput, FrameInput, FrameOutput;
  };
  const TCase cases[] = {
      {"-c:v mpeg4 -VideoOutputHook -y", true, false, false, false, false, false},
      {"-c:v mpeg4 -VIDEOOUTPUTHOOK -y", true, false, false, false, false, false},
      {"-videooutputhook -c:v mpeg4 -y", true, false, false, false, false, false},
      {"-c:v mpeg4 -y -vIdEoOuTpUtHoOk", true, false, false, false, false, false},
      {"-c:v mpeg4 -VIDEOINPUTHOOK -audioinputhook -AudioOutputHook -y", false, true, true, true,
       false, false},
      {"-FRAMEINPUTHOOK -frameoutputhook -c:v mpeg4 -y", false, false, false, false, true, true},
      // Part of another word is no switch.
      {"-c:v mpeg4 -y -metadata title=-videooutputhooks", false, false, false, false, false, false},
  };
  // Gives each case its own output file (h0.mkv, h1.mkv, ...), since one file may be the output of
  // only one task.
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options);
    const int index = AddClipTask("in", 1, "", "");
    ASSERT_GE(index, 0);
    ASSERT_EQ(Encoder->SetOutput(index, Path("h" + std::to_string(n++) + ".mkv"), c.Options), 0)
        << "the option table accepts the switch once it is spelled its way: "
        << Encoder->LastErrMsg();
    const TOutputOptions stored = Encoder->OutputOptions(index, 0);
    EXPECT_EQ(stored.VideoOutputHook, c.VideoOutput);
    EXPECT_EQ(stored.VideoInputHook, c.VideoInput);
    EXPECT_EQ(stored.AudioInputHook, c.AudioInput);
    EXPECT_EQ(stored.AudioOutputHook, c.AudioOutput);
    EXPECT_EQ(stored.FrameInputHook, c.FrameInput);
    EXPECT_EQ(stored.FrameOutputHook, c.FrameOutput);
    // Hook switches leave the bits per pixel at the reset value of 32.
    EXPECT_EQ(stored.VideoHookBitsPixel, 32);
    TFFmpeg* task = Encoder->FFmpegs(index);
    // Each relay is assigned only when its flag is set, so a stored flag and a set relay go
    // together in each case.
    EXPECT_EQ(static_cast<bool>(task->OnOutputVideoHook), c.VideoOutput);
    EXPECT_EQ(static_cast<bool>(task->OnInputVideoHook), c.VideoInput);
    EXPECT_EQ(static_cast<bool>(task->OnInputAudioHook), c.AudioInput);
    EXPECT_EQ(static_cast<bool>(task->OnOutputAudioHook), c.AudioOutput);
    EXPECT_EQ(static_cast<bool>(task->OnInputFrameHook), c.FrameInput);
    EXPECT_EQ(static_cast<bool>(task->OnOutputFrameHook), c.FrameOutput);
  }

  // The record form spells switches the table's way too; the record's flags alone decide the
  // relays.
  const int index = AddClipTask("in", 1, "", "");
  TOutputOptions out;
  // The switch appears twice in the options, yet the record's flags stay false, so no frame output
  // relay is assigned.
  out.Options = "-c:v mpeg4 -FRAMEOUTPUTHOOK -frameoutputhook -y";
  ASSERT_EQ(Encoder->SetOutput(index, Path("r.mkv"), &out), 0) << Encoder->LastErrMsg();
  EXPECT_FALSE(Encoder->FFmpegs(index)->OnOutputFrameHook);
}

TEST_F(EncoderTest, RemoveAndExchangeKeepIndexesAligned) {
  std::vector<TFFmpeg*> tasks;
  for (int i = 0; i < 4; ++i) {
    TInputOptions in;
    in.Options = "-f lavfi";
    in.Tag = 100 + i;
    // Tags 100 to 103 mark which record belongs to which task after tasks move.
    ASSERT_EQ(Encoder->AddTask(Source(1), &in), i);
    tasks.push_back(Encoder->FFmpegs(i));
  }
  // Removing task 1 shifts the later tasks down: the former task 2 becomes 1 and the former task 3
  // becomes 2, and their records move with them.
  Encoder->RemoveTask(1);
  ASSERT_EQ(Encoder->TasksCount(), 3);
  EXPECT_EQ(Encoder->FFmpegs(1), tasks[2]) << "the former task 2 is task 1";
  EXPECT_EQ(Encoder->InputOptions(1, 0).Tag, 102);
  EXPECT_EQ(Encoder->GetTaskIndex(tasks[3]), 2);
  // A removed task object has no index and reports -1.
  EXPECT_EQ(Encoder->GetTaskIndex(tasks[1]), -1);

  // Swaps positions 0 and 2, so the list [t0, t2, t3] becomes [t3, t2, t0], with the records
  // following their tasks.
  Encoder->Exchange(0, 2);
  EXPECT_EQ(Encoder->FFmpegs(0), tasks[3]);
  EXPECT_EQ(Encoder->FFmpegs(2), tasks[0]);
  EXPECT_EQ(Encoder->InputOptions(0, 0).Tag, 103);
  EXPECT_EQ(Encoder->GetTaskIndex(tasks[0]), 2);

  // A task freed by somebody else leaves an empty slot; the others keep their indexes.
  delete Encoder->FFmpegs(1);
  // The count stays 3 after the delete: the slot is emptied, not removed, so the accessors give
  // nullptr, -1 or a reset record and the operations return -1 or false.
  ASSERT_EQ(Encoder->TasksCount(), 3);
  EXPECT_EQ(Encoder->FFmpegs(1), nullptr);
  EXPECT_EQ(Encoder->InputCount(1), -1);
  EXPECT_EQ(Encoder->InputFiles(1, 0), nullptr);
  EXPECT_EQ(Encoder->Decoders(1, 0), nullptr);
  EXPECT_EQ(Encoder->InputOptions(1, 0).Tag, 0);
  EXPECT_EQ(Encoder->FFmpegs(2), tasks[0]);
  EXPECT_EQ(Encoder->SetOutput(1, Path("x.mkv"), "-c:v mpeg4"), -1);
  EXPECT_EQ(Encoder->LastErrMsg(), "The task #1 had been released.");
  EXPECT_EQ(Encoder->AddInput(1, Source(1), "-f lavfi"), -1);
  EXPECT_EQ(Encoder->LastErrMsg(), "The task #1 had been released.");
  EXPECT_FALSE(Encoder->InitTask(1));

  // Indexes outside the list are the list's error.
  for (int bad : {-1, 3, 100}) {
    // With 3 tasks, -1, 3 (one past the last) and 100 are out of range; the list raises
    // EListError, and its text carries the index.
    EXPECT_THROW(Encoder->FFmpegs(bad), EListError) << bad;
    EXPECT_THROW(Encoder->InputCount(bad), EListError) << bad;
    EXPECT_THROW(Encoder->RemoveTask(bad), EListError) << bad;
    EXPECT_THROW(Encoder->Exchange(0, bad), EListError) << bad;
  }
  EXPECT_EQ(ExceptionText([&] { Encoder->FFmpegs(3); }), "List index out of bounds (3)");

  Encoder->ClearTasks();
  EXPECT_EQ(Encoder->TasksCount(), 0);
}

TEST_F(EncoderTest, WorkingAndLibraryChecksRaiseTheirTexts) {
  Watch();
  ASSERT_EQ(AddClipTask("w", 0.2), 0);
  // Unloading real libraries under a live task is only safe in a process that ends right after.
  auto refusedWhenUnloaded = [&] {
    // Runs only in a death-test child: it unloads the libraries, checks that AddTask raises the
    // library text and that the list still has one task, then exits with 0 or 1. std::_Exit skips
    // destructors and exit handlers, so nothing is torn down with the libraries gone.
    Encoder->UnloadAVLib();
    const bool refused = !Encoder->AVLibLoaded() &&
                         ExceptionText([&] { Encoder->AddTask(Source(1), "-f lavfi"); }) ==
                             "FFmpeg libraries not loaded." &&
                         Encoder->TasksCount() == 1;
    std::_Exit(refused ? 0 : 1);
  };
  // The threadsafe style re-runs the test binary for each death test, so only the child unloads
  // anything and the parent still reports the libraries as loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedWhenUnloaded(), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(Encoder->AVLibLoaded());

  // With 0 threads the batch has ended by the time Start returns, as the next assertion checks
  // without waiting.
  Encoder->Start(0);
  ASSERT_TRUE(FinalSeen());
  // After the batch ends, Working stays true together with Terminated until ClearTasks resets
  // both.
  EXPECT_TRUE(Encoder->Working());
  EXPECT_TRUE(Encoder->Terminated());

  // Ended: every list change and Start are still refused, with the operation's name.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"Cannot AddTask while working.", [&] { Encoder->AddTask(Source(1), "-f lavfi"); }},
      {"Cannot AddInput while working.", [&] { Encoder->AddInput(0, Source(1), "-f lavfi"); }},
      {"Cannot SetOutput while working.", [&] { Encoder->SetOutput(0, Path("z.mkv"), ""); }},
      {"Cannot Exchange while working.", [&] { Encoder->Exchange(0, 0); }},
      {"Cannot RemoveTask while working.", [&] { Encoder->RemoveTask(0); }},
      {"Cannot StartTask while working.", [&] { Encoder->Start(1); }},
  };
  // Each refused operation raises its own text, and the list keeps its one task.
  for (const auto& [text, action] : refused)
    EXPECT_EQ(ExceptionText(action), text);
  EXPECT_EQ(Encoder->TasksCount(), 1);

  // The library check comes first.
  EXPECT_EXIT(refusedWhenUnloaded(), ::testing::ExitedWithCode(0), "");

  // ClearTasks is the step that leaves the ended state; after it, adding tasks is allowed again.
  Encoder->ClearTasks();
  EXPECT_FALSE(Encoder->Working());
  EXPECT_FALSE(Encoder->Terminated());
  EXPECT_EQ(Encoder->AddTask(Source(1), "-f lavfi"), 0) << "allowed again after ClearTasks";
}

TEST_F(EncoderTest, ClearTasksIsRefusedWhileRunning) {
  Watch();
  // Each packet flushed, so the first task's output has bytes long before it ends on a busy
  // machine (and the second task never starts).
  for (int i = 0; i < 2; ++i)
    AddClipTask("c" + std::to_string(i), 5, "-re", "-c:v mpeg4 -flush_packets 1 -y");
  // The -re input option reads the five-second clips at their own pace, so the first task is still
  // running while ClearTasks is tried.
  Encoder->Start(1);
  // While the batch runs, ClearTasks raises and both tasks stay in the list.
  EXPECT_EQ(ExceptionText([&] { Encoder->ClearTasks(); }), "Cannot ClearTasks while working.");
  EXPECT_EQ(Encoder->TasksCount(), 2);
  // Stopped before its first picture, a task would rightly say that nothing was written.
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    // The error_code form of file_size makes a file that does not exist yet read as "not ready"
    // instead of throwing.
    return std::filesystem::file_size(Path("c0.mkv"), ec) > 0 && !ec;
  }));
  Encoder->Stop(true);
  ASSERT_TRUE(WaitUntil([&] { return FinalSeen(); }));
  // Once the final event was seen, ClearTasks succeeds.
  Encoder->ClearTasks();
  EXPECT_EQ(Encoder->TasksCount(), 0);
}

TEST_F(EncoderTest, SettingsArePushedToTasks) {
  ASSERT_EQ(AddClipTask("s", 1, "", ""), 0);
  TFFmpeg* task = Encoder->FFmpegs(0);
  // The task holds the intervals as the encoder's values times 1000, so the defaults of 100 and
  // 500 appear as 100000 and 500000.
  EXPECT_EQ(task->PreviewInterval(), 100000);
  EXPECT_EQ(task->ReportInterval(), 500000);

  // Each pair is a given value and the value kept: anything below 10 becomes 10 (5 and -3), while
  // 10, 11 and 250 are kept. The task receives the kept value times 1000, for example 250 becomes
  // 250000.
  const std::pair<int, int> intervals[] = {{5, 10}, {10, 10}, {-3, 10}, {11, 11}, {250, 250}};
  for (const auto& [given, stored] : intervals) {
    Encoder->SetProgressInterval(given);
    Encoder->SetPreviewInterval(given);
    EXPECT_EQ(Encoder->ProgressInterval(), stored) << given;
    EXPECT_EQ(Encoder->PreviewInterval(), stored) << given;
    EXPECT_EQ(task->ReportInterval(), stored * 1000) << given;
    EXPECT_EQ(task->PreviewInterval(), stored * 1000) << given;
  }

  // The preview settings are separate bits of PostHooks: turning one off keeps the other, so
  // phPreview | phBitmap goes back to phBitmap.
  Encoder->SetPreviewVideo(true);
  EXPECT_EQ(task->PostHooks(), phPreview);
  Encoder->SetPreviewBitmap(true);
  EXPECT_EQ(task->PostHooks(), phPreview | phBitmap);
  Encoder->SetPreviewVideo(false);
  EXPECT_EQ(task->PostHooks(), phBitmap);
  Encoder->SetPreviewAudio(true);
  EXPECT_TRUE(task->PreviewAudio());

  Encoder->SetReadTimeout(1234);
  Encoder->SetWriteTimeout(4321);
  EXPECT_EQ(task->ReadTimeout(), 1234);
  EXPECT_EQ(task->WriteTimeout(), 4321);

  EXPECT_FALSE(Encoder->FrameRateEmulation());
  Encoder->SetFrameRateEmulation(true);
  EXPECT_TRUE(Encoder->FrameRateEmulation());
  Encoder->SetFrameRateEmulation(false);
  EXPECT_FALSE(Encoder->FrameRateEmulation());

  // A task added later takes the current settings.
  Encoder->SetHaltOnInvalidOption(false);
  // The new task takes every current setting, including ReportInterval 250000 from the last pair
  // above and HaltOnInvalidOption false.
  ASSERT_EQ(AddClipTask("s2", 1, "", ""), 1);
  TFFmpeg* later = Encoder->FFmpegs(1);
  EXPECT_EQ(later->PostHooks(), phBitmap);
  EXPECT_EQ(later->ReportInterval(), 250000);
  EXPECT_EQ(later->ReadTimeout(), 1234);
  EXPECT_TRUE(later->PreviewAudio());
  EXPECT_FALSE(later->HaltOnInvalidOption);
}

TEST_F(EncoderTest, InitTaskAndFilterCommands) {
  ASSERT_EQ(Encoder->AddTask(Source(1), "-f lavfi"), 0);
  ASSERT_EQ(Encoder->SetOutput(0, Path("f.mkv"), "-c:v mpeg4 -vf hue=h=0 -y"), 0)
      << Encoder->LastErrMsg();
  EXPECT_TRUE(Encoder->InitTask(0)) << Encoder->FFmpegs(0)->LastErrMsg();
  // A second call on a task that is already initialised still returns true.
  EXPECT_TRUE(Encoder->InitTask(0)) << "a second initialisation does nothing";
  // The commands target the hue filter that the -vf option built; the queued one is set for time
  // 0.5.
  EXPECT_TRUE(Encoder->SendFilterCommand(0, "hue", "h", "90", 0))
      << Encoder->FFmpegs(0)->LastErrMsg();
  EXPECT_TRUE(Encoder->QueueFilterCommand(0, "hue", "h", "90", 0, 0.5))
      << Encoder->FFmpegs(0)->LastErrMsg();

  // An empty slot has nothing to initialise or command.
  ASSERT_EQ(Encoder->AddTask(Source(1), "-f lavfi"), 1);
  // Deleting the task object leaves an empty slot, where all three calls return false.
  delete Encoder->FFmpegs(1);
  EXPECT_FALSE(Encoder->InitTask(1));
  EXPECT_FALSE(Encoder->SendFilterCommand(1, "hue", "h", "90", 0));
  EXPECT_FALSE(Encoder->QueueFilterCommand(1, "hue", "h", "90", 0, 1.0));
}

// The engine calls the relays from its conversion threads; here worker threads stand in for it.
TEST_F(EncoderTest, RelaysFillTheRecordsAndRunInTheirThreads) {
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(AddClipTask("r" + std::to_string(i), 1, "", ""), i);
  // Task 1 gets three relays from the hook switches; the code below calls them directly.
  Encoder->SetOutput(1, Path("hooks.mkv"),
                     "-c:v mpeg4 -y -VideoOutputHook -FrameInputHook "
                     "-AudioOutputHook");
  TFFmpeg* task = Encoder->FFmpegs(1);

  // Progress goes to the main thread by default, and to the calling thread when asked.
  std::vector<std::pair<TProgressInfo, uint32_t>> progress;
  Encoder->OnProgress = [&](TObject* ASender, PProgressInfo AInfo) {
    EXPECT_EQ(ASender, Encoder.get());
    progress.push_back({*AInfo, CurrentThreadID()});
  };
  for (bool mainThread : {true, false}) {
    Encoder->SetTriggerEventInMainThread(mainThread);
    uint32_t worker = 0;
    // The worker calls the task's relay with engine-like values; the relay adds the task's index
    // and passes a TProgressInfo to the encoder's OnProgress.
    TFuncThread thread([&](TThread&) {
      worker = CurrentThreadID();
      task->OnProgress(task, 1, 50, 25, 2.5f, 128.0f, 4096, 2000000, 10000000);
    });
    thread.Start();
    thread.WaitFor();
    // Progress entries pile up over both passes: one after the main-thread pass and two after the
    // second.
    ASSERT_EQ(progress.size(), mainThread ? 1u : 2u);
    const auto& [info, thread_id] = progress.back();
    // In main-thread mode the handler ran in MainThread; otherwise it ran in the worker that
    // called the relay.
    EXPECT_EQ(thread_id, mainThread ? MainThread : worker);
    EXPECT_EQ(info.TaskIndex, 1);
    EXPECT_EQ(info.FileIndex, 1);
    EXPECT_EQ(info.FrameNumber, 50);
    EXPECT_EQ(info.FPS, 25);
    EXPECT_FLOAT_EQ(info.Quality, 2.5f);
    EXPECT_FLOAT_EQ(info.BitRate, 128.0f);
    EXPECT_EQ(info.CurrentSize, 4096);
    EXPECT_EQ(info.CurrentDuration, 2000000);
    EXPECT_EQ(info.TotalDuration, 10000000);
  }
  // Main-thread delivery is restored for the hooks that follow.
  Encoder->SetTriggerEventInMainThread(true);

  // Video hooks: the canvas is locked during the handler and the two flags go back to the engine.
  TBitmap bitmap;
  bitmap.SetSize(4, 4);
  int calls = 0;
  Encoder->OnVideoOutputHook = [&](TObject*, PHookInfo AInfo) {
    ++calls;
    EXPECT_EQ(AInfo->TaskIndex, 1);
    EXPECT_EQ(AInfo->Bitmap, &bitmap);
    EXPECT_EQ(AInfo->FrameNumber, 3);
    EXPECT_EQ(AInfo->PTS, 120000);
    EXPECT_TRUE(AInfo->Update);
    EXPECT_FALSE(AInfo->StopHook);
    // A separate thread tries the lock, so a failed TryLock shows that the relay holds the canvas
    // while the handler runs.
    std::atomic<bool> locked{false};
    std::thread other([&] {
      locked = !bitmap.TryLock();
      if (!locked)
        bitmap.Unlock();
    });
    other.join();
    EXPECT_TRUE(locked) << "the canvas is locked while the handler runs";
    // The handler's changes come back through the relay's reference arguments, which the worker
    // then checks.
    AInfo->Update = false;
    AInfo->StopHook = true;
  };
  uint32_t hookThread = 0;
  TFuncThread hooker([&](TThread&) {
    hookThread = CurrentThreadID();
    bool update = true, stop = false;
    task->OnOutputVideoHook(task, &bitmap, 3, 120000, update, stop);
    EXPECT_FALSE(update);
    EXPECT_TRUE(stop);
  });
  hooker.Start();
  hooker.WaitFor();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(bitmap.TryLock()) << "unlocked afterwards";
  bitmap.Unlock();

  // Frame and audio hooks run in the calling thread with the engine's values unchanged.
  TFFPicture picture;
  // Must run in the thread that called the relay; hookThread is set by hooker2 before it calls.
  Encoder->OnFrameInputHook = [&](TObject*, PFrameHookInfo AInfo) {
    EXPECT_EQ(CurrentThreadID(), hookThread);
    EXPECT_EQ(AInfo->TaskIndex, 1);
    EXPECT_EQ(AInfo->Picture, &picture);
    EXPECT_EQ(AInfo->PixFmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(AInfo->FrameNumber, 9);
    EXPECT_EQ(AInfo->Width, 160);
    EXPECT_EQ(AInfo->Height, 120);
    EXPECT_EQ(AInfo->PTS, 360000);
    ++calls;
  };
  // The frame is allocated only so that its pointer can be checked as it passes through; it is
  // freed once the worker is done.
  AVFrame* frame = av_frame_alloc();
  Encoder->OnAudioOutputHook = [&](TObject* ASender, int ATaskIndex, int64_t APTS, AVFrame* AFrame,
                                   int ASize, int ARate, int AChannels, AVSampleFormat AFormat) {
    EXPECT_EQ(ASender, Encoder.get());
    EXPECT_EQ(CurrentThreadID(), hookThread);
    EXPECT_EQ(ATaskIndex, 1);
    EXPECT_EQ(APTS, 77);
    EXPECT_EQ(AFrame, frame);
    EXPECT_EQ(ASize, 4096);
    EXPECT_EQ(ARate, 44100);
    EXPECT_EQ(AChannels, 2);
    EXPECT_EQ(AFormat, AV_SAMPLE_FMT_FLTP);
    ++calls;
  };
  TFuncThread hooker2([&](TThread&) {
    hookThread = CurrentThreadID();
    task->OnInputFrameHook(task, &picture, AV_PIX_FMT_YUV420P, 9, 160, 120, 360000);
    task->OnOutputAudioHook(task, 77, frame, 4096, 44100, 2, AV_SAMPLE_FMT_FLTP);
  });
  hooker2.Start();
  hooker2.WaitFor();
  av_frame_free(&frame);
  // One video hook, one frame hook and one audio hook call make 3.
  EXPECT_EQ(calls, 3);

  // Preview bitmaps of task 0 arrive in the main thread with that task's index.
  int previews = 0;
  Encoder->OnPreviewBitmap = [&](TObject*, const TPreviewInfo& AInfo) {
    EXPECT_EQ(CurrentThreadID(), MainThread);
    EXPECT_EQ(AInfo.TaskIndex, 0);
    EXPECT_EQ(AInfo.Bitmap, &bitmap);
    EXPECT_EQ(AInfo.FrameNumber, 4);
    EXPECT_EQ(AInfo.PTS, 160000);
    ++previews;
  };
  TFFmpeg* first = Encoder->FFmpegs(0);
  // Task 0's preview relay is called from a worker; the handler must run in the main thread and
  // report index 0.
  TFuncThread previewer([&](TThread&) { first->OnPreviewBitmap(first, &bitmap, 4, 160000); });
  previewer.Start();
  previewer.WaitFor();
  EXPECT_EQ(previews, 1);
}

TEST_F(EncoderTest, VideoHooksOfDifferentTasksNeverOverlap) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AddClipTask("v" + std::to_string(i), 1, "", ""), i);
    ASSERT_EQ(Encoder->SetOutput(i, Path("v" + std::to_string(i) + ".mkv"),
                                 "-c:v mpeg4 -y -videoinputhook"),
              0);
  }
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  // The vector is sized when it is built because atomics cannot be moved, so it could not grow
  // later.
  std::vector<std::atomic<int>> perTask(3);
  Encoder->OnVideoInputHook = [&](TObject*, PHookInfo AInfo) {
    // `inside` counts handlers running at the same time and `most` keeps its peak; a peak of 1
    // means the calls were serialised.
    const int now = ++inside;
    most = std::max(most.load(), now);
    ++perTask[AInfo->TaskIndex];
    std::this_thread::yield();
    --inside;
    ++calls;
  };
  std::vector<std::unique_ptr<TFuncThread>> threads;
  for (int i = 0; i < 3; ++i) {
    TFFmpeg* task = Encoder->FFmpegs(i);
    // Each worker calls its own task's relay 200 times with its own bitmap, which gives 3 × 200 =
    // 600 calls in all.
    threads.push_back(std::make_unique<TFuncThread>([task](TThread&) {
      TBitmap bitmap;
      for (int n = 0; n < 200; ++n) {
        bool update = true, stop = false;
        task->OnInputVideoHook(task, &bitmap, n, n, update, stop);
      }
    }));
  }
  for (auto& t : threads)
    t->Start();
  for (auto& t : threads)
    t->WaitFor();
  EXPECT_EQ(calls, 600);
  EXPECT_EQ(most, 1) << "one video hook handler at a time";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(perTask[i], 200) << i;
}

TEST_F(EncoderTest, BeforeFindStreamInfoNamesTheTask) {
  std::vector<std::pair<TObject*, AVFormatContext*>> seen;
  Encoder->OnBeforeFindStreamInfo = [&](TObject* ASender, AVFormatContext* AContext) {
    seen.push_back({ASender, AContext});
  };
  ASSERT_EQ(Encoder->AddTask(Source(1), "-f lavfi"), 0);
  ASSERT_EQ(seen.size(), 1u);
  // The event fires during AddTask, and its sender is the task object, with the task's input
  // context.
  EXPECT_EQ(seen[0].first, Encoder->FFmpegs(0)) << "the sender is the task, not the encoder";
  EXPECT_EQ(seen[0].second, Encoder->InputFiles(0, 0));
}

TEST_F(EncoderTest, CallerStreamsAreReachedThroughTheirMemoryNames) {
  std::stringstream in;
  // Byte i holds (char)(i * 7), so the byte at any offset can be predicted, for example offset
  // 99995 holds 99995 * 7 cut to one byte.
  for (int i = 0; i < 100000; ++i)
    in.put(static_cast<char>(i * 7));
  TStreamIO stream = TStreamIO::FromStream(static_cast<std::iostream&>(in));
  const std::string name = MemoryName(stream, "clip");
  // The name is "memory:", then the stream object's address in decimal, then ":" and the label.
  EXPECT_EQ(name, Format("memory:%" PRIdPTR ":clip", reinterpret_cast<intptr_t>(&stream)));
  EXPECT_EQ(OpenMemoryIO(name, false), nullptr) << "not registered yet";

  // Registering the same name twice counts it twice; it stays known until it has been unregistered
  // twice.
  RegisterMemoryStream(name, stream);
  RegisterMemoryStream(name, stream);
  AVIOContext* io = OpenMemoryIO(name, false);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(avio_size(io), 100000);
  std::vector<uint8_t> buffer(10);
  // Seeking to 5 bytes before the end makes a 10-byte read return only 5 and reach end of file.
  ASSERT_EQ(avio_seek(io, 99995, SEEK_SET), 99995);
  EXPECT_EQ(avio_read(io, buffer.data(), 10), 5);
  EXPECT_EQ(buffer[0], static_cast<uint8_t>(99995 * 7));
  EXPECT_TRUE(avio_feof(io));
  ASSERT_EQ(avio_seek(io, 3, SEEK_SET), 3);
  // A 2-byte read at offset 3 gives bytes 3 and 4, so buffer[1] holds 4 * 7.
  EXPECT_EQ(avio_read(io, buffer.data(), 2), 2);
  EXPECT_EQ(buffer[1], static_cast<uint8_t>(4 * 7));
  // CloseMemoryIO also sets the caller's pointer to nullptr.
  CloseMemoryIO(&io);
  EXPECT_EQ(io, nullptr);

  // Writing, then the registration counts down.
  std::stringstream out;
  TStreamIO sink = TStreamIO::FromStream(static_cast<std::ostream&>(out));
  const std::string sinkName = MemoryName(sink, "out");
  RegisterMemoryStream(sinkName, sink);
  AVIOContext* w = OpenMemoryIO(sinkName, true);
  ASSERT_NE(w, nullptr);
  // avio buffers writes; the bytes reach the string stream only when CloseMemoryIO flushes them.
  avio_write(w, reinterpret_cast<const unsigned char*>("hello"), 5);
  CloseMemoryIO(&w);
  EXPECT_EQ(out.str(), "hello");
  UnregisterMemoryStream(sinkName);
  EXPECT_FALSE(IsMemoryName(sinkName));

  UnregisterMemoryStream(name);
  EXPECT_TRUE(IsMemoryName(name)) << "registered twice, released once";
  UnregisterMemoryStream(name);
  EXPECT_FALSE(IsMemoryName(name));

  // A failed stream form leaves nothing registered.
  ErrorsExpected = true;
  std::stringstream garbage("not a media file at all");
  TStreamIO bad = TStreamIO::FromStream(static_cast<std::iostream&>(garbage));
  // The unknown format makes AddTask fail, and the name it would have registered is no longer
  // known.
  EXPECT_LT(Encoder->AddTask(bad, "x", "-f no_such_format"), 0);
  EXPECT_FALSE(IsMemoryName(MemoryName(bad, "x")));
}

// Disabled until the engine opens memory names through OpenMemoryIO (today the libraries get the
// name itself and find no such protocol).
TEST_F(EncoderTest, CallerStreamsConvertEndToEnd) {
  // A first batch writes source.mkv, and the list is cleared so the memory task becomes task 0.
  ASSERT_EQ(AddClipTask("source", 1), 0);
  Encoder->Start(0);
  Encoder->ClearTasks();
  // The whole file is copied into a string stream, so the task reads only from memory.
  std::ifstream file(Path("source.mkv"), std::ios::binary);
  std::stringstream in;
  in << file.rdbuf();
  std::stringstream out;
  TStreamIO reader = TStreamIO::FromStream(static_cast<std::iostream&>(in));
  TStreamIO writer = TStreamIO::FromStream(static_cast<std::iostream&>(out));

  ASSERT_EQ(Encoder->AddTask(reader, "in", ""), 0) << Encoder->LastErrMsg();
  ASSERT_EQ(Encoder->SetOutput(0, writer, "out", "-f matroska -c:v mpeg4"), 0)
      << Encoder->LastErrMsg();
  Watch();
  Encoder->Start(0);
  // With 0 threads Start has finished the batch when it returns.
  ASSERT_TRUE(FinalSeen());
  EXPECT_TRUE(Seen().front().Finished) << Seen().front().ExceptionMsg;
  {
    std::ofstream copy(Path("copy.mkv"), std::ios::binary);
    copy << out.str();
  }
  const TProbedFile probe = ProbeMedia(Path("copy.mkv"));
  ASSERT_TRUE(probe.Error.empty()) << probe.Error;
  EXPECT_EQ(probe.First(AVMEDIA_TYPE_VIDEO)->Frames, 25);
  Encoder->ClearTasks();
  EXPECT_FALSE(IsMemoryName(MemoryName(reader, "in"))) << "registrations end with the task";
}

TEST_F(EncoderTest, EachInputHasADecoderThatLooksAtIt) {
  ASSERT_EQ(AddClipTask("looked", 1), 0);
  TVAVavuvur* decoder = Encoder->Decoders(0, 0);
  ASSERT_NE(decoder, nullptr);
  // The object for input 0 looks at the same format context that InputFiles returns, and sees the
  // clip's one stream.
  EXPECT_EQ(decoder->FileHandle(), Encoder->InputFiles(0, 0));
  EXPECT_EQ(decoder->StreamCount(), 1);
  EXPECT_NE(decoder->FileInfoText().find("Video: rawvideo"), std::string::npos)
      << decoder->FileInfoText();
  Watch();
  Encoder->Start(0);
  ASSERT_TRUE(FinalSeen());
  // The run closed the task's inputs: the decoder no longer points at them.
  EXPECT_EQ(decoder->FileHandle(), nullptr);
  // -1 means no file is open, which is different from a file with zero streams.
  EXPECT_EQ(decoder->StreamCount(), -1);
}
