// Shared pieces of the decoder suites: captured log lines, the generated media files, and the
// pictures a plain decode from the start shows to compare seeks and steps with.
#pragma once

#include "FFDecode.h"
#include "FFLog.h"
#include "common/MediaFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct TCapturedLine {
  TLogLevel Level;
  std::string Msg;
};

// Every line logged through the process-wide logger while a test runs, delivered synchronously.
class TLogCapture {
public:
  static void Clear();
  static std::vector<TCapturedLine> Lines();
  // True when a line at ALevel contains AText.
  static bool Contains(TLogLevel ALevel, const std::string& AText);
  static int Count(const std::string& AText);
};

// A picture as the decoder showed it: its record and its planes, packed.
struct TShown {
  TFrameInfo Info;
  std::vector<uint8_t> Pixels;
};

TShown Shown(const TVAVavuvur& ADecoder);

// Compares everything a caller can see of the current picture with the expected one (times,
// packet fields, picture record and pixels).
::testing::AssertionResult SameAs(const TVAVavuvur& ADecoder, const TShown& AWant);

// Every picture of the file as a plain decode from the start shows it.
std::vector<TShown> ForwardDecode(const std::string& APath, const std::string& AFilters = "");

// Each file is written once per process, on first use.
namespace media {
// APath in the test media folder, written from ASpec on the first call for that name; empty with
// the failure added to the test when the file cannot be written.
std::string Generated(const std::string& AName, const TMediaSpec& ASpec);

const std::string& TenSecondsMkv(); // mpeg4 320x240 25 fps, GOP 12, 10 s, video only
const std::string&
AudioVideoMkv();                   // mpeg4 + aac 48 kHz mono, 2 s, tags with a line break, chapters
const std::string& BFramesMp4();   // H.264 with B-frames, 320x240 25 fps, GOP 25, 2 s
const std::string& ProgramsTs();   // MPEG-TS: one program, mpeg2video, mp2 audio tagged "eng"
const std::string& StillPng();     // one 64x48 picture
const std::string& PcmStereoMkv(); // pcm_s16le 44.1 kHz stereo, 1 s: the decoder's own format
// B-frames everywhere, 320x240 25 fps, 75 pictures, three key-frame intervals of 25:
const std::string& PyramidMp4(); // H.264, 3 B-frames with B-pyramid (some B-frames are references)
const std::string& Mpeg4BMp4();  // MPEG-4 part 2, 2 B-frames
const std::string& Mpeg4BAvi();  // MPEG-4 part 2, 2 B-frames, in AVI: most packets without a PTS
const std::string& Mpeg2BTs();   // MPEG-2 in MPEG-TS, 2 B-frames, open GOPs
} // namespace media
