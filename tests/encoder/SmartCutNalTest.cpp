// The bitstream the smart cut reads and writes, on hand-made NAL units: start codes and length
// prefixes, emulation prevention, the unit types it decides by, stream headers and the recovery
// point a key picture of an intra-refresh stream is marked with.
#include "FFmpegSmartCutNal.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::vector<TBytes> Units(const std::vector<TNal>& ANals) {
  std::vector<TBytes> out;
  for (const TNal& nal : ANals)
    out.emplace_back(nal.Data, nal.Data + nal.Size);
  return out;
}

TEST(SmartCutNalTest, StartCodesOfThreeAndFourBytes) {
  const struct {
    const char* Name;
    TBytes Data;
    std::vector<TBytes> Expected;
  } cases[] = {
      {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"three-byte codes", {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 7}, {{0x09, 0xf0}, {0x65, 7}}},
      {"mixed, trailing zeros",
       {0, 0, 1, 0x06, 5, 0, 0, 0, 0, 1, 0x41, 9, 0, 0},
       {{0x06, 5}, {0x41, 9}}},
      {"bytes before the first code", {7, 7, 0, 0, 1, 0x41, 1}, {{0x41, 1}}},
      {"no start code", {0x41, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Units(SplitAnnexB(c.Data.data(), c.Data.size())), c.Expected);
  }
}

// Every length size a stream may use: what Append writes, Split reads back.
TEST(SmartCutNalTest, LengthPrefixesOfOneToFourBytes) {
  const std::vector<TBytes> units = {{0x65, 1, 2, 3}, {0x41}, TBytes(300, 0x41)};
  for (int size = 1; size <= 4; ++size) {
    SCOPED_TRACE(size);
    TBitstream stream;
    stream.Codec = AV_CODEC_ID_H264;
    stream.LengthSize = size;
    TBytes packet;
    for (const TBytes& unit : units)
      if (size > 1 || unit.size() < 256)
        stream.Append(packet, unit.data(), unit.size());
    std::vector<TBytes> expected = units;
    if (size == 1)
      expected.pop_back(); // a unit of 300 bytes has no one-byte length
    EXPECT_EQ(Units(stream.Split(packet.data(), packet.size())), expected);
    // A length that runs past the packet is damage, not a unit.
    packet.back() = 0xff;
    packet.resize(packet.size() - 1);
    EXPECT_THROW(stream.Split(packet.data(), packet.size()), std::runtime_error);
  }
}

TEST(SmartCutNalTest, EmulationPreventionBytesAreTakenOut) {
  const struct {
    TBytes Escaped, Plain;
  } cases[] = {
      {{0x06, 0, 0, 3, 1, 5}, {0x06, 0, 0, 1, 5}},
      {{0, 0, 3, 3, 0, 0, 3, 0}, {0, 0, 3, 0, 0, 0}},
      {{0, 0, 3}, {0, 0}},
      {{0, 3, 0, 0, 2}, {0, 3, 0, 0, 2}}, // a 3 after a single zero is data
  };
  for (const auto& c : cases)
    EXPECT_EQ(Unescape({c.Escaped.data(), c.Escaped.size()}), c.Plain);
}

TEST(SmartCutNalTest, UnitTypes) {
  const struct {
    AVCodecID Codec;
    TBytes Header;
    int Type;
    bool ParameterSet, Idr, RandomAccess, Leading, Rasl, Sei, Aud;
  } cases[] = {
      // H.264: SPS, PPS, IDR, non-IDR slice, SEI, access unit delimiter.
      {AV_CODEC_ID_H264, {0x67}, 7, true, false, false, false, false, false, false},
      {AV_CODEC_ID_H264, {0x68}, 8, true, false, false, false, false, false, false},
      {AV_CODEC_ID_H264, {0x65}, 5, false, true, true, false, false, false, false},
      {AV_CODEC_ID_H264, {0x41}, 1, false, false, false, false, false, false, false},
      {AV_CODEC_ID_H264, {0x06}, 6, false, false, false, false, false, true, false},
      {AV_CODEC_ID_H264, {0x09}, 9, false, false, false, false, false, false, true},
      // HEVC: VPS, IDR_W_RADL, CRA, BLA_W_LP, RASL_N, RADL_R, trailing, prefix SEI, AUD.
      {AV_CODEC_ID_HEVC, {32 << 1, 1}, 32, true, false, false, false, false, false, false},
      {AV_CODEC_ID_HEVC, {19 << 1, 1}, 19, false, true, true, false, false, false, false},
      {AV_CODEC_ID_HEVC, {21 << 1, 1}, 21, false, false, true, false, false, false, false},
      {AV_CODEC_ID_HEVC, {16 << 1, 1}, 16, false, false, true, false, false, false, false},
      {AV_CODEC_ID_HEVC, {8 << 1, 1}, 8, false, false, false, true, true, false, false},
      {AV_CODEC_ID_HEVC, {7 << 1, 1}, 7, false, false, false, true, false, false, false},
      {AV_CODEC_ID_HEVC, {1 << 1, 1}, 1, false, false, false, false, false, false, false},
      {AV_CODEC_ID_HEVC, {39 << 1, 1}, 39, false, false, false, false, false, true, false},
      {AV_CODEC_ID_HEVC, {35 << 1, 1}, 35, false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Codec) + " type " + std::to_string(c.Type));
    TBitstream stream;
    stream.Codec = c.Codec;
    const TNal nal{c.Header.data(), c.Header.size()};
    EXPECT_EQ(stream.NalType(nal), c.Type);
    EXPECT_EQ(stream.IsParameterSet(nal), c.ParameterSet);
    EXPECT_EQ(stream.IsIdr(nal), c.Idr);
    EXPECT_EQ(stream.IsRandomAccess(nal), c.RandomAccess);
    EXPECT_EQ(stream.IsLeading(nal), c.Leading);
    EXPECT_EQ(stream.IsRasl(nal), c.Rasl);
    EXPECT_EQ(stream.IsSei(nal), c.Sei);
    EXPECT_EQ(stream.IsAccessUnitDelimiter(nal), c.Aud);
  }
  TBitstream hevc;
  hevc.Codec = AV_CODEC_ID_HEVC;
  const uint8_t half[] = {19 << 1};
  EXPECT_EQ(hevc.NalType({half, 1}), -1) << "an HEVC header has two bytes";
}

TEST(SmartCutNalTest, StreamHeaders) {
  // avcC: version 1, profile, compatibility, level, length size 4, one SPS, one PPS.
  const TBytes avcc = {1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 3, 0x67, 0x64, 0x1f, 1, 0, 2, 0x68, 0xee};
  TBitstream h264 = ReadHeader(AV_CODEC_ID_H264, avcc.data(), avcc.size());
  EXPECT_EQ(h264.LengthSize, 4);
  EXPECT_EQ(h264.ParameterSets, (std::vector<TBytes>{{0x67, 0x64, 0x1f}, {0x68, 0xee}}));

  // hvcC: 22 bytes of configuration (length size 2 in byte 21), then one array holding a VPS.
  TBytes hvcc(23, 0);
  hvcc[0] = 1;
  hvcc[21] = 1;
  hvcc[22] = 1;
  hvcc.insert(hvcc.end(), {32, 0, 1, 0, 2, 32 << 1, 1});
  const TBitstream hevc = ReadHeader(AV_CODEC_ID_HEVC, hvcc.data(), hvcc.size());
  EXPECT_EQ(hevc.LengthSize, 2);
  EXPECT_EQ(hevc.ParameterSets, (std::vector<TBytes>{{32 << 1, 1}}));

  // Parameter sets with start codes: the stream writes start codes too.
  const TBytes annexB = {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x06, 3};
  const TBitstream plain = ReadHeader(AV_CODEC_ID_H264, annexB.data(), annexB.size());
  EXPECT_EQ(plain.LengthSize, 0);
  EXPECT_EQ(plain.ParameterSets.size(), 2u) << "the SEI is no parameter set";

  TBytes three = avcc;
  three[4] = 0xfe; // length size 3
  EXPECT_THROW(ReadHeader(AV_CODEC_ID_H264, three.data(), three.size()), std::runtime_error);
  const TBytes cut(avcc.begin(), avcc.begin() + 10);
  EXPECT_THROW(ReadHeader(AV_CODEC_ID_H264, cut.data(), cut.size()), std::runtime_error);
}

TEST(SmartCutNalTest, RecoveryPointOfAnSeiUnit) {
  TBitstream stream;
  stream.Codec = AV_CODEC_ID_H264;
  const struct {
    const char* Name;
    TBytes Unit;
    int Count;
  } cases[] = {
      // Payload 6, size 1: ue(5) = 00110, exact match 1, broken link 0, slice group change 00.
      {"recovery in 5 frames", {0x06, 6, 1, 0x34, 0x80}, 5},
      // recovery_frame_cnt 0: the single bit 1.
      {"recovers at once", {0x06, 6, 1, 0x80, 0x80}, 0},
      {"after another message", {0x06, 5, 3, 0xaa, 0xbb, 0xcc, 6, 1, 0x34, 0x80}, 5},
      // A payload with 00 00 03 in it: the size counts the unescaped bytes.
      {"escaped bytes before it", {0x06, 5, 3, 0, 0, 3, 0, 6, 1, 0x34, 0x80}, 5},
      {"a message of type 255 + 1", {0x06, 0xff, 1, 1, 0x11, 6, 1, 0x34, 0x80}, 5},
      {"no recovery point", {0x06, 5, 2, 1, 2, 0x80}, -1},
      {"a size past the end", {0x06, 6, 9, 0x34}, -1},
      {"not an SEI unit", {0x65, 6, 1, 0x34, 0x80}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RecoveryFrameCount(stream, {c.Unit.data(), c.Unit.size()}), c.Count);
  }
}

} // namespace
