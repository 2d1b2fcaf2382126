#include "FFLog.h"
#include "FFmpegOpt.h"

extern "C" {
#include <libavutil/time.h>
}

int TCustomFFmpegOpt::read_interrupt_cb(void* AOpaque) {
  auto* self = static_cast<TCustomFFmpegOpt*>(AOpaque);
  if (self->FBroken.load()) {
    GlobalLogger()->Log(self, llInfo, "reading/writing broken");
    return 1;
  }
  const int64_t started = self->FLastRead.load();
  const int32_t timeout = self->FReadTimeout.load();
  if (started == INT64_MAX || timeout <= 0)
    return 0;
  if (av_gettime_relative() - started > static_cast<int64_t>(timeout) * 1000) {
    GlobalLogger()->Log(
        self, llInfo, started == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
    return 1;
  }
  return 0;
}

int TCustomFFmpegOpt::write_interrupt_cb(void* AOpaque) {
  auto* self = static_cast<TCustomFFmpegOpt*>(AOpaque);
  const int64_t started = self->FLastWrite.load();
  const int32_t timeout = self->FWriteTimeout.load();
  if (started == INT64_MAX || timeout <= 0)
    return 0;
  if (av_gettime_relative() - started > static_cast<int64_t>(timeout) * 1000) {
    GlobalLogger()->Log(
        self, llInfo, started == 0 ? "connecting/writing canceled" : "connecting/writing timeout");
    return 1;
  }
  return 0;
}

// Opening inputs is being written; until then it fails cleanly.
int TCustomFFmpegOpt::open_input_file(TOptionsContext&, const std::string&, const std::string&,
                                      const std::string&) {
  FLastErrMsg = "Opening input files is not available yet";
  return AVERROR(ENOSYS);
}
