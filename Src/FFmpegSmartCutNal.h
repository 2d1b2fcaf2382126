// The H.264 and HEVC bitstream as the smart cut reads and writes it: NAL units with start codes or
// with a length before each, their types, the parameter sets of a stream's header, and the SEI
// messages a key picture may be marked with. Errors are thrown as std::runtime_error.
#pragma once

// Before the libraries' headers, which need its constant macros.
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

using TBytes = std::vector<uint8_t>;

// One NAL unit inside a packet (header byte(s) included, no start code or length).
struct TNal {
  const uint8_t* Data;
  size_t Size;
};

// The units of data written with start codes (three or four bytes); trailing zero bytes belong to
// no unit.
std::vector<TNal> SplitAnnexB(const uint8_t* AData, size_t ASize);
// The units of data written with a big-endian length of ALengthSize (1 to 4) bytes before each;
// throws when a length runs past the end.
std::vector<TNal> SplitLengthPrefixed(const uint8_t* AData, size_t ASize, int ALengthSize);
// A unit's payload without its emulation prevention bytes (the 3 of every 00 00 03).
TBytes Unescape(const TNal& ANal);

// The stream's way of writing NAL units: with start codes (LengthSize 0) or with a length before
// each, and the parameter sets its header carries.
struct TBitstream {
  AVCodecID Codec = AV_CODEC_ID_NONE;
  int LengthSize = 0;
  std::vector<TBytes> ParameterSets;

  // The unit's type; -1 for a unit too short to have one.
  int NalType(const TNal& ANal) const;
  bool IsParameterSet(const TNal& ANal) const;
  // An instantaneous decoding refresh: nothing after it refers to anything before it.
  bool IsIdr(const TNal& ANal) const;
  // A picture decoding may start at: an IDR, and for HEVC also a clean random access or broken
  // link picture.
  bool IsRandomAccess(const TNal& ANal) const;
  // An HEVC picture that follows a random access picture in decoding order but is shown before
  // it; a RASL one refers to pictures before that random access point.
  bool IsLeading(const TNal& ANal) const;
  bool IsRasl(const TNal& ANal) const;
  bool IsSei(const TNal& ANal) const;
  bool IsAccessUnitDelimiter(const TNal& ANal) const;

  std::vector<TNal> Split(const uint8_t* AData, size_t ASize) const;
  // Appends a unit the stream's way: its length, or a four-byte start code, then the unit.
  void Append(TBytes& AOut, const uint8_t* AData, size_t ASize) const;
  void AppendEndOfSequence(TBytes& AOut) const;
};

// Reads an avcC or hvcC record, or parameter sets written with start codes. Length sizes of 1, 2
// and 4 bytes are taken; 3 is refused.
TBitstream ReadHeader(AVCodecID ACodec, const uint8_t* AData, size_t ASize);

// The recovery_frame_cnt of a recovery point message in an SEI unit (H.264 payload type 6):
// decoding from this picture shows correct pictures from that many frames on. -1 when the unit
// holds none.
int RecoveryFrameCount(const TBitstream& AStream, const TNal& ASei);
