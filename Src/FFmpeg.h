// The transcoding engine: one object per conversion task. It runs the pipeline (demux, decode,
// filter, encode, mux) in its own thread or in the caller's, and can be paused, resumed, stepped
// one video frame at a time, and stopped.
#pragma once

#include "CircularBuffer.h"
#include "FFDecode.h"
#include "FFmpegOpt.h"
#include "Platform/Bitmap.h"
#include "Platform/Threads.h"
#include "Previewer.h"
#include "WavePlay.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/buffer.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>

// Timestamps in the engine's trace lines: the value, or its time in seconds, or "NOPTS".
inline std::string TsText(int64_t ATs) {
  return ATs == AV_NOPTS_VALUE ? std::string("NOPTS") : std::to_string(ATs);
}
inline std::string TsTimeText(int64_t ATs, AVRational ATimeBase) {
  return ATs == AV_NOPTS_VALUE ? std::string("NOPTS")
                               : Format("%.6g", av_q2d(ATimeBase) * static_cast<double>(ATs));
}

// Guards the encoder and decoder lists of every task in the process.
std::mutex& CodecListLock();

// A raw picture handed to frame hooks: plane pointers and line sizes.
struct TFFPicture {
  uint8_t* data[8] = {};
  int linesize[8] = {};
};

enum TPostHook { phPreview = 1, phBitmap = 2, phHBITMAP = 4 };
using TPostHooks = int; // a set of TPostHook bits

// The output video hook's converter and the preview state (conversion thread only).
struct TPostHookContext {
  TFormatConverter Converter;
  std::unique_ptr<TPreviewer> Previewer; // made at the first preview frame
  int64_t preview_last_time = 0;         // monotonic microseconds of the last preview frame
  int64_t preview_cur_time = 0;          // and of the current attempt
};

using TFFNotifyEvent = std::function<void(TObject* ASender)>;
using TFFProgressEvent = std::function<void(
    TObject* ASender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality, float ABitRate,
    int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;
using TFFVideoHookEvent = std::function<void(TObject* ASender, TBitmap* ABitmap, int AFrameNumber,
                                             int64_t APTS, bool& AUpdate, bool& AStopHook)>;
using TFFAudioHookEvent =
    std::function<void(TObject* ASender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                       int AChannels, AVSampleFormat ASampleFormat)>;
using TFFFrameHookEvent =
    std::function<void(TObject* ASender, TFFPicture* APicture, AVPixelFormat APixFmt,
                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS)>;
using TFFPreviewBitmapEvent =
    std::function<void(TObject* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)>;

// Thread rules: StartConvert, Stop, Cancel, Pause, Resume, Step, SetFrameRateEmulation and the
// filter commands are called from the application's thread; the conversion itself and every event
// run in the conversion thread (or in the caller's thread when StartConvert runs without a thread).
// Events must be set before StartConvert.
class TCustomFFmpeg : public TCustomFFmpegOpt {
public:
  TCustomFFmpeg();
  ~TCustomFFmpeg() override;

  std::string_view ClassName() const override { return "TCustomFFmpeg"; }

  // ---- run control ----
  void StartConvert(bool AUseThread, TThreadPriority APriority = tpNormal);
  void Stop(bool AWaitForStop);
  void Cancel(bool AWaitForStop);
  void Pause();
  void Resume();
  void Step();
  // Any thread; runs transcode_init once, one caller at a time (a second caller waits and gets the
  // first one's outcome).
  bool InitTranscode();
  void SetFrameRateEmulation(bool AValue);
  // Cuts the output's copied video exact to the picture when its input has a start time
  // (FFmpegSmartCut.h); set before the task starts.
  void SetSmartCut(int AOutputFileIndex, bool AValue);

  bool Converting() const { return FConverting.load(); }
  uint32_t ThreadID() const { return FThreadID.load(); }
  bool Finished() const { return FFinished.load(); }
  bool FatalException() const { return FFatalException.load(); }
  std::string FatalMessage() const;
  bool Terminated() const { return FTerminated.load(); }
  // The conversion thread waits at the closed gate: paused, or between two steps.
  bool HeldAtGate() const { return FHeldAtGate.load(); }
  // The progress total (µs, -1 when unknown): what the task converts, set when the run starts.
  int64_t OutputDuration() const { return FOutputDuration; }
  // What the task will convert (µs, -1 when unknown): the longest input from its start to its end
  // or its -t, cut by each output's -ss and -t; the longest over the outputs. Known once the
  // task's files are open.
  int64_t ConvertedDuration() const;
  // What went wrong while the task converted, whatever was logged (FFTaskErrors.h): the conversion
  // thread, or any thread once it has ended.
  TTaskErrors Errors() const;
  int64_t ReportInterval() const { return FReportInterval; }
  void SetReportInterval(int64_t AValueUs) { FReportInterval = AValueUs; }
  int64_t PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int64_t AValueUs) { FPreviewInterval = AValueUs; }

  // Filter commands for running graphs; false with LastErrMsg when a graph refused. Any thread: a
  // command from another thread waits until the conversion thread is between two graph calls (the
  // main thread keeps serving its call queue meanwhile); a paused task takes it at once.
  bool SendFilterCommand(const std::string& ATarget, const std::string& ACmd,
                         const std::string& AArg, int AFlags);
  bool QueueFilterCommand(const std::string& ATarget, const std::string& ACmd,
                          const std::string& AArg, int AFlags, double APts);

  // ---- hooks and preview ----
  // Before StartConvert (application's thread), or in the conversion thread.
  void SetPostHooks(TPostHooks AValue);
  // Any time, from any thread: records the set; the conversion thread applies it at its next
  // preview frame.
  void ChangePostHooks(TPostHooks AValue);
  TPostHooks PostHooks() const { return FPostHooks; }
  // Bits per pixel of the input and output hook bitmaps (8, 15, 16, 24, 32); before StartConvert.
  void SetVideoHookBitsPixel(int AValue) override;
  // Plays the output audio while converting; may be switched at any time.
  bool PreviewAudio() const { return FPreviewAudio; }
  void SetPreviewAudio(bool AValue) { FPreviewAudio = AValue; }

  // ---- events ----
  TFFNotifyEvent OnTerminate;
  TFFNotifyEvent OnDestroy;
  TFFProgressEvent OnProgress;
  TFFVideoHookEvent OnInputVideoHook;
  TFFVideoHookEvent OnOutputVideoHook;
  TFFAudioHookEvent OnInputAudioHook;
  TFFAudioHookEvent OnOutputAudioHook;
  TFFFrameHookEvent OnInputFrameHook;
  TFFFrameHookEvent OnOutputFrameHook;
  TFFPreviewBitmapEvent OnPreviewBitmap;

  // ---- engine-wide transcoding state ----
  FILE* Fvstats_file = nullptr;
  int Fnb_frames_dup = 0;
  int Fnb_frames_drop = 0;
  int Fdup_warning = 1000;
  uint64_t Fdecode_error_stat[2] = {0, 0};
  int Fnb_output_dumped = 0;
  int64_t Fcopy_ts_first_pts = AV_NOPTS_VALUE;
  int Fwant_sdp = 1;
  std::vector<uint8_t> Fsubtitle_out;
  int64_t Flast_time = -1;
  int Ffirst_report = 1;
  int Fqp_histogram[52] = {};
  bool FShowDupOrDrop = false;

protected:
  friend class TConvertThread;
  friend class TEngineTerminateThread;

  // ---- run control ----
  void RunConversion();
  void DoTerminate();
  void Cleanup();
  // Called before the task's inputs are closed, for objects that look at them.
  virtual void ReleaseInputViews() {}
  void Transcode();
  // Where an input's -t counts from on copied timestamps (-copyts): its -ss plus, unless
  // -start_at_zero, the container's start; 0 otherwise.
  int64_t input_time_origin(const TInputFile* f) const;
  // Keeps the first error of the run as the task's message; later ones only reach the log.
  void NoteRunError(const std::string& AText);
  void TranscodeCleanup();
  void DrainCodecLists();

  // ---- transcode initialisation ----
  int transcode_init();
  int init_input_stream(int AIndex, std::string& AError);
  int init_output_stream_wrapper(TOutputStream* ost, AVFrame* frame, bool AFatal);
  int init_output_stream(TOutputStream* ost, AVFrame* frame, std::string& AError);
  int init_output_stream_encode(TOutputStream* ost, AVFrame* frame);
  int init_output_stream_streamcopy(TOutputStream* ost);
  int init_output_bsfs(TOutputStream* ost);
  void init_encoder_time_base(TOutputStream* ost, AVRational ADefault);
  void set_encoder_id(TOutputFile* of, TOutputStream* ost);
  void parse_forced_key_frames(const std::string& AKf, TOutputStream* ost, AVCodecContext* avctx);
  int check_init_output_file(TOutputFile* of, int AFileIndex);
  void print_sdp();
  void dump_stream_mapping();

  // ---- transcode loop, demuxing and decoding ----
  int transcode_step();
  TOutputStream* choose_output();
  bool need_output();
  int process_input(int AFileIndex);
  static bool EndsBeforeItsStatedEnd(const TInputFile* AFile);
  int get_input_packet(TInputFile* f, AVPacket** APkt);
  int seek_to_start(TInputFile* ifile, AVFormatContext* is);
  bool process_input_packet(TInputStream* ist, const AVPacket* pkt, bool no_eof);
  int decode_audio(TInputStream* ist, AVPacket* pkt, int* got_output, int* decode_failed);
  int decode_video(TInputStream* ist, AVPacket* pkt, int* got_output, int64_t* duration_pts,
                   bool eof, int* decode_failed);
  int transcode_subtitles(TInputStream* ist, AVPacket* pkt, int* got_output, int* decode_failed);
  int decode(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt);
  void check_decode_result(TInputStream* ist, int* got_output, int ret);
  int send_frame_to_filters(TInputStream* ist, AVFrame* decoded_frame);
  int send_filter_eof(TInputStream* ist);
  int ifilter_send_frame(TInputFilter* ifilter, AVFrame* frame);
  int ifilter_send_eof(TInputFilter* ifilter, int64_t pts);
  bool ifilter_has_all_input_formats(TFilterGraph* fg);
  void do_streamcopy(TInputStream* ist, TOutputStream* ost, const AVPacket* pkt);
  void flush_stream_copy(TOutputStream* ost);
  void copy_packet_out(TInputStream* ist, TOutputStream* ost, const AVPacket* pkt);
  void init_smart_cut(TOutputStream* ost);
  void smart_cut_packet(TInputStream* ist, TOutputStream* ost, const AVPacket* pkt);
  bool check_output_constraints(TInputStream* ist, TOutputStream* ost);
  void reset_eagain();
  bool got_eagain();
  // Rendering bitmap subtitles into video frames.
  int sub2video_get_blank_frame(TInputStream* ist);
  void sub2video_update(TInputStream* ist, int64_t heartbeat_pts, AVSubtitle* sub);
  void sub2video_push_ref(TInputStream* ist, int64_t pts);
  void sub2video_heartbeat(TInputStream* ist, int64_t pts);
  void sub2video_flush(TInputStream* ist);

  // ---- filter graph configuration ----
  int configure_filtergraph(TFilterGraph* fg);
  // Configures under FGraphLock, so filter commands from other threads never meet a graph being
  // replaced.
  int configure_graph_locked(TFilterGraph* fg) {
    std::lock_guard lock(FGraphLock);
    return configure_filtergraph(fg);
  }
  int configure_input_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in);
  int configure_input_video_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in);
  int configure_input_audio_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in);
  int configure_output_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out);
  int configure_output_video_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out);
  int configure_output_audio_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out);
  int insert_trim(int64_t start_time, int64_t duration, AVFilterContext** last_filter, int* pad_idx,
                  const char* filter_name);
  int insert_filter(AVFilterContext** last_filter, int* pad_idx, const char* filter_name,
                    const char* args);
  int sub2video_prepare(TInputStream* ist, TInputFilter* ifilter);
  int ifilter_parameters_from_frame(TInputFilter* ifilter, const AVFrame* frame);
  void cleanup_filtergraph(TFilterGraph* fg);
  static double get_rotation(AVStream* st);

  // ---- filtering output, encoding and muxing ----
  int reap_filters(bool flush);
  void do_video_out(TOutputFile* of, TOutputStream* ost, AVFrame* next_picture);
  void do_audio_out(TOutputFile* of, TOutputStream* ost, AVFrame* frame);
  void do_subtitle_out(TOutputFile* of, TOutputStream* ost, AVSubtitle* sub);
  // Sends a video or audio frame to the stream's encoder and muxes every packet it gives back; the
  // size of the last one (0 for none).
  int encode_frame(TOutputFile* of, TOutputStream* ost, AVFrame* frame);
  void output_packet(TOutputFile* of, AVPacket* pkt, TOutputStream* ost, bool eof);
  void write_packet(TOutputFile* of, AVPacket* pkt, TOutputStream* ost, bool unqueue);
  void close_output_stream(TOutputStream* ost);
  void finish_output_stream(TOutputStream* ost);
  void close_all_output_streams(TOutputStream* ost, int this_stream, int others);
  void flush_encoders();
  void do_video_stats(TOutputStream* ost, int frame_size);
  bool check_recording_time(TOutputStream* ost);
  double adjust_frame_pts_to_encoder_tb(TOutputFile* of, TOutputStream* ost, AVFrame* frame);
  void log_encoder_packet(const char* AType, const AVPacket* pkt, AVRational ATimeBase);

  // ---- progress ----
  void print_report(bool is_last_report, int64_t timer_start, int64_t cur_time);
  void print_final_stats(int64_t total_size);

  // ---- hardware acceleration ----
  int hw_device_setup_for_decode(TInputStream* ist);
  int hw_device_setup_for_encode(TOutputStream* ost);
  int hw_device_setup_for_filter(TFilterGraph* fg);
  static AVPixelFormat get_format(AVCodecContext* s, const AVPixelFormat* pix_fmts);
  static int get_buffer(AVCodecContext* s, AVFrame* frame, int flags);

  // ---- hook call sites (frames are handed to the application here) ----
  // Input video frame, before filtering: frame hook and video hook.
  virtual void pre_process_video_frame(TInputStream* ist, AVFrame* frame);
  // Output video picture, before encoding (each duplicate too); with the PTS in microseconds.
  virtual void post_process_video_frame(TOutputStream* ost, AVFrame* picture, int64_t APTS,
                                        int AFrameNumber);
  // Output audio frame, before encoding; after the output audio hook. Feeds the audio preview.
  virtual void post_process_audio_frame(TOutputStream* ost, AVFrame* frame);
  // Hands the picture to a video hook as a bitmap and takes the bitmap back when the hook asks;
  // true when the converter holds the picture's bitmap afterwards.
  bool video_hook_routine(TFFVideoHookEvent& AEvent, TFormatConverter& AConverter,
                          AVFrame* APicture, int AFrameNumber, int64_t APTS);
  // Preview bitmaps and the preview window, at most once per preview interval.
  void post_hook_routine(AVFrame* APicture, bool AConverterHoldsPicture, int64_t APTS,
                         int AFrameNumber);
  // Copies the frame's picture into an engine-owned buffer that the frame then refers to; false
  // (logged) when that cannot be done.
  bool copy_hook_picture(AVFrame* AFrame, AVBufferPool*& APool, int& APoolSize,
                         const char* AAllocError);
  // Audio preview.
  bool open_preview_audio(const AVCodecContext* AEnc);
  int convert_preview_audio(const AVFrame* AFrame, uint8_t** AOutput);
  void close_preview_audio(bool AEndOfConversion);
  static void preview_audio_fill(void* AUserData, uint8_t* AStream, int ALen);

  // ---- run-control state ----
  std::atomic<uint32_t> FThreadID{0};
  TEvent FStopEvent{true, true};
  TEvent FTermEvent{true, true};
  TEvent FSuspender{true, true};
  std::atomic<int> FSuspended{-1};
  std::atomic<int> FStep{-1};
  std::atomic<int64_t> FPauseTime{0};
  std::atomic<int64_t> FTotalPauseTime{0};
  std::atomic<bool> FConverting{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FHeldAtGate{false};
  std::atomic<bool> FTranscodeInitialized{false};
  bool FTranscodeCleanuped = false;
  std::atomic<bool> FFatalException{false};
  // An input ended before the end it states, or could not be read to it.
  std::atomic<bool> FInputEndedEarly{false};
  mutable std::mutex FFatalLock;
  std::string FFatalMessage;
  // The first error that ended or spoiled the run (a read, filtering, muxing or fatal error): the
  // task is then not finished and this is its message.
  std::string FRunError;
  // Output streams whose encoder and input streams whose decoder are open (under CodecListLock).
  std::vector<TOutputStream*> FEncoderList;
  std::vector<TInputStream*> FDecoderList;

  // Held by the conversion thread around each call into a filter graph (and while a graph is
  // configured or freed), and by filter commands from other threads: a command never meets a graph
  // in use, and a paused task (which holds it nowhere) takes commands at once. Re-entrant: a graph
  // being configured pushes frames into itself.
  std::recursive_mutex FGraphLock;
  template <typename F> auto GraphCall(F&& ACall) {
    std::lock_guard lock(FGraphLock);
    return ACall();
  }
  // Serialises InitTranscode (the application's InitTask against the conversion thread).
  std::recursive_mutex FInitLock;

  // ---- hooks and preview state ----
  // Guards FPostHooks against FPostHooksChanged. Nobody waits for another thread while holding it.
  std::recursive_mutex FHookLock;
  std::atomic<TPostHooks> FPostHooks{0};
  bool FPostHooksChanged = false;
  std::atomic<int64_t> FPreviewInterval{100000};
  std::atomic<bool> FPreviewAudio{false};
  TFormatConverter FInputVideoHook;
  TPostHookContext FOutputVideoHook;
  // Engine-owned copies of the hooked pictures: pooled buffers of one size that only grows, handed
  // to the frame by reference so that filters and encoders may keep them.
  AVBufferPool* FInputPicturePool = nullptr;
  int FInputPictureBufSize = 0;
  AVBufferPool* FOutputPicturePool = nullptr;
  int FOutputPictureBufSize = 0;
  // Audio preview: the ring is made before the player (whose thread reads it) and freed after it.
  std::unique_ptr<TCircularBuffer> FWaveBuffer;
  std::unique_ptr<TWavePlayer> FWavePlayer;
  std::atomic<int32_t> FWaveCanWrite{0};
  TAudioParam FAudioParam;       // of the audio fed, with the resampler (layout 0: default)
  TAudioParam FDesireAudioParam; // of the device
  uint8_t* FResampledBuffer = nullptr;
  unsigned FResampledSize = 0;
};
