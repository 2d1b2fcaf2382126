// An engine whose records the tests build by hand from inputs generated with the libraries, and a
// logger that keeps every line.
#pragma once

#include "FFLog.h"
#include "FFmpeg.h"
#include "FFmpegHW.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// The engine with its internals in reach of the tests.
class TTestEngine : public TCustomFFmpeg {
public:
  using TCustomFFmpeg::cleanup_filtergraph;
  using TCustomFFmpeg::configure_filtergraph;
  using TCustomFFmpeg::get_buffer;
  using TCustomFFmpeg::get_format;
  using TCustomFFmpeg::get_rotation;
  using TCustomFFmpeg::hw_device_setup_for_decode;
  using TCustomFFmpeg::hw_device_setup_for_encode;
  using TCustomFFmpeg::hw_device_setup_for_filter;
  using TCustomFFmpeg::ifilter_parameters_from_frame;
  using TCustomFFmpeg::print_final_stats;
  using TCustomFFmpeg::print_report;
  using TCustomFFmpeg::sub2video_prepare;
  using TCustomFFmpegOpt::close_output_io;
  using TCustomFFmpegOpt::init_complex_filtergraph;
  using TCustomFFmpegOpt::init_simple_filtergraph;
  using TCustomFFmpegOpt::open_output_io;
};

struct TLogLine {
  const TObject* Sender;
  TLogLevel Level;
  std::string Text; // without the prefix
  std::string Full;
};

class EngineTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { avdevice_register_all(); }

  void SetUp() override {
    TakeLines();
    Logger = std::make_unique<TZERararu>();
    Logger->SetActive(true);
    Logger->SetLogLevel(llVerbose);
    Logger->SetLogFlags(LOG_FLAG_PRINT_LEVEL); // no folding; the level closes every prefix
    Logger->SetLogToFile(false);
    Logger->SetLogFile("");
    Logger->SetSynchronous(true);
    Logger->SetTriggerEventInMainThread(false);
    Logger->SetOnLog([this](TObject* ASender, int, TLogLevel ALevel, const std::string& AMsg) {
      std::lock_guard lock(Lock);
      const auto end = AMsg.rfind("] ");
      Lines.push_back(
          {ASender, ALevel, end == std::string::npos ? AMsg : AMsg.substr(end + 2), AMsg});
    });
    Engine = std::make_unique<TTestEngine>();
    Dir = std::filesystem::temp_directory_path() /
          ("engine_support_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Dir);
  }

  void TearDown() override {
    Engine.reset();
    Logger.reset();
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }

  std::vector<TLogLine> TakeLines() {
    std::lock_guard lock(Lock);
    return std::exchange(Lines, {});
  }
  // The texts of the lines that begin with APrefix.
  std::vector<std::string> Texts(const std::string& APrefix) {
    std::vector<std::string> out;
    std::lock_guard lock(Lock);
    for (const auto& line : Lines)
      if (line.Text.starts_with(APrefix))
        out.push_back(line.Text);
    return out;
  }
  const TLogLine* Find(const std::string& APrefix) {
    std::lock_guard lock(Lock);
    for (const auto& line : Lines)
      if (line.Text.starts_with(APrefix))
        return &line;
    return nullptr;
  }

  // The text a filter instance was given for one of its options, as the filter library logs it
  // at debug level while it initialises the filter.
  std::string FilterArg(const std::string& AInstance, const std::string& AKey) {
    const std::string setting = "Setting '" + AKey + "' to value '";
    std::string value = "<missing>";
    std::lock_guard lock(Lock);
    for (const auto& line : Lines)
      if (line.Full.find("[" + AInstance + " @ ") != std::string::npos &&
          line.Text.starts_with(setting) && line.Text.ends_with("'"))
        value = line.Text.substr(setting.size(), line.Text.size() - setting.size() - 1);
    return value;
  }

  // Opens a lavfi source description as the next input file; its streams become input streams.
  int AddInput(const std::string& ASource) {
    const AVInputFormat* lavfi = av_find_input_format("lavfi");
    AVFormatContext* ctx = nullptr;
    EXPECT_GE(avformat_open_input(&ctx, ASource.c_str(), lavfi, nullptr), 0) << ASource;
    // The lavfi reader fills in every parameter when it opens; probing a source with several
    // outputs would leave frames behind in the library.
    if (ASource.find(';') == std::string::npos) {
      EXPECT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    }
    const int index = Engine->nb_input_files();
    auto f = std::make_unique<TInputFile>();
    f->ctx = ctx;
    f->ist_index = Engine->nb_input_streams();
    f->nb_streams = static_cast<int>(ctx->nb_streams);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      auto ist = std::make_unique<TInputStream>();
      ist->file_index = index;
      ist->st = ctx->streams[i];
      ist->avdec = avcodec_find_decoder(ist->st->codecpar->codec_id);
      ist->dec_ctx = avcodec_alloc_context3(ist->avdec);
      avcodec_parameters_to_context(ist->dec_ctx, ist->st->codecpar);
      Engine->Finput_streams.push_back(std::move(ist));
    }
    Engine->Finput_files.push_back(std::move(f));
    return index;
  }

  TInputStream* Ist(int AIndex) { return Engine->Finput_streams[AIndex].get(); }

  // A muxer context for the next output file (nothing is opened yet).
  int AddOutputFile(const char* AFormat, const char* AName = "out.mkv") {
    auto of = std::make_unique<TOutputFile>();
    const std::string path = (Dir / AName).string();
    EXPECT_GE(avformat_alloc_output_context2(&of->ctx, nullptr, AFormat, path.c_str()), 0);
    of->ost_index = Engine->nb_output_streams();
    Engine->Foutput_files.push_back(std::move(of));
    return Engine->nb_output_files() - 1;
  }

  TOutputStream* AddOutputStream(int AFile, const char* AEncoder) {
    TOutputFile* of = Engine->Foutput_files[AFile].get();
    auto ost = std::make_unique<TOutputStream>();
    ost->file_index = AFile;
    ost->enc = avcodec_find_encoder_by_name(AEncoder);
    EXPECT_NE(ost->enc, nullptr) << AEncoder;
    ost->st = avformat_new_stream(of->ctx, nullptr);
    ost->index = ost->st->index;
    ost->st->codecpar->codec_type = ost->enc->type;
    ost->st->codecpar->codec_id = ost->enc->id;
    ost->enc_ctx = avcodec_alloc_context3(ost->enc);
    ost->encoding_needed = 1;
    ost->avfilter = ost->enc->type == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
    TOutputStream* result = ost.get();
    Engine->Foutput_streams.push_back(std::move(ost));
    return result;
  }

  // A simple graph from ist to ost whose input knows the decoder's frame parameters.
  TFilterGraph* SimpleGraph(TInputStream* ist, TOutputStream* ost) {
    EXPECT_EQ(Engine->init_simple_filtergraph(ist, ost), 0);
    TFilterGraph* fg = Engine->Ffiltergraphs.back().get();
    SetInputParameters(fg->inputs[0].get());
    return fg;
  }

  void SetInputParameters(TInputFilter* ifilter) {
    const AVCodecContext* dec = ifilter->ist->dec_ctx;
    AVFrame* frame = av_frame_alloc();
    if (dec->codec_type == AVMEDIA_TYPE_VIDEO) {
      frame->format = dec->pix_fmt;
      frame->width = dec->width;
      frame->height = dec->height;
      frame->sample_aspect_ratio = dec->sample_aspect_ratio;
    } else {
      frame->format = dec->sample_fmt;
      frame->sample_rate = dec->sample_rate;
      av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout);
    }
    EXPECT_EQ(Engine->ifilter_parameters_from_frame(ifilter, frame), 0);
    av_frame_free(&frame);
  }

  static AVFilterContext* Filter(TFilterGraph* fg, const std::string& AName) {
    return fg->graph ? avfilter_graph_get_filter(fg->graph, AName.c_str()) : nullptr;
  }
  // An option of a filter as text; "<missing>" when the filter or option does not exist.
  static std::string Opt(AVFilterContext* ctx, const char* AName) {
    uint8_t* value = nullptr;
    if (!ctx || av_opt_get(ctx, AName, AV_OPT_SEARCH_CHILDREN, &value) < 0)
      return "<missing>";
    std::string text = value ? reinterpret_cast<char*>(value) : "";
    av_free(value);
    return text;
  }
  // The filter that the output pad 0 of ctx feeds.
  static AVFilterContext* Next(AVFilterContext* ctx) {
    return ctx && ctx->nb_outputs && ctx->outputs[0] ? ctx->outputs[0]->dst : nullptr;
  }

  std::unique_ptr<TZERararu> Logger;
  std::unique_ptr<TTestEngine> Engine;
  std::filesystem::path Dir;
  std::mutex Lock;
  std::vector<TLogLine> Lines;
};
