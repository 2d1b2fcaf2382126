// The decoder component: opens one media file (or attaches to a format context opened elsewhere),
// describes its container and streams, and - in TVAVavuvur - seeks, steps through pictures and
// decodes audio resampled to a chosen format.
#pragma once

#include "FFBaseComponent.h"
#include "FFDecodeAudio.h"
#include "FFDecodePictureCache.h"
#include "FFLibPtr.h"
#include "FFLog.h"
#include "FFUtils.h"
#include "FFUtilsConvert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct AVFilterContext;
struct SwrContext;

using TPathFileName = std::string;

struct TFileStreamInfo {
  int64_t StartTime = AV_NOPTS_VALUE;
  int64_t Duration = -1;
  int32_t BitRate = -1;
  int32_t Year = -1;
  int32_t Track = -1;
  std::string Title;
  std::string Author;
  std::string Copyright;
  std::string Comment;
  std::string Album;
  std::string Genre;
};

// Times ending in Scaled are microseconds; the others are in the stream's time base.
struct TAudioStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;
  int64_t StartTimeScaled = -1;
  int64_t Duration = -1;
  int64_t DurationScaled = -1;
  int32_t BitRate = -1;
  int32_t Channels = -1;
  int32_t SampleRate = -1;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
};

struct TVideoStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;
  int64_t StartTimeScaled = -1;
  int64_t Duration = -1;
  int64_t DurationScaled = -1;
  int32_t BitRate = -1;
  int32_t Height = -1;
  int32_t Width = -1;
  float SampleAspectRatio = -1.0f;
  float DisplayAspectRatio = -1.0f;
  AVRational SAR{0, 1};
  AVRational DAR{0, 1};
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  AVRational FrameRate{0, 1};
};

struct TSubtitleStreamInfo {
  std::string Language;
  std::string CodecName;
  // 0 bitmap subtitles, 1 text subtitles, -1 unknown.
  int32_t SubFormat = -1;
};

using TBeforeFindStreamInfoEvent =
    std::function<void(TObject* ASender, AVFormatContext* AFormatContext)>;

// A time in microseconds as "hh:mm:ss.mmm" (rounded to the millisecond), "N/A" without one.
std::string DurationText(int64_t ADuration);

// True while the loader holds every library of the decoder's set.
bool DecoderLibrariesLoaded();

// Thread rules: a decoder is used by one thread at a time. OnBeforeFindStreamInfo runs in the main
// thread when TriggerEventInMainThread is set (LoadFile then waits for it), otherwise in the thread
// that called LoadFile.
class TCustomDecoder : public TFFBaseComponent {
public:
  TCustomDecoder();
  ~TCustomDecoder() override;
  TCustomDecoder(const TCustomDecoder&) = delete;
  TCustomDecoder& operator=(const TCustomDecoder&) = delete;

  std::string_view ClassName() const override { return "TCustomDecoder"; }

  bool AVLibLoaded() const;
  bool LoadAVLib(const TPathFileName& APath);
  void UnloadAVLib();

  // Library options for the next LoadFile only.
  bool opt_default(const std::string& AOpt, const std::string& AArg);
  bool DefaultOptions(const std::string& AOptions);

  // Opens a file, probing its format unless AFormatName names one. False with LastErrMsg.
  bool LoadFile(const TPathFileName& AFileName, const std::string& AFormatName = std::string());
  AVFormatContext* FileHandle() const { return FFileHandle; }
  // Attaches a context opened elsewhere; the decoder never closes it.
  virtual void SetFileHandle(AVFormatContext* AValue);
  virtual void CloseFile();
  virtual void RefreshFileInfo();

  std::string FileName();
  std::string FormatName();
  std::string FormatLongName();
  TFileStreamInfo FileStreamInfo();
  // A negative index means the first stream of the kind.
  TAudioStreamInfo GetAudioStreamInfos(int AIndex);
  TVideoStreamInfo GetVideoStreamInfos(int AIndex);
  TSubtitleStreamInfo GetSubtitleStreamInfos(int AIndex);
  TAudioStreamInfo FirstAudioStreamInfo() { return GetAudioStreamInfos(-1); }
  TVideoStreamInfo FirstVideoStreamInfo() { return GetVideoStreamInfos(-1); }
  TSubtitleStreamInfo FirstSubtitleStreamInfo() { return GetSubtitleStreamInfos(-1); }
  // A copy of the library's program record; its pointers stay valid while the file is open.
  AVProgram GetProgrames(int AIndex);
  bool IsAudioStream(int AIndex);
  bool IsVideoStream(int AIndex);
  bool IsSubtitleStream(int AIndex);
  // False (with the invalid-index message) for an index outside the file's streams.
  bool IsStreamOfType(int AIndex, AVMediaType AType);
  // Lines ending in CR LF; empty with no file.
  std::string FileInfoText();

  int64_t FileSize() const { return FFileSize; }
  int32_t StreamCount() const { return FStreamCount; }
  int32_t ProgramCount() const { return FProgramCount; }
  int32_t AudioStreamCount() const { return FAudioStreamCount; }
  int32_t VideoStreamCount() const { return FVideoStreamCount; }
  int32_t SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int32_t FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int32_t FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int32_t FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }
  const std::string& ForceFormat() const { return FForceFormat; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }

  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  bool GetLongCodecName() const { return FGetLongCodecName; }
  void SetGetLongCodecName(bool AValue) { FGetLongCodecName = AValue; }

  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;

protected:
  // The codec context the decoder opened for a stream, or nullptr.
  virtual AVCodecContext* StreamCodecContext(int /*AIndex*/) const { return nullptr; }
  // LoadFile hands on the scaler flags the options asked for.
  virtual void ScalerFlagsChanged(uint32_t /*AFlags*/) {}
  // Stores AMsg in LastErrMsg and logs it.
  void Fail(TLogLevel ALevel, const std::string& AMsg);
  bool CheckFileLoaded();
  // The first stream of AType for a negative index; -1 with the message logged when there is none
  // or the index is invalid or of another kind.
  int CheckStreamIndex(int AIndex, AVMediaType AType);
  // The stream of that type with its language and codec name, or null (with the reason logged).
  AVStream* DescribedStream(int AIndex, AVMediaType AType, std::string& ALanguage,
                            std::string& ACodecName);
  void TouchLastRead();
  static int InterruptCallback(void* AOpaque);

  AVFormatContext* FFileHandle = nullptr;
  TFFOptions FOptions;
  bool FOwnHandle = false;
  std::string FLastErrMsg;
  std::string FForceFormat;
  int64_t FFileSize = -1;
  int32_t FStreamCount = -1;
  int32_t FProgramCount = -1;
  int32_t FAudioStreamCount = -1;
  int32_t FVideoStreamCount = -1;
  int32_t FSubtitleStreamCount = -1;
  int32_t FFirstAudioStreamIndex = -1;
  int32_t FFirstVideoStreamIndex = -1;
  int32_t FFirstSubtitleStreamIndex = -1;
  bool FTriggerEventInMainThread = true;
  bool FGetLongCodecName = true;
  std::atomic<int64_t> FLastRead{0};
  std::string FDefaultOptions;

private:
  std::string CodecName(AVCodecID AID) const;
  void StreamLine(std::string& AText, int AIndex);
};

// TVAVavuvur ------------------------------------------------------------------------------------

enum TSeekFlag { sfBackward, sfByte, sfAny, sfFrame };
// A set of TSeekFlag: bit (1 << flag), the library's seek flags.
using TSeekFlags = int;
constexpr TSeekFlags SeekFlags(std::initializer_list<TSeekFlag> AFlags) {
  int result = 0;
  for (TSeekFlag f : AFlags)
    result |= 1 << f;
  return result;
}

enum TDecodeType { dtBoth, dtVideo, dtAudio };
enum TDecodeResult { drVideo, drAudio, drError };

// The format of decoded source audio and the resampler from it to the one wanted (the engine's
// audio preview keeps one).
struct TAudioParam {
  int32_t freq = -1;
  int32_t channels = -1;
  uint64_t channel_layout = 0;
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  SwrContext* swr_ctx = nullptr;
  int32_t st_idx = -1;
};

// Frame access on a file the decoder opened itself. Times are microseconds from the selected
// stream's start. Pictures reached by a seek come from a run of decoding that begins at a key frame
// at or before them, or at the start of the file; in containers whose seeks search by timestamp
// (MPEG-TS, MPEG-PS) the key frames read are remembered, by time and byte position, while the file
// stays open. Thread rules: one thread at a time; the records and buffers it hands out stay valid
// until its next call.
class TVAVavuvur : public TCustomDecoder {
public:
  TVAVavuvur();
  ~TVAVavuvur() override;

  std::string_view ClassName() const override { return "TVAVavuvur"; }

  void CloseFile() override;
  virtual void FreeResampler();
  // APTS in microseconds from the stream start, or a byte position with sfByte.
  virtual bool Seek(int64_t APTS, TSeekFlags ASeekFlags);
  // The next picture of the video stream; a negative index means the selected or first one.
  bool Decode(int AStreamIndex = -1);
  TDecodeResult Decode(TDecodeType AType);
  bool DecodeNextKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousKeyFrame(int AStreamIndex = -1);
  bool DecodePreviousFrame(int AStreamIndex = -1);
  // The first picture at or after APTS (microseconds from the stream start), exactly the one a
  // plain decode from the start gives there. False when there is none (past the last picture), and
  // when the file does not let the decoder reach it exactly (LastErrMsg says so): never another
  // picture. Thread: the decoder's one thread at a time.
  bool DecodeAt(int64_t APTS, int AStreamIndex = -1);
  // Planes of the current picture to write into (drawing on it before CopyToBitmap): the first
  // call for a picture copies it, so cached pictures and the video decoder's references stay as
  // they were. FrameInfo().Picture then shows the same planes. False (with
  // LastErrMsg) without a picture or memory. Thread: the decoder's one thread at a time.
  bool WritablePicture(TAVPicture& APicture);
  bool CopyToBitmap(TBitmap* ABitmap);
  PBITMAP GetBitmapPtr();
  bool DecodeAudio(int AStreamIndex = -1);
  // Converted audio as a byte stream; with a null buffer it reports what is available without
  // consuming it. -1 when no more audio can be decoded.
  int ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex = -1);
  int64_t Position();

  // The end of the input was reached and drained (EOF is a C library macro, hence the name).
  bool Eof() const { return FEOF; }
  const TFrameInfo& FrameInfo() const { return FPicture; }
  const TWaveInfo& WaveInfo() const { return FAudio.WaveInfo(); }
  const std::string& VideoFilters() const { return Fvfilters; }
  // Takes effect with the next decoded picture. Thread: the decoder's one thread at a time.
  void SetVideoFilters(const std::string& AValue);
  // Pictures decoded on the way to a target are kept (newest first, at most one key-frame
  // interval and this many bytes) so that steps inside that window need no decoding.
  // Thread: the decoder's one thread at a time (both).
  int64_t PictureCacheBudget() const { return FCache.Budget(); }
  void SetPictureCacheBudget(int64_t ABytes);
  // Bytes of picture memory the cache holds now. Thread: the decoder's one thread at a time.
  int64_t PictureCacheBytes() const { return FCache.Bytes(); }
  int BitmapBitsPixel() const { return FFormatConv->BitsPixel(); }
  void SetBitmapBitsPixel(int AValue) { FFormatConv->SetBitsPixel(AValue); }
  int32_t DesireAudioChannels() const { return FAudio.DesireChannels(); }
  void SetDesireAudioChannels(int32_t AValue);
  int32_t DesireAudioSampleRate() const { return FAudio.DesireSampleRate(); }
  void SetDesireAudioSampleRate(int32_t AValue);
  AVSampleFormat DesireAudioSampleFormat() const { return FAudio.DesireSampleFormat(); }

protected:
  AVCodecContext* StreamCodecContext(int AIndex) const override;
  void ScalerFlagsChanged(uint32_t AFlags) override;

private:
  // A packet sent to the video decoder: its fields go with the picture it completes.
  struct TFedPacket {
    int64_t dts = AV_NOPTS_VALUE;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t pos = -1;
    int stream_index = -1;
    int flags = 0;
  };

  enum TPacketResult { prNothing, prVideo, prAudio, prFailed };

  // A video packet by its times (stream time base) and byte position.
  struct TPacketMark {
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    int64_t pos = -1;
    bool Known() const { return pos >= 0 || dts != AV_NOPTS_VALUE || pts != AV_NOPTS_VALUE; }
  };

  // A key packet read from the file: where it starts, and the PTS of the key packet read next after
  // it without a seek in between (AV_NOPTS_VALUE while not known).
  struct TKeyFrameEntry {
    int64_t Pos = -1;
    int64_t Next = AV_NOPTS_VALUE;
  };

  // How the pictures since the last seek began: at the start of the file as a plain decode reads
  // it; at a key packet after a seek (the video packets before it were dropped); or anywhere
  // (a seek with sfAny).
  enum TRunStart { rsFileStart, rsKeyPacket, rsAnywhere };

  bool CheckHandle();
  bool CheckSeekable();
  // The container's own time seeks search by timestamp or byte, not by an index of key frames
  // (MPEG-TS, MPEG-PS, elementary streams): byte positions of key packets can be sought to.
  bool SeeksByBytes() const;
  // Clears the codecs, the picture and the wave information before the input is repositioned.
  void PrepareSeek();
  int SeekInput(int64_t ATarget, int AFlags);
  // Brings the input back to where a plain decode from the start reads it.
  bool SeekToFileStart();
  // Repositions at a remembered key packet; the first video packet read must be that one.
  bool SeekToKeyPacket(int64_t APTS, const TKeyFrameEntry& AEntry);
  // A remembered key packet to start decoding APTS (microseconds) from, or end().
  std::map<int64_t, TKeyFrameEntry>::const_iterator KnownKeyFrameFor(int64_t APTS) const;
  // A video packet read from the file: key packets are remembered, and after a seek the packets
  // before the first key packet are dropped. 1 for a packet for the decoder, 0 for one dropped,
  // -1 when the run cannot go on (LastErrMsg says why).
  int AdmitVideoPacket(AVPacket* APacket);
  void ForgetKeyFrames();
  // Decodes the first picture of the run that began with the last seek, past the pictures shown
  // before its key picture (those an open GOP leads with), and tells whether the run can show
  // APTS exactly: 1 yes, 0 no (it began too late, at ABegan when known), -1 no picture at all.
  // APrevious receives the time of the last picture passed over.
  int DecodeRunStart(int64_t APTS, int AIndex, int64_t* APrevious, int64_t* ABegan);
  bool IsImage2();
  int SelectVideoStream(int AStreamIndex);
  int SelectAudioStream(int AStreamIndex);
  bool OpenCodec(int AIndex, bool AVideo);
  int64_t FrameDuration() const;
  TPacketResult PacketLoop(const char* ALabel, int AVideoIndex, int AAudioIndex);
  int SendVideoPacket(const AVPacket* APacket);
  void ForgetSentPackets();
  TFedPacket CompletingPacket(int64_t ADTS);
  int ReceivePicture();
  int FilterPicture(AVFrame*& AFrame);
  int ConfigureFilters(const std::string& AFilters, int AStreamIndex);
  void FreeFilterGraph();
  void StorePicture(AVFrame* AFrame);
  // FrameInfo's planes and frame from FPictureFrame.
  void LayPictureOverFrame();
  void ResetPicture();
  bool ConvertPicture(bool AToBitmap);
  // APrevious receives the time of the picture decoded before the one returned, if any.
  bool SeekAndDecodeTo(int64_t APTS, int AIndex, int64_t* APrevious = nullptr);
  void StartSkipping(int64_t ATarget);
  void StopSkipping();
  // The longest run of packets from one key packet to the next; the cache holds no more pictures.
  void SetKeyFrameInterval(int APackets);
  // The picture just stored from the decoder becomes the newest cached one.
  void CachePicture();
  // Makes a cached picture the current one, as if the decoder had just given it out.
  bool ShowCached(size_t AIndex);
  // Brings the decoder back to right after the current picture when the cache ran ahead of it.
  bool SyncWithCache(int AIndex);

  TCodecContextPtr FVideoCodec;
  int FVideoCodecStream = -1;
  std::unique_ptr<TFormatConverter> FFormatConv;
  int FDesireVideoIndex = -1;
  TFramePtr FDecodedFrame;
  TFramePtr FFilteredFrame;
  bool FEOF = false;
  bool FEOFpkt = false;
  TFrameInfo FPicture;
  // Holds the frame the current picture lies over; whether its planes are a copy of its own
  // (WritablePicture).
  TFramePtr FPictureFrame;
  bool FPicturePrivate = false;
  int64_t FLastPTS = AV_NOPTS_VALUE;
  std::string Fvfilters;
  std::string Flast_vfilters;
  // The video filter graph; its two ends belong to it.
  TFilterGraphPtr Ffilter_graph;
  AVFilterContext* Fbuffersink_ctx = nullptr;
  AVFilterContext* Fbuffersrc_ctx = nullptr;
  int FDesireAudioIndex = -1;
  // The audio codec, the desired audio format, the current block and the resampler.
  TAudioReader FAudio;
  AVRational FFrameRate{0, 0};
  int FSeekIndex = -1;
  TPacketPtr FPacket;
  // Packets sent to the video decoder that may still complete a picture, oldest first; the one
  // that completed the current picture; whether the decoder may still hold pictures.
  std::deque<TFedPacket> FVideoSent;
  TFedPacket FVideoFed;
  int64_t FLastCompletingDTS = AV_NOPTS_VALUE;
  bool FVideoPending = false;
  bool FVideoDraining = false;
  // Pictures the decoder gave out since the last seek; the newest is the last one it gave out and
  // the cursor is on the current picture. A stale cache (the filters changed) shows no more
  // pictures.
  TPictureCache FCache;
  // The pictures from here on are the ones a plain decode shows (the run began at the file's
  // start, or its key picture has come out); packets from the last key packet on (-1: none since
  // the last seek); the longest run of packets from one key packet to the next seen in the stream
  // (0: unknown).
  bool FRunClean = true;
  int FPacketsSinceKey = -1;
  int FKeyFrameInterval = 0;
  // On the way to a target after a seek, packets before FSkipUntil (stream time base) reach the
  // decoder with the pictures nothing refers to discarded; the cache takes pictures from a little
  // later on (the decoder's output order needs its reordering delay to settle after the last
  // skipped one).
  int64_t FSkipUntil = AV_NOPTS_VALUE;
  // How many pictures before a target are decoded in full for the steps back from it: few after a
  // jump (a fresh cache costs memory to fill), doubling while backward steps keep leaving it.
  static constexpr int64_t FirstLookBack = 12;
  int64_t FLookBack = FirstLookBack;

  // Nothing has been read from or sought in the file since it was opened.
  bool FUntouched = false;
  // The first video packet a plain decode reads, once seen; the next video packet read is that.
  TPacketMark FFirstPacket;
  bool FLearnFirst = false;
  TRunStart FRunStart = rsFileStart;
  // After a seek: the video packets before the first key packet are still being dropped; how many
  // were; the packet the run must begin with (a remembered key packet or the file's first); the
  // key packet it began with.
  bool FAwaitKey = false;
  bool FFirstAfterSeek = false;
  int FDroppedPackets = 0;
  TPacketMark FExpectFirst;
  TPacketMark FRunKey;
  // The latest DTS (stream time base) the run's key packet may have, and whether it had a later
  // one.
  int64_t FRunLatest = AV_NOPTS_VALUE;
  bool FRunTooLate = false;
  // The PTS (stream time base) of the picture last taken from the video decoder, before filters.
  int64_t FPictureOwnPTS = AV_NOPTS_VALUE;
  // Key packets of the video stream FKeyFramesStream by PTS (stream time base), in containers
  // that seek by bytes; the last key packet read since the last seek.
  std::map<int64_t, TKeyFrameEntry> FKeyFrames;
  int FKeyFramesStream = -1;
  int64_t FLastKeyPTS = AV_NOPTS_VALUE;
};
