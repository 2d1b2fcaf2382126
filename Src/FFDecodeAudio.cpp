/*
 * Turns audio packets into blocks of samples in the wanted channel count, sample rate and sample
 * format, resampling with libswresample when the source differs. DecodePacket starts a fresh
 * block, sends the packet and receives every frame the codec gives out. AppendFrame converts each
 * frame and appends it to one growing buffer, and the packet's timestamps then set the block's
 * time. The source format of the last frame is remembered, so a mid-stream change rebuilds the
 * resampler, as do changes to the wanted channels or rate. SetCodec must have given a codec before
 * DecodePacket is called.
 */
#include "FFDecodeAudio.h"

#include "FFErrorText.h"
#include "FFLoad.h"
#include "FFLog.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Gives "none" for formats the library has no name for (such as AV_SAMPLE_FMT_NONE), so the log
// format strings never get a null.
const char* SampleFormatName(AVSampleFormat AFormat) {
  const char* name = av_get_sample_fmt_name(AFormat);
  return name ? name : "none";
}

} // namespace

TAudioReader::TAudioReader(const TObject* ASender) : FSender(ASender) {
  ResetWaveInfo();
}

void TAudioReader::SetCodec(TCodecContextPtr ACodec, int AStream) {
  FCodec = std::move(ACodec);
  // A stream index without a codec is meaningless, so it falls back to -1.
  FCodecStream = FCodec ? AStream : -1;
}

void TAudioReader::FlushCodec() {
  if (FCodec)
    avcodec_flush_buffers(FCodec.get());
}

void TAudioReader::Close() {
  ResetWaveInfo();
  FreeResampler();
  FSource = TSourceFormat();
  FCodec.reset();
  FCodecStream = -1;
}

void TAudioReader::SetDesireChannels(int32_t AValue) {
  if (AValue == FDesireChannels)
    return;
  FDesireChannels = AValue;
  // Zero makes AppendFrame work out the default layout for the new channel count again.
  FDesireChannelLayout = 0;
  ResetWaveInfo();
  // The next frame that needs converting builds a resampler for the new target.
  FreeResampler();
}

void TAudioReader::SetDesireSampleRate(int32_t AValue) {
  if (AValue == FDesireSampleRate)
    return;
  FDesireSampleRate = AValue;
  ResetWaveInfo();
  FreeResampler();
}

void TAudioReader::FreeResampler() {
  FResampler.reset();
}

void TAudioReader::ResetWaveInfo() {
  FWaveInfo = TWaveInfo();
  FWaveInfo.Channels = FDesireChannels;
  FWaveInfo.SampleRate = FDesireSampleRate;
  FWaveInfo.SampleFormat = FDesireSampleFormat;
  // A decoder made before the libraries are loaded learns it when it opens a file.
  FWaveInfo.BytesPerSample =
      LibraryBound(avUtil) ? av_get_bytes_per_sample(FDesireSampleFormat) : 0;
  // With 2 bytes per sample, 44100 Hz and 2 channels this is 176400 bytes per second.
  FWaveInfo.BytesPerSecond = FWaveInfo.BytesPerSample * FDesireSampleRate * FDesireChannels;
  // What Read had left belongs to the block just dropped.
  FUnread = 0;
}

int TAudioReader::Read(uint8_t* ABuffer, int ACount) {
  // The part not yet read is the last FUnread bytes of the block, so successive reads walk forward
  // through it; a null buffer only reports the count.
  const int n = std::min(ACount, FUnread);
  if (ABuffer && n > 0) {
    std::memcpy(ABuffer, FWaveInfo.Buffer + FWaveInfo.Size - FUnread, static_cast<size_t>(n));
    FUnread -= n;
  }
  return n;
}

int TAudioReader::DecodePacket(const AVPacket* APacket, const AVStream* AStream) {
  // Each packet starts a new block; anything left unread in the previous one is dropped.
  ResetWaveInfo();
  if (!FDecodedFrame)
    FDecodedFrame.reset(av_frame_alloc());
  if (!FDecodedFrame)
    return AVERROR(ENOMEM);
  AVFrame* frame = FDecodedFrame.get();
  const int streamIndex = APacket->stream_index;
  const bool empty = APacket->size == 0;

  // An empty packet sends null, which puts the codec into draining so it gives out the frames it
  // still holds.
  int ret = avcodec_send_packet(FCodec.get(), empty ? nullptr : APacket);
  if (ret == AVERROR_EOF)
    ret = 0; // already draining: collect what is left
  int frames = 0;
  while (ret >= 0) {
    av_frame_unref(frame);
    ret = avcodec_receive_frame(FCodec.get(), frame);
    if (ret < 0)
      break;
    // Two or more frames from one real packet are logged once; while draining, several are
    // expected.
    if (++frames == 2 && !empty)
      GlobalLogger()->Log(FSender, llWarning, "Multiple frames in a packet from stream %d",
                          streamIndex);
    const int n = AppendFrame(frame, streamIndex);
    // A conversion failure abandons the block and hands the error back.
    if (n < 0)
      return n;
  }
  if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
    GlobalLogger()->Log(
        FSender, llError,
        GetErrorText(Format("Error while decoding audio stream #%d", streamIndex), ret));
  // No samples came out (the codec wants more input), so no block is ready.
  if (FWaveInfo.Size <= 0)
    return 0;

  // DTS is preferred, and the time is made relative to the stream start, in microseconds: start
  // 1000, DTS 91000, time base 1/90000 gives 90000 ticks, 1000000 µs.
  const int64_t ts = APacket->dts != AV_NOPTS_VALUE ? APacket->dts : APacket->pts;
  if (ts != AV_NOPTS_VALUE) {
    const int64_t from = AStream->start_time != AV_NOPTS_VALUE ? ts - AStream->start_time : ts;
    FWaveInfo.PTS = av_rescale_q(from, AStream->time_base, AV_TIME_BASE_Q);
  }
  FWaveInfo.OriginalDTS = APacket->dts;
  FWaveInfo.OriginalPTS = APacket->pts;
  FWaveInfo.StreamIndex = streamIndex;
  FWaveInfo.Ready = true;
  const double perSecond =
      static_cast<double>(FWaveInfo.BytesPerSample) * FWaveInfo.SampleRate * FWaveInfo.Channels;
  if (perSecond > 0)
    FWaveInfo.Duration = std::llround(FWaveInfo.Size * 1000000.0 / perSecond);
  return 1;
}

int TAudioReader::AppendFrame(const AVFrame* AFrame, int AStreamIndex) {
  FSource.st_idx = AStreamIndex;
  const int channels = AFrame->ch_layout.nb_channels;
  AVChannelLayout source{};
  // An unspecified layout gets the default one for its channel count, so the resampler has a
  // usable layout.
  if (AFrame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_copy(&source, &AFrame->ch_layout);
  else
    av_channel_layout_default(&source, channels);
  // Only native-order layouts have a mask; any other compares as 0.
  const uint64_t sourceMask = source.order == AV_CHANNEL_ORDER_NATIVE ? source.u.mask : 0;
  const auto format = static_cast<AVSampleFormat>(AFrame->format);
  const int rate = AFrame->sample_rate;

  if (sourceMask != FSource.channel_layout || channels != FSource.channels ||
      rate != FSource.freq || format != FSource.fmt) {
    // The first frame (channels still -1) only records its format; a later change frees the
    // resampler so one is built for the new source.
    if (FSource.channels != -1) {
      GlobalLogger()->Log(FSender, llInfo,
                          "Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s "
                          "%d channels",
                          FSource.st_idx, FSource.freq, SampleFormatName(FSource.fmt),
                          FSource.channels, rate, SampleFormatName(format), channels);
      FreeResampler();
    }
    FSource.channel_layout = sourceMask;
    FSource.channels = channels;
    FSource.freq = rate;
    FSource.fmt = format;
  }
  // Worked out lazily, once per wanted channel count.
  if (FDesireChannelLayout == 0) {
    AVChannelLayout desired{};
    av_channel_layout_default(&desired, FDesireChannels);
    FDesireChannelLayout = desired.order == AV_CHANNEL_ORDER_NATIVE ? desired.u.mask : 0;
    av_channel_layout_uninit(&desired);
  }

  const uint8_t* samples = nullptr;
  int bytes = 0;
  if (FDesireChannelLayout == sourceMask && FDesireChannels == channels &&
      FDesireSampleRate == rate && FDesireSampleFormat == format) {
    samples = AFrame->data[0];
    // The line size may include padding; only the samples count.
    bytes = av_samples_get_buffer_size(nullptr, channels, AFrame->nb_samples, format, 1);
  } else {
    const char* desiredName = SampleFormatName(FDesireSampleFormat);
    if (!FResampler) {
      AVChannelLayout desired{};
      av_channel_layout_from_mask(&desired, FDesireChannelLayout);
      SwrContext* made = nullptr;
      swr_alloc_set_opts2(&made, &desired, FDesireSampleFormat, FDesireSampleRate, &source, format,
                          rate, 0, nullptr);
      FResampler.reset(made);
      av_channel_layout_uninit(&desired);
      // A failed initialisation is treated like a failed allocation.
      if (FResampler && swr_init(FResampler.get()) < 0) {
        GlobalLogger()->Log(FSender, llFatal, "swr_init() failed");
        FreeResampler();
      }
      if (!FResampler) {
        GlobalLogger()->Log(
            FSender, llError, "Can not resample %d Hz %s %d channels to %d Hz %s %d channels", rate,
            SampleFormatName(format), channels, FDesireSampleRate, desiredName, FDesireChannels);
        av_channel_layout_uninit(&source);
        return -1;
      }
      GlobalLogger()->Log(
          FSender, llInfo, "need resample %d Hz %s %d channels to %d Hz %s %d channels", rate,
          SampleFormatName(format), channels, FDesireSampleRate, desiredName, FDesireChannels);
    }
    av_channel_layout_uninit(&source);
    // The output count scales by the rate ratio, with 256 samples of slack: 1024 samples at 48000
    // Hz to 44100 Hz gives 940 + 256 = 1196.
    const int capacity =
        static_cast<int>(static_cast<int64_t>(AFrame->nb_samples) * FDesireSampleRate / rate + 256);
    const int size =
        av_samples_get_buffer_size(nullptr, FDesireChannels, capacity, FDesireSampleFormat, 0);
    if (size < 0)
      return size;
    // av_fast_malloc may free and replace the buffer, so the pointer passes out of and back into
    // the owner; it only grows when size exceeds FResampledSize.
    uint8_t* resampled = FResampled.release();
    av_fast_malloc(&resampled, &FResampledSize, static_cast<size_t>(size));
    FResampled.reset(resampled);
    if (!FResampled) {
      GlobalLogger()->Log(FSender, llError, "av_fast_malloc() failed");
      return AVERROR(ENOMEM);
    }
    uint8_t* out[] = {FResampled.get()};
    const int converted =
        swr_convert(FResampler.get(), out, capacity,
                    const_cast<const uint8_t**>(AFrame->extended_data), AFrame->nb_samples);
    if (converted < 0) {
      GlobalLogger()->Log(FSender, llError, GetErrorText("swr_convert() failed", converted));
      FreeResampler();
      return converted;
    }
    // A full output means samples may still be held inside the resampler; re-initialising it drops
    // them.
    if (converted == capacity) {
      GlobalLogger()->Log(FSender, llError, "warning: audio buffer is probably too small");
      swr_init(FResampler.get());
    }
    samples = FResampled.get();
    // Converted samples per channel times channels times bytes per sample.
    bytes = converted * FDesireChannels * av_get_bytes_per_sample(FDesireSampleFormat);
  }
  av_channel_layout_uninit(&source);
  if (bytes < 0)
    return bytes;

  // The frames of one packet follow each other in the buffer, which only grows; FBufferSize is its
  // capacity, not the data size.
  const int offset = FWaveInfo.Size;
  const int total = offset + bytes;
  if (!FBuffer || FBufferSize < total) {
    auto* grown = static_cast<uint8_t*>(av_realloc(FBuffer.get(), static_cast<size_t>(total)));
    if (!grown)
      return AVERROR(ENOMEM);
    (void)FBuffer.release(); // av_realloc moved it
    FBuffer.reset(grown);
    FBufferSize = total;
  }
  std::memcpy(FBuffer.get() + offset, samples, static_cast<size_t>(bytes));
  FWaveInfo.Buffer = FBuffer.get();
  FWaveInfo.Size = total;
  return bytes;
}
