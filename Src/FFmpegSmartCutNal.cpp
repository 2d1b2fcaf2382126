/*
 * Reads and writes the units (NAL units) of H.264 and HEVC streams in either framing: Annex B
 * start codes, or big-endian length prefixes as the stream's decoder configuration record sets
 * them. ReadHeader fills a TBitstream with the codec, the prefix length and the parameter sets,
 * and later calls to Split and Append use that prefix length, so packets are read and written in
 * the framing the header gave. The type tests map each unit's header to H.264 or HEVC unit types.
 * Damaged framing throws std::runtime_error.
 */
#include "FFmpegSmartCutNal.h"

#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string& AText) {
  throw std::runtime_error(AText);
}

uint16_t ReadU16(const uint8_t* AData) {
  return static_cast<uint16_t>(AData[0] << 8 | AData[1]);
}

// Reads the bits of an unescaped payload, most significant first.
class TBitReader {
public:
  TBitReader(const uint8_t* AData, size_t ASize) : FData(AData), FSize(ASize) {}
  bool Left() const { return FBit < FSize * 8; }
  int Bit() {
    if (!Left())
      return -1;
    // Takes bits most significant first within each byte.
    const int bit = FData[FBit / 8] >> (7 - FBit % 8) & 1;
    ++FBit;
    return bit;
  }
  // An unsigned Exp-Golomb code; -1 when it runs past the end or exceeds 31 leading zeros.
  int64_t UnsignedExpGolomb() {
    int zeros = 0;
    for (int bit = Bit(); bit == 0; bit = Bit())
      if (++zeros > 31)
        return -1;
    if (!Left() && zeros > 0)
      return -1;
    // The leading 1 plus the zeros' count of info bits, minus one: bits 00111 give zeros 2, value
    // 111 = 7, result 6.
    int64_t value = 1;
    for (int i = 0; i < zeros; ++i) {
      const int bit = Bit();
      if (bit < 0)
        return -1;
      value = value << 1 | bit;
    }
    return value - 1;
  }

private:
  const uint8_t* FData;
  size_t FSize;
  size_t FBit = 0;
};

} // namespace

// Bytes before the first 00 00 01 are dropped, and units left empty after trimming are skipped.
std::vector<TNal> SplitAnnexB(const uint8_t* AData, size_t ASize) {
  const auto startCode = [&](size_t AFrom) {
    for (size_t k = AFrom; k + 3 <= ASize; ++k)
      if (AData[k] == 0 && AData[k + 1] == 0 && AData[k + 2] == 1)
        return k;
    return ASize;
  };
  std::vector<TNal> nals;
  for (size_t at = startCode(0); at < ASize;) {
    const size_t begin = at + 3;
    const size_t next = startCode(begin);
    size_t end = next;
    // The zero byte of a four-byte start code, or trailing zero bytes.
    while (end > begin && AData[end - 1] == 0)
      --end;
    if (end > begin)
      nals.push_back({AData + begin, end - begin});
    at = next;
  }
  return nals;
}

// Stops when fewer than ALengthSize bytes remain, so short trailing bytes are ignored; with
// ALengthSize 4, bytes 00 00 00 02 AA BB give one unit AA BB.
std::vector<TNal> SplitLengthPrefixed(const uint8_t* AData, size_t ASize, int ALengthSize) {
  std::vector<TNal> nals;
  const size_t lengthSize = static_cast<size_t>(ALengthSize);
  size_t at = 0;
  while (at + lengthSize <= ASize) {
    size_t size = 0;
    for (size_t i = 0; i < lengthSize; ++i)
      size = size << 8 | AData[at + i];
    at += lengthSize;
    // Compared against the bytes left rather than at + size, so a large length cannot wrap around.
    if (size > ASize - at)
      Fail("a packet of the stream is damaged");
    nals.push_back({AData + at, size});
    at += size;
  }
  return nals;
}

// Drops each 03 that follows two zero bytes; the count restarts after it, so 00 00 03 00 00 03 01
// becomes 00 00 00 00 01.
TBytes Unescape(const TNal& ANal) {
  TBytes out;
  out.reserve(ANal.Size);
  int zeros = 0;
  for (size_t i = 0; i < ANal.Size; ++i) {
    const uint8_t byte = ANal.Data[i];
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

int TBitstream::NalType(const TNal& ANal) const {
  // H.264 unit headers are one byte, HEVC's two; a shorter unit gives -1, which no type test
  // accepts.
  if (ANal.Size < (Codec == AV_CODEC_ID_H264 ? 1u : 2u))
    return -1;
  return Codec == AV_CODEC_ID_H264 ? ANal.Data[0] & 0x1f : ANal.Data[0] >> 1 & 0x3f;
}

bool TBitstream::IsParameterSet(const TNal& ANal) const {
  const int type = NalType(ANal);
  // H.264 SPS 7 and PPS 8; HEVC VPS, SPS and PPS are 32 to 34.
  return Codec == AV_CODEC_ID_H264 ? type == 7 || type == 8 : type >= 32 && type <= 34;
}

bool TBitstream::IsIdr(const TNal& ANal) const {
  const int type = NalType(ANal);
  return Codec == AV_CODEC_ID_H264 ? type == 5 : type == 19 || type == 20;
}

bool TBitstream::IsRandomAccess(const TNal& ANal) const {
  const int type = NalType(ANal);
  return Codec == AV_CODEC_ID_H264 ? type == 5 : type >= 16 && type <= 21;
}

bool TBitstream::IsLeading(const TNal& ANal) const {
  const int type = NalType(ANal);
  // HEVC RADL types 6 and 7 and RASL types 8 and 9; H.264 has no leading units.
  return Codec != AV_CODEC_ID_H264 && type >= 6 && type <= 9;
}

bool TBitstream::IsRasl(const TNal& ANal) const {
  const int type = NalType(ANal);
  return Codec != AV_CODEC_ID_H264 && (type == 8 || type == 9);
}

bool TBitstream::IsSei(const TNal& ANal) const {
  const int type = NalType(ANal);
  return Codec == AV_CODEC_ID_H264 ? type == 6 : type == 39 || type == 40;
}

bool TBitstream::IsAccessUnitDelimiter(const TNal& ANal) const {
  const int type = NalType(ANal);
  return Codec == AV_CODEC_ID_H264 ? type == 9 : type == 35;
}

std::vector<TNal> TBitstream::Split(const uint8_t* AData, size_t ASize) const {
  return LengthSize ? SplitLengthPrefixed(AData, ASize, LengthSize) : SplitAnnexB(AData, ASize);
}

void TBitstream::Append(TBytes& AOut, const uint8_t* AData, size_t ASize) const {
  // Big-endian length of LengthSize bytes, else a four-byte start code.
  if (LengthSize)
    for (int i = LengthSize - 1; i >= 0; --i)
      AOut.push_back(static_cast<uint8_t>(ASize >> (8 * i)));
  else
    AOut.insert(AOut.end(), {0, 0, 0, 1});
  AOut.insert(AOut.end(), AData, AData + ASize);
}

void TBitstream::AppendEndOfSequence(TBytes& AOut) const {
  static const uint8_t h264[] = {0x0a};
  // HEVC header: type 36 in bits 1 to 6, layer 0, temporal id plus one equal to 1; the H.264 byte
  // 0x0a is type 10 with reference idc 0.
  static const uint8_t hevc[] = {36 << 1, 1};
  if (Codec == AV_CODEC_ID_H264)
    Append(AOut, h264, sizeof h264);
  else
    Append(AOut, hevc, sizeof hevc);
}

TBitstream ReadHeader(AVCodecID ACodec, const uint8_t* AData, size_t ASize) {
  TBitstream bs;
  bs.Codec = ACodec;
  // A version byte other than 1 means Annex B parameter sets, which are collected here; LengthSize
  // is not set on this path.
  if (ASize < 7 || AData[0] != 1) {
    for (const TNal& nal : SplitAnnexB(AData, ASize))
      if (bs.IsParameterSet(nal))
        bs.ParameterSets.emplace_back(nal.Data, nal.Data + nal.Size);
    return bs;
  }
  size_t at = 0;
  const auto need = [&](size_t ABytes) {
    if (at + ABytes > ASize)
      Fail("the stream's header is damaged");
  };
  const auto readSet = [&] {
    need(2);
    const size_t size = ReadU16(AData + at);
    at += 2;
    need(size);
    bs.ParameterSets.emplace_back(AData + at, AData + at + size);
    at += size;
  };
  if (ACodec == AV_CODEC_ID_H264) {
    // Byte 4 holds the prefix length minus one in its low two bits, byte 5 the SPS count in its
    // low five bits; ASize of at least 7 covers both reads.
    bs.LengthSize = (AData[4] & 3) + 1;
    const int sps = AData[5] & 0x1f;
    at = 6;
    for (int i = 0; i < sps; ++i)
      readSet();
    need(1);
    const int pps = AData[at++];
    for (int i = 0; i < pps; ++i)
      readSet();
  } else {
    need(23);
    // Byte 21 holds the prefix length minus one; byte 22 the array count, each array being a type
    // byte, a two-byte count and its sets.
    bs.LengthSize = (AData[21] & 3) + 1;
    const int arrays = AData[22];
    at = 23;
    for (int a = 0; a < arrays; ++a) {
      need(3);
      const int count = ReadU16(AData + at + 1);
      at += 3;
      for (int i = 0; i < count; ++i)
        readSet();
    }
  }
  if (bs.LengthSize == 3)
    Fail("the stream's NAL length size is not supported");
  return bs;
}

// Only H.264 SEI units are read; the value is that of the first message of payload type 6
// (recovery point), or -1 when there is none or the data runs short.
int RecoveryFrameCount(const TBitstream& AStream, const TNal& ASei) {
  if (AStream.Codec != AV_CODEC_ID_H264 || !AStream.IsSei(ASei))
    return -1;
  const TBytes rbsp = Unescape({ASei.Data + 1, ASei.Size - 1});
  size_t at = 0;
  // Messages until the trailing bits (a single 0x80).
  while (at < rbsp.size() && !(at + 1 == rbsp.size() && rbsp[at] == 0x80)) {
    int type = 0, size = 0;
    // Type and size are sums of 0xFF bytes plus one final byte: FF 05 gives 260.
    while (at < rbsp.size() && rbsp[at] == 0xff)
      type += rbsp[at++];
    if (at >= rbsp.size())
      return -1;
    type += rbsp[at++];
    while (at < rbsp.size() && rbsp[at] == 0xff)
      size += rbsp[at++];
    if (at >= rbsp.size())
      return -1;
    size += rbsp[at++];
    if (static_cast<size_t>(size) > rbsp.size() - at)
      return -1;
    if (type == 6) {
      TBitReader bits(rbsp.data() + at, static_cast<size_t>(size));
      // The message's first field, read as an unsigned Exp-Golomb code.
      const int64_t count = bits.UnsignedExpGolomb();
      return count < 0 || count > INT32_MAX ? -1 : static_cast<int>(count);
    }
    at += static_cast<size_t>(size);
  }
  return -1;
}
