/*
 * Controls a running conversion from the test thread: pause, step, resume and stop, stalls on a
 * network input served by a loopback server, a conversion thread that cannot be created, and
 * filter commands sent while the graph runs. Most tests pace the input in real time with -re so
 * that controls land mid-run. They start the conversion in its own thread and wait for Terminated,
 * which OnTerminate sets, before calling Stop(true). Expected picture counts are duration times
 * rate, for example 2 s at 25 per second gives 50.
 */
#include "engine/LoopbackServer.h"
#include "engine/TaskTestSupport.h"

#include "Platform/Threads.h"
#include "common/Eventually.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Reads the whole file and keeps its leading fraction; the stall tests serve only the first half
// of a clip this way.
std::string FirstBytes(const std::string& APath, double AFraction) {
  std::ifstream in(APath, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Truncates toward zero: a 1001-byte file at 0.5 keeps 500 bytes.
  data.resize(static_cast<size_t>(data.size() * AFraction));
  return data;
}

} // namespace

class RunControlTest : public TaskTest {
protected:
  // A task that reads its input in real time, so there is time to act while it runs.
  void OpenRealTimeTask(double ASeconds) {
    ASSERT_GE(Input("-re -f lavfi", Format("testsrc=size=64x48:rate=25:duration=%g", ASeconds)), 0);
    ASSERT_GE(Output("-c:v mpeg4", "out.mkv"), 0) << Engine->LastErrMsg();
    Engine->OnTerminate = [this](TObject*) { Terminated.SetEvent(); };
  }
  int Pictures() { return Task().PicturesEncoded.load(); }

  TEvent Terminated{true, false};
};

TEST_F(RunControlTest, ControlsBeforeTheStartDoNothing) {
  // 0.2 s at 25 per second gives 5 pictures, which all arrive only if the controls before the
  // start left the task running.
  OpenRealTimeTask(0.2);
  Engine->Pause();
  Engine->Step();
  Engine->Resume();
  Engine->StartConvert(true);
  ASSERT_EQ(Terminated.WaitFor(10000), wrSignaled);
  Engine->Stop(true);
  EXPECT_TRUE(Engine->Finished());
  EXPECT_EQ(Pictures(), 5);
}

TEST_F(RunControlTest, PauseStepAndResume) {
  OpenRealTimeTask(2);
  Engine->StartConvert(true);
  ASSERT_TRUE(Eventually([&] { return Pictures() >= 3; }));
  Engine->Pause();
  // The step under way completes; then the thread waits at the gate and encodes nothing.
  ASSERT_TRUE(Eventually([&] { return Engine->HeldAtGate(); }));
  const int paused = Pictures();

  for (int step = 1; step <= 3; ++step) {
    Engine->Step();
    // Waits for both the extra picture and the return to the gate, so that each step starts from a
    // held thread.
    ASSERT_TRUE(Eventually([&] { return Pictures() >= paused + step && Engine->HeldAtGate(); }));
    EXPECT_EQ(Pictures(), paused + step) << "one more picture per step";
  }
  Engine->Pause(); // ignored while stepping
  Engine->Resume();
  ASSERT_EQ(Terminated.WaitFor(10000), wrSignaled);
  Engine->Stop(true);
  EXPECT_TRUE(Engine->Finished());
  // Resume lets the rest run: 2 s at 25 per second gives all 50.
  EXPECT_EQ(Pictures(), 50);
}

TEST_F(RunControlTest, StopWhilePausedWritesAPlayableOutput) {
  OpenRealTimeTask(5);
  Engine->StartConvert(true);
  ASSERT_TRUE(Eventually([&] { return Pictures() >= 5; }));
  Engine->Pause();
  // Stopping a paused task still closes the output properly, but the task does not count as
  // finished.
  Engine->Stop(true);
  EXPECT_FALSE(Engine->Converting());
  EXPECT_FALSE(Engine->Finished());
  EXPECT_FALSE(Engine->FatalException()) << Engine->FatalMessage();
  const TProbedFile out = ProbeMedia(Path("out.mkv"));
  EXPECT_EQ(out.Error, "") << "the trailer was written";
  EXPECT_GE(out.First(AVMEDIA_TYPE_VIDEO)->Frames, 5);
}

TEST_F(RunControlTest, StopBreaksOffALongDuplication) {
  // One picture every 5 seconds, output at 25 per second: each picture is repeated 125 times.
  ASSERT_GE(Input("-f lavfi", "testsrc=size=64x48:rate=1/5:duration=20"), 0);
  ASSERT_GE(Output("-c:v mpeg4 -r 25 -vsync cfr", "dup.mkv"), 0) << Engine->LastErrMsg();
  int stoppedAt = 0;
  Task().OnPicture = [&](TWatchedEngine& AEngine, int AFrameNumber) {
    // 130 lies past the first 125 repeats, so the stop lands inside the duplication of a later
    // source picture.
    if (AFrameNumber == 130) {
      stoppedAt = AFrameNumber;
      AEngine.Stop(false);
    }
  };
  Engine->StartConvert(false);
  EXPECT_EQ(stoppedAt, 130);
  EXPECT_NE(Find("break in do_video_out()"), nullptr);
  // Allows at most 11 more pictures after the stop request.
  EXPECT_LE(Pictures(), 130 + 11);
  EXPECT_FALSE(Engine->Finished());
  EXPECT_EQ(ProbeMedia(Path("dup.mkv")).Error, "");
}

TEST_F(RunControlTest, AStalledReadTimesOutAndTheOutputStaysPlayable) {
  TLoopbackServer server(FirstBytes(MakeClip("src.ts", 4, false, "160x120"), 0.5));
  // The read timeout is what ends the stalled read here; the next test sets 0 and must rely on
  // Stop.
  Engine->SetReadTimeout(500);
  // Small probe limits, so that probing needs little of the half clip that is served.
  ASSERT_GE(Input("-f mpegts -probesize 32768 -analyzeduration 200000", server.Url()), 0)
      << Engine->LastErrMsg();
  ASSERT_GE(Output("-c:v mpeg4", "net.mkv"), 0);
  Engine->StartConvert(false);
  EXPECT_NE(Find("connecting/reading timeout"), nullptr);
  EXPECT_FALSE(Engine->Finished()) << "a read error is not the end of the input";
  EXPECT_FALSE(Engine->FatalException());
  EXPECT_EQ(Engine->LastErrMsg(), server.Url() + ": connecting/reading timeout");
  const TProbedFile out = ProbeMedia(Path("net.mkv"));
  EXPECT_EQ(out.Error, "");
  EXPECT_GT(out.First(AVMEDIA_TYPE_VIDEO)->Frames, 10) << "what arrived before the stall";
}

TEST_F(RunControlTest, StopBreaksOffAStalledReadWithoutATimeout) {
  TLoopbackServer server(FirstBytes(MakeClip("src.ts", 4, false, "160x120"), 0.5));
  Engine->SetReadTimeout(0);
  ASSERT_GE(Input("-f mpegts -probesize 32768 -analyzeduration 200000", server.Url()), 0)
      << Engine->LastErrMsg();
  ASSERT_GE(Output("-c:v mpeg4", "net.mkv"), 0);
  Engine->StartConvert(true);
  // The reader is blocked once the pictures stop coming.
  int seen = -1;
  // A stall is seen when the count is above 10 and unchanged between two polls about 490 ms apart;
  // up to 20 s are allowed.
  ASSERT_TRUE(Eventually(
      [&] {
        const int now = Pictures();
        const bool still = now > 10 && now == seen;
        seen = now;
        if (!still)
          std::this_thread::sleep_for(490ms);
        return still;
      },
      20s));
  // Without the stop breaking the read off, this would wait forever.
  Engine->Stop(true);
  EXPECT_NE(Find("reading/writing broken"), nullptr);
  EXPECT_FALSE(Engine->Finished());
  // A stop is not a failure of the input.
  EXPECT_EQ(Engine->LastErrMsg(), "");
  // Breaking off the read must not be logged at error level.
  for (const TLogLine& line : TakeLines())
    EXPECT_NE(line.Level, llError) << line.Full;
  const TProbedFile out = ProbeMedia(Path("net.mkv"));
  EXPECT_EQ(out.Error, "");
  EXPECT_GT(out.First(AVMEDIA_TYPE_VIDEO)->Frames, 10);
}

TEST_F(RunControlTest, AThreadThatCannotBeCreatedEndsTheTask) {
  OpenRealTimeTask(1);
  // With thread creation made to fail, StartConvert cannot start its thread; resetting to 0 right
  // after leaves later thread creations unaffected.
  FailThreadCreations(1);
  Engine->StartConvert(true);
  FailThreadCreations(0);
  // WaitFor(0) does not wait, so the event must already be set.
  ASSERT_EQ(Terminated.WaitFor(0), wrSignaled) << "the task ended inside StartConvert";
  Engine->Stop(true); // returns: there is nothing to wait for
  EXPECT_FALSE(Engine->Converting());
  EXPECT_TRUE(Engine->FatalException());
  // rfind from position 0 checks that the message starts with this text.
  EXPECT_EQ(Engine->FatalMessage().rfind("Cannot create the conversion thread: ", 0), 0u)
      << Engine->FatalMessage();
}

TEST_F(RunControlTest, FilterCommandsFromAnotherThreadReachRunningAndPausedGraphs) {
  ASSERT_GE(Input("-re -f lavfi", "testsrc=size=64x48:rate=25:duration=2"), 0);
  ASSERT_GE(Output("-vf hue=s=1 -c:v mpeg4", "out.mkv"), 0) << Engine->LastErrMsg();
  Engine->OnTerminate = [this](TObject*) { Terminated.SetEvent(); };
  // The application's InitTask racing the conversion thread's own initialisation.
  std::thread init([&] { EXPECT_TRUE(Engine->InitTranscode()) << Engine->LastErrMsg(); });
  Engine->StartConvert(true);
  init.join();
  ASSERT_TRUE(Eventually([&] { return Pictures() >= 3; }));
  // Sent while the conversion thread pushes pictures through the same graph.
  for (int i = 0; i < 20; ++i) {
    // Each round switches saturation between 0 and 1 and queues a command for 0.5 s; both must be
    // accepted while pictures flow.
    EXPECT_TRUE(Engine->SendFilterCommand("hue", "s", i % 2 ? "0" : "1", 0))
        << Engine->LastErrMsg();
    EXPECT_TRUE(Engine->QueueFilterCommand("hue", "s", "1", 0, 0.5)) << Engine->LastErrMsg();
    std::this_thread::sleep_for(5ms);
  }
  Engine->Pause();
  ASSERT_TRUE(Eventually([&] { return Engine->HeldAtGate(); }));
  // A paused task takes a command at once (its thread holds no graph).
  EXPECT_TRUE(Engine->SendFilterCommand("hue", "s", "0", 0)) << Engine->LastErrMsg();
  // An unknown command is refused with false.
  EXPECT_FALSE(Engine->SendFilterCommand("hue", "nosuchcommand", "0", 0));
  Engine->Resume();
  ASSERT_EQ(Terminated.WaitFor(20000), wrSignaled);
  Engine->Stop(true);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
}
