// Runs one conversion task through the engine, from the command line, for whole-job comparisons:
//   engine_job "<input options>" <input> "<output options>" <output>
#include "FFLoad.h"
#include "FFLog.h"
#include "FFmpeg.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: engine_job \"<input options>\" <input> \"<output options>\" <output>\n");
    return 2;
  }
  if (!FFLoader().Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader().LastErrMsg().c_str());
    return 1;
  }
  TZERararu logger; // nothing consumes lines: the libraries pay only a level test
  TCustomFFmpeg task;
  task.InitOptionDefs();
  TOptionsContext in;
  task.init_options(in);
  int ret = task.open_input_file(in, argv[1], argv[2], "");
  task.uninit_options(in);
  if (ret < 0) {
    std::fprintf(stderr, "%s\n", task.LastErrMsg().c_str());
    return 1;
  }
  TOptionsContext out;
  task.init_options(out);
  ret = task.open_output_file(out, argv[3], argv[4], "");
  task.uninit_options(out);
  if (ret < 0) {
    std::fprintf(stderr, "%s\n", task.LastErrMsg().c_str());
    return 1;
  }
  task.StartConvert(false);
  if (!task.Finished()) {
    std::fprintf(stderr, "%s\n", task.FatalMessage().c_str());
    return 1;
  }
  return 0;
}
