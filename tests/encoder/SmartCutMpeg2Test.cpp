// The MPEG-2 video bitstream the smart cut reads, on hand-made headers: the rate control of a
// sequence header with and without its extension, the headers before a copied picture, and the
// temporal reference that places a picture in its group.
#include "FFmpegSmartCutMpeg2.h"

#include <gtest/gtest.h>

namespace {

// A sequence header of 720x576 with the given 18-bit rate value and 10-bit buffer size value.
TBytes SequenceHeader(uint32_t ARate, uint32_t ABuffer) {
  return {0,
          0,
          1,
          Mpeg2SequenceHeaderCode,
          0x2D, // 720 (12 bits) ...
          0x02,
          0x40, // ... and 576 (12 bits)
          0x23, // aspect 2, rate code 3
          static_cast<uint8_t>(ARate >> 10),
          static_cast<uint8_t>(ARate >> 2),
          static_cast<uint8_t>((ARate & 3) << 6 | 0x20 | ABuffer >> 5), // marker bit
          static_cast<uint8_t>((ABuffer & 0x1F) << 3),
          0};
}

// A sequence extension with the given high bits of the rate (12) and buffer size (8).
TBytes SequenceExtension(uint32_t ARateHigh, uint32_t ABufferHigh) {
  return {0,
          0,
          1,
          0xB5,
          0x14, // identifier 1, profile and level 0x48 ...
          0x8A, // ... progressive, 4:2:0
          static_cast<uint8_t>(ARateHigh >> 7),
          static_cast<uint8_t>((ARateHigh & 0x7F) << 1 | 1), // marker bit
          static_cast<uint8_t>(ABufferHigh),
          0x80};
}

TBytes Prefix(const TBytes& AData, size_t ASize) {
  return TBytes(AData.begin(), AData.begin() + static_cast<std::ptrdiff_t>(ASize));
}

TBytes Join(std::initializer_list<TBytes> AParts) {
  TBytes out;
  for (const TBytes& part : AParts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

const TBytes Group{0, 0, 1, Mpeg2GroupCode, 0x00, 0x08, 0x00, 0x40};
// A picture header: temporal reference 5 (10 bits), then the picture type.
const TBytes Picture{0, 0, 1, Mpeg2PictureCode, 0x01, 0x4F, 0xFF, 0xF8};
const TBytes Slice{0, 0, 1, 0x01, 0x12, 0x34};

} // namespace

TEST(SmartCutMpeg2Test, RateControlOfTheSequenceHeader) {
  const struct {
    const char* Name;
    TBytes Data;
    bool Found;
    int64_t BitRate;
    int BufferSize;
  } cases[] = {
      // 9.8 Mbit/s and 224 KiB, as discs are written: 24500 × 400, 112 × 16 Ki bits.
      {"header only", SequenceHeader(24500, 112), true, 9800000, 112 * 16384},
      {"with its extension", Join({SequenceHeader(1, 2), SequenceExtension(3, 4)}), true,
       (int64_t{3} << 18 | 1) * 400, (4 << 10 | 2) * 16384},
      {"a variable rate left open", SequenceHeader(0x3FFFF, 112), true, 0, 112 * 16384},
      {"after a group and a picture", Join({Group, Picture, SequenceHeader(100, 5)}), true, 40000,
       5 * 16384},
      {"none", Join({Group, Picture, Slice}), false, 0, 0},
      {"cut short", Prefix(SequenceHeader(100, 5), 9), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMpeg2Rate rate;
    EXPECT_EQ(ReadMpeg2Rate(c.Data.data(), c.Data.size(), rate), c.Found);
    EXPECT_EQ(rate.BitRate, c.BitRate);
    EXPECT_EQ(rate.BufferSize, c.BufferSize);
  }
}

TEST(SmartCutMpeg2Test, HeadersAndTheTemporalReference) {
  const TBytes header = Join({SequenceHeader(100, 5), SequenceExtension(0, 0)});
  const TBytes user{0, 0, 1, 0xB2, 'a', 'b'};
  const TBytes key = Join({header, user, Group, Picture, Slice});
  // The sequence header with what belongs to it, up to the group.
  EXPECT_EQ(Mpeg2SequenceHeaders(key.data(), key.size()), Join({header, user}));
  EXPECT_TRUE(Mpeg2SequenceHeaders(Slice.data(), Slice.size()).empty());
  // A header at the end of the data runs to its end.
  EXPECT_EQ(Mpeg2SequenceHeaders(header.data(), header.size()), header);

  EXPECT_TRUE(Mpeg2Holds(key.data(), key.size(), Mpeg2GroupCode));
  EXPECT_FALSE(Mpeg2Holds(Picture.data(), Picture.size(), Mpeg2GroupCode));
  EXPECT_EQ(Mpeg2TemporalReference(key.data(), key.size()), 5);
  EXPECT_EQ(Mpeg2TemporalReference(header.data(), header.size()), -1);
  const TBytes last{0, 0, 1, Mpeg2PictureCode, 0xFF, 0xC0};
  EXPECT_EQ(Mpeg2TemporalReference(last.data(), last.size()), 1023);

  TBytes out{1, 2};
  AppendMpeg2SequenceEnd(out);
  EXPECT_EQ(out, (TBytes{1, 2, 0, 0, 1, Mpeg2SequenceEndCode}));
}
