/*
 * Frees the library objects that the transcoding records own, closes input and output I/O, and
 * picks the timestamp an input is sought to. Each destructor hands its pointers to the library's
 * free calls, which accept null and reset the pointer to null. In both closing helpers, an I/O
 * context the caller supplied is closed through CloseMemoryIO rather than by the library.
 */
#include "FFmpegTypes.h"

#include "FFmpegSmartCut.h"

#include "FFStreamIO.h"

extern "C" {
#include <libavutil/buffer.h>
}

#include <unistd.h>

int64_t StartSeekTimestamp(const AVFormatContext* AContext, int64_t ATimestamp) {
  // Demuxers that seek by presentation time need no adjustment.
  if (AContext->iformat->flags & AVFMT_SEEK_TO_PTS)
    return ATimestamp;
  for (unsigned i = 0; i < AContext->nb_streams; ++i)
    // Demuxers that seek by decoding time land too late on streams with reordering delay.
    if (AContext->streams[i]->codecpar->video_delay)
      return ATimestamp - 3 * AV_TIME_BASE / 23;
  return ATimestamp;
}

void CloseInputContext(AVFormatContext** AContext) {
  if (!*AContext)
    return;
  // The library does not free an I/O context it was given.
  AVIOContext* custom = ((*AContext)->flags & AVFMT_FLAG_CUSTOM_IO) ? (*AContext)->pb : nullptr;
  avformat_close_input(AContext);
  CloseMemoryIO(&custom);
}

void CloseOutputIO(AVFormatContext* AContext) {
  if (!AContext || !AContext->pb)
    return;
  // A caller's I/O context goes through CloseMemoryIO; avio_closep closes a context the library
  // opened and resets pb to null.
  if (AContext->flags & AVFMT_FLAG_CUSTOM_IO)
    CloseMemoryIO(&AContext->pb);
  else
    avio_closep(&AContext->pb);
}

THWDevice::~THWDevice() {
  av_buffer_unref(&device_ref);
}

TInputFilter::~TInputFilter() {
  for (AVFrame*& frame : frame_queue)
    av_frame_free(&frame);
  av_buffer_unref(&hw_frames_ctx);
}

TOutputFilter::~TOutputFilter() {
  avfilter_inout_free(&out_tmp);
}

TFilterGraph::~TFilterGraph() {
  avfilter_graph_free(&graph);
  // The inputs drain the subtitles their streams queued for sub-to-video before the graph existed.
  for (const auto& input : inputs) {
    if (TInputStream* ist = input->ist) {
      for (AVSubtitle& sub : ist->sub2video.sub_queue)
        avsubtitle_free(&sub);
      ist->sub2video.sub_queue.clear();
    }
  }
}

TInputFile::~TInputFile() {
  CloseInputContext(&ctx);
  av_packet_free(&pkt);
}

TInputStream::~TInputStream() {
  av_frame_free(&decoded_frame);
  av_frame_free(&filter_frame);
  av_packet_free(&pkt);
  avsubtitle_free(&prev_sub.subtitle);
  for (AVSubtitle& sub : sub2video.sub_queue)
    avsubtitle_free(&sub);
  av_frame_free(&sub2video.frame);
  av_buffer_unref(&hw_frames_ctx);
  avcodec_free_context(&dec_ctx);
}

TOutputFile::~TOutputFile() {
  avformat_free_context(ctx);
  // Closing the descriptor drops the lock the part held while the task ran.
  if (part_fd >= 0)
    ::close(part_fd);
}

TOutputStream::TOutputStream() = default;

TOutputStream::~TOutputStream() {
  av_bsf_free(&bsf_ctx);
  av_frame_free(&filtered_frame);
  av_frame_free(&last_frame);
  av_packet_free(&pkt);
  for (AVPacket*& queued : muxing_queue)
    av_packet_free(&queued);
  av_expr_free(forced_keyframes_pexpr);
  if (logfile)
    std::fclose(logfile);
  avcodec_parameters_free(&ref_par);
  // Freed first, because avcodec_free_context resets enc_ctx to null and leaves no way to reach
  // stats_in afterwards.
  if (enc_ctx)
    av_freep(&enc_ctx->stats_in); // ours: the codec context does not free it
  avcodec_free_context(&enc_ctx);
}
