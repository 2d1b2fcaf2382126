// The engine's option layer: defaults, the per-file options context, parsing a file's option
// string and presets, and the engine's fatal error.
#include "FFmpegOpt.h"

#include "FFLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <strings.h>

// Both interrupt callbacks get this object as their opaque pointer, so the static callbacks can
// read its time-outs and FBroken.
TCustomFFmpegOpt::TCustomFFmpegOpt() {
  FReadCallback = {read_interrupt_cb, this};
  FWriteCallback = {write_interrupt_cb, this};
  FOptions.init_opts();
}

// The scope makes the progress output's close log under this task; the log task is ended only
// after that close. avio_closep also sets Fprogress_avio to null.
TCustomFFmpegOpt::~TCustomFFmpegOpt() {
  TLogTaskScope logScope(FLogTask);
  avio_closep(&Fprogress_avio);
  EndLogTask(FLogTask);
}

// Times are in AV_TIME_BASE units. Example: -ss 10 s (10000000) and -to 25 s (25000000) give
// recording_time 15000000. A -to equal to the start fails just as an earlier one does.
int TCustomFFmpegOpt::ApplyStopTime(TOptionsContext& o) {
  if (o.stop_time != INT64_MAX && o.recording_time != INT64_MAX) {
    o.stop_time = INT64_MAX;
    GlobalLogger()->Log(this, llWarning, "-t and -to cannot be used together; using -t.");
  }
  if (o.stop_time != INT64_MAX && o.recording_time == INT64_MAX) {
    // A file without -ss measures -to from 0.
    const int64_t start = o.start_time == AV_NOPTS_VALUE ? 0 : o.start_time;
    if (o.stop_time <= start) {
      FLastErrMsg = "-to value smaller than -ss; aborting.";
      GlobalLogger()->Log(this, llError, FLastErrMsg);
      return AVERROR(EINVAL);
    }
    o.recording_time = o.stop_time - start;
  }
  return 0;
}

// o.g points into FOptions' parse context, so it holds only until the next init_options or
// uninit_options.
void TCustomFFmpegOpt::init_options(TOptionsContext& o) {
  o = TOptionsContext();
  FOptions.init_parse_context();
  o.g = &FOptions.OptionParseContext()->file_opts;
}

void TCustomFFmpegOpt::uninit_options(TOptionsContext& o) {
  // o is reset first, dropping its g pointer into the parse context before that context is
  // uninitialised.
  o = TOptionsContext();
  FOptions.uninit_parse_context();
}

[[noreturn]] void TCustomFFmpegOpt::RaiseFatal(const std::string& AText) {
  FLastErrMsg = AText;
  GlobalLogger()->Log(this, llFatal, AText);
  throw FFmpegException(AText);
}

[[noreturn]] void TCustomFFmpegOpt::RaiseFatalFmt(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  std::string text = FormatV(AFormat, args);
  va_end(args);
  RaiseFatal(text);
}

void TCustomFFmpegOpt::remove_avoptions(TAVDictionary& A, AVDictionary* B) {
  const AVDictionaryEntry* t = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks all of B in order.
  while ((t = av_dict_get(B, "", t, AV_DICT_IGNORE_SUFFIX)))
    av_dict_set(A.ref(), t->key, nullptr, AV_DICT_MATCH_CASE);
}

// Only the first leftover entry is reported, whether as the fatal error or as FLastErrMsg.
void TCustomFFmpegOpt::assert_avoptions(AVDictionary* ADict) {
  const AVDictionaryEntry* t = av_dict_get(ADict, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (!t)
    return;
  if (HaltOnInvalidOption)
    RaiseFatalFmt("Option %s not found.", t->key);
  FLastErrMsg = Format("Option %s not found.", t->key);
}

// The specifier must equal AType exactly: "v" matches an entry given as "v" but not one given as
// "v:0".
std::string TCustomFFmpegOpt::MatchPerTypeOption(const TOptionsContext& o, const char* AType) {
  std::string result;
  for (const TSpecifierOpt& opt : o.codec_names)
    if (opt.specifier == AType)
      result = opt.u.str;
  return result;
}

// ---- parsing a file's strings ----

namespace {

std::string Trim(const std::string& AText) {
  size_t begin = 0;
  size_t end = AText.size();
  // Any byte up to the space (tab, CR, LF and the other control codes) counts as blank; the
  // unsigned cast keeps bytes from 0x80 up from being trimmed.
  while (begin < end && static_cast<unsigned char>(AText[begin]) <= ' ')
    ++begin;
  while (end > begin && static_cast<unsigned char>(AText[end - 1]) <= ' ')
    --end;
  return AText.substr(begin, end - begin);
}

// Every CR LF, lone CR and lone LF becomes ABreak.
std::string WithLineBreaks(const std::string& AText, const char* ABreak) {
  std::string result;
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '\r') {
      // A CR LF pair is consumed as one break.
      if (i + 1 < AText.size() && AText[i + 1] == '\n')
        ++i;
      result += ABreak;
    } else if (AText[i] == '\n') {
      result += ABreak;
    } else {
      result += AText[i];
    }
  }
  return result;
}

std::string ReplaceAll(std::string AText, const std::string& AFrom, const std::string& ATo) {
  // The search resumes after the inserted text, so an ATo that contains AFrom cannot loop.
  // Example: "a<CRLF>b" with "<CRLF>" to "\n" gives "a\nb".
  for (size_t pos = 0; (pos = AText.find(AFrom, pos)) != std::string::npos; pos += ATo.size())
    AText.replace(pos, AFrom.size(), ATo);
  return AText;
}

void AppendParseError(const std::string& AText) {
  std::string& last = LastParseError();
  // Errors from several lines pile up, joined by CR LF.
  last = last.empty() ? AText : last + "\r\n" + AText;
}

} // namespace

int TCustomFFmpegOpt::ParseOptions(TOptionsContext& o, const std::string& AOptions, int AFlags,
                                   const std::string& AFileName, const std::string& ALabel,
                                   const std::string& APresets) {
  FF_ASSERT(o.g, "Assertion failure");
  InitOptionDefs(); // a caller that forgot it would see every option as unknown
  TOptionParseContext* octx = FOptions.OptionParseContext();
  int ret = 0;
  if (!AOptions.empty()) {
    GlobalLogger()->Log(this, llInfo, "ParseOptions for %s: %s", ALabel.c_str(), AOptions.c_str());
    const std::vector<std::string> args = SplitOptionString(AOptions);
    // The log level is taken from the arguments before anything else is parsed.
    parse_loglevel(args, FOptionDef);
    LastParseError().clear();
    ret = FOptions.parse_options(args, FOptionDef, HaltOnInvalidOption);
    if (ret >= 0 && !octx->global_opts.opts.empty())
      ret = parse_optgroup(nullptr, octx->global_opts, "global", 0, "");
  }
  // Presets go in after the global group and before the file's own option group is applied.
  if (ret >= 0)
    ret = ParsePresets(o, APresets, ALabel);
  if (ret >= 0 && !AOptions.empty() && !octx->file_opts.opts.empty())
    ret = parse_optgroup(&o, octx->file_opts, ALabel, AFlags, AFileName);
  if (ret >= 0)
    return 0;

  const std::string text = GetErrorText(ret);
  GlobalLogger()->Log(this, llFatal, text);
  // Without HaltOnInvalidOption a failure is only logged, and the file is opened as if parsing had
  // worked.
  if (!HaltOnInvalidOption)
    return 0;
  FLastErrMsg = LastParseError().empty() ? text : LastParseError() + "\r\n" + text;
  return ret;
}

int TCustomFFmpegOpt::ParsePresets(TOptionsContext& o, const std::string& APresets,
                                   const std::string& ALabel) {
  if (APresets.empty())
    return 0;
  GlobalLogger()->Log(this, llInfo, "ParsePresets for %s:%s%s", ALabel.c_str(), "\r\n",
                      WithLineBreaks(APresets, "\r\n").c_str());
  // Line breaks are first made into LF, then each literal "<CRLF>" becomes a break as well.
  const std::string text = ReplaceAll(WithLineBreaks(Trim(APresets), "\n"), "<CRLF>", "\n");
  size_t begin = 0;
  // The <= also visits the piece after a final LF, and an empty text yields one empty line;
  // ApplyPresetLine skips empty lines, so both return 0.
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos)
      end = text.size();
    const int ret = ApplyPresetLine(o, text.substr(begin, end - begin), "", "");
    if (ret < 0)
      return ret;
    begin = end + 1;
  }
  return 0;
}

int TCustomFFmpegOpt::ApplyPresetLine(TOptionsContext& o, const std::string& ALine,
                                      const std::string& ASyntaxPrefix,
                                      const std::string& AFailPrefix) {
  const std::string line = Trim(ALine);
  if (line.empty() || line[0] == '#')
    return 0;
  // Only the first '=' splits the line, so the value may hold more: "b:v=2M" gives key "b:v" and
  // value "2M".
  const size_t eq = line.find('=');
  const std::string key = line.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
  if (key.empty() || value.empty()) {
    const std::string text = ASyntaxPrefix + Format("Invalid syntax: \"%s\"", line.c_str());
    GlobalLogger()->Log(this, llError, text);
    // Without HaltOnInvalidOption a line lacking a key or value is still applied below.
    if (HaltOnInvalidOption) {
      LastParseError() = text;
      return AVERROR(EINVAL);
    }
  }

  av_log(nullptr, AV_LOG_DEBUG, "Applying preset %s with argument %s.\n", key.c_str(),
         value.c_str());
  LastParseError().clear();
  int ret;
  const char* k = key.c_str();
  const char* v = value.c_str();
  // The four codec keys match in any case; every other key goes into the file's option group
  // through opt_default_new.
  if (strcasecmp(k, "acodec") == 0)
    ret = opt_acodec(&o, "acodec", v);
  else if (strcasecmp(k, "vcodec") == 0)
    ret = opt_vcodec(&o, "vcodec", v);
  else if (strcasecmp(k, "scodec") == 0)
    ret = opt_scodec(&o, "scodec", v);
  else if (strcasecmp(k, "dcodec") == 0)
    ret = opt_dcodec(&o, "dcodec", v);
  else
    ret = FOptions.opt_default_new(*o.g, key, value);
  if (ret < 0) {
    // The message shows the raw line beside the key and value it was split into.
    const std::string text =
        AFailPrefix +
        Format("Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"", line.c_str(), k, v);
    GlobalLogger()->Log(this, llError, text);
    if (HaltOnInvalidOption) {
      AppendParseError(text);
      return ret;
    }
  }
  return 0;
}
