/*
 * Generates test media with the libraries alone. For each requested stream, a lavfi filter graph
 * produces raw frames, an encoder opened from the spec turns them into packets, and one output
 * context muxes them. WriteMediaFile opens each encoder before building its graph, because the
 * graph must end in the pixel or sample format and the frame size the encoder settled on. It then
 * adds metadata and chapters, opens the file, writes the header, alternates frames between the
 * streams and writes the trailer. Each failure returns a text, and TOutput and the smart pointers
 * release what was made on every return path.
 */
#include "common/MediaFixture.h"

#include "FFLibPtr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

// The buffer is zeroed so the text is terminated even if av_strerror writes nothing.
std::string ErrorText(const char* AWhat, int ACode) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(ACode, text, sizeof text);
  return std::string(AWhat) + ": " + text;
}

// One stream being generated: source graph, encoder and output stream.
struct TSourceStream {
  TFilterGraphPtr Graph;
  AVFilterContext* Sink = nullptr;
  TCodecContextPtr Encoder;
  AVStream* Stream = nullptr;
  // NextPts counts in encoder time base units: pictures for video, samples for audio.
  int64_t NextPts = 0;
  int64_t Limit = -1; // pictures still wanted, -1 for all
  bool Done = false;
};

// Closes the output on every path.
struct TOutput {
  AVFormatContext* Context = nullptr;
  bool HeaderWritten = false;
  ~TOutput() {
    if (!Context)
      return;
    // The I/O is closed only for formats that open a file; for AVFMT_NOFILE formats avio_open is
    // never called.
    if (Context->pb && !(Context->oformat->flags & AVFMT_NOFILE))
      avio_closep(&Context->pb);
    avformat_free_context(Context);
  }
};

// Parses ADescription into AOut.Graph and links its first open output to a sink named "sink",
// which is a buffersink for video and an abuffersink for audio. The graph can deliver frames only
// after avfilter_graph_config succeeds. An empty return means the sink is ready to pull from.
std::string BuildSource(TSourceStream& AOut, const std::string& ADescription, bool AVideo) {
  AOut.Graph.reset(avfilter_graph_alloc());
  if (!AOut.Graph)
    return "out of memory";
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  int ret = avfilter_graph_parse2(AOut.Graph.get(), ADescription.c_str(), &inputs, &outputs);
  if (ret < 0) {
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    return ErrorText(ADescription.c_str(), ret);
  }
  ret = avfilter_graph_create_filter(&AOut.Sink,
                                     avfilter_get_by_name(AVideo ? "buffersink" : "abuffersink"),
                                     "sink", nullptr, nullptr, AOut.Graph.get());
  if (ret >= 0)
    ret = avfilter_link(outputs->filter_ctx, outputs->pad_idx, AOut.Sink, 0);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (ret >= 0)
    ret = avfilter_graph_config(AOut.Graph.get(), nullptr);
  return ret < 0 ? ErrorText("filter graph", ret) : std::string();
}

// Allocates the encoder, lets ASetup fill in size, formats and time base, and then opens it. The
// global-header flag must be set before avcodec_open2 for formats that want headers out of band.
// After opening, the output stream is added and given the encoder's parameters.
std::string OpenEncoder(TSourceStream& AOut, AVFormatContext* AOutput, const std::string& AName,
                        const TTagList& AOptions, const std::string& ALanguage,
                        const std::function<void(AVCodecContext*, const AVCodec*)>& ASetup) {
  const AVCodec* codec = avcodec_find_encoder_by_name(AName.c_str());
  if (!codec)
    return "no encoder " + AName;
  AOut.Encoder.reset(avcodec_alloc_context3(codec));
  ASetup(AOut.Encoder.get(), codec);
  if (AOutput->oformat->flags & AVFMT_GLOBALHEADER)
    AOut.Encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  for (const auto& [key, value] : AOptions)
    av_dict_set(&opts, key.c_str(), value.c_str(), 0);
  int ret = avcodec_open2(AOut.Encoder.get(), codec, &opts);
  av_dict_free(&opts);
  if (ret < 0)
    return ErrorText(AName.c_str(), ret);
  AOut.Stream = avformat_new_stream(AOutput, nullptr);
  if (!AOut.Stream)
    return "out of memory";
  ret = avcodec_parameters_from_context(AOut.Stream->codecpar, AOut.Encoder.get());
  // This is the stream's starting time base; the muxer may change it when the header is written,
  // which is why EncodeAndWrite rescales packets.
  AOut.Stream->time_base = AOut.Encoder->time_base;
  if (AOut.Encoder->codec_type == AVMEDIA_TYPE_VIDEO)
    AOut.Stream->avg_frame_rate = AOut.Encoder->framerate;
  if (!ALanguage.empty())
    av_dict_set(&AOut.Stream->metadata, "language", ALanguage.c_str(), 0);
  return ret < 0 ? ErrorText("stream parameters", ret) : std::string();
}

// Sends AFrame (nullptr to flush) and writes what comes out.
int EncodeAndWrite(TSourceStream& AOut, AVFormatContext* AOutput, AVFrame* AFrame,
                   AVPacket* APacket) {
  int ret = avcodec_send_frame(AOut.Encoder.get(), AFrame);
  while (ret >= 0) {
    ret = avcodec_receive_packet(AOut.Encoder.get(), APacket);
    // EAGAIN (the encoder wants more input) and EOF (it is fully flushed) both count as success.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
      return 0;
    if (ret < 0)
      return ret;
    if (APacket->duration == 0 && AOut.Encoder->codec_type == AVMEDIA_TYPE_VIDEO)
      APacket->duration = 1; // one frame, so the container knows the last picture's end
    // Packets come out in the encoder's time base and are converted to the stream's.
    av_packet_rescale_ts(APacket, AOut.Encoder->time_base, AOut.Stream->time_base);
    APacket->stream_index = AOut.Stream->index;
    ret = av_interleaved_write_frame(AOutput, APacket);
  }
  return ret;
}

} // namespace

std::string WriteMediaFile(const std::string& APath, const TMediaSpec& ASpec) {
  TOutput out;
  int ret =
      avformat_alloc_output_context2(&out.Context, nullptr, ASpec.Format.c_str(), APath.c_str());
  if (ret < 0 || !out.Context)
    return ErrorText("output", ret);
  AVFormatContext* oc = out.Context;

  TSourceStream video;
  TSourceStream audio;
  std::string error;
  char number[64];
  if (!ASpec.VideoCodec.empty()) {
    // With an exact picture count, the source runs one picture longer so it cannot end short, and
    // Limit stops at VideoFrames. For 1 picture at 25/1 this is (1+1)/25 = 0.08 s.
    const double seconds =
        ASpec.VideoFrames > 0 ? (ASpec.VideoFrames + 1) / av_q2d(ASpec.FrameRate) : ASpec.Duration;
    std::snprintf(number, sizeof number, "%.6f", seconds);
    error =
        OpenEncoder(video, oc, ASpec.VideoCodec, ASpec.VideoCodecOptions, ASpec.VideoLanguage,
                    [&](AVCodecContext* c, const AVCodec* codec) {
                      c->width = ASpec.Width;
                      c->height = ASpec.Height;
                      c->time_base = av_inv_q(ASpec.FrameRate);
                      c->framerate = ASpec.FrameRate;
                      c->gop_size = ASpec.GopSize;
                      c->max_b_frames = ASpec.MaxBFrames;
                      c->pix_fmt = AV_PIX_FMT_YUV420P;
                      // Prefers YUV420P when the encoder lists it, otherwise takes its first
                      // listed format. With no list, YUV420P stays.
                      if (codec->pix_fmts) {
                        c->pix_fmt = codec->pix_fmts[0];
                        for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
                          if (*p == AV_PIX_FMT_YUV420P)
                            c->pix_fmt = *p;
                      }
                    });
    if (error.empty()) {
      // Options are appended after "=", or after ":" when the source already has some. This gives,
      // for example, testsrc=size=160x120:rate=25/1:duration=2.000000,format=pix_fmts=yuv420p.
      const std::string description =
          ASpec.VideoSource + (ASpec.VideoSource.find('=') == std::string::npos ? "=" : ":") +
          "size=" + std::to_string(ASpec.Width) + "x" + std::to_string(ASpec.Height) +
          ":rate=" + std::to_string(ASpec.FrameRate.num) + "/" +
          std::to_string(ASpec.FrameRate.den) + ":duration=" + number +
          ",format=pix_fmts=" + av_get_pix_fmt_name(video.Encoder->pix_fmt);
      error = BuildSource(video, description, true);
    }
    // A positive Limit counts down per picture; -1 never reaches 0.
    video.Limit = ASpec.VideoFrames > 0 ? ASpec.VideoFrames : -1;
    if (!error.empty())
      return error;
  }
  if (!ASpec.AudioCodec.empty()) {
    std::snprintf(number, sizeof number, "%.6f", ASpec.Duration);
    error = OpenEncoder(audio, oc, ASpec.AudioCodec, {}, ASpec.AudioLanguage,
                        [&](AVCodecContext* c, const AVCodec* codec) {
                          c->sample_rate = ASpec.SampleRate;
                          av_channel_layout_default(&c->ch_layout, ASpec.Channels);
                          c->sample_fmt =
                              codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
                          c->time_base = AVRational{1, ASpec.SampleRate};
                          c->bit_rate = 96000;
                        });
    if (error.empty()) {
      char layout[64] = {};
      av_channel_layout_describe(&audio.Encoder->ch_layout, layout, sizeof layout);
      const std::string description =
          std::string("sine=frequency=440:sample_rate=") + std::to_string(ASpec.SampleRate) +
          ":duration=" + number +
          ",aformat=sample_fmts=" + av_get_sample_fmt_name(audio.Encoder->sample_fmt) +
          ":channel_layouts=" + layout;
      error = BuildSource(audio, description, false);
      // Encoders without variable frame size need exactly frame_size samples per frame, so the
      // sink is told to cut frames to that size.
      if (error.empty() &&
          !(audio.Encoder->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
          audio.Encoder->frame_size > 0)
        av_buffersink_set_frame_size(audio.Sink, audio.Encoder->frame_size);
    }
    if (!error.empty())
      return error;
  }

  for (const auto& [key, value] : ASpec.Metadata)
    av_dict_set(&oc->metadata, key.c_str(), value.c_str(), 0);
  for (const TChapterSpec& c : ASpec.Chapters) {
    // Each chapter is zero-allocated with the library allocator and added to oc->chapters, which
    // avformat_free_context frees along with the context. Ids count from 1, and times are in
    // milliseconds.
    auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (!chapter)
      return "out of memory";
    chapter->id = oc->nb_chapters + 1;
    chapter->time_base = AVRational{1, 1000};
    chapter->start = c.StartMs;
    chapter->end = c.EndMs;
    if (!c.Title.empty())
      av_dict_set(&chapter->metadata, "title", c.Title.c_str(), 0);
    // av_dynarray_add takes an int count, so the unsigned count is copied out and back.
    int count = static_cast<int>(oc->nb_chapters);
    av_dynarray_add(&oc->chapters, &count, chapter);
    oc->nb_chapters = static_cast<unsigned>(count);
  }

  if (!(oc->oformat->flags & AVFMT_NOFILE) &&
      (ret = avio_open(&oc->pb, APath.c_str(), AVIO_FLAG_WRITE)) < 0)
    return ErrorText(APath.c_str(), ret);
  AVDictionary* formatOpts = nullptr;
  for (const auto& [key, value] : ASpec.FormatOptions)
    av_dict_set(&formatOpts, key.c_str(), value.c_str(), 0);
  // Entries the muxer consumes are removed from formatOpts, and the rest are freed with it.
  ret = avformat_write_header(oc, &formatOpts);
  av_dict_free(&formatOpts);
  if (ret < 0)
    return ErrorText("header", ret);

  TFramePtr frame(av_frame_alloc());
  TPacketPtr packet(av_packet_alloc());
  // A stream without an encoder counts as done from the start, so the loop runs only for streams
  // that exist.
  video.Done = !video.Encoder;
  audio.Done = !audio.Encoder;
  while (!video.Done || !audio.Done) {
    // The stream that lags gets the next frame, so the muxer sees them interleaved.
    TSourceStream* s = &video;
    // Audio goes next when video is done or when audio's next time is earlier. For example, audio
    // at NextPts 44100 in 1/44100 is 1 s, and video at NextPts 30 in 1/25 is 1.2 s, so audio is
    // picked.
    if (video.Done || (!audio.Done && av_compare_ts(audio.NextPts, audio.Encoder->time_base,
                                                    video.NextPts, video.Encoder->time_base) < 0))
      s = &audio;
    // A Limit of 0 is treated like the source's end: the encoder is flushed even though the graph
    // still has frames.
    ret = s->Limit == 0 ? AVERROR_EOF : av_buffersink_get_frame(s->Sink, frame.get());
    if (ret == AVERROR_EOF) {
      ret = EncodeAndWrite(*s, oc, nullptr, packet.get());
      s->Done = true;
    } else if (ret >= 0) {
      // Timestamps are renumbered from zero by counting, whatever pts the graph gave.
      frame->pts = s->NextPts;
      // Clearing pict_type means the encoder is not forced to a frame type by the source.
      frame->pict_type = AV_PICTURE_TYPE_NONE;
      s->NextPts += s == &video ? 1 : frame->nb_samples;
      if (s->Limit > 0)
        --s->Limit;
      ret = EncodeAndWrite(*s, oc, frame.get(), packet.get());
      av_frame_unref(frame.get());
    }
    if (ret < 0)
      return ErrorText("encoding", ret);
  }
  ret = av_write_trailer(oc);
  return ret < 0 ? ErrorText("trailer", ret) : std::string();
}

// Gives one folder per process, named by its id. It is created on the first call and removed with
// everything in it when static objects are destroyed at exit. Removal errors are ignored.
const std::string& TestMediaDir() {
  struct TDir {
    std::string Path;
    TDir() {
      Path = (std::filesystem::temp_directory_path() /
              ("ff-media-" + std::to_string(static_cast<long>(getpid()))))
                 .string();
      std::filesystem::create_directories(Path);
    }
    ~TDir() {
      std::error_code ec;
      std::filesystem::remove_all(Path, ec);
    }
  };
  static TDir dir;
  return dir.Path;
}
