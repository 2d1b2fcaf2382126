// Cutting a clip out of a copied video stream exact to the picture ("smart cut"): the pictures
// between the chosen start and the first key frame inside the clip are encoded again with the
// source's codec and settings, everything from that key frame on is copied as it is, and the end
// is cut at the chosen picture. A task asks for it with TOutputOptions::SmartCut; it applies to
// the output's copied video stream when its input has a start time (-ss).
#pragma once

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

enum class TSmartCutKind {
  None,     // the output format cannot hold the source's video codec
  KeyFrame, // the copy starts at the key frame before the chosen start
  Exact,    // the clip starts at the chosen picture
};

// How a clip of a video stream in AVideoCodec can be cut into the output format AFormatName (as
// -f takes it) or, when that is empty, the format AFileName's extension gives.
TSmartCutKind SmartCutKind(AVCodecID AVideoCodec, const std::string& AFormatName,
                           const std::string& AFileName = std::string());

// ---- the engine's side: one copied video stream cut to the picture ----

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct TSmartCutSetup {
  std::string Url;                        // the input, opened again for a scan of its packets
  const AVInputFormat* Format = nullptr;  // the input's demuxer
  int StreamIndex = 0;                    // the video stream in the input
  AVRational TimeBase{1, 1};              // of that stream
  const AVCodecParameters* Par = nullptr; // of that stream
  AVRational FrameRate{0, 0};             // the stream's rate, for the encoder's rate control
  int64_t SeekTimestamp = 0;              // where the engine sought the input to (AV_TIME_BASE)
  int64_t Offset = 0;      // added to the file's timestamps (stream time base) by the engine
  int64_t End = INT64_MAX; // pictures before this time are in the clip (engine's timeline,
                           // stream time base); the start is at 0
};

// Cuts one copied video stream between 0 and End of the engine's timeline. Made before the task
// runs: it reads the stream's packets from the start to the end once (no decoding) and plans the
// cut. While the task runs it is handed the stream's packets in decoding order and gives what the
// output gets: the pictures from the start up to the first key frame inside the clip decoded and
// encoded again, the following packets as they are, and the pictures after the last point the
// copy can end at encoded again.
class TSmartCut {
public:
  using TSink = std::function<void(AVPacket*)>;

  // Throws std::runtime_error with the reason when the stream cannot be cut this way.
  explicit TSmartCut(const TSmartCutSetup& ASetup);
  ~TSmartCut();
  TSmartCut(const TSmartCut&) = delete;
  TSmartCut& operator=(const TSmartCut&) = delete;

  // Takes the stream's next packet (null: the input ended) and hands the output's packets to
  // ASink in the engine's timeline and the stream's time base. True once the clip is complete.
  // Throws std::runtime_error when the input or a codec fails.
  bool Packet(const AVPacket* APacket, const TSink& ASink);

  // Where the input must be sought to for the key frame before the start, when that is not where
  // the engine sought it: a time (AV_TIME_BASE) or, with ABytes, its first byte.
  bool SeekElsewhere(int64_t& ATimestamp, bool& ABytes) const;

  // What was done, for the log: pictures encoded at the start and the end, packets copied.
  std::string Summary() const;

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
