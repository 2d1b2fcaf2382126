// Owners of the media libraries' objects: each frees its object through the library when it lets
// go of it, and calls nothing while it holds none (a decoder made before the libraries were loaded
// frees nothing).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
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
// The filter contexts of a graph belong to it and go with it.
struct TFilterGraphDeleter {
  void operator()(AVFilterGraph* AGraph) const { avfilter_graph_free(&AGraph); }
};
struct TSwrContextDeleter {
  void operator()(SwrContext* ACtx) const { swr_free(&ACtx); }
};
// An input opened with avformat_open_input.
struct TInputFormatDeleter {
  void operator()(AVFormatContext* ACtx) const { avformat_close_input(&ACtx); }
};
// Memory from the libraries' allocator (av_malloc, av_realloc, av_fast_malloc).
struct TAVMemoryDeleter {
  void operator()(void* AMemory) const { av_free(AMemory); }
};

using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextDeleter>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketDeleter>;
using TInputFormatPtr = std::unique_ptr<AVFormatContext, TInputFormatDeleter>;
using TFilterGraphPtr = std::unique_ptr<AVFilterGraph, TFilterGraphDeleter>;
using TSwrContextPtr = std::unique_ptr<SwrContext, TSwrContextDeleter>;
using TAVBytesPtr = std::unique_ptr<uint8_t, TAVMemoryDeleter>;
