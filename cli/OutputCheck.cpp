#include "OutputCheck.h"

#include "FFEncode.h"
#include "FFErrorText.h"
#include "FFLibPtr.h"
#include "FFLog.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace {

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

// How far short of the length it should have a file may end and still be whole. Containers round
// their times (Matroska to milliseconds); an audio stream may stop a frame short (MP3's
// information frame) or by the encoder's delay (Opus pre-skip, AAC priming). Against the length of
// the task, whose end need not fall on a picture, APicture adds one picture of the video.
int64_t EndSlackUs(const AVFormatContext* AIc, bool APicture) {
  int64_t frameUs = 0;
  for (unsigned i = 0; i < AIc->nb_streams; ++i) {
    const AVStream* st = AIc->streams[i];
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && APicture) {
      const AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0
                                  ? st->avg_frame_rate
                                  : st->r_frame_rate;
      if (rate.num > 0 && rate.den > 0)
        frameUs = std::max(frameUs, av_rescale(AV_TIME_BASE, rate.den, rate.num));
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0) {
      frameUs = std::max(frameUs, av_rescale(par->frame_size + par->initial_padding, AV_TIME_BASE,
                                             par->sample_rate));
    }
  }
  return 2000 + frameUs;
}

} // namespace

TOutputCheck DecodesToEnd(const std::string& APath, const std::string& AFormat,
                          int64_t AExpectedUs) {
  // Damaged files are what the check looks for; the libraries' complaints about them (some at
  // error level) would only alarm, and the reason comes back in the result. This thread's are
  // logged as verbose while a file is checked; the log level stays as the user set it.
  const TQuietLibraryLog quiet;
  AVFormatContext* raw = nullptr;
  const AVInputFormat* format = AFormat.empty() ? nullptr : av_find_input_format(AFormat.c_str());
  int ret = avformat_open_input(&raw, APath.c_str(), format, nullptr);
  if (ret < 0)
    return Incomplete(GetErrorText("it does not open", ret));
  const TInputFormatPtr ic(raw);
  if ((ret = avformat_find_stream_info(ic.get(), nullptr)) < 0)
    return Incomplete(GetErrorText("its streams cannot be read", ret));
  if (ic->nb_streams == 0)
    return Incomplete("it holds no streams");

  // A stream without a decoder (data, attachments) still has its packets read.
  std::vector<TCodecContextPtr> decoders(ic->nb_streams);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVCodecParameters* par = ic->streams[i]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
      continue;
    TCodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0)
      return Incomplete(Format("stream #%u cannot be set up for decoding", i));
    // Damage a decoder would conceal counts as an error here.
    ctx->err_recognition |= AV_EF_EXPLODE;
    if ((ret = avcodec_open2(ctx.get(), codec, nullptr)) < 0)
      return Incomplete(GetErrorText(Format("stream #%u cannot be decoded", i), ret));
    decoders[i] = std::move(ctx);
  }

  const TPacketPtr packet(av_packet_alloc());
  const TFramePtr frame(av_frame_alloc());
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

  if (reached == AV_NOPTS_VALUE)
    return {TOutputState::Complete, std::string()};
  const int64_t start = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  // A duration guessed from the bit rate says nothing about where the file should end. The
  // container states where its last picture ends, so one lost picture shows.
  if (ic->duration > 0 && ic->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
      reached - start + EndSlackUs(ic.get(), false) < ic->duration)
    return Incomplete(Format("it ends at %.3f s of the %.3f s it should last",
                             static_cast<double>(reached - start) / 1e6,
                             static_cast<double>(ic->duration) / 1e6));
  // A stopped run states its own short duration; only the length of the task tells it.
  if (AExpectedUs > 0 && reached - start + EndSlackUs(ic.get(), true) < AExpectedUs)
    return Incomplete(Format("it ends at %.3f s of the %.3f s the task converts",
                             static_cast<double>(reached - start) / 1e6,
                             static_cast<double>(AExpectedUs) / 1e6));
  return {TOutputState::Complete, std::string()};
}

bool LengthKnownAhead(const TTaskSpec& ATask) {
  // With or without a stream specifier ("-frames:v", "-filter:a:0").
  static const std::set<std::string> shortening = {
      "frames",
      "vframes",
      "aframes",
      "dframes",
      "fs",
      "shortest",
      "vf",
      "af",
      "filter",
      "filter_script",
      "lavfi",
      "filter_complex",
      "filter_complex_script",
  };
  auto shortens = [](const std::string& AArg) {
    if (AArg.size() < 2 || AArg[0] != '-')
      return false;
    const std::string option = AArg.substr(1);
    return shortening.count(option.substr(0, option.find(':'))) > 0;
  };
  // Values are looked at as well: one that reads as such an option only costs the check.
  auto anyIn = [&](const std::vector<TFileSpec>& AFiles) {
    return std::any_of(AFiles.begin(), AFiles.end(), [&](const TFileSpec& AFile) {
      return std::any_of(AFile.Options.begin(), AFile.Options.end(), shortens);
    });
  };
  return !anyIn(ATask.Inputs) && !anyIn(ATask.Outputs);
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

TOutputCheck CheckOutput(const TFileSpec& AOutput, int64_t AExpectedUs) {
  std::string path;
  const TOutputCheck found = LocateOutput(AOutput, path);
  return found.State == TOutputState::Complete
             ? DecodesToEnd(path, DemuxerFor(AOutput), AExpectedUs)
             : found;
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
  // hard link has a path of its own). Numbered names (image sequences, segments) stand for many
  // files: each is held against every file and every other pattern. Several outputs of one task
  // are the engine's to refuse.
  std::map<std::string, size_t> byPath;
  std::map<std::pair<dev_t, ino_t>, size_t> byInode;
  std::vector<std::pair<TWrittenName, size_t>> patterns;
  for (size_t n = 0; n < ATasks.size(); ++n) {
    TTaskSpec& task = ATasks[n];
    auto conflict = [&](const TFileSpec& AOutput, size_t AOwner) {
      task.Conflict =
          AOutput.FileName + " is also the output of task " + std::to_string(ATasks[AOwner].Number);
    };
    for (const TFileSpec& output : task.Outputs) {
      for (const std::string& path : FilePathsOfUrl(TFFmpeg::LibFileName(output.FileName))) {
        const TWrittenName file = TWrittenName::Of(path, false);
        const TWrittenName numbered = TWrittenName::Of(path, true);
        std::optional<size_t> owner;
        if (const auto found = byPath.find(file.File.Path); found != byPath.end())
          owner = found->second;
        else if (const auto inode = byInode.find({file.File.Device, file.File.Inode});
                 file.File.Exists && inode != byInode.end())
          owner = inode->second;
        for (const auto& [pattern, patternOwner] : patterns)
          if (!owner && patternOwner != n &&
              (NamesMeet(pattern, file) || (numbered.Pattern && NamesMeet(pattern, numbered))))
            owner = patternOwner;
        if (numbered.Pattern && !owner)
          for (const auto& [written, fileOwner] : byPath) {
            const std::filesystem::path writtenPath(written);
            if (fileOwner != n && writtenPath.parent_path() == numbered.File.Path &&
                numbered.Pattern->Matches(writtenPath.filename().string())) {
              owner = fileOwner;
              break;
            }
          }
        if (owner && *owner != n) {
          conflict(output, *owner);
          break;
        }
        byPath.emplace(file.File.Path, n);
        if (file.File.Exists)
          byInode.emplace(std::make_pair(file.File.Device, file.File.Inode), n);
        if (numbered.Pattern)
          patterns.emplace_back(numbered, n);
      }
      if (!task.Conflict.empty())
        break;
    }
  }
}
