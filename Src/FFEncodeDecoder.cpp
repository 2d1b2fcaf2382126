// The encoder's end of the decoder slots: freeing a decoder component needs its full declaration,
// which cannot be included beside the engine's.
#include "FFDecode.h"

void FreeDecoderComponent(TVAVavuvur* ADecoder) noexcept;

void FreeDecoderComponent(TVAVavuvur* ADecoder) noexcept {
  delete ADecoder;
}
