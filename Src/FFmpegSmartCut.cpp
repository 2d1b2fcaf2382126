// Cutting a copied video stream exact to the picture.
#include "FFmpegSmartCut.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstring>

namespace {

// The containers whose streams may change parameter sets in-band, as a re-encoded head needs,
// and that were checked to play such a cut without a decoding error.
bool CarriesParameterSetChanges(const AVOutputFormat* AFormat) {
  for (const char* name : {"mp4", "mov", "matroska", "mpegts"})
    if (std::strcmp(AFormat->name, name) == 0)
      return true;
  return false;
}

} // namespace

TSmartCutKind SmartCutKind(AVCodecID AVideoCodec, const std::string& AFormatName,
                           const std::string& AFileName) {
  const AVOutputFormat* format =
      av_guess_format(AFormatName.empty() ? nullptr : AFormatName.c_str(),
                      AFormatName.empty() ? AFileName.c_str() : nullptr, nullptr);
  if (!format || avformat_query_codec(format, AVideoCodec, FF_COMPLIANCE_NORMAL) != 1)
    return TSmartCutKind::None;
  if ((AVideoCodec == AV_CODEC_ID_H264 || AVideoCodec == AV_CODEC_ID_HEVC) &&
      CarriesParameterSetChanges(format))
    return TSmartCutKind::Exact;
  return TSmartCutKind::KeyFrame;
}
