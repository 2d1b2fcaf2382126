// The loader's listings of what the loaded libraries offer, laid out as the ffmpeg program prints
// them, so that users can compare the two.
#include "FFLoad.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <map>

namespace {

using TList = std::vector<std::string>;

// Maps a media type to the letter used in every table's type column; any type not listed,
// including the unknown one, shows as '?'.
char MediaTypeChar(AVMediaType AType) {
  switch (AType) {
  case AVMEDIA_TYPE_VIDEO:
    return 'V';
  case AVMEDIA_TYPE_AUDIO:
    return 'A';
  case AVMEDIA_TYPE_DATA:
    return 'D';
  case AVMEDIA_TYPE_SUBTITLE:
    return 'S';
  case AVMEDIA_TYPE_ATTACHMENT:
    return 'T';
  default:
    return '?';
  }
}

// Collects every codec descriptor by following the avcodec_descriptor_next chain, then sorts them
// by the AVMediaType enum value first, so video comes before audio, data, subtitle and attachment.
// Within a type it sorts by strcmp, which compares bytes, so uppercase names come before lowercase
// ones.
std::vector<const AVCodecDescriptor*> SortedDescriptors() {
  std::vector<const AVCodecDescriptor*> result;
  for (const AVCodecDescriptor* desc = avcodec_descriptor_next(nullptr); desc;
       desc = avcodec_descriptor_next(desc))
    result.push_back(desc);
  std::sort(result.begin(), result.end(),
            [](const AVCodecDescriptor* A, const AVCodecDescriptor* B) {
              if (A->type != B->type)
                return A->type < B->type;
              return std::strcmp(A->name, B->name) < 0;
            });
  return result;
}

// The decoders or encoders of a codec id, in the libraries' order.
std::vector<const AVCodec*> CodecsOf(AVCodecID AId, bool AEncoders) {
  // Scans the whole codec registry on every call, so the codec tables repeat this full scan once
  // per descriptor.
  std::vector<const AVCodec*> result;
  void* it = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&it))
    if (codec->id == AId && (AEncoders ? av_codec_is_encoder(codec) : av_codec_is_decoder(codec)))
      result.push_back(codec);
  return result;
}

// Gives an empty string when there are no codecs, or when exactly one codec has the descriptor's
// own name. Otherwise it lists every name, even a lone codec with a different name. For example,
// descriptor "foo" with decoders foo and foo_x gives " (decoders: foo foo_x )", with a space
// before the closing parenthesis.
std::string NamesIfOther(const std::vector<const AVCodec*>& ACodecs, const char* AName,
                         const char* AWhat) {
  if (ACodecs.empty() || (ACodecs.size() == 1 && std::strcmp(ACodecs[0]->name, AName) == 0))
    return std::string();
  std::string text = Format(" (%s:", AWhat);
  for (const AVCodec* codec : ACodecs)
    text += Format(" %s", codec->name);
  return text + " )";
}

// Shared by GetDecoders and GetEncoders. Rows follow the sorted descriptors, and every matching
// codec gets its own row with flags taken from the codec's capabilities rather than the
// descriptor. The returned count covers codec rows only, not the legend lines.
int ListCodecTable(TList& AList, bool AEncoders) {
  AList.push_back(AEncoders ? "Encoders:" : "Decoders:");
  for (const char* line :
       {" V..... = Video", " A..... = Audio", " S..... = Subtitle",
        " .F.... = Frame-level multithreading", " ..S... = Slice-level multithreading",
        " ...X.. = Codec is experimental", " ....B. = Supports draw_horiz_band",
        " .....D = Supports direct rendering method 1", " ------"})
    AList.push_back(line);
  int count = 0;
  for (const AVCodecDescriptor* desc : SortedDescriptors()) {
    for (const AVCodec* codec : CodecsOf(desc->id, AEncoders)) {
      const int caps = codec->capabilities;
      // The " (codec X)" suffix appears only when the codec's name differs from its descriptor's.
      // The temporary from Format lives until the end of this statement, so its c_str stays valid
      // for the call. Names longer than 20 characters push the long name to the right.
      AList.push_back(Format(
          " %c%c%c%c%c%c %-20s %s%s", MediaTypeChar(codec->type),
          (caps & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
          (caps & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
          (caps & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
          (caps & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.', (caps & AV_CODEC_CAP_DR1) ? 'D' : '.',
          codec->name, codec->long_name ? codec->long_name : "",
          std::strcmp(codec->name, desc->name) != 0 ? Format(" (codec %s)", desc->name).c_str()
                                                    : ""));
      ++count;
    }
  }
  return count;
}

// Only the six device categories count; a format with no private class is never treated as a
// device, so it always lands in the file-format lists.
bool IsDevice(const AVClass* AClass) {
  if (!AClass)
    return false;
  const AVClassCategory category = AClass->category;
  return category == AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT ||
         category == AV_CLASS_CATEGORY_DEVICE_VIDEO_INPUT ||
         category == AV_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT ||
         category == AV_CLASS_CATEGORY_DEVICE_AUDIO_INPUT ||
         category == AV_CLASS_CATEGORY_DEVICE_OUTPUT || category == AV_CLASS_CATEGORY_DEVICE_INPUT;
}

// AWhich: 0 every format, 1 demuxers, 2 muxers; ADevices lists devices only.
int ListFormats(TList& AList, int AWhich, bool ADevices) {
  // Devices join the format lists only once registered.
  RegisterDevices();
  // One row per name: a muxer and a demuxer with the same name merge into a single row showing
  // both flags.
  struct TFormat {
    bool Demux = false, Mux = false;
    std::string LongName;
  };
  // The map orders rows by byte-wise name comparison and removes duplicate names.
  std::map<std::string, TFormat> formats; // sorted by name
  // Any AWhich other than 1 takes muxers, and any other than 2 takes demuxers; so 0 takes both.
  if (AWhich != 1) {
    void* it = nullptr;
    while (const AVOutputFormat* fmt = av_muxer_iterate(&it))
      if (IsDevice(fmt->priv_class) == ADevices) {
        // Muxers are visited first, so when both sides have a long name, the muxer's is kept;
        // later entries fill it only if it is still empty.
        TFormat& f = formats[fmt->name];
        f.Mux = true;
        if (f.LongName.empty() && fmt->long_name)
          f.LongName = fmt->long_name;
      }
  }
  if (AWhich != 2) {
    void* it = nullptr;
    while (const AVInputFormat* fmt = av_demuxer_iterate(&it))
      if (IsDevice(fmt->priv_class) == ADevices) {
        TFormat& f = formats[fmt->name];
        f.Demux = true;
        if (f.LongName.empty() && fmt->long_name)
          f.LongName = fmt->long_name;
      }
  }
  AList.push_back(ADevices ? "Devices:" : "File formats:");
  AList.push_back(" D. = Demuxing supported");
  AList.push_back(" .E = Muxing supported");
  AList.push_back(" --");
  // A missing capability shows as a space here, not the '.' used by the other tables.
  for (const auto& [name, f] : formats)
    AList.push_back(Format(" %c%c %-15s %s", f.Demux ? 'D' : ' ', f.Mux ? 'E' : ' ', name.c_str(),
                           f.LongName.c_str()));
  // Counts distinct names, so a merged muxer and demuxer pair counts once.
  return static_cast<int>(formats.size());
}

// "A", "V", "N" or "|" per pad list, as in the filter listing.
std::string PadText(const AVFilterPad* APads, int ACount, bool ADynamic, bool ASourceOrSink) {
  // The dynamic flag wins over the pad count. Both calls below pass true for ASourceOrSink, so a
  // filter with no pads on one side always shows "|" there. Two video pads give "VV".
  if (ADynamic)
    return "N";
  if (ACount == 0)
    return ASourceOrSink ? "|" : "";
  std::string text;
  for (int i = 0; i < ACount; ++i)
    text += MediaTypeChar(avfilter_pad_get_type(APads, i));
  return text;
}

} // namespace

int TFFLoader::GetCodecs(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  for (const char* line :
       {"Codecs:", " D..... = Decoding supported", " .E.... = Encoding supported",
        " ..V... = Video codec", " ..A... = Audio codec", " ..S... = Subtitle codec",
        " ..D... = Data codec", " ..T... = Attachment codec", " ...I.. = Intra frame-only codec",
        " ....L. = Lossy compression", " .....S = Lossless compression", " -------"})
    AList.push_back(line);
  int count = 0;
  for (const AVCodecDescriptor* desc : SortedDescriptors()) {
    // strstr matches "_deprecated" anywhere in the name. Only this table drops those descriptors;
    // the decoder and encoder tables keep them.
    if (std::strstr(desc->name, "_deprecated"))
      continue;
    const std::vector<const AVCodec*> decoders = CodecsOf(desc->id, false);
    const std::vector<const AVCodec*> encoders = CodecsOf(desc->id, true);
    // The D and E columns only record whether any decoder or encoder exists; the remaining flags
    // come from the descriptor's properties.
    AList.push_back(Format(" %c%c%c%c%c%c %-20s %s%s%s", decoders.empty() ? '.' : 'D',
                           encoders.empty() ? '.' : 'E', MediaTypeChar(desc->type),
                           (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
                           (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
                           (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.', desc->name,
                           desc->long_name ? desc->long_name : "",
                           NamesIfOther(decoders, desc->name, "decoders").c_str(),
                           NamesIfOther(encoders, desc->name, "encoders").c_str()));
    // Descriptors with neither a decoder nor an encoder still get a row and are counted.
    ++count;
  }
  return count;
}

int TFFLoader::GetDecoders(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  return ListCodecTable(AList, false);
}

int TFFLoader::GetEncoders(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  return ListCodecTable(AList, true);
}

int TFFLoader::GetFormats(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  return ListFormats(AList, 0, false);
}

int TFFLoader::GetDemuxers(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  return ListFormats(AList, 1, false);
}

int TFFLoader::GetMuxers(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  return ListFormats(AList, 2, false);
}

int TFFLoader::GetDevices(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  // Mode 0 with devices lists both input and output devices.
  return ListFormats(AList, 0, true);
}

int TFFLoader::GetFilters(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  for (const char* line :
       {"Filters:", "  T.. = Timeline support", "  .S. = Slice threading",
        "  ..C = Command support", "  A = Audio input/output", "  V = Video input/output",
        "  N = Dynamic number and/or type of input/output", "  | = Source or sink filter"})
    AList.push_back(line);
  int count = 0;
  void* it = nullptr;
  // Filters appear in the order av_filter_iterate yields them; they are not sorted.
  while (const AVFilter* filter = av_filter_iterate(&it)) {
    // avfilter_filter_pad_count counts inputs when its second argument is 0 and outputs when it is
    // 1.
    const std::string inputs = PadText(filter->inputs, avfilter_filter_pad_count(filter, 0),
                                       filter->flags & AVFILTER_FLAG_DYNAMIC_INPUTS, true);
    const std::string outputs = PadText(filter->outputs, avfilter_filter_pad_count(filter, 1),
                                        filter->flags & AVFILTER_FLAG_DYNAMIC_OUTPUTS, true);
    // The outputs are left-aligned to a width of 6 minus the length of the inputs, so "in->out"
    // spans at least 8 characters. With inputs "V", the outputs get width 5, so "V" prints as
    // "V->V    ". Inputs of 6 or more characters get width 0.
    AList.push_back(Format(" %c%c%c %-17s %s->%-*s %s",
                           (filter->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
                           (filter->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.',
                           filter->process_command ? 'C' : '.', filter->name, inputs.c_str(),
                           std::max(0, 6 - static_cast<int>(inputs.size())), outputs.c_str(),
                           filter->description ? filter->description : ""));
    ++count;
  }
  return count;
}

int TFFLoader::GetProtocols(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  AList.push_back("Supported file protocols:");
  int count = 0;
  // Pass 0 lists input protocols and pass 1 output ones, each with a fresh opaque cursor. A
  // protocol that works both ways appears, and counts, twice.
  for (int output = 0; output <= 1; ++output) {
    AList.push_back(output ? "Output:" : "Input:");
    void* opaque = nullptr;
    while (const char* name = avio_enum_protocols(&opaque, output)) {
      AList.push_back(Format("  %s", name));
      ++count;
    }
  }
  return count;
}

int TFFLoader::GetLayouts(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  int count = 0;
  AList.push_back("Individual channels:");
  AList.push_back("NAME           DESCRIPTION");
  char name[64], description[128];
  // Tries channel ids 0 to 62, skipping any id whose name lookup fails or whose name begins with
  // "USR".
  for (int channel = 0; channel < 63; ++channel) {
    if (av_channel_name(name, sizeof name, AVChannel(channel)) < 0 ||
        std::strncmp(name, "USR", 3) == 0)
      continue;
    // The description's return value is not checked; the line uses whatever the buffer holds.
    av_channel_description(description, sizeof description, AVChannel(channel));
    AList.push_back(Format("%-14s %s", name, description));
    ++count;
  }
  AList.push_back("");
  AList.push_back("Standard channel layouts:");
  AList.push_back("NAME           DECOMPOSITION");
  void* it = nullptr;
  // The returned count adds the standard layouts to the individual channels listed above.
  while (const AVChannelLayout* layout = av_channel_layout_standard(&it)) {
    char layoutName[128];
    // av_channel_layout_describe truncates names that do not fit the 128-byte buffer.
    av_channel_layout_describe(layout, layoutName, sizeof layoutName);
    std::string decomposition;
    for (int i = 0; i < layout->nb_channels; ++i) {
      av_channel_name(name, sizeof name, av_channel_layout_channel_from_index(layout, i));
      // Channel names are joined with '+', so a layout of FL then FR reads "FL+FR".
      decomposition += (i ? "+" : "") + std::string(name);
    }
    AList.push_back(Format("%-14s %s", layoutName, decomposition.c_str()));
    ++count;
  }
  return count;
}

int TFFLoader::GetPixFmts(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  for (const char* line :
       {"Pixel formats:", "I.... = Supported Input  format for conversion",
        ".O... = Supported Output format for conversion", "..H.. = Hardware accelerated format",
        "...P. = Paletted format", "....B = Bitstream format",
        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS", "-----"})
    AList.push_back(line);
  int count = 0;
  for (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_next(nullptr); desc;
       desc = av_pix_fmt_desc_next(desc)) {
    const AVPixelFormat format = av_pix_fmt_desc_get_id(desc);
    std::string depths;
    for (int i = 0; i < desc->nb_components; ++i)
      depths += (i ? "-" : "") + std::to_string(desc->comp[i].depth);
    AList.push_back(Format("%c%c%c%c%c %-16s       %d            %3d      %s",
                           sws_isSupportedInput(format) ? 'I' : '.',
                           sws_isSupportedOutput(format) ? 'O' : '.',
                           (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
                           (desc->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.',
                           (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', desc->name,
                           desc->nb_components, av_get_bits_per_pixel(desc), depths.c_str()));
    ++count;
  }
  return count;
}

int TFFLoader::GetSampleFmts(std::vector<std::string>& AList) const {
  CheckLibAV(LibAVLibraries);
  AList.push_back("name   depth");
  int count = 0;
  // Every format from 0 up to AV_SAMPLE_FMT_NB gets one line, so the count always equals
  // AV_SAMPLE_FMT_NB.
  for (int format = 0; format < AV_SAMPLE_FMT_NB; ++format) {
    char text[128];
    av_get_sample_fmt_string(text, sizeof text, AVSampleFormat(format));
    AList.push_back(text);
    ++count;
  }
  return count;
}
