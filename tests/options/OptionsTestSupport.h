// Shared pieces of the option tests: an engine that exposes its parse state, a logger that records
// what it is given, and input records made without opening a file.
#pragma once

#include "FFLog.h"
#include "FFmpegOpt.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TTestEngine : public TCustomFFmpegOpt {
public:
  TTestEngine() { InitOptionDefs(); }
  using TCustomFFmpegOpt::FOptionDef;
  using TCustomFFmpegOpt::FOptions;

  // An input file record with one stream per entry (audio streams get AChannels channels).
  void AddInput(const std::vector<std::pair<AVMediaType, AVRational>>& AStreams,
                int AChannels = 2) {
    auto file = std::make_unique<TInputFile>();
    file->ctx = avformat_alloc_context();
    file->ist_index = nb_input_streams();
    for (const auto& [type, time_base] : AStreams) {
      AVStream* st = avformat_new_stream(file->ctx, nullptr);
      st->codecpar->codec_type = type;
      st->time_base = time_base;
      if (type == AVMEDIA_TYPE_AUDIO)
        av_channel_layout_default(&st->codecpar->ch_layout, AChannels);
      auto ist = std::make_unique<TInputStream>();
      ist->file_index = nb_input_files();
      ist->st = st;
      Finput_streams.push_back(std::move(ist));
    }
    file->nb_streams = static_cast<int>(file->ctx->nb_streams);
    Finput_files.push_back(std::move(file));
  }
};

struct TLogLine {
  TLogLevel Level;
  std::string Text; // without the logger's prefix
};

// Parses option strings into a fresh options context and records every log line.
class OptionsFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Logger = std::make_unique<TZERararu>();
    Logger->SetActive(true);
    // Verbose, not debug: a library line's debug start would carry its error end at debug level.
    Logger->SetLogLevel(llVerbose);
    Logger->SetLogFlags(0);
    Logger->SetLogToFile(false);
    Logger->SetSynchronous(true);
    Logger->SetTriggerEventInMainThread(false);
    Logger->SetOnLog([this](TObject*, int, TLogLevel ALevel, const std::string& AMsg) {
      const auto end = AMsg.rfind("] ");
      std::lock_guard lock(Lock);
      Lines.push_back({ALevel, end == std::string::npos ? AMsg : AMsg.substr(end + 2)});
    });
    Engine = std::make_unique<TTestEngine>();
    Engine->init_options(O);
  }

  void TearDown() override {
    Engine->uninit_options(O);
    Engine.reset();
    Logger->SetLogLevel(llVerbose);
    Logger->SetLogFlags(0);
    av_log(nullptr, AV_LOG_INFO, "\n"); // flush a pending piece of a library line
    Logger.reset();
  }

  // A fresh context, then the file's strings.
  int Parse(const std::string& AOptions, int AFlags = OPT_OUTPUT,
            const std::string& APresets = "") {
    Engine->uninit_options(O);
    Engine->init_options(O);
    const bool input = AFlags == OPT_INPUT;
    return Engine->ParseOptions(O, AOptions, AFlags, input ? "in.mkv" : "out.mkv",
                                input ? "input file" : "output file", APresets);
  }

  // Whether a line holding AText was logged at ALevel.
  bool Logged(const std::string& AText, TLogLevel ALevel) {
    std::lock_guard lock(Lock);
    for (const TLogLine& line : Lines)
      if (line.Level == ALevel && line.Text.find(AText) != std::string::npos)
        return true;
    return false;
  }

  std::string AllLines() {
    std::lock_guard lock(Lock);
    std::string all;
    for (const TLogLine& line : Lines)
      all += LogLevelName(line.Level) + std::string(": ") + line.Text + "\n";
    return all;
  }

  void ClearLines() {
    std::lock_guard lock(Lock);
    Lines.clear();
  }

  std::unique_ptr<TZERararu> Logger;
  std::unique_ptr<TTestEngine> Engine;
  TOptionsContext O;
  std::mutex Lock;
  std::vector<TLogLine> Lines;
};

// The text EINVAL ends an option string's error with.
inline const std::string kEInval = "Invalid argument / Invalid data found when processing input";
