// Hardware devices for a task's decoders, encoders and filter graphs.
#include "FFmpeg.h"

// Written next: without acceleration every stream decodes and encodes in software.
int TCustomFFmpeg::hw_device_setup_for_decode(TInputStream*) {
  return 0;
}
int TCustomFFmpeg::hw_device_setup_for_encode(TOutputStream*) {
  return 0;
}
int TCustomFFmpeg::hw_device_setup_for_filter(TFilterGraph*) {
  return 0;
}
AVPixelFormat TCustomFFmpeg::get_format(AVCodecContext*, const AVPixelFormat* pix_fmts) {
  return pix_fmts[0];
}
int TCustomFFmpeg::get_buffer(AVCodecContext* s, AVFrame* frame, int flags) {
  return avcodec_default_get_buffer2(s, frame, flags);
}
