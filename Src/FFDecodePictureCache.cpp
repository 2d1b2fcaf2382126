/*
 * Keeps decoded frames by reference in a deque ordered by strictly rising PTS, with a cursor on
 * the picture the decoder last gave out. Add appends a frame and moves the cursor to it, and Show
 * moves the cursor back to an earlier index. Trim removes pictures from the front, but only while
 * the front is not the current picture or the cursor is on the newest, so pictures ahead of the
 * decoder stay. FBytes is kept as the sum of the entries' Bytes, and Drop resets it together with
 * the cursor and the stale flag.
 */
#include "FFDecodePictureCache.h"

#include <algorithm>

void TPictureCache::SetBudget(int64_t ABytes) {
  FBudget = std::max<int64_t>(ABytes, 0);
  // A lower budget or limit takes effect at once, within the rule that pictures ahead of the
  // decoder stay.
  Trim();
}

void TPictureCache::SetMaxPictures(size_t ACount) {
  FMaxPictures = ACount;
  Trim();
}

void TPictureCache::Drop() {
  FPictures.clear();
  FCursor = 0;
  FBytes = 0;
  FStale = false;
}

void TPictureCache::Invalidate() {
  // Ahead of the decoder they are only skipped once it has caught up with the current picture.
  if (InSync())
    Drop();
  else
    FStale = true;
}

void TPictureCache::Trim() {
  // Pictures ahead of the decoder stay until it has caught up, so that it can be brought back.
  while (!FPictures.empty() && (FCursor > 0 || InSync()) &&
         (FBytes > FBudget || (FMaxPictures > 0 && FPictures.size() > FMaxPictures))) {
    FBytes -= FPictures.front().Bytes;
    FPictures.pop_front();
    // Shifting the cursor keeps it on the same picture after the front is removed.
    if (FCursor > 0)
      --FCursor;
  }
  if (FPictures.empty())
    Drop();
}

bool TPictureCache::Add(const TFrameInfo& AInfo, const AVFrame* AFrame, int64_t ALastPTS,
                        int64_t AReadPos) {
  // Looking pictures up by time needs known, rising times.
  if (AInfo.PTS == AV_NOPTS_VALUE || (FAdmitFrom != AV_NOPTS_VALUE && AInfo.PTS < FAdmitFrom) ||
      (!FPictures.empty() && AInfo.PTS <= FPictures.back().Info.PTS)) {
    Drop();
    return false;
  }
  TCachedPicture entry;
  entry.Frame.reset(av_frame_alloc());
  if (!entry.Frame || av_frame_ref(entry.Frame.get(), AFrame) < 0) {
    Drop();
    return false;
  }
  entry.Info = AInfo;
  // These point into the caller's frame, which is only valid until the decoder's next call.
  entry.Info.Frame = nullptr;
  entry.Info.Picture = TReadOnlyPicture();
  entry.LastPTS = ALastPTS;
  entry.ReadPos = AReadPos;
  // Counts each referenced buffer, including the extended ones that frames with more planes than
  // buf can hold keep.
  for (const AVBufferRef* buf : entry.Frame->buf)
    if (buf)
      entry.Bytes += static_cast<int64_t>(buf->size);
  for (int i = 0; i < entry.Frame->nb_extended_buf; ++i)
    entry.Bytes += static_cast<int64_t>(entry.Frame->extended_buf[i]->size);
  FBytes += entry.Bytes;
  FPictures.push_back(std::move(entry));
  // The newest becomes current, so the cache is in sync and Trim may drop from the front.
  FCursor = FPictures.size() - 1;
  Trim();
  return true;
}

size_t TPictureCache::Find(int64_t APTS) const {
  // Binary search needs the rising times Add enforces. With pictures at 0, 40 and 80, Find(41)
  // gives 2 and Find(100) gives 3, which equals Count().
  const auto at = std::lower_bound(
      FPictures.begin(), FPictures.end(), APTS,
      [](const TCachedPicture& AEntry, int64_t ATime) { return AEntry.Info.PTS < ATime; });
  return static_cast<size_t>(at - FPictures.begin());
}

const TCachedPicture* TPictureCache::Show(size_t AIndex, AVFrame* AHolder) {
  const TCachedPicture& entry = FPictures[AIndex];
  // The holder's earlier reference is released even when the new reference then fails.
  av_frame_unref(AHolder);
  if (av_frame_ref(AHolder, entry.Frame.get()) < 0)
    return nullptr;
  FCursor = AIndex;
  return &entry;
}
