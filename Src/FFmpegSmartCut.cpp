// Cutting a copied video stream exact to the picture.
//
// The plan, made from one pass over the stream's packets (decoding order, the engine's timeline,
// the clip from 0 to End):
//   - the copy begins at the first key frame inside the clip; its leading pictures (after it in
//     decoding order, before it in presentation order) are left out of the copy;
//   - the head, every picture from the start up to that key frame, is decoded from the key frame
//     the input was sought to and encoded again with the source's codec and settings;
//   - the copy ends at the last point in decoding order where every picture before it is shown
//     before every picture after it and before the end;
//   - the tail, the pictures from there to the end, is decoded from the key frame before it and
//     encoded again.
// The re-encoded parts carry their own parameter sets in-band; the source's follow the head again
// at the first copied key frame, and an end-of-sequence unit closes the head so the decoders start
// afresh there.
#include "FFmpegSmartCut.h"
#include "FFmpegSmartCutMpeg2.h"
#include "FFmpegSmartCutNal.h"

#include "FFErrorText.h"
#include "FFLibPtr.h"
#include "FFLog.h"
#include "FFUtils.h"
#include "FFmpeg.h"
#include "FFmpegInputSeek.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace {

// The containers whose streams of the codec may change parameter sets (sequence headers) in-band,
// as a re-encoded head needs, and that were checked to play such a cut without a decoding error.
bool CutsExactly(AVCodecID ACodec, const AVOutputFormat* AFormat) {
  static const char* const nal[] = {"mp4", "mov", "matroska", "mpegts"};
  // MPEG-PS and its disc flavours, MPEG-TS, and the bare stream.
  static const char* const mpeg2[] = {"mpeg", "vob", "dvd", "svcd", "mpegts", "mpeg2video"};
  if (ACodec == AV_CODEC_ID_H264 || ACodec == AV_CODEC_ID_HEVC) {
    for (const char* name : nal)
      if (std::strcmp(AFormat->name, name) == 0)
        return true;
  } else if (ACodec == AV_CODEC_ID_MPEG2VIDEO) {
    for (const char* name : mpeg2)
      if (std::strcmp(AFormat->name, name) == 0)
        return true;
  }
  return false;
}

[[noreturn]] void Fail(const std::string& AText) {
  throw std::runtime_error(AText);
}

void Check(int ARet, const char* AWhat) {
  if (ARet < 0)
    Fail(GetErrorText(AWhat, ARet));
}

// ---- decoding and encoding the re-encoded parts ----

using TFrameSink = std::function<void(AVFrame*)>;
using TPacketSink = std::function<void(TPacketPtr)>;

class TPartDecoder {
public:
  TPartDecoder(const AVCodecParameters* APar, AVRational ATimeBase) {
    const AVCodec* codec = avcodec_find_decoder(APar->codec_id);
    if (!codec)
      Fail(Format("no decoder for %s", avcodec_get_name(APar->codec_id)));
    FContext = avcodec_alloc_context3(codec);
    FFrame = av_frame_alloc();
    if (!FContext || !FFrame)
      Fail("out of memory");
    Check(avcodec_parameters_to_context(FContext, APar), "avcodec_parameters_to_context");
    FContext->pkt_timebase = ATimeBase;
    // Made in the task's thread; its worker threads log for the task too.
    TieCodecToLogTask(FContext, CurrentLogTask());
    Check(avcodec_open2(FContext, codec, nullptr), "Error while opening decoder");
  }
  ~TPartDecoder() {
    av_frame_free(&FFrame);
    avcodec_free_context(&FContext);
  }
  TPartDecoder(const TPartDecoder&) = delete;
  TPartDecoder& operator=(const TPartDecoder&) = delete;

  // A packet, or null to drain the decoder.
  void Send(const AVPacket* APacket, const TFrameSink& ASink) {
    // Started at a key frame that may not be an IDR picture, it may report references it never
    // saw; the pictures it gives are whole.
    TQuietLibraryLog quiet;
    int ret = avcodec_send_packet(FContext, APacket);
    if (ret < 0 && ret != AVERROR_EOF)
      Fail(GetErrorText("Error while decoding", ret));
    for (;;) {
      ret = avcodec_receive_frame(FContext, FFrame);
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
        return;
      if (ret < 0)
        Fail(GetErrorText("Error while decoding", ret));
      FFrame->pts = FFrame->best_effort_timestamp;
      ASink(FFrame);
      av_frame_unref(FFrame);
    }
  }

private:
  AVCodecContext* FContext = nullptr;
  AVFrame* FFrame = nullptr;
};

std::string H264Profile(int AProfile) {
  switch (AProfile) {
  case FF_PROFILE_H264_BASELINE:
  case FF_PROFILE_H264_CONSTRAINED_BASELINE:
    return "baseline";
  case FF_PROFILE_H264_MAIN:
  case FF_PROFILE_H264_EXTENDED:
    return "main";
  case FF_PROFILE_H264_HIGH:
    return "high";
  case FF_PROFILE_H264_HIGH_10:
    return "high10";
  case FF_PROFILE_H264_HIGH_422:
    return "high422";
  case FF_PROFILE_H264_HIGH_444_PREDICTIVE:
    return "high444";
  default:
    return {};
  }
}

// Encodes pictures like the source's: codec, size, pixel format, colours, profile and level, at a
// quality high enough that the seam does not show. Opened with the first picture; the first
// packet is an IDR picture that carries the encoder's parameter sets.
class TPartEncoder {
public:
  // ARate: an MPEG-2 source's rate control, which the part keeps to.
  TPartEncoder(const AVCodecParameters* APar, AVRational ATimeBase, AVRational AFrameRate,
               TMpeg2Rate ARate = {})
      : FPar(APar), FTimeBase(ATimeBase), FFrameRate(AFrameRate), FRate(ARate) {}
  ~TPartEncoder() { avcodec_free_context(&FContext); }
  TPartEncoder(const TPartEncoder&) = delete;
  TPartEncoder& operator=(const TPartEncoder&) = delete;

  int Pictures() const { return FPictures; }
  const std::vector<TBytes>& ParameterSets() const { return FParameterSets; }

  void Encode(AVFrame* AFrame, const TPacketSink& ASink) {
    if (!FContext)
      Open(AFrame);
    AFrame->pict_type = AV_PICTURE_TYPE_NONE;
    if (FCounted) {
      // Counted in pictures; each packet gets its picture's time back.
      FTimes.push_back(AFrame->pts);
      AFrame->pts = FPictures;
    }
    Check(avcodec_send_frame(FContext, AFrame), "Error while encoding");
    ++FPictures;
    Receive(ASink);
  }
  void Flush(const TPacketSink& ASink) {
    if (!FContext)
      return;
    Check(avcodec_send_frame(FContext, nullptr), "Error while encoding");
    Receive(ASink);
  }

private:
  void Open(const AVFrame* AFrame) {
    const bool h264 = FPar->codec_id == AV_CODEC_ID_H264;
    const bool mpeg2 = FPar->codec_id == AV_CODEC_ID_MPEG2VIDEO;
    const char* name = h264 ? "libx264" : mpeg2 ? "mpeg2video" : "libx265";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec)
      Fail(Format("the encoder %s is not available", name));
    FContext = avcodec_alloc_context3(codec);
    if (!FContext)
      Fail("out of memory");
    FContext->width = AFrame->width;
    FContext->height = AFrame->height;
    FContext->pix_fmt = static_cast<AVPixelFormat>(AFrame->format);
    FContext->sample_aspect_ratio = AFrame->sample_aspect_ratio;
    FContext->color_range = AFrame->color_range;
    FContext->color_primaries = AFrame->color_primaries;
    FContext->color_trc = AFrame->color_trc;
    FContext->colorspace = AFrame->colorspace;
    FContext->chroma_sample_location = AFrame->chroma_location;
    FContext->time_base = FTimeBase;
    if (FFrameRate.num > 0 && FFrameRate.den > 0)
      FContext->framerate = FFrameRate;
    // No reordering: the part's decoding times then fit below the copy's.
    FContext->max_b_frames = 0;
    // One key frame: a part is at most one interval of the source.
    FContext->gop_size = 100000;
    if (!mpeg2)
      FContext->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (FPar->level > 0)
      FContext->level = FPar->level;
    TAVDictionary options;
    if (mpeg2) {
      if (FFrameRate.num <= 0 || FFrameRate.den <= 0)
        Fail("the stream's picture rate is not known");
      FContext->time_base = av_inv_q(FFrameRate);
      FCounted = true;
      // Sequence headers in the stream, a closed group of pictures, the source's profile, level,
      // interlacing and rate control; within the rate, the finest quantiser.
      if (FPar->profile >= 0)
        FContext->profile = FPar->profile;
      if (FPar->field_order != AV_FIELD_PROGRESSIVE && FPar->field_order != AV_FIELD_UNKNOWN)
        FContext->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
      FContext->flags |= AV_CODEC_FLAG_CLOSED_GOP;
      av_dict_set(options.ref(), "sc_threshold", "1000000000", 0);
      FContext->qmin = 1;
      av_dict_set_int(options.ref(), "lmin", FF_QP2LAMBDA, 0);
      FContext->intra_dc_precision = 2;
      // The part's first picture, which every other leans on, as fine as the rate allows.
      FContext->i_quant_factor = 0.3f;
      av_dict_set(options.ref(), "intra_vlc", "1", 0);
      if (FRate.BitRate > 0) {
        // The average just below the ceiling, which leaves the rate control room to work.
        FContext->rc_max_rate = FRate.BitRate;
        FContext->bit_rate = FRate.BitRate - FRate.BitRate / 20;
        FContext->rc_buffer_size =
            FRate.BufferSize > 0 ? FRate.BufferSize : static_cast<int>(FRate.BitRate / 2);
      } else {
        FContext->flags |= AV_CODEC_FLAG_QSCALE;
        FContext->global_quality = FF_QP2LAMBDA;
      }
    } else if (h264) {
      av_dict_set(options.ref(), "preset", "faster", 0);
      av_dict_set(options.ref(), "crf", "10", 0);
      if (const std::string profile = H264Profile(FPar->profile); !profile.empty())
        av_dict_set(options.ref(), "profile", profile.c_str(), 0);
    } else {
      av_dict_set(options.ref(), "preset", "fast", 0);
      av_dict_set(options.ref(), "crf", "10", 0);
      std::string params = "log-level=error:bframes=0";
      if (FPar->level > 0)
        // 30 times the level, written as the level (93: "3.1"), whatever the locale.
        params += Format(":level-idc=%d.%d", FPar->level / 30, FPar->level % 30 / 3);
      av_dict_set(options.ref(), "x265-params", params.c_str(), 0);
      if (FPar->profile == FF_PROFILE_HEVC_MAIN)
        av_dict_set(options.ref(), "profile", "main", 0);
      else if (FPar->profile == FF_PROFILE_HEVC_MAIN_10)
        av_dict_set(options.ref(), "profile", "main10", 0);
    }
    TieCodecToLogTask(FContext, CurrentLogTask());
    Check(avcodec_open2(FContext, codec, options.ref()), "Error while opening encoder");
    for (const TNal& nal : SplitAnnexB(FContext->extradata, FContext->extradata_size))
      FParameterSets.emplace_back(nal.Data, nal.Data + nal.Size);
  }

  void Receive(const TPacketSink& ASink) {
    for (;;) {
      TPacketPtr packet(av_packet_alloc());
      if (!packet)
        Fail("out of memory");
      const int ret = avcodec_receive_packet(FContext, packet.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
        return;
      Check(ret, "Error while encoding");
      if (FCounted) {
        if (packet->pts < 0 || packet->pts >= static_cast<int64_t>(FTimes.size()))
          Fail("the encoder gave a picture it was not given");
        packet->pts = FTimes[packet->pts];
        packet->dts = AV_NOPTS_VALUE;
        packet->duration = 0;
      }
      ASink(std::move(packet));
    }
  }

  const AVCodecParameters* FPar;
  AVRational FTimeBase;
  AVRational FFrameRate;
  TMpeg2Rate FRate;
  // MPEG-2 counts time in pictures of its rate: the pictures' own times are kept here.
  bool FCounted = false;
  std::vector<int64_t> FTimes;
  AVCodecContext* FContext = nullptr;
  std::vector<TBytes> FParameterSets;
  int FPictures = 0;
};

// A packet with other data and the properties of another.
TPacketPtr WithData(const AVPacket* AFrom, const TBytes& AData) {
  TPacketPtr packet(av_packet_alloc());
  if (!packet || av_new_packet(packet.get(), static_cast<int>(AData.size())) < 0)
    Fail("out of memory");
  Check(av_packet_copy_props(packet.get(), AFrom), "av_packet_copy_props");
  std::memcpy(packet->data, AData.data(), AData.size());
  return packet;
}

struct TScanned {
  int64_t Pts;
  int64_t Dts;
  int64_t Duration;
  bool Key;       // decoding can start here
  bool CopyStart; // and a copy can: an IDR picture for H.264 (whose other key frames may leave
                  // references behind), any key frame for HEVC
  // A key frame's recovery point, in frames: decoding from it shows correct pictures only that
  // many frames later (H.264 with intra refresh, as screen recorders and cameras write it,
  // marks its recovery points as key frames). 0 for a picture that is whole by itself.
  int Recovery;
  // Its times were worked out (TMpeg2Times); the engine's reading then gives other times, or
  // none, and the packet is known by its content.
  bool Worked;
  size_t Identity;
};

size_t IdentityOf(const AVPacket* APacket) {
  return std::hash<std::string_view>()(
             std::string_view(reinterpret_cast<const char*>(APacket->data), APacket->size)) ^
         static_cast<size_t>(APacket->size);
}

// MPEG-PS leaves the times of many pictures out, and those the library then guesses may be wrong
// (after a seek above all). A group of pictures read whole gets them back: its pictures are shown
// one a frame in the order of their temporal references, from a time its timed pictures give (or
// the group before, when none of them is timed), and decoded one a frame from the reordering's
// delay before that.
class TMpeg2Times {
public:
  TMpeg2Times(int64_t AFrameTime, int ADelay) : FFrameTime(AFrameTime), FDelay(ADelay) {}
  void Restart() { FNextStart = AV_NOPTS_VALUE; }

  // AGroup starts with a group header when AWhole (else it is the rest of one read into); when
  // one of its pictures has no time, gives them all theirs and returns true. False when they
  // cannot be worked out (or need not be); the group is then left as it is.
  bool Fill(std::vector<TPacketPtr>& AGroup, bool AWhole) {
    bool untimed = false, agree = true;
    int64_t start = AV_NOPTS_VALUE;
    for (const TPacketPtr& p : AGroup) {
      const int reference = Mpeg2TemporalReference(p->data, p->size);
      untimed = untimed || p->pts == AV_NOPTS_VALUE;
      if (p->pts == AV_NOPTS_VALUE || reference < 0)
        continue;
      const int64_t shown = p->pts - reference * FFrameTime;
      if (start == AV_NOPTS_VALUE)
        start = shown;
      else
        agree = agree && std::llabs(shown - start) <= FFrameTime / 2;
    }
    if (start == AV_NOPTS_VALUE && AWhole)
      start = FNextStart;
    FNextStart = start != AV_NOPTS_VALUE && AWhole && agree
                     ? start + static_cast<int64_t>(AGroup.size()) * FFrameTime
                     : AV_NOPTS_VALUE;
    if (!untimed || start == AV_NOPTS_VALUE || !agree)
      return false;
    for (const TPacketPtr& p : AGroup)
      if (Mpeg2TemporalReference(p->data, p->size) < 0)
        return false;
    for (size_t k = 0; k < AGroup.size(); ++k) {
      AVPacket* p = AGroup[k].get();
      p->pts = start + Mpeg2TemporalReference(p->data, p->size) * FFrameTime;
      if (AWhole)
        p->dts = start + (static_cast<int64_t>(k) - FDelay) * FFrameTime;
    }
    return true;
  }

private:
  int64_t FFrameTime;
  int FDelay;
  int64_t FNextStart = AV_NOPTS_VALUE;
};

} // namespace

TSmartCutKind SmartCutKind(AVCodecID AVideoCodec, const std::string& AFormatName,
                           const std::string& AFileName) {
  const AVOutputFormat* format =
      av_guess_format(AFormatName.empty() ? nullptr : AFormatName.c_str(),
                      AFormatName.empty() ? AFileName.c_str() : nullptr, nullptr);
  if (!format)
    return TSmartCutKind::None;
  // These take the codecs, though the query cannot tell for MPEG-TS.
  if (CutsExactly(AVideoCodec, format))
    return TSmartCutKind::Exact;
  if (avformat_query_codec(format, AVideoCodec, FF_COMPLIANCE_NORMAL) != 1)
    return TSmartCutKind::None;
  return TSmartCutKind::KeyFrame;
}

// ---- the cut ----

struct TSmartCut::TImpl {
  TSmartCutSetup Setup;
  TBitstream Source;
  std::vector<TScanned> Plan; // from the first key frame read, up to the end
  std::unordered_map<int64_t, int64_t> Durations;

  // Indexes into Plan; -1 for none.
  int CopyBegin = -1, CopyEnd = -1;
  int HeadLast = -1;     // the last packet the head needs
  int64_t HeadEnd = 0;   // the head's pictures are before this time
  int TailKey = -1;      // the key frame the tail is decoded from
  int64_t TailStart = 0; // the tail's pictures are from this time to the end
  bool HasHead = false, HasTail = false;
  int64_t Delay = 0;         // of decoding times behind presentation times at the copy's start
  int64_t SeekTimestamp = 0; // where the input must be sought to (AV_TIME_BASE) ...
  bool SeekBytes = false;    // ... or its first byte
  bool MadeDts = false;      // the demuxer gave no decoding times; the plan's are made up
  int64_t FrameTime = 1;     // one picture's time, in the stream's time base
  TMpeg2Rate Rate;           // MPEG-2: the source's rate control

  int Index = -1;
  bool HeadDone = false;
  bool Done = false;
  int64_t LastDts = INT64_MIN;
  int64_t Copied = 0;
  std::vector<TPacketPtr> Held; // copied packets waiting for the head
  std::vector<TPacketPtr> HeadPackets;
  std::unique_ptr<TPartDecoder> HeadDecoder, TailDecoder;
  std::unique_ptr<TPartEncoder> HeadEncoder, TailEncoder;
  int HeadPictures = 0, TailPictures = 0;
  int TailPackets = 0; // written so far; the first carries the tail's parameter sets

  void Scan();
  void MakePlan();
  bool Mpeg2() const { return Source.Codec == AV_CODEC_ID_MPEG2VIDEO; }
  // The stream's headers (parameter sets, a sequence header) before a copied key frame.
  void AppendHeaders(TBytes& AOut) const;
  TPartEncoder* NewEncoder() const {
    return new TPartEncoder(Setup.Par, Setup.TimeBase, Setup.FrameRate, Rate);
  }
  bool Leading(int AKey, int AIndex) const {
    return AIndex > AKey && Plan[AIndex].Pts < Plan[AKey].Pts;
  }
  // The recovery point of a key packet in frames (0 when it is whole by itself).
  int RecoveryOf(const AVPacket* APacket) const;
  // How many pictures of the plan (from AFrom on, without those leading AFrom) are shown from
  // AStart up to AEnd: what a part must encode.
  int PicturesBetween(int AFrom, int64_t AStart, int64_t AEnd) const;
  // A part encoded fewer pictures than it holds: its decoding could not start where it did.
  static void CheckPictures(const char* APart, int AEncoded, int AExpected);
  void Emit(TPacketPtr APacket, bool AEncoded, const TSink& ASink);
  TPacketPtr Converted(const AVPacket* APacket, const std::vector<TBytes>* APrefix, bool AEnd);
  // The part decoders take a packet, or null to drain; the pictures of their part are encoded.
  void FeedHead(const AVPacket* APacket);
  void FeedTail(const AVPacket* APacket, const TSink& ASink);
  void Copy(const AVPacket* APacket, const TScanned& APlanned, const TSink& ASink);
  void FinishHead(const TSink& ASink);
  void FinishTail(const TSink& ASink);
  void Finish(const TSink& ASink);
  void WriteTail(TPacketPtr APacket, const TSink& ASink) {
    Emit(Converted(APacket.get(), TailPackets++ == 0 ? &TailEncoder->ParameterSets() : nullptr,
                   false),
         true, ASink);
  }
};

int TSmartCut::TImpl::RecoveryOf(const AVPacket* APacket) const {
  if (Source.Codec != AV_CODEC_ID_H264 || !(APacket->flags & AV_PKT_FLAG_KEY))
    return 0;
  int frames = 0;
  for (const TNal& nal : Source.Split(APacket->data, APacket->size)) {
    if (Source.IsIdr(nal))
      return 0;
    frames = std::max(frames, RecoveryFrameCount(Source, nal));
  }
  return frames;
}

void TSmartCut::TImpl::AppendHeaders(TBytes& AOut) const {
  if (Mpeg2()) {
    for (const TBytes& header : Source.ParameterSets)
      AOut.insert(AOut.end(), header.begin(), header.end());
    return;
  }
  for (const TBytes& set : Source.ParameterSets)
    Source.Append(AOut, set.data(), set.size());
}

int TSmartCut::TImpl::PicturesBetween(int AFrom, int64_t AStart, int64_t AEnd) const {
  int count = 0;
  for (int i = std::max(AFrom, 0); i < static_cast<int>(Plan.size()); ++i)
    if (Plan[i].Pts >= AStart && Plan[i].Pts < AEnd && !Leading(AFrom, i))
      ++count;
  return count;
}

void TSmartCut::TImpl::CheckPictures(const char* APart, int AEncoded, int AExpected) {
  if (AEncoded < AExpected)
    Fail(Format("only %d of the %d pictures %s could be decoded", AEncoded, AExpected, APart));
}

void TSmartCut::TImpl::Scan() {
  AVFormatContext* ic = nullptr;
  Check(avformat_open_input(&ic, Setup.Url.c_str(), Setup.Format, nullptr), Setup.Url.c_str());
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> guard(&ic, avformat_close_input);
  Check(avformat_find_stream_info(ic, nullptr), Setup.Url.c_str());
  if (Setup.StreamIndex >= static_cast<int>(ic->nb_streams) ||
      ic->streams[Setup.StreamIndex]->codecpar->codec_id != Setup.Par->codec_id)
    Fail("the input reads differently the second time");
  // Every stream is read, as the engine reads them: a demuxer may seek elsewhere when some are
  // discarded (Matroska, whose index may only know the first video stream).
  TPacketPtr packet(av_packet_alloc());
  if (!packet)
    Fail("out of memory");
  // The stream's next packet into APacket; false at the end of the input.
  const auto read = [&](AVPacket* APacket) {
    for (;;) {
      av_packet_unref(APacket);
      const int ret = av_read_frame(ic, APacket);
      if (ret == AVERROR_EOF)
        return false;
      Check(ret, Setup.Url.c_str());
      if (APacket->stream_index == Setup.StreamIndex)
        return true;
    }
  };
  // MPEG-2 is read a group of pictures ahead, whose missing times are worked out.
  TMpeg2Times times(FrameTime, Setup.Par->video_delay);
  std::deque<std::pair<TPacketPtr, bool>> ahead; // with whether its times were worked out
  TPacketPtr pending;                            // the first packet of the next group
  const auto restart = [&] {
    times.Restart();
    ahead.clear();
    pending.reset();
  };
  const auto readGroup = [&] {
    std::vector<TPacketPtr> group;
    if (pending)
      group.push_back(std::move(pending));
    for (;;) {
      TPacketPtr p(av_packet_alloc());
      if (!p)
        Fail("out of memory");
      if (!read(p.get()))
        break;
      if (!group.empty() && Mpeg2Holds(p->data, p->size, Mpeg2GroupCode)) {
        pending = std::move(p);
        break;
      }
      group.push_back(std::move(p));
      if (group.size() > 1000)
        Fail("the stream has no groups of pictures");
    }
    const bool whole = !group.empty() && Mpeg2Holds(group[0]->data, group[0]->size, Mpeg2GroupCode);
    const bool worked = times.Fill(group, whole);
    for (TPacketPtr& p : group)
      ahead.emplace_back(std::move(p), worked);
  };
  bool worked = false; // the packet's times were worked out
  // The next packet of the stream; false at the end of the input.
  const auto next = [&] {
    if (!Mpeg2())
      return read(packet.get());
    if (ahead.empty())
      readGroup();
    if (ahead.empty())
      return false;
    packet = std::move(ahead.front().first);
    worked = ahead.front().second;
    ahead.pop_front();
    return true;
  };
  // Some demuxers (MPEG-TS) land after the key frame before the start: go back until the first
  // key frame read is at or before it, or to the input's first byte. A key frame that is only a
  // recovery point must have recovered by the start: its pictures are whole only that many
  // frames on (counted in decoding order, so the reordering's delay is added).
  const auto late = [&](AVFormatContext*) {
    restart();
    while (next())
      if (packet->flags & AV_PKT_FLAG_KEY) {
        const int recovery = RecoveryOf(packet.get());
        const int64_t whole =
            recovery > 0 ? (recovery + Setup.Par->video_delay + 1) * FrameTime : 0;
        return packet->pts == AV_NOPTS_VALUE || packet->pts + Setup.Offset + whole > 0;
      }
    return false;
  };
  TSeekPoint point;
  Check(SeekBackUntilInTime(ic, SeekTimestamp, late, point), "could not seek to the start");
  SeekTimestamp = point.Timestamp;
  SeekBytes = point.Bytes;
  restart();

  // The clip lasts from its first picture, as a trim of decoded pictures counts it: the end moves
  // by the first picture's distance from the start, found among the first packets (the end is
  // checked against the nearest seen so far, which is never nearer than the true one).
  const int64_t length = Setup.End;
  int64_t first = INT64_MAX;
  bool missingDts = false;
  int64_t keyAfterEnd = AV_NOPTS_VALUE;
  while (next()) {
    if (Plan.empty() && !(packet->flags & AV_PKT_FLAG_KEY))
      continue;
    if (packet->pts == AV_NOPTS_VALUE)
      Fail("the stream's packets do not all carry their times");
    if (Mpeg2() && Source.ParameterSets.empty() &&
        Mpeg2Holds(packet->data, packet->size, Mpeg2SequenceHeaderCode))
      Source.ParameterSets.push_back(Mpeg2SequenceHeaders(packet->data, packet->size));
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    bool copyStart = key;
    if (key && Source.Codec == AV_CODEC_ID_H264) {
      copyStart = false;
      for (const TNal& nal : Source.Split(packet->data, packet->size))
        copyStart = copyStart || Source.IsIdr(nal);
    }
    const TScanned s{packet->pts + Setup.Offset,
                     packet->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet->dts + Setup.Offset,
                     packet->duration,
                     key,
                     copyStart,
                     RecoveryOf(packet.get()),
                     worked,
                     worked ? IdentityOf(packet.get()) : 0};
    missingDts = missingDts || s.Dts == AV_NOPTS_VALUE;
    if (s.Pts >= 0 && s.Pts < first) {
      first = s.Pts;
      if (length != INT64_MAX)
        Setup.End = length + first;
    }
    // Every picture shown before the end is decoded before this one: it is decoded at or after
    // the end, or it follows a key frame after the end and is shown after that.
    if (Setup.End != INT64_MAX && ((!missingDts && s.Dts >= Setup.End) ||
                                   (keyAfterEnd != AV_NOPTS_VALUE && s.Pts > keyAfterEnd)))
      break;
    if (key && s.Pts >= Setup.End && keyAfterEnd == AV_NOPTS_VALUE)
      keyAfterEnd = s.Pts;
    Plan.push_back(s);
    Durations[s.Pts] = s.Duration;
  }
  if (Plan.empty())
    Fail("no picture of the stream is in the clip");
  if (Mpeg2() && Source.ParameterSets.empty())
    Fail("the stream has no sequence header");
  if (missingDts) {
    // Decoding times as the pictures' times in order, as far behind as the reordering needs.
    std::vector<int64_t> sorted;
    for (const TScanned& s : Plan)
      sorted.push_back(s.Pts);
    std::sort(sorted.begin(), sorted.end());
    int64_t behind = 0;
    for (size_t i = 0; i < Plan.size(); ++i)
      behind = std::max(behind, sorted[i] - Plan[i].Pts);
    for (size_t i = 0; i < Plan.size(); ++i)
      Plan[i].Dts = sorted[i] - behind;
    MadeDts = true;
  }
}

void TSmartCut::TImpl::MakePlan() {
  const int n = static_cast<int>(Plan.size());
  const int64_t end = Setup.End;
  for (int i = 0; i < n && CopyBegin < 0; ++i)
    if (Plan[i].CopyStart && Plan[i].Pts >= 0 && Plan[i].Pts < end)
      CopyBegin = i;
  // The smallest time of the pictures from each packet on.
  std::vector<int64_t> laterMin(n + 1, INT64_MAX);
  for (int i = n - 1; i >= 0; --i)
    laterMin[i] = std::min(laterMin[i + 1], Plan[i].Pts);
  if (CopyBegin >= 0) {
    int64_t copiedMax = INT64_MIN;
    for (int j = CopyBegin + 1; j <= n; ++j) {
      if (!Leading(CopyBegin, j - 1))
        copiedMax = std::max(copiedMax, Plan[j - 1].Pts);
      if (copiedMax < laterMin[j] && copiedMax < end)
        CopyEnd = j;
    }
    if (CopyEnd < 0)
      CopyBegin = -1;
  }
  if (CopyBegin >= 0) {
    HeadEnd = Plan[CopyBegin].Pts;
    HeadLast = CopyBegin - 1;
    for (int i = CopyBegin + 1; i < n; ++i)
      if (Leading(CopyBegin, i))
        HeadLast = i;
    Delay = std::max<int64_t>(0, Plan[CopyBegin].Pts - Plan[CopyBegin].Dts);
    TailStart = laterMin[CopyEnd];
    HasTail = TailStart < end;
    // The tail decodes from a key frame that is whole by itself (the copy's first one is).
    for (int i = CopyBegin; i < CopyEnd; ++i)
      if (Plan[i].Key && Plan[i].Recovery == 0)
        TailKey = i;
  } else {
    HeadEnd = end;
    HeadLast = n - 1;
  }
  for (int i = 0; i <= HeadLast; ++i)
    if (Plan[i].Pts >= 0 && Plan[i].Pts < HeadEnd && !Leading(0, i))
      HasHead = true;
  if (!HasHead)
    HeadDone = true;
  if (HasHead) {
    HeadDecoder = std::make_unique<TPartDecoder>(Setup.Par, Setup.TimeBase);
    HeadEncoder.reset(NewEncoder());
  }
  if (HasTail) {
    TailDecoder = std::make_unique<TPartDecoder>(Setup.Par, Setup.TimeBase);
    TailEncoder.reset(NewEncoder());
  }
}

// An encoded packet in the source's way of writing NAL units, with parameter sets before it and
// an end-of-sequence unit after it when asked.
TPacketPtr TSmartCut::TImpl::Converted(const AVPacket* APacket, const std::vector<TBytes>* APrefix,
                                       bool AEnd) {
  TBytes data;
  if (Mpeg2()) {
    // The encoder writes the stream's way, with its sequence headers.
    data.assign(APacket->data, APacket->data + APacket->size);
    if (AEnd)
      AppendMpeg2SequenceEnd(data);
  } else {
    if (APrefix)
      for (const TBytes& set : *APrefix)
        Source.Append(data, set.data(), set.size());
    for (const TNal& nal : SplitAnnexB(APacket->data, APacket->size))
      Source.Append(data, nal.Data, nal.Size);
    if (AEnd)
      Source.AppendEndOfSequence(data);
  }
  TPacketPtr packet = WithData(APacket, data);
  if (const auto it = Durations.find(packet->pts); it != Durations.end() && it->second > 0)
    packet->duration = it->second;
  return packet;
}

void TSmartCut::TImpl::Emit(TPacketPtr APacket, bool AEncoded, const TSink& ASink) {
  if (AEncoded)
    APacket->dts = std::max(APacket->pts - Delay, LastDts == INT64_MIN ? INT64_MIN : LastDts + 1);
  else
    ++Copied;
  LastDts = APacket->dts;
  ASink(APacket.get());
}

void TSmartCut::TImpl::FeedHead(const AVPacket* APacket) {
  HeadDecoder->Send(APacket, [&](AVFrame* AFrame) {
    if (AFrame->pts >= 0 && AFrame->pts < HeadEnd)
      HeadEncoder->Encode(AFrame,
                          [&](TPacketPtr APacket) { HeadPackets.push_back(std::move(APacket)); });
  });
}

void TSmartCut::TImpl::FeedTail(const AVPacket* APacket, const TSink& ASink) {
  TailDecoder->Send(APacket, [&](AVFrame* AFrame) {
    if (AFrame->pts >= TailStart && AFrame->pts < Setup.End)
      TailEncoder->Encode(AFrame,
                          [&](TPacketPtr APacket) { WriteTail(std::move(APacket), ASink); });
  });
}

void TSmartCut::TImpl::Copy(const AVPacket* APacket, const TScanned& APlanned, const TSink& ASink) {
  TPacketPtr packet;
  if (Index == CopyBegin && HasHead) {
    // The source's parameter sets (sequence header) again, after the head's.
    bool carries = false;
    if (Mpeg2())
      carries = Mpeg2Holds(APacket->data, APacket->size, Mpeg2SequenceHeaderCode);
    else
      for (const TNal& nal : Source.Split(APacket->data, APacket->size))
        carries = carries || Source.IsParameterSet(nal);
    TBytes data;
    if (!carries)
      AppendHeaders(data);
    data.insert(data.end(), APacket->data, APacket->data + APacket->size);
    packet = WithData(APacket, data);
  } else {
    packet.reset(av_packet_clone(APacket));
    if (!packet)
      Fail("out of memory");
  }
  packet->dts = APlanned.Dts;
  if (HeadDone)
    Emit(std::move(packet), false, ASink);
  else
    Held.push_back(std::move(packet));
}

void TSmartCut::TImpl::FinishHead(const TSink& ASink) {
  FeedHead(nullptr);
  HeadEncoder->Flush([&](TPacketPtr APacket) { HeadPackets.push_back(std::move(APacket)); });
  HeadPictures = HeadEncoder->Pictures();
  CheckPictures("before the first copied key frame", HeadPictures, PicturesBetween(0, 0, HeadEnd));
  for (size_t i = 0; i < HeadPackets.size(); ++i) {
    const bool last = i + 1 == HeadPackets.size();
    Emit(Converted(HeadPackets[i].get(), i == 0 ? &HeadEncoder->ParameterSets() : nullptr,
                   last && CopyBegin >= 0),
         true, ASink);
  }
  HeadPackets.clear();
  HeadDecoder.reset();
  HeadEncoder.reset();
  HeadDone = true;
  for (TPacketPtr& packet : Held)
    Emit(std::move(packet), false, ASink);
  Held.clear();
}

void TSmartCut::TImpl::FinishTail(const TSink& ASink) {
  FeedTail(nullptr, ASink);
  TailEncoder->Flush([&](TPacketPtr APacket) { WriteTail(std::move(APacket), ASink); });
  TailPictures = TailEncoder->Pictures();
  CheckPictures("at the end of the clip", TailPictures,
                PicturesBetween(TailKey, TailStart, Setup.End));
  TailDecoder.reset();
  TailEncoder.reset();
}

void TSmartCut::TImpl::Finish(const TSink& ASink) {
  if (!HeadDone)
    FinishHead(ASink);
  if (HasTail)
    FinishTail(ASink);
  Done = true;
}

TSmartCut::TSmartCut(const TSmartCutSetup& ASetup) : FImpl(std::make_unique<TImpl>()) {
  TImpl& d = *FImpl;
  d.Setup = ASetup;
  const AVCodecParameters* par = ASetup.Par;
  if (par->codec_id == AV_CODEC_ID_MPEG2VIDEO) {
    // The stream's header, when the demuxer found one, is its sequence header; its rate control
    // is what the encoded parts keep to.
    d.Source.Codec = par->codec_id;
    if (par->extradata_size > 0 &&
        Mpeg2Holds(par->extradata, par->extradata_size, Mpeg2SequenceHeaderCode))
      d.Source.ParameterSets.push_back(
          Mpeg2SequenceHeaders(par->extradata, static_cast<size_t>(par->extradata_size)));
    if (!d.Source.ParameterSets.empty())
      ReadMpeg2Rate(d.Source.ParameterSets[0].data(), d.Source.ParameterSets[0].size(), d.Rate);
  } else if (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) {
    d.Source = ReadHeader(par->codec_id, par->extradata, par->extradata_size);
  } else {
    Fail(Format("%s pictures cannot be encoded again", avcodec_get_name(par->codec_id)));
  }
  const AVRational frame = ASetup.FrameRate.num > 0 && ASetup.FrameRate.den > 0
                               ? av_inv_q(ASetup.FrameRate)
                               : AVRational{1, 25};
  d.FrameTime = std::max<int64_t>(1, av_rescale_q(1, frame, ASetup.TimeBase));
  d.SeekTimestamp = ASetup.SeekTimestamp;
  d.Scan();
  if (d.Mpeg2() && d.Rate.BitRate == 0 && d.Rate.BufferSize == 0)
    ReadMpeg2Rate(d.Source.ParameterSets[0].data(), d.Source.ParameterSets[0].size(), d.Rate);
  d.MakePlan();
}

TSmartCut::~TSmartCut() = default;

bool TSmartCut::Packet(const AVPacket* APacket, const TSink& ASink) {
  TImpl& d = *FImpl;
  if (d.Done)
    return true;
  if (!APacket) {
    d.Finish(ASink);
    return true;
  }
  // The input may have been sought earlier than the scan (another stream's cut needed an earlier
  // key frame): what comes before the plan's first packet is not the clip's.
  // Packets whose times the scan worked out (MPEG-2 in MPEG-PS) are known by their place in the
  // input and get the plan's times.
  const auto same = [&](const TScanned& APlanned) {
    if (APlanned.Worked)
      return IdentityOf(APacket) == APlanned.Identity;
    return APacket->pts == APlanned.Pts && (d.MadeDts || APacket->dts == APlanned.Dts);
  };
  if (d.Index < 0 && (!(APacket->flags & AV_PKT_FLAG_KEY) || !same(d.Plan.front())))
    return false;
  const int i = ++d.Index;
  const TScanned& planned = d.Plan[i];
  if (!same(planned))
    Fail(Format("the packets read differ from those scanned (packet %d)", i));
  TPacketPtr retimed;
  if (planned.Worked) {
    retimed.reset(av_packet_clone(APacket));
    if (!retimed)
      Fail("out of memory");
    retimed->pts = planned.Pts;
    retimed->dts = planned.Dts;
    APacket = retimed.get();
  }

  if (d.HeadDecoder && i <= d.HeadLast && !d.Leading(0, i))
    d.FeedHead(APacket);
  if (!d.HeadDone && i == d.HeadLast)
    d.FinishHead(ASink);
  if (d.CopyBegin >= 0 && i >= d.CopyBegin && i < d.CopyEnd && !d.Leading(d.CopyBegin, i))
    d.Copy(APacket, planned, ASink);
  if (d.TailDecoder && i >= d.TailKey && !d.Leading(d.TailKey, i))
    d.FeedTail(APacket, ASink);
  // Nothing after the plan's last packet belongs to the clip.
  if (i + 1 == static_cast<int>(d.Plan.size()))
    d.Finish(ASink);
  return d.Done;
}

bool TSmartCut::SeekElsewhere(int64_t& ATimestamp, bool& ABytes) const {
  ATimestamp = FImpl->SeekTimestamp;
  ABytes = FImpl->SeekBytes;
  return ABytes || ATimestamp != FImpl->Setup.SeekTimestamp;
}

std::string TSmartCut::Summary() const {
  const TImpl& d = *FImpl;
  return Format("%d pictures encoded at the start, %lld packets copied, %d pictures encoded at "
                "the end",
                d.HeadPictures, static_cast<long long>(d.Copied), d.TailPictures);
}

// ---- the engine's side ----

void TCustomFFmpeg::SetSmartCut(int AOutputFileIndex, bool AValue) {
  if (AOutputFileIndex >= 0 && AOutputFileIndex < nb_output_files())
    Foutput_files[AOutputFileIndex]->smart_cut = AValue;
}

void TCustomFFmpeg::init_smart_cut(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index].get();
  if (!of->smart_cut || !ost->stream_copy || ost->source_index < 0 ||
      ost->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
    return;
  TInputStream* ist = Finput_streams[ost->source_index].get();
  TInputFile* f = Finput_files[ist->file_index].get();
  // A clip of no length has no picture to cut: an output without them is no cut.
  if (f->recording_time == 0 || of->recording_time == 0)
    throw FFmpegException(Format("Smart cut of stream #%d:%d: the clip is empty (its length is 0)",
                                 ost->file_index, ost->index));
  // Without a start the copy starts where the input does.
  if (f->start_time == AV_NOPTS_VALUE)
    return;
  const AVCodecID codec = ist->st->codecpar->codec_id;
  const char* format = of->ctx->oformat->name;
  const std::string url = f->ctx->url ? f->ctx->url : "";
  std::string reason;
  if (SmartCutKind(codec, format) != TSmartCutKind::Exact)
    reason = Format("%s cannot be cut to the picture in %s", avcodec_get_name(codec), format);
  else if (Fcopy_ts || of->start_time != AV_NOPTS_VALUE)
    reason = "the cut needs the input's -ss without -copyts and without an output -ss";
  else if ((f->ctx->flags & AVFMT_FLAG_CUSTOM_IO) || url.empty() || url.rfind("pipe:", 0) == 0)
    reason = "the input cannot be read twice";
  if (reason.empty()) {
    TSmartCutSetup setup;
    setup.Url = url;
    setup.Format = f->ctx->iformat;
    setup.StreamIndex = ist->st->index;
    setup.TimeBase = ist->st->time_base;
    setup.Par = ist->st->codecpar;
    setup.FrameRate = ist->framerate.num ? ist->framerate : ist->st->avg_frame_rate;
    setup.SeekTimestamp = StartSeekTimestamp(f->ctx, f->input_ts_offset - f->ts_offset);
    setup.Offset = av_rescale_q(f->ts_offset, AV_TIME_BASE_Q, ist->st->time_base);
    int64_t end = f->recording_time;
    if (of->recording_time != INT64_MAX)
      end = std::min(end, of->recording_time);
    if (end != INT64_MAX)
      setup.End = av_rescale_q_rnd(end, AV_TIME_BASE_Q, ist->st->time_base,
                                   static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
    try {
      ost->smart_cut = std::make_unique<TSmartCut>(setup);
      // The input must start earlier to hold the key frame before the start; with several
      // streams cut, as early as the earliest needs.
      int64_t timestamp = 0;
      bool bytes = false;
      if (ost->smart_cut->SeekElsewhere(timestamp, bytes) &&
          (!f->smart_cut_sought ||
           (!f->smart_cut_seek_bytes && (bytes || timestamp < f->smart_cut_seek_timestamp)))) {
        Check(SeekInput(f->ctx, TSeekPoint{timestamp, bytes}), "could not seek to the start");
        f->smart_cut_sought = true;
        f->smart_cut_seek_timestamp = timestamp;
        f->smart_cut_seek_bytes = bytes;
      }
    } catch (const std::exception& e) {
      ost->smart_cut.reset();
      reason = e.what();
    }
  }
  if (reason.empty()) {
    of->smart_cut_exact = true;
    // The head and the tail carry parameter sets of their own in the stream, which the sample
    // entries avc1 and hvc1 forbid (all of them in the entry); avc3 and hev1 allow them.
    if (std::strcmp(format, "mp4") == 0 || std::strcmp(format, "mov") == 0)
      ost->st->codecpar->codec_tag =
          codec == AV_CODEC_ID_H264 ? MKTAG('a', 'v', 'c', '3') : MKTAG('h', 'e', 'v', '1');
    GlobalLogger()->Log(this, llInfo, "Smart cut of stream #%d:%d: exact to the picture.",
                        ost->file_index, ost->index);
    return;
  }
  GlobalLogger()->Log(this, llWarning,
                      "Smart cut of stream #%d:%d: %s; the copy starts at the key frame before "
                      "the start.",
                      ost->file_index, ost->index, reason.c_str());
}

void TCustomFFmpeg::smart_cut_packet(TInputStream* ist, TOutputStream* ost, const AVPacket* pkt) {
  bool done = false;
  try {
    done =
        ost->smart_cut->Packet(pkt, [&](AVPacket* APacket) { copy_packet_out(ist, ost, APacket); });
  } catch (const std::runtime_error& e) {
    RaiseFatalFmt("Smart cut of stream #%d:%d: %s", ost->file_index, ost->index, e.what());
  }
  if (!done || ost->finished)
    return;
  GlobalLogger()->Log(this, llInfo, "Smart cut of stream #%d:%d: %s.", ost->file_index, ost->index,
                      ost->smart_cut->Summary().c_str());
  if (!pkt)
    flush_stream_copy(ost);
  close_output_stream(ost);
}
