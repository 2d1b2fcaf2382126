// The fixture of the tests that run ffbatch as a process: a folder of its own per test, the run
// itself (no hang, no sanitizer report) and readers of what it printed.
#pragma once

#include "cli/ChildProcess.h"
#include "common/MediaProbe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

class FFBatchTest : public ::testing::Test {
protected:
  using json = nlohmann::json;

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    Dir = std::filesystem::temp_directory_path() /
          ("ffbatch_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }

  std::string Path(const std::string& AName) const { return (Dir / AName).string(); }

  static TChildResult Run(const std::vector<std::string>& AArgs, const std::string& AStdin = "") {
    TChildResult result = RunChild(FFBATCH_PROGRAM, AArgs, AStdin);
    EXPECT_FALSE(result.TimedOut) << "ffbatch hung; stderr:\n" << result.Err;
    ExpectNoSanitizerReport(result);
    return result;
  }

  // A run that went well logged nothing at error level or worse.
  static void ExpectNoErrorLogged(const TChildResult& AResult) {
    for (const char* level : {"[Error]", "[Fatal]", "[Panic]"})
      EXPECT_EQ(AResult.Err.find(level), std::string::npos) << AResult.Err;
  }

  // In a sanitizer build a report would otherwise hide behind an expected exit status of 1.
  static void ExpectNoSanitizerReport(const TChildResult& AResult) {
    for (const char* mark : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(AResult.Err.find(mark), std::string::npos) << AResult.Err;
  }

  // One task converting a generated picture source into AOutput.
  static std::vector<std::string> ClipTask(const std::string& AOutput, double ASeconds = 1,
                                           bool ARealTime = false) {
    std::vector<std::string> args;
    if (ARealTime)
      args.push_back("-re");
    const std::string source = "testsrc=size=160x120:rate=25:duration=" + std::to_string(ASeconds);
    for (const std::string& arg :
         {std::string("-f"), std::string("lavfi"), std::string("-i"), source, std::string("-c:v"),
          std::string("mpeg4"), std::string("-y"), AOutput})
      args.push_back(arg);
    return args;
  }

  static std::vector<std::string> Join(std::vector<std::vector<std::string>> ATasks) {
    std::vector<std::string> all;
    for (size_t i = 0; i < ATasks.size(); ++i) {
      if (i > 0)
        all.push_back("+");
      all.insert(all.end(), ATasks[i].begin(), ATasks[i].end());
    }
    return all;
  }

  static std::vector<std::string> With(std::vector<std::string> AFlags,
                                       const std::vector<std::string>& ARest) {
    AFlags.insert(AFlags.end(), ARest.begin(), ARest.end());
    return AFlags;
  }

  // Every line of standard output as a JSON object; fails the test on a line a parser refuses.
  static std::vector<json> JsonLines(const std::string& AOut) {
    std::vector<json> objects;
    size_t start = 0;
    while (start < AOut.size()) {
      size_t end = AOut.find('\n', start);
      if (end == std::string::npos)
        end = AOut.size();
      const std::string line = AOut.substr(start, end - start);
      start = end + 1;
      try {
        objects.push_back(json::parse(line));
        EXPECT_TRUE(objects.back().is_object()) << line;
      } catch (const json::exception& e) {
        ADD_FAILURE() << "not JSON: [" << line << "]: " << e.what();
      }
    }
    return objects;
  }

  static std::vector<json> Events(const std::vector<json>& AObjects, const std::string& AEvent) {
    std::vector<json> found;
    for (const json& o : AObjects)
      if (o.value("event", "") == AEvent)
        found.push_back(o);
    return found;
  }

  // Each task's result by its position, from the "end" objects.
  static std::map<int, std::string> Results(const std::vector<json>& AObjects) {
    std::map<int, std::string> found;
    for (const json& end : Events(AObjects, "end"))
      found[end["task"].get<int>()] = end["result"].get<std::string>();
    return found;
  }

  // The file reads to its end and holds AVideoSeconds of pictures.
  static void ExpectPlayable(const std::string& APath, double AVideoSeconds) {
    SCOPED_TRACE(APath);
    const TProbedFile probe = ProbeMedia(APath);
    ASSERT_TRUE(probe.Error.empty()) << probe.Error;
    const TProbedStream* video = probe.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->Width, 160);
    EXPECT_EQ(video->Frames, video->Packets);
    EXPECT_NEAR(video->EndTime, AVideoSeconds, 0.1);
  }

  std::filesystem::path Dir;
};
