#include "OutputCheck.h"

#include "FFEncode.h"
#include "FFErrorText.h"
#include "FFLog.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

struct TInputCloser {
  void operator()(AVFormatContext* ACtx) const { avformat_close_input(&ACtx); }
};
struct TCodecCloser {
  void operator()(AVCodecContext* ACtx) const { avcodec_free_context(&ACtx); }
};
struct TPacketFree {
  void operator()(AVPacket* APacket) const { av_packet_free(&APacket); }
};
struct TFrameFree {
  void operator()(AVFrame* AFrame) const { av_frame_free(&AFrame); }
};

// Damaged files are what the check looks for; the libraries' complaints about them (some at error
// level) would only alarm, and the reason comes back in the result. Below debug level they are
// kept quiet while a file is checked, which is before any task runs.
class TQuietLibraries {
public:
  // A level given as a number between the named ones is left alone: it could not be restored.
  TQuietLibraries()
      : FSaved(GlobalLogger()->LogLevel()),
        FQuiet(FSaved < llDebug && LogLevelToLibLevel(FSaved) == av_log_get_level()) {
    if (FQuiet)
      GlobalLogger()->SetLogLevel(llQuiet);
  }
  ~TQuietLibraries() {
    if (FQuiet)
      GlobalLogger()->SetLogLevel(FSaved);
  }
  TQuietLibraries(const TQuietLibraries&) = delete;
  TQuietLibraries& operator=(const TQuietLibraries&) = delete;

private:
  const TLogLevel FSaved;
  const bool FQuiet;
};

TOutputCheck Incomplete(std::string AReason) {
  return {TOutputState::Incomplete, std::move(AReason)};
}

// Takes every frame the decoder has ready; a negative code when decoding failed.
int Drain(AVCodecContext* ACtx, AVFrame* AFrame) {
  while (true) {
    const int ret = avcodec_receive_frame(ACtx, AFrame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
      return 0;
    if (ret < 0)
      return ret;
    av_frame_unref(AFrame);
  }
}

// The demuxer named by an output's -f, when there is one of that name ("matroska" finds
// "matroska,webm", "mp4" finds the mov demuxer); empty lets the libraries probe.
std::string DemuxerFor(const TFileSpec& AOutput) {
  std::string format;
  for (size_t i = 0; i + 1 < AOutput.Options.size(); ++i)
    if (AOutput.Options[i] == "-f")
      format = AOutput.Options[i + 1];
  return !format.empty() && av_find_input_format(format.c_str()) ? format : std::string();
}

} // namespace

TOutputCheck DecodesToEnd(const std::string& APath, const std::string& AFormat) {
  const TQuietLibraries quiet;
  AVFormatContext* raw = nullptr;
  const AVInputFormat* format = AFormat.empty() ? nullptr : av_find_input_format(AFormat.c_str());
  int ret = avformat_open_input(&raw, APath.c_str(), format, nullptr);
  if (ret < 0)
    return Incomplete(GetErrorText("it does not open", ret));
  const std::unique_ptr<AVFormatContext, TInputCloser> ic(raw);
  if ((ret = avformat_find_stream_info(ic.get(), nullptr)) < 0)
    return Incomplete(GetErrorText("its streams cannot be read", ret));
  if (ic->nb_streams == 0)
    return Incomplete("it holds no streams");

  // A stream without a decoder (data, attachments) still has its packets read.
  std::vector<std::unique_ptr<AVCodecContext, TCodecCloser>> decoders(ic->nb_streams);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVCodecParameters* par = ic->streams[i]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
      continue;
    std::unique_ptr<AVCodecContext, TCodecCloser> ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0)
      return Incomplete(Format("stream #%u cannot be set up for decoding", i));
    // Damage a decoder would conceal counts as an error here.
    ctx->err_recognition |= AV_EF_EXPLODE;
    if ((ret = avcodec_open2(ctx.get(), codec, nullptr)) < 0)
      return Incomplete(GetErrorText(Format("stream #%u cannot be decoded", i), ret));
    decoders[i] = std::move(ctx);
  }

  const std::unique_ptr<AVPacket, TPacketFree> packet(av_packet_alloc());
  const std::unique_ptr<AVFrame, TFrameFree> frame(av_frame_alloc());
  if (!packet || !frame)
    return Incomplete(GetErrorText("reading it", AVERROR(ENOMEM)));
  // How far the packets reach, in microseconds; a packet without a duration is taken to last as
  // long as the gap before it in its stream.
  int64_t reached = AV_NOPTS_VALUE;
  std::vector<int64_t> lastTs(ic->nb_streams, AV_NOPTS_VALUE);
  std::vector<int64_t> streamPackets(ic->nb_streams, 0);
  int64_t packets = 0;
  while ((ret = av_read_frame(ic.get(), packet.get())) >= 0) {
    const std::unique_ptr<AVPacket, void (*)(AVPacket*)> unref(packet.get(), av_packet_unref);
    const unsigned index = static_cast<unsigned>(packet->stream_index);
    if (index >= ic->nb_streams)
      continue;
    ++packets;
    ++streamPackets[index];
    if (packet->flags & AV_PKT_FLAG_CORRUPT)
      return Incomplete(Format("a packet of stream #%u is damaged", index));
    const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (ts != AV_NOPTS_VALUE) {
      int64_t length = packet->duration;
      if (length <= 0 && lastTs[index] != AV_NOPTS_VALUE && ts > lastTs[index])
        length = ts - lastTs[index];
      lastTs[index] = std::max(lastTs[index], ts);
      const int64_t end = av_rescale_q(ts + std::max<int64_t>(length, 0),
                                       ic->streams[index]->time_base, AV_TIME_BASE_Q);
      reached = reached == AV_NOPTS_VALUE ? end : std::max(reached, end);
    }
    if (AVCodecContext* ctx = decoders[index].get()) {
      ret = avcodec_send_packet(ctx, packet.get());
      if (ret >= 0 || ret == AVERROR(EAGAIN))
        ret = Drain(ctx, frame.get());
      if (ret < 0)
        return Incomplete(GetErrorText(Format("stream #%u does not decode", index), ret));
    }
  }
  if (ret != AVERROR_EOF || (ic->pb && ic->pb->error < 0))
    return Incomplete(
        GetErrorText("it does not read to its end", ret != AVERROR_EOF ? ret : ic->pb->error));
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (AVCodecContext* ctx = decoders[i].get()) {
      ret = avcodec_send_packet(ctx, nullptr);
      if (ret >= 0)
        ret = Drain(ctx, frame.get());
      if (ret < 0)
        return Incomplete(GetErrorText(Format("stream #%u does not decode", i), ret));
    }
  if (packets == 0)
    return Incomplete("it holds no packets");
  // A picture or sound stream that never received a packet is what a failed run leaves.
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVMediaType type = ic->streams[i]->codecpar->codec_type;
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && streamPackets[i] == 0)
      return Incomplete(Format("stream #%u holds no packets", i));
  }

  // A duration guessed from the bit rate says nothing about where the file should end.
  if (ic->duration > 0 && ic->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
      reached != AV_NOPTS_VALUE) {
    const int64_t start = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    // Containers round their times (Matroska to milliseconds). An audio container's stated
    // duration may also run a frame past its packets (MP3's information frame) or by the
    // encoder's delay (Opus pre-skip, AAC priming).
    int64_t slackUs = 2000;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      const AVCodecParameters* par = ic->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0)
        slackUs = std::max(slackUs, 2000 + av_rescale(par->frame_size + par->initial_padding,
                                                      AV_TIME_BASE, par->sample_rate));
    }
    if (reached - start + slackUs < ic->duration)
      return Incomplete(Format("it ends at %.3f s of the %.3f s it should last",
                               static_cast<double>(reached - start) / 1e6,
                               static_cast<double>(ic->duration) / 1e6));
  }
  return {TOutputState::Complete, std::string()};
}

TOutputCheck LocateOutput(const TFileSpec& AOutput, std::string& APath) {
  const std::string& name = AOutput.FileName;
  const char* protocol = name == "-" ? nullptr : avio_find_protocol_name(name.c_str());
  if (!protocol || std::string(protocol) != "file")
    return {TOutputState::Unchecked, "it is not a file"};
  // Which pictures a stopped run left out of a sequence cannot be told from the files.
  if (av_filename_number_test(name.c_str()))
    return {TOutputState::Unchecked, "it is an image sequence"};
  APath = name.compare(0, 5, "file:") == 0 ? name.substr(5) : name;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(APath, ec);
  if (!std::filesystem::exists(status))
    return {TOutputState::Missing, "it does not exist"};
  if (!std::filesystem::is_regular_file(status))
    return {TOutputState::Unchecked, "it is not a regular file"};
  return {TOutputState::Complete, std::string()};
}

TOutputCheck CheckOutput(const TFileSpec& AOutput) {
  std::string path;
  const TOutputCheck found = LocateOutput(AOutput, path);
  return found.State == TOutputState::Complete ? DecodesToEnd(path, DemuxerFor(AOutput)) : found;
}

TOutputCheck CheckTaskOutputs(const TTaskSpec& ATask) {
  auto named = [&](TOutputCheck ACheck, size_t AIndex, const std::string& AExisting) {
    ACheck.Reason = ATask.Outputs[AIndex].FileName + ": " + ACheck.Reason;
    ACheck.Existing = AExisting;
    return ACheck;
  };
  // Existence first: it costs nothing, decoding costs a good share of a conversion.
  std::vector<std::string> paths(ATask.Outputs.size());
  std::string existing;
  std::optional<TOutputCheck> first;
  for (size_t i = 0; i < ATask.Outputs.size(); ++i) {
    TOutputCheck found = LocateOutput(ATask.Outputs[i], paths[i]);
    if (found.State == TOutputState::Complete && existing.empty())
      existing = ATask.Outputs[i].FileName;
    else if (found.State != TOutputState::Complete && !first)
      first = named(std::move(found), i, std::string());
  }
  if (first) {
    first->Existing = existing;
    return *first;
  }
  for (size_t i = 0; i < ATask.Outputs.size(); ++i)
    if (TOutputCheck decoded = DecodesToEnd(paths[i], DemuxerFor(ATask.Outputs[i]));
        decoded.State != TOutputState::Complete)
      return named(std::move(decoded), i, existing);
  return {TOutputState::Complete, std::string(), existing};
}

void MarkSharedOutputs(std::vector<TTaskSpec>& ATasks) {
  // The task writing a file: by resolved path, and by device and inode for files that exist (a
  // hard link has a path of its own). Several outputs of one task are the engine's to refuse.
  std::map<std::string, size_t> byPath;
  std::map<std::pair<dev_t, ino_t>, size_t> byInode;
  for (size_t n = 0; n < ATasks.size(); ++n) {
    TTaskSpec& task = ATasks[n];
    for (const TFileSpec& output : task.Outputs) {
      const std::string path = TFFmpeg::FileProtocolPath(TFFmpeg::LibFileName(output.FileName));
      if (path.empty())
        continue;
      const TFileIdentity file = IdentifyFile(path);
      std::optional<size_t> owner;
      if (const auto found = byPath.find(file.Path); found != byPath.end())
        owner = found->second;
      else if (const auto inode = byInode.find({file.Device, file.Inode});
               file.Exists && inode != byInode.end())
        owner = inode->second;
      if (owner && *owner != n) {
        task.Conflict = output.FileName + " is also the output of task " +
                        std::to_string(ATasks[*owner].Number);
        break;
      }
      byPath.emplace(file.Path, n);
      if (file.Exists)
        byInode.emplace(std::make_pair(file.Device, file.Inode), n);
    }
  }
}
