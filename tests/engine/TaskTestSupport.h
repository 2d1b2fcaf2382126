// Whole tasks: inputs and outputs opened from option strings, run by the engine, and the written
// files read back.
#pragma once

#include "common/MediaProbe.h"
#include "engine/EngineTestSupport.h"

#include <atomic>
#include <functional>

// An engine that lets a test watch (and act on) every picture handed to the encoder.
class TWatchedEngine : public TTestEngine {
public:
  std::atomic<int> PicturesEncoded{0};
  std::function<void(TWatchedEngine&, int AFrameNumber)> OnPicture;

protected:
  void post_process_video_frame(TOutputStream*, AVFrame*, int64_t, int AFrameNumber) override {
    ++PicturesEncoded;
    if (OnPicture)
      OnPicture(*this, AFrameNumber);
  }
};

class TaskTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    Engine.reset(new TWatchedEngine);
    Engine->InitOptionDefs();
  }

  TWatchedEngine& Task() { return static_cast<TWatchedEngine&>(*Engine); }
  std::string Path(const std::string& AName) const { return (Dir / AName).string(); }

  static int OpenInput(TCustomFFmpeg& AEngine, const std::string& AOptions,
                       const std::string& AName) {
    TOptionsContext o;
    AEngine.init_options(o);
    const int ret = AEngine.open_input_file(o, AOptions, AName, "");
    AEngine.uninit_options(o);
    return ret;
  }
  static int OpenOutput(TCustomFFmpeg& AEngine, const std::string& AOptions,
                        const std::string& AName) {
    TOptionsContext o;
    AEngine.init_options(o);
    const int ret = AEngine.open_output_file(o, AOptions, AName, "");
    AEngine.uninit_options(o);
    return ret;
  }
  int Input(const std::string& AOptions, const std::string& AName) {
    return OpenInput(*Engine, AOptions, AName);
  }
  int Output(const std::string& AOptions, const std::string& AName) {
    return OpenOutput(*Engine, AOptions, Path(AName));
  }

  // Writes a file of the test's folder with a task of its own; inputs are (options, name) pairs.
  std::string Make(const std::string& AName,
                   const std::vector<std::pair<std::string, std::string>>& AInputs,
                   const std::string& AOutputOptions) {
    TCustomFFmpeg maker;
    maker.InitOptionDefs();
    for (const auto& [options, name] : AInputs)
      EXPECT_GE(OpenInput(maker, options, name), 0) << maker.LastErrMsg();
    EXPECT_GE(OpenOutput(maker, AOutputOptions, Path(AName)), 0) << maker.LastErrMsg();
    maker.StartConvert(false);
    EXPECT_TRUE(maker.Finished()) << maker.FatalMessage();
    return Path(AName);
  }

  // A clip of testsrc pictures (and a sine tone when AAudio) encoded as mpeg4/aac.
  std::string MakeClip(const std::string& AName, double ASeconds, bool AAudio = false,
                       const std::string& ASize = "160x120", int ARate = 25) {
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"-f lavfi",
         Format("testsrc=size=%s:rate=%d:duration=%g", ASize.c_str(), ARate, ASeconds)}};
    if (AAudio)
      inputs.push_back({"-f lavfi", Format("sine=frequency=440:duration=%g", ASeconds)});
    return Make(AName, inputs, AAudio ? "-c:v mpeg4 -g 5 -c:a aac" : "-c:v mpeg4 -g 5");
  }

  bool Run() {
    Engine->StartConvert(false);
    return Engine->Finished();
  }
};
