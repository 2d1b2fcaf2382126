// Seeking an input to where its reading must start: by time, the way the engine seeks, and back
// from there when the demuxer lands after what the start needs (MPEG-TS and MPEG-PS, which have
// no index and search by the times of any packet, not of key frames).
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <functional>

// Where an input is sought to: a time in AV_TIME_BASE, or its first byte.
struct TSeekPoint {
  int64_t Timestamp = 0;
  bool Bytes = false;
};

// Seeks to APoint; returns the library's result.
int SeekInput(AVFormatContext* AContext, const TSeekPoint& APoint);

// A seek to the first byte reads the file as if just opened: formats without a header that the
// demuxer keeps (MPEG-TS, MPEG-PS, elementary streams). Others seek to their first time.
bool SeeksToFirstByte(const AVFormatContext* AContext);

// Seeks to ATimestamp, then asks ALate (which reads on from there) whether the reading starts too
// late; while it does, seeks a second earlier, then two, four..., down to the file's first time and
// at last (where that reads the file from its beginning) its first byte; a time found in time
// after a late one is brought as near to it as a fiftieth of a second. Leaves the input sought to
// APoint and returns the library's result of that seek (a failed seek ends the search). Throws what
// ALate throws.
int SeekBackUntilInTime(AVFormatContext* AContext, int64_t ATimestamp,
                        const std::function<bool(AVFormatContext*)>& ALate, TSeekPoint& APoint);

// For the engine's input -ss: true when the first key frame read of a video stream is after
// ATarget (AV_TIME_BASE, the file's own timeline), so that the first picture decoded would be
// later than the one asked for. Reads a bounded number of packets; undecided is not late.
bool FirstKeyFramesLate(AVFormatContext* AContext, int64_t ATarget);
