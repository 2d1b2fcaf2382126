// Helpers of the option layer shared by the engine and the components: library dictionaries, option
// definitions and parsed options, routing of library options and per-stream codec options. The
// option language is in FFUtilsParse.h, picture conversion in FFUtilsConvert.h.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "FFErrorText.h"

// ---- library dictionaries ----

// Owns one library dictionary.
class TAVDictionary {
public:
  TAVDictionary() = default;
  explicit TAVDictionary(AVDictionary* ADict) : FDict(ADict) {}
  ~TAVDictionary() { reset(); }
  TAVDictionary(TAVDictionary&& AOther) noexcept : FDict(AOther.release()) {}
  TAVDictionary& operator=(TAVDictionary&& AOther) noexcept;
  TAVDictionary(const TAVDictionary&) = delete;
  TAVDictionary& operator=(const TAVDictionary&) = delete;

  AVDictionary* get() const { return FDict; }
  // For library calls that fill or replace the dictionary.
  AVDictionary** ref() { return &FDict; }
  AVDictionary* release() {
    AVDictionary* d = FDict;
    FDict = nullptr;
    return d;
  }
  // An empty dictionary calls nothing, so objects that never held one need no library to go.
  void reset() {
    if (FDict)
      av_dict_free(&FDict);
  }
  int count() const { return av_dict_count(FDict); }
  TAVDictionary copy() const;
  // The value of AKey, or nullptr.
  const char* find(const char* AKey) const;

private:
  AVDictionary* FDict = nullptr;
};

// One dictionary per stream of a format context, as the stream probe takes them.
class TStreamOptions {
public:
  TStreamOptions() = default;
  ~TStreamOptions();
  TStreamOptions(TStreamOptions&& AOther) noexcept : FDicts(std::move(AOther.FDicts)) {}
  TStreamOptions& operator=(TStreamOptions&&) noexcept;
  TStreamOptions(const TStreamOptions&) = delete;
  TStreamOptions& operator=(const TStreamOptions&) = delete;

  // nullptr when there are no streams (the probe then uses no options).
  AVDictionary** data() { return FDicts.empty() ? nullptr : FDicts.data(); }
  size_t size() const { return FDicts.size(); }
  AVDictionary* operator[](size_t AIndex) const { return FDicts[AIndex]; }

private:
  friend TStreamOptions setup_find_stream_info_opts(AVFormatContext*, AVDictionary*);
  std::vector<AVDictionary*> FDicts;
};

// ---- option definitions and parsed options ----

// Bits of TOptionDef::flags.
constexpr int HAS_ARG = 0x1;
constexpr int OPT_BOOL = 0x2;
constexpr int OPT_EXPERT = 0x4;
constexpr int OPT_STRING = 0x8;
constexpr int OPT_VIDEO = 0x10;
constexpr int OPT_AUDIO = 0x20;
constexpr int OPT_INT = 0x80;
constexpr int OPT_FLOAT = 0x100;
constexpr int OPT_SUBTITLE = 0x200;
constexpr int OPT_INT64 = 0x400;
constexpr int OPT_EXIT = 0x800;
constexpr int OPT_DATA = 0x1000;
constexpr int OPT_PERFILE = 0x2000;
constexpr int OPT_OFFSET = 0x4000;
constexpr int OPT_SPEC = 0x8000;
constexpr int OPT_TIME = 0x10000;
constexpr int OPT_DOUBLE = 0x20000;
constexpr int OPT_INPUT = 0x40000;
constexpr int OPT_OUTPUT = 0x80000;
// An option with any of these bits belongs to one file; the others are engine-wide.
constexpr int OPT_FILE_MASK = OPT_PERFILE | OPT_OFFSET | OPT_SPEC;

// One value of a per-stream option: the stream specifier written after the first ':' of the
// option's name, and the value in the field its row's flags select.
struct TSpecifierOpt {
  std::string specifier;
  struct {
    std::string str;
    int i = 0;
    int64_t i64 = 0;
    float f = 0;
    double dbl = 0;
  } u;
};
using TSpecifierOpts = std::vector<TSpecifierOpt>;

// The type of the field a storing option row writes.
enum class TFieldKind : uint8_t { None, Text, Int, Int64, Float, Double, PerStream };
template <typename T> constexpr TFieldKind FieldKindOf() {
  if constexpr (std::is_same_v<T, std::string>)
    return TFieldKind::Text;
  else if constexpr (std::is_same_v<T, int>)
    return TFieldKind::Int;
  else if constexpr (std::is_same_v<T, int64_t>)
    return TFieldKind::Int64;
  else if constexpr (std::is_same_v<T, float>)
    return TFieldKind::Float;
  else if constexpr (std::is_same_v<T, double>)
    return TFieldKind::Double;
  else if constexpr (std::is_same_v<T, TSpecifierOpts>)
    return TFieldKind::PerStream;
  else
    return TFieldKind::None;
}

// One row of an option table. A row either calls a handler, or stores into a field of the per-file
// options context (OPT_OFFSET, OPT_SPEC: `off` gives the field's address), or into an engine-wide
// variable (`dst_ptr`). Text fields are std::string, per-stream fields TSpecifierOpts.
struct TOptionDef {
  const char* name = nullptr;
  int flags = 0;
  std::function<int(void* optctx, const char* opt, const char* arg)> func_arg;
  void* (*off)(void* optctx) = nullptr;
  void* dst_ptr = nullptr;
  const char* help = "";
  const char* argname = "";
  // The C++ type behind `off` or `dst_ptr`, so a table can be checked against its flags.
  TFieldKind field_kind = TFieldKind::None;
};

// Whether a storing row's field type fits the value kind its flags select; handler rows pass.
bool OptionRowConsistent(const TOptionDef& ADef);

// One occurrence of an option in a string.
struct TOption {
  const TOptionDef* opt = nullptr;
  std::string key; // as written, with any :specifier
  std::string val;
};

// The occurrences of one group and the library options collected with them.
struct TOptionGroup {
  std::vector<TOption> opts;
  TAVDictionary codec_opts;
  TAVDictionary format_opts;
  TAVDictionary resample_opts;
  TAVDictionary sws_dict;
  TAVDictionary swr_opts;

  int nb_opts() const { return static_cast<int>(opts.size()); }
};

struct TOptionParseContext {
  TOptionGroup global_opts;
  TOptionGroup file_opts;
};

// ---- routing of library options ----

// The text of the last failing option of the calling thread. Any thread; each thread has its own.
std::string& LastParseError();

// The library-option dictionaries collected while one option string is parsed, and the scaler
// flags. Thread rules: one thread at a time.
class TFFOptions {
public:
  TFFOptions();
  ~TFFOptions();
  TFFOptions(const TFFOptions&) = delete;
  TFFOptions& operator=(const TFFOptions&) = delete;

  uint32_t sws_flags() const { return Fsws_flags; }
  void Setsws_flags(uint32_t AValue) { Fsws_flags = AValue; }
  TAVDictionary& sws_dict() { return Fsws_dict; }
  TAVDictionary& swr_opts() { return Fswr_opts; }
  TAVDictionary& format_opts() { return Fformat_opts; }
  TAVDictionary& codec_opts() { return Fcodec_opts; }
  TAVDictionary& resample_opts() { return Fresample_opts; }

  // Frees the five dictionaries, then sets flags=bicubic in the scaler dictionary.
  void init_opts();
  void uninit_opts();

  // Routes one option the option table does not know to the codec, format, scaler or resampler
  // dictionary. 0 when some library knows it, AVERROR_OPTION_NOT_FOUND when none does, another
  // negative code (with LastParseError set) when a scaler or resampler rejects the value.
  int opt_default(const char* AOpt, const char* AArg);
  int opt_default(const std::string& AOpt, const std::string& AArg) {
    return opt_default(AOpt.c_str(), AArg.c_str());
  }

  // Reads "sws_flags" from the scaler dictionary into sws_flags; 0 also when there is none.
  int FetchSwsFlags();

  // ---- option language (parse state) ----

  TOptionParseContext* OptionParseContext() { return &Foctx; }
  // Empties both groups and the routed dictionaries.
  void init_parse_context();
  void uninit_parse_context();
  // Splits the tokens of one option string into the global and the file group: table options are
  // recorded with their arguments, other names are routed to the library dictionaries, which end up
  // in the file group. 0, or a negative code for a missing argument, a rejected library value, and
  // (with AReturnOnInvalidOption) an unknown option or a stray token.
  int parse_options(const std::vector<std::string>& AArgs, const std::vector<TOptionDef>& AOptions,
                    bool AReturnOnInvalidOption);
  // Records one occurrence in the group its row belongs to.
  void add_opt(const TOptionDef* AOpt, const std::string& AKey, const std::string& AVal);
  // Moves the routed dictionaries into the file group.
  void finish_group();
  // opt_default into AGroup's codec and format dictionaries only; what the option would route
  // elsewhere is dropped and the parse state's own dictionaries stay as they were.
  int opt_default_new(TOptionGroup& AGroup, const std::string& AKey, const std::string& AValue);

private:
  TOptionParseContext Foctx;
  uint32_t Fsws_flags = 4; // SWS_BICUBIC
  TAVDictionary Fsws_dict;
  TAVDictionary Fswr_opts;
  TAVDictionary Fformat_opts;
  TAVDictionary Fcodec_opts;
  TAVDictionary Fresample_opts;
};

// The library's stream-specifier match: 1 match, 0 no match, negative for an invalid specifier
// (logged). An empty specifier matches every stream.
int check_stream_specifier(AVFormatContext* AFormat, AVStream* AStream, const char* ASpec);

// The entries of AOpts that apply to the codec of one stream: for an output context the encoder
// options, for an input context the decoder options; keys with a stream specifier only when the
// stream matches (their specifier cut off), keys with the stream type's letter in front under the
// rest. Throws Exception "invalid stream specification" for a bad specifier.
TAVDictionary filter_codec_opts(AVDictionary* AOpts, AVCodecID ACodecID, AVFormatContext* AFormat,
                                AVStream* AStream, const AVCodec* ACodec);

// One decoder-option dictionary per stream of AFormat, for the stream probe.
TStreamOptions setup_find_stream_info_opts(AVFormatContext* AFormat, AVDictionary* ACodecOpts);
