// The records of one task's transcoding state: input and output files and streams, filter graphs
// with their inputs and outputs, and hardware devices. The option layer creates and fills them
// while it opens files; the engine reads and updates them while it transcodes; the task's clean-up
// frees them. A record owns the library objects it points to unless a field says "borrowed"; its
// destructor frees them.
#pragma once

#include "FFUtils.h"
#include "Platform/FileIdentity.h"
#include "Platform/WrittenNames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/eval.h>
#include <libavutil/hwcontext.h>
}

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TInputStream;
struct TOutputStream;
class TSmartCut;

// The time an input with a start time is sought to, in AV_TIME_BASE: ATimestamp, a little earlier
// where the demuxer seeks by decoding time and a stream reorders its pictures.
int64_t StartSeekTimestamp(const AVFormatContext* AContext, int64_t ATimestamp);

// Closes an input context, and the caller's I/O context behind it when it has one.
void CloseInputContext(AVFormatContext** AContext);
// Closes an output file's I/O: a caller's stream is flushed and released, a file is closed.
void CloseOutputIO(AVFormatContext* AContext);

// The 64-bit channel mask our records keep for a layout; 0 for layouts that are not plain masks.
inline uint64_t ChannelLayoutMask(const AVChannelLayout& ALayout) {
  return ALayout.order == AV_CHANNEL_ORDER_NATIVE ? ALayout.u.mask : 0;
}

// The mask of the libraries' default layout for a channel count (0 when there is none).
inline uint64_t DefaultLayoutMask(int AChannels) {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, AChannels);
  const uint64_t mask = ChannelLayoutMask(layout);
  av_channel_layout_uninit(&layout);
  return mask;
}
struct TFilterGraph;

// How an output's file reaches its name.
enum class TOutputStaging {
  Direct, // written under its own name from the start
  // Written under a hidden part name beside it (taken by one task at a time) and renamed to its
  // own name when the task has finished; an existing file of that name is replaced only with -y.
  Staged,
  // Staged, and a file of its name that is there (one the caller judged whole) is kept: the
  // finished part is removed instead of replacing it.
  StagedKeep,
};

enum THWAccelID { HWACCEL_NONE, HWACCEL_AUTO, HWACCEL_GENERIC, HWACCEL_VIDEOTOOLBOX, HWACCEL_QSV };

// A named hardware device of a task's device list.
struct THWDevice {
  std::string name;
  AVHWDeviceType type_ = AV_HWDEVICE_TYPE_NONE;
  AVBufferRef* device_ref = nullptr;

  THWDevice() = default;
  THWDevice(const THWDevice&) = delete;
  THWDevice& operator=(const THWDevice&) = delete;
  ~THWDevice();
};

// The hardware devices of one task (-init_hw_device and those the task opens itself). Each task
// has its own: another task's end does not empty it and names do not collide across tasks.
struct THWDeviceList {
  std::mutex Lock;
  std::vector<std::shared_ptr<THWDevice>> Items;
};

struct TInputFilter {
  AVFilterContext* filter = nullptr; // buffer source, borrowed from the graph
  TInputStream* ist = nullptr;       // borrowed
  TFilterGraph* graph = nullptr;     // borrowed
  std::string name;
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;
  std::deque<AVFrame*> frame_queue; // frames held while the graph is not configured
  // Parameters of the frames last sent, to detect changes.
  int format = -1;
  int width = 0, height = 0;
  AVRational sample_aspect_ratio{0, 0};
  int sample_rate = 0;
  int channels = 0;
  uint64_t channel_layout = 0;
  AVBufferRef* hw_frames_ctx = nullptr;
  int eof = 0;

  TInputFilter() = default;
  TInputFilter(const TInputFilter&) = delete;
  TInputFilter& operator=(const TInputFilter&) = delete;
  ~TInputFilter();
};

struct TOutputFilter {
  AVFilterContext* filter = nullptr; // buffer sink, borrowed from the graph
  TOutputStream* ost = nullptr;      // borrowed
  TFilterGraph* graph = nullptr;     // borrowed
  std::string name;
  AVFilterInOut* out_tmp = nullptr; // pending unconnected output
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;
  // Desired output parameters.
  int width = 0, height = 0;
  AVRational frame_rate{0, 0};
  int format = -1;
  int sample_rate = 0;
  uint64_t channel_layout = 0;
  // Accepted values, each list ended the way the libraries expect (-1 or 0).
  std::vector<int> formats;
  std::vector<uint64_t> channel_layouts;
  std::vector<int> sample_rates;

  TOutputFilter() = default;
  TOutputFilter(const TOutputFilter&) = delete;
  TOutputFilter& operator=(const TOutputFilter&) = delete;
  ~TOutputFilter();
};

// Parameters of a stream that never delivered a frame, for a graph that must still be configured.
inline void ifilter_parameters_from_codecpar(TInputFilter* ifilter, const AVCodecParameters* par) {
  ifilter->format = par->format;
  ifilter->sample_rate = par->sample_rate;
  ifilter->channels = par->ch_layout.nb_channels;
  ifilter->channel_layout = ChannelLayoutMask(par->ch_layout);
  ifilter->width = par->width;
  ifilter->height = par->height;
  ifilter->sample_aspect_ratio = par->sample_aspect_ratio;
}

struct TFilterGraph {
  int index = 0;
  std::string graph_desc;
  AVFilterGraph* graph = nullptr; // none while not configured
  int reconfiguration = 0;
  std::vector<std::unique_ptr<TInputFilter>> inputs;
  std::vector<std::unique_ptr<TOutputFilter>> outputs;

  int nb_inputs() const { return static_cast<int>(inputs.size()); }
  int nb_outputs() const { return static_cast<int>(outputs.size()); }

  TFilterGraph() = default;
  TFilterGraph(const TFilterGraph&) = delete;
  TFilterGraph& operator=(const TFilterGraph&) = delete;
  ~TFilterGraph();
};

struct TISprev_sub {
  int got_output = 0;
  int ret = 0;
  AVSubtitle subtitle{};
};

struct TISsub2video {
  int64_t last_pts = 0;
  int64_t end_pts = 0;
  std::deque<AVSubtitle> sub_queue; // subtitles received before the graph was configured
  AVFrame* frame = nullptr;         // the canvas
  int w = 0, h = 0;
  unsigned initialize = 0;
};

struct TInputFile {
  AVFormatContext* ctx = nullptr;
  int eof_reached = 0;
  int eagain = 0;
  int ist_index = 0;
  int loop = 0;
  int64_t duration = 0;
  AVRational time_base{1, 1};
  int64_t input_ts_offset = 0;
  int64_t ts_offset = 0;
  int64_t last_ts = 0;
  int64_t start_time = AV_NOPTS_VALUE;
  int seek_timestamp = 0;
  int64_t recording_time = INT64_MAX;
  int nb_streams = 0;
  int nb_streams_warn = 0;
  std::atomic<int> rate_emu{0}; // switched by the application while the task runs
  int accurate_seek = 0;
  AVPacket* pkt = nullptr;
  int64_t last_pts = AV_NOPTS_VALUE;
  // The furthest time a packet read from the file reaches (its end, AV_TIME_BASE, on the file's
  // own time line); AV_NOPTS_VALUE before the first.
  int64_t read_end = AV_NOPTS_VALUE;
  // Where the exact cuts of the file's copied video streams had the file sought to, when that is
  // earlier than its start: each stream's cut needs its own key frame, the earliest seek serves
  // all.
  bool smart_cut_sought = false;
  int64_t smart_cut_seek_timestamp = 0;
  bool smart_cut_seek_bytes = false;

  TInputFile() = default;
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;
  ~TInputFile();
};

struct TInputStream {
  int file_index = 0;
  AVStream* st = nullptr; // borrowed from the file's context
  int discard = 1;
  int user_set_discard = AVDISCARD_NONE;
  int decoding_needed = 0; // 1: for a direct output, 2: for a filter graph
  AVCodecContext* dec_ctx = nullptr;
  const AVCodec* avdec = nullptr; // borrowed
  AVFrame* decoded_frame = nullptr;
  AVFrame* filter_frame = nullptr;
  AVPacket* pkt = nullptr;
  int64_t start = 0;
  int64_t next_dts = AV_NOPTS_VALUE;
  int64_t dts = AV_NOPTS_VALUE;
  int64_t next_pts = AV_NOPTS_VALUE;
  int64_t pts = AV_NOPTS_VALUE;
  int wrap_correction_done = 0;
  int64_t filter_in_rescale_delta_last = AV_NOPTS_VALUE;
  int64_t min_pts = INT64_MAX;
  int64_t max_pts = INT64_MIN;
  int64_t cfr_next_pts = 0;
  int64_t nb_samples = 0;
  double ts_scale = 1.0;
  int saw_first_ts = 0;
  TAVDictionary decoder_opts;
  AVRational framerate{0, 0};
  int top_field_first = -1;
  int guess_layout_max = INT_MAX;
  int autorotate = 1;
  int fix_sub_duration = 0;
  TISprev_sub prev_sub;
  TISsub2video sub2video;
  int dr1 = 0;
  std::vector<TInputFilter*> filters; // borrowed
  int reinit_filters = -1;
  THWAccelID hwaccel_id = HWACCEL_NONE;
  AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
  std::string hwaccel_device;
  AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;
  void* hwaccel_ctx = nullptr;
  void (*hwaccel_uninit)(AVCodecContext*) = nullptr;
  int (*hwaccel_get_buffer)(AVCodecContext*, AVFrame*, int) = nullptr;
  int (*hwaccel_retrieve_data)(AVCodecContext*, AVFrame*) = nullptr;
  AVPixelFormat hwaccel_pix_fmt = AV_PIX_FMT_NONE;
  AVPixelFormat hwaccel_retrieved_pix_fmt = AV_PIX_FMT_NONE;
  AVBufferRef* hw_frames_ctx = nullptr;
  int64_t data_size = 0;
  int64_t nb_packets = 0;
  int64_t frames_decoded = 0;
  std::string decode_error; // the first decoding failure, as logged
  int64_t samples_decoded = 0;
  std::vector<int64_t> dts_buffer;
  int got_output = 0;
  AVBufferRef** hw_device_ctx = nullptr;   // borrowed link to the engine's device
  const std::string* qsv_device = nullptr; // borrowed link to the engine's device name
  int frame_number = 0;

  int nb_filters() const { return static_cast<int>(filters.size()); }

  TInputStream() = default;
  TInputStream(const TInputStream&) = delete;
  TInputStream& operator=(const TInputStream&) = delete;
  ~TInputStream();
};

struct TOutputFile {
  AVFormatContext* ctx = nullptr;
  TAVDictionary opts;
  int ost_index = 0;
  int64_t recording_time = INT64_MAX;
  int64_t start_time = AV_NOPTS_VALUE;
  int64_t limit_filesize = INT64_MAX;
  int shortest = 0;
  int header_written = 0;
  // An output the libraries' file protocol writes: its path, opened only when the task starts.
  // Empty for pipes, URLs, caller streams and formats that write their files themselves.
  std::string path;
  // Every file and numbered pattern of files the output writes: path's file, or the names a
  // format that opens its own files will write (image sequences, segments, playlists, tee slaves).
  std::vector<TWrittenName> names;
  TOutputStaging staging = TOutputStaging::Direct;
  std::string part_path; // staged: the hidden name written until the task has finished
  int part_fd = -1;      // staged: holds the part's lock while the task runs
  bool created = false;  // the task made the file it writes (path, or the part), and may remove it
  dev_t created_device = 0;
  ino_t created_inode = 0;
  int64_t bytes_written = 0; // what the task wrote into it, counted when it is closed
  // The caller asked to cut the copied video exact to the picture (FFmpegSmartCut.h); when that
  // can be done, copied audio starts with the packet that holds the start.
  bool smart_cut = false;
  bool smart_cut_exact = false;

  TOutputFile() = default;
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;
  // Frees the context; closing the file (and deleting an empty one) is the clean-up's job.
  ~TOutputFile();
};

struct TOutputStream {
  int file_index = 0;
  int index = 0;
  int source_index = -1;
  AVStream* st = nullptr; // borrowed from the muxer context
  int encoding_needed = 0;
  int frame_number = 0;
  TInputStream* sync_ist = nullptr; // borrowed
  int64_t sync_opts = 0;            // output time: encoder time base, or mux_timebase for a copy
  int64_t first_pts = 0;
  int64_t last_mux_dts = AV_NOPTS_VALUE;
  AVRational mux_timebase{0, 0};
  AVRational enc_timebase{0, 0};
  AVBSFContext* bsf_ctx = nullptr;
  AVCodecContext* enc_ctx = nullptr;
  AVCodecParameters* ref_par = nullptr;
  const AVCodec* enc = nullptr; // borrowed
  int64_t max_frames = INT64_MAX;
  AVFrame* filtered_frame = nullptr;
  AVFrame* last_frame = nullptr;
  AVPacket* pkt = nullptr;
  int last_dropped = 0;
  int last_nb0_frames[3] = {0, 0, 0};
  void* hwaccel_ctx = nullptr;
  AVRational frame_rate{0, 0};
  AVRational max_frame_rate{0, 0};
  int is_cfr = 0;
  int force_fps = 0;
  int top_field_first = -1;
  int rotate_overridden = 0;
  int autoscale = 1;
  double rotate_override_value = 0;
  AVRational frame_aspect_ratio{0, 0};
  int64_t forced_kf_ref_pts = AV_NOPTS_VALUE;
  std::vector<int64_t> forced_kf_pts;
  int forced_kf_index = 0;
  std::string forced_keyframes;
  AVExpr* forced_keyframes_pexpr = nullptr;
  double forced_keyframes_expr_const_values[5] = {0, 0, 0, 0, 0};
  std::vector<int> audio_channels_map;
  std::string logfile_prefix;
  FILE* logfile = nullptr;
  TOutputFilter* filter = nullptr; // borrowed
  std::string avfilter;
  std::string filters;
  std::string filters_script;
  TAVDictionary encoder_opts;
  TAVDictionary sws_dict;
  TAVDictionary swr_opts;
  TAVDictionary resample_opts;
  std::string apad;
  int finished = 0; // 1: encoder finished, 2: muxer finished
  int unavailable = 0;
  int stream_copy = 0;
  int initialized = 0;
  int inputs_done = 0;
  std::string attachment_filename;
  int copy_initial_nonkeyframes = 0;
  int copy_started = 0; // a packet was accepted for copying (it may still be in the filter)
  int copy_prior_start = 0;
  std::unique_ptr<TSmartCut> smart_cut; // the exact cut of a copied video stream
  std::string disposition;
  int keep_pix_fmt = 0;
  int64_t data_size = 0;
  int64_t packets_written = 0;
  int64_t frames_encoded = 0;
  int64_t samples_encoded = 0;
  int quality = 0;
  int max_muxing_queue_size = 0;
  std::deque<AVPacket*> muxing_queue; // held until the header is written
  size_t muxing_queue_data_size = 0;
  size_t muxing_queue_data_threshold = 0;
  int pict_type = 0;
  uint64_t error[4] = {0, 0, 0, 0};
  int is_filter_codec_opts = 0;
  int is_avcodec_opened = 0;

  int forced_kf_count() const { return static_cast<int>(forced_kf_pts.size()); }
  int audio_channels_mapped() const { return static_cast<int>(audio_channels_map.size()); }

  TOutputStream();
  TOutputStream(const TOutputStream&) = delete;
  TOutputStream& operator=(const TOutputStream&) = delete;
  ~TOutputStream();
};
