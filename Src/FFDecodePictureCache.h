// The decoder's picture record and its cache of pictures already decoded, which lets it step back
// and forth near the current picture without decoding again.
#pragma once

#include "FFLibPtr.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstddef>
#include <cstdint>
#include <deque>

// The planes of a picture the decoder shares with its picture cache and the video decoder's own
// references: to be read only (TVAVavuvur::WritablePicture gives planes to write into).
struct TReadOnlyPicture {
  const uint8_t* data[8] = {};
  int linesize[8] = {};
};

struct TFrameInfo {
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int32_t Width = -1;
  int32_t Height = -1;
  bool IsKeyFrame = false;
  bool IsInterlaced = false;
  bool IsTopFieldFirst = false;
  AVPictureType PictureType = AV_PICTURE_TYPE_NONE;
  // Microseconds from the stream start, AV_NOPTS_VALUE when unknown.
  int64_t PTS = AV_NOPTS_VALUE;
  // The packet after which the decoder gave the picture out: its times (stream time base), stream
  // and byte position. Containers that store no decoding times (Matroska, WebM) leave OriginalDTS
  // to the library, which derives it from the presentation times of the packets read before, again
  // after every seek: the first packet after a seek gets its own PTS. No picture is paired with
  // that time (with reordered pictures the first packet completes none), so after a seek these
  // fields are the ones a plain decode from the start shows, as they are elsewhere. Files without
  // times (raw elementary streams) have none to give.
  int64_t OriginalDTS = AV_NOPTS_VALUE;
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int32_t StreamIndex = -1;
  int64_t Position = -1;
  bool Ready = false;
  // The planes of the picture, read-only. They lie over the decoded (or filtered) frame, which the
  // decoder shares with its picture cache and the video decoder, so stepping over pictures never
  // copies them; valid until the next call of the decoder.
  TReadOnlyPicture Picture;
  // The frame the picture came from, read-only; valid until the next call of the decoder.
  const AVFrame* Frame = nullptr;
};

// A picture as the decoder delivered it: its record (without the planes and frame, which lie over
// the decoder's own frame), a reference to its frame, the time of the picture before it and the
// input's read position right after it.
struct TCachedPicture {
  TFrameInfo Info;
  TFramePtr Frame;
  int64_t LastPTS = AV_NOPTS_VALUE;
  int64_t ReadPos = -1;
  // Picture memory the reference keeps alive.
  int64_t Bytes = 0;
};

// Consecutive pictures as a plain decode gives them, oldest first, with a cursor on the current
// one. The pictures after the cursor are ahead of the decoder (it continues after the newest), so
// they are kept until the cursor reaches the newest again; the others go, oldest first, when the
// cache holds more than its byte budget or more pictures than its limit. Pictures are shared by
// reference, never copied: the planes of a picture shown stay valid as long as its holder keeps
// it, whatever the cache drops. Thread rules: one thread at a time (the decoder's).
class TPictureCache {
public:
  TPictureCache() = default;
  TPictureCache(const TPictureCache&) = delete;
  TPictureCache& operator=(const TPictureCache&) = delete;

  int64_t Budget() const { return FBudget; }
  // A negative budget counts as 0.
  void SetBudget(int64_t ABytes);
  // At most this many pictures (0: no limit), the longest run from one key frame to the next.
  size_t MaxPictures() const { return FMaxPictures; }
  void SetMaxPictures(size_t ACount);
  // Pictures before this time (AV_NOPTS_VALUE: none) are not taken: some pictures before it were
  // never decoded, so they do not follow one another.
  void SetAdmitFrom(int64_t APTS) { FAdmitFrom = APTS; }

  // Takes the picture AFrame as the newest one and moves the cursor to it; the record is kept
  // without its planes and frame. A picture that cannot follow the newest (no time, not later, or
  // before the admission time) empties the cache instead; so does a frame that cannot be
  // referenced. True when the picture was taken (a picture larger than the budget goes again at
  // once).
  bool Add(const TFrameInfo& AInfo, const AVFrame* AFrame, int64_t ALastPTS, int64_t AReadPos);
  // Forgets every picture, and that they were stale.
  void Drop();
  // The pictures no longer match what the decoder gives (its filters changed): they go at once,
  // or when the decoder is behind them they stay only to bring it back, and are shown no more.
  void Invalidate();
  bool Stale() const { return FStale; }

  bool Empty() const { return FPictures.empty(); }
  size_t Count() const { return FPictures.size(); }
  int64_t Bytes() const { return FBytes; }
  size_t Cursor() const { return FCursor; }
  // The decoder continues right after the current picture (no cached picture lies ahead of it).
  bool InSync() const { return FPictures.empty() || FCursor + 1 == FPictures.size(); }
  // Read-only views; valid until the next call that adds, drops or trims pictures.
  const TCachedPicture& At(size_t AIndex) const { return FPictures[AIndex]; }
  const TCachedPicture& Current() const { return FPictures[FCursor]; }
  const TCachedPicture& Newest() const { return FPictures.back(); }
  // The first picture at or after APTS, Count() when there is none.
  size_t Find(int64_t APTS) const;

  // Makes picture AIndex the current one and references its frame in AHolder (unreferenced first).
  // Null, with the cursor unmoved, when the frame cannot be referenced.
  const TCachedPicture* Show(size_t AIndex, AVFrame* AHolder);

private:
  void Trim();

  std::deque<TCachedPicture> FPictures;
  size_t FCursor = 0;
  bool FStale = false;
  int64_t FBytes = 0;
  int64_t FBudget = int64_t(256) << 20;
  size_t FMaxPictures = 0;
  int64_t FAdmitFrom = AV_NOPTS_VALUE;
};
