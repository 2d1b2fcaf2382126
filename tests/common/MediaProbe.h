// Reads back what a test wrote: the streams of a media file with their parameters, packet and
// decoded frame counts, and the time the last packet or frame ends.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
}

#include <functional>
#include <map>
#include <string>
#include <vector>

struct TProbedStream {
  AVMediaType Type = AVMEDIA_TYPE_UNKNOWN;
  std::string Codec;
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  int SampleRate = 0;
  int64_t Packets = 0;
  int64_t Frames = 0;  // decoded pictures, or decoded audio frames
  int64_t Samples = 0; // decoded audio samples
  double EndTime = 0;  // seconds: end of the last packet (start plus duration)
  double StartTime = 0;
  int Disposition = 0; // AV_DISPOSITION_* flags
  std::map<std::string, std::string> Metadata;
};

struct TProbedFile {
  std::string Error; // empty when the file could be read to its end
  std::string Format;
  double Duration = 0; // container duration in seconds, 0 when unknown
  int Chapters = 0;
  std::map<std::string, std::string> Metadata;
  std::vector<TProbedStream> Streams;

  // The first stream of a type, or nullptr.
  const TProbedStream* First(AVMediaType AType) const;
  int Count(AVMediaType AType) const;
};

// Reads every packet, decoding them too unless ADecode is false.
TProbedFile ProbeMedia(const std::string& APath, bool ADecode = true);

// Calls AOnFrame for every decoded picture of the file's best video stream, in order; false when
// the file or its decoder cannot be opened.
bool ForEachPicture(const std::string& APath, const std::function<void(const AVFrame*)>& AOnFrame);
