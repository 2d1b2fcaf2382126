// Writes small generated media files for tests and benchmarks: pictures from a lavfi video source
// (testsrc by default) and a sine tone, encoded and muxed with the libraries directly.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TChapterSpec {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Title;
};

using TTagList = std::vector<std::pair<std::string, std::string>>;

struct TMediaSpec {
  // Muxer name: "matroska", "mp4", "mpegts", "image2", ...
  std::string Format = "matroska";
  TTagList FormatOptions;
  TTagList Metadata;
  std::vector<TChapterSpec> Chapters;
  // Seconds of media; VideoFrames > 0 asks for an exact number of pictures instead.
  double Duration = 1.0;

  // Empty: no video stream.
  std::string VideoCodec = "mpeg4";
  // A lavfi video source with its options, without size, rate and duration.
  std::string VideoSource = "testsrc";
  int Width = 320;
  int Height = 240;
  AVRational FrameRate{25, 1};
  int GopSize = 12;
  int MaxBFrames = 0;
  int VideoFrames = 0;
  TTagList VideoCodecOptions;
  std::string VideoLanguage;

  // Empty: no audio stream.
  std::string AudioCodec;
  int SampleRate = 44100;
  int Channels = 1;
  std::string AudioLanguage;
};

// Writes APath; returns an empty text or what went wrong.
std::string WriteMediaFile(const std::string& APath, const TMediaSpec& ASpec);

// A folder of this process for generated files, removed at exit.
const std::string& TestMediaDir();
