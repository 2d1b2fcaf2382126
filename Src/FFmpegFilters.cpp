#include "FFmpegOpt.h"

int TCustomFFmpegOpt::opt_filter_complex(void*, const char*, const char*) {
  return AVERROR(ENOSYS);
}
int TCustomFFmpegOpt::opt_filter_complex_script(void*, const char*, const char*) {
  return AVERROR(ENOSYS);
}
