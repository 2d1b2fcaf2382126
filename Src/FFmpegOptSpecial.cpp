// Option handlers that do more than store a value: output targets, preset files, audio channel
// maps, recording time, sync method, time code, channel layout, progress and statistics outputs,
// and two process-wide library settings.
#include "FFLog.h"
#include "FFmpegOpt.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
#include <libavutil/parseutils.h>
#include <libavutil/time.h>
}

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <strings.h>

namespace {

// Every handler that receives a per-file context goes through here, so a null context stops at the
// assertion instead of being dereferenced later.
TOptionsContext* Ctx(void* optctx) {
  FF_ASSERT(optctx, "Assertion failure");
  return static_cast<TOptionsContext*>(optctx);
}

// The enumerators double as indexes into opt_target's frame_rates table (0 empty, 1 "25", 2
// "30000/1001", 3 "24000/1001"), so their order must stay in step with it.
enum TNorm { normUnknown, normPAL, normNTSC, normFILM };

// UTF-16 (by its byte-order mark) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const std::string& ABytes, bool ABigEndian) {
  std::string out;
  // Reads the 16-bit unit that starts at byte i in the chosen byte order; little-endian bytes 0x41
  // 0x00 give 0x0041.
  auto unit = [&](size_t i) {
    const auto hi = static_cast<unsigned char>(ABytes[ABigEndian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(ABytes[ABigEndian ? i + 1 : i]);
    return static_cast<uint32_t>(hi << 8 | lo);
  };
  // Starting at 2 skips the byte-order mark, and the i + 1 bound drops an odd trailing byte rather
  // than reading past the end.
  for (size_t i = 2; i + 1 < ABytes.size(); i += 2) {
    uint32_t cp = unit(i);
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and the extra step of 2 consumes the low unit. A surrogate without
    // its partner falls to the replacement character instead.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < ABytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    // UTF-8 by range: U+00E9 becomes 0xC3 0xA9. Combined surrogates reach at most U+10FFFF, so
    // four bytes always suffice.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A preset file's lines; a byte-order mark selects UTF-16 or UTF-8, anything else is UTF-8.
std::vector<std::string> ReadTextLines(const std::string& APath) {
  // Binary mode keeps CR and LF bytes as they are for the splitter below. A file that cannot be
  // opened yields no bytes and so no lines.
  std::ifstream in(APath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A UTF-8 mark is only stripped, while UTF-16 text is converted, so the rest of the function
  // works on UTF-8 bytes. A file shorter than a mark fails every compare and is taken as UTF-8.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
    bytes.erase(0, 3);
  else if (bytes.compare(0, 2, "\xFF\xFE") == 0)
    bytes = Utf16ToUtf8(bytes, false);
  else if (bytes.compare(0, 2, "\xFE\xFF") == 0)
    bytes = Utf16ToUtf8(bytes, true);
  std::vector<std::string> lines;
  std::string line;
  // CR, LF and CRLF each end a line, and empty lines are kept: a, CRLF, LF, b gives the lines a,
  // empty and b.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
        ++i;
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line += c;
    }
  }
  // Text after the last terminator becomes a final line, while a trailing terminator adds no empty
  // line.
  if (!line.empty())
    lines.push_back(std::move(line));
  return lines;
}

} // namespace

// ---- target ----

int TCustomFFmpegOpt::opt_target(void* optctx, const char*, const char* arg) {
  TOptionsContext* o = Ctx(optctx);
  // Indexed by TNorm, so film- picks 24000/1001 and still gets the NTSC frame sizes below, because
  // pal is false for it.
  static constexpr const char* frame_rates[] = {"", "25", "30000/1001", "24000/1001"};
  TNorm norm = normUnknown;
  const char* name = arg;
  // The prefix fixes the norm and name skips past it, so "pal-dvd" leaves name at "dvd".
  if (std::strncmp(arg, "pal-", 4) == 0) {
    norm = normPAL;
    name += 4;
  } else if (std::strncmp(arg, "ntsc-", 5) == 0) {
    norm = normNTSC;
    name += 5;
  } else if (std::strncmp(arg, "film-", 5) == 0) {
    norm = normFILM;
    name += 5;
  } else {
    // Guess from the first video stream of the inputs whose time base tells a known rate.
    for (const auto& file : Finput_files) {
      AVFormatContext* ctx = file->ctx;
      if (!ctx)
        continue;
      for (unsigned i = 0; i < ctx->nb_streams && norm == normUnknown; ++i) {
        const AVStream* st = ctx->streams[i];
        // Non-video streams are skipped, and so is a non-positive numerator, which keeps the rate
        // division below from dividing by zero.
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0)
          continue;
        // Rate in thousandths of a frame per second: time base 1/25 gives 25000 (PAL), 1001/30000
        // gives 29970.03, rounded to 29970, and 1001/24000 gives 23976; both of the last two are
        // taken as NTSC.
        const double rate =
            std::nearbyint(st->time_base.den * 1000.0 / static_cast<double>(st->time_base.num));
        if (rate == 25000)
          norm = normPAL;
        else if (rate == 29970 || rate == 23976)
          norm = normNTSC;
      }
      if (norm != normUnknown)
        break;
    }
    // An unprefixed name is checked against the targets only after detection, so an unknown name
    // with no suitable input ends with this norm error instead of the unknown-target one.
    if (norm == normUnknown)
      RaiseFatal("Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\n"
                 "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\r\n"
                 "or set a framerate with \"-r xxx\".");
    GlobalLogger()->Log(this, llInfo, "Assuming %s for target.", norm == normPAL ? "PAL" : "NTSC");
  }

  const bool pal = norm == normPAL;
  const char* rate = frame_rates[norm];
  // set routes a value through the option table as if it had been written for this file, while lib
  // only places it among the library defaults held in FOptions.
  auto set = [&](const char* AName, const char* AValue) {
    parse_option(o, AName, AValue, FOptionDef);
  };
  auto lib = [&](const char* AName, const char* AValue) { FOptions.opt_default(AName, AValue); };

  // The order of the tests matters: dvd is matched before the dv branch, which is a prefix test,
  // so dv, dv50 and any other name starting with dv land there. In that branch dv50 always uses
  // 4:2:2, while plain dv uses 4:2:0 for PAL and 4:1:1 otherwise.
  if (std::strcmp(name, "vcd") == 0) {
    opt_vcodec(o, "vcodec", "mpeg1video");
    opt_acodec(o, "acodec", "mp2");
    set("f", "vcd");
    set("s", pal ? "352x288" : "352x240");
    set("r", rate);
    lib("g", pal ? "15" : "18");
    lib("b:v", "1150000");
    lib("maxrate:v", "1150000");
    lib("minrate:v", "1150000");
    lib("bufsize:v", "327680");
    lib("b:a", "224000");
    set("ar", "44100");
    set("ac", "2");
    lib("packetsize", "2324");
    lib("muxrate", "1411200");
    // Enough preload for the VCD buffer model, as players expect it.
    o->mux_preload = 0.44f;
  } else if (std::strcmp(name, "svcd") == 0) {
    opt_vcodec(o, "vcodec", "mpeg2video");
    opt_acodec(o, "acodec", "mp2");
    set("f", "svcd");
    set("s", pal ? "480x576" : "480x480");
    set("r", rate);
    set("pix_fmt", "yuv420p");
    lib("g", pal ? "15" : "18");
    lib("b:v", "2040000");
    lib("maxrate:v", "2516000");
    lib("minrate:v", "0");
    lib("bufsize:v", "1835008");
    lib("scan_offset", "1");
    lib("b:a", "224000");
    set("ar", "44100");
    lib("packetsize", "2324");
  } else if (std::strcmp(name, "dvd") == 0) {
    opt_vcodec(o, "vcodec", "mpeg2video");
    opt_acodec(o, "acodec", "ac3");
    set("f", "dvd");
    set("s", pal ? "720x576" : "720x480");
    set("r", rate);
    set("pix_fmt", "yuv420p");
    lib("g", pal ? "15" : "18");
    lib("b:v", "6000000");
    lib("maxrate:v", "9000000");
    lib("minrate:v", "0");
    lib("bufsize:v", "1835008");
    lib("packetsize", "2048");
    lib("muxrate", "10080000");
    lib("b:a", "448000");
    set("ar", "48000");
  } else if (std::strncmp(name, "dv", 2) == 0) {
    set("f", "dv");
    set("s", pal ? "720x576" : "720x480");
    set("pix_fmt", std::strcmp(name, "dv50") == 0 ? "yuv422p" : (pal ? "yuv420p" : "yuv411p"));
    set("r", rate);
    set("ar", "48000");
    set("ac", "2");
  } else {
    // Nothing has been set for an unknown name, because every setting lies inside the branches
    // above.
    LastParseError() = Format("Unknown target: %s", name);
    GlobalLogger()->Log(this, llError, LastParseError());
    return AVERROR(EINVAL);
  }

  // What the user wrote in the file's string wins over the target's library options.
  av_dict_copy(o->g->codec_opts.ref(), FOptions.codec_opts().get(), AV_DICT_DONT_OVERWRITE);
  av_dict_copy(o->g->format_opts.ref(), FOptions.format_opts().get(), AV_DICT_DONT_OVERWRITE);
  return 0;
}

// ---- preset files ----

int TCustomFFmpegOpt::opt_preset(void* optctx, const char*, const char* arg) {
  TOptionsContext* o = Ctx(optctx);
  std::error_code ec;
  // The error_code overload makes a bad path report false here instead of throwing, so it ends as
  // the not-found error.
  if (!std::filesystem::is_regular_file(arg, ec)) {
    LastParseError() = Format("Preset file \"%s\" not found", arg);
    GlobalLogger()->Log(this, llError, LastParseError());
    return AVERROR(EINVAL);
  }
  const std::vector<std::string> lines = ReadTextLines(arg);
  GlobalLogger()->Log(this, llInfo, "Parse preset file: %s", arg);
  const std::string path = arg;
  const std::string base = std::filesystem::path(path).filename().string();
  for (const std::string& line : lines) {
    // Each line gets both the full path and the bare file name as prefixes. The first failing line
    // stops the loop, and the lines before it stay applied.
    const int ret = ApplyPresetLine(*o, line, path + ": ", base + ": ");
    if (ret < 0)
      return ret;
  }
  return 0;
}

// ---- audio channel map ----

int TCustomFFmpegOpt::opt_map_channel(void* optctx, const char*, const char* arg) {
  TOptionsContext* o = Ctx(optctx);
  TAudioChannelMap m;

  // A muted channel: -1, optionally followed by the output file and stream.
  int n = std::sscanf(arg, "%d:%d.%d", &m.file_idx, &m.ofile_idx, &m.ostream_idx);
  if ((n == 1 || n == 3) && m.file_idx == -1) {
    // A muted entry carries -1 for input file, stream and channel. Without the :outfile.outstream
    // part, the output indexes are -1 too.
    m.channel_idx = -1;
    m.file_idx = m.stream_idx = -1;
    if (n == 1)
      m.ofile_idx = m.ostream_idx = -1;
    o->audio_channel_maps.push_back(m);
    return 0;
  }

  m = TAudioChannelMap();
  // "0.1.2" gives 3 matches and "0.1.2:1.0" gives 5; any other count is a syntax error. A '?' in
  // the text ends the scan without changing the count. The reset above clears values the first
  // scan may have written.
  n = std::sscanf(arg, "%d.%d.%d:%d.%d", &m.file_idx, &m.stream_idx, &m.channel_idx, &m.ofile_idx,
                  &m.ostream_idx);
  if (n != 3 && n != 5)
    RaiseFatal("Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]");
  if (n == 3)
    m.ofile_idx = m.ostream_idx = -1;

  if (m.file_idx < 0 || m.file_idx >= nb_input_files())
    RaiseFatalFmt("mapchan: invalid input file index: %d", m.file_idx);
  const TInputFile& file = *Finput_files[m.file_idx];
  // The streams of all inputs share one list, and each file's streams start at its ist_index. The
  // index is checked against both the file's own count and the total.
  const int ist_index = file.ist_index + m.stream_idx;
  if (m.stream_idx < 0 || m.stream_idx >= file.nb_streams || ist_index >= nb_input_streams())
    RaiseFatalFmt("mapchan: invalid input file stream index #%d.%d", m.file_idx, m.stream_idx);
  const TInputStream& ist = *Finput_streams[ist_index];
  if (ist.st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    RaiseFatalFmt("mapchan: stream #%d.%d is not an audio stream.", m.file_idx, m.stream_idx);

  const bool allow_unused = std::strchr(arg, '?') != nullptr;
  // A channel beyond the stream's layout, or a stream the user discards entirely, is fatal unless
  // the argument contains '?' anywhere. With '?' it is only logged, and the map is still added.
  if (m.channel_idx < 0 || m.channel_idx >= ist.st->codecpar->ch_layout.nb_channels ||
      ist.user_set_discard == AVDISCARD_ALL) {
    if (!allow_unused)
      RaiseFatalFmt("mapchan: invalid audio channel #%d.%d.%d", m.file_idx, m.stream_idx,
                    m.channel_idx);
    GlobalLogger()->Log(this, llVerbose, "mapchan: invalid audio channel #%d.%d.%d", m.file_idx,
                        m.stream_idx, m.channel_idx);
  }
  o->audio_channel_maps.push_back(m);
  return 0;
}

// ---- recording timestamp ----

int TCustomFFmpegOpt::opt_recording_timestamp(void* optctx, const char* opt, const char* arg) {
  int64_t us = 0;
  // With the duration flag at 0 the text is read as a date, giving microseconds since the epoch,
  // which are then rounded to whole seconds.
  if (av_parse_time(&us, arg, 0) < 0)
    throw EConvertError(Format("Invalid %s specification for \"%s\": \"%s\"", "date", opt, arg));
  const auto seconds = static_cast<int64_t>(std::nearbyint(static_cast<double>(us) / 1000000.0));

  // The zone's standard offset only, as the creation time has always been written.
  tzset();
  // POSIX timezone counts seconds west of UTC, so bias is in minutes. One hour east gives timezone
  // -3600 and bias -60, so 3600 s are added before gmtime_r, which then yields local wall-clock
  // fields, and the label reads UTC-01:00.
  const long bias = timezone / 60; // minutes to add to local time to get UTC
  const time_t local = static_cast<time_t>(seconds - static_cast<int64_t>(bias) * 60);
  struct tm tm {};
  if (!gmtime_r(&local, &tm))
    throw EConvertError(Format("Invalid %s specification for \"%s\": \"%s\"", "date", opt, arg));
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string zone = "UTC";
  if (bias != 0)
    zone = Format("%s%s%.2ld:%.2ld", "UTC", bias < 0 ? "-" : "+", std::labs(bias) / 60,
                  std::labs(bias) % 60);
  const std::string text = Format("creation_time=%s %s", when, zone.c_str());

  // The text goes through the table's metadata row as "creation_time=<date> <zone>". The
  // deprecation warning is logged whether that succeeds or not.
  const int ret = parse_option(Ctx(optctx), "metadata", text.c_str(), FOptionDef);
  GlobalLogger()->Log(this, llWarning,
                      "%s is deprecated, set the \"creation_time\" metadata tag instead.", opt);
  return ret;
}

// ---- video sync ----

int TCustomFFmpegOpt::opt_vsync(void*, const char*, const char* arg) {
  if (strcasecmp(arg, "cfr") == 0)
    Fvideo_sync_method = 1;
  else if (strcasecmp(arg, "vfr") == 0)
    Fvideo_sync_method = 2;
  else if (strcasecmp(arg, "passthrough") == 0)
    Fvideo_sync_method = 0;
  else if (strcasecmp(arg, "drop") == 0)
    Fvideo_sync_method = 255;

  // The numeric form is parsed only while the field still holds -1, that is, when no keyword
  // matched and no earlier value is in place.
  if (Fvideo_sync_method == -1) {
    char* end = nullptr;
    errno = 0;
    // The whole string must be one in-range base-10 number from -1, 0, 1, 2 and 255. "2" equals
    // vfr, while "3", "" and "2x" are rejected.
    const long value = std::strtol(arg, &end, 10);
    if (*arg == '\0' || *end != '\0' || errno == ERANGE ||
        !(value == -1 || value == 0 || value == 1 || value == 2 || value == 255)) {
      LastParseError() = Format("The value for \"%s\" was \"%s\" which is invalid", "vsync", arg);
      GlobalLogger()->Log(this, llError, LastParseError());
      return AVERROR(EINVAL);
    }
    Fvideo_sync_method = static_cast<int>(value);
  }
  return 0;
}

// ---- time code ----

int TCustomFFmpegOpt::opt_timecode(void* optctx, const char*, const char* arg) {
  TOptionsContext* o = Ctx(optctx);
  // The time code goes to global metadata through the table. Only when that succeeds is the same
  // text also set as the gop_timecode codec option.
  const std::string text = std::string("timecode=") + arg;
  const int ret = parse_option(o, "metadata:g", text.c_str(), FOptionDef);
  if (ret >= 0)
    av_dict_set(o->g->codec_opts.ref(), "gop_timecode", arg, 0);
  return ret;
}

// ---- channel layout ----

int TCustomFFmpegOpt::opt_channel_layout(void* optctx, const char* opt, const char* arg) {
  TOptionsContext* o = Ctx(optctx);
  AVChannelLayout layout{};
  uint64_t mask = 0;
  // Named or mask layouts give a native mask directly, so "5.1" gives 0x60F. A layout with only a
  // channel count (unspecified order) takes the default layout for that count. Any other order
  // leaves mask at 0 and is rejected.
  if (av_channel_layout_from_string(&layout, arg) == 0) {
    if (layout.order == AV_CHANNEL_ORDER_NATIVE) {
      mask = layout.u.mask;
    } else if (layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      AVChannelLayout standard{};
      av_channel_layout_default(&standard, layout.nb_channels);
      if (standard.order == AV_CHANNEL_ORDER_NATIVE)
        mask = standard.u.mask;
      av_channel_layout_uninit(&standard);
    }
  }
  // The layout is released on every path, because only the mask is used from here on.
  av_channel_layout_uninit(&layout);
  if (mask == 0) {
    LastParseError() = Format("Unknown channel layout: %s", arg);
    GlobalLogger()->Log(this, llError, LastParseError());
    return AVERROR(EINVAL);
  }

  // The mask is stored in decimal under the option name as written, specifier included, among the
  // group's library options.
  int ret = FOptions.opt_default_new(*o->g, opt, Format("%" PRIu64, mask));
  if (ret < 0)
    return ret;

  // The channel count goes to -ac with the same stream specifier.
  const char* colon = std::strchr(opt, ':');
  // "channel_layout:a:0" gives "ac:a:0" and plain "channel_layout" gives "ac". For 5.1 the
  // popcount sets 6 channels.
  const std::string ac = std::string("ac") + (colon ? colon : "");
  const int channels = av_popcount64(mask);
  ret = parse_option(o, ac.c_str(), std::to_string(channels).c_str(), FOptionDef);
  return ret;
}

// ---- progress and statistics outputs ----

int TCustomFFmpegOpt::opt_progress(void*, const char*, const char* arg) {
  // "-" selects the library's pipe protocol, which writes to standard output when no descriptor
  // number follows.
  const char* url = std::strcmp(arg, "-") == 0 ? "pipe:" : arg;
  AVIOContext* avio = nullptr;
  // FLastWrite holds the current time only while avio_open2 runs with FWriteCallback as its
  // interrupt callback, and it holds INT64_MAX otherwise.
  FLastWrite.store(av_gettime_relative());
  const int ret = avio_open2(&avio, url, AVIO_FLAG_WRITE, &FWriteCallback, nullptr);
  FLastWrite.store(INT64_MAX);
  if (ret < 0) {
    LastParseError() =
        Format("Failed to open progress URL \"%s\": %s", url, GetErrorText(ret).c_str());
    GlobalLogger()->Log(this, llError, LastParseError());
    return ret;
  }
  // A second -progress replaces the first instead of leaking it.
  avio_closep(&Fprogress_avio);
  Fprogress_avio = avio;
  return 0;
}

int TCustomFFmpegOpt::opt_stats_period(void*, const char* opt, const char* arg) {
  int64_t us = 0;
  // The text is parsed as a duration in microseconds, so "1.5" gives 1500000. Zero or a negative
  // value is rejected before FReportInterval changes.
  if (av_parse_time(&us, arg, 1) < 0)
    throw EConvertError(
        Format("Invalid %s specification for \"%s\": \"%s\"", "duration", opt, arg));
  if (us <= 0) {
    LastParseError() = Format("stats_period %s must be positive.", arg);
    GlobalLogger()->Log(this, llError, LastParseError());
    return AVERROR(EINVAL);
  }
  FReportInterval = us;
  GlobalLogger()->Log(this, llInfo, "ffmpeg stats and -progress period set to %s.", arg);
  return 0;
}

int TCustomFFmpegOpt::opt_vstats(void* optctx, const char* opt, const char*) {
  // The name comes from local time, so 14:05:09 gives vstats_140509.log, well within the 32-byte
  // buffer. It is then stored exactly as -vstats_file would store it.
  const time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char name[32];
  std::strftime(name, sizeof name, "vstats_%H%M%S.log", &tm);
  return opt_vstats_file(optctx, opt, name);
}

int TCustomFFmpegOpt::opt_vstats_file(void*, const char*, const char* arg) {
  // Only the name is kept; nothing is opened here, and a later -vstats or -vstats_file replaces
  // it.
  Fvstats_filename = arg;
  return 0;
}

int TCustomFFmpegOpt::opt_sdp_file(void*, const char*, const char* arg) {
  Fsdp_filename = arg;
  return 0;
}

// ---- process-wide library settings ----

int TCustomFFmpegOpt::opt_max_alloc(void*, const char*, const char* arg) {
  char* end = nullptr;
  errno = 0;
  // The whole argument must be a base-10 number, for example 1048576 for a 1 MiB limit on any
  // single allocation in the process.
  const long long value = std::strtoll(arg, &end, 10);
  // Zero or a negative size would make every later allocation of the process fail.
  if (*arg == '\0' || *end != '\0' || errno == ERANGE || value <= 0) {
    LastParseError() = Format("Invalid max_alloc \"%s\".", arg);
    GlobalLogger()->Log(this, llFatal, LastParseError());
    return AVERROR(EINVAL);
  }
  av_max_alloc(static_cast<size_t>(value));
  return 0;
}

int TCustomFFmpegOpt::opt_cpuflags(void*, const char*, const char* arg) {
  // Starting from the current flags lets the argument add or remove single capabilities with + and
  // - prefixes. The result is then forced for the whole process.
  unsigned flags = static_cast<unsigned>(av_get_cpu_flags());
  const int ret = av_parse_cpu_caps(&flags, arg);
  if (ret < 0) {
    LastParseError() = GetErrorText(Format("Failed to parse cpu flags \"%s\"", arg), ret);
    GlobalLogger()->Log(this, llFatal, LastParseError());
    return ret;
  }
  av_force_cpu_flags(static_cast<int>(flags));
  return 0;
}
