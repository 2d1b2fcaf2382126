// The MPEG-1/2 video bitstream as the smart cut reads and writes it: the units after each start
// code (00 00 01), the sequence header with its bit rate and buffer size, the group of pictures
// header, and the picture header's temporal reference (the picture's place in display order
// within its group).
#pragma once

#include "FFmpegSmartCutNal.h"

#include <cstddef>
#include <cstdint>

constexpr uint8_t Mpeg2PictureCode = 0x00;
constexpr uint8_t Mpeg2SequenceHeaderCode = 0xB3;
constexpr uint8_t Mpeg2SequenceEndCode = 0xB7;
constexpr uint8_t Mpeg2GroupCode = 0xB8;

// Whether the data holds a unit of the start code ACode.
bool Mpeg2Holds(const uint8_t* AData, size_t ASize, uint8_t ACode);

// The temporal reference of the first picture in the data; -1 when it holds no picture header.
int Mpeg2TemporalReference(const uint8_t* AData, size_t ASize);

// What a sequence header says of the stream's rate control: its bit rate in bits a second (0 when
// the header leaves it open, as variable-rate streams may) and its buffer (VBV) size in bits.
struct TMpeg2Rate {
  int64_t BitRate = 0;
  int BufferSize = 0;
};
// Read from the first sequence header (with its extension) in the data; false when there is none.
bool ReadMpeg2Rate(const uint8_t* AData, size_t ASize, TMpeg2Rate& ARate);

// The first sequence header in the data with the extensions and user data after it, start codes
// included; empty when there is none.
TBytes Mpeg2SequenceHeaders(const uint8_t* AData, size_t ASize);

// Appends a sequence end code.
void AppendMpeg2SequenceEnd(TBytes& AOut);
