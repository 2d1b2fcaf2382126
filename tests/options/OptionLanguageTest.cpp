/*
 * Checks the option language: cutting a string into arguments the way a command line is cut,
 * reading a log-level argument into logger flags and level, finding option rows by name, and
 * storing typed values through write_option and parse_option. Each test builds its own TTestEngine
 * or uses OptionsFixture, whose logger records every line for Logged checks. write_option reports
 * bad values by throwing an Exception with a text. parse_option and opt_loglevel return an AVERROR
 * code and leave their text in LastParseError, which the last test shows is held per thread.
 */
#include "OptionsTestSupport.h"

#include <atomic>
#include <thread>

using Strings = std::vector<std::string>;

// Backslashes are special only in front of a quote, and an embedded NUL ends the text, so the last
// case loses "-vn".
TEST(SplitOptionStringTest, CutsLikeACommandLine) {
  const struct {
    std::string Text;
    Strings Args;
  } cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"-ss 10  -t\t5", {"-ss", "10", "-t", "5"}},
      {"-metadata \"title=Two words\"", {"-metadata", "title=Two words"}},
      {"\"a b\"c d", {"a bc", "d"}},
      {R"(say \"hi\")", {"say", "\"hi\""}},
      {R"(a\\"b c")", {"a\\b c"}}, // 2 backslashes + quote: one backslash, quote groups
      {R"(a\\\"b)", {"a\\\"b"}},   // 3 backslashes + quote: one backslash, literal quote
      {R"(C:\dir\\file x\)", {"C:\\dir\\\\file", "x\\"}}, // no quote after: copied as they are
      {"\"\" x \"\"", {"", "x", ""}},
      {"\"a\"\"b\"", {"ab"}}, // the second quote opens a new section
      {"\"open to the end", {"open to the end"}},
      {std::string("-an\0-vn", 7), {"-an"}},
  };
  // The input is streamed after a failing check so the report names the case that failed.
  for (const auto& c : cases)
    EXPECT_EQ(SplitOptionString(c.Text), c.Args) << c.Text;
}

class OptLoglevelTest : public OptionsFixture {};

// A bare level or a number keeps the flags. A first word with a sign edits the flags already set,
// and a first word without a sign replaces them, as "repeat+level+verbose" and "level" show by
// leaving only the print-level flag.
TEST_F(OptLoglevelTest, ReadsFlagWordsAndALevel) {
  const struct {
    const char* Arg;
    int Flags;
    TLogLevel Level;
  } cases[] = {
      {"debug", LOG_FLAG_SKIP_REPEATED, llDebug}, // a bare level keeps the flags
      {"24", LOG_FLAG_SKIP_REPEATED, llWarning},  // a number
      {"-8", LOG_FLAG_SKIP_REPEATED, llQuiet},    // a negative number, not a flag word
      {"repeat+level+verbose", LOG_FLAG_PRINT_LEVEL, llVerbose}, // first word unsigned: absolute
      {"+level+error", LOG_FLAG_SKIP_REPEATED | LOG_FLAG_PRINT_LEVEL, llError},
      {"-repeat", LOG_FLAG_SKIP_REPEATED, llInfo}, // "-repeat" skips repeated lines
      {"+repeat", 0, llInfo},
      {"level", LOG_FLAG_PRINT_LEVEL, llInfo},
  };
  for (const auto& c : cases) {
    // Reset before every case because opt_loglevel changes the shared logger, and the signed forms
    // depend on the flags already set.
    Logger->SetLogFlags(LOG_FLAG_SKIP_REPEATED);
    Logger->SetLogLevel(llInfo);
    EXPECT_EQ(opt_loglevel(c.Arg), 0) << c.Arg;
    EXPECT_EQ(Logger->LogFlags(), c.Flags) << c.Arg;
    EXPECT_EQ(Logger->LogLevel(), c.Level) << c.Arg;
  }
  // Clears the flags left by the last case.
  Logger->SetLogFlags(0);
}

// A rejected level returns EINVAL and leaves the level as it was. LastParseError gets the list of
// names joined by CRLF, and the list's first line is logged at error level.
TEST_F(OptLoglevelTest, RejectsAnUnknownLevelWithTheNames) {
  Logger->SetLogLevel(llInfo);
  EXPECT_EQ(opt_loglevel("loud"), AVERROR(EINVAL));
  EXPECT_EQ(LastParseError(), "Invalid loglevel \"loud\". Possible levels are numbers or:\r\n"
                              "\"quiet\"\r\n\"panic\"\r\n\"fatal\"\r\n\"error\"\r\n\"warning\"\r\n"
                              "\"info\"\r\n\"verbose\"\r\n\"debug\"\r\n\"trace\"\r\n");
  EXPECT_EQ(Logger->LogLevel(), llInfo);
  EXPECT_TRUE(Logged("Invalid loglevel \"loud\". Possible levels are numbers or:", llError))
      << AllLines();
  // The same error comes after flag words when the level part is not a whole number.
  EXPECT_EQ(opt_loglevel("+level+12x"), AVERROR(EINVAL));
}

// find_option compares only up to the first colon, so "c:v" and "codec:a:0" find their base rows.
// A prefix such as "cod", or an empty name, finds no row, and "-help" is a row whose own name
// starts with a dash.
TEST(FindOptionTest, MatchesTheNameUpToTheSpecifier) {
  TTestEngine engine;
  const auto& table = engine.OptionDefs();
  EXPECT_STREQ(find_option(table, "c:v")->name, "c");
  EXPECT_STREQ(find_option(table, "codec:a:0")->name, "codec");
  EXPECT_STREQ(find_option(table, "-help")->name, "-help");
  EXPECT_EQ(find_option(table, "cod"), nullptr);
  EXPECT_EQ(find_option(table, ""), nullptr);

  // Arguments are skipped; an unknown name also swallows the token after it.
  const Strings args = {"-metadata", "-loglevel", "-novn", "-foo", "-v", "-v", "debug"};
  // locate_option walks from the start, and "-metadata" takes "-loglevel" as its argument, so
  // loglevel is never seen as an option.
  EXPECT_EQ(locate_option(args, table, "loglevel"), -1) << "-loglevel is an argument here";
  EXPECT_EQ(locate_option(args, table, "vn"), 2) << "found through its no prefix";
  EXPECT_EQ(locate_option(args, table, "foo"), 3);
  // "-foo" at index 3 consumes the first "-v" at index 4, so the search reports the second "-v" at
  // index 5.
  EXPECT_EQ(locate_option(args, table, "v"), 5);
}

// Checks the whole built table: its row count and end rows, each row's consistency, and that
// find_option returns the row itself, so no name is used twice. It also checks that per-file rows
// carry an input or output flag.
TEST(OptionTableTest, HoldsEveryRowOnce) {
  TTestEngine engine;
  const auto& table = engine.OptionDefs();
  ASSERT_EQ(table.size(), 195u);
  EXPECT_STREQ(table.front().name, "L");
  EXPECT_STREQ(table.back().name, "FrameOutputHook");
  for (size_t i = 0; i < table.size(); ++i) {
    const TOptionDef& d = table[i];
    EXPECT_TRUE(OptionRowConsistent(d)) << d.name;
    EXPECT_EQ(find_option(table, d.name), &d) << "a second row named " << d.name;
    if (d.flags & OPT_PERFILE) {
      EXPECT_TRUE(d.flags & (OPT_INPUT | OPT_OUTPUT)) << d.name;
    }
  }
  // Rows whose kind or place is easy to get wrong.
  const struct {
    const char* Name;
    int Flags;
  } rows[] = {{"ss", 0xd4001},       {"to_microsecond", 0x84401}, {"itsscale", 0x68005},
              {"q", 0xa8005},        {"muxpreload", 0x84105},     {"find_stream_info", 0x42006},
              {"sdp_file", 0x80005}, {"channel_layout", 0xc2025}, {"dcodec", 0xc3005},
              {"report", 0x0},       {"qsv_device", 0xd},         {"TimeLength", 0xc2005}};
  // Whole flag words are compared, so any bit added to or dropped from these rows fails the check.
  for (const auto& r : rows)
    EXPECT_EQ(find_option(table, r.Name)->flags, r.Flags) << r.Name;

  // The constructor has already built the table once; the data pointer is kept to show that a
  // second InitOptionDefs neither rebuilds nor grows it.
  const TOptionDef* first = table.data();
  engine.InitOptionDefs();
  EXPECT_EQ(engine.OptionDefs().data(), first) << "a second call builds nothing";
  EXPECT_EQ(engine.OptionDefs().size(), 195u);
}

TEST(WriteOptionTest, StoresEveryValueKind) {
  TTestEngine engine;
  const auto& table = engine.OptionDefs();
  TOptionsContext o;
  engine.init_options(o);
  // The lookup uses the same key that is passed on, relying on find_option to ignore the
  // specifier.
  auto write = [&](const char* AKey, const char* AArg) {
    return write_option(&o, *find_option(table, AKey), AKey, AArg);
  };
  EXPECT_EQ(write("f", "mp4"), 0);
  EXPECT_EQ(write("accurate_seek", "0"), 0);
  // A leading plus and a value beyond 32 bits are accepted by an int64 row.
  EXPECT_EQ(write("fs", "+9000000000"), 0);
  // Read as a duration: 62.5 seconds is 62500000 microseconds.
  EXPECT_EQ(write("ss", "1:02.5"), 0);
  EXPECT_EQ(write("muxdelay", "0.25"), 0);
  EXPECT_EQ(write("itsscale:v:0", "-1.5e1"), 0);
  EXPECT_EQ(write("ar", "44100"), 0);
  EXPECT_EQ(o.format, "mp4");
  EXPECT_EQ(o.accurate_seek, 0);
  EXPECT_EQ(o.limit_filesize, 9000000000);
  EXPECT_EQ(o.start_time, 62500000);
  EXPECT_FLOAT_EQ(o.mux_max_delay, 0.25f);
  ASSERT_EQ(o.ts_scale.size(), 1u);
  EXPECT_EQ(o.ts_scale[0].specifier, "v:0") << "everything after the first ':'";
  EXPECT_DOUBLE_EQ(o.ts_scale[0].u.dbl, -15.0);
  ASSERT_EQ(o.audio_sample_rate.size(), 1u);
  EXPECT_EQ(o.audio_sample_rate[0].specifier, "");
  EXPECT_EQ(o.audio_sample_rate[0].u.i, 44100);

  // Rows such as vol, adrift_threshold and qsv_device write engine fields rather than the options
  // context.
  EXPECT_EQ(write("vol", "512"), 0) << "an engine-wide value";
  EXPECT_EQ(engine.Faudio_volume, 512);
  EXPECT_EQ(write("adrift_threshold", "0.5"), 0);
  EXPECT_FLOAT_EQ(engine.Faudio_drift_threshold, 0.5f);
  EXPECT_EQ(write("qsv_device", "/dev/dri/renderD128"), 0);
  EXPECT_EQ(engine.Fqsv_device, "/dev/dri/renderD128");

  // The assertion failure is raised as an EAssertionFailed exception.
  EXPECT_THROW(write_option(nullptr, *find_option(table, "f"), "f", "mp4"), EAssertionFailed)
      << "a per-file row needs an options context";
  engine.uninit_options(o);
}

// Each message names the kind the row expects and echoes the key as typed, specifier included.
// 99999999999 is rejected as too large for an integer row, and an empty argument to a Boolean row
// fails as an integer.
TEST(WriteOptionTest, BadNumbersThrowTheirTexts) {
  TTestEngine engine;
  TOptionsContext o;
  engine.init_options(o);
  const struct {
    const char* Key;
    const char* Arg;
    const char* Message;
  } cases[] = {
      {"ar", "44.1k", "Expected integer for \"ar\" but found \"44.1k\""},
      {"ar", "99999999999", "Expected integer for \"ar\" but found \"99999999999\""},
      {"vn", "", "Expected integer for \"vn\" but found \"\""},
      {"fs", "1.5", "Expected int64 for \"fs\" but found \"1.5\""},
      {"ss", "ten", "Invalid duration specification for \"ss\": \"ten\""},
      {"muxdelay", "0,7", "Expected float for \"muxdelay\" but found \"0,7\""},
      {"itsscale:a", "1.5.2", "Expected double for \"itsscale:a\" but found \"1.5.2\""},
  };
  for (const auto& c : cases) {
    try {
      write_option(&o, *find_option(engine.OptionDefs(), c.Key), c.Key, c.Arg);
      // Reached only when no exception was thrown, so an accepted bad value cannot pass silently.
      ADD_FAILURE() << c.Key << " " << c.Arg << " was accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  engine.uninit_options(o);
}

// parse_option returns how many following arguments it used: 1 for a value row, and 0 for a
// Boolean given a null argument.
TEST(ParseOptionTest, ForwardsOneOptionByName) {
  TTestEngine engine;
  const auto& table = engine.OptionDefs();
  TOptionsContext o;
  engine.init_options(o);
  EXPECT_EQ(parse_option(&o, "codec:v", "mpeg4", table), 1);
  EXPECT_EQ(parse_option(&o, "an", nullptr, table), 0);
  EXPECT_EQ(o.audio_disable, 1);
  // The no prefix turns the Boolean back off.
  EXPECT_EQ(parse_option(&o, "noan", nullptr, table), 0);
  EXPECT_EQ(o.audio_disable, 0);
  ASSERT_EQ(o.codec_names.size(), 1u);
  EXPECT_EQ(o.codec_names[0].u.str, "mpeg4");

  // The no prefix applies only to Boolean rows, so "nof" is reported as unrecognized rather than
  // as f.
  EXPECT_EQ(parse_option(&o, "nof", "x", table), AVERROR(EINVAL)) << "f is not a Boolean";
  EXPECT_EQ(LastParseError(), "Unrecognized option \"nof\"");
  // A value row given a null argument fails with the missing-argument text.
  EXPECT_EQ(parse_option(&o, "r", nullptr, table), AVERROR(EINVAL));
  EXPECT_EQ(LastParseError(), "Missing argument for option \"r\"");
  engine.uninit_options(o);
}

// Both threads write their own text, meet at the counter, and then overwrite it 1000 times at
// once. Each must still read back only its own text, and the main thread's value must stay
// unchanged.
TEST(LastParseErrorTest, EachThreadHasItsOwn) {
  LastParseError() = "main";
  std::atomic<int> ready{0};
  auto parse = [&](const std::string& AText) {
    LastParseError() = AText;
    // The counter holds each thread until both have set their text, so the write loops overlap.
    ++ready;
    while (ready < 2)
      std::this_thread::yield();
    for (int i = 0; i < 1000; ++i)
      LastParseError() = AText;
    EXPECT_EQ(LastParseError(), AText);
  };
  std::thread a(parse, std::string("first thread's failing option"));
  std::thread b(parse, std::string("second thread's failing option"));
  a.join();
  b.join();
  EXPECT_EQ(LastParseError(), "main");
  // Cleared so that the main thread's text does not carry into later tests.
  LastParseError().clear();
}
