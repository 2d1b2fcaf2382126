// The option language: cutting a string into arguments, splitting them into the global and the
// file group, and storing values into the fields the option table names.
#include "FFUtilsParse.h"
#include "FFLog.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libavutil/parseutils.h>
}

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

// ---- tokenizer ----

// Multi-byte characters need no care: no byte of a UTF-8 sequence is a blank, tab, quote or
// backslash. Two quotes in a row inside a quoted section close it and open a new one, wherever they
// stand, so `"a""b"` is `ab`.
std::vector<std::string> SplitOptionString(std::string_view AText) {
  // Everything from the first NUL byte on is ignored.
  if (const size_t nul = AText.find('\0'); nul != std::string_view::npos)
    AText = AText.substr(0, nul);
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = AText.size();
  while (true) {
    // Leading blanks and tabs are skipped before each argument, so trailing whitespace never
    // produces an empty argument. An argument is pushed once any non-blank byte starts one, which
    // is how `""` alone becomes an empty string.
    while (i < n && (AText[i] == ' ' || AText[i] == '\t'))
      ++i;
    if (i >= n)
      break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = AText[i];
      if (c == '\\') {
        // A run of backslashes is counted as a whole, because its meaning depends on whether a
        // quote follows. Three backslashes and a quote give one backslash and a literal quote. Two
        // backslashes and a quote give one backslash and leave the quote to toggle grouping.
        size_t slashes = 0;
        while (i < n && AText[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && AText[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even run leaves the quote to group below.
        } else {
          // A run not followed by a quote is kept as it is, so `a\\b` stays `a\\b`.
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      // Only an unquoted blank or tab ends the argument. Inside quotes, blanks become part of it.
      if (!quoted && (c == ' ' || c == '\t'))
        break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// ---- finding options ----

const TOptionDef* find_option(const std::vector<TOptionDef>& AOptions, std::string_view AName) {
  // The part after the first ':' is a stream specifier and takes no part in matching. Rows with a
  // null name are skipped, and the first matching row wins.
  const std::string_view name = AName.substr(0, AName.find(':'));
  for (const TOptionDef& def : AOptions)
    if (def.name && name == def.name)
      return &def;
  return nullptr;
}

namespace {

// Every per-file row must say whether it belongs to inputs or outputs.
void check_options(const std::vector<TOptionDef>& AOptions) {
  // Runs over every row, each time parse_loglevel is called.
  for (const TOptionDef& def : AOptions)
    if (def.flags & OPT_PERFILE)
      FF_ASSERT(def.flags & (OPT_INPUT | OPT_OUTPUT), "Assertion failure");
}

} // namespace

int locate_option(const std::vector<std::string>& AArgs, const std::vector<TOptionDef>& AOptions,
                  const char* AOptName) {
  const int count = static_cast<int>(AArgs.size());
  for (int i = 0; i < count; ++i) {
    const std::string& token = AArgs[i];
    // A lone "-" and tokens not starting with '-' are passed over as positional tokens.
    if (token.size() < 2 || token[0] != '-')
      continue;
    const std::string_view name = std::string_view(token).substr(1);
    const TOptionDef* po = find_option(AOptions, name);
    // The "no" prefix is tried only when the full name is unknown, and here the row is not
    // required to be Boolean.
    if (!po && name.substr(0, 2) == "no")
      po = find_option(AOptions, name.substr(2));
    // A name the table does not know can still match AOptName. For example, "-v" is found even
    // when the table has no "v" row.
    if ((!po && name == AOptName) || (po && po->name && std::strcmp(po->name, AOptName) == 0))
      return i;
    // Unknown names are assumed to take a value, as AVOptions do. In `-foo 1 -loglevel debug`, the
    // "1" is skipped and is never read as an option.
    if (!po || (po->flags & HAS_ARG))
      ++i;
  }
  return -1;
}

void parse_loglevel(const std::vector<std::string>& AArgs,
                    const std::vector<TOptionDef>& AOptions) {
  check_options(AOptions);
  // The first -loglevel anywhere in the tokens wins over any -v, even one that comes earlier.
  int idx = locate_option(AArgs, AOptions, "loglevel");
  if (idx < 0)
    idx = locate_option(AArgs, AOptions, "v");
  // A -loglevel that is the last token has no value and is ignored.
  if (idx >= 0 && idx + 1 < static_cast<int>(AArgs.size()))
    opt_loglevel(AArgs[idx + 1].c_str());
}

int opt_loglevel(const char* AArg) {
  // The level names as this option writes them: the logger's names in lower case, nothing else.
  const auto name_of = [](int ALevel) {
    std::string name = LogLevelName(static_cast<TLogLevel>(ALevel));
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  };
  TZERararu* logger = GlobalLogger();
  int flags = logger->LogFlags();
  // Flags and level start from the logger's current state, so a word that is not given keeps its
  // current setting.
  int level = LogLevelToLibLevel(logger->LogLevel());

  const char* arg = AArg;
  int words = 0;
  // Each pass consumes one optionally signed flag word. For "repeat+level+verbose", it consumes
  // "repeat" and then "+level", and leaves "+verbose" for the level part.
  while (*arg) {
    const char* token = arg;
    char sign = 0;
    if (*token == '+' || *token == '-')
      sign = *token++;
    // A first word without a sign sets the flags absolutely.
    if (words == 0 && sign == 0)
      flags = 0;
    // The comparison is by prefix. "-repeat" sets LOG_FLAG_SKIP_REPEATED, while "+repeat" or an
    // unsigned "repeat" clears it.
    if (std::strncmp(token, "repeat", 6) == 0) {
      if (sign == '-')
        flags |= LOG_FLAG_SKIP_REPEATED;
      else
        flags &= ~LOG_FLAG_SKIP_REPEATED;
      arg = token + 6;
    } else if (std::strncmp(token, "level", 5) == 0) {
      if (sign == '-')
        flags &= ~LOG_FLAG_PRINT_LEVEL;
      else
        flags |= LOG_FLAG_PRINT_LEVEL;
      arg = token + 5;
    } else {
      // A word that is neither flag ends the loop and is read as the level below.
      break;
    }
    ++words;
  }

  // An unsigned level as the first word, such as "info", has already zeroed the flags in the loop,
  // so they are restored here. A '+' before the level, as in "repeat+info", is skipped.
  if (*arg) {
    if (*arg == '+')
      ++arg;
    else if (words == 0)
      flags = logger->LogFlags(); // a bare level leaves the flags alone
    bool found = false;
    // Names are compared exactly against the lower-cased logger names from llQuiet to llTrace.
    for (int i = llQuiet; i <= llTrace && !found; ++i) {
      if (name_of(i) == arg) {
        level = LogLevelToLibLevel(static_cast<TLogLevel>(i));
        found = true;
      }
    }
    if (!found) {
      const char* end = arg + std::strlen(arg);
      int value = 0;
      // from_chars accepts a leading minus, and the number must use up the rest of the text. Such
      // a value is passed on as a library level without conversion.
      const auto [ptr, ec] = std::from_chars(arg, end, value);
      if (*arg == '\0' || ec != std::errc() || ptr != end) {
        std::string text = Format("Invalid loglevel \"%s\". Possible levels are numbers or:", arg);
        // LastParseError keeps "\r\n" line breaks. The copy sent to av_log has the '\r' bytes
        // removed.
        text += "\r\n";
        for (int i = llQuiet; i <= llTrace; ++i)
          text += Format("\"%s\"\r\n", name_of(i).c_str());
        LastParseError() = text;
        std::string logged;
        for (char c : text)
          if (c != '\r')
            logged += c;
        av_log(nullptr, AV_LOG_ERROR, "%s", logged.c_str());
        return AVERROR(EINVAL);
      }
      level = value;
    }
  }
  // Flags and level are stored only here, so a rejected level leaves the logger unchanged.
  logger->SetLogFlags(flags);
  logger->SetLogLevel(LibLevelToLogLevel(level));
  return 0;
}

// ---- the split into groups ----

void TFFOptions::init_parse_context() {
  uninit_parse_context();
  init_opts();
}

void TFFOptions::uninit_parse_context() {
  Foctx.file_opts = TOptionGroup();
  Foctx.global_opts = TOptionGroup();
  uninit_opts();
}

void TFFOptions::add_opt(const TOptionDef* AOpt, const std::string& AKey, const std::string& AVal) {
  // A row with any OPT_FILE_MASK flag goes to the file group, and every other row goes to the
  // global group. Occurrences keep their command-line order.
  TOptionGroup& g = (AOpt->flags & OPT_FILE_MASK) ? Foctx.file_opts : Foctx.global_opts;
  g.opts.push_back(TOption{AOpt, AKey, AVal});
}

void TFFOptions::finish_group() {
  TOptionGroup& g = Foctx.file_opts;
  // The file group's dictionaries must still be empty, so finish_group can run only once between
  // two calls of init_parse_context.
  FF_ASSERT(!g.codec_opts.get() && !g.format_opts.get() && !g.resample_opts.get() &&
                !g.sws_dict.get() && !g.swr_opts.get(),
            "Assertion failure");
  g.codec_opts = std::move(Fcodec_opts);
  g.format_opts = std::move(Fformat_opts);
  g.resample_opts = std::move(Fresample_opts);
  g.sws_dict = std::move(Fsws_dict);
  g.swr_opts = std::move(Fswr_opts);
  // Recreates the member dictionaries, which have just been moved into the group.
  init_opts();
}

int TFFOptions::parse_options(const std::vector<std::string>& AArgs,
                              const std::vector<TOptionDef>& AOptions,
                              bool AReturnOnInvalidOption) {
  av_log(nullptr, AV_LOG_DEBUG, "Parsing the options.\n");
  const size_t count = AArgs.size();
  size_t i = 0;
  while (i < count) {
    const std::string& token = AArgs[i];
    av_log(nullptr, AV_LOG_DEBUG, "Reading option \"%s\" ... ", token.c_str());
    // A token that is not an option either aborts with EINVAL or is logged and skipped, depending
    // on AReturnOnInvalidOption.
    if (token.size() < 2 || token[0] != '-') {
      if (AReturnOnInvalidOption) {
        if (token.empty()) {
          LastParseError() = "Failed to parse options";
          av_log(nullptr, AV_LOG_ERROR, "Failed to parse options\n");
        } else {
          LastParseError() = "Failed to parse options on \"" + token + "\"";
          av_log(nullptr, AV_LOG_ERROR, "Failed to parse options on \"%s\"\n", token.c_str());
        }
        return AVERROR(EINVAL);
      }
      if (token.empty())
        av_log(nullptr, AV_LOG_ERROR, "Invalid option found while parsing options, ignore\n");
      else
        av_log(nullptr, AV_LOG_ERROR, "Invalid option \"%s\" found while parsing options, ignore\n",
               token.c_str());
      ++i;
      continue;
    }

    const std::string name = token.substr(1);
    // Lookup order is the table row, then an AVOption through opt_default, then "no" plus a
    // Boolean row.
    if (const TOptionDef* po = find_option(AOptions, name)) {
      // A table option without HAS_ARG is recorded with the value "1". Its key is the full name
      // with any specifier, such as "c:v".
      const char* arg = "1";
      if (po->flags & HAS_ARG) {
        if (i + 1 >= count) {
          av_log(nullptr, AV_LOG_ERROR, "Missing argument for option \"%s\".\n", name.c_str());
          return AVERROR(EINVAL);
        }
        arg = AArgs[i + 1].c_str();
        i += 2;
      } else {
        ++i;
      }
      add_opt(po, name, arg);
      av_log(nullptr, AV_LOG_DEBUG, "matched as option \"%s\" (%s) with argument \"%s\".\n",
             po->name, po->help, arg);
      continue;
    }

    // An AVOption always takes the next token as its value, so it can only be tried when one
    // exists. A not-found result falls through to the "no" check.
    if (i + 1 < count) {
      const int ret = opt_default(name.c_str(), AArgs[i + 1].c_str());
      if (ret >= 0) {
        av_log(nullptr, AV_LOG_DEBUG, "matched as AVOption \"%s\" with argument \"%s\".\n",
               name.c_str(), AArgs[i + 1].c_str());
        i += 2;
        continue;
      }
      if (ret != AVERROR_OPTION_NOT_FOUND) {
        av_log(nullptr, AV_LOG_ERROR, "Error parsing option \"%s\" with argument \"%s\".\n",
               name.c_str(), AArgs[i + 1].c_str());
        return ret;
      }
    }

    if (name.compare(0, 2, "no") == 0) {
      const TOptionDef* po = find_option(AOptions, std::string_view(name).substr(2));
      if (po && (po->flags & OPT_BOOL)) {
        // The key stays "no" plus the name, so the row's specifier part is still read after the
        // first ':'.
        add_opt(po, name, "0");
        av_log(nullptr, AV_LOG_DEBUG, "matched as option \"%s\" (%s) with argument 0.\n", po->name,
               po->help);
        ++i;
        continue;
      }
    }

    av_log(nullptr, AV_LOG_ERROR, "Unrecognized option \"%s\".\n", name.c_str());
    if (AReturnOnInvalidOption)
      return AVERROR_OPTION_NOT_FOUND;
    ++i;
  }
  // Reached only when the loop completes. Every early return leaves the collected dictionaries in
  // the member fields and the file group without them.
  finish_group();
  av_log(nullptr, AV_LOG_DEBUG, "Finished parsing the options.\n");
  return 0;
}

int TFFOptions::opt_default_new(TOptionGroup& AGroup, const std::string& AKey,
                                const std::string& AValue) {
  // The five member dictionaries are moved aside while opt_default fills the members. Only the
  // codec and format entries are then copied into AGroup, and the saved dictionaries are moved
  // back. Whatever opt_default stored for resample, sws or swr is dropped.
  TAVDictionary saved[] = {std::move(Fcodec_opts), std::move(Fformat_opts),
                           std::move(Fresample_opts), std::move(Fsws_dict), std::move(Fswr_opts)};
  const int ret = opt_default(AKey, AValue);
  av_dict_copy(AGroup.codec_opts.ref(), Fcodec_opts.get(), 0);
  av_dict_copy(AGroup.format_opts.ref(), Fformat_opts.get(), 0);
  Fcodec_opts = std::move(saved[0]);
  Fformat_opts = std::move(saved[1]);
  Fresample_opts = std::move(saved[2]);
  Fsws_dict = std::move(saved[3]);
  Fswr_opts = std::move(saved[4]);
  return ret;
}

// ---- applying groups ----

namespace {

// A whole decimal number with an optional sign.
template <typename T> bool ParseWhole(const std::string& AText, T& AValue) {
  const char* begin = AText.c_str();
  const char* end = begin + AText.size();
  // A single leading '+' is skipped, because from_chars rejects it, and "++1" is refused. For
  // float and double, from_chars also takes fractions and exponents such as "2.5", and any
  // trailing text such as "12abc" fails.
  if (begin != end && *begin == '+')
    ++begin;
  if (begin == end || *begin == '+')
    return false;
  const auto [ptr, ec] = std::from_chars(begin, end, AValue);
  return ec == std::errc() && ptr == end;
}

} // namespace

bool OptionRowConsistent(const TOptionDef& ADef) {
  const int f = ADef.flags;
  // Handler rows must have neither target. Rows with OPT_OFFSET or OPT_SPEC need an offset
  // function, and other rows need a direct pointer.
  if (ADef.func_arg)
    return !ADef.off && !ADef.dst_ptr;
  const bool perFile = f & (OPT_OFFSET | OPT_SPEC);
  if (perFile ? !ADef.off : !ADef.dst_ptr)
    return false;
  if (f & OPT_SPEC)
    return ADef.field_kind == TFieldKind::PerStream;
  // The type flags are checked in the same order write_option checks them. A row with no type flag
  // is never consistent.
  TFieldKind want = TFieldKind::None;
  if (f & OPT_STRING)
    want = TFieldKind::Text;
  else if (f & (OPT_BOOL | OPT_INT))
    want = TFieldKind::Int;
  else if (f & (OPT_INT64 | OPT_TIME))
    want = TFieldKind::Int64;
  else if (f & OPT_FLOAT)
    want = TFieldKind::Float;
  else if (f & OPT_DOUBLE)
    want = TFieldKind::Double;
  return want != TFieldKind::None && ADef.field_kind == want;
}

int write_option(void* AOptCtx, const TOptionDef& ADef, const std::string& AKey,
                 const std::string& AArg) {
  if (ADef.func_arg) {
    // Cleared first, so text a failing handler sets becomes the first line and the summary below
    // is appended after it.
    LastParseError().clear();
    const int ret = ADef.func_arg(AOptCtx, AKey.c_str(), AArg.c_str());
    if (ret < 0) {
      const std::string text = Format("Failed to set value \"%s\" for option \"%s\": %s",
                                      AArg.c_str(), AKey.c_str(), GetErrorText(ret).c_str());
      std::string& last = LastParseError();
      last = last.empty() ? text : last + "\r\n" + text;
      av_log(nullptr, AV_LOG_ERROR, "%s\n", text.c_str());
      return ret;
    }
    return 0;
  }

  void* dst = nullptr;
  // Per-file rows resolve their field through the context, which therefore must not be null.
  if (ADef.flags & (OPT_OFFSET | OPT_SPEC)) {
    FF_ASSERT(AOptCtx, "Assertion failure");
    dst = ADef.off(AOptCtx);
  } else {
    dst = ADef.dst_ptr;
  }
  FF_ASSERT(dst, "Assertion failure");

  // A per-stream option adds one value with the specifier written after the first ':'.
  std::string* str = static_cast<std::string*>(dst);
  // All five views alias one address, and only the one matching the row's type flag is written.
  int* i32 = static_cast<int*>(dst);
  int64_t* i64 = static_cast<int64_t*>(dst);
  float* f32 = static_cast<float*>(dst);
  double* f64 = static_cast<double*>(dst);
  if (ADef.flags & OPT_SPEC) {
    TSpecifierOpts& values = *static_cast<TSpecifierOpts*>(dst);
    const size_t colon = AKey.find(':');
    TSpecifierOpt& added = values.emplace_back();
    // "c:v:0" gives the specifier "v:0", and a key without ':' gives an empty specifier.
    added.specifier = colon == std::string::npos ? std::string() : AKey.substr(colon + 1);
    str = &added.u.str;
    i32 = &added.u.i;
    i64 = &added.u.i64;
    f32 = &added.u.f;
    f64 = &added.u.dbl;
  }

  const int f = ADef.flags;
  // The flags are tested in this order, so only the first matching type is used. A row with none
  // of them stores nothing and still returns 0.
  if (f & OPT_STRING) {
    *str = AArg;
  } else if (f & (OPT_BOOL | OPT_INT)) {
    int value = 0;
    if (!ParseWhole(AArg, value))
      throw EConvertError(
          Format("Expected integer for \"%s\" but found \"%s\"", AKey.c_str(), AArg.c_str()));
    *i32 = value;
  } else if (f & OPT_INT64) {
    int64_t value = 0;
    if (!ParseWhole(AArg, value))
      throw EConvertError(
          Format("Expected int64 for \"%s\" but found \"%s\"", AKey.c_str(), AArg.c_str()));
    *i64 = value;
  } else if (f & OPT_TIME) {
    int64_t us = 0;
    // The flag 1 parses a duration, which is stored in microseconds.
    if (av_parse_time(&us, AArg.c_str(), 1) < 0)
      throw EConvertError(Format("Invalid %s specification for \"%s\": \"%s\"", "duration",
                                 AKey.c_str(), AArg.c_str()));
    *i64 = us;
  } else if (f & OPT_FLOAT) {
    float value = 0;
    if (!ParseWhole(AArg, value))
      throw EConvertError(
          Format("Expected float for \"%s\" but found \"%s\"", AKey.c_str(), AArg.c_str()));
    *f32 = value;
  } else if (f & OPT_DOUBLE) {
    double value = 0;
    if (!ParseWhole(AArg, value))
      throw EConvertError(
          Format("Expected double for \"%s\" but found \"%s\"", AKey.c_str(), AArg.c_str()));
    *f64 = value;
  }
  return 0;
}

int parse_optgroup(void* AOptCtx, const TOptionGroup& AGroup, const std::string& ALabel, int AFlags,
                   const std::string& AFileName) {
  av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s.\n", ALabel.c_str());
  for (const TOption& o : AGroup.opts) {
    // With AFlags set, an option missing that flag stops the whole group before it is applied.
    if (AFlags && !(o.opt->flags & AFlags)) {
      av_log(nullptr, AV_LOG_ERROR,
             "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input "
             "option to an output file or vice versa. Move this option before the file it "
             "belongs to.\n",
             o.key.c_str(), o.opt->help, ALabel.c_str(), AFileName.c_str());
      return AVERROR(EINVAL);
    }
    av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o.key.c_str(),
           o.opt->help, o.val.c_str());
    // The first failure stops the loop, and options applied before it stay applied.
    const int ret = write_option(AOptCtx, *o.opt, o.key, o.val);
    if (ret < 0)
      return ret;
  }
  av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
  return 0;
}

int parse_option(void* AOptCtx, const char* AOpt, const char* AArg,
                 const std::vector<TOptionDef>& AOptions) {
  const TOptionDef* po = find_option(AOptions, AOpt);
  // The "no" form is accepted only for Boolean rows, and it forces the value "0".
  if (!po && std::strncmp(AOpt, "no", 2) == 0) {
    po = find_option(AOptions, AOpt + 2);
    if (po && (po->flags & OPT_BOOL))
      AArg = "0";
    else
      po = nullptr;
  } else if (po && (po->flags & OPT_BOOL)) {
    // A Boolean named directly gets "1", whatever AArg holds.
    AArg = "1";
  }
  if (!po)
    po = find_option(AOptions, "default");
  if (!po) {
    LastParseError() = Format("Unrecognized option \"%s\"", AOpt);
    av_log(nullptr, AV_LOG_ERROR, "Unrecognized option \"%s\"\n", AOpt);
    return AVERROR(EINVAL);
  }
  if ((po->flags & HAS_ARG) && !AArg) {
    LastParseError() = Format("Missing argument for option \"%s\"", AOpt);
    av_log(nullptr, AV_LOG_ERROR, "Missing argument for option \"%s\"\n", AOpt);
    return AVERROR(EINVAL);
  }
  const int ret = write_option(AOptCtx, *po, AOpt, AArg ? AArg : "");
  if (ret < 0)
    return ret;
  // The return value tells the caller whether one more token was consumed as the argument.
  return (po->flags & HAS_ARG) ? 1 : 0;
}

std::string QuoteArgument(std::string_view AArg) {
  if (const size_t nul = AArg.find('\0'); nul != std::string_view::npos)
    AArg = AArg.substr(0, nul);
  // Always quoted: the empty argument needs it, and one rule is easier to trust than two.
  std::string out = "\"";
  // Backslashes are counted and written only when the next byte is known. For `a\"b`, the output
  // is `"a\\\"b"`: three backslashes before the quote, which the tokenizer turns back into one
  // backslash and a literal quote.
  size_t slashes = 0;
  for (const char c : AArg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // Backslashes in front of a quote are halved by the tokenizer, and the quote needs one more.
      out.append(slashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(slashes, '\\');
      out += c;
    }
    slashes = 0;
  }
  // A run at the end stands in front of the closing quote.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}
