/*
 * Tests a cache of decoded grey pictures. It keeps the newest pictures within a byte budget and a
 * picture limit, and holds a cursor that can fall behind the newest. It goes stale when
 * invalidated and admits only pictures later than its newest. The fixture fills the cache with
 * 64x48 pictures whose pixel value and times follow their number. The last test checks that cached
 * pictures reference the decoder's planes rather than copy them, and that a shown picture keeps
 * them after the cache is emptied.
 */
#include "FFDecodePictureCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A 64x48 grey picture filled with AValue, as the decoder would hold it.
TFramePtr Picture(uint8_t AValue) {
  TFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_GRAY8;
  frame->width = 64;
  frame->height = 48;
  if (av_frame_get_buffer(frame.get(), 0) < 0)
    return nullptr;
  // Rows are filled one at a time because linesize may exceed the 64-pixel width by padding.
  for (int y = 0; y < frame->height; ++y)
    std::memset(frame->data[0] + y * frame->linesize[0], AValue, 64);
  return frame;
}

// The record the decoder hands out with a picture: its planes and frame lie over AFrame.
TFrameInfo InfoOf(int64_t APTS, const AVFrame* AFrame) {
  TFrameInfo info;
  info.PixFmt = AV_PIX_FMT_GRAY8;
  info.Width = AFrame->width;
  info.Height = AFrame->height;
  info.PTS = APTS;
  info.Ready = true;
  info.Frame = AFrame;
  info.Picture.data[0] = AFrame->data[0];
  info.Picture.linesize[0] = AFrame->linesize[0];
  return info;
}

// Compares only the visible width of each row, so padding bytes past the width are ignored.
bool AllPixelsAre(const AVFrame* AFrame, uint8_t AValue) {
  for (int y = 0; y < AFrame->height; ++y)
    for (int x = 0; x < AFrame->width; ++x)
      if (AFrame->data[0][y * AFrame->linesize[0] + x] != AValue)
        return false;
  return true;
}

// Lists the pictures' times from index 0 upward, which is oldest to newest in every expectation
// here.
std::vector<int64_t> Times(const TPictureCache& ACache) {
  std::vector<int64_t> times;
  for (size_t i = 0; i < ACache.Count(); ++i)
    times.push_back(ACache.At(i).Info.PTS);
  return times;
}

class PictureCacheTest : public ::testing::Test {
protected:
  // Adds pictures at 40000 us steps from AFrom; each picture's value is its number.
  void AddPictures(int AFrom, int ACount) {
    for (int n = AFrom; n < AFrom + ACount; ++n) {
      TFramePtr frame = Picture(static_cast<uint8_t>(n));
      ASSERT_TRUE(frame);
      // Picture n gets time n*40000, previous time (n-1)*40000 and read position 1000+n; picture 1
      // thus carries 40000, 0 and 1001, as checked after Show(1).
      Cache.Add(InfoOf(n * 40000, frame.get()), frame.get(), (n - 1) * 40000, 1000 + n);
    }
  }
  // Measures what the cache charges for one picture by adding one to an empty cache; this cost
  // exceeds the raw 64*48 bytes.
  int64_t PictureBytes() {
    TPictureCache probe;
    TFramePtr frame = Picture(0);
    probe.Add(InfoOf(0, frame.get()), frame.get(), AV_NOPTS_VALUE, -1);
    return probe.Bytes();
  }

  TPictureCache Cache;
};

struct TLimitCase {
  const char* Name;
  // Budget in pictures (-1: the default budget, far above six pictures), plus half a picture.
  int BudgetPictures;
  size_t MaxPictures;
  std::vector<int64_t> Kept;
};

TEST_F(PictureCacheTest, KeepsTheNewestPicturesWithinBudgetAndLimit) {
  const int64_t bytes = PictureBytes();
  ASSERT_GT(bytes, 64 * 48);
  const TLimitCase cases[] = {
      {"room for all", -1, 0, {0, 40000, 80000, 120000, 160000, 200000}},
      {"budget of 3.5", 3, 0, {120000, 160000, 200000}},
      {"budget below one picture", 0, 0, {}},
      {"limit of 4", -1, 4, {80000, 120000, 160000, 200000}},
      {"budget of 2.5 under a limit of 4", 2, 4, {160000, 200000}},
  };
  for (const TLimitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Cache.Drop();
    // The budget is BudgetPictures pictures plus half a picture. A value of 3 allows 3.5 pictures,
    // so only the three newest (120000 to 200000) fit. A value of 0 fits none.
    Cache.SetBudget(c.BudgetPictures < 0 ? int64_t(256) << 20
                                         : c.BudgetPictures * bytes + bytes / 2);
    // A limit of 0 sets no limit, as the first case keeps all six pictures.
    Cache.SetMaxPictures(c.MaxPictures);
    AddPictures(0, 6);
    EXPECT_EQ(Times(Cache), c.Kept);
    EXPECT_EQ(Cache.Bytes(), static_cast<int64_t>(c.Kept.size()) * bytes);
    EXPECT_LE(Cache.Bytes(), Cache.Budget());
    EXPECT_TRUE(Cache.InSync()) << "the cursor stays on the newest picture";
    if (!c.Kept.empty()) {
      EXPECT_EQ(Cache.Current().Info.PTS, c.Kept.back());
    }
  }

  // A smaller budget or limit later trims the oldest at once.
  Cache.Drop();
  Cache.SetBudget(int64_t(256) << 20);
  Cache.SetMaxPictures(0);
  AddPictures(0, 6);
  // Six pictures under a limit of five lose picture 0, so 40000 becomes the oldest.
  Cache.SetMaxPictures(5);
  EXPECT_EQ(Times(Cache).front(), 40000);
  // A budget of exactly two pictures keeps the two newest.
  Cache.SetBudget(2 * bytes);
  EXPECT_EQ(Times(Cache), (std::vector<int64_t>{160000, 200000}));
  // A negative budget is read as 0, which empties the cache.
  Cache.SetBudget(-1);
  EXPECT_EQ(Cache.Budget(), 0);
  EXPECT_TRUE(Cache.Empty());
}

TEST_F(PictureCacheTest, PicturesAheadOfTheCursorStayUntilItCatchesUp) {
  AddPictures(0, 5);
  // Showing index 1 leaves three pictures after the cursor, so the cache is out of sync.
  ASSERT_NE(Cache.Show(1, Picture(0).get()), nullptr);
  EXPECT_FALSE(Cache.InSync());
  EXPECT_EQ(Cache.Current().ReadPos, 1001) << "the input as it was right after picture 1";

  // Only the picture behind the cursor can go; the cursor stays on the same picture.
  Cache.SetBudget(0);
  // With a zero budget only picture 0, behind the cursor, is dropped. The cursor index shifts from
  // 1 to 0 with it.
  EXPECT_EQ(Times(Cache), (std::vector<int64_t>{40000, 80000, 120000, 160000}));
  EXPECT_EQ(Cache.Cursor(), 0u);
  EXPECT_EQ(Cache.Current().Info.PTS, 40000);
  EXPECT_EQ(Cache.Current().LastPTS, 0);

  // Stale pictures ahead of the decoder stay to bring it back; in sync they go at once.
  Cache.Invalidate();
  EXPECT_TRUE(Cache.Stale());
  EXPECT_EQ(Cache.Count(), 4u);
  TFramePtr holder(av_frame_alloc());
  // Index 3 is the newest of the four, so showing it brings the cursor back in sync.
  ASSERT_NE(Cache.Show(3, holder.get()), nullptr);
  EXPECT_TRUE(Cache.InSync());
  Cache.SetBudget(0);
  EXPECT_TRUE(Cache.Empty());
  EXPECT_FALSE(Cache.Stale()) << "an empty cache starts afresh";

  Cache.SetBudget(int64_t(256) << 20);
  AddPictures(0, 3);
  // In sync, Invalidate drops everything at once.
  Cache.Invalidate();
  EXPECT_TRUE(Cache.Empty());
  EXPECT_FALSE(Cache.Stale());
}

TEST_F(PictureCacheTest, TakesOnlyPicturesThatFollowTheNewest) {
  struct TCase {
    const char* Name;
    int64_t PTS;
    int64_t AdmitFrom;
    bool Taken;
  };
  // A picture is taken only if it has a time, that time is above the newest's 80000, and it is not
  // before the admission time.
  const TCase cases[] = {
      {"a later picture", 120000, AV_NOPTS_VALUE, true},
      {"a picture without a time", AV_NOPTS_VALUE, AV_NOPTS_VALUE, false},
      {"the newest picture's time again", 80000, AV_NOPTS_VALUE, false},
      {"an earlier picture", 60000, AV_NOPTS_VALUE, false},
      {"a picture before the admission time", 120000, 160000, false},
      {"a picture at the admission time", 160000, 160000, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Cache.Drop();
    Cache.SetAdmitFrom(AV_NOPTS_VALUE);
    AddPictures(1, 2); // 40000 and 80000
    Cache.SetAdmitFrom(c.AdmitFrom);
    TFramePtr frame = Picture(9);
    EXPECT_EQ(Cache.Add(InfoOf(c.PTS, frame.get()), frame.get(), 80000, -1), c.Taken);
    const std::vector<int64_t> kept =
        c.Taken ? std::vector<int64_t>{40000, 80000, c.PTS} : std::vector<int64_t>{};
    EXPECT_EQ(Times(Cache), kept) << "a picture that breaks the run empties the cache";
  }

  // Looking pictures up by time: the first at or after it.
  Cache.Drop();
  Cache.SetAdmitFrom(AV_NOPTS_VALUE);
  AddPictures(1, 3);
  // Find gives the first index whose time is at or after the key. For 120001 that is 3, one past
  // the last picture.
  const std::pair<int64_t, size_t> lookups[] = {
      {0, 0}, {40000, 0}, {40001, 1}, {120000, 2}, {120001, 3}};
  for (const auto& [time, index] : lookups)
    EXPECT_EQ(Cache.Find(time), index) << time;
}

TEST_F(PictureCacheTest, ShownPicturesShareThePlanesAndOutliveTheCache) {
  TFramePtr decoded = Picture(7);
  ASSERT_TRUE(decoded);
  const uint8_t* planes = decoded->data[0];
  ASSERT_TRUE(Cache.Add(InfoOf(0, decoded.get()), decoded.get(), AV_NOPTS_VALUE, 500));
  // The decoder moves on to its next picture.
  decoded.reset();

  // The decoder's frame is gone, yet the entry still holds its own reference to the planes.
  const TCachedPicture& entry = Cache.At(0);
  EXPECT_EQ(entry.Info.Frame, nullptr) << "no pointer into the decoder's own frame";
  EXPECT_EQ(entry.Info.Picture.data[0], nullptr);
  EXPECT_EQ(entry.Info.Width, 64);
  EXPECT_EQ(entry.Frame->data[0], planes) << "referenced, not copied";

  TFramePtr holder = Picture(1); // what the holder showed before goes
  // Show puts a reference to the cached picture into the holder and releases what the holder had.
  const TCachedPicture* shown = Cache.Show(0, holder.get());
  ASSERT_EQ(shown, &entry);
  EXPECT_EQ(holder->data[0], planes);
  EXPECT_FALSE(av_frame_is_writable(holder.get())) << "shared with the cache: read only";

  // Once the cache drops its reference, the holder is the planes' only owner, so they become
  // writable again.
  Cache.Drop();
  EXPECT_TRUE(AllPixelsAre(holder.get(), 7)) << "the view outlives the cache";
  EXPECT_TRUE(av_frame_is_writable(holder.get())) << "the cache let go of its reference";
}

} // namespace
