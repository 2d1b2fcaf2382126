// The engine's option table: every option name an option string may use, what it stores or which
// handler runs it, and a short help text for the debug log.
#include "FFmpegOpt.h"

namespace {

using THandler = int (TCustomFFmpegOpt::*)(void*, const char*, const char*);

} // namespace

// The address of a field of the options context, and the field's type for the table check.
#define FIELD(f)                                                                                   \
  [](void* o) -> void* { return &static_cast<TOptionsContext*>(o)->f; },                           \
      FieldKindOf<decltype(TOptionsContext::f)>()

void TCustomFFmpegOpt::InitOptionDefs() {
  if (!FOptionDef.empty())
    return;
  std::vector<TOptionDef>& t = FOptionDef;
  t.reserve(200);

  auto H = [&](const char* name, int flags, THandler handler, const char* help,
               const char* argname = "") {
    TOptionDef& d = t.emplace_back();
    d.name = name;
    d.flags = flags;
    d.func_arg = [this, handler](void* o, const char* opt, const char* arg) {
      return (this->*handler)(o, opt, arg);
    };
    d.help = help;
    d.argname = argname;
  };
  auto O = [&](const char* name, int flags, void* (*off)(void*), TFieldKind kind, const char* help,
               const char* argname = "") {
    TOptionDef& d = t.emplace_back();
    d.name = name;
    d.flags = flags;
    d.off = off;
    d.field_kind = kind;
    d.help = help;
    d.argname = argname;
  };
  auto D = [&](const char* name, int flags, auto* dst, const char* help, const char* argname = "") {
    TOptionDef& d = t.emplace_back();
    d.name = name;
    d.flags = flags;
    d.dst_ptr = dst;
    d.field_kind = FieldKindOf<std::remove_pointer_t<decltype(dst)>>();
    d.help = help;
    d.argname = argname;
  };
  const THandler ignored = &TCustomFFmpegOpt::opt_ignored;
  const THandler rejected = &TCustomFFmpegOpt::opt_rejected;

  // Informational options of a command-line program: nothing to show here.
  H("L", 0x800, ignored, "license text");
  H("h", 0x800, ignored, "help text", "topic");
  H("?", 0x800, ignored, "help text", "topic");
  H("help", 0x800, ignored, "help text", "topic");
  H("-help", 0x800, ignored, "help text", "topic");
  H("version", 0x800, ignored, "version text");
  H("buildconf", 0x800, ignored, "build settings");
  H("formats", 0x800, ignored, "list of formats");
  H("muxers", 0x800, ignored, "list of muxers");
  H("demuxers", 0x800, ignored, "list of demuxers");
  H("devices", 0x800, ignored, "list of devices");
  H("codecs", 0x800, ignored, "list of codecs");
  H("decoders", 0x800, ignored, "list of decoders");
  H("encoders", 0x800, ignored, "list of encoders");
  H("bsfs", 0x800, ignored, "list of bitstream filters");
  H("protocols", 0x800, ignored, "list of protocols");
  H("filters", 0x800, ignored, "list of filters");
  H("pix_fmts", 0x800, ignored, "list of pixel formats");
  H("layouts", 0x800, ignored, "list of channel layouts");
  H("sample_fmts", 0x800, ignored, "list of sample formats");
  H("colors", 0x800, ignored, "list of colour names");
  H("loglevel", 0x1, &TCustomFFmpegOpt::opt_loglevel_row, "log level and log flags", "level");
  H("v", 0x1, &TCustomFFmpegOpt::opt_loglevel_row, "log level and log flags", "level");
  H("report", 0x0, rejected, "report file");
  H("max_alloc", 0x1, &TCustomFFmpegOpt::opt_max_alloc, "largest single allocation", "bytes");
  H("cpuflags", 0x1, &TCustomFFmpegOpt::opt_cpuflags, "processor capabilities to use", "flags");
  H("hide_banner", 0x6, ignored, "banner switch");

  O("f", 0xc4009, FIELD(format), "force format", "fmt");
  D("y", 0x2, &Ffile_overwrite, "overwrite existing outputs");
  D("n", 0x2, &Fno_file_overwrite, "keep existing outputs");
  D("ignore_unknown", 0x2, &Fignore_unknown_streams, "leave out streams of unknown type");
  D("copy_unknown", 0x6, &Fcopy_unknown_streams, "copy streams of unknown type");
  O("c", 0xc8009, FIELD(codec_names), "codec of the selected streams", "codec");
  O("codec", 0xc8009, FIELD(codec_names), "codec of the selected streams", "codec");
  H("pre", 0x800, rejected, "preset by name", "name");
  H("map", 0x82005, &TCustomFFmpegOpt::opt_map, "select input streams for the output",
    "[-]file[:streams][,syncfile[:stream]]");
  H("map_channel", 0x82005, &TCustomFFmpegOpt::opt_map_channel, "route one audio channel",
    "file.stream.channel[:outfile.outstream]");
  O("map_metadata", 0x88009, FIELD(metadata_map), "copy metadata from an input",
    "outspec:infile[,inspec]");
  O("map_chapters", 0x84085, FIELD(chapters_input_file), "input whose chapters are copied",
    "file index");
  O("t", 0xd4001, FIELD(recording_time), "record or transcode \"duration\" seconds of audio/video",
    "duration");
  O("t_microsecond", 0xc4401, FIELD(recording_time),
    "record or transcode \"duration\" seconds of audio/video", "duration");
  O("to", 0xd4001, FIELD(stop_time), "time at which to stop", "position");
  O("to_microsecond", 0x84401, FIELD(stop_time), "time at which to stop", "position");
  O("fs", 0x84401, FIELD(limit_filesize), "largest output size in bytes", "bytes");
  O("ss", 0xd4001, FIELD(start_time), "set the start time offset", "time_off");
  O("ss_microsecond", 0xc4401, FIELD(start_time), "set the start time offset", "time_off");
  O("sseof", 0x54001, FIELD(start_time_eof), "start offset counted from the end", "time_off");
  O("seek_timestamp", 0x44081, FIELD(seek_timestamp), "seek to timestamps, not offsets");
  O("accurate_seek", 0x44006, FIELD(accurate_seek), "decode up to the exact start");
  O("itsoffset", 0x54005, FIELD(input_ts_offset), "set the input ts offset", "time_off");
  O("itsoffset_microsecond", 0x44405, FIELD(input_ts_offset), "set the input ts offset",
    "time_off");
  O("itsscale", 0x68005, FIELD(ts_scale), "scale of input timestamps", "factor");
  H("timestamp", 0x82001, &TCustomFFmpegOpt::opt_recording_timestamp,
    "recording time of the output ('now' for the present)", "date");
  O("metadata", 0x88009, FIELD(metadata), "metadata entry", "key=value");
  O("program", 0x88009, FIELD(program), "program with its streams", "title=text:st=index...");
  H("dframes", 0x82005, &TCustomFFmpegOpt::opt_data_frames, "number of data frames to write",
    "count");
  H("benchmark", 0x800, rejected, "timing figures");
  H("benchmark_all", 0x800, rejected, "timing figures per step");
  H("progress", 0x5, &TCustomFFmpegOpt::opt_progress, "where to write progress records", "url");
  H("stdin", 0x800, rejected, "keyboard interaction");
  H("timelimit", 0x800, rejected, "processor time limit", "seconds");
  D("dump", 0x6, &Fdo_pkt_dump, "dump input packets");
  D("hex", 0x6, &Fdo_hex_dump, "dump packet payloads too");
  O("re", 0x44006, FIELD(rate_emu), "read at the input's own pace");
  H("target", 0x82001, &TCustomFFmpegOpt::opt_target,
    "output preset: vcd, svcd, dvd, dv or dv50, optionally after pal-, ntsc- or film-", "target");
  H("vsync", 0x5, &TCustomFFmpegOpt::opt_vsync, "video sync method", "method");
  D("frame_drop_threshold", 0x105, &Fframe_drop_threshold,
    "lag in frames before frames are dropped", "frames");
  D("async", 0x85, &Faudio_sync_method, "audio sync method", "samples");
  D("adrift_threshold", 0x105, &Faudio_drift_threshold, "audio drift that triggers a correction",
    "seconds");
  D("copyts", 0x6, &Fcopy_ts, "keep input timestamps");
  D("start_at_zero", 0x6, &Fstart_at_zero, "with copyts, shift timestamps to begin at 0");
  D("copytb", 0x85, &Fcopy_tb, "time base choice for stream copy", "mode");
  O("shortest", 0x84006, FIELD(shortest), "stop with the shortest input");
  O("bitexact", 0xc4006, FIELD(bitexact), "reproducible output");
  O("apad", 0x88009, FIELD(apad), "audio padding filter arguments", "arguments");
  D("dts_delta_threshold", 0x105, &Fdts_delta_threshold, "timestamp jump seen as a discontinuity",
    "seconds");
  D("dts_error_threshold", 0x105, &Fdts_error_threshold, "timestamp jump seen as an error",
    "seconds");
  D("xerror", 0x6, &Fexit_on_error, "stop at the first error");
  H("abort_on", 0x5, ignored, "conditions that stop the work", "flags");
  O("copyinkf", 0x88006, FIELD(copy_initial_nonkeyframes),
    "keep leading non-key frames when copying");
  O("copypriorss", 0x88085, FIELD(copy_prior_start), "keep frames before the start when copying",
    "mode");
  O("frames", 0x88401, FIELD(max_frames), "number of frames to write", "count");
  O("tag", 0xc800d, FIELD(codec_tags), "codec tag (fourcc)", "tag");
  O("q", 0xa8005, FIELD(qscale), "fixed quality scale", "quality");
  H("qscale", 0x82005, &TCustomFFmpegOpt::opt_qscale, "fixed quality scale", "quality");
  H("profile", 0x82005, &TCustomFFmpegOpt::opt_profile, "codec profile", "name");
  O("filter", 0x88009, FIELD(filters), "filter graph of the stream", "graph");
  D("filter_threads", 0x81, &Ffilter_nbthreads, "threads of simple filter graphs", "count");
  O("filter_script", 0x88009, FIELD(filter_scripts), "file holding the stream's filter graph",
    "file");
  O("reinit_filter", 0x48081, FIELD(reinit_filters), "rebuild filters when the input changes");
  H("filter_complex", 0x5, &TCustomFFmpegOpt::opt_filter_complex, "complex filter graph", "graph");
  D("filter_complex_threads", 0x81, &Ffilter_complex_nbthreads, "threads of complex filter graphs",
    "count");
  H("lavfi", 0x5, &TCustomFFmpegOpt::opt_filter_complex, "complex filter graph", "graph");
  H("filter_complex_script", 0x5, &TCustomFFmpegOpt::opt_filter_complex_script,
    "file holding a complex filter graph", "file");
  D("auto_conversion_filters", 0x6, &Fauto_conversion_filters,
    "insert conversion filters where needed");
  D("stats", 0x2, &Fprint_stats, "report progress");
  H("stats_period", 0x5, &TCustomFFmpegOpt::opt_stats_period, "interval of progress reports",
    "duration");
  H("attach", 0x82005, &TCustomFFmpegOpt::opt_attach, "file to attach to the output", "file");
  O("dump_attachment", 0x4800d, FIELD(dump_attachment), "file to write an attachment to", "file");
  O("stream_loop", 0x44085, FIELD(loop), "times to loop the input", "count");
  D("debug_ts", 0x6, &Fdebug_ts, "log timestamp details");
  D("max_error_rate", 0x101, &Fmax_error_rate, "share of decoding errors that fails the work",
    "ratio");
  O("discard", 0x48009, FIELD(discard), "discard mode of the stream", "mode");
  O("disposition", 0x88009, FIELD(disposition), "disposition of the stream", "flags");
  O("thread_queue_size", 0x44085, FIELD(thread_queue_size), "packets queued from the demuxer",
    "count");
  D("find_stream_info", 0x42006, &Ffind_stream_info, "probe the streams for missing details");

  // Video.
  H("vframes", 0x82011, &TCustomFFmpegOpt::opt_video_frames, "number of video frames to write",
    "count");
  O("r", 0xc8019, FIELD(frame_rates), "frame rate (number, fraction or name)", "rate");
  O("fpsmax", 0x88019, FIELD(max_frame_rates), "highest frame rate (number, fraction or name)",
    "rate");
  O("s", 0xc8219, FIELD(frame_sizes), "frame size (WxH or name)", "size");
  O("aspect", 0x88019, FIELD(frame_aspect_ratios), "display aspect ratio (4:3, 16:9, 1.7777)",
    "ratio");
  O("pix_fmt", 0xc801d, FIELD(frame_pix_fmts), "pixel format", "format");
  D("bits_per_raw_sample", 0x91, &Fframe_bits_per_raw_sample, "bits per raw sample", "bits");
  D("intra", 0x16, &Fintra_only, "key frames only (use -g 1)");
  O("vn", 0xc4012, FIELD(video_disable), "no video");
  O("rc_override", 0x8801d, FIELD(rc_overrides), "rate control override per range", "override");
  H("vcodec", 0xc2011, &TCustomFFmpegOpt::opt_vcodec, "video codec ('copy' to copy)", "codec");
  H("sameq", 0x14, &TCustomFFmpegOpt::opt_sameq, "removed");
  H("same_quant", 0x14, &TCustomFFmpegOpt::opt_sameq, "removed");
  H("timecode", 0x82011, &TCustomFFmpegOpt::opt_timecode, "initial time code", "hh:mm:ss[:;.]ff");
  O("pass", 0x88091, FIELD(pass), "encoding pass (1 to 3)", "pass");
  O("passlogfile", 0x8801d, FIELD(passlogfiles), "prefix of the pass log files", "prefix");
  D("deinterlace", 0x16, &Fdo_deinterlace, "deinterlace (use the yadif filter)");
  D("psnr", 0x16, &Fdo_psnr, "compute PSNR of encoded frames");
  H("vstats", 0x14, &TCustomFFmpegOpt::opt_vstats, "write video statistics to vstats_HHMMSS.log");
  H("vstats_file", 0x15, &TCustomFFmpegOpt::opt_vstats_file, "file for video statistics", "file");
  D("vstats_version", 0x95, &Fvstats_version, "layout version of the video statistics", "version");
  H("vf", 0x82011, &TCustomFFmpegOpt::opt_video_filters, "video filter graph", "graph");
  O("intra_matrix", 0x8801d, FIELD(intra_matrices), "intra quantiser matrix", "matrix");
  O("inter_matrix", 0x8801d, FIELD(inter_matrices), "inter quantiser matrix", "matrix");
  O("chroma_intra_matrix", 0x8801d, FIELD(chroma_intra_matrices), "chroma intra quantiser matrix",
    "matrix");
  O("top", 0xc8095, FIELD(top_field_first), "field order: 1 top, 0 bottom, -1 auto", "order");
  H("vtag", 0x82015, &TCustomFFmpegOpt::opt_old2new, "video codec tag (fourcc)", "tag");
  D("qphist", 0x16, &Fqp_hist, "log a histogram of quantisers");
  O("force_fps", 0x88016, FIELD(force_fps), "keep the chosen frame rate as it is");
  H("streamid", 0x82015, &TCustomFFmpegOpt::opt_streamid, "stream id of an output stream",
    "index:id");
  O("force_key_frames", 0x8801d, FIELD(forced_key_frames), "times of forced key frames", "times");
  H("ab", 0x82021, &TCustomFFmpegOpt::opt_bitrate, "audio bit rate (-b:a)", "bitrate");
  H("b", 0x82011, &TCustomFFmpegOpt::opt_bitrate, "video bit rate (-b:v)", "bitrate");
  O("hwaccel", 0x4801d, FIELD(hwaccels), "hardware decoding method", "name");
  O("hwaccel_device", 0x4801d, FIELD(hwaccel_devices), "device for hardware decoding", "device");
  O("hwaccel_output_format", 0x4801d, FIELD(hwaccel_output_formats),
    "pixel format of hardware decoding", "format");
  H("hwaccels", 0x800, rejected, "list of hardware methods");
  O("autorotate", 0x48007, FIELD(autorotate), "rotate by the stream's display matrix");
  O("autoscale", 0x48007, FIELD(autoscale), "scale to the output size at the end of the graph");

  // Audio.
  H("aframes", 0x82021, &TCustomFFmpegOpt::opt_audio_frames, "number of audio frames to write",
    "count");
  H("aq", 0x82021, &TCustomFFmpegOpt::opt_audio_qscale, "audio quality", "quality");
  O("ar", 0xc80a1, FIELD(audio_sample_rate), "sample rate in Hz", "rate");
  O("ac", 0xc80a1, FIELD(audio_channels), "number of audio channels", "channels");
  O("an", 0xc4022, FIELD(audio_disable), "no audio");
  H("acodec", 0xc2021, &TCustomFFmpegOpt::opt_acodec, "audio codec ('copy' to copy)", "codec");
  H("atag", 0x82025, &TCustomFFmpegOpt::opt_old2new, "audio codec tag (fourcc)", "tag");
  D("vol", 0xa1, &Faudio_volume, "audio volume (256 is unchanged)", "volume");
  O("sample_fmt", 0xc802d, FIELD(sample_fmts), "sample format", "format");
  H("channel_layout", 0xc2025, &TCustomFFmpegOpt::opt_channel_layout, "channel layout", "layout");
  H("af", 0x82021, &TCustomFFmpegOpt::opt_audio_filters, "audio filter graph", "graph");
  O("guess_layout_max", 0x480a5, FIELD(guess_layout_max),
    "most channels for which a layout is guessed", "channels");

  // Subtitles.
  O("sn", 0xc4202, FIELD(subtitle_disable), "no subtitles");
  H("scodec", 0xc2201, &TCustomFFmpegOpt::opt_scodec, "subtitle codec ('copy' to copy)", "codec");
  H("stag", 0x82205, &TCustomFFmpegOpt::opt_old2new, "subtitle codec tag (fourcc)", "tag");
  O("fix_sub_duration", 0x48206, FIELD(fix_sub_duration), "end each subtitle at the next one");
  O("canvas_size", 0x48209, FIELD(canvas_sizes), "size of the subtitle canvas", "size");

  // Grabbing and muxing.
  H("vc", 0x15, &TCustomFFmpegOpt::opt_video_channel, "video channel (use -channel)", "channel");
  H("tvstd", 0x15, &TCustomFFmpegOpt::opt_video_standard, "television standard (use -standard)",
    "standard");
  D("isync", 0x6, &Finput_sync, "no effect");
  O("muxdelay", 0x84105, FIELD(mux_max_delay), "largest demux-decode delay", "seconds");
  O("muxpreload", 0x84105, FIELD(mux_preload), "initial demux-decode delay", "seconds");
  H("sdp_file", 0x80005, &TCustomFFmpegOpt::opt_sdp_file, "file for the SDP description", "file");
  O("time_base", 0x8800d, FIELD(time_bases), "time base of the output stream (1:24 or 0.04166)",
    "ratio");
  O("enc_time_base", 0x8800d, FIELD(enc_time_bases), "time base of the encoder (1:24 or 0.04166)",
    "ratio");
  O("bsf", 0x8800d, FIELD(bitstream_filters), "bitstream filters, comma-separated", "filters");
  H("absf", 0x82025, &TCustomFFmpegOpt::opt_old2new, "audio bitstream filters (-bsf:a)", "filters");
  H("vbsf", 0x82015, &TCustomFFmpegOpt::opt_old2new, "video bitstream filters (-bsf:v)", "filters");
  H("apre", 0x82025, &TCustomFFmpegOpt::opt_preset, "audio preset file", "file");
  H("vpre", 0x82015, &TCustomFFmpegOpt::opt_preset, "video preset file", "file");
  H("spre", 0x82205, &TCustomFFmpegOpt::opt_preset, "subtitle preset file", "file");
  H("fpre", 0x82005, &TCustomFFmpegOpt::opt_preset, "preset file", "file");
  O("max_muxing_queue_size", 0x88085, FIELD(max_muxing_queue_size),
    "packets held until every stream is ready", "packets");
  O("muxing_queue_data_threshold", 0x88085, FIELD(muxing_queue_data_threshold),
    "bytes held before the packet limit applies", "bytes");

  // Data.
  H("dcodec", 0xc3005, &TCustomFFmpegOpt::opt_dcodec, "data codec ('copy' to copy)", "codec");
  O("dn", 0xc4012, FIELD(data_disable), "no data streams");

  // Hardware.
  D("qsv_device", 0xd, &Fqsv_device,
    "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device");
  H("init_hw_device", 0x5, &TCustomFFmpegOpt::opt_init_hw_device, "create a hardware device",
    "type[=name][:device[,key=value...]]");
  H("filter_hw_device", 0x5, &TCustomFFmpegOpt::opt_filter_hw_device,
    "hardware device of the filters", "name");

  // Our own.
  H("VideoHookBitsPixel", 0x15, &TCustomFFmpegOpt::opt_video_hook_bits_pixel, "VideoHookBitsPixel",
    "bpp");
  H("TimeStart", 0xc2005, &TCustomFFmpegOpt::opt_time_start, "TimeStart", "TimeStart");
  H("timestart", 0xc2005, &TCustomFFmpegOpt::opt_time_start, "timestart", "timestart");
  H("TimeLength", 0xc2005, &TCustomFFmpegOpt::opt_time_length, "TimeLength", "TimeLength");
  H("timelength", 0xc2005, &TCustomFFmpegOpt::opt_time_length, "timelength", "timelength");
  const THandler hook = &TCustomFFmpegOpt::opt_hook_switch;
  H("AudioInputHook", 0x800, hook, "AudioInputHook", "AudioInputHook");
  H("AudioOutputHook", 0x800, hook, "AudioOutputHook", "AudioOutputHook");
  H("VideoInputHook", 0x800, hook, "VideoInputHook", "VideoInputHook");
  H("VideoOutputHook", 0x800, hook, "VideoOutputHook", "VideoOutputHook");
  H("FrameInputHook", 0x800, hook, "FrameInputHook", "FrameInputHook");
  H("FrameOutputHook", 0x800, hook, "FrameOutputHook", "FrameOutputHook");

  for (const TOptionDef& d : t)
    FF_ASSERT(OptionRowConsistent(d), "Assertion failure");
}
