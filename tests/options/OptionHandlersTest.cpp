/*
 * Exercises the handlers behind individual options: target tables and norm guessing, channel maps,
 * timestamps, vsync, channel layouts, progress and stats outputs, library-wide limits and preset
 * files. Each Parse call fills O from a fresh option set, so the size checks after repeated calls
 * see only the latest call. Engine state persists between calls unless a test replaces Engine.
 * Some handlers throw FFmpegException and others return a code with the message stored in
 * LastErrMsg, and each test checks the path its handler takes.
 */
#include "OptionsTestSupport.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
}

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace {

class OptionHandlersTest : public OptionsFixture {
protected:
  // An empty list gives "" or -1, which are the "none" markers used in the case tables.
  std::string Last(const TSpecifierOpts& AOpts) { return AOpts.empty() ? "" : AOpts.back().u.str; }
  int LastInt(const TSpecifierOpts& AOpts) { return AOpts.empty() ? -1 : AOpts.back().u.i; }

  // Files go in one folder per process, named after the pid, created on first use; TearDown
  // removes the whole folder.
  std::filesystem::path TempFile(const std::string& AName, const std::string& ABytes) {
    if (TempDir.empty()) {
      TempDir =
          std::filesystem::temp_directory_path() / ("options_test_" + std::to_string(::getpid()));
      std::filesystem::create_directories(TempDir);
    }
    const auto path = TempDir / AName;
    std::ofstream(path, std::ios::binary) << ABytes;
    return path;
  }

  void TearDown() override {
    if (!TempDir.empty())
      std::filesystem::remove_all(TempDir);
    OptionsFixture::TearDown();
  }

  std::filesystem::path TempDir;
};

// The three message lines are joined with \r\n, the separator the engine uses in multi-line
// messages.
const std::string kNoNorm = "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\n"
                            "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\r\n"
                            "or set a framerate with \"-r xxx\".";

} // namespace

TEST_F(OptionHandlersTest, TargetAppliesItsTable) {
  const struct {
    const char* Target;
    const char* Format;
    const char* Size;
    const char* Rate;
    // pal-vcd and ntsc-vcd set no pixel format, and the svcd and dvd targets set no channel count.
    const char* PixFmt; // "" for none
    int SampleRate;
    int Channels; // -1 for none
  } cases[] = {
      {"pal-vcd", "vcd", "352x288", "25", "", 44100, 2},
      {"ntsc-vcd", "vcd", "352x240", "30000/1001", "", 44100, 2},
      {"pal-svcd", "svcd", "480x576", "25", "yuv420p", 44100, -1},
      {"film-dvd", "dvd", "720x480", "24000/1001", "yuv420p", 48000, -1},
      {"pal-dv", "dv", "720x576", "25", "yuv420p", 48000, 2},
      {"ntsc-dv50", "dv", "720x480", "30000/1001", "yuv422p", 48000, 2},
      {"film-dv", "dv", "720x480", "24000/1001", "yuv411p", 48000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    ASSERT_EQ(Parse(std::string("-target ") + c.Target), 0) << Engine->LastErrMsg();
    EXPECT_EQ(O.format, c.Format);
    EXPECT_EQ(Last(O.frame_sizes), c.Size);
    EXPECT_EQ(Last(O.frame_rates), c.Rate);
    EXPECT_EQ(Last(O.frame_pix_fmts), c.PixFmt);
    EXPECT_EQ(LastInt(O.audio_sample_rate), c.SampleRate);
    EXPECT_EQ(LastInt(O.audio_channels), c.Channels);
  }

  ASSERT_EQ(Parse("-target pal-vcd"), 0);
  // pal-vcd sets two codec names, mpeg1video for the v specifier and mp2 for audio, plus the codec
  // and format options checked below.
  ASSERT_EQ(O.codec_names.size(), 2u);
  EXPECT_EQ(O.codec_names[0].specifier, "v");
  EXPECT_EQ(O.codec_names[0].u.str, "mpeg1video");
  EXPECT_EQ(O.codec_names[1].u.str, "mp2");
  for (const auto& [key, value] :
       {std::pair{"g", "15"}, {"b:v", "1150000"}, {"minrate:v", "1150000"}, {"b:a", "224000"}})
    EXPECT_STREQ(O.g->codec_opts.find(key), value) << key;
  EXPECT_STREQ(O.g->format_opts.find("packetsize"), "2324");
  EXPECT_STREQ(O.g->format_opts.find("muxrate"), "1411200");
  EXPECT_FLOAT_EQ(O.mux_preload, 0.44f);

  ASSERT_EQ(Parse("-target ntsc-svcd"), 0);
  EXPECT_STREQ(O.g->codec_opts.find("g"), "18");
  EXPECT_STREQ(O.g->codec_opts.find("scan_offset"), "1");
  // ntsc-svcd sets its own GOP and scan_offset but no muxrate, so nothing from the vcd entry
  // remains.
  EXPECT_EQ(O.g->format_opts.find("muxrate"), nullptr);
}

TEST_F(OptionHandlersTest, TargetYieldsToWhatTheUserWrote) {
  // Library options the user already set are kept, while target values for frame size and similar
  // lists are appended after the user's.
  ASSERT_EQ(Parse("-b:v 800k -target pal-vcd"), 0);
  EXPECT_STREQ(O.g->codec_opts.find("b:v"), "800k") << "library options are not overwritten";
  ASSERT_EQ(Parse("-target pal-vcd -maxrate:v 2M"), 0);
  EXPECT_STREQ(O.g->codec_opts.find("maxrate:v"), "2M") << "routed during the split";

  ASSERT_EQ(Parse("-s 640x480 -target pal-vcd"), 0);
  // Appending puts the target's size after the user's, so the last entry, the one read back, is
  // the target's.
  EXPECT_EQ(Last(O.frame_sizes), "352x288") << "the target's value comes later";
  ASSERT_EQ(Parse("-target pal-vcd -s 640x480"), 0);
  EXPECT_EQ(Last(O.frame_sizes), "640x480");

  EXPECT_EQ(Parse("-target pal-vcx"), AVERROR(EINVAL));
  // The error names only the part after the norm prefix, then the generic set-value failure, each
  // joined with \r\n.
  EXPECT_EQ(Engine->LastErrMsg(), "Unknown target: vcx\r\nFailed to set value \"pal-vcx\" for "
                                  "option \"target\": " +
                                      kEInval + "\r\n" + kEInval);
}

TEST_F(OptionHandlersTest, TargetGuessesTheNormFromTheInputs) {
  const struct {
    std::vector<std::pair<AVMediaType, AVRational>> Streams;
    const char* Norm; // nullptr: none can be found
  } cases[] = {
      {{{AVMEDIA_TYPE_AUDIO, {1, 25}}, {AVMEDIA_TYPE_VIDEO, {1, 25}}}, "PAL"},
      {{{AVMEDIA_TYPE_VIDEO, {1001, 30000}}}, "NTSC"},
      {{{AVMEDIA_TYPE_VIDEO, {1001, 24000}}}, "NTSC"},
      {{{AVMEDIA_TYPE_VIDEO, {1, 90000}}, {AVMEDIA_TYPE_VIDEO, {1, 25}}}, "PAL"},
      {{{AVMEDIA_TYPE_VIDEO, {1, 90000}}}, nullptr},
      {{{AVMEDIA_TYPE_AUDIO, {1, 25}}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Norm ? c.Norm : "none");
    // Each case gets a new engine, so only that case's input streams are inspected.
    Engine = std::make_unique<TTestEngine>();
    Engine->AddInput(c.Streams);
    ClearLines();
    if (c.Norm) {
      ASSERT_EQ(Parse("-target vcd"), 0) << Engine->LastErrMsg();
      EXPECT_TRUE(Logged(Format("Assuming %s for target.", c.Norm), llInfo)) << AllLines();
      EXPECT_EQ(Last(O.frame_sizes), std::string(c.Norm) == "PAL" ? "352x288" : "352x240");
      EXPECT_EQ(Last(O.frame_rates), std::string(c.Norm) == "PAL" ? "25" : "30000/1001");
    } else {
      // With no norm the handler throws. The same text is also kept as LastErrMsg and logged at
      // fatal level.
      try {
        Parse("-target vcd");
        ADD_FAILURE() << "no norm, no failure";
      } catch (const FFmpegException& e) {
        EXPECT_EQ(e.Message(), kNoNorm);
      }
      EXPECT_EQ(Engine->LastErrMsg(), kNoNorm);
      EXPECT_TRUE(Logged(kNoNorm, llFatal));
    }
  }

  Engine = std::make_unique<TTestEngine>();
  Engine->AddInput({{AVMEDIA_TYPE_VIDEO, {1, 25}}});
  // Upper-case PAL is not recognised as a norm prefix, so the whole string is reported as the
  // unknown target.
  EXPECT_EQ(Parse("-target PAL-vcd"), AVERROR(EINVAL)) << "the prefix is case-sensitive";
  EXPECT_TRUE(Engine->LastErrMsg().starts_with("Unknown target: PAL-vcd\r\n"))
      << Engine->LastErrMsg();
}

TEST_F(OptionHandlersTest, MapChannel) {
  Engine->AddInput({{AVMEDIA_TYPE_VIDEO, {1, 25}}, {AVMEDIA_TYPE_AUDIO, {1, 48000}}});
  const struct {
    const char* Arg;
    TAudioChannelMap Map;
  } good[] = {
      {"-1", {-1, -1, -1, -1, -1}},   {"-1:0.1", {-1, -1, -1, 0, 1}}, {"0.1.1", {0, 1, 1, -1, -1}},
      {"0.1.0:0.1", {0, 1, 0, 0, 1}}, {"0.1.9?", {0, 1, 9, -1, -1}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.Arg);
    ASSERT_EQ(Parse(std::string("-map_channel ") + c.Arg), 0);
    ASSERT_EQ(O.audio_channel_maps.size(), 1u);
    const TAudioChannelMap& m = O.audio_channel_maps[0];
    EXPECT_EQ(m.file_idx, c.Map.file_idx);
    EXPECT_EQ(m.stream_idx, c.Map.stream_idx);
    EXPECT_EQ(m.channel_idx, c.Map.channel_idx);
    EXPECT_EQ(m.ofile_idx, c.Map.ofile_idx);
    EXPECT_EQ(m.ostream_idx, c.Map.ostream_idx);
  }
  EXPECT_TRUE(Logged("mapchan: invalid audio channel #0.1.9", llVerbose));

  const struct {
    const char* Arg;
    const char* Message;
  } bad[] = {
      {"0.1", "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]"},
      {"0.1.0:0", "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]"},
      {"1.0.0", "mapchan: invalid input file index: 1"},
      {"0.2.0", "mapchan: invalid input file stream index #0.2"},
      {"0.-1.0", "mapchan: invalid input file stream index #0.-1"},
      {"0.0.0", "mapchan: stream #0.0 is not an audio stream."},
      {"0.1.2", "mapchan: invalid audio channel #0.1.2"},
  };
  for (const auto& c : bad) {
    try {
      Parse(std::string("-map_channel ") + c.Arg);
      ADD_FAILURE() << c.Arg << " was accepted";
    } catch (const FFmpegException& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }

  // Marking the audio stream as fully discarded makes an otherwise valid map fail.
  Engine->Finput_streams[1]->user_set_discard = AVDISCARD_ALL;
  EXPECT_THROW(Parse("-map_channel 0.1.0"), FFmpegException) << "a discarded stream";
}

TEST_F(OptionHandlersTest, RecordingTimestampWritesLocalTimeWithTheZone) {
  // TZ is saved here and restored after the loop so later tests see the original zone.
  const char* saved = std::getenv("TZ");
  const std::string savedTZ = saved ? saved : "";
  const struct {
    const char* Zone;
    const char* Metadata;
  } cases[] = {
      {"CST-8", "creation_time=2020-01-02 11:04:05 UTC-08:00"},
      {"EST5EDT", "creation_time=2020-07-01 22:04:05 UTC+05:00"}, // standard offset only
      {"IST-5:30", "creation_time=2020-07-02 08:34:05 UTC-05:30"},
      {"UTC0", "creation_time=2020-07-02 03:04:05 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Zone);
    setenv("TZ", c.Zone, 1);
    // tzset must follow setenv, or the C library keeps the previous zone.
    tzset();
    const char* date =
        std::string(c.Zone) == "CST-8" ? "2020-01-02T03:04:05Z" : "2020-07-02T03:04:05.4Z";
    ASSERT_EQ(Parse(std::string("-timestamp ") + date), 0) << Engine->LastErrMsg();
    ASSERT_EQ(O.metadata.size(), 1u);
    // The empty specifier makes this a global, not per-stream, creation_time tag.
    EXPECT_EQ(O.metadata[0].specifier, "");
    EXPECT_EQ(O.metadata[0].u.str, c.Metadata);
  }
  EXPECT_TRUE(Logged("timestamp is deprecated, set the \"creation_time\" metadata tag instead.",
                     llWarning));
  if (saved)
    setenv("TZ", savedTZ.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(OptionHandlersTest, VsyncMethods) {
  const struct {
    const char* Options;
    int Method; // INT_MIN: the option fails
  } cases[] = {
      {"-vsync CFR", 1},
      {"-vsync vfr", 2},
      {"-vsync passthrough", 0},
      {"-vsync drop -vsync 2", 255}, // a number does not replace a named method
      {"-vsync 2", 2},
      {"-vsync -1", -1},
      {"-vsync 255", 255},
      {"-vsync 3", INT_MIN},
      {"-vsync auto", INT_MIN},
      {"-vsync \"\"", INT_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    Engine = std::make_unique<TTestEngine>();
    // Each case runs on a new engine, so Fvideo_sync_method starts at its default.
    const int ret = Parse(c.Options, OPT_INPUT);
    if (c.Method == INT_MIN) {
      EXPECT_EQ(ret, AVERROR(EINVAL));
      EXPECT_TRUE(Engine->LastErrMsg().starts_with("The value for \"vsync\" was \""))
          << Engine->LastErrMsg();
    } else {
      EXPECT_EQ(ret, 0);
      EXPECT_EQ(Engine->Fvideo_sync_method, c.Method);
    }
  }
  Parse("-vsync 3", OPT_INPUT);
  EXPECT_TRUE(Logged("The value for \"vsync\" was \"3\" which is invalid", llError));
}

TEST_F(OptionHandlersTest, TimecodeAndChannelLayout) {
  ASSERT_EQ(Parse("-timecode 01:00:00:00"), 0);
  ASSERT_EQ(O.metadata.size(), 1u);
  // -timecode adds a g-specified timecode metadata entry and also sets the encoder's gop_timecode
  // option.
  EXPECT_EQ(O.metadata[0].specifier, "g");
  EXPECT_EQ(O.metadata[0].u.str, "timecode=01:00:00:00");
  EXPECT_STREQ(O.g->codec_opts.find("gop_timecode"), "01:00:00:00");

  const struct {
    const char* Options;
    const char* Key;
    const char* Layout;
    const char* Specifier;
    int Channels;
  } cases[] = {
      {"-channel_layout:a 5.1", "channel_layout:a", "63", "a", 6},
      {"-channel_layout stereo", "channel_layout", "3", "", 2},
      {"-channel_layout FL+FR+LFE", "channel_layout", "11", "", 3},
      {"-channel_layout:a:0 4c", "channel_layout:a:0", "263", "a:0", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    ASSERT_EQ(Parse(c.Options, OPT_INPUT), 0) << Engine->LastErrMsg();
    EXPECT_STREQ(O.g->codec_opts.find(c.Key), c.Layout);
    ASSERT_EQ(O.audio_channels.size(), 1u);
    // The channel count goes to audio_channels under the same specifier as the layout option.
    EXPECT_EQ(O.audio_channels[0].specifier, c.Specifier);
    EXPECT_EQ(O.audio_channels[0].u.i, c.Channels);
  }
  EXPECT_EQ(Parse("-channel_layout surround9", OPT_INPUT), AVERROR(EINVAL));
  EXPECT_TRUE(Engine->LastErrMsg().starts_with("Unknown channel layout: surround9\r\n"));
}

TEST_F(OptionHandlersTest, ProgressStatisticsAndSdpOutputs) {
  const auto progress = TempFile("progress.txt", "");
  ASSERT_EQ(Parse("-progress " + progress.string()), 0) << Engine->LastErrMsg();
  ASSERT_NE(Engine->Fprogress_avio, nullptr);
  avio_printf(Engine->Fprogress_avio, "frame=1\n");
  // After the second -progress the file holds only the line written through the new handle.
  ASSERT_EQ(Parse("-progress " + progress.string()), 0) << "a second one replaces the first";
  avio_printf(Engine->Fprogress_avio, "frame=2\n");
  // avio_closep flushes the buffered text before the file is read back.
  avio_closep(&Engine->Fprogress_avio);
  std::ifstream in(progress);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "frame=2\n");

  // - opens standard output rather than a file named "-".
  ASSERT_EQ(Parse("-progress -"), 0);
  EXPECT_NE(Engine->Fprogress_avio, nullptr) << "standard output";

  EXPECT_LT(Parse("-progress /nonexistent-dir/p.txt"), 0);
  EXPECT_TRUE(Engine->LastErrMsg().starts_with(
      "Failed to open progress URL \"/nonexistent-dir/p.txt\": No such file or directory\r\n"))
      << Engine->LastErrMsg();

  ASSERT_EQ(Parse("-stats_period 0.25"), 0);
  // The period is stored in microseconds: 0.25 s becomes 250000.
  EXPECT_EQ(Engine->FReportInterval, 250000);
  EXPECT_TRUE(Logged("ffmpeg stats and -progress period set to 0.25.", llInfo));
  for (const char* period : {"0", "-1"}) {
    EXPECT_EQ(Parse(std::string("-stats_period ") + period), AVERROR(EINVAL));
    EXPECT_TRUE(
        Engine->LastErrMsg().starts_with(Format("stats_period %s must be positive.\r\n", period)));
  }
  // Rejected periods leave the earlier interval unchanged.
  EXPECT_EQ(Engine->FReportInterval, 250000);

  ASSERT_EQ(Parse("-vstats"), 0);
  // With no argument, -vstats makes up a file name with a six-digit part.
  EXPECT_TRUE(std::regex_match(Engine->Fvstats_filename, std::regex(R"(vstats_\d{6}\.log)")))
      << Engine->Fvstats_filename;
}

TEST_F(OptionHandlersTest, ProcessWideLibrarySettings) {
  ASSERT_EQ(Parse("-max_alloc 1048576"), 0);
  // 2 << 20 is 2 MiB, twice the 1 MiB limit, so the allocation fails.
  void* big = av_malloc(2 << 20);
  EXPECT_EQ(big, nullptr) << "the limit holds";
  av_free(big);
  // The limit is process-wide, so it is lifted again before other tests allocate.
  av_max_alloc(INT_MAX);

  // Only a positive plain number is accepted; a k suffix, zero, a negative number or an empty
  // value is refused.
  for (const char* bad : {"100k", "0", "-5", "\"\""}) {
    EXPECT_EQ(Parse(std::string("-max_alloc ") + bad), AVERROR(EINVAL)) << bad;
    EXPECT_TRUE(Engine->LastErrMsg().starts_with("Invalid max_alloc \"")) << bad;
  }
  EXPECT_TRUE(Logged("Invalid max_alloc \"100k\".", llFatal));
  void* after = av_malloc(2 << 20);
  // This relies on the INT_MAX reset above together with the rejected values changing nothing.
  EXPECT_NE(after, nullptr) << "a rejected value changes nothing";
  av_free(after);

  EXPECT_LT(Parse("-cpuflags nonsense"), 0);
  EXPECT_TRUE(Engine->LastErrMsg().starts_with("Failed to parse cpu flags \"nonsense\": "))
      << Engine->LastErrMsg();
  const int before = av_get_cpu_flags();
  // A leading minus removes one flag from the detected set.
  ASSERT_EQ(Parse("-cpuflags -sse2"), 0);
  EXPECT_EQ(av_get_cpu_flags() & AV_CPU_FLAG_SSE2, 0);
  // Forcing -1 returns libavutil to the detected CPU flags, which the check below confirms.
  av_force_cpu_flags(-1);
  EXPECT_EQ(av_get_cpu_flags(), before);
}

TEST_F(OptionHandlersTest, PresetFiles) {
  // Comment lines and blank CRLF lines are skipped, and spaces around a key and value are trimmed.
  // vcodec becomes a codec name rather than a codec option.
  const auto good = TempFile("good.ffpreset", "vcodec=mpeg4\n# comment\r\n\r\n b=800k \n");
  ASSERT_EQ(Parse("-fpre " + good.string()), 0) << Engine->LastErrMsg();
  ASSERT_EQ(O.codec_names.size(), 1u);
  EXPECT_EQ(O.codec_names[0].u.str, "mpeg4");
  EXPECT_STREQ(O.g->codec_opts.find("b"), "800k");
  EXPECT_TRUE(Logged("Parse preset file: " + good.string(), llInfo));

  // A byte-order mark selects the encoding.
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("g\0=\0001\0002\0", 8);
  const auto wide = TempFile("wide.ffpreset", utf16);
  ASSERT_EQ(Parse("-vpre " + wide.string()), 0) << Engine->LastErrMsg();
  // The file starts with the UTF-16 little-endian mark, and its content must parse to g set to
  // "12".
  EXPECT_STREQ(O.g->codec_opts.find("g"), "12");
  const auto bom = TempFile("bom.ffpreset", "\xEF\xBB\xBFg=7");
  ASSERT_EQ(Parse("-apre " + bom.string()), 0) << Engine->LastErrMsg();
  EXPECT_STREQ(O.g->codec_opts.find("g"), "7");

  // A missing preset file is reported as EINVAL with the path quoted.
  EXPECT_EQ(Parse("-spre /nonexistent-dir/x.ffpreset"), AVERROR(EINVAL));
  EXPECT_TRUE(Engine->LastErrMsg().starts_with(
      "Preset file \"/nonexistent-dir/x.ffpreset\" not found\r\n"));

  const auto bad = TempFile("bad.ffpreset", "novalue\nfoo=1\nb=900k\n");
  // With halting on, the first bad line stops the file with EINVAL and the path as given is kept
  // in the message.
  EXPECT_EQ(Parse("-fpre " + bad.string()), AVERROR(EINVAL));
  EXPECT_TRUE(Engine->LastErrMsg().starts_with(bad.string() + ": Invalid syntax: \"novalue\"\r\n"))
      << Engine->LastErrMsg();

  ClearLines();
  // With halting off, bad lines are only logged and the remaining valid lines still apply.
  Engine->HaltOnInvalidOption = false;
  ASSERT_EQ(Parse("-fpre " + bad.string()), 0);
  EXPECT_STREQ(O.g->codec_opts.find("b"), "900k") << "bad lines are skipped";
  EXPECT_TRUE(Logged("bad.ffpreset: Invalid option or argument: \"foo=1\", parsed as \"foo\" = "
                     "\"1\"",
                     llError))
      << AllLines();
  // Logged messages name the preset by its file name alone, without folders.
  EXPECT_FALSE(Logged("/bad.ffpreset: Invalid option", llError)) << "the name without folders";

  Engine->HaltOnInvalidOption = true;
  const auto unknown = TempFile("unknown.ffpreset", "foo=1\n");
  // An unknown key on its own returns the option-not-found code rather than EINVAL.
  EXPECT_EQ(Parse("-fpre " + unknown.string()), AVERROR_OPTION_NOT_FOUND);
  EXPECT_TRUE(Engine->LastErrMsg().starts_with(
      "unknown.ffpreset: Invalid option or argument: \"foo=1\", parsed as \"foo\" = \"1\"\r\n"))
      << Engine->LastErrMsg();
}
