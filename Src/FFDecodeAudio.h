// The decoder's audio: decoding packets of one audio stream and converting their samples to the
// format the caller asked for, one block per packet.
#pragma once

#include "FFLibPtr.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include <cstdint>

// The current block of decoded audio.
struct TWaveInfo {
  int32_t Channels = 0;
  int32_t SampleRate = 0;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
  int32_t BytesPerSample = 0;
  int32_t BytesPerSecond = 0;
  int64_t PTS = AV_NOPTS_VALUE;
  int64_t OriginalDTS = AV_NOPTS_VALUE;
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int32_t StreamIndex = -1;
  bool Ready = false;
  uint8_t* Buffer = nullptr;
  int32_t Size = 0;
  int64_t Duration = AV_NOPTS_VALUE;
};

// Decodes the packets of an audio stream with a codec context handed to it and converts the samples
// to the desired channels, rate and format (interleaved), resampling when the source differs. Each
// packet makes a new block (WaveInfo), which can be read as a byte stream. The buffers only grow;
// they, the frame and the resampler are made on first use and freed with the reader. Messages go
// to the log with the sender given at construction. Thread rules: one thread at a time; the block
// stays valid until the next call that decodes, resets or closes.
class TAudioReader {
public:
  explicit TAudioReader(const TObject* ASender);
  TAudioReader(const TAudioReader&) = delete;
  TAudioReader& operator=(const TAudioReader&) = delete;

  // The decoder of stream AStream, opened; the reader owns it from now on.
  void SetCodec(TCodecContextPtr ACodec, int AStream);
  AVCodecContext* Codec() const { return FCodec.get(); }
  int CodecStream() const { return FCodecStream; }
  // Drops what the codec holds, before the input is repositioned.
  void FlushCodec();
  // Frees the codec and the resampler and forgets the source format and the block.
  void Close();

  int32_t DesireChannels() const { return FDesireChannels; }
  int32_t DesireSampleRate() const { return FDesireSampleRate; }
  AVSampleFormat DesireSampleFormat() const { return FDesireSampleFormat; }
  // A new value drops the block and the resampler: the next block comes in the new format. The
  // channel layout is then the library's default for the channel count.
  void SetDesireChannels(int32_t AValue);
  void SetDesireSampleRate(int32_t AValue);

  // Decodes APacket of AStream (an empty packet drains the codec) into a new block. 1 with a block
  // (WaveInfo Ready), 0 when no samples came out, negative when they could not be converted.
  int DecodePacket(const AVPacket* APacket, const AVStream* AStream);
  // Converts a decoded frame of stream AStreamIndex and appends it to the block; the bytes added,
  // or negative. A source format other than the last one's makes a new resampler.
  int AppendFrame(const AVFrame* AFrame, int AStreamIndex);
  const TWaveInfo& WaveInfo() const { return FWaveInfo; }
  // An empty block in the desired format; nothing left to read.
  void ResetWaveInfo();
  void FreeResampler();
  bool Resampling() const { return FResampler != nullptr; }

  // Bytes of the block not read yet by Read.
  int32_t Unread() const { return FUnread; }
  // Makes the whole block unread.
  void RewindBlock() { FUnread = FWaveInfo.Size; }
  // Copies up to ACount unread bytes into ABuffer and consumes them; with a null buffer only tells
  // how many there are.
  int Read(uint8_t* ABuffer, int ACount);

private:
  // The format of the source audio last converted (channels -1 before the first frame).
  struct TSourceFormat {
    int32_t freq = -1;
    int32_t channels = -1;
    uint64_t channel_layout = 0;
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    int32_t st_idx = -1;
  };

  const TObject* FSender;
  TCodecContextPtr FCodec;
  int FCodecStream = -1;
  TFramePtr FDecodedFrame;
  TWaveInfo FWaveInfo;
  int32_t FUnread = 0;
  int32_t FDesireChannels = 2;
  int32_t FDesireSampleRate = 44100;
  AVSampleFormat FDesireSampleFormat = AV_SAMPLE_FMT_S16;
  // 0 until the first conversion: the default layout for FDesireChannels.
  uint64_t FDesireChannelLayout = 0;
  // The block's samples; it grows, never shrinks.
  TAVBytesPtr FBuffer;
  int32_t FBufferSize = 0;
  // The resampler's output, grown by the library's fast-allocation rule.
  TAVBytesPtr FResampled;
  unsigned FResampledSize = 0;
  TSourceFormat FSource;
  TSwrContextPtr FResampler;
};
