#include "SmartCutChoice.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>

TSmartCutKind SmartCutOffered(const TOptionChoices& AChoices, const TSourceFacts& ASource) {
  if (!ClipUsed(AChoices) || ASource.VideoCodecs.empty() || IsAudioOnlyFormat(AChoices.Format) ||
      IsDiscFormat(AChoices.Format))
    return TSmartCutKind::None;
  // The container the output gets: the one its rules name, else its name's.
  const std::string muxer = ForcedMuxer(AChoices.Format);
  const TOutputName name = OutputNameOf(AChoices, ASource);
  const std::string file = name.Base + name.Extension;
  TSmartCutKind kind = TSmartCutKind::Exact;
  for (AVCodecID codec : ASource.VideoCodecs)
    kind = std::min(kind, SmartCutKind(codec, muxer, file));
  if (kind == TSmartCutKind::None)
    return kind;
  // The sound is copied too, unless the format holds pictures only (M1V, M2V), where it is left
  // out. A container that does not say it takes a codec is taken not to.
  const AVOutputFormat* format = av_guess_format(muxer.empty() ? nullptr : muxer.c_str(),
                                                 muxer.empty() ? file.c_str() : nullptr, nullptr);
  if (format && format->audio_codec == AV_CODEC_ID_NONE)
    return kind;
  for (AVCodecID codec : ASource.AudioCodecs)
    if (!format || avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) != 1)
      return TSmartCutKind::None;
  return kind;
}

bool SmartCutUsed(const TOptionChoices& AChoices, const TSourceFacts& ASource) {
  return AChoices.SmartCut && SmartCutOffered(AChoices, ASource) != TSmartCutKind::None;
}
