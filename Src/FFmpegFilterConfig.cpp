// Filter graphs: configuring the library graphs while a task converts.
#include "FFmpeg.h"

// Written next; until then every graph fails to configure.
int TCustomFFmpeg::configure_filtergraph(TFilterGraph*) {
  return AVERROR(ENOSYS);
}
int TCustomFFmpeg::ifilter_parameters_from_frame(TInputFilter*, const AVFrame*) {
  return AVERROR(ENOSYS);
}
void TCustomFFmpeg::cleanup_filtergraph(TFilterGraph*) {}
