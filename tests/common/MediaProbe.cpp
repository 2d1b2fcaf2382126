/*
 * Reads a media file back for checks. It records the container's parameters and each stream's
 * parameters, then reads every packet to count packets and find where each stream ends.
 * Optionally, it sends those packets through one single-threaded decoder per audio or video stream
 * to count frames and samples. ForEachPicture uses the same read, send and drain loop for the best
 * video stream alone, passing each decoded picture to a callback.
 */
#include "common/MediaProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>

namespace {

std::map<std::string, std::string> Tags(const AVDictionary* ADict) {
  std::map<std::string, std::string> tags;
  const AVDictionaryEntry* e = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks the whole
  // dictionary.
  while ((e = av_dict_get(ADict, "", e, AV_DICT_IGNORE_SUFFIX)))
    tags[e->key] = e->value;
  return tags;
}

// There is one slot per stream; Ctx stays null for streams that are not decoded, and the
// destructor frees whatever was opened.
struct TDecoder {
  AVCodecContext* Ctx = nullptr;
  ~TDecoder() { avcodec_free_context(&Ctx); }
};

// Takes every frame the decoder has ready. Video frames add 0 to Samples.
void Drain(AVCodecContext* ACtx, AVFrame* AFrame, TProbedStream& AStream) {
  while (avcodec_receive_frame(ACtx, AFrame) >= 0) {
    ++AStream.Frames;
    AStream.Samples += AFrame->nb_samples;
    av_frame_unref(AFrame);
  }
}

} // namespace

const TProbedStream* TProbedFile::First(AVMediaType AType) const {
  for (const auto& s : Streams)
    if (s.Type == AType)
      return &s;
  return nullptr;
}

int TProbedFile::Count(AVMediaType AType) const {
  int n = 0;
  for (const auto& s : Streams)
    n += s.Type == AType;
  return n;
}

TProbedFile ProbeMedia(const std::string& APath, bool ADecode) {
  TProbedFile file;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0) {
    file.Error = "cannot open " + APath;
    return file;
  }
  // Closes the input on each return from here on.
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&ic, avformat_close_input);
  if (avformat_find_stream_info(ic, nullptr) < 0) {
    file.Error = "no stream information";
    return file;
  }
  file.Format = ic->iformat->name;
  // An unknown or non-positive duration is reported as 0.
  file.Duration = ic->duration > 0 ? ic->duration / double(AV_TIME_BASE) : 0;
  file.Chapters = static_cast<int>(ic->nb_chapters);
  file.Metadata = Tags(ic->metadata);

  std::vector<TDecoder> decoders(ic->nb_streams);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVCodecParameters* par = ic->streams[i]->codecpar;
    TProbedStream s;
    s.Type = par->codec_type;
    s.Codec = avcodec_get_name(par->codec_id);
    s.Width = par->width;
    s.Height = par->height;
    s.Channels = par->ch_layout.nb_channels;
    s.SampleRate = par->sample_rate;
    s.Metadata = Tags(ic->streams[i]->metadata);
    s.Disposition = ic->streams[i]->disposition;
    s.StartTime = ic->streams[i]->start_time != AV_NOPTS_VALUE
                      ? ic->streams[i]->start_time * av_q2d(ic->streams[i]->time_base)
                      : 0;
    file.Streams.push_back(s);
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!ADecode || !codec ||
        (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO))
      continue;
    decoders[i].Ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoders[i].Ctx, par);
    decoders[i].Ctx->thread_count = 1;
    // A decoder that fails to open is freed, and its stream is then only counted, not decoded.
    if (avcodec_open2(decoders[i].Ctx, codec, nullptr) < 0)
      avcodec_free_context(&decoders[i].Ctx);
  }

  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int ret;
  while ((ret = av_read_frame(ic, pkt)) >= 0) {
    TProbedStream& s = file.Streams[pkt->stream_index];
    const AVStream* st = ic->streams[pkt->stream_index];
    ++s.Packets;
    // Falls back to dts when pts is missing. EndTime keeps the latest packet end: pts 48 with
    // duration 2 at 1/25 gives 2.0 s.
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts != AV_NOPTS_VALUE)
      s.EndTime = std::max(s.EndTime, (ts + pkt->duration) * av_q2d(st->time_base));
    if (AVCodecContext* dec = decoders[pkt->stream_index].Ctx) {
      // A packet the decoder rejects is still counted; reading goes on.
      if (avcodec_send_packet(dec, pkt) >= 0)
        Drain(dec, frame, s);
    }
    av_packet_unref(pkt);
  }
  // Any end other than the normal end of the file sets Error, but everything counted so far is
  // kept.
  if (ret != AVERROR_EOF)
    file.Error = "read error";
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    if (AVCodecContext* dec = decoders[i].Ctx) {
      // The null packet flushes each decoder, so frames it was holding back are counted too.
      avcodec_send_packet(dec, nullptr);
      Drain(dec, frame, file.Streams[i]);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return file;
}

bool ForEachPicture(const std::string& APath, const std::function<void(const AVFrame*)>& AOnFrame) {
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0)
    return false;
  avformat_find_stream_info(ic, nullptr);
  // Without a video stream the index is negative, codec stays null, and the function returns
  // false.
  const int index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec =
      index >= 0 ? avcodec_find_decoder(ic->streams[index]->codecpar->codec_id) : nullptr;
  AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!dec || avcodec_parameters_to_context(dec, ic->streams[index]->codecpar) < 0 ||
      avcodec_open2(dec, codec, nullptr) < 0) {
    avcodec_free_context(&dec);
    avformat_close_input(&ic);
    return false;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(dec, frame) >= 0) {
      AOnFrame(frame);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == index && avcodec_send_packet(dec, pkt) >= 0)
      drain();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&ic);
  return true;
}
