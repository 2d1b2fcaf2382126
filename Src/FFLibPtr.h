// Owners of the media libraries' objects: each frees its object through the library when it lets
// go of it, and calls nothing while it holds none (a decoder made before the libraries were loaded
// frees nothing).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <memory>

struct TCodecContextDeleter {
  void operator()(AVCodecContext* ACtx) const { avcodec_free_context(&ACtx); }
};
struct TFrameDeleter {
  void operator()(AVFrame* AFrame) const { av_frame_free(&AFrame); }
};
struct TPacketDeleter {
  void operator()(AVPacket* APacket) const { av_packet_free(&APacket); }
};

using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextDeleter>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;
