// Fuzzes the option-string tokenizer, the split into groups (with the library-option routing) and
// the storing of values into an options context.
#include "FFLog.h"
#include "FFmpegOpt.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

struct TFuzzEngine : TCustomFFmpegOpt {
  using TCustomFFmpegOpt::FOptions;
};

TFuzzEngine& Engine() {
  static TFuzzEngine* engine = [] {
    GlobalLogger(); // library lines go to the (idle) logger, not to the console
    auto* e = new TFuzzEngine;
    e->InitOptionDefs();
    return e;
  }();
  return *engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  const std::vector<std::string> args = SplitOptionString(text);

  std::string joined;
  for (const std::string& arg : args)
    joined += QuoteArgument(arg) + (arg.size() % 2 ? " " : "\t");
  if (SplitOptionString(joined) != args)
    __builtin_trap();

  TFuzzEngine& engine = Engine();
  TOptionsContext o;
  engine.init_options(o);
  const bool halt = ASize % 2 == 0;
  if (engine.FOptions.parse_options(args, engine.OptionDefs(), halt) >= 0) {
    // Storing rows only: handlers open files or change process-wide settings.
    for (const TOption& opt : o.g->opts) {
      if (opt.opt->func_arg)
        continue;
      try {
        write_option(&o, *opt.opt, opt.key, opt.val);
      } catch (const Exception&) {
      }
    }
  }
  engine.uninit_options(o);
  return 0;
}
