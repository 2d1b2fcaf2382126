// The option and set-up layer of the transcoding engine: the option table, the per-file options
// context, the engine-wide option values, parsing of a file's option string and presets, and the
// opening of input and output files into the task's records.
#pragma once

#include "FFBaseComponent.h"
#include "FFLogTask.h"
#include "FFUtilsParse.h"
#include "FFmpegTypes.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One -map entry.
struct TStreamMap {
  int disabled = 0;
  int file_index = 0;
  int stream_index = 0;
  int sync_file_index = 0;
  int sync_stream_index = 0;
  std::string linklabel; // output label of a complex filter graph
};

// One -map_channel entry; -1 means none or any.
struct TAudioChannelMap {
  int file_idx = -1;
  int stream_idx = -1;
  int channel_idx = -1;
  int ofile_idx = -1;
  int ostream_idx = -1;
};

// The values of the per-file options while one file is opened. Defaults are those of init_options.
struct TOptionsContext {
  TOptionGroup* g = nullptr;

  // input and output
  int64_t start_time = AV_NOPTS_VALUE;
  int64_t start_time_eof = AV_NOPTS_VALUE;
  int seek_timestamp = 0;
  std::string format;
  // output: how the file reaches its name (set by the caller before the output is opened)
  TOutputStaging staging = TOutputStaging::Direct;
  TSpecifierOpts codec_names;
  TSpecifierOpts audio_channels;
  TSpecifierOpts audio_sample_rate;
  TSpecifierOpts frame_rates;
  TSpecifierOpts max_frame_rates;
  TSpecifierOpts frame_sizes;
  TSpecifierOpts frame_pix_fmts;

  // input
  int64_t input_ts_offset = 0;
  int loop = 0;
  int rate_emu = 0;
  int accurate_seek = 1;
  int thread_queue_size = -1;
  TSpecifierOpts ts_scale;
  TSpecifierOpts dump_attachment;
  TSpecifierOpts hwaccels;
  TSpecifierOpts hwaccel_devices;
  TSpecifierOpts hwaccel_output_formats;
  TSpecifierOpts autorotate;

  // output
  std::vector<TStreamMap> stream_maps;
  std::vector<TAudioChannelMap> audio_channel_maps;
  int metadata_global_manual = 0;
  int metadata_streams_manual = 0;
  int metadata_chapters_manual = 0;
  std::vector<std::string> attachments;
  int chapters_input_file = INT32_MAX;
  int64_t recording_time = INT64_MAX;
  int64_t stop_time = INT64_MAX;
  int64_t limit_filesize = INT64_MAX;
  float mux_preload = 0;
  float mux_max_delay = 0.7f;
  int shortest = 0;
  int bitexact = 0;
  int video_disable = 0;
  int audio_disable = 0;
  int subtitle_disable = 0;
  int data_disable = 0;
  std::vector<int> streamid_map; // output stream index -> stream id
  TSpecifierOpts metadata;
  TSpecifierOpts max_frames;
  TSpecifierOpts bitstream_filters;
  TSpecifierOpts codec_tags;
  TSpecifierOpts sample_fmts;
  TSpecifierOpts qscale;
  TSpecifierOpts forced_key_frames;
  TSpecifierOpts force_fps;
  TSpecifierOpts frame_aspect_ratios;
  TSpecifierOpts rc_overrides;
  TSpecifierOpts intra_matrices;
  TSpecifierOpts inter_matrices;
  TSpecifierOpts chroma_intra_matrices;
  TSpecifierOpts top_field_first;
  TSpecifierOpts metadata_map;
  TSpecifierOpts copy_initial_nonkeyframes;
  TSpecifierOpts copy_prior_start;
  TSpecifierOpts filters;
  TSpecifierOpts filter_scripts;
  TSpecifierOpts reinit_filters;
  TSpecifierOpts fix_sub_duration;
  TSpecifierOpts canvas_sizes;
  TSpecifierOpts pass;
  TSpecifierOpts passlogfiles;
  TSpecifierOpts max_muxing_queue_size;
  TSpecifierOpts muxing_queue_data_threshold;
  TSpecifierOpts guess_layout_max;
  TSpecifierOpts apad;
  TSpecifierOpts discard;
  TSpecifierOpts disposition;
  TSpecifierOpts program;
  TSpecifierOpts time_bases;
  TSpecifierOpts enc_time_bases;
  TSpecifierOpts autoscale;
};

// The value a per-stream option has for one stream: the last element whose specifier matches it.
template <typename T> T SpecifierValue(const TSpecifierOpt& AOpt);
template <> inline std::string SpecifierValue(const TSpecifierOpt& AOpt) {
  return AOpt.u.str;
}
template <> inline int SpecifierValue(const TSpecifierOpt& AOpt) {
  return AOpt.u.i;
}
template <> inline int64_t SpecifierValue(const TSpecifierOpt& AOpt) {
  return AOpt.u.i64;
}
template <> inline float SpecifierValue(const TSpecifierOpt& AOpt) {
  return AOpt.u.f;
}
template <> inline double SpecifierValue(const TSpecifierOpt& AOpt) {
  return AOpt.u.dbl;
}

using TBeforeFindStreamInfoEvent =
    std::function<void(TObject* ASender, AVFormatContext* AFormatContext)>;

// Thread rules: options are parsed and files opened in the thread that adds them to the task (one
// task at a time, since LastParseError is process-wide); afterwards only the task's conversion
// thread touches the records. Timeouts and FBroken may be set from any thread.
class TCustomFFmpegOpt : public TObject {
public:
  TCustomFFmpegOpt();
  ~TCustomFFmpegOpt() override;
  TCustomFFmpegOpt(const TCustomFFmpegOpt&) = delete;
  TCustomFFmpegOpt& operator=(const TCustomFFmpegOpt&) = delete;

  std::string_view ClassName() const override { return "TCustomFFmpegOpt"; }

  // The task number its log lines carry (FFLogTask.h), and the label they carry in the log in place
  // of the reporter (empty: none).
  uint64_t LogTask() const override { return FLogTask; }
  void SetLogLabel(std::string ALabel) { SetLogTaskLabel(FLogTask, std::move(ALabel)); }

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int32_t ReadTimeout() const { return FReadTimeout.load(); }
  int32_t WriteTimeout() const { return FWriteTimeout.load(); }
  virtual void SetReadTimeout(int32_t AValue) { FReadTimeout.store(AValue); }
  virtual void SetWriteTimeout(int32_t AValue) { FWriteTimeout.store(AValue); }
  // Settings the application may change while the task runs.
  std::atomic<bool> HaltOnInvalidOption{true};

  // ---- option table and parsing ----

  // Builds the option table once; a second call changes nothing.
  void InitOptionDefs();
  const std::vector<TOptionDef>& OptionDefs() const { return FOptionDef; }
  void init_options(TOptionsContext& o);
  void uninit_options(TOptionsContext& o);
  // Parses a file's option string (AFlags OPT_INPUT or OPT_OUTPUT) and presets into o; 0 or a
  // negative code with FLastErrMsg set. ALabel is "input file" or "output file".
  int ParseOptions(TOptionsContext& o, const std::string& AOptions, int AFlags,
                   const std::string& AFileName, const std::string& ALabel,
                   const std::string& APresets);
  int ParsePresets(TOptionsContext& o, const std::string& APresets, const std::string& ALabel);
  // A file's -to as the length from its -ss (-t wins when both are given); AVERROR(EINVAL) with
  // FLastErrMsg when it ends before it starts.
  int ApplyStopTime(TOptionsContext& o);

  // The engine's fatal error: stores the text, logs it at fatal level and throws FFmpegException.
  [[noreturn]] void RaiseFatal(const std::string& AText);
  [[noreturn]] void RaiseFatalFmt(const char* AFormat, ...) FF_PRINTF_FORMAT(2, 3);

  // Deletes from A every key of B.
  static void remove_avoptions(TAVDictionary& A, AVDictionary* B);
  // An entry left in ADict is an option nobody took: fatal with HaltOnInvalidOption, else recorded.
  void assert_avoptions(AVDictionary* ADict);

  // The value of a per-stream option for one stream: the last matching element wins; AValue stays
  // when none matches. An invalid specifier is fatal.
  template <typename T>
  void MatchPerStreamOption(const TSpecifierOpts& AOpts, AVFormatContext* AFormat,
                            AVStream* AStream, T& AValue) {
    for (const TSpecifierOpt& opt : AOpts) {
      const int ret = check_stream_specifier(AFormat, AStream, opt.specifier.c_str());
      if (ret > 0)
        AValue = SpecifierValue<T>(opt);
      else if (ret < 0)
        RaiseFatal(GetErrorText("check_stream_specifier", ret));
    }
  }
  // The last codec name given for a whole stream type ("v", "a", "s" or "d"), or empty.
  std::string MatchPerTypeOption(const TOptionsContext& o, const char* AType);

  // ---- opening files ----

  // Open one input or output of the task; the new file's index or a negative code with FLastErrMsg.
  int open_input_file(TOptionsContext& o, const std::string& AOptions, const std::string& AFileName,
                      const std::string& APresets);
  int open_output_file(TOptionsContext& o, const std::string& AOptions,
                       const std::string& AFileName, const std::string& APresets);
  void FreeOutputStreams();

  // The file name handed to the libraries: "-" is standard input or output.
  static std::string LibFileName(const std::string& AName) {
    return AName == "-" ? std::string("pipe:") : AName;
  }
  // The path that the libraries' file protocol reads or writes for a name ("file:" taken off);
  // empty for anything else (pipes, URLs, devices of other protocols, caller streams).
  static std::string FileProtocolPath(const std::string& AName);
  // The hidden name a staged output is written under until its task has finished:
  // ".NAME.ffbatch-part.EXT" beside it, shortened (with a hash of the name) where the file
  // system's limit on a name's length requires.
  static std::string PartPathOf(const std::string& APath);
  // The output of this task that writes AFile, or -1.
  int OutputOfFile(const TFileIdentity& AFile) const;
  // The output of this task that writes a file of AName (a file or a numbered pattern), or -1.
  int OutputOfName(const TWrittenName& AName) const;

  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;

  // Hook bit depth of the video hooks (set by the VideoHookBitsPixel option).
  virtual void SetVideoHookBitsPixel(int AValue) { FVideoHookBitsPixel = AValue; }
  int VideoHookBitsPixel() const { return FVideoHookBitsPixel; }

  // ---- the task's records ----
  std::vector<std::unique_ptr<TInputStream>> Finput_streams;
  std::vector<std::unique_ptr<TInputFile>> Finput_files;
  std::vector<std::unique_ptr<TOutputStream>> Foutput_streams;
  std::vector<std::unique_ptr<TOutputFile>> Foutput_files;
  std::vector<std::unique_ptr<TFilterGraph>> Ffiltergraphs;
  int nb_input_streams() const { return static_cast<int>(Finput_streams.size()); }
  int nb_input_files() const { return static_cast<int>(Finput_files.size()); }
  int nb_output_streams() const { return static_cast<int>(Foutput_streams.size()); }
  int nb_output_files() const { return static_cast<int>(Foutput_files.size()); }
  int nb_filtergraphs() const { return static_cast<int>(Ffiltergraphs.size()); }

  // ---- engine-wide option values ----
  float Faudio_drift_threshold = 0.1f;
  float Fdts_delta_threshold = 10.0f;
  float Fdts_error_threshold = 108000.0f;
  int Faudio_volume = 256;
  int Faudio_sync_method = 0;
  int Fvideo_sync_method = -1;
  float Fframe_drop_threshold = 0;
  // Share of decoded frames that may fail before the task counts as failed.
  float Fmax_error_rate = 2.0f / 3;
  int Fdo_deinterlace = 0;
  int Fdo_hex_dump = 0;
  int Fdo_pkt_dump = 0;
  int Fcopy_ts = 0;
  int Fstart_at_zero = 0;
  int Fcopy_tb = -1;
  int Fdebug_ts = 0;
  int Fexit_on_error = 0;
  int Fprint_stats = -1;
  int Fqp_hist = 0;
  int Fframe_bits_per_raw_sample = 0;
  int Ffilter_nbthreads = 0;
  int Ffilter_complex_nbthreads = 0;
  int Fvstats_version = 2;
  int Fauto_conversion_filters = 1;
  int Fintra_only = 0;
  int Ffile_overwrite = 0;
  int Fno_file_overwrite = 0;
  int Fdo_psnr = 0;
  int Finput_sync = 0;
  int Finput_stream_potentially_available = 0;
  int Fignore_unknown_streams = 0;
  int Fcopy_unknown_streams = 0;
  int Ffind_stream_info = 1;
  std::string Fqsv_device;
  std::string Fvstats_filename;
  std::string Fsdp_filename;
  AVBufferRef* Fhw_device_ctx = nullptr;
  THWDeviceList Fhw_devices;
  std::shared_ptr<THWDevice> Ffilter_hw_device; // one of Fhw_devices
  AVIOContext* Fprogress_avio = nullptr;
  std::atomic<int> Frate_emu{0};
  std::atomic<int64_t> FReportInterval{500000};
  int64_t FInputDuration = -1;  // µs the longest input gives (from its -ss, up to its -t)
  int64_t FOutputDuration = -1; // µs the task converts: the progress total

protected:
  const TLogTaskID FLogTask = NewLogTask();

  // ---- option handlers (bound into the table) ----
  // Opening files and streams.
  int opt_map(void* optctx, const char* opt, const char* arg);
  int opt_streamid(void* optctx, const char* opt, const char* arg);
  // Complex filter graphs.
  int opt_filter_complex(void* optctx, const char* opt, const char* arg);
  int opt_filter_complex_script(void* optctx, const char* opt, const char* arg);
  // Hardware devices.
  int opt_init_hw_device(void* optctx, const char* opt, const char* arg);
  int opt_filter_hw_device(void* optctx, const char* opt, const char* arg);

  // ---- opening inputs ----
  void add_input_streams(TOptionsContext& o, AVFormatContext* ic);
  // The decoder forced by -c for the stream (which also sets the stream's codec id), else the
  // default decoder of its codec id (possibly none).
  const AVCodec* choose_decoder(TOptionsContext& o, AVFormatContext* s, AVStream* st);
  // An encoder or decoder by name or by codec name; fatal when there is none of that media type.
  const AVCodec* find_codec_or_die(const std::string& AName, AVMediaType AType, bool AEncoder);
  bool guess_input_channel_layout(TInputStream* ist);
  void dump_attachment(AVStream* st, const std::string& AFileName);
  bool assert_file_overwrite(const std::string& AFileName);
  // The input of this task that reads AFile, or a file of AName, from the file system (through
  // whatever protocols wrap it), or -1.
  int InputOfFile(const TFileIdentity& AFile) const;
  int InputOfName(const TWrittenName& AName) const;
  // Reports the codec options of a file that none of its streams took: a warning for each, or
  // EINVAL (with FLastErrMsg) for one that is not even a decoding (AInput) or encoding option.
  int check_unused_codec_options(AVDictionary* ACodecOpts,
                                 const std::vector<const AVDictionary*>& AUsed, bool AInput,
                                 int AFileIndex, const std::string& AFileName);

  // ---- opening outputs ----
  // Whether the file output AName (the file AFile) may be written: it is none of the task's inputs
  // nor another of its outputs, -n does not forbid it, and its folder is there to write in.
  // False with FLastErrMsg. AAtStart: the check made just before the file is opened.
  // AKeepExisting: a file that is there will not be written over (a staged output that keeps it).
  bool check_output_path(const std::string& AName, const TFileIdentity& AFile, bool AAtStart,
                         bool AKeepExisting);
  // Whether AFolder is there to create AName in.
  bool check_output_folder(const std::string& AName, const std::string& AFolder);
  // The same for every file a numbered pattern of names can give: none is an input, none is
  // there already under -n, and the folder takes new files.
  bool check_output_pattern(const TWrittenName& AName, bool AAtStart);
  // Checks every name of an output (check_output_path or check_output_pattern).
  bool check_output_names(const std::vector<TWrittenName>& ANames, bool AKeepExisting,
                          bool AAtStart);
  // The names an output writes, from its URL and its format: the file itself, or for formats
  // that open their own files the image sequence, the segments, the playlist, the tee's slaves.
  static std::vector<TWrittenName>
  WrittenNamesOf(const AVFormatContext* oc, const std::string& AUrl, const AVDictionary* AOptions);
  // Opens an output's file for writing, which happens only when its task starts: a new file is
  // created and counts as the task's own; an existing one is overwritten unless -n forbids it. A
  // staged output writes its part file instead, taken with a lock.
  int open_output_io(TOutputFile* of);
  // Closes an output's file. A file the task created that holds nothing (with AHeaderOnly,
  // nothing but a header) is removed, when it is still the one the task made and nobody wrote
  // more into it; a file that was there before is never removed. A staged output of a finished
  // task (AFinished) is put in place; false, with FLastErrMsg, when that failed.
  bool close_output_io(TOutputFile* of, bool AHeaderOnly, bool AFinished);
  // Where the formats that open files of their own open them (AVFormatContext::io_open): a file
  // for writing is checked as an output is, and a new one is the task's own.
  static int OutputIOOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                          AVDictionary** options);
  int open_written_file(AVFormatContext* s, AVIOContext** pb, const std::string& AUrl, int flags,
                        AVDictionary** options);
  // Takes a staged output's part file: created or opened without following links, locked
  // against every other writer, none of the task's inputs, emptied. 0 or a negative code.
  int take_part_file(TOutputFile* of);
  // Renames a finished part to the output's name.
  bool put_part_in_place(TOutputFile* of);
  // Removes the files that formats opened for themselves, created and left empty; at the end.
  void remove_empty_written_files();
  TOutputStream* new_output_stream(TOptionsContext& o, AVFormatContext* oc, AVMediaType AType,
                                   int source_index);
  TOutputStream* new_video_stream(TOptionsContext& o, AVFormatContext* oc, int source_index);
  TOutputStream* new_audio_stream(TOptionsContext& o, AVFormatContext* oc, int source_index);
  TOutputStream* new_subtitle_stream(TOptionsContext& o, AVFormatContext* oc, int source_index);
  TOutputStream* new_data_stream(TOptionsContext& o, AVFormatContext* oc, int source_index);
  TOutputStream* new_unknown_stream(TOptionsContext& o, AVFormatContext* oc, int source_index);
  TOutputStream* new_attachment_stream(TOptionsContext& o, AVFormatContext* oc, int source_index);
  int choose_encoder(TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost);
  std::string get_ost_filters(TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost);
  void check_streamcopy_filters(TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost,
                                AVMediaType AType);
  void init_output_filter(TOutputFilter* ofilter, TOptionsContext& o, AVFormatContext* oc);
  void parse_matrix_coeffs(uint16_t* dest, const std::string& AText);
  // The whole file, or nothing (logged) when it cannot be read.
  bool read_file(const std::string& AName, std::string& AText);
  int parse_meta_type(const std::string& ASpec, char& AType, int& AIndex, std::string& AStreamSpec);
  int copy_metadata(const std::string& AOutSpec, const std::string& AInSpec, AVFormatContext* oc,
                    AVFormatContext* ic, TOptionsContext& o);
  int copy_chapters(TInputFile* ifile, TOutputFile* ofile, AVFormatContext* os, bool ACopyMetadata);
  // Automatic stream selection when an output has no -map.
  void SelectStreams(TOptionsContext& o, AVFormatContext* oc, const std::string& AFileName);
  int ApplyPrograms(TOptionsContext& o, AVFormatContext* oc);
  int ApplyMetadata(TOptionsContext& o, AVFormatContext* oc);
  // Drops the output streams from AFirst on, with the filter graph links to them.
  void DiscardOutputStreams(int AFirst);

  // ---- filter graphs (creation) ----
  int init_simple_filtergraph(TInputStream* ist, TOutputStream* ost);
  int init_complex_filtergraph(TFilterGraph* fg);
  void init_input_filter(TFilterGraph* fg, AVFilterInOut* in);
  std::string describe_filter_link(TFilterGraph* fg, AVFilterInOut* inout, bool AIsInput);
  int init_complex_filters();
  static bool filtergraph_is_simple(const TFilterGraph* fg) { return fg->graph_desc.empty(); }

  // Table rows with handlers of their own.
  int opt_ignored(void* optctx, const char* opt, const char* arg);
  int opt_rejected(void* optctx, const char* opt, const char* arg);
  int opt_hook_switch(void* optctx, const char* opt, const char* arg);
  int opt_loglevel_row(void* optctx, const char* opt, const char* arg);
  int opt_vcodec(void* optctx, const char* opt, const char* arg);
  int opt_acodec(void* optctx, const char* opt, const char* arg);
  int opt_scodec(void* optctx, const char* opt, const char* arg);
  int opt_dcodec(void* optctx, const char* opt, const char* arg);
  int opt_video_frames(void* optctx, const char* opt, const char* arg);
  int opt_audio_frames(void* optctx, const char* opt, const char* arg);
  int opt_data_frames(void* optctx, const char* opt, const char* arg);
  int opt_video_filters(void* optctx, const char* opt, const char* arg);
  int opt_audio_filters(void* optctx, const char* opt, const char* arg);
  int opt_audio_qscale(void* optctx, const char* opt, const char* arg);
  int opt_old2new(void* optctx, const char* opt, const char* arg);
  int opt_qscale(void* optctx, const char* opt, const char* arg);
  int opt_bitrate(void* optctx, const char* opt, const char* arg);
  int opt_profile(void* optctx, const char* opt, const char* arg);
  int opt_sameq(void* optctx, const char* opt, const char* arg);
  int opt_video_channel(void* optctx, const char* opt, const char* arg);
  int opt_video_standard(void* optctx, const char* opt, const char* arg);
  int opt_attach(void* optctx, const char* opt, const char* arg);
  int opt_target(void* optctx, const char* opt, const char* arg);
  int opt_preset(void* optctx, const char* opt, const char* arg);
  int opt_map_channel(void* optctx, const char* opt, const char* arg);
  int opt_recording_timestamp(void* optctx, const char* opt, const char* arg);
  int opt_vsync(void* optctx, const char* opt, const char* arg);
  int opt_timecode(void* optctx, const char* opt, const char* arg);
  int opt_channel_layout(void* optctx, const char* opt, const char* arg);
  int opt_progress(void* optctx, const char* opt, const char* arg);
  int opt_stats_period(void* optctx, const char* opt, const char* arg);
  int opt_vstats(void* optctx, const char* opt, const char* arg);
  int opt_vstats_file(void* optctx, const char* opt, const char* arg);
  int opt_sdp_file(void* optctx, const char* opt, const char* arg);
  int opt_max_alloc(void* optctx, const char* opt, const char* arg);
  int opt_cpuflags(void* optctx, const char* opt, const char* arg);
  int opt_video_hook_bits_pixel(void* optctx, const char* opt, const char* arg);
  int opt_time_start(void* optctx, const char* opt, const char* arg);
  int opt_time_length(void* optctx, const char* opt, const char* arg);
  // Applies one line of a presets string or preset file; APrefix names the file in messages.
  int ApplyPresetLine(TOptionsContext& o, const std::string& ALine,
                      const std::string& ASyntaxPrefix, const std::string& AFailPrefix);

  // The interrupt callbacks of library I/O: a blocking read is broken off when the task is stopped
  // or its time-out passes; a blocking write only when its time-out passes without a byte going
  // out (a long trailer that keeps writing is not stalled).
  static int read_interrupt_cb(void* AOpaque);
  static int write_interrupt_cb(void* AOpaque);
  // A figure that changes whenever bytes go out to an output's file: a write's progress.
  int64_t OutputWriteProgress() const;
  // GetErrorText, except that an operation the callbacks broke off by a time-out says so rather
  // than giving the library's "Immediate exit requested".
  std::string ErrorText(const std::string& APrefix, int ACode) const;

  std::string FLastErrMsg;
  // The files this task's outputs opened for writing (formats with files of their own included),
  // and which of them it created: a file it made or took may be opened again, and one it made
  // that holds nothing goes when the task ends. Conversion thread only.
  struct TWrittenFile {
    std::string Path;
    dev_t Device = 0;
    ino_t Inode = 0;
    bool Created = false;
  };
  std::vector<TWrittenFile> FWrittenFiles;
  std::atomic<bool> FBroken{false};
  std::atomic<int32_t> FReadTimeout{TFFBaseComponent::DefaultTimeoutMs};
  std::atomic<int32_t> FWriteTimeout{TFFBaseComponent::DefaultTimeoutMs};
  // Monotonic time (µs) when the current blocking read or write began; INT64_MAX when none is.
  std::atomic<int64_t> FLastRead{INT64_MAX};
  std::atomic<int64_t> FLastWrite{INT64_MAX};
  int64_t FWrittenSeen = -1; // OutputWriteProgress at the last write callback; its thread only
  AVIOInterruptCB FReadCallback{};
  AVIOInterruptCB FWriteCallback{};
  // The log text of the last time-out or cancel of the callbacks (a literal), or null.
  std::atomic<const char*> FInterruptReason{nullptr};
  TFFOptions FOptions;
  std::vector<TOptionDef> FOptionDef;
  int FVideoHookBitsPixel = 32;
};
