#include "FFmpegSmartCutMpeg2.h"

namespace {

// The unit after a start code starts with the code itself.
bool IsUnit(const TNal& AUnit, uint8_t ACode) {
  return AUnit.Size >= 1 && AUnit.Data[0] == ACode;
}

// The extension start code and the identifier of a sequence extension.
constexpr uint8_t ExtensionCode = 0xB5;
constexpr int SequenceExtensionId = 1;

} // namespace

bool Mpeg2Holds(const uint8_t* AData, size_t ASize, uint8_t ACode) {
  for (const TNal& unit : SplitAnnexB(AData, ASize))
    if (IsUnit(unit, ACode))
      return true;
  return false;
}

int Mpeg2TemporalReference(const uint8_t* AData, size_t ASize) {
  for (const TNal& unit : SplitAnnexB(AData, ASize))
    if (IsUnit(unit, Mpeg2PictureCode) && unit.Size >= 3)
      return unit.Data[1] << 2 | unit.Data[2] >> 6;
  return -1;
}

bool ReadMpeg2Rate(const uint8_t* AData, size_t ASize, TMpeg2Rate& ARate) {
  const std::vector<TNal> units = SplitAnnexB(AData, ASize);
  for (size_t i = 0; i < units.size(); ++i) {
    const TNal& header = units[i];
    // Code, 12 bits of width, 12 of height, 4 of aspect, 4 of rate, 18 of bit rate, a marker
    // bit, 10 bits of buffer size.
    if (!IsUnit(header, Mpeg2SequenceHeaderCode) || header.Size < 9)
      continue;
    const uint8_t* d = header.Data + 1;
    int64_t bitRate = static_cast<int64_t>(d[4]) << 10 | d[5] << 2 | d[6] >> 6;
    int buffer = (d[6] & 0x1F) << 5 | d[7] >> 3;
    // An MPEG-2 sequence extension adds the high bits: 12 of bit rate, 8 of buffer size.
    if (i + 1 < units.size() && IsUnit(units[i + 1], ExtensionCode) && units[i + 1].Size >= 6 &&
        units[i + 1].Data[1] >> 4 == SequenceExtensionId) {
      const uint8_t* e = units[i + 1].Data + 1;
      bitRate |= static_cast<int64_t>((e[2] & 0x1F) << 7 | e[3] >> 1) << 18;
      buffer |= e[4] << 10;
    }
    // All ones in the base value: a variable rate left open.
    ARate.BitRate = (bitRate & 0x3FFFF) == 0x3FFFF ? 0 : bitRate * 400;
    ARate.BufferSize = buffer * 16 * 1024;
    return true;
  }
  return false;
}

TBytes Mpeg2SequenceHeaders(const uint8_t* AData, size_t ASize) {
  constexpr uint8_t UserDataCode = 0xB2;
  // The offsets of the start codes in the data.
  size_t begin = ASize;
  for (size_t i = 0; i + 3 < ASize; ++i) {
    if (AData[i] != 0 || AData[i + 1] != 0 || AData[i + 2] != 1)
      continue;
    const uint8_t code = AData[i + 3];
    if (begin == ASize) {
      if (code == Mpeg2SequenceHeaderCode)
        begin = i;
    } else if (code != ExtensionCode && code != UserDataCode) {
      return TBytes(AData + begin, AData + i);
    }
  }
  return begin == ASize ? TBytes() : TBytes(AData + begin, AData + ASize);
}

void AppendMpeg2SequenceEnd(TBytes& AOut) {
  AOut.insert(AOut.end(), {0, 0, 1, Mpeg2SequenceEndCode});
}
