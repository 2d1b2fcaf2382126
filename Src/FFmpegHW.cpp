#include "FFmpegOpt.h"

int TCustomFFmpegOpt::opt_init_hw_device(void*, const char*, const char*) {
  return AVERROR(ENOSYS);
}
int TCustomFFmpegOpt::opt_filter_hw_device(void*, const char*, const char*) {
  return AVERROR(ENOSYS);
}
