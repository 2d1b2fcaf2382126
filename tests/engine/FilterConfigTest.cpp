/*
 * Checks how the engine configures filter graphs, using graphs built by hand from lavfi test
 * sources. Each test adds inputs, an output file and streams through the fixture and sets engine,
 * file or stream fields. It then calls configure_filtergraph and inspects the filters it finds by
 * instance name, their options and the logged lines. Table-driven tests call TearDown and SetUp at
 * the start of each case, so every case gets a fresh engine, logger, log and temporary directory.
 * Checks that read filter arguments from the filter library's own logging raise the log level to
 * debug before configuring.
 */
#include "EngineTestSupport.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <cinttypes>
#include <optional>

namespace {

using FilterConfigTest = EngineTest;

// One second of 320x240 frames at 25 fps; the tests expect the buffer source built from it to
// report rgb24, a 1/25 time base and a 25/1 frame rate.
constexpr const char* VideoSource = "testsrc=size=320x240:rate=25:duration=1";
// One second of a 440 Hz tone at 44100 Hz; the tests expect its single channel to show up as the
// layout mask "0x4".
constexpr const char* AudioSource = "sine=frequency=440:sample_rate=44100:duration=1";

// Attaches a display matrix for AAngle degrees to the stream as side data, which get_rotation and
// the autorotate path read. The normalisation test calls it repeatedly on one stream and expects
// each new angle to be the one read back.
void SetRotation(AVStream* st, double AAngle) {
  auto* matrix = reinterpret_cast<int32_t*>(
      av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
  // ASSERT inside a void helper returns only from this helper, so a failed allocation records a
  // failure but does not end the calling test.
  ASSERT_NE(matrix, nullptr);
  av_display_rotation_set(matrix, AAngle);
}

struct TVideoSetup {
  TInputStream* ist;
  TOutputStream* ost;
  TFilterGraph* fg;
};

} // namespace

TEST_F(FilterConfigTest, VideoGraphGetsSourceScalerFormatAndSink) {
  AddInput(VideoSource);
  AddOutputFile("matroska");
  TOutputStream* ost = AddOutputStream(0, "mpeg4");
  TFilterGraph* fg = SimpleGraph(Ist(0), ost);
  // Asking for 160x120 on the output filter, unlike the 320x240 source, is what makes
  // configuration insert the scaler checked below.
  fg->outputs[0]->width = 160;
  fg->outputs[0]->height = 120;
  // The stream's scaler dictionary must reach the scaler instance's own "flags" option.
  av_dict_set(ost->sws_dict.ref(), "flags", "neighbor", 0);

  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  // The buffer source is named after the graph index and the input stream as file:stream, and the
  // input record must point at that same context.
  AVFilterContext* src = Filter(fg, "graph 0 input from stream 0:0");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(fg->inputs[0]->filter, src);
  EXPECT_STREQ(src->filter->name, "buffer");
  EXPECT_EQ(Opt(src, "video_size"), "320x240");
  EXPECT_EQ(Opt(src, "pix_fmt"), "rgb24");
  EXPECT_EQ(Opt(src, "time_base"), "1/25");
  EXPECT_EQ(Opt(src, "frame_rate"), "25/1");

  AVFilterContext* scaler = Filter(fg, "scaler_out_0_0");
  ASSERT_NE(scaler, nullptr);
  EXPECT_EQ(Opt(scaler, "w"), "160");
  EXPECT_EQ(Opt(scaler, "flags"), "neighbor");
  // mpeg4 takes only yuv420p, so the format filter offers exactly that.
  EXPECT_EQ(Opt(Filter(fg, "format_output_0_0"), "pix_fmts"), "yuv420p");

  // The sink must be a buffersink and must be the context the output record holds, since frames
  // are later pulled from it.
  AVFilterContext* sink = Filter(fg, "out_0_0");
  ASSERT_NE(sink, nullptr);
  EXPECT_STREQ(sink->filter->name, "buffersink");
  EXPECT_EQ(fg->outputs[0]->filter, sink);
  // No start or duration limit is set on either file, so no trim filter may appear on either side.
  EXPECT_EQ(Filter(fg, "trim_in_0_0"), nullptr);
  EXPECT_EQ(Filter(fg, "trim_out_0_0"), nullptr);

  // The negotiated output is kept for the next configuration.
  EXPECT_EQ(fg->outputs[0]->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(fg->outputs[0]->width, 160);
  EXPECT_EQ(fg->outputs[0]->height, 120);
  // Becomes 1 after the first successful configuration; the simple-graph failure test expects it
  // to stay 0 when configuration fails.
  EXPECT_EQ(fg->reconfiguration, 1);

  // Reconfiguration rebuilds the whole graph.
  AVFilterGraph* first = fg->graph;
  // Configuring an already configured graph again must succeed and build a new sink under the same
  // name.
  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  EXPECT_NE(Filter(fg, "out_0_0"), nullptr);
  (void)first;

  // Cleanup frees the graph and clears the filter pointers in the input and output records, so
  // none of them points into the freed graph.
  Engine->cleanup_filtergraph(fg);
  EXPECT_EQ(fg->graph, nullptr);
  EXPECT_EQ(fg->inputs[0]->filter, nullptr);
  EXPECT_EQ(fg->outputs[0]->filter, nullptr);
}

TEST_F(FilterConfigTest, RotatedStreamsAreTurnedUpright) {
  // Quarter turns expect transpose with dir 1 or 2, a half turn hflip then vflip, 45 degrees a
  // rotate filter with an angle expression, and 0.5 and 359.5 nothing. autorotate 0 suppresses
  // even a 90-degree turn, and a stream without a matrix gets no filter.
  const struct {
    std::optional<double> Angle; // none: no display matrix
    int AutoRotate;
    std::vector<std::string> Chain; // filter kinds between source and sink, in order
    std::string Arg;                // option checked on the first of them
  } cases[] = {
      {90, 1, {"transpose"}, "1"},
      {180, 1, {"hflip", "vflip"}, ""},
      {270, 1, {"transpose"}, "2"},
      {45, 1, {"rotate"}, "45.000000*PI/180"},
      {0.5, 1, {}, ""},
      {359.5, 1, {}, ""},
      {90, 0, {}, ""},
      {std::nullopt, 1, {}, ""},
  };
  for (const auto& c : cases) {
    // The angle labels failures in the trace; -1 marks the case without a display matrix.
    SCOPED_TRACE(c.Angle ? *c.Angle : -1);
    // A fresh fixture per case keeps streams, files and log lines from earlier cases out of the
    // engine and of Find.
    TearDown();
    SetUp();
    AddInput(VideoSource);
    if (c.Angle)
      SetRotation(Ist(0)->st, *c.Angle);
    Ist(0)->autorotate = c.AutoRotate;
    AddOutputFile("matroska");
    TOutputStream* ost = AddOutputStream(0, "rawvideo");
    TFilterGraph* fg = SimpleGraph(Ist(0), ost);
    ASSERT_EQ(Engine->configure_filtergraph(fg), 0);

    std::vector<std::string> chain;
    AVFilterContext* sink = Filter(fg, "out_0_0");
    // Walks output pad 0 from the buffer source to the sink. It skips the "null" filter that
    // AddOutputStream sets as the stream's description and any converter whose instance name
    // starts with "auto_", so only the rotation filters remain in the chain.
    for (AVFilterContext* f = Next(fg->inputs[0]->filter); f && f != sink; f = Next(f))
      if (std::string(f->filter->name) != "null" && !std::string(f->name).starts_with("auto_"))
        chain.push_back(f->filter->name);
    EXPECT_EQ(chain, c.Chain);
    // The single transpose or rotate filter is looked up by instance name, which must equal its
    // filter kind.
    if (c.Chain == std::vector<std::string>{"transpose"}) {
      EXPECT_EQ(Opt(Filter(fg, "transpose"), "dir"), c.Arg);
    }
    if (c.Chain == std::vector<std::string>{"rotate"}) {
      EXPECT_EQ(Opt(Filter(fg, "rotate"), "angle"), c.Arg);
    }
    // Only the 45-degree case with autorotate on expects the warning; the comparison with an empty
    // optional is false, so the case without a matrix expects none.
    const bool odd = Find("Odd rotation angle.") != nullptr;
    EXPECT_EQ(odd, c.Angle == 45.0 && c.AutoRotate);
  }
}

TEST_F(FilterConfigTest, RotationAnglesAreNormalised) {
  AddInput(VideoSource);
  AVStream* st = Ist(0)->st;
  // With no display matrix on the stream the angle is 0.
  EXPECT_EQ(Engine->get_rotation(st), 0);
  const struct {
    double Set, Expected;
  } cases[] = {{90, 90}, {-90, 270}, {180, 180}, {270, 270}, {359.5, -0.5}, {0.5, 0.5}};
  for (const auto& c : cases) {
    SetRotation(st, c.Set);
    EXPECT_NEAR(Engine->get_rotation(st), c.Expected, 0.01) << c.Set;
  }
  // None of the angles above counts as odd, including 0.5 and -0.5, so no warning has been logged
  // yet.
  EXPECT_TRUE(Texts("Odd rotation angle.").empty());
  // 30 degrees is returned unchanged but must produce a warning-level line.
  SetRotation(st, 30);
  EXPECT_NEAR(Engine->get_rotation(st), 30, 0.01);
  const TLogLine* warning = Find("Odd rotation angle.");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->Level, llWarning);
}

TEST_F(FilterConfigTest, TrimsFollowStartAndDurationLimits) {
  // Per case, the input file's start, duration and accurate_seek and the output file's start and
  // duration. Then the trim instances expected on each side, null when absent, and the starti and
  // durationi each must carry, empty meaning the option is left at its default.
  const struct {
    const char* Source;
    const char* Encoder;
    int64_t InStart, InDuration;
    int Accurate;
    int64_t OutStart, OutDuration;
    const char* InTrim;
    const char* OutTrim;
    std::optional<int64_t> InStarti, InDurationi, OutStarti, OutDurationi;
  } cases[] = {
      {VideoSource, "rawvideo", AV_NOPTS_VALUE, INT64_MAX, 1, AV_NOPTS_VALUE, INT64_MAX, nullptr,
       nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // Input timestamps already start at the seek point, so an accurate seek trims from 0.
      {VideoSource, "rawvideo", 200000, 500000, 1, AV_NOPTS_VALUE, INT64_MAX, "trim_in_0_0",
       nullptr, 0, 500000, std::nullopt, std::nullopt},
      // Without accurate seeking the input side trims only the duration.
      {VideoSource, "rawvideo", 200000, 500000, 0, AV_NOPTS_VALUE, INT64_MAX, "trim_in_0_0",
       nullptr, std::nullopt, 500000, std::nullopt, std::nullopt},
      {VideoSource, "rawvideo", 200000, INT64_MAX, 0, AV_NOPTS_VALUE, INT64_MAX, nullptr, nullptr,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {VideoSource, "rawvideo", AV_NOPTS_VALUE, INT64_MAX, 1, 100000, 300000, nullptr,
       "trim_out_0_0", std::nullopt, std::nullopt, 100000, 300000},
      {AudioSource, "pcm_s16le", 200000, 500000, 1, 100000, 300000, "trim for input stream 0:0",
       "trim for output stream 0:0", 0, 500000, 100000, 300000},
  };
  // The six cases: no limits, a seek with a duration with and without accurate seeking, a seek
  // with no duration, output limits only, and both sides on audio. In the seek-only case nothing
  // is left to trim.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Source) + " " + (c.InTrim ? c.InTrim : "-") + " " +
                 (c.OutTrim ? c.OutTrim : "-"));
    TearDown();
    SetUp();
    AddInput(c.Source);
    Engine->Finput_files[0]->start_time = c.InStart;
    Engine->Finput_files[0]->recording_time = c.InDuration;
    Engine->Finput_files[0]->accurate_seek = c.Accurate;
    AddOutputFile("matroska");
    Engine->Foutput_files[0]->start_time = c.OutStart;
    Engine->Foutput_files[0]->recording_time = c.OutDuration;
    TFilterGraph* fg = SimpleGraph(Ist(0), AddOutputStream(0, c.Encoder));
    ASSERT_EQ(Engine->configure_filtergraph(fg), 0);

    const bool video = std::string(c.Encoder) == "rawvideo";
    // Counts every trim or atrim in the graph, so an extra trim fails the case even when the named
    // ones look right.
    int trims = 0;
    for (unsigned i = 0; i < fg->graph->nb_filters; ++i)
      trims += std::string(fg->graph->filters[i]->filter->name) == (video ? "trim" : "atrim");
    EXPECT_EQ(trims, (c.InTrim ? 1 : 0) + (c.OutTrim ? 1 : 0));

    // Unset options are compared against the trim defaults, INT64_MAX for starti and 0 for
    // durationi; audio trims carry different instance names from video ones.
    const auto check = [&](const char* AName, std::optional<int64_t> AStart,
                           std::optional<int64_t> ADuration) {
      if (!AName)
        return;
      AVFilterContext* trim = Filter(fg, AName);
      ASSERT_NE(trim, nullptr) << AName;
      EXPECT_STREQ(trim->filter->name, video ? "trim" : "atrim");
      int64_t value = 0;
      av_opt_get_int(trim, "starti", AV_OPT_SEARCH_CHILDREN, &value);
      EXPECT_EQ(value, AStart.value_or(INT64_MAX)) << AName << " start";
      av_opt_get_int(trim, "durationi", AV_OPT_SEARCH_CHILDREN, &value);
      EXPECT_EQ(value, ADuration.value_or(0)) << AName << " duration";
    };
    check(c.InTrim, c.InStarti, c.InDurationi);
    check(c.OutTrim, c.OutStarti, c.OutDurationi);
  }
}

TEST_F(FilterConfigTest, InputTrimUsesTheContainerStartWithCopyTs) {
  AddInput(VideoSource);
  TInputFile* f = Engine->Finput_files[0].get();
  // The container starts at 1000000 and the file's start is 200000; with copy_ts the input trim
  // must start at their sum, 1200000.
  f->ctx->start_time = 1000000;
  f->start_time = 200000;
  f->accurate_seek = 1;
  Engine->Fcopy_ts = 1;
  AddOutputFile("matroska");
  TFilterGraph* fg = SimpleGraph(Ist(0), AddOutputStream(0, "rawvideo"));
  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  int64_t start = 0;
  ASSERT_GE(av_opt_get_int(Filter(fg, "trim_in_0_0"), "starti", AV_OPT_SEARCH_CHILDREN, &start), 0);
  EXPECT_EQ(start, 1200000);

  // Adding start_at_zero drops the container start from the trim, leaving 200000; reconfiguring
  // the same graph picks up the changed flag.
  Engine->Fstart_at_zero = 1;
  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  ASSERT_GE(av_opt_get_int(Filter(fg, "trim_in_0_0"), "starti", AV_OPT_SEARCH_CHILDREN, &start), 0);
  EXPECT_EQ(start, 200000);
}

TEST_F(FilterConfigTest, AudioInputForwardsSyncAndVolume) {
  // The engine's audio sync method, drift threshold and volume, how many times to configure, and
  // the texts expected for the resampler and volume filters.
  const struct {
    int SyncMethod;
    float Threshold;
    int Volume;
    int Configurations;
    const char* Resample; // the aresample arguments of the last configuration, or none
    const char* Volume_;  // the volume argument, or none
  } cases[] = {
      {0, 0.1f, 256, 1, nullptr, nullptr},
      {1, 0.1f, 256, 1, "async=1:first_pts=0", nullptr},
      {1, 0.1f, 256, 2, "async=1", nullptr},
      {1, 0.5f, 256, 1, "async=1:min_hard_comp=0.500000:first_pts=0", nullptr},
      {0, 0.1f, 512, 1, nullptr, "2.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Resample ? c.Resample : c.Volume_ ? c.Volume_ : "plain");
    TearDown();
    SetUp();
    Engine->Faudio_sync_method = c.SyncMethod;
    Engine->Faudio_drift_threshold = c.Threshold;
    Engine->Faudio_volume = c.Volume;
    AddInput(AudioSource);
    AddOutputFile("matroska");
    TFilterGraph* fg = SimpleGraph(Ist(0), AddOutputStream(0, "pcm_s16le"));
    for (int i = 0; i < c.Configurations; ++i) {
      // Clearing the log before each configuration leaves only the last configuration's lines for
      // the checks below.
      TakeLines();
      ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
    }

    // Audio inputs are named with underscores ("graph_0_in_0_0"), unlike the video source's name
    // with spaces.
    AVFilterContext* src = Filter(fg, "graph_0_in_0_0");
    ASSERT_NE(src, nullptr);
    EXPECT_STREQ(src->filter->name, "abuffer");
    EXPECT_EQ(Opt(src, "sample_rate"), "44100");
    EXPECT_EQ(Opt(src, "channel_layout"), "0x4");

    AVFilterContext* resample = Filter(fg, "graph_0_aresample_in_0_0");
    EXPECT_EQ(resample != nullptr, c.Resample != nullptr);
    const auto forwardedAsync = Texts("-async is forwarded");
    if (c.Resample) {
      ASSERT_EQ(forwardedAsync.size(), 1u);
      EXPECT_EQ(forwardedAsync[0],
                std::string("-async is forwarded to lavfi similarly to -af aresample=") +
                    c.Resample + ".");
      // The forwarding note must be logged with the engine itself as sender.
      EXPECT_EQ(Find("-async is forwarded")->Sender, Engine.get());
    } else {
      EXPECT_TRUE(forwardedAsync.empty());
    }

    AVFilterContext* volume = Filter(fg, "graph_0_volume_in_0_0");
    EXPECT_EQ(volume != nullptr, c.Volume_ != nullptr);
    if (c.Volume_) {
      EXPECT_EQ(Opt(volume, "volume"), c.Volume_);
      const TLogLine* deprecated = Find("-vol has been deprecated.");
      ASSERT_NE(deprecated, nullptr);
      EXPECT_EQ(deprecated->Level, llWarning);
      // Expects a deprecation warning and exactly one forwarding note; unlike the -async note,
      // this text ends without a full stop.
      EXPECT_EQ(
          Texts("-vol is forwarded"),
          std::vector<std::string>{
              std::string("-vol is forwarded to lavfi similarly to -af volume=") + c.Volume_});
    }
  }
}

TEST_F(FilterConfigTest, AudioOutputMapsChannelsChoosesFormatsAndPads) {
  AddInput(AudioSource);
  AddOutputFile("matroska");
  TOutputStream* ost = AddOutputStream(0, "pcm_s16le");
  // Output channel 0 takes input channel 0 and the second entry, -1, is left unmapped, so pan gets
  // "0x3|c0=c0" with only c0 defined.
  ost->audio_channels_map = {0, -1};
  // A channel count without a layout gets the default layout for that count.
  ost->enc_ctx->ch_layout = AVChannelLayout{};
  ost->enc_ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  ost->enc_ctx->ch_layout.nb_channels = 2;
  // The padding is conditional: apad is inserted only when the output file also holds video, which
  // the second half of this test adds.
  ost->apad = "pad_dur=1";
  Engine->Foutput_files[0]->shortest = 1;
  TFilterGraph* fg = SimpleGraph(Ist(0), ost);
  TOutputFilter* ofilter = fg->outputs[0].get();
  // Each list ends with its terminator (NONE or 0); the sink is expected to settle on s16, 48000
  // and stereo from them.
  ofilter->formats = {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
  ofilter->sample_rates = {22050, 48000, 0};
  ofilter->channel_layouts = {AV_CH_LAYOUT_MONO, AV_CH_LAYOUT_STEREO, 0};
  // Debug level is needed for FilterArg, which reads the values from the filter library's own
  // "Setting" lines.
  Logger->SetLogLevel(llDebug);

  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  EXPECT_EQ(Opt(Filter(fg, "pan"), "args"), "0x3|c0=c0");
  EXPECT_EQ(Texts("-map_channel"),
            std::vector<std::string>{"-map_channel is forwarded to lavfi similarly to -af "
                                     "pan=0x3|c0=c0."});
  AVFilterContext* aformat = Filter(fg, "format_output_0_0");
  ASSERT_NE(aformat, nullptr);
  EXPECT_STREQ(aformat->filter->name, "aformat");
  EXPECT_EQ(FilterArg("format_output_0_0", "sample_fmts"), "flt|s16");
  EXPECT_EQ(FilterArg("format_output_0_0", "sample_rates"), "22050|48000");
  // The layouts are written as hex masks in list order, mono "0x4" then stereo "0x3".
  EXPECT_EQ(FilterArg("format_output_0_0", "channel_layouts"), "0x4|0x3");
  // The output file holds no video, so -apad with -shortest has nothing to pad against.
  EXPECT_EQ(Filter(fg, "apad"), nullptr);
  // Configuration replaces the encoder's unordered two-channel layout with the native stereo
  // layout.
  EXPECT_EQ(ost->enc_ctx->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
  EXPECT_EQ(ost->enc_ctx->ch_layout.u.mask, AV_CH_LAYOUT_STEREO);

  // The sink's negotiated choices come back into the output filter.
  EXPECT_EQ(ofilter->format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(ofilter->sample_rate, 48000);
  EXPECT_EQ(ofilter->channel_layout, AV_CH_LAYOUT_STEREO);
  EXPECT_EQ(av_buffersink_get_sample_rate(ofilter->filter), 48000);

  // With a video stream in the file the padding goes in, and a second configuration asks for
  // exactly what the first one negotiated.
  AVStream* video = avformat_new_stream(Engine->Foutput_files[0]->ctx, nullptr);
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  TakeLines();
  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  AVFilterContext* apad = Filter(fg, "apad");
  ASSERT_NE(apad, nullptr);
  EXPECT_EQ(Opt(apad, "pad_dur"), "1");
  EXPECT_EQ(Texts("-apad"), std::vector<std::string>{
                                "-apad is forwarded to lavfi similarly to -af apad=pad_dur=1."});
  // FilterArg keeps the last matching line; the second configuration narrows each list to the
  // single value negotiated the first time.
  EXPECT_EQ(FilterArg("format_output_0_0", "sample_fmts"), "s16");
  EXPECT_EQ(FilterArg("format_output_0_0", "sample_rates"), "48000");
  EXPECT_EQ(FilterArg("format_output_0_0", "channel_layouts"), "0x3");
}

TEST_F(FilterConfigTest, LongFormatListsReachTheFilterWhole) {
  AddInput(AudioSource);
  AddOutputFile("matroska");
  TOutputStream* ost = AddOutputStream(0, "pcm_s16le");
  TFilterGraph* fg = SimpleGraph(Ist(0), ost);
  TOutputFilter* ofilter = fg->outputs[0].get();
  // Far more than 256 characters; the input's mono layout comes last.
  std::string expected;
  // 60 consecutive masks from 0x60f, each written as "0x<hex>|", the same form the engine is
  // expected to produce.
  for (uint64_t mask = 0x60f; mask < 0x60f + 60; ++mask) {
    ofilter->channel_layouts.push_back(mask);
    expected += Format("0x%" PRIx64 "|", mask);
  }
  ofilter->channel_layouts.push_back(AV_CH_LAYOUT_MONO);
  ofilter->channel_layouts.push_back(0);
  expected += "0x4";
  // Makes sure the list really exceeds 256 characters, so a clipped argument string would fail the
  // comparison below.
  ASSERT_GT(expected.size(), 256u);
  Logger->SetLogLevel(llDebug);

  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  EXPECT_EQ(FilterArg("format_output_0_0", "channel_layouts"), expected);
  // The input's own layout, last in the list, is kept: no channel is invented.
  EXPECT_EQ(ofilter->channel_layout, AV_CH_LAYOUT_MONO);
}

TEST_F(FilterConfigTest, PixelFormatChoices) {
  // The encoder, an optional "strict" encoder option, the target pixel format, keep_pix_fmt, the
  // format filter's expected list, and whether an incompatibility warning is expected.
  const struct {
    const char* Encoder;
    const char* Strict; // encoder option, or none
    AVPixelFormat Target;
    int KeepPixFmt;
    std::optional<std::string> Formats; // the format filter's list, none when absent
    bool Warns;
  } cases[] = {
      {"mjpeg", "-1", AV_PIX_FMT_NONE, 0, "yuvj420p|yuvj422p|yuvj444p|yuv420p|yuv422p|yuv444p",
       false},
      {"mjpeg", "-1", AV_PIX_FMT_YUV444P, 0, "yuv444p", false},
      {"mjpeg", "-1", AV_PIX_FMT_RGB24, 0, std::nullopt, true},
      // At normal strictness only full-range YUV, which is all the encoder takes there.
      {"mjpeg", nullptr, AV_PIX_FMT_NONE, 0, "yuvj420p|yuvj422p|yuvj444p", false},
      {"mjpeg", nullptr, AV_PIX_FMT_YUV420P, 0, std::nullopt, true},
      {"rawvideo", nullptr, AV_PIX_FMT_NONE, 0, std::nullopt, false},
      {"mpeg4", nullptr, AV_PIX_FMT_NONE, 1, std::nullopt, false},
      {"mpeg4", nullptr, AV_PIX_FMT_RGB24, 1, "rgb24", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Encoder) + " " + (c.Strict ? c.Strict : "") + " " +
                 (c.Target == AV_PIX_FMT_NONE ? "none" : av_get_pix_fmt_name(c.Target)));
    TearDown();
    SetUp();
    AddInput(VideoSource);
    AddOutputFile("matroska");
    TOutputStream* ost = AddOutputStream(0, c.Encoder);
    if (c.Strict)
      av_dict_set(ost->encoder_opts.ref(), "strict", c.Strict, 0);
    ost->enc_ctx->pix_fmt = c.Target;
    ost->keep_pix_fmt = c.KeepPixFmt;
    TFilterGraph* fg = SimpleGraph(Ist(0), ost);
    Logger->SetLogLevel(llDebug);
    ASSERT_EQ(Engine->configure_filtergraph(fg), 0);

    AVFilterContext* format = Filter(fg, "format_output_0_0");
    const std::string formats = FilterArg("format_output_0_0", "pix_fmts");
    if (c.Formats) {
      EXPECT_EQ(formats, *c.Formats);
    } else if (c.Warns) {
      const auto warnings = Texts("Incompatible pixel format");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                std::string("Incompatible pixel format \"") + av_get_pix_fmt_name(c.Target) +
                    "\" for codec \"mjpeg\", auto-selecting format \"" + formats + "\"");
      // When warning, the auto-selected format must be one the encoder accepts at that strictness,
      // checked as a substring of its list.
      EXPECT_NE(std::string(c.Strict ? "yuvj420p|yuvj422p|yuvj444p|yuv420p|yuv422p|yuv444p"
                                     : "yuvj420p|yuvj422p|yuvj444p")
                    .find(formats),
                std::string::npos);
    } else {
      // With neither a list nor a warning expected, no format filter may exist; the logged list is
      // printed only to help diagnose a failure.
      EXPECT_EQ(format, nullptr) << formats;
    }
    if (!c.Warns) {
      EXPECT_TRUE(Texts("Incompatible pixel format").empty());
    }
    // keep_pix_fmt must switch off the graph's automatic format conversion, and leave it on
    // otherwise.
    EXPECT_EQ(fg->graph->disable_auto_convert != 0, c.KeepPixFmt != 0);
  }
}

TEST_F(FilterConfigTest, SimpleGraphNeedsExactlyOneInputAndOneOutput) {
  // Each description replaces the stream's "null" filter; Inputs and Outputs are the counts as the
  // error message spells them, ">1" for split.
  const struct {
    const char* Description;
    const char* Inputs;
    const char* Outputs;
  } cases[] = {
      {"split", "1", ">1"},
      {"testsrc", "0", "1"},
      {"nullsink", "1", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Description);
    TearDown();
    SetUp();
    AddInput(VideoSource);
    AddOutputFile("matroska");
    TOutputStream* ost = AddOutputStream(0, "rawvideo");
    TFilterGraph* fg = SimpleGraph(Ist(0), ost);
    // Changing the description after the graph was created still takes effect, because
    // configuration parses it.
    ost->avfilter = c.Description;
    // A wrong pad count must fail with EINVAL, log the error once, and leave no graph, no input
    // filter and a reconfiguration count of 0.
    EXPECT_EQ(Engine->configure_filtergraph(fg), AVERROR(EINVAL));
    EXPECT_EQ(Texts("Simple filtergraph"),
              std::vector<std::string>{Format(
                  "Simple filtergraph \"%s\" was expected to have exactly 1 input and 1 output. "
                  "However, it had %s input(s) and %s output(s). Please adjust, or use a complex "
                  "filtergraph (-filter_complex) instead.",
                  c.Description, c.Inputs, c.Outputs)});
    EXPECT_EQ(Find("Simple filtergraph")->Level, llError);
    EXPECT_EQ(fg->graph, nullptr);
    EXPECT_EQ(fg->inputs[0]->filter, nullptr);
    EXPECT_EQ(fg->reconfiguration, 0);
  }
}

TEST_F(FilterConfigTest, MissingDecoderOrEncoderLeavesTheGraphUnconfigured) {
  AddInput(VideoSource);
  AddOutputFile("matroska");
  TOutputStream* ost = AddOutputStream(0, "rawvideo");
  TFilterGraph* fg = SimpleGraph(Ist(0), ost);

  const AVCodec* decoder = Ist(0)->avdec;
  // Without a decoder, configuration must return AVERROR_DECODER_NOT_FOUND before building
  // anything.
  Ist(0)->avdec = nullptr;
  EXPECT_EQ(Engine->configure_filtergraph(fg), AVERROR_DECODER_NOT_FOUND);
  EXPECT_EQ(Texts("No decoder"),
            std::vector<std::string>{"No decoder for stream #0:0, filtering impossible"});
  EXPECT_EQ(fg->graph, nullptr);

  // With the encoder missing, the message still names rawvideo, so the name comes from the
  // stream's records rather than from enc.
  Ist(0)->avdec = decoder;
  ost->enc = nullptr;
  EXPECT_EQ(Engine->configure_filtergraph(fg), AVERROR(EINVAL));
  EXPECT_EQ(Texts("Encoder"),
            std::vector<std::string>{"Encoder (codec rawvideo) not found for output stream #0:0"});
  EXPECT_EQ(fg->graph, nullptr);
  EXPECT_EQ(fg->outputs[0]->filter, nullptr);
}

TEST_F(FilterConfigTest, QueuedFramesAndEndOfInputFollowTheConfiguration) {
  AddInput(VideoSource);
  AddOutputFile("matroska");
  TFilterGraph* fg = SimpleGraph(Ist(0), AddOutputStream(0, "rawvideo"));
  TInputFilter* ifilter = fg->inputs[0].get();
  // Three rgb24 frames with pts 0, 1 and 2 are queued on the input before any graph exists.
  for (int i = 0; i < 3; ++i) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = 320;
    frame->height = 240;
    frame->pts = i;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    ifilter->frame_queue.push_back(frame);
  }
  // End of input is flagged before configuration, so configuration must also pass it on to the
  // graph.
  ifilter->eof = 1;

  // Configuration must drain the queue into the graph; the sink then yields the three frames in
  // order and AVERROR_EOF, not EAGAIN, which shows end of input reached the graph.
  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  EXPECT_TRUE(ifilter->frame_queue.empty());
  AVFrame* out = av_frame_alloc();
  std::vector<int64_t> pts;
  int ret;
  while ((ret = av_buffersink_get_frame(fg->outputs[0]->filter, out)) >= 0) {
    pts.push_back(out->pts);
    av_frame_unref(out);
  }
  av_frame_free(&out);
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(ret, AVERROR_EOF);
}

TEST_F(FilterConfigTest, ComplexGraphOutputsMustBeConnected) {
  AddInput(VideoSource);
  AddOutputFile("matroska");
  auto fg_owned = std::make_unique<TFilterGraph>();
  // Two labelled outputs, "a" at 64x48 and "b" at 32x24, both read from 0:v; initialising the
  // complex graph must find two inputs and two outputs.
  fg_owned->graph_desc = "[0:v]scale=64:48[a];[0:v]scale=32:24[b]";
  TFilterGraph* fg = fg_owned.get();
  Engine->Ffiltergraphs.push_back(std::move(fg_owned));
  ASSERT_EQ(Engine->init_complex_filtergraph(fg), 0);
  ASSERT_EQ(fg->nb_inputs(), 2);
  ASSERT_EQ(fg->nb_outputs(), 2);
  for (const auto& ifilter : fg->inputs)
    SetInputParameters(ifilter.get());
  // The complex-graph thread count must reach the graph's nb_threads.
  Engine->Ffilter_complex_nbthreads = 1;

  // Only the first output feeds a stream.
  TOutputStream* ost = AddOutputStream(0, "rawvideo");
  fg->outputs[0]->ost = ost;
  ost->filter = fg->outputs[0].get();
  // An unconnected output is reported by throwing FFmpegException, not by a return code, and no
  // graph or input filter is left behind.
  try {
    Engine->configure_filtergraph(fg);
    ADD_FAILURE() << "an unconnected output is fatal";
  } catch (const FFmpegException& e) {
    EXPECT_EQ(e.Message(), "Filter scale has an unconnected output");
  }
  EXPECT_EQ(fg->graph, nullptr);
  EXPECT_EQ(fg->inputs[0]->filter, nullptr);

  // Once both outputs feed streams, the same graph configures, and each sink is named after its
  // output's index.
  TOutputStream* second = AddOutputStream(0, "rawvideo");
  fg->outputs[1]->ost = second;
  second->filter = fg->outputs[1].get();
  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  EXPECT_EQ(fg->graph->nb_threads, 1);
  EXPECT_NE(Filter(fg, "graph 0 input from stream 0:0"), nullptr);
  // Each output record keeps the sink of its own label.
  for (const auto& ofilter : fg->outputs) {
    ASSERT_NE(ofilter->out_tmp, nullptr);
    // Each output must record the width its own label's scale produced.
    EXPECT_EQ(ofilter->width, std::string(ofilter->out_tmp->name) == "a" ? 64 : 32);
  }
  EXPECT_EQ(Filter(fg, "out_0_0"), fg->outputs[0]->filter);
  EXPECT_EQ(Filter(fg, "out_0_1"), fg->outputs[1]->filter);
}

TEST_F(FilterConfigTest, SubtitleCanvasSize) {
  // Per case, the source, the subtitle decoder's size, the canvas expected in the stream's state
  // and the size expected on the input filter.
  const struct {
    const char* Source;
    int DecoderWidth, DecoderHeight;
    int CanvasW, CanvasH;
    int InputW, InputH;
    bool Logged;
  } cases[] = {
      {AudioSource, 0, 0, 720, 576, 720, 576, true},
      {"testsrc=size=320x240:rate=25:duration=1 [out0]; sine [out1]", 0, 0, 320, 240, 320, 240,
       true},
      {AudioSource, 640, 480, 720, 576, 640, 480, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source);
    TearDown();
    SetUp();
    AddInput(c.Source);
    // A bitmap subtitle stream of the same file.
    TInputStream* ist = Ist(0);
    auto sub = std::make_unique<TInputStream>();
    sub->file_index = 0;
    // The subtitle record shares the first stream's AVStream; only its decoder and decoder context
    // differ.
    sub->st = ist->st;
    sub->avdec = avcodec_find_decoder(AV_CODEC_ID_DVD_SUBTITLE);
    sub->dec_ctx = avcodec_alloc_context3(sub->avdec);
    sub->dec_ctx->width = c.DecoderWidth;
    sub->dec_ctx->height = c.DecoderHeight;
    // A standalone input filter, outside any graph, is enough for sub2video_prepare.
    TInputFilter ifilter;
    ifilter.ist = sub.get();

    ASSERT_EQ(Engine->sub2video_prepare(sub.get(), &ifilter), 0);
    EXPECT_EQ(sub->sub2video.w, c.CanvasW);
    EXPECT_EQ(sub->sub2video.h, c.CanvasH);
    EXPECT_EQ(ifilter.width, c.InputW);
    EXPECT_EQ(ifilter.height, c.InputH);
    EXPECT_EQ(ifilter.format, AV_PIX_FMT_BGRA);
    EXPECT_EQ(sub->dec_ctx->pix_fmt, AV_PIX_FMT_BGRA);
    ASSERT_NE(sub->sub2video.frame, nullptr);
    // Both timestamps start at INT64_MIN, so the first subtitle compares after them.
    EXPECT_EQ(sub->sub2video.last_pts, INT64_MIN);
    EXPECT_EQ(sub->sub2video.end_pts, INT64_MIN);
    EXPECT_EQ(sub->sub2video.initialize, 1u);
    EXPECT_EQ(
        Texts("sub2video: using"),
        std::vector<std::string>{Format("sub2video: using %dx%d canvas", c.CanvasW, c.CanvasH)});
    // A reconfiguration prepares a fresh canvas; the first one must not leak.
    AVFrame* first = sub->sub2video.frame;
    // Marking the old frame with width 1 lets the check below tell that a new, blank frame took
    // its place.
    first->width = 1;
    ASSERT_EQ(Engine->sub2video_prepare(sub.get(), &ifilter), 0);
    EXPECT_EQ(sub->sub2video.frame->width, 0);
  }
}

TEST_F(FilterConfigTest, FrameParametersAreTakenOver) {
  AddInput(AudioSource);
  TInputFilter ifilter;
  ifilter.ist = Ist(0);
  ifilter.hw_frames_ctx = av_buffer_alloc(1); // a stale reference must be released

  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = 48000;
  // A 5.1 layout must give six channels and its mask, and the old hardware reference must be
  // released since the frame has none.
  av_channel_layout_from_mask(&frame->ch_layout, AV_CH_LAYOUT_5POINT1);
  ASSERT_EQ(Engine->ifilter_parameters_from_frame(&ifilter, frame), 0);
  EXPECT_EQ(ifilter.format, AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(ifilter.sample_rate, 48000);
  EXPECT_EQ(ifilter.channels, 6);
  EXPECT_EQ(ifilter.channel_layout, AV_CH_LAYOUT_5POINT1);
  EXPECT_EQ(ifilter.hw_frames_ctx, nullptr);

  // Channels without a known order have a count but no mask.
  av_channel_layout_uninit(&frame->ch_layout);
  // An unordered layout of three channels must give a count of 3 and a mask of 0.
  frame->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  frame->ch_layout.nb_channels = 3;
  ASSERT_EQ(Engine->ifilter_parameters_from_frame(&ifilter, frame), 0);
  EXPECT_EQ(ifilter.channels, 3);
  EXPECT_EQ(ifilter.channel_layout, 0u);
  av_frame_free(&frame);
}

TEST_F(FilterConfigTest, FilterDeviceGoesToTheDescribedFilters) {
  AddInput(VideoSource);
  AddOutputFile("matroska");
  TFilterGraph* fg = SimpleGraph(Ist(0), AddOutputStream(0, "rawvideo"));

  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  // With no filter device set on the engine, no filter in the graph may get one.
  for (unsigned i = 0; i < fg->graph->nb_filters; ++i)
    EXPECT_EQ(fg->graph->filters[i]->hw_device_ctx, nullptr) << "no device, none handed out";

  // The filters only keep a reference, so any buffer stands in for a device here.
  auto device = std::make_shared<THWDevice>();
  device->name = "stand-in";
  device->device_ref = av_buffer_alloc(16);
  // After the engine's filter device is set, a reconfiguration hands it to the filter parsed from
  // the stream's description, "Parsed_null_0".
  Engine->Ffilter_hw_device = device;
  ASSERT_EQ(Engine->configure_filtergraph(fg), 0);
  AVFilterContext* described = Filter(fg, "Parsed_null_0");
  ASSERT_NE(described, nullptr);
  ASSERT_NE(described->hw_device_ctx, nullptr);
  // The filter holds its own reference, so the test compares the buffers' data pointers rather
  // than the references.
  EXPECT_EQ(described->hw_device_ctx->data, device->device_ref->data);
  // Cleaning up first drops the graph's references before the engine lets go of its device.
  Engine->cleanup_filtergraph(fg);
  Engine->Ffilter_hw_device.reset();
}
