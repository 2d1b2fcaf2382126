/*
 * Checks ParseOptions, which OptionsFixture::Parse calls on a fresh TOptionsContext with one
 * file's option string and an optional preset text. The cases show where each option lands: typed
 * per-file fields and specifier lists, engine-wide fields, or the codec, format and scaler
 * dictionaries under o.g. A failure either returns an AVERROR code, with a CRLF-joined message in
 * LastErrMsg and a fatal log line, or throws an Exception when a value cannot be read. With
 * HaltOnInvalidOption off, bad options are logged and skipped instead. Log output is checked
 * through the fixture's line recorder.
 */
#include "OptionsTestSupport.h"

#include <functional>

namespace {

class ParseOptionsTest : public OptionsFixture {};

// Looks a key up in the parsed group's codec dictionary; the result is null when the key is
// absent.
const char* Codec(const TOptionsContext& o, const char* AKey) {
  return o.g->codec_opts.find(AKey);
}

} // namespace

// Each case names the options, the file kind and a check that receives both the engine, for
// engine-wide fields, and the context.
TEST_F(ParseOptionsTest, StoresWhatTheStringSays) {
  using TCheck = std::function<void(const TTestEngine&, const TOptionsContext&)>;
  const struct {
    const char* Options;
    int Flags;
    TCheck Check;
  } cases[] = {
      {"-ss 10 -t 5", OPT_INPUT,
       [](auto&, auto& o) {
         // Seconds become microseconds, so 10 seconds is stored as 10000000.
         EXPECT_EQ(o.start_time, 10000000);
         EXPECT_EQ(o.recording_time, 5000000);
       }},
      {"-ss_microsecond 10000000", OPT_INPUT,
       [](auto&, auto& o) { EXPECT_EQ(o.start_time, 10000000); }},
      {"-TimeStart 10", OPT_INPUT, [](auto&, auto& o) { EXPECT_EQ(o.start_time, 10000000); }},
      {"-TimeStart 1.5 -TimeLength 2.25", OPT_INPUT,
       [](auto&, auto& o) {
         // 1.5 seconds is 1500000 and 2.25 seconds is 2250000, read through the TimeStart and
         // TimeLength rows.
         EXPECT_EQ(o.start_time, 1500000);
         EXPECT_EQ(o.recording_time, 2250000);
       }},
      {"-timestart 0.0000025 -timelength 0.0000035", OPT_INPUT,
       [](auto&, auto& o) {
         // 2.5 microseconds rounds down to 2 and 3.5 rounds up to 4.
         EXPECT_EQ(o.start_time, 2) << "halves go to even";
         EXPECT_EQ(o.recording_time, 4);
       }},
      {"-to_microsecond 5000000", OPT_OUTPUT,
       [](auto&, auto& o) { EXPECT_EQ(o.stop_time, 5000000); }},
      {"-c:v libx264 -c:a copy -c copy", OPT_OUTPUT,
       [](auto&, auto& o) {
         // Each -c adds one entry in the order given; the bare -c gets an empty specifier.
         ASSERT_EQ(o.codec_names.size(), 3u);
         EXPECT_EQ(o.codec_names[0].specifier, "v");
         EXPECT_EQ(o.codec_names[0].u.str, "libx264");
         EXPECT_EQ(o.codec_names[1].specifier, "a");
         EXPECT_EQ(o.codec_names[2].specifier, "");
         EXPECT_EQ(o.codec_names[2].u.str, "copy");
       }},
      {"-vcodec libx264 -acodec aac -scodec mov_text -dcodec copy", OPT_OUTPUT,
       [](auto&, auto& o) {
         // The type-named codec options fill the same list, with the type letter as the specifier.
         ASSERT_EQ(o.codec_names.size(), 4u);
         EXPECT_EQ(o.codec_names[0].specifier, "v");
         EXPECT_EQ(o.codec_names[0].u.str, "libx264");
         EXPECT_EQ(o.codec_names[3].specifier, "d");
       }},
      {"-vn", OPT_OUTPUT, [](auto&, auto& o) { EXPECT_EQ(o.video_disable, 1); }},
      {"-vn -novn -an", OPT_OUTPUT,
       [](auto&, auto& o) {
         // The later -novn undoes -vn, so the last word on a Boolean wins.
         EXPECT_EQ(o.video_disable, 0);
         EXPECT_EQ(o.audio_disable, 1);
       }},
      {"-metadata \"title=Two words\" -metadata:s:a \"comment=say \\\"hi\\\"\"", OPT_OUTPUT,
       [](auto&, auto& o) {
         ASSERT_EQ(o.metadata.size(), 2u);
         EXPECT_EQ(o.metadata[0].u.str, "title=Two words");
         EXPECT_EQ(o.metadata[1].specifier, "s:a");
         // Escaped quotes inside a quoted section come out as plain quotes.
         EXPECT_EQ(o.metadata[1].u.str, "comment=say \"hi\"");
       }},
      {"-vframes 10 -aframes 20 -dframes 1 -frames:s 2", OPT_OUTPUT,
       [](auto&, auto& o) {
         // vframes, aframes and dframes are stored as frames entries with the specifiers v, a and
         // d.
         ASSERT_EQ(o.max_frames.size(), 4u);
         EXPECT_EQ(o.max_frames[0].specifier, "v");
         EXPECT_EQ(o.max_frames[0].u.i64, 10);
         EXPECT_EQ(o.max_frames[1].specifier, "a");
         EXPECT_EQ(o.max_frames[2].specifier, "d");
         EXPECT_EQ(o.max_frames[3].specifier, "s");
       }},
      {"-vf scale=320:240 -af volume=2", OPT_OUTPUT,
       [](auto&, auto& o) {
         ASSERT_EQ(o.filters.size(), 2u);
         EXPECT_EQ(o.filters[0].specifier, "v");
         EXPECT_EQ(o.filters[0].u.str, "scale=320:240");
         EXPECT_EQ(o.filters[1].specifier, "a");
       }},
      {"-vtag avc1 -atag mp4a -stag tx3g -vbsf h264_mp4toannexb -absf aac_adtstoasc", OPT_OUTPUT,
       [](auto&, auto& o) {
         // Tags and bitstream filters each keep the type letter of the shorthand that set them.
         ASSERT_EQ(o.codec_tags.size(), 3u);
         EXPECT_EQ(o.codec_tags[0].specifier, "v");
         EXPECT_EQ(o.codec_tags[1].specifier, "a");
         EXPECT_EQ(o.codec_tags[2].specifier, "s");
         EXPECT_EQ(o.codec_tags[2].u.str, "tx3g");
         ASSERT_EQ(o.bitstream_filters.size(), 2u);
         EXPECT_EQ(o.bitstream_filters[0].specifier, "v");
         EXPECT_EQ(o.bitstream_filters[1].specifier, "a");
         EXPECT_EQ(o.bitstream_filters[1].u.str, "aac_adtstoasc");
       }},
      {"-aq 3 -qscale:a 4 -q:v 2", OPT_OUTPUT,
       [](auto&, auto& o) {
         // -aq is stored as qscale with specifier a, so -aq and -qscale:a give two entries for a.
         ASSERT_EQ(o.qscale.size(), 3u);
         EXPECT_EQ(o.qscale[0].specifier, "a");
         EXPECT_DOUBLE_EQ(o.qscale[0].u.dbl, 3);
         EXPECT_EQ(o.qscale[1].specifier, "a");
         EXPECT_EQ(o.qscale[2].specifier, "v");
       }},
      {"-attach a.ttf -attach \"b c.ttf\"", OPT_OUTPUT,
       [](auto&, auto& o) {
         // The quoted name keeps its space as one attachment.
         EXPECT_EQ(o.attachments, (std::vector<std::string>{"a.ttf", "b c.ttf"}));
       }},
      {"-y -vol 512 -stats_period 1.5 -vstats_file v.log -sdp_file s.sdp -nostats", OPT_INPUT,
       [](auto& e, auto&) {
         EXPECT_EQ(e.Ffile_overwrite, 1);
         EXPECT_EQ(e.Faudio_volume, 512);
         // The 1.5 second stats period is kept in microseconds.
         EXPECT_EQ(e.FReportInterval, 1500000);
         EXPECT_EQ(e.Fvstats_filename, "v.log");
         EXPECT_EQ(e.Fsdp_filename, "s.sdp");
         EXPECT_EQ(e.Fprint_stats, 0);
       }},
      {"-nofind_stream_info -re", OPT_INPUT,
       [](auto& e, auto& o) {
         EXPECT_EQ(e.Ffind_stream_info, 0) << "a per-file row that writes an engine field";
         EXPECT_EQ(o.rate_emu, 1);
       }},
      {"-VideoHookBitsPixel 24", OPT_OUTPUT,
       [](auto& e, auto&) { EXPECT_EQ(e.VideoHookBitsPixel(), 24); }},
      {"-AudioInputHook -VideoOutputHook -FrameInputHook", OPT_OUTPUT,
       [](auto&, auto& o) { EXPECT_TRUE(o.g->opts.size() == 0); }},
      {"-b:v 1000k -ab 128k -profile:v high -preset fast -probesize 5000000", OPT_OUTPUT,
       [](auto&, auto& o) {
         // -ab is stored under b:a and -b:v under its own name. Names the table lacks, such as
         // preset and probesize, go to the codec or format dictionary.
         EXPECT_STREQ(Codec(o, "b:v"), "1000k");
         EXPECT_STREQ(Codec(o, "b:a"), "128k");
         EXPECT_STREQ(Codec(o, "profile:v"), "high");
         EXPECT_STREQ(Codec(o, "preset"), "fast") << "an encoder's own option";
         EXPECT_STREQ(o.g->format_opts.find("probesize"), "5000000");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    // A new engine for each case, because Parse renews only the context and engine fields would
    // otherwise keep earlier values.
    Engine = std::make_unique<TTestEngine>();
    ASSERT_EQ(Parse(c.Options, c.Flags), 0) << Engine->LastErrMsg();
    c.Check(*Engine, O);
  }
}

// For a video stream both the c:v entry and the bare c entry match, and the later entry wins.
TEST_F(ParseOptionsTest, CodecNamesMatchStreamsLastOneWins) {
  ASSERT_EQ(Parse("-c:v libx264 -c:a copy -c copy"), 0);
  AVFormatContext* oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "matroska", nullptr), 0);
  AVStream* video = avformat_new_stream(oc, nullptr);
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  std::string name;
  // The matched name is written into name.
  Engine->MatchPerStreamOption(O.codec_names, oc, video, name);
  EXPECT_EQ(name, "copy");
  // The per-type lookup does not take the bare -c entry, so v gives libx264 and s gives an empty
  // name.
  EXPECT_EQ(Engine->MatchPerTypeOption(O, "v"), "libx264");
  EXPECT_EQ(Engine->MatchPerTypeOption(O, "s"), "");

  // The new Parse replaces the context, so only the mpeg4 entry is left to match.
  ASSERT_EQ(Parse("-vcodec mpeg4"), 0);
  std::string same;
  Engine->MatchPerStreamOption(O.codec_names, oc, video, same);
  EXPECT_EQ(same, "mpeg4") << "-vcodec is -codec:v";
  avformat_free_context(oc);
}

// -b, -qscale and -profile without a specifier are taken as video, and each logs a warning asking
// for a specifier.
TEST_F(ParseOptionsTest, AmbiguousShorthandsWarn) {
  ASSERT_EQ(Parse("-b 500k -qscale 3 -profile main"), 0);
  EXPECT_STREQ(Codec(O, "b:v"), "500k");
  EXPECT_STREQ(Codec(O, "profile:v"), "main");
  ASSERT_EQ(O.qscale.size(), 1u);
  EXPECT_EQ(O.qscale[0].specifier, "v");
  EXPECT_TRUE(Logged("Please use -b:a or -b:v, -b is ambiguous", llWarning)) << AllLines();
  EXPECT_TRUE(Logged("Please use -q:a or -q:v, -qscale is ambiguous", llWarning));
  EXPECT_TRUE(Logged("Please use -profile:a or -profile:v, -profile is ambiguous", llWarning));

  // Lines are cleared so the check below sees only the second parse.
  ClearLines();
  ASSERT_EQ(Parse("-b:a 64k"), 0);
  EXPECT_STREQ(Codec(O, "b:a"), "64k");
  EXPECT_FALSE(Logged("ambiguous", llWarning));
}

// A stray word, an empty token or a lone dash stops parsing with a message. A missing argument,
// and an option used on the wrong file kind such as to_microsecond on input or -re on output, fail
// with EINVAL. Refused rows nest their handler's line inside the outer message.
TEST_F(ParseOptionsTest, FailuresStopTheFileWithTheirTexts) {
  // The switches that refuse through their handler are passed the value 1.
  const std::string failed = "Failed to set value \"1\" for option ";
  const struct {
    const char* Options;
    int Flags;
    int Result;
    std::string Message;
  } cases[] = {
      {"-foo 1", OPT_OUTPUT, AVERROR_OPTION_NOT_FOUND, "Option not found"},
      {"-nof", OPT_OUTPUT, AVERROR_OPTION_NOT_FOUND, "Option not found"},
      {"-ss 1 stray", OPT_INPUT, AVERROR(EINVAL),
       "Failed to parse options on \"stray\"\r\n" + kEInval},
      {"-ss 1 \"\"", OPT_INPUT, AVERROR(EINVAL), "Failed to parse options\r\n" + kEInval},
      {"-", OPT_INPUT, AVERROR(EINVAL), "Failed to parse options on \"-\"\r\n" + kEInval},
      {"-t", OPT_INPUT, AVERROR(EINVAL), kEInval},
      {"-to_microsecond 5000000", OPT_INPUT, AVERROR(EINVAL), kEInval},
      {"-ss 5 -re", OPT_OUTPUT, AVERROR(EINVAL), kEInval},
      {"-benchmark", OPT_OUTPUT, AVERROR(EINVAL),
       "options \"benchmark\" not supported\r\n" + failed + "\"benchmark\": " + kEInval + "\r\n" +
           kEInval},
      {"-report", OPT_OUTPUT, AVERROR(EINVAL),
       "options \"report\" not supported\r\n" + failed + "\"report\": " + kEInval + "\r\n" +
           kEInval},
      {"-sameq", OPT_OUTPUT, AVERROR(EINVAL),
       "Option \"sameq\" was removed. If you are looking for an option to preserve the quality "
       "(which is not what -sameq was for), use -qscale 0 or an equivalent quality factor "
       "option.\r\n" +
           failed + "\"sameq\": " + kEInval + "\r\n" + kEInval},
      {"-VideoHookBitsPixel 24bit", OPT_OUTPUT, AVERROR(EINVAL),
       "'24bit' is not a valid integer value\r\nFailed to set value \"24bit\" for option "
       "\"VideoHookBitsPixel\": " +
           kEInval + "\r\n" + kEInval},
      {"-TimeStart 1,5", OPT_INPUT, AVERROR(EINVAL),
       "'1,5' is not a valid floating point value\r\nFailed to set value \"1,5\" for option "
       "\"TimeStart\": " +
           kEInval + "\r\n" + kEInval},
      {"-srcw 100", OPT_OUTPUT, AVERROR(EINVAL),
       "Directly using swscale dimensions/format options is not supported, please use the -s "
       "or -pix_fmt options\r\n" +
           kEInval},
  };
  // Each case records the return code, the whole LastErrMsg, and a fatal log line holding the text
  // of that code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    Engine = std::make_unique<TTestEngine>();
    EXPECT_EQ(Parse(c.Options, c.Flags), c.Result);
    EXPECT_EQ(Engine->LastErrMsg(), c.Message);
    EXPECT_TRUE(Logged(GetErrorText(c.Result), llFatal));
  }
  // The missing-argument and wrong-file cases also log a descriptive error line.
  EXPECT_TRUE(Logged("Missing argument for option \"t\".", llError)) << AllLines();
  EXPECT_TRUE(Logged("Option to_microsecond (time at which to stop) cannot be applied to input "
                     "file in.mkv -- you are trying to apply an input option to an output file "
                     "or vice versa. Move this option before the file it belongs to.",
                     llError));
  EXPECT_TRUE(Logged("Unrecognized option \"foo\".", llError));
}

// Unreadable values throw out of Parse rather than return a code, with the same texts that
// write_option throws.
TEST_F(ParseOptionsTest, BadValuesThrow) {
  const struct {
    const char* Options;
    int Flags;
    const char* Message;
  } cases[] = {
      {"-ss abc", OPT_INPUT, "Invalid duration specification for \"ss\": \"abc\""},
      {"-ar 44.1k", OPT_OUTPUT, "Expected integer for \"ar\" but found \"44.1k\""},
      {"-timestamp yesterday", OPT_OUTPUT,
       "Invalid date specification for \"timestamp\": "
       "\"yesterday\""},
      {"-stats_period soon", OPT_OUTPUT,
       "Invalid duration specification for \"stats_period\": "
       "\"soon\""},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.Options, c.Flags);
      // Reached only when Parse threw nothing.
      ADD_FAILURE() << c.Options << " was accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

// -foo is unrecognized, so its 1 is left as a stray token. Then 1, stray and the empty token are
// each logged and skipped, and -ss 3 still applies.
TEST_F(ParseOptionsTest, WithoutHaltBadOptionsAreLoggedAndSkipped) {
  Engine->HaltOnInvalidOption = false;
  ASSERT_EQ(Parse("-foo 1 -ss 3 stray \"\"", OPT_INPUT), 0);
  EXPECT_EQ(O.start_time, 3000000) << "the rest of the string still applies";
  EXPECT_EQ(Engine->LastErrMsg(), "");
  EXPECT_TRUE(Logged("Unrecognized option \"foo\".", llError)) << AllLines();
  EXPECT_TRUE(Logged("Invalid option \"1\" found while parsing options, ignore", llError));
  EXPECT_TRUE(Logged("Invalid option \"stray\" found while parsing options, ignore", llError));
  EXPECT_TRUE(Logged("Invalid option found while parsing options, ignore", llError));

  // A failing step stops that step and the ones after it, and the file still opens.
  ASSERT_EQ(Parse("-benchmark -ss 3", OPT_INPUT), 0);
  // -benchmark fails in the apply step, so the later -ss is never applied. Even so, Parse returns
  // 0 and LastErrMsg stays empty.
  EXPECT_EQ(O.start_time, AV_NOPTS_VALUE);
  EXPECT_TRUE(Logged(kEInval, llFatal));
  EXPECT_EQ(Engine->LastErrMsg(), "");
}

// Help and display switches are skipped with a warning that is also left in LastParseError, and
// the options after them still apply.
TEST_F(ParseOptionsTest, InformationalOptionsAreIgnoredWithAWarning) {
  for (const char* name : {"h", "?", "formats", "-help", "hide_banner", "colors"}) {
    ClearLines();
    ASSERT_EQ(Parse(std::string("-") + name + " -ss 2", OPT_INPUT), 0) << name;
    const std::string text = Format("options \"%s\" not supported, ignore", name);
    EXPECT_EQ(LastParseError(), text);
    EXPECT_TRUE(Logged(text, llWarning)) << AllLines();
    EXPECT_EQ(O.start_time, 2000000);
  }
  // -abort_on uses empty_output as its argument, so no stray token is left.
  ASSERT_EQ(Parse("-abort_on empty_output", OPT_INPUT), 0) << "takes its argument along";
}

TEST_F(ParseOptionsTest, LoglevelIsAppliedBeforeAnythingElse) {
  // The level is set before -foo is handled, so quiet already hides the unrecognized-option line,
  // though the result still reports it.
  EXPECT_EQ(Parse("-loglevel quiet -foo", OPT_INPUT), AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(Logger->LogLevel(), llQuiet);
  EXPECT_FALSE(Logged("Unrecognized option", llError)) << AllLines();
  // Restores the level so the following parses are logged as usual.
  Logger->SetLogLevel(llVerbose);

  EXPECT_EQ(Parse("-v error", OPT_INPUT), 0);
  EXPECT_EQ(Logger->LogLevel(), llError);
  Logger->SetLogLevel(llVerbose);
  EXPECT_EQ(Parse("-loglevel +level+verbose -v error", OPT_INPUT), 0);
  EXPECT_EQ(Logger->LogLevel(), llError) << "both apply in order; the last one stays";
  // The signed +level edits the fixture's zero flags, so only the print-level flag is set.
  EXPECT_EQ(Logger->LogFlags(), LOG_FLAG_PRINT_LEVEL);
}

// Empty options and empty presets log nothing, not even the info line naming the string that
// non-empty input logs.
TEST_F(ParseOptionsTest, EmptyStringsDoNothing) {
  EXPECT_EQ(Parse("", OPT_INPUT, ""), 0);
  EXPECT_TRUE(Lines.empty()) << AllLines();
  EXPECT_EQ(O.start_time, AV_NOPTS_VALUE);
}

// At debug level both phases log. A table row is matched as an option with its help text, a
// library option as an AVOption, and -novn is shown as vn with argument 0.
TEST_F(ParseOptionsTest, DebugLinesTraceTheSplit) {
  Logger->SetLogLevel(llDebug);
  ASSERT_EQ(Parse("-ss 1 -preset fast -novn", OPT_OUTPUT), 0);
  for (const char* text :
       {"Parsing the options.",
        "Reading option \"-ss\" ... matched as option \"ss\" (set the "
        "start time offset) with argument \"1\".",
        "Reading option \"-preset\" ... matched as AVOption \"preset\" with argument \"fast\".",
        "matched as option \"vn\" (no video) with argument 0.", "Finished parsing the options.",
        "Parsing a group of options: output file.",
        "Applying option ss (set the start time offset) with argument 1.",
        "Successfully parsed a group of options."})
    EXPECT_TRUE(Logged(text, llDebug)) << text << "\n" << AllLines();
  EXPECT_TRUE(Logged("ParseOptions for output file: -ss 1 -preset fast -novn", llInfo));
}

// Preset lines are separated by <CRLF> markers and lines starting with # are skipped. Presets
// apply before the string's own options, so vcodec=mpeg4 is the first entry in codec_names.
TEST_F(ParseOptionsTest, PresetsComeBetweenGlobalAndFileOptions) {
  Logger->SetLogLevel(llDebug);
  ASSERT_EQ(Parse("-b:v 1000k -c:v libx264", OPT_OUTPUT, "vcodec=mpeg4<CRLF>b=800k<CRLF># comment"),
            0)
      << Engine->LastErrMsg();
  ASSERT_EQ(O.codec_names.size(), 2u);
  EXPECT_EQ(O.codec_names[0].u.str, "mpeg4") << "the preset comes first";
  EXPECT_EQ(O.codec_names[1].u.str, "libx264");
  // The preset's b stays under key b, apart from the string's -b:v.
  EXPECT_STREQ(Codec(O, "b"), "800k");
  EXPECT_STREQ(Codec(O, "b:v"), "1000k");
  EXPECT_TRUE(
      Logged("ParsePresets for output file:\r\nvcodec=mpeg4<CRLF>b=800k<CRLF># comment", llInfo))
      << AllLines();
  EXPECT_TRUE(Logged("Applying preset b with argument 800k.", llDebug));

  // Real line breaks, blanks, letter case and a scaler option (accepted, then dropped).
  ASSERT_EQ(Parse("", OPT_OUTPUT, "  ACodec=mp2 \r\n\r\n  # c\n\rar=44100\rsws_flags=bilinear "), 0)
      << Engine->LastErrMsg();
  // Letter case and surrounding blanks do not matter, so ACodec is stored as the audio codec. Bare
  // CR and LF also end lines.
  ASSERT_EQ(O.codec_names.size(), 1u);
  EXPECT_EQ(O.codec_names[0].specifier, "a");
  EXPECT_STREQ(Codec(O, "ar"), "44100");
  // The scaler option from the preset is accepted but kept in neither the group's nor the engine's
  // scaler dictionary.
  EXPECT_EQ(O.g->sws_dict.find("sws_flags"), nullptr);
  EXPECT_EQ(Engine->FOptions.sws_dict().find("sws_flags"), nullptr);
}

// A line without '=' is a syntax error, an unknown key returns option-not-found with the key and
// value as parsed, and an empty key fails with EINVAL.
TEST_F(ParseOptionsTest, BadPresetLines) {
  EXPECT_EQ(Parse("", OPT_OUTPUT, "b=800k<CRLF>novalue"), AVERROR(EINVAL));
  EXPECT_EQ(Engine->LastErrMsg(), "Invalid syntax: \"novalue\"\r\n" + kEInval);
  EXPECT_TRUE(Logged("Invalid syntax: \"novalue\"", llError));

  EXPECT_EQ(Parse("", OPT_OUTPUT, "foo=1"), AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(Engine->LastErrMsg(),
            "Invalid option or argument: \"foo=1\", parsed as \"foo\" = \"1\"\r\nOption not found");

  EXPECT_EQ(Parse("", OPT_OUTPUT, "=x"), AVERROR(EINVAL));

  ClearLines();
  // With halting off, the bad line is logged both as bad syntax and as an option with an empty
  // value, and the line after it still applies.
  Engine->HaltOnInvalidOption = false;
  EXPECT_EQ(Parse("", OPT_OUTPUT, "novalue<CRLF>b=700k"), 0);
  EXPECT_STREQ(Codec(O, "b"), "700k");
  EXPECT_TRUE(Logged("Invalid syntax: \"novalue\"", llError));
  EXPECT_TRUE(
      Logged("Invalid option or argument: \"novalue\", parsed as \"novalue\" = \"\"", llError))
      << AllLines();
}

// Options routed to one file's dictionaries are dropped by the next Parse, and the scaler
// dictionary then holds flags=bicubic.
TEST_F(ParseOptionsTest, RoutedOptionsStayWithTheirFile) {
  ASSERT_EQ(Parse("-preset fast -sws_flags bilinear", OPT_OUTPUT), 0);
  EXPECT_STREQ(Codec(O, "preset"), "fast");
  EXPECT_STREQ(O.g->sws_dict.find("sws_flags"), "bilinear");
  ASSERT_EQ(Parse("-ss 1", OPT_OUTPUT), 0);
  EXPECT_EQ(Codec(O, "preset"), nullptr) << "nothing of one file reaches the next";
  EXPECT_EQ(O.g->sws_dict.find("sws_flags"), nullptr);
  EXPECT_STREQ(O.g->sws_dict.find("flags"), "bicubic");
}

// remove_avoptions deletes from a each key that b also holds, comparing with case.
// assert_avoptions reports a leftover key as text in LastErrMsg when halting is off and throws
// FFmpegException when it is on. A null dictionary raises nothing.
TEST(AvOptionsTest, RemovesAndReportsLeftOverOptions) {
  TTestEngine engine;
  TAVDictionary a;
  av_dict_set(a.ref(), "preset", "fast", 0);
  av_dict_set(a.ref(), "crf", "20", 0);
  TAVDictionary b;
  av_dict_set(b.ref(), "Preset", "x", 0);
  TCustomFFmpegOpt::remove_avoptions(a, b.get());
  EXPECT_EQ(a.count(), 2) << "keys compare with case";
  // Now the key matches exactly, so preset is removed and only crf is left.
  av_dict_set(b.ref(), "preset", "x", 0);
  TCustomFFmpegOpt::remove_avoptions(a, b.get());
  EXPECT_EQ(a.count(), 1);

  engine.HaltOnInvalidOption = false;
  engine.assert_avoptions(a.get());
  EXPECT_EQ(engine.LastErrMsg(), "Option crf not found.");
  engine.HaltOnInvalidOption = true;
  EXPECT_THROW(engine.assert_avoptions(a.get()), FFmpegException);
  engine.assert_avoptions(nullptr);
}

// -vc and -tvstd warn to use -channel and -standard, yet their value reaches neither the format
// nor the codec dictionary.
TEST_F(ParseOptionsTest, DeprecatedGrabbingOptionsReachNoFile) {
  Engine->HaltOnInvalidOption = false;
  const struct {
    const char* Options;
    const char* Warning;
    const char* Routed;
  } cases[] = {{"-vc 1", "This option is deprecated, use -channel.", "channel"},
               {"-tvstd pal", "This option is deprecated, use -standard.", "standard"}};
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(c.Options, OPT_INPUT), 0);
    EXPECT_TRUE(Logged(c.Warning, llWarning)) << AllLines();
    EXPECT_EQ(O.g->format_opts.find(c.Routed), nullptr);
    EXPECT_EQ(O.g->codec_opts.find(c.Routed), nullptr);
  }
}
