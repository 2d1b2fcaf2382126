// Whether the settings dialog can offer to cut its clip without re-encoding ("无损剪切"): the
// output keeps the source's video and audio codecs, its streams are copied, and the engine cuts
// the copied video at the chosen picture, or at the key frame before it where the codec or the
// container allow no better (FFmpegSmartCut.h). Plain functions of their arguments; with a source
// that has streams they ask the media libraries about the output format, which must be loaded
// then. Any thread.
#pragma once

#include "FFmpegSmartCut.h"
#include "OptionStrings.h"

// None unless the choices' clip is used, the source has video, the format is neither an
// audio-only nor a disc format, and the format's container takes every video and audio codec of
// the source; otherwise how exact the start of the cut is.
TSmartCutKind SmartCutOffered(const TOptionChoices& AChoices, const TSourceFacts& ASource);

// The choices ask for the cut without re-encoding, and it is offered.
bool SmartCutUsed(const TOptionChoices& AChoices, const TSourceFacts& ASource);
