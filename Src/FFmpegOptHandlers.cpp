// Table rows whose handlers forward to other rows, route to the codec dictionary, or only report
// that the engine has nothing to do for them.
#include "FFLog.h"
#include "FFmpegOpt.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Every forwarding handler passes its optctx through here, so a null context trips the assertion
// before the cast.
TOptionsContext* Ctx(void* optctx) {
  FF_ASSERT(optctx, "Assertion failure");
  return static_cast<TOptionsContext*>(optctx);
}

// Decimal seconds ("." as separator) to whole microseconds, halves to even.
bool SecondsToMicroseconds(const char* AText, int64_t& AValue) {
  // Spaces and tabs are trimmed at both ends, and then one leading '+' is dropped, because
  // std::from_chars reads a '-' sign but not a '+'.
  std::string_view text(AText);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  double seconds = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole trimmed text must be consumed. "1.5s" fails because ptr stops at 's', and a text
  // that was empty or only blanks fails too.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
    return false;
  // Example: "1.5" gives 1500000, and "0.0000025" gives 2.5 before rounding, which nearbyint turns
  // into 2 under the default round-to-nearest mode.
  const double us = std::nearbyint(seconds * 1000000.0);
  // Beyond 64 bits (or not a number) the value cannot be a time.
  if (!(std::fabs(us) < 9.2e18))
    return false;
  // The bound checked above lies below INT64_MAX (about 9.22e18), so this conversion stays in
  // range.
  AValue = static_cast<int64_t>(us);
  return true;
}

} // namespace

// Returns 0, so parsing goes on after the warning. The text stays in LastParseError, where the
// caller can read it.
int TCustomFFmpegOpt::opt_ignored(void*, const char* opt, const char*) {
  LastParseError() = Format("options \"%s\" not supported, ignore", opt);
  GlobalLogger()->Log(this, llWarning, LastParseError());
  return 0;
}

// Builds the same message as opt_ignored, but logs it as an error and returns AVERROR(EINVAL), so
// the caller sees a failure for this option.
int TCustomFFmpegOpt::opt_rejected(void*, const char* opt, const char*) {
  LastParseError() = Format("options \"%s\" not supported", opt);
  GlobalLogger()->Log(this, llError, LastParseError());
  return AVERROR(EINVAL);
}

// The encoder reads the hook switches from the output string itself.
int TCustomFFmpegOpt::opt_hook_switch(void*, const char*, const char*) {
  // Takes any argument and returns 0 without touching the options context.
  return 0;
}

// Adapts the table's handler signature to opt_loglevel, which takes only the argument. The option
// name and the context are not used.
int TCustomFFmpegOpt::opt_loglevel_row(void*, const char*, const char* arg) {
  return opt_loglevel(arg);
}

// Each of these rows calls parse_option again with the name plus its stream specifier. The
// argument is then handled by that row of FOptionDef, as if the user had written -codec:v and so
// on.
int TCustomFFmpegOpt::opt_vcodec(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "codec:v", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_acodec(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "codec:a", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_scodec(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "codec:s", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_dcodec(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "codec:d", arg, FOptionDef);
}

// The frame-count shorthands become frames:v, frames:a and frames:d in the same way.
int TCustomFFmpegOpt::opt_video_frames(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "frames:v", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_audio_frames(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "frames:a", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_data_frames(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "frames:d", arg, FOptionDef);
}

// The filter shorthands become filter:v and filter:a.
int TCustomFFmpegOpt::opt_video_filters(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "filter:v", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_audio_filters(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "filter:a", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_audio_qscale(void* optctx, const char*, const char* arg) {
  return parse_option(Ctx(optctx), "q:a", arg, FOptionDef);
}

// vtag -> tag:v, absf -> bsf:a: the rest of the name, then the type letter as specifier.
int TCustomFFmpegOpt::opt_old2new(void* optctx, const char* opt, const char* arg) {
  // Example: "vtag" gives "tag" + ":" + 'v' = "tag:v", and "absf" gives "bsf:a". Because opt + 1
  // is read, opt must hold at least one character.
  const std::string name = std::string(opt + 1) + ":" + opt[0];
  return parse_option(Ctx(optctx), name.c_str(), arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_qscale(void* optctx, const char* opt, const char* arg) {
  // The bare name has no specifier, so after the warning it is treated as video.
  if (std::strcmp(opt, "qscale") == 0) {
    GlobalLogger()->Log(this, llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
    return parse_option(Ctx(optctx), "q:v", arg, FOptionDef);
  }
  // Any other name sent here is taken to begin with the six letters "qscale": "qscale:a" becomes
  // "q" + ":a" = "q:a".
  const std::string name = std::string("q") + (opt + 6);
  return parse_option(Ctx(optctx), name.c_str(), arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_bitrate(void* optctx, const char* opt, const char* arg) {
  TOptionsContext* o = Ctx(optctx);
  const char* key = opt;
  // "ab" becomes "b:a" and a bare "b" becomes "b:v" with a warning. Any other name, such as "b:v",
  // is kept as written.
  if (std::strcmp(opt, "ab") == 0) {
    key = "b:a";
  } else if (std::strcmp(opt, "b") == 0) {
    GlobalLogger()->Log(this, llWarning, "Please use -b:a or -b:v, -b is ambiguous");
    key = "b:v";
  }
  // The value goes straight into the group's codec option dictionary unchecked, and it replaces an
  // earlier value stored under the same key.
  av_dict_set(o->g->codec_opts.ref(), key, arg, 0);
  return 0;
}

int TCustomFFmpegOpt::opt_profile(void* optctx, const char* opt, const char* arg) {
  TOptionsContext* o = Ctx(optctx);
  const char* key = opt;
  // Only the bare "profile" is remapped, to "profile:v". A name that already has a specifier is
  // stored as given.
  if (std::strcmp(opt, "profile") == 0) {
    GlobalLogger()->Log(this, llWarning,
                        "Please use -profile:a or -profile:v, -profile is ambiguous");
    key = "profile:v";
  }
  av_dict_set(o->g->codec_opts.ref(), key, arg, 0);
  return 0;
}

int TCustomFFmpegOpt::opt_sameq(void*, const char* opt, const char*) {
  // opt fills both %s slots. The text is logged as a warning, yet the handler still returns
  // AVERROR(EINVAL).
  LastParseError() = Format("Option \"%s\" was removed. If you are looking for an option to "
                            "preserve the quality (which is not what -%s was for), use -qscale 0 "
                            "or an equivalent quality factor option.",
                            opt, opt);
  GlobalLogger()->Log(this, llWarning, LastParseError());
  return AVERROR(EINVAL);
}

int TCustomFFmpegOpt::opt_video_channel(void*, const char*, const char* arg) {
  GlobalLogger()->Log(this, llWarning, "This option is deprecated, use -channel.");
  // Forwards to FOptions.opt_default under the new name and returns its result unchanged.
  return FOptions.opt_default("channel", arg);
}

int TCustomFFmpegOpt::opt_video_standard(void*, const char*, const char* arg) {
  GlobalLogger()->Log(this, llWarning, "This option is deprecated, use -standard.");
  return FOptions.opt_default("standard", arg);
}

int TCustomFFmpegOpt::opt_attach(void* optctx, const char*, const char* arg) {
  // Only the text of arg is collected, in the order the options came; the named file is not opened
  // here.
  Ctx(optctx)->attachments.emplace_back(arg);
  return 0;
}

int TCustomFFmpegOpt::opt_video_hook_bits_pixel(void*, const char*, const char* arg) {
  try {
    // A depth the hook bitmaps do not have is refused like a text that is no number.
    SetVideoHookBitsPixel(StrToInt(arg));
  } catch (const Exception& e) {
    // The exception's message becomes the parse error, and the handler reports EINVAL instead of
    // letting the exception leave the handler.
    LastParseError() = e.Message();
    GlobalLogger()->Log(this, llError, LastParseError());
    return AVERROR(EINVAL);
  }
  return 0;
}

int TCustomFFmpegOpt::opt_time_start(void* optctx, const char*, const char* arg) {
  int64_t us = 0;
  // Example: "-ss 2.5" reaches the "ss_microsecond" row as "2500000", so that row gets a whole
  // number of microseconds instead of seconds text.
  if (!SecondsToMicroseconds(arg, us)) {
    LastParseError() = Format("'%s' is not a valid floating point value", arg);
    GlobalLogger()->Log(this, llError, LastParseError());
    return AVERROR(EINVAL);
  }
  return parse_option(Ctx(optctx), "ss_microsecond", std::to_string(us).c_str(), FOptionDef);
}

int TCustomFFmpegOpt::opt_time_length(void* optctx, const char*, const char* arg) {
  int64_t us = 0;
  // Same conversion as opt_time_start, sending the duration to the "t_microsecond" row.
  if (!SecondsToMicroseconds(arg, us)) {
    LastParseError() = Format("'%s' is not a valid floating point value", arg);
    GlobalLogger()->Log(this, llError, LastParseError());
    return AVERROR(EINVAL);
  }
  return parse_option(Ctx(optctx), "t_microsecond", std::to_string(us).c_str(), FOptionDef);
}
