#include "FFmpegInputSeek.h"

#include "FFLibPtr.h"

#include <algorithm>
#include <vector>

int SeekInput(AVFormatContext* AContext, const TSeekPoint& APoint) {
  if (APoint.Bytes)
    return avformat_seek_file(AContext, -1, 0, 0, 0, AVSEEK_FLAG_BYTE);
  return avformat_seek_file(AContext, -1, INT64_MIN, APoint.Timestamp, APoint.Timestamp, 0);
}

bool SeeksToFirstByte(const AVFormatContext* AContext) {
  return !(AContext->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
         (AContext->iformat->flags & AVFMT_TS_DISCONT);
}

int SeekBackUntilInTime(AVFormatContext* AContext, int64_t ATimestamp,
                        const std::function<bool(AVFormatContext*)>& ALate, TSeekPoint& APoint) {
  const int64_t fileStart = AContext->start_time == AV_NOPTS_VALUE ? 0 : AContext->start_time;
  APoint = TSeekPoint{ATimestamp, false};
  int64_t late = AV_NOPTS_VALUE; // the earliest time tried that was late
  bool inTime = false;
  int64_t step = AV_TIME_BASE;
  for (;;) {
    // At the file's start: its first time, then (for a demuxer that still lands late) its first
    // byte where that reads the file from its beginning.
    const bool atStart = APoint.Timestamp <= fileStart;
    if (atStart)
      APoint.Timestamp = fileStart;
    if (SeekInput(AContext, APoint) < 0)
      break;
    if (!ALate(AContext)) {
      inTime = true;
      break;
    }
    if (APoint.Bytes)
      break;
    late = APoint.Timestamp;
    if (atStart) {
      if (!SeeksToFirstByte(AContext))
        break;
      APoint.Bytes = true;
      continue;
    }
    APoint.Timestamp -= step;
    step *= 2;
  }
  // Back in time after a step: the latest time still in time, to a fiftieth of a second, so that
  // a copy starts at the key frame before the start rather than at one further back.
  if (inTime && !APoint.Bytes && late != AV_NOPTS_VALUE) {
    int64_t early = APoint.Timestamp;
    while (late - early > AV_TIME_BASE / 50) {
      const int64_t middle = early + (late - early) / 2;
      if (SeekInput(AContext, TSeekPoint{middle, false}) < 0)
        break;
      (ALate(AContext) ? late : early) = middle;
    }
    APoint.Timestamp = early;
  }
  return SeekInput(AContext, APoint);
}

bool FirstKeyFramesLate(AVFormatContext* AContext, int64_t ATarget) {
  // The video streams still waiting for their first key frame.
  std::vector<bool> waiting(AContext->nb_streams, false);
  int left = 0;
  for (unsigned i = 0; i < AContext->nb_streams; ++i)
    if (AContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(AContext->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      waiting[i] = true;
      ++left;
    }
  TPacketPtr packet(av_packet_alloc());
  if (!packet)
    return false;
  // A key interval is seldom longer than ten seconds; a stream still without one that much
  // past the target has nothing to say.
  for (int read = 0; left > 0 && read < 20000 && av_read_frame(AContext, packet.get()) >= 0;
       ++read, av_packet_unref(packet.get())) {
    const int index = packet->stream_index;
    if (index < 0 || index >= static_cast<int>(waiting.size()) || !waiting[index])
      continue;
    const AVStream* st = AContext->streams[index];
    int64_t time = AV_NOPTS_VALUE;
    if (packet->pts != AV_NOPTS_VALUE) {
      time = av_rescale_q(packet->pts, st->time_base, AV_TIME_BASE_Q);
    } else if (packet->dts != AV_NOPTS_VALUE) {
      // MPEG-PS gives some pictures a decoding time only: the picture is shown the reordering's
      // delay later.
      const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
      time = av_rescale_q(packet->dts, st->time_base, AV_TIME_BASE_Q);
      if (rate.num > 0 && rate.den > 0)
        time += av_rescale_q(st->codecpar->video_delay, av_inv_q(rate), AV_TIME_BASE_Q);
    }
    if (time == AV_NOPTS_VALUE)
      continue;
    if (!(packet->flags & AV_PKT_FLAG_KEY)) {
      if (time > ATarget + 30 * int64_t{AV_TIME_BASE}) {
        waiting[index] = false;
        --left;
      }
      continue;
    }
    if (time > ATarget)
      return true;
    waiting[index] = false;
    --left;
  }
  return false;
}
