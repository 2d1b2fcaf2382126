#include "FFmpegOpt.h"

// Opening outputs is being written; until then it fails cleanly.
int TCustomFFmpegOpt::open_output_file(TOptionsContext&, const std::string&, const std::string&,
                                       const std::string&) {
  FLastErrMsg = "Opening output files is not available yet";
  return AVERROR(ENOSYS);
}

void TCustomFFmpegOpt::FreeOutputStreams() {
  Foutput_streams.clear();
}

int TCustomFFmpegOpt::opt_map(void*, const char*, const char*) {
  return AVERROR(ENOSYS);
}
int TCustomFFmpegOpt::opt_streamid(void*, const char*, const char*) {
  return AVERROR(ENOSYS);
}
