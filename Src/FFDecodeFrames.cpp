#include "FFDecode.h"

#include "FFLoad.h"
#include "FFLog.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char* PictureTypeText(int AType) {
  switch (AType) {
  case 1:
    return "Intra";
  case 2:
    return "Predicted";
  case 3:
    return "Bi-dir predicted";
  case 4:
    return "S(GMC)-VOP MPEG4";
  case 5:
    return "Switching Intra";
  case 6:
    return "Switching Predicted";
  case 7:
    return "BI type";
  default:
    return "Unknown";
  }
}

// Owns the link lists of one graph description while it is parsed.
struct TFilterInOut {
  AVFilterInOut* Outputs = avfilter_inout_alloc();
  AVFilterInOut* Inputs = avfilter_inout_alloc();
  ~TFilterInOut() {
    avfilter_inout_free(&Outputs);
    avfilter_inout_free(&Inputs);
  }
};

} // namespace

TVAVavuvur::TVAVavuvur() : FFormatConv(std::make_unique<TFormatConverter>()), FAudio(this) {}

TVAVavuvur::~TVAVavuvur() {
  TVAVavuvur::CloseFile();
}

AVCodecContext* TVAVavuvur::StreamCodecContext(int AIndex) const {
  if (FVideoCodec && FVideoCodecStream == AIndex)
    return FVideoCodec.get();
  if (FAudio.Codec() && FAudio.CodecStream() == AIndex)
    return FAudio.Codec();
  return nullptr;
}

void TVAVavuvur::ScalerFlagsChanged(uint32_t AFlags) {
  FFormatConv->Setsws_flags(static_cast<int>(AFlags));
}

// The reader drops its block and resampler itself; the virtual FreeResampler still runs, so that a
// derived decoder learns of it.
void TVAVavuvur::SetDesireAudioChannels(int32_t AValue) {
  if (AValue == FAudio.DesireChannels())
    return;
  FAudio.SetDesireChannels(AValue);
  FreeResampler();
}

void TVAVavuvur::SetDesireAudioSampleRate(int32_t AValue) {
  if (AValue == FAudio.DesireSampleRate())
    return;
  FAudio.SetDesireSampleRate(AValue);
  FreeResampler();
}

void TVAVavuvur::FreeResampler() {
  FAudio.FreeResampler();
}

void TVAVavuvur::CloseFile() {
  FSeekIndex = FDesireVideoIndex = FDesireAudioIndex = -1;
  FFrameRate = AVRational{0, 0};
  FEOF = FEOFpkt = false;
  ResetPicture();
  FLastPTS = AV_NOPTS_VALUE;
  FreeResampler();
  FVideoCodec.reset();
  FVideoCodecStream = -1;
  FVideoPending = FVideoDraining = false;
  ForgetSentPackets();
  SetKeyFrameInterval(0);
  FLookBack = FirstLookBack;
  FAudio.Close();
  ForgetKeyFrames();
  FFirstPacket = TPacketMark();
  // The next file is read from its start, as a plain decode reads it.
  FUntouched = FLearnFirst = true;
  FRunStart = rsFileStart;
  FRunClean = true;
  FAwaitKey = false;
  FExpectFirst = FRunKey = TPacketMark();
  TCustomDecoder::CloseFile();
}

// ---- resetting ----

void TVAVavuvur::ResetPicture() {
  if (FPicture.PTS != AV_NOPTS_VALUE)
    FLastPTS = FPicture.PTS;
  FPicture = TFrameInfo();
  if (FPictureFrame)
    av_frame_unref(FPictureFrame.get());
  Flast_vfilters.clear();
  FreeFilterGraph();
  // Every reset goes with a seek or a new stream: what the decoder gives out next is not the
  // continuation of what is cached, and its first pictures may be ones that cannot be decoded.
  FCache.Drop();
  FRunClean = false;
}

// ---- stream selection and codecs ----

bool TVAVavuvur::CheckHandle() {
  if (!CheckFileLoaded())
    return false;
  if (!FOwnHandle) {
    Fail(llWarning, "file cannot be seeked, handle is readonly.");
    throw Exception("file cannot be seeked, handle is readonly.");
  }
  return true;
}

bool TVAVavuvur::IsImage2() {
  return strcasecmp(FFileHandle->iformat->name, "image2") == 0;
}

bool TVAVavuvur::CheckSeekable() {
  if (!CheckHandle())
    return false;
  if (IsImage2()) {
    Fail(llInfo, "\"image2\" format cannot to be seeked.");
    return false;
  }
  return true;
}

int TVAVavuvur::SelectVideoStream(int AStreamIndex) {
  if (!CheckHandle())
    return -1;
  const int index =
      CheckStreamIndex(AStreamIndex < 0 ? FDesireVideoIndex : AStreamIndex, AVMEDIA_TYPE_VIDEO);
  if (index < 0)
    return -1;
  if (index != FDesireVideoIndex) {
    ResetPicture();
    // Before anything was read the new stream starts with the file; otherwise its decoder starts
    // wherever the input is.
    FRunStart = FUntouched ? rsFileStart : rsAnywhere;
    FRunClean = FLearnFirst = FUntouched;
    FFirstPacket = TPacketMark();
    SetKeyFrameInterval(0);
    const AVStream* st = FFileHandle->streams[index];
    if (st->avg_frame_rate.num && st->avg_frame_rate.den) {
      FFrameRate = st->avg_frame_rate;
    } else {
      // The codec's own rate is known once its decoder has been opened.
      AVRational codecRate{0, 0};
      int ticks = 1;
      if (const AVCodecContext* codec = StreamCodecContext(index)) {
        codecRate = codec->framerate;
        ticks = codec->ticks_per_frame;
      }
      if (codecRate.den == st->r_frame_rate.den &&
          static_cast<int64_t>(st->r_frame_rate.num) * ticks == codecRate.num) {
        FFrameRate = codecRate;
      } else {
        if (codecRate.den)
          GlobalLogger()->Log(this, llInfo,
                              "Seems stream %d codec frame rate differs from container frame "
                              "rate: %2.2f (%d/%d) -> %2.2f (%d/%d)",
                              index, av_q2d(codecRate), codecRate.num, codecRate.den,
                              av_q2d(st->r_frame_rate), st->r_frame_rate.num, st->r_frame_rate.den);
        FFrameRate = st->r_frame_rate;
      }
    }
  }
  FDesireVideoIndex = FSeekIndex = index;
  return index;
}

int TVAVavuvur::SelectAudioStream(int AStreamIndex) {
  if (!CheckHandle())
    return -1;
  const int index =
      CheckStreamIndex(AStreamIndex < 0 ? FDesireAudioIndex : AStreamIndex, AVMEDIA_TYPE_AUDIO);
  if (index < 0)
    return -1;
  if (index != FDesireAudioIndex) {
    FAudio.ResetWaveInfo();
    FreeResampler();
  }
  FDesireAudioIndex = FSeekIndex = index;
  return index;
}

bool TVAVavuvur::OpenCodec(int AIndex, bool AVideo) {
  AVStream* st = FFileHandle->streams[AIndex];
  const AVCodecParameters* par = st->codecpar;
  if (AVideo && (par->width == 0 || par->height == 0)) {
    Fail(llError, "frame size of codec is invalid.");
    return false;
  }
  if (AVideo ? FVideoCodec && FVideoCodecStream == AIndex
             : FAudio.Codec() && FAudio.CodecStream() == AIndex)
    return true;
  if (AVideo) {
    FVideoCodec.reset();
    FVideoCodecStream = -1;
    FVideoPending = FVideoDraining = false;
    ForgetSentPackets();
  } else {
    FAudio.SetCodec(nullptr, -1);
  }

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    Fail(llError, Format("Unsupported codec (id=%d) for input file stream #%d",
                         static_cast<int>(par->codec_id), AIndex));
    return false;
  }
  TCodecContextPtr c(avcodec_alloc_context3(codec));
  if (!c || avcodec_parameters_to_context(c.get(), par) < 0) {
    Fail(llError, Format("Error while opening codec for input file stream #%d", AIndex));
    return false;
  }
  c->pkt_timebase = st->time_base;
  // Frame threads keep the pictures and the packet DTS that completes each of them exactly as a
  // single thread would, so the choice of picture times does not depend on them.
  c->thread_count = 0;
  TAVDictionary opts =
      filter_codec_opts(FOptions.codec_opts().get(), par->codec_id, FFileHandle, st, codec);
  if (avcodec_open2(c.get(), codec, opts.ref()) < 0) {
    Fail(llError, Format("Error while opening codec for input file stream #%d", AIndex));
    return false;
  }
  if (AVideo) {
    FVideoCodec = std::move(c);
    FVideoCodecStream = AIndex;
  } else {
    FAudio.SetCodec(std::move(c), AIndex);
  }
  return true;
}

int64_t TVAVavuvur::FrameDuration() const {
  if (FFrameRate.num && FFrameRate.den)
    return static_cast<int64_t>(AV_TIME_BASE) * FFrameRate.den / FFrameRate.num;
  return 40000;
}

// ---- seeking ----

bool TVAVavuvur::SeeksByBytes() const {
  const AVFormatContext* ic = FFileHandle;
  return ic && ic->pb && (ic->pb->seekable & AVIO_SEEKABLE_NORMAL) && !ic->iformat->read_seek &&
         !ic->iformat->read_seek2 && !(ic->iformat->flags & AVFMT_NO_BYTE_SEEK);
}

void TVAVavuvur::PrepareSeek() {
  if (FVideoCodec)
    avcodec_flush_buffers(FVideoCodec.get());
  FAudio.FlushCodec();
  FVideoPending = FVideoDraining = false;
  ForgetSentPackets();
  StopSkipping();
  FCache.SetAdmitFrom(AV_NOPTS_VALUE);
  FEOF = FEOFpkt = false;
  ResetPicture();
  FAudio.ResetWaveInfo();
  FUntouched = false;
  FRunStart = rsAnywhere;
  FLearnFirst = false;
  FFirstAfterSeek = true;
  FAwaitKey = false;
  FDroppedPackets = 0;
  FRunLatest = AV_NOPTS_VALUE;
  FRunTooLate = false;
  FExpectFirst = FRunKey = TPacketMark();
  FLastKeyPTS = AV_NOPTS_VALUE;
}

int TVAVavuvur::SeekInput(int64_t ATarget, int AFlags) {
  AVFormatContext* ic = FFileHandle;
  TouchLastRead();
  if (ic->iformat->read_seek2)
    return avformat_seek_file(ic, FSeekIndex, INT64_MIN, ATarget, INT64_MAX, AFlags);
  return av_seek_frame(ic, FSeekIndex, ATarget, AFlags);
}

bool TVAVavuvur::Seek(int64_t APTS, TSeekFlags ASeekFlags) {
  if (!CheckSeekable())
    return false;
  AVFormatContext* ic = FFileHandle;
  const std::string cls(ClassName());
  if (ic->pb)
    GlobalLogger()->Log(this, llDebug, "%s.%s: current position %" PRId64 " bytes", cls.c_str(),
                        "Seek()", avio_tell(ic->pb));

  const bool byTime = !(ASeekFlags & SeekFlags({sfByte}));
  const bool videoSeek =
      FSeekIndex >= 0 && ic->streams[FSeekIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  // The library's time seek in a container that seeks by bytes can land after the first key
  // frame even when asked for the start; the start itself is a byte position.
  if (byTime && !(ASeekFlags & SeekFlags({sfAny})) && APTS <= 0 && videoSeek && SeeksByBytes()) {
    const bool result = SeekToFileStart();
    if (ic->pb)
      GlobalLogger()->Log(this, llDebug, "%s.%s: seek to position %" PRId64 " bytes", cls.c_str(),
                          "Seek()", avio_tell(ic->pb));
    return result;
  }

  int64_t target = APTS;
  if (APTS == 0 && FFrameRate.den != 0 && videoSeek)
    target = -(FrameDuration() / 2); // half a frame early, so the first picture is found
  if (byTime) {
    if (FSeekIndex >= 0) {
      const AVStream* st = ic->streams[FSeekIndex];
      target = av_rescale_q(target, AV_TIME_BASE_Q, st->time_base);
      if (st->start_time != AV_NOPTS_VALUE)
        target += st->start_time;
    } else if (ic->start_time != AV_NOPTS_VALUE) {
      target += ic->start_time;
    }
  }

  PrepareSeek();
  int ret = SeekInput(target, ASeekFlags);
  if (ret < 0)
    ret = SeekInput(target, ASeekFlags ^ AVSEEK_FLAG_BACKWARD);
  // Pictures before the first key packet cannot be decoded as a plain decode shows them; they are
  // dropped unless any packet was asked for.
  if (!(ASeekFlags & SeekFlags({sfAny}))) {
    FRunStart = rsKeyPacket;
    FAwaitKey = true;
  }

  bool result = true;
  if (ret < 0) {
    if (ASeekFlags & SeekFlags({sfByte}))
      Fail(llError, Format("%s.%s: could not seek to position %" PRId64 " bytes", cls.c_str(),
                           "Seek()", APTS));
    else
      Fail(llError, Format("%s.%s: could not seek to position %0.3f seconds", cls.c_str(), "Seek()",
                           APTS / 1000000.0));
    result = false;
  }
  if (ic->pb)
    GlobalLogger()->Log(this, llDebug, "%s.%s: seek to position %" PRId64 " bytes", cls.c_str(),
                        "Seek()", avio_tell(ic->pb));
  return result;
}

bool TVAVavuvur::SeekToFileStart() {
  const bool untouched = FUntouched;
  PrepareSeek();
  FRunStart = rsFileStart;
  FRunClean = true;
  if (untouched) {
    // Nothing was read yet: the input is where opening left it.
    FUntouched = FLearnFirst = true;
    FFirstAfterSeek = false;
    return true;
  }
  // The file's first video packet, when known, proves the input is back at the start.
  FExpectFirst = FFirstPacket;
  if (SeeksByBytes() && SeekInput(0, AVSEEK_FLAG_BYTE) >= 0) {
    FLearnFirst = !FFirstPacket.Known();
    return true;
  }
  // Containers with an index of their own find their start by time.
  const AVStream* st = FFileHandle->streams[FSeekIndex];
  int64_t target = av_rescale_q(-FrameDuration(), AV_TIME_BASE_Q, st->time_base);
  if (st->start_time != AV_NOPTS_VALUE)
    target += st->start_time;
  if (SeekInput(target, AVSEEK_FLAG_BACKWARD) >= 0 || SeekInput(target, 0) >= 0)
    return true;
  Fail(llError, Format("%s.%s: could not seek to the start of the file",
                       std::string(ClassName()).c_str(), "Seek()"));
  return false;
}

bool TVAVavuvur::SeekToKeyPacket(int64_t APTS, const TKeyFrameEntry& AEntry) {
  PrepareSeek();
  if (SeekInput(AEntry.Pos, AVSEEK_FLAG_BYTE) < 0)
    return false;
  FRunStart = rsKeyPacket;
  FAwaitKey = true;
  FExpectFirst.pts = APTS;
  FExpectFirst.pos = AEntry.Pos;
  return true;
}

void TVAVavuvur::ForgetKeyFrames() {
  FKeyFrames.clear();
  FKeyFramesStream = -1;
  FLastKeyPTS = AV_NOPTS_VALUE;
}

std::map<int64_t, TVAVavuvur::TKeyFrameEntry>::const_iterator
TVAVavuvur::KnownKeyFrameFor(int64_t APTS) const {
  if (FKeyFrames.empty() || FKeyFramesStream != FDesireVideoIndex)
    return FKeyFrames.end();
  const AVStream* st = FFileHandle->streams[FDesireVideoIndex];
  int64_t target = av_rescale_q(APTS, AV_TIME_BASE_Q, st->time_base);
  if (st->start_time != AV_NOPTS_VALUE)
    target += st->start_time;
  auto at = FKeyFrames.upper_bound(target);
  if (at == FKeyFrames.begin())
    return FKeyFrames.end();
  --at;
  // The key packet right before the target is known when the next one was read after it;
  // otherwise one within the longest distance between key frames seen (or the encoders' usual
  // 250 pictures) will do.
  if (at->second.Next != AV_NOPTS_VALUE)
    return at->second.Next > target ? at : FKeyFrames.end();
  const int64_t interval =
      av_rescale_q((FKeyFrameInterval > 0 ? FKeyFrameInterval : 250) * FrameDuration(),
                   AV_TIME_BASE_Q, st->time_base);
  return target - at->first <= interval ? at : FKeyFrames.end();
}

int TVAVavuvur::AdmitVideoPacket(AVPacket* APacket) {
  if (APacket->size == 0) {
    // The end of the input: nothing follows the last key packet read.
    if (FLastKeyPTS != AV_NOPTS_VALUE) {
      const auto last = FKeyFrames.find(FLastKeyPTS);
      if (last != FKeyFrames.end())
        last->second.Next = INT64_MAX;
    }
    return 1;
  }
  const TPacketMark mark{APacket->pts, APacket->dts, APacket->pos};
  const bool key = APacket->flags & AV_PKT_FLAG_KEY;
  if (FExpectFirst.Known()) {
    const TPacketMark want = FExpectFirst;
    FExpectFirst = TPacketMark();
    auto differ = [](int64_t A, int64_t B, int64_t ANone) {
      return A != ANone && B != ANone && A != B;
    };
    // Not by DTS: the library may derive it after a seek (see below).
    if (differ(want.pos, mark.pos, -1) || differ(want.pts, mark.pts, AV_NOPTS_VALUE)) {
      Fail(llInfo, Format("%s.%s: the input is not where the seek was to go (position %" PRId64
                          " instead of %" PRId64 ")",
                          std::string(ClassName()).c_str(), "Seek()", mark.pos, want.pos));
      return -1;
    }
  }
  if (FLearnFirst) {
    FLearnFirst = false;
    FFirstPacket = mark;
  }
  if (FAwaitKey) {
    if (!key) {
      // A stream whose key packets are not marked would be dropped to its end.
      if (++FDroppedPackets > std::max(1000, 2 * FKeyFrameInterval)) {
        Fail(llInfo, Format("%s.%s: no key frame within %d packets after the seek",
                            std::string(ClassName()).c_str(), "Decode()", FDroppedPackets - 1));
        return -1;
      }
      return 0;
    }
    FAwaitKey = false;
    FRunKey = mark;
    // In MPEG-TS and the like the key picture comes out no earlier than its packet's DTS (which is
    // stored there, not derived): a key packet after the latest time the run may begin is not
    // worth decoding.
    if (FRunLatest != AV_NOPTS_VALUE && mark.dts != AV_NOPTS_VALUE && mark.dts > FRunLatest &&
        SeeksByBytes()) {
      FRunTooLate = true;
      return -1;
    }
  }
  if (FFirstAfterSeek) {
    FFirstAfterSeek = false;
    // Containers that store no decoding times (Matroska) leave them to the library, which derives
    // them from the presentation times of the packets before: right after a seek, from the first
    // packet's own. That is not the time a plain decode gives the packet, and it can equal the
    // DTS of a later packet, which would take the pictures that packet completes for its own. With
    // pictures reordered the first packet completes none.
    const AVStream* st = FFileHandle->streams[APacket->stream_index];
    const int delay =
        std::max(FVideoCodec ? FVideoCodec->has_b_frames : 0, st->codecpar->video_delay);
    if (delay > 0 && mark.dts != AV_NOPTS_VALUE && mark.dts == mark.pts)
      APacket->dts = AV_NOPTS_VALUE;
  }
  if (key && mark.pts != AV_NOPTS_VALUE && mark.pos >= 0 && SeeksByBytes()) {
    if (FKeyFramesStream != APacket->stream_index) {
      FKeyFrames.clear();
      FKeyFramesStream = APacket->stream_index;
    }
    if (FLastKeyPTS != AV_NOPTS_VALUE && FLastKeyPTS < mark.pts) {
      const auto last = FKeyFrames.find(FLastKeyPTS);
      if (last != FKeyFrames.end())
        last->second.Next = mark.pts;
    }
    FKeyFrames[mark.pts].Pos = mark.pos;
    FLastKeyPTS = mark.pts;
  }
  return 1;
}

// ---- the packet loop ----

TVAVavuvur::TPacketResult TVAVavuvur::PacketLoop(const char* ALabel, int AVideoIndex,
                                                 int AAudioIndex) {
  const std::string cls(ClassName());
  auto fail = [&](const std::string& AText) {
    Fail(llInfo, Format("%s.%s: %s", cls.c_str(), ALabel, AText.c_str()));
    return prFailed;
  };
  if (FEOF && FEOFpkt)
    return fail("stream eof reached.");
  if (AVideoIndex >= 0 && !OpenCodec(AVideoIndex, true))
    return prFailed;
  if (AAudioIndex >= 0 && !OpenCodec(AAudioIndex, false))
    return prFailed;

  AVFormatContext* ic = FFileHandle;
  if (!FPacket)
    FPacket.reset(av_packet_alloc());
  AVPacket* pkt = FPacket.get();
  if (!pkt)
    return fail(GetErrorText("av_packet_alloc", AVERROR(ENOMEM)));
  while (true) {
    // A decoder may hold more pictures than the packets read so far gave out (after the end of
    // the input, or several from one packet); they come before the next packet.
    if (AVideoIndex >= 0 && FVideoPending && ReceivePicture() > 0)
      return prVideo;

    TouchLastRead();
    FUntouched = false;
    const int ret = av_read_frame(ic, pkt);
    if (ret == AVERROR(EAGAIN))
      return fail("no data, please try again.");
    if (ret < 0) {
      if (FEOFpkt) {
        if (ret != AVERROR_EOF && ret != AVERROR(EPIPE) && !(ic->pb && avio_feof(ic->pb)))
          return fail(Format("unknown error #%d.", ret));
        FEOF = true;
        return fail("stream eof reached.");
      }
      FEOFpkt = true;
      av_packet_unref(pkt);
      pkt->data = nullptr;
      pkt->size = 0;
      pkt->stream_index = AVideoIndex >= 0 ? AVideoIndex : AAudioIndex;
    }

    const int streamIndex = pkt->stream_index;
    if (streamIndex == AVideoIndex) {
      const int admitted = AdmitVideoPacket(pkt);
      if (admitted <= 0) {
        av_packet_unref(pkt);
        if (admitted < 0)
          return prFailed;
        continue;
      }
      const int got = SendVideoPacket(pkt);
      av_packet_unref(pkt);
      if (got > 0)
        return prVideo;
    } else if (streamIndex == AAudioIndex) {
      const int got = FAudio.DecodePacket(pkt, ic->streams[streamIndex]);
      av_packet_unref(pkt);
      if (got > 0)
        return prAudio;
      if (got < 0)
        return prFailed;
    } else {
      // A video stream's first packet went by unseen (audio alone was decoded).
      if (FDesireVideoIndex >= 0
              ? streamIndex == FDesireVideoIndex
              : streamIndex >= 0 && streamIndex < static_cast<int>(ic->nb_streams) &&
                    ic->streams[streamIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        FLearnFirst = false;
      av_packet_unref(pkt);
    }
  }
}

bool TVAVavuvur::Decode(int AStreamIndex) {
  const int index = SelectVideoStream(AStreamIndex);
  if (index < 0)
    return false;
  // A still image keeps its single picture.
  if (FPicture.Ready && IsImage2())
    return true;
  if (!FCache.InSync()) {
    if (!FCache.Stale() && ShowCached(FCache.Cursor() + 1))
      return true;
    if (!SyncWithCache(index))
      return false;
  }
  return PacketLoop("Decode() for video", index, -1) == prVideo;
}

TDecodeResult TVAVavuvur::Decode(TDecodeType AType) {
  if (!CheckHandle())
    return drError;
  int video = -1;
  int audio = -1;
  if ((AType == dtBoth || AType == dtVideo) && FVideoStreamCount > 0)
    video = SelectVideoStream(-1);
  if ((AType == dtBoth || AType == dtAudio) && FAudioStreamCount > 0)
    audio = SelectAudioStream(-1);
  if (video < 0 && audio < 0)
    return drError;
  if (!SyncWithCache(FDesireVideoIndex))
    return drError;
  switch (PacketLoop("Decode() for video and/or audio", video, audio)) {
  case prVideo:
    return drVideo;
  case prAudio:
    return drAudio;
  default:
    return drError;
  }
}

// ---- video ----

int TVAVavuvur::SendVideoPacket(const AVPacket* APacket) {
  if (!FDecodedFrame)
    FDecodedFrame.reset(av_frame_alloc());
  if (!FFilteredFrame)
    FFilteredFrame.reset(av_frame_alloc());
  if (!FDecodedFrame || !FFilteredFrame)
    return AVERROR(ENOMEM);

  const bool empty = APacket->size == 0;
  if (empty && FVideoDraining)
    return 0;
  // Skipping ends for good at the first packet at or after the mark, or without a time: every
  // later picture is decoded.
  if (FSkipUntil != AV_NOPTS_VALUE &&
      (empty || APacket->pts == AV_NOPTS_VALUE || APacket->pts >= FSkipUntil))
    StopSkipping();
  else if (FSkipUntil != AV_NOPTS_VALUE)
    FVideoCodec->skip_frame = AVDISCARD_NONREF;
  // The packet's PTS travels with the picture it belongs to.
  FVideoCodec->reordered_opaque = APacket->pts;
  const int ret = avcodec_send_packet(FVideoCodec.get(), empty ? nullptr : APacket);
  if (ret < 0)
    return ret;
  if (!empty) {
    // The interval is counted in packets, which skipped pictures have too.
    if (APacket->flags & AV_PKT_FLAG_KEY) {
      if (FPacketsSinceKey > 0)
        SetKeyFrameInterval(std::max(FKeyFrameInterval, FPacketsSinceKey));
      FPacketsSinceKey = 1;
    } else if (FPacketsSinceKey > 0) {
      ++FPacketsSinceKey;
    }
    FVideoSent.push_back(TFedPacket{APacket->dts, APacket->pts, APacket->pos, APacket->stream_index,
                                    APacket->flags});
    if (FVideoSent.size() > 64) // packets without DTS never match
      FVideoSent.pop_front();
  }
  FVideoDraining = empty;
  FVideoPending = true;
  return ReceivePicture();
}

void TVAVavuvur::ForgetSentPackets() {
  FVideoSent.clear();
  FPacketsSinceKey = -1;
  FLastCompletingDTS = AV_NOPTS_VALUE;
}

// The packet after which a single-threaded decoder would have given out the picture: the library
// records its DTS with the picture.
TVAVavuvur::TFedPacket TVAVavuvur::CompletingPacket(int64_t ADTS) {
  TFedPacket fed;
  fed.stream_index = FDesireVideoIndex;
  if (ADTS == AV_NOPTS_VALUE)
    return fed; // the empty packet at the end
  fed.dts = ADTS;
  const auto match = std::find_if(FVideoSent.begin(), FVideoSent.end(),
                                  [ADTS](const TFedPacket& AFed) { return AFed.dts == ADTS; });
  if (match != FVideoSent.end()) {
    fed = *match;
    FVideoSent.erase(FVideoSent.begin(), match);
  }
  if (ADTS == FLastCompletingDTS) {
    // A further picture out of the same packet carries only its own timestamp.
    fed.dts = fed.pts = AV_NOPTS_VALUE;
    fed.pos = -1;
  }
  FLastCompletingDTS = ADTS;
  return fed;
}

int TVAVavuvur::ReceivePicture() {
  av_frame_unref(FDecodedFrame.get());
  av_frame_unref(FFilteredFrame.get());
  const int ret = avcodec_receive_frame(FVideoCodec.get(), FDecodedFrame.get());
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
    FVideoPending = false;
    return 0;
  }
  if (ret < 0)
    return ret;

  AVFrame* frame = FDecodedFrame.get();
  FVideoFed = CompletingPacket(frame->pkt_dts);
  GlobalLogger()->Log(this, llDebug,
                      "pkt.st_idx=%d, dts=%" PRId64 ", pts=%" PRId64 ", flags=%d, pict_type=%d(%s)",
                      FVideoFed.stream_index, FVideoFed.dts, FVideoFed.pts, FVideoFed.flags,
                      static_cast<int>(frame->pict_type), PictureTypeText(frame->pict_type));
  frame->pts = frame->best_effort_timestamp;
  if (FilterPicture(frame) == 0)
    return 0;
  FPictureOwnPTS = frame->reordered_opaque;
  StorePicture(frame);
  if (!FPicture.Ready)
    return 0;
  if (!FRunClean) {
    // After a seek to a key packet the pictures a plain decode shows begin with its picture;
    // those before it are the leading pictures of an open GOP, which refer to pictures before the
    // key frame.
    if (FRunStart == rsKeyPacket)
      FRunClean = FRunKey.pts != AV_NOPTS_VALUE && FPictureOwnPTS != AV_NOPTS_VALUE
                      ? FPictureOwnPTS == FRunKey.pts
                      : FPicture.IsKeyFrame;
    else if (FRunStart == rsAnywhere)
      FRunClean = FPicture.IsKeyFrame;
  }
  CachePicture();
  return 1;
}

void TVAVavuvur::FreeFilterGraph() {
  Ffilter_graph.reset();
  Fbuffersrc_ctx = Fbuffersink_ctx = nullptr;
}

int TVAVavuvur::ConfigureFilters(const std::string& AFilters, int AStreamIndex) {
  if (AFilters == Flast_vfilters) {
    if (AFilters.empty() && Ffilter_graph)
      FreeFilterGraph();
    return 0;
  }
  FreeFilterGraph();
  Flast_vfilters.clear();
  if (AFilters.empty())
    return 0;

  TFilterInOut links;
  const AVFilter* buffersrc = avfilter_get_by_name("buffer");
  const AVFilter* buffersink = avfilter_get_by_name("buffersink");
  Ffilter_graph.reset(avfilter_graph_alloc());
  if (!links.Outputs || !links.Inputs || !buffersrc || !buffersink || !Ffilter_graph) {
    FreeFilterGraph();
    return AVERROR(ENOMEM);
  }

  const AVCodecContext* codec = FVideoCodec.get();
  AVStream* st = FFileHandle->streams[AStreamIndex];
  std::string args =
      Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", codec->width,
             codec->height, static_cast<int>(codec->pix_fmt), st->time_base.num, st->time_base.den,
             codec->sample_aspect_ratio.num, std::max(codec->sample_aspect_ratio.den, 1));
  const AVRational rate = av_guess_frame_rate(FFileHandle, st, nullptr);
  if (rate.num && rate.den)
    args += Format(":frame_rate=%d/%d", rate.num, rate.den);
  if (args.size() > 511)
    args.resize(511);

  int ret = avfilter_graph_create_filter(&Fbuffersrc_ctx, buffersrc, "in", args.c_str(), nullptr,
                                         Ffilter_graph.get());
  if (ret < 0) {
    GlobalLogger()->Log(this, llError, "Cannot create buffer source");
    FreeFilterGraph();
    return ret;
  }
  ret = avfilter_graph_create_filter(&Fbuffersink_ctx, buffersink, "out", nullptr, nullptr,
                                     Ffilter_graph.get());
  if (ret < 0) {
    GlobalLogger()->Log(this, llError, "Cannot create buffer sink");
    FreeFilterGraph();
    return ret;
  }
  const AVPixelFormat pixFmts[] = {codec->pix_fmt, AV_PIX_FMT_NONE};
  ret = av_opt_set_int_list(Fbuffersink_ctx, "pix_fmts", pixFmts, AV_PIX_FMT_NONE,
                            AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    GlobalLogger()->Log(this, llError, "Cannot set output pixel format");
    FreeFilterGraph();
    return ret;
  }

  links.Outputs->name = av_strdup("in");
  links.Outputs->filter_ctx = Fbuffersrc_ctx;
  links.Outputs->pad_idx = 0;
  links.Outputs->next = nullptr;
  links.Inputs->name = av_strdup("out");
  links.Inputs->filter_ctx = Fbuffersink_ctx;
  links.Inputs->pad_idx = 0;
  links.Inputs->next = nullptr;
  ret = avfilter_graph_parse_ptr(Ffilter_graph.get(), AFilters.c_str(), &links.Inputs,
                                 &links.Outputs, nullptr);
  if (ret >= 0)
    ret = avfilter_graph_config(Ffilter_graph.get(), nullptr);
  if (ret < 0) {
    FreeFilterGraph();
    return ret;
  }
  Flast_vfilters = AFilters;
  return ret;
}

int TVAVavuvur::FilterPicture(AVFrame*& AFrame) {
  if (ConfigureFilters(Fvfilters, FDesireVideoIndex) < 0) {
    GlobalLogger()->Log(this, llError, "Error while configuring the filtergraph: %s",
                        Fvfilters.c_str());
    Fvfilters.clear();
    return 1;
  }
  if (!Ffilter_graph)
    return 1;
  if (av_buffersrc_add_frame_flags(Fbuffersrc_ctx, AFrame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
    GlobalLogger()->Log(this, llError, "Error while feeding the filtergraph");
    return 1;
  }
  const int ret = av_buffersink_get_frame(Fbuffersink_ctx, FFilteredFrame.get());
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
    return 0;
  if (ret >= 0)
    AFrame = FFilteredFrame.get();
  return 1;
}

void TVAVavuvur::StorePicture(AVFrame* AFrame) {
  if (!FPictureFrame)
    FPictureFrame.reset(av_frame_alloc());
  if (!FPictureFrame)
    return;
  av_frame_unref(FPictureFrame.get());
  if (av_frame_ref(FPictureFrame.get(), AFrame) < 0)
    return;
  const auto format = static_cast<AVPixelFormat>(AFrame->format);

  FPicture.PixFmt = format;
  FPicture.Width = AFrame->width;
  FPicture.Height = AFrame->height;
  FPicture.IsKeyFrame = AFrame->key_frame != 0;
  FPicture.IsInterlaced = AFrame->interlaced_frame != 0;
  FPicture.IsTopFieldFirst = AFrame->top_field_first != 0;
  FPicture.PictureType = AFrame->pict_type;

  int64_t ts = FVideoFed.dts;
  if (ts == AV_NOPTS_VALUE)
    ts = AFrame->reordered_opaque;
  if (ts == AV_NOPTS_VALUE)
    ts = FVideoFed.pts;
  int64_t guess = AV_NOPTS_VALUE;
  if (ts == AV_NOPTS_VALUE && FEOFpkt && FLastPTS != AV_NOPTS_VALUE &&
      FPicture.PTS != AV_NOPTS_VALUE)
    guess = FPicture.PTS + (FPicture.PTS - FLastPTS);
  if (FPicture.PTS != AV_NOPTS_VALUE)
    FLastPTS = FPicture.PTS;
  if (ts == AV_NOPTS_VALUE) {
    FPicture.PTS = guess;
  } else {
    const AVStream* st = FFileHandle->streams[FDesireVideoIndex];
    if (st->start_time != AV_NOPTS_VALUE)
      ts -= st->start_time;
    FPicture.PTS = av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
    GlobalLogger()->Log(this, llDebug, "decode PTS: %0.3f", FPicture.PTS / 1000000.0);
  }

  FPicture.OriginalDTS = FVideoFed.dts;
  FPicture.OriginalPTS = FVideoFed.pts;
  FPicture.StreamIndex = FVideoFed.stream_index;
  FPicture.Position = FVideoFed.pos;

  LayPictureOverFrame();
  FPicture.Ready = true;
}

void TVAVavuvur::LayPictureOverFrame() {
  FPicturePrivate = false;
  FPicture.Frame = FPictureFrame.get();
  FPicture.Picture = TReadOnlyPicture();
  for (int i = 0; i < 8 && i < AV_NUM_DATA_POINTERS; ++i) {
    FPicture.Picture.data[i] = FPictureFrame->data[i];
    FPicture.Picture.linesize[i] = FPictureFrame->linesize[i];
  }
}

bool TVAVavuvur::WritablePicture(TAVPicture& APicture) {
  APicture = TAVPicture();
  if (!FPicture.Ready || !FPictureFrame || !FPictureFrame->buf[0]) {
    Fail(llError, "picture not ready, please decode first");
    return false;
  }
  if (!FPicturePrivate) {
    // The cache and the video decoder hold the same planes: the current picture gets a copy.
    const AVFrame* shared = FPictureFrame.get();
    TFramePtr copy(av_frame_alloc());
    int ret = copy ? 0 : AVERROR(ENOMEM);
    if (ret == 0) {
      copy->format = shared->format;
      copy->width = shared->width;
      copy->height = shared->height;
      ret = av_frame_get_buffer(copy.get(), 0);
    }
    if (ret >= 0)
      ret = av_frame_copy_props(copy.get(), shared);
    if (ret < 0) {
      Fail(llError,
           GetErrorText(Format("%s.%s", std::string(ClassName()).c_str(), "WritablePicture()"),
                        ret));
      return false;
    }
    av_image_copy(copy->data, copy->linesize, const_cast<const uint8_t**>(shared->data),
                  shared->linesize, static_cast<AVPixelFormat>(shared->format), shared->width,
                  shared->height);
    av_frame_unref(FPictureFrame.get());
    av_frame_move_ref(FPictureFrame.get(), copy.get());
    LayPictureOverFrame();
    FPicturePrivate = true;
  }
  for (int i = 0; i < 8 && i < AV_NUM_DATA_POINTERS; ++i) {
    APicture.data[i] = FPictureFrame->data[i];
    APicture.linesize[i] = FPictureFrame->linesize[i];
  }
  return true;
}

// ---- stepping ----

bool TVAVavuvur::DecodeNextKeyFrame(int AStreamIndex) {
  const int index = SelectVideoStream(AStreamIndex);
  if (index < 0)
    return false;
  const int64_t d = FrameDuration();
  const int64_t target = FPicture.PTS > 0 ? FPicture.PTS + d : d;
  return Seek(target, 0) && Decode(index);
}

bool TVAVavuvur::DecodePreviousKeyFrame(int AStreamIndex) {
  const int index = SelectVideoStream(AStreamIndex);
  if (index < 0)
    return false;
  AVFormatContext* ic = FFileHandle;
  const int64_t d = FrameDuration();
  int64_t ref = 0;
  if (FPicture.PTS != AV_NOPTS_VALUE)
    ref = FPicture.PTS;
  else if (FLastPTS != AV_NOPTS_VALUE)
    ref = FLastPTS;
  else if (ic->duration != AV_NOPTS_VALUE)
    ref = ic->duration; // step back from the end

  const int64_t start = Position();
  int64_t before = -1;
  int64_t after = -1;
  int64_t mark = -2;
  for (int64_t k = 1;; ++k) {
    const int64_t back = k * d;
    if (ic->pb)
      before = avio_tell(ic->pb);
    Seek(ref - back, SeekFlags({sfBackward}));
    if (ic->pb) {
      after = avio_tell(ic->pb);
      // The read position did not move back past where the call began: go further back.
      if (after >= start && start > 0 && after != before && back <= ref)
        continue;
      if (mark == -1)
        mark = after;
      else if (mark > 0 && after >= mark && back <= ref)
        continue;
    }
    if (mark == -2)
      mark = -1;
    if (!Decode(index)) {
      if (back > ref || FEOF)
        break;
      continue;
    }
    const int64_t pts = FPicture.PTS;
    if (pts < ref || pts <= 0 || (pts == ref && back > ref))
      return true;
    if (pts >= ref && after < mark)
      mark = -1;
    // Sought to before the start and still no picture before ref (damaged times): there is none,
    // and going further back would find the same picture for ever.
    if (back > ref)
      break;
  }
  FLastErrMsg = "Could not seek to the previous key-frame. " + FLastErrMsg;
  return false;
}

bool TVAVavuvur::DecodePreviousFrame(int AStreamIndex) {
  const int index = SelectVideoStream(AStreamIndex);
  if (index < 0)
    return false;
  const int64_t d = FrameDuration();
  int64_t ref = 0;
  if (FPicture.PTS != AV_NOPTS_VALUE)
    ref = FPicture.PTS;
  else if (FLastPTS != AV_NOPTS_VALUE)
    ref = FLastPTS;
  const int64_t lower = ref - 2 * d;
  int64_t best = AV_NOPTS_VALUE;
  if (!FCache.Stale() && !FCache.Empty() && FCache.Cursor() > 0 && ShowCached(FCache.Cursor() - 1))
    return true;
  // Decoding the current picture again from a key frame before it leaves the one before it in
  // the cache, unless the cache cannot even hold two pictures.
  if (FPicture.PTS != AV_NOPTS_VALUE && !IsImage2()) {
    // Stepping back out of what the cache holds: the next window is twice as long.
    if (FLookBack < int64_t(1) << 20)
      FLookBack *= 2;
    int64_t previous = AV_NOPTS_VALUE;
    if (!SeekAndDecodeTo(ref - 1, index, &previous))
      return false;
    if (FPicture.PTS != ref || previous == AV_NOPTS_VALUE)
      return true; // the first picture of the stream stays
    if (FCache.Cursor() > 0 && ShowCached(FCache.Cursor() - 1))
      return true;
    return SeekAndDecodeTo(previous, index);
  }

  if (!DecodePreviousKeyFrame(index))
    return false;
  while (true) {
    if (FPicture.PTS > lower)
      return true; // within two frame durations before ref
    if (!Decode(index))
      return false;
    if (FPicture.PTS < ref)
      best = FPicture.PTS;
    if (FPicture.PTS == ref && DecodePreviousKeyFrame(index))
      break;
  }
  if (best == AV_NOPTS_VALUE)
    return true;
  while (Decode(index) && FPicture.PTS < best) {
  }
  return true;
}

bool TVAVavuvur::DecodeAt(int64_t APTS, int AStreamIndex) {
  const int index = SelectVideoStream(AStreamIndex);
  if (index < 0)
    return false;
  if (IsImage2())
    return Decode(index);
  FLookBack = FirstLookBack;
  if (!FCache.Stale() && !FCache.Empty()) {
    const size_t i = FCache.Find(APTS);
    const bool found = i < FCache.Count();
    // The picture before it in the cache proves nothing lies between; pictures before the first
    // cached one all have earlier times.
    if (found && (i > 0 || FCache.At(i).Info.PTS == APTS) && ShowCached(i))
      return true;
    // A little ahead of the newest picture: decoding on is cheaper than a seek.
    const int64_t horizon = (FKeyFrameInterval > 0 ? FKeyFrameInterval : 25) * FrameDuration();
    if (!found && APTS - FCache.Newest().Info.PTS <= horizon &&
        (FCache.InSync() || ShowCached(FCache.Count() - 1))) {
      while (FPicture.PTS == AV_NOPTS_VALUE || FPicture.PTS < APTS)
        if (!Decode(index))
          return false;
      return true;
    }
  }
  return SeekAndDecodeTo(APTS, index);
}

// A run of pictures that shows APTS exactly, then pictures up to APTS. A run begins at a key
// packet at or before APTS (a remembered one, or the first after a time seek early enough), or at
// the start of the file, read as a plain decode reads it. Decoders drop what they cannot decode
// right after a seek (the leading pictures of an open GOP), so a run whose key picture lies after
// APTS proves nothing about the pictures before it: the seek goes further back.
bool TVAVavuvur::SeekAndDecodeTo(int64_t APTS, int AIndex, int64_t* APrevious) {
  const int64_t d = FrameDuration();
  int64_t previous = AV_NOPTS_VALUE;
  int64_t began = AV_NOPTS_VALUE;
  int verdict = 0;
  auto known = KnownKeyFrameFor(APTS);
  if (known != FKeyFrames.end()) {
    const int64_t pts = known->first;
    const TKeyFrameEntry entry = known->second;
    if (SeekToKeyPacket(pts, entry)) {
      StartSkipping(APTS);
      verdict = DecodeRunStart(APTS, AIndex, &previous, &began);
    }
    // It does not lead there (the file changed, or the position is not where the packet starts).
    if (verdict <= 0)
      FKeyFrames.erase(pts);
  }
  int64_t from = APTS;
  int64_t back = d;
  while (verdict <= 0) {
    if (from <= 0) {
      // The run from the start of the file is the plain decode itself.
      if (!SeekToFileStart())
        return false;
      StartSkipping(APTS);
      verdict = DecodeRunStart(APTS, AIndex, &previous, &began);
      if (verdict <= 0) {
        StopSkipping();
        // A file without pictures ends here; one that cannot be read from its start again says so.
        if (!FEOF)
          Fail(llError, Format("%s.%s: cannot reach the picture at %0.3f seconds exactly: %s",
                               std::string(ClassName()).c_str(), "DecodeAt()", APTS / 1000000.0,
                               FLastErrMsg.c_str()));
        return false;
      }
      break;
    }
    if (!Seek(from, SeekFlags({sfBackward})))
      return false;
    StartSkipping(APTS);
    verdict = DecodeRunStart(APTS, AIndex, &previous, &began);
    if (verdict > 0)
      break;
    // The run began after APTS: its key picture tells how far back to go at least, and the
    // distance between key frames, once known, how much further.
    if (verdict == 0 && began != AV_NOPTS_VALUE)
      from = std::min(from, began);
    from -= std::max(back, (FKeyFrameInterval + 1) * d);
    back *= 2;
    // Reading on may have found the key packet that leads there.
    known = KnownKeyFrameFor(APTS);
    if (known != FKeyFrames.end()) {
      const int64_t pts = known->first;
      if (SeekToKeyPacket(pts, known->second)) {
        StartSkipping(APTS);
        verdict = DecodeRunStart(APTS, AIndex, &previous, &began);
      }
      if (verdict <= 0)
        FKeyFrames.erase(pts);
    }
  }
  bool result = true;
  while (FPicture.PTS == AV_NOPTS_VALUE || FPicture.PTS < APTS) {
    previous = FPicture.PTS;
    if (!Decode(AIndex)) {
      result = false;
      break;
    }
  }
  StopSkipping();
  if (APrevious)
    *APrevious = previous;
  return result;
}

int TVAVavuvur::DecodeRunStart(int64_t APTS, int AIndex, int64_t* APrevious, int64_t* ABegan) {
  *APrevious = *ABegan = AV_NOPTS_VALUE;
  const AVStream* st = FFileHandle->streams[AIndex];
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  if (FRunStart == rsKeyPacket)
    FRunLatest = av_rescale_q(APTS, AV_TIME_BASE_Q, st->time_base) + start;
  while (true) {
    if (!Decode(AIndex)) {
      if (!FRunTooLate)
        return -1;
      *ABegan = av_rescale_q(FRunKey.dts - start, st->time_base, AV_TIME_BASE_Q);
      return 0;
    }
    if (FRunClean)
      break;
    // A picture shown before the run's key picture: earlier than the key picture, and not as a
    // plain decode shows it. Past APTS the key picture would be too.
    if (FPicture.PTS == AV_NOPTS_VALUE || FPicture.PTS >= APTS) {
      *ABegan = FPicture.PTS;
      return 0;
    }
    *APrevious = FPicture.PTS;
  }
  FRunLatest = AV_NOPTS_VALUE;
  if (FRunStart == rsFileStart)
    return 1;
  *ABegan = FPicture.PTS;
  return FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS <= APTS ? 1 : 0;
}

// Decoders that leave every picture others refer to intact when told to discard the rest, with
// their output order restored within their reordering delay.
static bool SkipsNonReference(AVCodecID AId) {
  switch (AId) {
  case AV_CODEC_ID_H264:
  case AV_CODEC_ID_HEVC:
  case AV_CODEC_ID_MPEG1VIDEO:
  case AV_CODEC_ID_MPEG2VIDEO:
  case AV_CODEC_ID_MPEG4:
    return true;
  default:
    return false;
  }
}

// After a seek towards ATarget: the pictures the cache can hold before the target are decoded in
// full, together with the decoder's reordering delay before them; non-reference pictures before
// that are skipped.
void TVAVavuvur::StartSkipping(int64_t ATarget) {
  StopSkipping();
  FCache.SetAdmitFrom(AV_NOPTS_VALUE);
  if (FDesireVideoIndex < 0 || ATarget == AV_NOPTS_VALUE)
    return;
  // The decoder itself may not be open yet: the stream's parameters decide.
  const AVStream* st = FFileHandle->streams[FDesireVideoIndex];
  if (!SkipsNonReference(st->codecpar->codec_id))
    return;
  int64_t pictureBytes = FCache.Empty() ? 0 : FCache.Newest().Bytes;
  if (pictureBytes <= 0)
    pictureBytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(st->codecpar->format),
                                            st->codecpar->width, st->codecpar->height, 1);
  if (pictureBytes <= 0)
    return;
  int64_t pictures = std::min(FCache.Budget() / pictureBytes, FLookBack);
  if (FKeyFrameInterval > 0)
    pictures = std::min<int64_t>(pictures, FKeyFrameInterval);
  pictures = std::max<int64_t>(pictures, 2); // the step back needs the one before the target
  const int64_t d = FrameDuration();
  const int delayed = FVideoCodec ? FVideoCodec->has_b_frames : st->codecpar->video_delay;
  const int64_t delay = std::max(delayed, 2) + 2;
  const int64_t cacheFrom = ATarget - pictures * d;
  FCache.SetAdmitFrom(cacheFrom);
  int64_t until = av_rescale_q(cacheFrom - delay * d, AV_TIME_BASE_Q, st->time_base);
  if (st->start_time != AV_NOPTS_VALUE)
    until += st->start_time;
  FSkipUntil = until - 1;
}

void TVAVavuvur::StopSkipping() {
  if (FSkipUntil == AV_NOPTS_VALUE)
    return;
  FSkipUntil = AV_NOPTS_VALUE;
  if (FVideoCodec)
    FVideoCodec->skip_frame = AVDISCARD_DEFAULT;
}

// ---- the picture cache ----

void TVAVavuvur::SetVideoFilters(const std::string& AValue) {
  if (AValue == Fvfilters)
    return;
  Fvfilters = AValue;
  // Cached pictures went through the old filters.
  FCache.Invalidate();
}

void TVAVavuvur::SetPictureCacheBudget(int64_t ABytes) {
  FCache.SetBudget(ABytes);
}

void TVAVavuvur::SetKeyFrameInterval(int APackets) {
  FKeyFrameInterval = APackets;
  FCache.SetMaxPictures(static_cast<size_t>(APackets));
}

void TVAVavuvur::CachePicture() {
  // Until the run's key picture after a seek the pictures may not be the ones a plain decode
  // gives.
  if (!FRunClean) {
    FCache.Drop();
    return;
  }
  FCache.Add(FPicture, FPictureFrame.get(), FLastPTS,
             FFileHandle->pb ? avio_tell(FFileHandle->pb) : -1);
}

bool TVAVavuvur::ShowCached(size_t AIndex) {
  if (!FPictureFrame)
    FPictureFrame.reset(av_frame_alloc());
  if (!FPictureFrame)
    return false;
  const TCachedPicture* entry = FCache.Show(AIndex, FPictureFrame.get());
  if (!entry)
    return false;
  FPicture = entry->Info;
  LayPictureOverFrame();
  FLastPTS = entry->LastPTS;
  // The input is where it was right after this picture: not at its end.
  FEOF = false;
  return true;
}

bool TVAVavuvur::SyncWithCache(int AIndex) {
  if (FCache.InSync())
    return true;
  const int64_t pts = FCache.Current().Info.PTS;
  const int seekIndex = FSeekIndex;
  FSeekIndex = AIndex; // a seek in the video stream lands on a video key frame
  const bool result = SeekAndDecodeTo(pts, AIndex);
  FSeekIndex = seekIndex;
  return result;
}

// ---- pictures as bitmaps ----

bool TVAVavuvur::CopyToBitmap(TBitmap* ABitmap) {
  if (!FPicture.Ready) {
    Fail(llError, "picture not ready, please decode first");
    return false;
  }
  if (FFormatConv->PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt,
                                FPicture.Width, FPicture.Height, true)) {
    TFormatConverter::AssignBitmap(*ABitmap, *FFormatConv->Bitmap());
    return true;
  }
  ABitmap->Lock();
  ABitmap->SetSize(FPicture.Width, FPicture.Height);
  for (int y = 0; y < ABitmap->Height(); ++y)
    std::memset(ABitmap->ScanLine(y), 0, static_cast<size_t>(ABitmap->RowSize()));
  ABitmap->Unlock();
  Fail(llError, FFormatConv->LastErrMsg());
  return false;
}

PBITMAP TVAVavuvur::GetBitmapPtr() {
  if (!FPicture.Ready) {
    Fail(llError, "picture not ready, please decode first");
    return nullptr;
  }
  if (FFormatConv->PictureToRGB(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.PixFmt,
                                FPicture.Width, FPicture.Height, false))
    return FFormatConv->DIB();
  Fail(llError, FFormatConv->LastErrMsg());
  return nullptr;
}

int64_t TVAVavuvur::Position() {
  if (!CheckFileLoaded())
    return -1;
  if (!FFileHandle->pb) {
    Fail(llWarning, "cannot get position");
    return -1;
  }
  // Stepping inside the cache leaves the input where it would be after the current picture.
  if (!FCache.InSync())
    return FCache.Current().ReadPos;
  return avio_tell(FFileHandle->pb);
}

// ---- audio ----

bool TVAVavuvur::DecodeAudio(int AStreamIndex) {
  const int index = SelectAudioStream(AStreamIndex);
  if (index < 0)
    return false;
  FLastPTS = AV_NOPTS_VALUE;
  if (!SyncWithCache(FDesireVideoIndex))
    return false;
  return PacketLoop("DecodeAudio()", -1, index) == prAudio;
}

int TVAVavuvur::ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex) {
  if (FAudio.Unread() <= 0) {
    if (!DecodeAudio(AStreamIndex))
      return -1;
    FAudio.RewindBlock();
  }
  return FAudio.Read(ABuffer, ACount);
}
