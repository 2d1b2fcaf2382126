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

// The table is built once per object: a second call finds rows already present and returns, so
// rows are never duplicated.
void TCustomFFmpegOpt::InitOptionDefs() {
  if (!FOptionDef.empty())
    return;
  std::vector<TOptionDef>& t = FOptionDef;
  // Each helper fills its row through the reference from emplace_back before the next row is
  // added, so growing past this capacity costs only a reallocation.
  t.reserve(200);

  // Handler rows. The closure keeps this object and the member pointer, so every row calls back
  // into the object that built the table. Handlers for OPT_PERFILE rows, such as opt_map_channel,
  // read the per-file context from optctx, while global ones, such as opt_vsync and opt_progress,
  // ignore it.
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
  // Per-file field rows. off maps an options context to one of its fields, and the kind supplied
  // by FIELD is kept for the table check at the end.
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
  // Global rows. dst points at a member of this object, and the kind is taken from the pointee
  // type, so the pointer and the kind cannot disagree.
  auto D = [&](const char* name, int flags, auto* dst, const char* help, const char* argname = "") {
    TOptionDef& d = t.emplace_back();
    d.name = name;
    d.flags = flags;
    d.dst_ptr = dst;
    d.field_kind = FieldKindOf<std::remove_pointer_t<decltype(dst)>>();
    d.help = help;
    d.argname = argname;
  };
  // Both handlers are shared by many rows below, which differ only in name, flags, help and
  // argument name.
  const THandler ignored = &TCustomFFmpegOpt::opt_ignored;
  const THandler rejected = &TCustomFFmpegOpt::opt_rejected;

  // Informational options of a command-line program: nothing to show here.
  H("L", OPT_EXIT, ignored, "license text");
  // Four names share one row shape, and the argname only labels the topic in the help text.
  H("h", OPT_EXIT, ignored, "help text", "topic");
  H("?", OPT_EXIT, ignored, "help text", "topic");
  H("help", OPT_EXIT, ignored, "help text", "topic");
  H("-help", OPT_EXIT, ignored, "help text", "topic");
  H("version", OPT_EXIT, ignored, "version text");
  H("buildconf", OPT_EXIT, ignored, "build settings");
  H("formats", OPT_EXIT, ignored, "list of formats");
  H("muxers", OPT_EXIT, ignored, "list of muxers");
  H("demuxers", OPT_EXIT, ignored, "list of demuxers");
  H("devices", OPT_EXIT, ignored, "list of devices");
  H("codecs", OPT_EXIT, ignored, "list of codecs");
  H("decoders", OPT_EXIT, ignored, "list of decoders");
  H("encoders", OPT_EXIT, ignored, "list of encoders");
  H("bsfs", OPT_EXIT, ignored, "list of bitstream filters");
  H("protocols", OPT_EXIT, ignored, "list of protocols");
  H("filters", OPT_EXIT, ignored, "list of filters");
  H("pix_fmts", OPT_EXIT, ignored, "list of pixel formats");
  H("layouts", OPT_EXIT, ignored, "list of channel layouts");
  H("sample_fmts", OPT_EXIT, ignored, "list of sample formats");
  H("colors", OPT_EXIT, ignored, "list of colour names");
  // Both spellings reach the same handler with the same help text.
  H("loglevel", HAS_ARG, &TCustomFFmpegOpt::opt_loglevel_row, "log level and log flags", "level");
  H("v", HAS_ARG, &TCustomFFmpegOpt::opt_loglevel_row, "log level and log flags", "level");
  // report is rejected rather than ignored, as are pre, benchmark, benchmark_all, stdin, timelimit
  // and hwaccels further down.
  H("report", 0, rejected, "report file");
  // Unlike most rows, these two change process-wide library state: their handlers call
  // av_max_alloc and av_force_cpu_flags, which affect every later job in the process.
  H("max_alloc", HAS_ARG, &TCustomFFmpegOpt::opt_max_alloc, "largest single allocation", "bytes");
  H("cpuflags", HAS_ARG, &TCustomFFmpegOpt::opt_cpuflags, "processor capabilities to use", "flags");
  // A switch with no argument, routed to the shared ignored handler.
  H("hide_banner", OPT_BOOL | OPT_EXPERT, ignored, "banner switch");

  // opt_target also sets f, s, r, pix_fmt, ar and ac through parse_option, so a target reaches the
  // fields behind these same rows.
  O("f", HAS_ARG | OPT_STRING | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, FIELD(format), "force format",
    "fmt");
  D("y", OPT_BOOL, &Ffile_overwrite, "overwrite existing outputs");
  D("n", OPT_BOOL, &Fno_file_overwrite, "keep existing outputs");
  D("ignore_unknown", OPT_BOOL, &Fignore_unknown_streams, "leave out streams of unknown type");
  D("copy_unknown", OPT_BOOL | OPT_EXPERT, &Fcopy_unknown_streams, "copy streams of unknown type");
  // c and codec are aliases that write the same per-stream field. OPT_SPEC rows accept a stream
  // specifier after the name, as in -c:v.
  O("c", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_INPUT | OPT_OUTPUT, FIELD(codec_names),
    "codec of the selected streams", "codec");
  O("codec", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_INPUT | OPT_OUTPUT, FIELD(codec_names),
    "codec of the selected streams", "codec");
  // Only presets by name are rejected; preset files are accepted through apre, vpre, spre and fpre
  // further down.
  H("pre", OPT_EXIT, rejected, "preset by name", "name");
  H("map", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_map,
    "select input streams for the output", "[-]file[:streams][,syncfile[:stream]]");
  // The argument grammar matches the two sscanf patterns in opt_map_channel, where -1 in the file
  // position mutes a channel and a '?' tolerates a missing one.
  H("map_channel", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_map_channel, "route one audio channel",
    "file.stream.channel[:outfile.outstream]");
  O("map_metadata", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, FIELD(metadata_map),
    "copy metadata from an input", "outspec:infile[,inspec]");
  // A single file index rather than a per-stream list, so this row has OPT_OFFSET without
  // OPT_SPEC.
  O("map_chapters", HAS_ARG | OPT_EXPERT | OPT_INT | OPT_OFFSET | OPT_OUTPUT,
    FIELD(chapters_input_file), "input whose chapters are copied", "file index");
  // Each time option has a _microsecond twin that writes the same field from a plain 64-bit
  // integer instead of a parsed time text. Unlike to, to_microsecond is registered for outputs
  // only.
  O("t", HAS_ARG | OPT_OFFSET | OPT_TIME | OPT_INPUT | OPT_OUTPUT, FIELD(recording_time),
    "record or transcode \"duration\" seconds of audio/video", "duration");
  O("t_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT,
    FIELD(recording_time), "record or transcode \"duration\" seconds of audio/video", "duration");
  O("to", HAS_ARG | OPT_OFFSET | OPT_TIME | OPT_INPUT | OPT_OUTPUT, FIELD(stop_time),
    "time at which to stop", "position");
  O("to_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | OPT_OUTPUT, FIELD(stop_time),
    "time at which to stop", "position");
  // A byte count read as a 64-bit integer, so sizes above 2 GiB fit.
  O("fs", HAS_ARG | OPT_INT64 | OPT_OFFSET | OPT_OUTPUT, FIELD(limit_filesize),
    "largest output size in bytes", "bytes");
  O("ss", HAS_ARG | OPT_OFFSET | OPT_TIME | OPT_INPUT | OPT_OUTPUT, FIELD(start_time),
    "set the start time offset", "time_off");
  O("ss_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, FIELD(start_time),
    "set the start time offset", "time_off");
  // Input-only, like itsoffset, seek_timestamp and accurate_seek.
  O("sseof", HAS_ARG | OPT_OFFSET | OPT_TIME | OPT_INPUT, FIELD(start_time_eof),
    "start offset counted from the end", "time_off");
  O("seek_timestamp", HAS_ARG | OPT_INT | OPT_OFFSET | OPT_INPUT, FIELD(seek_timestamp),
    "seek to timestamps, not offsets");
  O("accurate_seek", OPT_BOOL | OPT_EXPERT | OPT_OFFSET | OPT_INPUT, FIELD(accurate_seek),
    "decode up to the exact start");
  O("itsoffset", HAS_ARG | OPT_EXPERT | OPT_OFFSET | OPT_TIME | OPT_INPUT, FIELD(input_ts_offset),
    "set the input ts offset", "time_off");
  O("itsoffset_microsecond", HAS_ARG | OPT_EXPERT | OPT_INT64 | OPT_OFFSET | OPT_INPUT,
    FIELD(input_ts_offset), "set the input ts offset", "time_off");
  // A per-stream double, so each input stream can get its own factor through a specifier.
  O("itsscale", HAS_ARG | OPT_EXPERT | OPT_SPEC | OPT_DOUBLE | OPT_INPUT, FIELD(ts_scale),
    "scale of input timestamps", "factor");
  // The handler turns the date into a creation_time entry of the metadata row below and logs the
  // option as deprecated.
  H("timestamp", HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_recording_timestamp,
    "recording time of the output ('now' for the present)", "date");
  // Besides user text, opt_recording_timestamp and opt_timecode feed this row by name, the latter
  // as metadata:g.
  O("metadata", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, FIELD(metadata), "metadata entry",
    "key=value");
  O("program", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, FIELD(program),
    "program with its streams", "title=text:st=index...");
  H("dframes", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_data_frames,
    "number of data frames to write", "count");
  H("benchmark", OPT_EXIT, rejected, "timing figures");
  H("benchmark_all", OPT_EXIT, rejected, "timing figures per step");
  // Global rather than per-file: a later -progress closes the earlier output and takes its place.
  H("progress", HAS_ARG | OPT_EXPERT, &TCustomFFmpegOpt::opt_progress,
    "where to write progress records", "url");
  H("stdin", OPT_EXIT, rejected, "keyboard interaction");
  H("timelimit", OPT_EXIT, rejected, "processor time limit", "seconds");
  D("dump", OPT_BOOL | OPT_EXPERT, &Fdo_pkt_dump, "dump input packets");
  D("hex", OPT_BOOL | OPT_EXPERT, &Fdo_hex_dump, "dump packet payloads too");
  O("re", OPT_BOOL | OPT_EXPERT | OPT_OFFSET | OPT_INPUT, FIELD(rate_emu),
    "read at the input's own pace");
  // Keep this help in step with opt_target's branches: vcd, svcd and dvd by exact name, and dv by
  // prefix, with dv50 the one dv variant treated differently.
  H("target", HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_target,
    "output preset: vcd, svcd, dvd, dv or dv50, optionally after pal-, ntsc- or film-", "target");
  // opt_vsync accepts the keywords cfr, vfr, passthrough and drop, or the numbers -1, 0, 1, 2 and
  // 255.
  H("vsync", HAS_ARG | OPT_EXPERT, &TCustomFFmpegOpt::opt_vsync, "video sync method", "method");
  D("frame_drop_threshold", HAS_ARG | OPT_EXPERT | OPT_FLOAT, &Fframe_drop_threshold,
    "lag in frames before frames are dropped", "frames");
  // Unlike vsync, this is stored directly as an integer, with no keyword translation.
  D("async", HAS_ARG | OPT_EXPERT | OPT_INT, &Faudio_sync_method, "audio sync method", "samples");
  D("adrift_threshold", HAS_ARG | OPT_EXPERT | OPT_FLOAT, &Faudio_drift_threshold,
    "audio drift that triggers a correction", "seconds");
  // copyts and start_at_zero are independent globals; the help describes start_at_zero as applying
  // together with copyts.
  D("copyts", OPT_BOOL | OPT_EXPERT, &Fcopy_ts, "keep input timestamps");
  D("start_at_zero", OPT_BOOL | OPT_EXPERT, &Fstart_at_zero,
    "with copyts, shift timestamps to begin at 0");
  D("copytb", HAS_ARG | OPT_EXPERT | OPT_INT, &Fcopy_tb, "time base choice for stream copy",
    "mode");
  O("shortest", OPT_BOOL | OPT_EXPERT | OPT_OFFSET | OPT_OUTPUT, FIELD(shortest),
    "stop with the shortest input");
  O("bitexact", OPT_BOOL | OPT_EXPERT | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, FIELD(bitexact),
    "reproducible output");
  O("apad", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, FIELD(apad),
    "audio padding filter arguments", "arguments");
  D("dts_delta_threshold", HAS_ARG | OPT_EXPERT | OPT_FLOAT, &Fdts_delta_threshold,
    "timestamp jump seen as a discontinuity", "seconds");
  D("dts_error_threshold", HAS_ARG | OPT_EXPERT | OPT_FLOAT, &Fdts_error_threshold,
    "timestamp jump seen as an error", "seconds");
  D("xerror", OPT_BOOL | OPT_EXPERT, &Fexit_on_error, "stop at the first error");
  // Takes an argument, unlike the OPT_EXIT rows that share the ignored handler.
  H("abort_on", HAS_ARG | OPT_EXPERT, ignored, "conditions that stop the work", "flags");
  O("copyinkf", OPT_BOOL | OPT_EXPERT | OPT_SPEC | OPT_OUTPUT, FIELD(copy_initial_nonkeyframes),
    "keep leading non-key frames when copying");
  O("copypriorss", HAS_ARG | OPT_EXPERT | OPT_INT | OPT_SPEC | OPT_OUTPUT, FIELD(copy_prior_start),
    "keep frames before the start when copying", "mode");
  O("frames", HAS_ARG | OPT_INT64 | OPT_SPEC | OPT_OUTPUT, FIELD(max_frames),
    "number of frames to write", "count");
  O("tag", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | OPT_INPUT | OPT_OUTPUT, FIELD(codec_tags),
    "codec tag (fourcc)", "tag");
  // q is a plain per-stream field row, while qscale below goes through its own handler with the
  // same help text.
  O("q", HAS_ARG | OPT_EXPERT | OPT_SPEC | OPT_DOUBLE | OPT_OUTPUT, FIELD(qscale),
    "fixed quality scale", "quality");
  H("qscale", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_qscale,
    "fixed quality scale", "quality");
  H("profile", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_profile,
    "codec profile", "name");
  // filter and filter_script are two separate per-stream fields, one for the graph text and one
  // for a file name.
  O("filter", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, FIELD(filters),
    "filter graph of the stream", "graph");
  D("filter_threads", HAS_ARG | OPT_INT, &Ffilter_nbthreads, "threads of simple filter graphs",
    "count");
  O("filter_script", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, FIELD(filter_scripts),
    "file holding the stream's filter graph", "file");
  O("reinit_filter", HAS_ARG | OPT_INT | OPT_SPEC | OPT_INPUT, FIELD(reinit_filters),
    "rebuild filters when the input changes");
  // filter_complex and lavfi are two names for one handler. The graph is not tied to one file, so
  // the row has no OPT_PERFILE.
  H("filter_complex", HAS_ARG | OPT_EXPERT, &TCustomFFmpegOpt::opt_filter_complex,
    "complex filter graph", "graph");
  D("filter_complex_threads", HAS_ARG | OPT_INT, &Ffilter_complex_nbthreads,
    "threads of complex filter graphs", "count");
  H("lavfi", HAS_ARG | OPT_EXPERT, &TCustomFFmpegOpt::opt_filter_complex, "complex filter graph",
    "graph");
  H("filter_complex_script", HAS_ARG | OPT_EXPERT, &TCustomFFmpegOpt::opt_filter_complex_script,
    "file holding a complex filter graph", "file");
  D("auto_conversion_filters", OPT_BOOL | OPT_EXPERT, &Fauto_conversion_filters,
    "insert conversion filters where needed");
  D("stats", OPT_BOOL, &Fprint_stats, "report progress");
  // The handler changes FReportInterval, which opt_stats_period's log message names as the period
  // for both the statistics and -progress.
  H("stats_period", HAS_ARG | OPT_EXPERT, &TCustomFFmpegOpt::opt_stats_period,
    "interval of progress reports", "duration");
  H("attach", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_attach,
    "file to attach to the output", "file");
  O("dump_attachment", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | OPT_INPUT,
    FIELD(dump_attachment), "file to write an attachment to", "file");
  O("stream_loop", HAS_ARG | OPT_EXPERT | OPT_INT | OPT_OFFSET | OPT_INPUT, FIELD(loop),
    "times to loop the input", "count");
  D("debug_ts", OPT_BOOL | OPT_EXPERT, &Fdebug_ts, "log timestamp details");
  D("max_error_rate", HAS_ARG | OPT_FLOAT, &Fmax_error_rate,
    "share of decoding errors that fails the work", "ratio");
  O("discard", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_INPUT, FIELD(discard),
    "discard mode of the stream", "mode");
  O("disposition", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, FIELD(disposition),
    "disposition of the stream", "flags");
  O("thread_queue_size", HAS_ARG | OPT_EXPERT | OPT_INT | OPT_OFFSET | OPT_INPUT,
    FIELD(thread_queue_size), "packets queued from the demuxer", "count");
  D("find_stream_info", OPT_BOOL | OPT_EXPERT | OPT_PERFILE | OPT_INPUT, &Ffind_stream_info,
    "probe the streams for missing details");

  // Video.
  H("vframes", HAS_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_video_frames,
    "number of video frames to write", "count");
  // A frame-rate string per stream specifier; opt_target writes "25", "30000/1001" or "24000/1001"
  // here.
  O("r", HAS_ARG | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_INPUT | OPT_OUTPUT, FIELD(frame_rates),
    "frame rate (number, fraction or name)", "rate");
  O("fpsmax", HAS_ARG | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_OUTPUT, FIELD(max_frame_rates),
    "highest frame rate (number, fraction or name)", "rate");
  // Also marked OPT_SUBTITLE, so one frame-size row serves both video and subtitle streams.
  O("s", HAS_ARG | OPT_STRING | OPT_VIDEO | OPT_SUBTITLE | OPT_SPEC | OPT_INPUT | OPT_OUTPUT,
    FIELD(frame_sizes), "frame size (WxH or name)", "size");
  O("aspect", HAS_ARG | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_OUTPUT, FIELD(frame_aspect_ratios),
    "display aspect ratio (4:3, 16:9, 1.7777)", "ratio");
  // opt_target sets this field to yuv420p, yuv422p or yuv411p, depending on target and norm.
  O("pix_fmt", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_INPUT | OPT_OUTPUT,
    FIELD(frame_pix_fmts), "pixel format", "format");
  D("bits_per_raw_sample", HAS_ARG | OPT_VIDEO | OPT_INT, &Fframe_bits_per_raw_sample,
    "bits per raw sample", "bits");
  D("intra", OPT_BOOL | OPT_EXPERT | OPT_VIDEO, &Fintra_only, "key frames only (use -g 1)");
  O("vn", OPT_BOOL | OPT_VIDEO | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, FIELD(video_disable),
    "no video");
  O("rc_override", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_OUTPUT,
    FIELD(rc_overrides), "rate control override per range", "override");
  // opt_target calls opt_vcodec and opt_acodec directly rather than going through these rows.
  H("vcodec", HAS_ARG | OPT_VIDEO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_vcodec, "video codec ('copy' to copy)", "codec");
  // Both old spellings reach opt_sameq, and the help text marks them as removed.
  H("sameq", OPT_EXPERT | OPT_VIDEO, &TCustomFFmpegOpt::opt_sameq, "removed");
  H("same_quant", OPT_EXPERT | OPT_VIDEO, &TCustomFFmpegOpt::opt_sameq, "removed");
  // The argument is passed on unchanged, both as timecode metadata and as gop_timecode.
  H("timecode", HAS_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_timecode,
    "initial time code", "hh:mm:ss[:;.]ff");
  O("pass", HAS_ARG | OPT_VIDEO | OPT_INT | OPT_SPEC | OPT_OUTPUT, FIELD(pass),
    "encoding pass (1 to 3)", "pass");
  O("passlogfile", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_OUTPUT,
    FIELD(passlogfiles), "prefix of the pass log files", "prefix");
  D("deinterlace", OPT_BOOL | OPT_EXPERT | OPT_VIDEO, &Fdo_deinterlace,
    "deinterlace (use the yadif filter)");
  D("psnr", OPT_BOOL | OPT_EXPERT | OPT_VIDEO, &Fdo_psnr, "compute PSNR of encoded frames");
  // Needs no argument: opt_vstats builds a name from the local time and stores it in the same
  // field as vstats_file, so whichever of the two comes later wins.
  H("vstats", OPT_EXPERT | OPT_VIDEO, &TCustomFFmpegOpt::opt_vstats,
    "write video statistics to vstats_HHMMSS.log");
  H("vstats_file", HAS_ARG | OPT_EXPERT | OPT_VIDEO, &TCustomFFmpegOpt::opt_vstats_file,
    "file for video statistics", "file");
  D("vstats_version", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_INT, &Fvstats_version,
    "layout version of the video statistics", "version");
  H("vf", HAS_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_video_filters,
    "video filter graph", "graph");
  O("intra_matrix", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_OUTPUT,
    FIELD(intra_matrices), "intra quantiser matrix", "matrix");
  O("inter_matrix", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_OUTPUT,
    FIELD(inter_matrices), "inter quantiser matrix", "matrix");
  O("chroma_intra_matrix", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_OUTPUT,
    FIELD(chroma_intra_matrices), "chroma intra quantiser matrix", "matrix");
  O("top", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_INT | OPT_SPEC | OPT_INPUT | OPT_OUTPUT,
    FIELD(top_field_first), "field order: 1 top, 0 bottom, -1 auto", "order");
  // vtag, atag, stag, absf and vbsf share opt_old2new and differ only by name and media flag.
  H("vtag", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_old2new, "video codec tag (fourcc)", "tag");
  D("qphist", OPT_BOOL | OPT_EXPERT | OPT_VIDEO, &Fqp_hist, "log a histogram of quantisers");
  O("force_fps", OPT_BOOL | OPT_EXPERT | OPT_VIDEO | OPT_SPEC | OPT_OUTPUT, FIELD(force_fps),
    "keep the chosen frame rate as it is");
  H("streamid", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_streamid, "stream id of an output stream", "index:id");
  O("force_key_frames", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_OUTPUT,
    FIELD(forced_key_frames), "times of forced key frames", "times");
  // ab and b share opt_bitrate and differ by name and media flag; the help texts give -b:a and
  // -b:v as the specifier forms.
  H("ab", HAS_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_bitrate,
    "audio bit rate (-b:a)", "bitrate");
  H("b", HAS_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_bitrate,
    "video bit rate (-b:v)", "bitrate");
  O("hwaccel", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_INPUT,
    FIELD(hwaccels), "hardware decoding method", "name");
  O("hwaccel_device", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_INPUT,
    FIELD(hwaccel_devices), "device for hardware decoding", "device");
  O("hwaccel_output_format", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_VIDEO | OPT_SPEC | OPT_INPUT,
    FIELD(hwaccel_output_formats), "pixel format of hardware decoding", "format");
  H("hwaccels", OPT_EXIT, rejected, "list of hardware methods");
  O("autorotate", HAS_ARG | OPT_BOOL | OPT_EXPERT | OPT_SPEC | OPT_INPUT, FIELD(autorotate),
    "rotate by the stream's display matrix");
  O("autoscale", HAS_ARG | OPT_BOOL | OPT_EXPERT | OPT_SPEC | OPT_OUTPUT, FIELD(autoscale),
    "scale to the output size at the end of the graph");

  // Audio.
  H("aframes", HAS_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_audio_frames,
    "number of audio frames to write", "count");
  H("aq", HAS_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_audio_qscale,
    "audio quality", "quality");
  // Integers per stream; opt_target sets 44100 or 48000 Hz here, and 2 channels through ac for vcd
  // and dv.
  O("ar", HAS_ARG | OPT_AUDIO | OPT_INT | OPT_SPEC | OPT_INPUT | OPT_OUTPUT,
    FIELD(audio_sample_rate), "sample rate in Hz", "rate");
  // opt_channel_layout also writes this row, using the same stream specifier and the channel count
  // of the layout's mask.
  O("ac", HAS_ARG | OPT_AUDIO | OPT_INT | OPT_SPEC | OPT_INPUT | OPT_OUTPUT, FIELD(audio_channels),
    "number of audio channels", "channels");
  O("an", OPT_BOOL | OPT_AUDIO | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, FIELD(audio_disable),
    "no audio");
  H("acodec", HAS_ARG | OPT_AUDIO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_acodec, "audio codec ('copy' to copy)", "codec");
  H("atag", HAS_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_old2new, "audio codec tag (fourcc)", "tag");
  D("vol", HAS_ARG | OPT_AUDIO | OPT_INT, &Faudio_volume, "audio volume (256 is unchanged)",
    "volume");
  O("sample_fmt", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_AUDIO | OPT_SPEC | OPT_INPUT | OPT_OUTPUT,
    FIELD(sample_fmts), "sample format", "format");
  // A per-file handler: it stores the layout mask among the group's library options and sets ac to
  // match.
  H("channel_layout", HAS_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_channel_layout, "channel layout", "layout");
  H("af", HAS_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_audio_filters,
    "audio filter graph", "graph");
  O("guess_layout_max", HAS_ARG | OPT_EXPERT | OPT_AUDIO | OPT_INT | OPT_SPEC | OPT_INPUT,
    FIELD(guess_layout_max), "most channels for which a layout is guessed", "channels");

  // Subtitles.
  O("sn", OPT_BOOL | OPT_SUBTITLE | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, FIELD(subtitle_disable),
    "no subtitles");
  H("scodec", HAS_ARG | OPT_SUBTITLE | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_scodec, "subtitle codec ('copy' to copy)", "codec");
  H("stag", HAS_ARG | OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_old2new, "subtitle codec tag (fourcc)", "tag");
  O("fix_sub_duration", OPT_BOOL | OPT_EXPERT | OPT_SUBTITLE | OPT_SPEC | OPT_INPUT,
    FIELD(fix_sub_duration), "end each subtitle at the next one");
  O("canvas_size", HAS_ARG | OPT_STRING | OPT_SUBTITLE | OPT_SPEC | OPT_INPUT, FIELD(canvas_sizes),
    "size of the subtitle canvas", "size");

  // Grabbing and muxing.
  H("vc", HAS_ARG | OPT_EXPERT | OPT_VIDEO, &TCustomFFmpegOpt::opt_video_channel,
    "video channel (use -channel)", "channel");
  // vc and tvstd each have their own handler, and their help texts name -channel and -standard as
  // the replacements.
  H("tvstd", HAS_ARG | OPT_EXPERT | OPT_VIDEO, &TCustomFFmpegOpt::opt_video_standard,
    "television standard (use -standard)", "standard");
  // Stored, although the help says it has no effect.
  D("isync", OPT_BOOL | OPT_EXPERT, &Finput_sync, "no effect");
  // Seconds as floats; opt_target sets mux_preload to 0.44 for vcd.
  O("muxdelay", HAS_ARG | OPT_EXPERT | OPT_FLOAT | OPT_OFFSET | OPT_OUTPUT, FIELD(mux_max_delay),
    "largest demux-decode delay", "seconds");
  O("muxpreload", HAS_ARG | OPT_EXPERT | OPT_FLOAT | OPT_OFFSET | OPT_OUTPUT, FIELD(mux_preload),
    "initial demux-decode delay", "seconds");
  H("sdp_file", HAS_ARG | OPT_EXPERT | OPT_OUTPUT, &TCustomFFmpegOpt::opt_sdp_file,
    "file for the SDP description", "file");
  O("time_base", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | OPT_OUTPUT, FIELD(time_bases),
    "time base of the output stream (1:24 or 0.04166)", "ratio");
  O("enc_time_base", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | OPT_OUTPUT,
    FIELD(enc_time_bases), "time base of the encoder (1:24 or 0.04166)", "ratio");
  O("bsf", HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | OPT_OUTPUT, FIELD(bitstream_filters),
    "bitstream filters, comma-separated", "filters");
  H("absf", HAS_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_old2new, "audio bitstream filters (-bsf:a)", "filters");
  H("vbsf", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_old2new, "video bitstream filters (-bsf:v)", "filters");
  // The four preset rows share opt_preset and differ only by name and media flag, with fpre
  // carrying no media flag.
  H("apre", HAS_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_preset, "audio preset file", "file");
  H("vpre", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_preset, "video preset file", "file");
  H("spre", HAS_ARG | OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_preset, "subtitle preset file", "file");
  H("fpre", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &TCustomFFmpegOpt::opt_preset,
    "preset file", "file");
  // Two per-stream limits on buffered packets: a packet count and a byte threshold.
  O("max_muxing_queue_size", HAS_ARG | OPT_EXPERT | OPT_INT | OPT_SPEC | OPT_OUTPUT,
    FIELD(max_muxing_queue_size), "packets held until every stream is ready", "packets");
  O("muxing_queue_data_threshold", HAS_ARG | OPT_EXPERT | OPT_INT | OPT_SPEC | OPT_OUTPUT,
    FIELD(muxing_queue_data_threshold), "bytes held before the packet limit applies", "bytes");

  // Data.
  H("dcodec", HAS_ARG | OPT_EXPERT | OPT_DATA | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_dcodec, "data codec ('copy' to copy)", "codec");
  O("dn", OPT_BOOL | OPT_VIDEO | OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, FIELD(data_disable),
    "no data streams");

  // Hardware.
  D("qsv_device", HAS_ARG | OPT_EXPERT | OPT_STRING, &Fqsv_device,
    "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device");
  // Global rather than per-file; filter_hw_device then picks, by name, the device used by the
  // filters. The qsv_device string above is likewise a global on this object.
  H("init_hw_device", HAS_ARG | OPT_EXPERT, &TCustomFFmpegOpt::opt_init_hw_device,
    "create a hardware device", "type[=name][:device[,key=value...]]");
  H("filter_hw_device", HAS_ARG | OPT_EXPERT, &TCustomFFmpegOpt::opt_filter_hw_device,
    "hardware device of the filters", "name");

  // Our own.
  H("VideoHookBitsPixel", HAS_ARG | OPT_EXPERT | OPT_VIDEO,
    &TCustomFFmpegOpt::opt_video_hook_bits_pixel, "VideoHookBitsPixel", "bpp");
  // Each of these options has two spellings that share one handler, so either case is accepted.
  H("TimeStart", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_time_start, "TimeStart", "TimeStart");
  H("timestart", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_time_start, "timestart", "timestart");
  H("TimeLength", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_time_length, "TimeLength", "TimeLength");
  H("timelength", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
    &TCustomFFmpegOpt::opt_time_length, "timelength", "timelength");
  // The six hook rows share opt_hook_switch and carry OPT_EXIT, like the informational rows at the
  // top.
  const THandler hook = &TCustomFFmpegOpt::opt_hook_switch;
  H("AudioInputHook", OPT_EXIT, hook, "AudioInputHook", "AudioInputHook");
  H("AudioOutputHook", OPT_EXIT, hook, "AudioOutputHook", "AudioOutputHook");
  H("VideoInputHook", OPT_EXIT, hook, "VideoInputHook", "VideoInputHook");
  H("VideoOutputHook", OPT_EXIT, hook, "VideoOutputHook", "VideoOutputHook");
  H("FrameInputHook", OPT_EXIT, hook, "FrameInputHook", "FrameInputHook");
  H("FrameOutputHook", OPT_EXIT, hook, "FrameOutputHook", "FrameOutputHook");

  // Every row is checked once the table is complete, using the field kind recorded by FIELD or D.
  // A row the check rejects trips the assertion the first time the table is built.
  for (const TOptionDef& d : t)
    FF_ASSERT(OptionRowConsistent(d), "Assertion failure");
}
