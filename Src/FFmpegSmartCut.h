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
