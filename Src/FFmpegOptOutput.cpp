// Opening a task's output files and creating their output streams.
#include "FFLog.h"
#include "FFStreamIO.h"
#include "FFmpegOpt.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Log file prefix for two-pass encoding when the stream has no -passlogfile; new_video_stream
// appends "-N.log" to it.
constexpr const char* DefaultPassLogPrefix = "ziruvavuv2pass";
// Count of -streamid indices accepted: opt_streamid takes indices 0 to MaxStreamIds - 1.
constexpr int MaxStreamIds = 1024;

// A codec tag given as a number, or as up to four characters.
uint32_t ParseCodecTag(const std::string& ATag) {
  // strtol with base 0 accepts decimal, 0x hex or leading-0 octal, and the tag counts as numeric
  // only when the whole string is consumed. For example "0x20" gives 32, while "12ab" stops at 'a'
  // and falls through to the character form.
  char* end = nullptr;
  const uint32_t tag = static_cast<uint32_t>(std::strtol(ATag.c_str(), &end, 0));
  if (!*end)
    return tag;
  // Up to four characters are packed little-endian, so the first character lands in the lowest
  // byte; shorter text is padded with zero bytes, e.g. "ab" reads as 'a' | 'b' << 8.
  char bytes[4] = {0, 0, 0, 0};
  std::memcpy(bytes, ATag.data(), std::min<size_t>(4, ATag.size()));
  return AV_RL32(bytes);
}

// The items of "key=value:key=value", read with the library's token rules.
std::vector<std::string> ProgramItems(const std::string& AText) {
  std::vector<std::string> items;
  const char* p = AText.c_str();
  // av_get_token stops at an unescaped ':' and leaves p on it, and the ++p below steps over that
  // delimiter, so "title=A:st=1" yields "title=A" and "st=1". Quoting and backslash escapes are
  // handled by the library.
  while (*p) {
    char* token = av_get_token(&p, ":");
    // A null token ends the loop and returns the items read so far.
    if (!token)
      break;
    items.emplace_back(token);
    av_free(token);
    if (*p)
      ++p;
  }
  return items;
}

} // namespace

// ---- helpers ----

bool TCustomFFmpegOpt::read_file(const std::string& AName, std::string& AText) {
  // Reads the whole resource named by AName through libavformat's I/O layer, so any protocol
  // avio_open accepts works, not only local paths. Returns false only when opening fails, and logs
  // that error.
  AVIOContext* pb = nullptr;
  if (avio_open(&pb, AName.c_str(), AVIO_FLAG_READ) < 0) {
    GlobalLogger()->Log(this, llError, "Error opening file %s.", AName.c_str());
    return false;
  }
  AText.clear();
  unsigned char buf[1024];
  int n;
  // avio_read returns 0 or a negative code at end of data or on error; either ends the loop, and
  // what was read so far stays in AText.
  while ((n = avio_read(pb, buf, sizeof buf)) > 0)
    AText.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  avio_closep(&pb);
  return true;
}

// dest must hold 64 entries. Exactly 64 comma-separated integers are read with atoi, and text
// after the 64th value is ignored. Fewer values raise a fatal error naming the coefficient after
// which no comma was found, e.g. "8,16" fails at coeff 1.
void TCustomFFmpegOpt::parse_matrix_coeffs(uint16_t* dest, const std::string& AText) {
  const char* p = AText.c_str();
  for (int i = 0;; ++i) {
    dest[i] = static_cast<uint16_t>(std::atoi(p));
    if (i == 63)
      break;
    p = std::strchr(p, ',');
    if (!p)
      RaiseFatalFmt("Syntax error in matrix \"%s\" at coeff %d", AText.c_str(), i);
    ++p;
  }
}

// Decides between copying and encoding for a new output stream and sets enc and codec_id to match.
// Only video, audio and subtitle can be encoded; every other type is forced to copy here. Returns
// 0, or AVERROR_ENCODER_NOT_FOUND when no codec was named and the format's default encoder is not
// available.
int TCustomFFmpegOpt::choose_encoder(TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost) {
  const AVMediaType type = ost->st->codecpar->codec_type;
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) {
    ost->stream_copy = 1;
    ost->encoding_needed = 0;
    return 0;
  }
  std::string codec_name;
  // codec_name stays empty when no -c/-codec option matches this stream.
  MatchPerStreamOption(o.codec_names, oc, ost->st, codec_name);
  if (codec_name.empty()) {
    // With no codec named, the output format and the URL (e.g. its file extension) decide the
    // codec id.
    ost->st->codecpar->codec_id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
    ost->enc = avcodec_find_encoder(ost->st->codecpar->codec_id);
    if (!ost->enc) {
      GlobalLogger()->Log(this, llFatal,
                          "Automatic encoder selection failed for output stream #%d:%d. Default "
                          "encoder for format %s (codec %s) is probably disabled. Please choose "
                          "an encoder manually.",
                          ost->file_index, ost->index, oc->oformat->name,
                          avcodec_get_name(ost->st->codecpar->codec_id));
      return AVERROR_ENCODER_NOT_FOUND;
    }
  } else if (codec_name == "copy") {
    ost->stream_copy = 1;
  } else {
    // find_codec_or_die raises a fatal error instead of returning null, so enc can be dereferenced
    // on the next line.
    ost->enc = find_codec_or_die(codec_name, type, true);
    ost->st->codecpar->codec_id = ost->enc->id;
  }
  // Set on every path that reaches here, so encoding_needed and stream_copy are opposites after
  // this call.
  ost->encoding_needed = !ost->stream_copy;
  return 0;
}

// Shared first step of every new_*_stream: adds an AVStream to oc, registers a TOutputStream for
// it in Foutput_streams, picks the encoder and applies the per-stream options common to all media
// types. The owning TOutputFile must already be pushed, because file_index is taken as the last
// output file. Bad option values and allocation failures raise fatal errors; type-specific
// settings are left to the caller.
TOutputStream* TCustomFFmpegOpt::new_output_stream(TOptionsContext& o, AVFormatContext* oc,
                                                   AVMediaType AType, int source_index) {
  AVStream* st = avformat_new_stream(oc, nullptr);
  if (!st)
    RaiseFatal("Could not alloc stream.");
  // -streamid values are indexed by stream position within the file; streams past the end of the
  // map keep the id the library gave them.
  if (st->index < static_cast<int>(o.streamid_map.size()))
    st->id = o.streamid_map[st->index];

  Foutput_streams.push_back(std::make_unique<TOutputStream>());
  TOutputStream* ost = Foutput_streams.back().get();
  ost->file_index = nb_output_files() - 1;
  ost->index = st->index;
  ost->st = st;
  ost->forced_kf_ref_pts = AV_NOPTS_VALUE;
  st->codecpar->codec_type = AType;

  // choose_encoder must run before the codec context is allocated, because the context is made for
  // ost->enc, which stays null for stream copy.
  if (choose_encoder(o, oc, ost) < 0)
    RaiseFatalFmt("Error selecting an encoder for stream %d:%d", ost->file_index, ost->index);

  ost->enc_ctx = avcodec_alloc_context3(ost->enc);
  if (!ost->enc_ctx)
    RaiseFatal("Error allocating the encoding context.");
  ost->enc_ctx->codec_type = AType;
  ost->ref_par = avcodec_parameters_alloc();
  if (!ost->ref_par)
    RaiseFatal("Error allocating the encoding parameters.");

  // Codec options are filtered for the chosen encoder; a copied stream still gets the options that
  // apply to no particular codec, and open_output_file later reports entries no stream used.
  if (ost->enc) {
    ost->encoder_opts = filter_codec_opts(o.g->codec_opts.get(), ost->enc->id, oc, st, ost->enc);
    // Autoscale defaults to on for encoded streams; -autoscale can turn it off per stream.
    ost->autoscale = 1;
    MatchPerStreamOption(o.autoscale, oc, st, ost->autoscale);
  } else {
    ost->encoder_opts = filter_codec_opts(o.g->codec_opts.get(), AV_CODEC_ID_NONE, oc, st, nullptr);
  }
  ost->is_filter_codec_opts = 1;
  if (o.bitexact)
    ost->enc_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

  std::string time_base;
  MatchPerStreamOption(o.time_bases, oc, st, time_base);
  // The muxer time base needs a positive numerator and denominator; av_parse_ratio accepts forms
  // such as "1/90000" or "0.04", limited to INT32_MAX.
  if (!time_base.empty()) {
    AVRational q;
    if (av_parse_ratio(&q, time_base.c_str(), INT32_MAX, 0, nullptr) < 0 || q.num <= 0 ||
        q.den <= 0)
      RaiseFatalFmt("Invalid time base: %s", time_base.c_str());
    st->time_base = q;
  }
  time_base.clear();
  MatchPerStreamOption(o.enc_time_bases, oc, st, time_base);
  if (!time_base.empty()) {
    AVRational q;
    // Unlike the stream time base above, only the denominator is checked here, so a zero or
    // negative numerator is stored as given.
    if (av_parse_ratio(&q, time_base.c_str(), INT32_MAX, 0, nullptr) < 0 || q.den <= 0)
      RaiseFatalFmt("Invalid time base: %s", time_base.c_str());
    ost->enc_timebase = q;
  }

  // INT64_MAX means no frame limit unless a -frames entry matches this stream.
  ost->max_frames = INT64_MAX;
  MatchPerStreamOption(o.max_frames, oc, st, ost->max_frames);
  // A -frames entry without a specifier applies to every stream; for a non-video stream the
  // warning is logged once, hence the break.
  for (const TSpecifierOpt& frames : o.max_frames) {
    if (frames.specifier.empty() && AType != AVMEDIA_TYPE_VIDEO) {
      GlobalLogger()->Log(this, llWarning,
                          "Applying unspecific -frames to non video streams, maybe you meant "
                          "-vframes ?");
      break;
    }
  }

  // -1 leaves copy_prior_start unset unless the option matches.
  ost->copy_prior_start = -1;
  MatchPerStreamOption(o.copy_prior_start, oc, st, ost->copy_prior_start);

  std::string bsfs;
  MatchPerStreamOption(o.bitstream_filters, oc, st, bsfs);
  if (!bsfs.empty()) {
    // The whole chain text, e.g. "h264_mp4toannexb,dump_extra", is parsed into one bitstream
    // filter context; a parse error is fatal.
    const int ret = av_bsf_list_parse_str(bsfs.c_str(), &ost->bsf_ctx);
    if (ret < 0)
      RaiseFatalFmt("Error parsing bitstream filter sequence \"%s\": %s", bsfs.c_str(),
                    GetErrorText(ret).c_str());
  }

  std::string codec_tag;
  MatchPerStreamOption(o.codec_tags, oc, st, codec_tag);
  // The same tag goes to the muxer parameters and to the encoder context, so both sides agree.
  if (!codec_tag.empty())
    st->codecpar->codec_tag = ost->enc_ctx->codec_tag = ParseCodecTag(codec_tag);

  double qscale = -1;
  MatchPerStreamOption(o.qscale, oc, st, qscale);
  // A negative qscale means not given. A given value switches the encoder to fixed quality with
  // lambda qscale * FF_QP2LAMBDA, e.g. 2 gives 2 * FF_QP2LAMBDA.
  if (qscale >= 0) {
    ost->enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ost->enc_ctx->global_quality = static_cast<int>(FF_QP2LAMBDA * qscale);
  }

  MatchPerStreamOption(o.disposition, oc, st, ost->disposition);

  // Our muxing queue counts packets, not bytes of packet references.
  ost->max_muxing_queue_size = 128;
  MatchPerStreamOption(o.max_muxing_queue_size, oc, st, ost->max_muxing_queue_size);
  ost->muxing_queue_data_size = 0;
  // The default data threshold is 50 MiB, 52,428,800 bytes; a negative option value is clamped to
  // 0 before the cast to size_t.
  int threshold = 50 * 1024 * 1024;
  MatchPerStreamOption(o.muxing_queue_data_threshold, oc, st, threshold);
  ost->muxing_queue_data_threshold = static_cast<size_t>(std::max(threshold, 0));

  // Formats that want global headers need the encoder to put its headers in extradata rather than
  // in the packets.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER)
    ost->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  // Each stream gets its own copies of the scaler and resampler option dictionaries, so per-stream
  // changes such as the one below leave the group options untouched.
  ost->sws_dict = o.g->sws_dict.copy();
  ost->swr_opts = o.g->swr_opts.copy();
  ost->resample_opts = o.g->resample_opts.copy();
  // For encoders whose samples are exactly 24 bits, the resampler is asked for 24-bit output
  // precision.
  if (ost->enc && av_get_exact_bits_per_sample(ost->enc->id) == 24)
    av_dict_set(ost->swr_opts.ref(), "output_sample_bits", "24", 0);

  ost->source_index = source_index;
  // A mapped input stream becomes the default sync reference and is undiscarded: discard is
  // cleared and the demuxer's discard level goes back to the user's setting. A source_index of -1
  // (filter outputs, attachments) leaves sync_ist unset.
  if (source_index >= 0) {
    ost->sync_ist = Finput_streams[source_index].get();
    ost->sync_ist->discard = 0;
    ost->sync_ist->st->discard = static_cast<AVDiscard>(ost->sync_ist->user_set_discard);
  }
  // No packet has been muxed for this stream yet.
  ost->last_mux_dts = AV_NOPTS_VALUE;
  return ost;
}

// Returns the simple filter graph description for an encoded stream: the contents of the
// -filter_script file, the -filter text, or a pass-through filter ("null" for video, "anull"
// otherwise). An empty result means the script could not be read; callers treat that as fatal.
std::string TCustomFFmpegOpt::get_ost_filters(TOptionsContext&, AVFormatContext*,
                                              TOutputStream* ost) {
  // -filter and -filter_script cannot both be set for one stream.
  if (!ost->filters_script.empty() && !ost->filters.empty())
    RaiseFatalFmt("Both -filter and -filter_script set for output stream #%d:%d.",
                  nb_output_files(), ost->st->index);
  if (!ost->filters_script.empty()) {
    std::string text;
    return read_file(ost->filters_script, text) ? text : std::string();
  }
  if (!ost->filters.empty())
    return ost->filters;
  return ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
}

// Raises a fatal error when a copied stream was given a filter or a filter script, and returns
// normally only when neither is set. The message names the script when -filter is empty.
void TCustomFFmpegOpt::check_streamcopy_filters(TOptionsContext&, AVFormatContext*,
                                                TOutputStream* ost, AVMediaType AType) {
  if (ost->filters_script.empty() && ost->filters.empty())
    return;
  const bool script = ost->filters.empty();
  RaiseFatalFmt("%s \"%s\" was defined for %s output stream %d:%d but codec copy was "
                "selected.\r\nFiltering and streamcopy cannot be used together.",
                script ? "Filtergraph script" : "Filtergraph",
                script ? ost->filters_script.c_str() : ost->filters.c_str(),
                av_get_media_type_string(AType), ost->file_index, ost->index);
}

// Builds a video output stream on top of new_output_stream. Rate and aspect options apply to copy
// and encode alike; a copied stream then only has its filter options checked and is returned. An
// encoded stream also gets size, pixel format, quant matrices, rate-control overrides, two-pass
// logging and key frame options, and finally its filter graph text. Invalid values raise fatal
// errors.
TOutputStream* TCustomFFmpegOpt::new_video_stream(TOptionsContext& o, AVFormatContext* oc,
                                                  int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_VIDEO, source_index);
  AVStream* st = ost->st;
  AVCodecContext* video_enc = ost->enc_ctx;

  std::string frame_rate, max_frame_rate;
  MatchPerStreamOption(o.frame_rates, oc, st, frame_rate);
  if (!frame_rate.empty() && av_parse_video_rate(&ost->frame_rate, frame_rate.c_str()) < 0)
    RaiseFatalFmt("Invalid framerate value: %s", frame_rate.c_str());
  MatchPerStreamOption(o.max_frame_rates, oc, st, max_frame_rate);
  if (!max_frame_rate.empty() &&
      av_parse_video_rate(&ost->max_frame_rate, max_frame_rate.c_str()) < 0)
    RaiseFatalFmt("Invalid maximum framerate value: %s", max_frame_rate.c_str());
  // -r fixes the output rate while -fpsmax only caps it, so a stream may have only one of them.
  if (!frame_rate.empty() && !max_frame_rate.empty())
    RaiseFatal("Only one of -fpsmax and -r can be set for a stream.");
  // Passthrough sync (video_sync_method 0) combined with a forced rate is allowed but logged as an
  // error.
  if ((!frame_rate.empty() || !max_frame_rate.empty()) && Fvideo_sync_method == 0)
    GlobalLogger()->Log(this, llError,
                        "Using -vsync 0 and -r/-fpsmax can produce invalid output files");

  std::string aspect;
  MatchPerStreamOption(o.frame_aspect_ratios, oc, st, aspect);
  if (!aspect.empty()) {
    AVRational q;
    // Aspect ratio parts are limited to 255, e.g. "16:9" or "1.7777"; non-positive results are
    // rejected.
    if (av_parse_ratio(&q, aspect.c_str(), 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0)
      RaiseFatalFmt("Invalid aspect ratio: %s", aspect.c_str());
    ost->frame_aspect_ratio = q;
  }

  // Both filter options are read before the copy branch so check_streamcopy_filters can see them.
  MatchPerStreamOption(o.filter_scripts, oc, st, ost->filters_script);
  MatchPerStreamOption(o.filters, oc, st, ost->filters);

  if (ost->stream_copy) {
    // copy_initial_nonkeyframes matters only for copied streams, so it is read only on this path.
    MatchPerStreamOption(o.copy_initial_nonkeyframes, oc, st, ost->copy_initial_nonkeyframes);
    check_streamcopy_filters(o, oc, ost, AVMEDIA_TYPE_VIDEO);
    return ost;
  }

  std::string frame_size;
  MatchPerStreamOption(o.frame_sizes, oc, st, frame_size);
  if (!frame_size.empty() &&
      av_parse_video_size(&video_enc->width, &video_enc->height, frame_size.c_str()) < 0)
    RaiseFatalFmt("Invalid frame size: %s.", frame_size.c_str());
  video_enc->bits_per_raw_sample = Fframe_bits_per_raw_sample;

  std::string pix_fmt;
  MatchPerStreamOption(o.frame_pix_fmts, oc, st, pix_fmt);
  // A leading '+' asks to keep the input pixel format through filtering: "+yuv420p" sets
  // keep_pix_fmt and leaves "yuv420p" for the lookup, and a bare "+" sets the flag with no format.
  if (!pix_fmt.empty() && pix_fmt[0] == '+') {
    ost->keep_pix_fmt = 1;
    pix_fmt.erase(0, 1);
  }
  if (!pix_fmt.empty() && (video_enc->pix_fmt = av_get_pix_fmt(pix_fmt.c_str())) == AV_PIX_FMT_NONE)
    RaiseFatalFmt("Unknown pixel format requested: %s.", pix_fmt.c_str());
  // The muxer stream takes whatever sample aspect ratio the encoder context holds at this point.
  st->sample_aspect_ratio = video_enc->sample_aspect_ratio;

  // A gop_size of 0 makes every frame an intra frame.
  if (Fintra_only)
    video_enc->gop_size = 0;

  // Each matrix option is handled alike: the option list, the codec context field that receives
  // it, and the message used when allocation fails.
  const struct {
    TSpecifierOpts* Opts;
    uint16_t** Dest;
    const char* Failure;
  } matrices[] = {
      {&o.intra_matrices, &video_enc->intra_matrix, "Could not allocate memory for intra matrix."},
      {&o.chroma_intra_matrices, &video_enc->chroma_intra_matrix,
       "Could not allocate memory for intra matrix."},
      {&o.inter_matrices, &video_enc->inter_matrix, "Could not allocate memory for inter matrix."},
  };
  for (const auto& m : matrices) {
    std::string text;
    MatchPerStreamOption(*m.Opts, oc, st, text);
    if (text.empty())
      continue;
    // Any earlier matrix in the field is freed before a new zeroed 64-entry array replaces it.
    av_freep(m.Dest);
    *m.Dest = static_cast<uint16_t*>(av_calloc(64, sizeof(uint16_t)));
    if (!*m.Dest)
      RaiseFatal(m.Failure);
    parse_matrix_coeffs(*m.Dest, text);
  }

  std::string rc_override;
  MatchPerStreamOption(o.rc_overrides, oc, st, rc_override);
  int nb_overrides = 0;
  // For example "0,100,4/200,300,-50" gives two overrides: frames 0 to 100 at qscale 4, and frames
  // 200 to 300 at quality factor 0.5. Entries are separated by '/', and the loop ends when no
  // further '/' is found.
  for (const char* p = rc_override.c_str(); !rc_override.empty() && p;) {
    int start, end, q;
    if (std::sscanf(p, "%d,%d,%d", &start, &end, &q) != 3)
      RaiseFatal("error parsing rc_override");
    // The array grows by one entry per override, and rc_override_count is updated each time, so
    // count and array stay consistent if a later entry fails to parse.
    auto* grown = static_cast<RcOverride*>(
        av_realloc_array(video_enc->rc_override, nb_overrides + 1, sizeof(RcOverride)));
    if (!grown)
      RaiseFatal("Could not (re)allocate memory for rc_override.");
    video_enc->rc_override = grown;
    RcOverride& entry = grown[nb_overrides];
    entry.start_frame = start;
    entry.end_frame = end;
    // A positive q is a fixed quantizer; zero or negative is a quality factor in percent, e.g. -50
    // gives 0.5 and 0 gives 0.0.
    if (q > 0) {
      entry.qscale = q;
      entry.quality_factor = 1.0f;
    } else {
      entry.qscale = 0;
      entry.quality_factor = -q / 100.0f;
    }
    ++nb_overrides;
    video_enc->rc_override_count = nb_overrides;
    p = std::strchr(p, '/');
    if (p)
      ++p;
  }

  if (Fdo_psnr)
    video_enc->flags |= AV_CODEC_FLAG_PSNR;

  // -pass is a bitmask: 1 for the first pass, 2 for the second, 3 for both. Each bit sets the
  // context flag and appends the matching flag to the encoder options.
  int do_pass = 0;
  MatchPerStreamOption(o.pass, oc, st, do_pass);
  if (do_pass & 1) {
    video_enc->flags |= AV_CODEC_FLAG_PASS1;
    av_dict_set(ost->encoder_opts.ref(), "flags", "+pass1", AV_DICT_APPEND);
  }
  if (do_pass & 2) {
    video_enc->flags |= AV_CODEC_FLAG_PASS2;
    av_dict_set(ost->encoder_opts.ref(), "flags", "+pass2", AV_DICT_APPEND);
  }
  MatchPerStreamOption(o.passlogfiles, oc, st, ost->logfile_prefix);

  if (do_pass) {
    // The number is the count of rate-control overrides, which is 0 unless -rc_override is used.
    char logfilename[1024];
    // For example prefix "stats" with no overrides gives "stats-0.log".
    std::snprintf(logfilename, sizeof logfilename, "%s-%d.log",
                  ost->logfile_prefix.empty() ? DefaultPassLogPrefix : ost->logfile_prefix.c_str(),
                  nb_overrides);
    // libx264 handles its statistics file itself, so it only gets the name through its "stats"
    // option, and a "stats" option already given is kept.
    if (std::strcmp(ost->enc->name, "libx264") == 0) {
      av_dict_set(ost->encoder_opts.ref(), "stats", logfilename, AV_DICT_DONT_OVERWRITE);
    } else {
      // Other encoders need the second-pass statistics text in stats_in before they open; a log
      // file that cannot be read is fatal.
      if (video_enc->flags & AV_CODEC_FLAG_PASS2) {
        std::string stats;
        if (!read_file(logfilename, stats))
          RaiseFatalFmt("Error reading log file \"%s\" for pass-2 encoding", logfilename);
        av_freep(&video_enc->stats_in);
        video_enc->stats_in = av_strdup(stats.c_str());
      }
      // The first-pass log is opened now for writing, replacing any earlier contents; with -pass 3
      // the file has already been read into stats_in above.
      if (video_enc->flags & AV_CODEC_FLAG_PASS1) {
        ost->logfile = std::fopen(logfilename, "wb");
        if (!ost->logfile)
          RaiseFatalFmt("Cannot write log file \"%s\" for pass-1 encoding", logfilename);
      }
    }
  }

  MatchPerStreamOption(o.forced_key_frames, oc, st, ost->forced_keyframes);
  MatchPerStreamOption(o.force_fps, oc, st, ost->force_fps);
  // -1 leaves field order unset unless -top matches this stream.
  ost->top_field_first = -1;
  MatchPerStreamOption(o.top_field_first, oc, st, ost->top_field_first);

  // Only encoded streams reach here, so a graph description is always needed; the pass-through
  // default covers streams without filter options.
  ost->avfilter = get_ost_filters(o, oc, ost);
  if (ost->avfilter.empty())
    RaiseFatal("get_ost_filters() failed");
  return ost;
}

// Builds an audio output stream. Filter options are read first so a copied stream can be checked
// against them and returned. An encoded stream then gets its channel count or layout, sample
// format, sample rate and apad, its filter graph text, and the -map_channel entries that apply to
// it, collected in audio_channels_map. Invalid values raise fatal errors.
TOutputStream* TCustomFFmpegOpt::new_audio_stream(TOptionsContext& o, AVFormatContext* oc,
                                                  int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_AUDIO, source_index);
  AVStream* st = ost->st;
  AVCodecContext* audio_enc = ost->enc_ctx;

  MatchPerStreamOption(o.filter_scripts, oc, st, ost->filters_script);
  MatchPerStreamOption(o.filters, oc, st, ost->filters);

  if (ost->stream_copy) {
    check_streamcopy_filters(o, oc, ost, AVMEDIA_TYPE_AUDIO);
    return ost;
  }

  int channels = 0;
  MatchPerStreamOption(o.audio_channels, oc, st, channels);
  // A positive -ac replaces the layout with an unspecified-order layout of that many channels,
  // e.g. 6 gives six channels with no positions.
  if (channels > 0) {
    av_channel_layout_uninit(&audio_enc->ch_layout);
    audio_enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    audio_enc->ch_layout.nb_channels = channels;
  }
  // A layout asked for by name (-channel_layout) decides which channels the filters deliver;
  // the channel count alone would give the default layout of that count.
  if (const char* value = ost->encoder_opts.find("channel_layout")) {
    // The option value is read as a decimal channel mask, and a non-numeric value parses as 0 and
    // changes nothing. A mask is used only when no count was given or its bit count equals the
    // count: mask 3 (two bits) fits -ac 2 but is ignored with -ac 6.
    const uint64_t mask = std::strtoull(value, nullptr, 10);
    if (mask && (channels <= 0 || av_popcount64(mask) == channels)) {
      av_channel_layout_uninit(&audio_enc->ch_layout);
      av_channel_layout_from_mask(&audio_enc->ch_layout, mask);
    }
  }
  std::string sample_fmt;
  MatchPerStreamOption(o.sample_fmts, oc, st, sample_fmt);
  if (!sample_fmt.empty() &&
      (audio_enc->sample_fmt = av_get_sample_fmt(sample_fmt.c_str())) == AV_SAMPLE_FMT_NONE)
    RaiseFatalFmt("Invalid sample format \"%s\"", sample_fmt.c_str());
  // A sample rate left at 0 means not given; open_output_file then offers the encoder's supported
  // rates to the filter instead.
  MatchPerStreamOption(o.audio_sample_rate, oc, st, audio_enc->sample_rate);
  MatchPerStreamOption(o.apad, oc, st, ost->apad);

  ost->avfilter = get_ost_filters(o, oc, ost);
  if (ost->avfilter.empty())
    RaiseFatal("get_ost_filters() failed");

  // Each -map_channel entry is checked against this stream; an ofile_idx or ostream_idx of -1
  // matches any output file or stream.
  for (const TAudioChannelMap& map : o.audio_channel_maps) {
    if ((map.ofile_idx != -1 && map.ofile_idx != ost->file_index) ||
        (map.ostream_idx != -1 && map.ostream_idx != st->index))
      continue;
    const TInputStream* ist = nullptr;
    // An entry naming an input channel needs this stream's input source; a filter-fed stream has
    // none, so the entry is skipped after the log message.
    if (map.channel_idx != -1) {
      if (ost->source_index < 0) {
        GlobalLogger()->Log(this, llFatal,
                            "Cannot determine input stream for channel mapping %d.%d",
                            ost->file_index, st->index);
        continue;
      }
      ist = Finput_streams[ost->source_index].get();
    }
    // An entry with channel_idx -1 is kept without an input check; otherwise it is kept only when
    // it names the same input file and stream that feed this output.
    if (!ist || (ist->file_index == map.file_idx && ist->st->index == map.stream_idx))
      ost->audio_channels_map.push_back(map.channel_idx);
  }
  return ost;
}

// Builds a subtitle output stream. copy_initial_nonkeyframes is read for every subtitle stream,
// and only an encoded stream takes a -s frame size, which goes to the encoder context.
TOutputStream* TCustomFFmpegOpt::new_subtitle_stream(TOptionsContext& o, AVFormatContext* oc,
                                                     int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_SUBTITLE, source_index);
  MatchPerStreamOption(o.copy_initial_nonkeyframes, oc, ost->st, ost->copy_initial_nonkeyframes);
  if (!ost->stream_copy) {
    std::string frame_size;
    MatchPerStreamOption(o.frame_sizes, oc, ost->st, frame_size);
    if (!frame_size.empty() &&
        av_parse_video_size(&ost->enc_ctx->width, &ost->enc_ctx->height, frame_size.c_str()) < 0)
      RaiseFatalFmt("Invalid frame size: %s.", frame_size.c_str());
  }
  return ost;
}

// Adds a data stream that can only be copied; a stream marked for encoding raises a fatal error.
TOutputStream* TCustomFFmpegOpt::new_data_stream(TOptionsContext& o, AVFormatContext* oc,
                                                 int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_DATA, source_index);
  if (!ost->stream_copy)
    RaiseFatal("Data stream encoding not supported yet (only streamcopy)");
  return ost;
}

// Adds a stream of unknown type that can only be copied; a stream marked for encoding raises a
// fatal error.
TOutputStream* TCustomFFmpegOpt::new_unknown_stream(TOptionsContext& o, AVFormatContext* oc,
                                                    int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_UNKNOWN, source_index);
  if (!ost->stream_copy)
    RaiseFatal("Unknown stream encoding not supported yet (only streamcopy)");
  return ost;
}

// Adds an attachment stream marked as copied and already finished, so no packets are expected for
// it. open_output_file clears stream_copy again for attachments read from files.
TOutputStream* TCustomFFmpegOpt::new_attachment_stream(TOptionsContext& o, AVFormatContext* oc,
                                                       int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_ATTACHMENT, source_index);
  ost->stream_copy = 1;
  ost->finished = 1;
  return ost;
}

// Connects one output of a complex filter graph to a new output stream of oc. Only video and audio
// outputs are supported; the stream has no input source, must be encoded, and may not have its own
// filter. Freeing out_tmp marks the graph output as taken, so open_output_file does not bind it a
// second time.
void TCustomFFmpegOpt::init_output_filter(TOutputFilter* ofilter, TOptionsContext& o,
                                          AVFormatContext* oc) {
  TOutputStream* ost = nullptr;
  switch (ofilter->type_) {
  case AVMEDIA_TYPE_VIDEO:
    ost = new_video_stream(o, oc, -1);
    break;
  case AVMEDIA_TYPE_AUDIO:
    ost = new_audio_stream(o, oc, -1);
    break;
  default:
    RaiseFatal("Only video and audio filters are supported currently.");
  }
  // Set again because the filter graph, not an input stream, feeds this output.
  ost->source_index = -1;
  ost->filter = ofilter;
  ofilter->ost = ost;
  // -1 means no format chosen yet; open_output_file fills it in from the encoder settings.
  ofilter->format = -1;

  if (ost->stream_copy)
    RaiseFatalFmt("Streamcopy requested for output stream %d:%d, which is fed from a complex "
                  "filtergraph. Filtering and streamcopy cannot be used together.",
                  ost->file_index, ost->index);
  if (!ost->filters.empty() || !ost->filters_script.empty()) {
    const bool script = ost->filters.empty();
    const char* opt = script ? "-filter_script" : "-vf/-af/-filter";
    RaiseFatalFmt("%s \"%s\" was specified through the %s option for output stream %d:%d, which "
                  "is fed from a complex filtergraph.\r\n%s and -filter_complex cannot be used "
                  "together for the same stream.",
                  script ? "Filtergraph script" : "Filtergraph",
                  script ? ost->filters_script.c_str() : ost->filters.c_str(), opt, ost->file_index,
                  ost->index, opt);
  }
  // avfilter_inout_free also sets out_tmp to null, which the lookups in open_output_file test for.
  avfilter_inout_free(&ofilter->out_tmp);
}

// ---- metadata and chapters ----

int TCustomFFmpegOpt::parse_meta_type(const std::string& ASpec, char& AType, int& AIndex,
                                      std::string& AStreamSpec) {
  // Parses a metadata specifier: "g" global, "s[:stream spec]", "c[:index]" chapter or "p[:index]"
  // program, and empty means global. "s:a:0" gives AType 's' and AStreamSpec "a:0"; "c:2" gives
  // AIndex 2; "c" alone leaves AIndex unchanged. Other letters, or 's' followed by anything but
  // ':', return -1 with FLastErrMsg set.
  if (ASpec.empty()) {
    AType = 'g';
    return 0;
  }
  AType = ASpec[0];
  const char second = ASpec.size() > 1 ? ASpec[1] : '\0';
  switch (AType) {
  case 's':
    // After 's' only ':' may follow, so "sx" is rejected.
    if (second && second != ':') {
      FLastErrMsg = Format("Invalid metadata specifier %s.", ASpec.c_str());
      GlobalLogger()->Log(this, llFatal, FLastErrMsg);
      return -1;
    }
    AStreamSpec = second ? ASpec.substr(2) : std::string();
    break;
  case 'c':
  case 'p':
    if (second == ':')
      AIndex = static_cast<int>(std::strtol(ASpec.c_str() + 2, nullptr, 0));
    break;
  case 'g':
    break;
  default:
    FLastErrMsg = Format("Invalid metadata type %c.", AType);
    GlobalLogger()->Log(this, llFatal, FLastErrMsg);
    return -1;
  }
  return 0;
}

// Handles one -map_metadata entry: copies the dictionary AInSpec names in ic into the one or ones
// AOutSpec names in oc, keeping keys the destination already has. It also sets the
// metadata_*_manual flags so open_output_file skips the automatic copy of those kinds. Returns 0,
// or a negative value with FLastErrMsg set.
int TCustomFFmpegOpt::copy_metadata(const std::string& AOutSpec, const std::string& AInSpec,
                                    AVFormatContext* oc, AVFormatContext* ic, TOptionsContext& o) {
  char type_in = 'g', type_out = 'g';
  int idx_in = 0, idx_out = 0;
  std::string istream_spec, ostream_spec;
  if (parse_meta_type(AInSpec, type_in, idx_in, istream_spec) < 0 ||
      parse_meta_type(AOutSpec, type_out, idx_out, ostream_spec) < 0)
    return -1;

  // A null ic comes from a negative input file index: nothing is copied, but the named output kind
  // (all three for an empty output spec) is marked manual, which turns off the automatic copy for
  // it.
  if (!ic) {
    if (type_out == 'g' || AOutSpec.empty())
      o.metadata_global_manual = 1;
    if (type_out == 's' || AOutSpec.empty())
      o.metadata_streams_manual = 1;
    if (type_out == 'c' || AOutSpec.empty())
      o.metadata_chapters_manual = 1;
    return 0;
  }
  // A kind named on either side is marked manual.
  if (type_in == 'g' || type_out == 'g')
    o.metadata_global_manual = 1;
  if (type_in == 's' || type_out == 's')
    o.metadata_streams_manual = 1;
  if (type_in == 'c' || type_out == 'c')
    o.metadata_chapters_manual = 1;

  // The dictionary a side names; nullptr (with FLastErrMsg) for an index out of range.
  auto dictOf = [this](char AType, AVFormatContext* AContext, int AIndex, bool& AOk) {
    AOk = true;
    auto outOfRange = [&](const char* AWhat) {
      FLastErrMsg = Format("Invalid %s index %d while processing metadata maps.", AWhat, AIndex);
      AOk = false;
      return static_cast<AVDictionary**>(nullptr);
    };
    switch (AType) {
    case 'g':
      return &AContext->metadata;
    case 'c':
      if (AIndex < 0 || AIndex >= static_cast<int>(AContext->nb_chapters))
        return outOfRange("chapter");
      return &AContext->chapters[AIndex]->metadata;
    case 'p':
      if (AIndex < 0 || AIndex >= static_cast<int>(AContext->nb_programs))
        return outOfRange("program");
      return &AContext->programs[AIndex]->metadata;
    default:
      // 's' returns null with AOk still true; stream dictionaries are resolved from the specifier
      // below.
      return static_cast<AVDictionary**>(nullptr);
    }
  };
  bool ok = true;
  AVDictionary** meta_in = dictOf(type_in, ic, idx_in, ok);
  if (!ok)
    return -1;
  AVDictionary** meta_out = dictOf(type_out, oc, idx_out, ok);
  if (!ok)
    return -1;

  // The input side uses only the first stream that matches the specifier.
  if (type_in == 's') {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      const int ret = check_stream_specifier(ic, ic->streams[i], istream_spec.c_str());
      if (ret > 0) {
        meta_in = &ic->streams[i]->metadata;
        break;
      }
      if (ret < 0) {
        FLastErrMsg = GetErrorText("check_stream_specifier", ret);
        return ret;
      }
    }
    if (!meta_in) {
      FLastErrMsg =
          Format("Stream specifier %s does not match  any streams.", istream_spec.c_str());
      return -1;
    }
  }
  // The output side copies into every matching stream; when none matches, nothing is copied and 0
  // is returned.
  if (type_out == 's') {
    for (unsigned i = 0; i < oc->nb_streams; ++i) {
      const int ret = check_stream_specifier(oc, oc->streams[i], ostream_spec.c_str());
      if (ret > 0) {
        av_dict_copy(&oc->streams[i]->metadata, *meta_in, AV_DICT_DONT_OVERWRITE);
      } else if (ret < 0) {
        FLastErrMsg = GetErrorText("check_stream_specifier", ret);
        return ret;
      }
    }
  } else {
    av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
  }
  return 0;
}

// Appends the input file's chapters to os, shifted and trimmed to the output's time window. ts_off
// is the output start in input time, in each chapter's time base: with time base 1/1000,
// start_time 0 and ts_offset -10 s give ts_off 10000, so a chapter [5000, 20000] becomes [0,
// 10000] and one ending before 10000 is dropped. Returns 0 or AVERROR(ENOMEM).
int TCustomFFmpegOpt::copy_chapters(TInputFile* ifile, TOutputFile* ofile, AVFormatContext* os,
                                    bool ACopyMetadata) {
  AVFormatContext* is = ifile->ctx;
  // The array is grown once for the case where every input chapter is kept, so the loop appends
  // without further reallocation.
  auto** grown = static_cast<AVChapter**>(
      av_realloc_array(os->chapters, is->nb_chapters + os->nb_chapters, sizeof(AVChapter*)));
  if (!grown && is->nb_chapters + os->nb_chapters > 0)
    return AVERROR(ENOMEM);
  os->chapters = grown;

  for (unsigned i = 0; i < is->nb_chapters; ++i) {
    const AVChapter* in_ch = is->chapters[i];
    const int64_t start_time = ofile->start_time == AV_NOPTS_VALUE ? 0 : ofile->start_time;
    const int64_t ts_off =
        av_rescale_q(start_time - ifile->ts_offset, AV_TIME_BASE_Q, in_ch->time_base);
    // A recording time of INT64_MAX means no limit and is kept as is rather than rescaled.
    const int64_t rt = ofile->recording_time == INT64_MAX
                           ? INT64_MAX
                           : av_rescale_q(ofile->recording_time, AV_TIME_BASE_Q, in_ch->time_base);
    if (in_ch->end < ts_off)
      continue;
    // The loop stops at the first chapter starting after the window, so later chapters are not
    // examined.
    if (rt != INT64_MAX && in_ch->start > rt + ts_off)
      break;
    auto* out_ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (!out_ch)
      return AVERROR(ENOMEM);
    out_ch->id = in_ch->id;
    out_ch->time_base = in_ch->time_base;
    out_ch->start = std::max<int64_t>(0, in_ch->start - ts_off);
    // The end is capped at the recording time, as the start is clipped at 0 above.
    out_ch->end = std::min(rt, in_ch->end - ts_off);
    if (ACopyMetadata)
      av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
    os->chapters[os->nb_chapters++] = out_ch;
  }
  return 0;
}

// ---- option handlers ----

int TCustomFFmpegOpt::opt_map(void* optctx, const char*, const char* arg) {
  // Handler for -map. Forms: "[-]file[:spec][?][,syncfile[:syncspec]]", or "[label]" for a complex
  // filter graph output. "0:a:1,1" maps the second audio stream of input 0 with the first matching
  // stream of input 1 as sync; "-0:s" disables earlier maps of input 0's subtitle streams; "0:v?"
  // maps video but tolerates no match. Each match appends a TStreamMap to o->stream_maps; bad
  // indices and unmatched maps raise fatal errors.
  auto* o = static_cast<TOptionsContext*>(optctx);
  std::string map = arg;
  const bool negative = !map.empty() && map[0] == '-';
  if (negative)
    map.erase(0, 1);

  int sync_file_idx = -1, sync_stream_idx = 0;
  // The sync part is cut off first, so it is stripped from label maps too.
  if (const size_t comma = map.find(','); comma != std::string::npos) {
    const std::string sync = map.substr(comma + 1);
    map.resize(comma);
    char* p = nullptr;
    sync_file_idx = static_cast<int>(std::strtol(sync.c_str(), &p, 0));
    if (sync_file_idx >= nb_input_files() || sync_file_idx < 0)
      RaiseFatalFmt("Invalid sync file index: %d.", sync_file_idx);
    // One separator character after the sync file index is skipped; the rest is the sync stream
    // specifier, and the first matching stream is used.
    if (*p)
      ++p;
    const TInputFile* f = Finput_files[sync_file_idx].get();
    int i = 0;
    for (; i < f->nb_streams; ++i)
      if (check_stream_specifier(f->ctx, f->ctx->streams[i], p) == 1)
        break;
    if (i == f->nb_streams)
      RaiseFatalFmt("Sync stream specification in map %s does not match any streams.", arg);
    if (Finput_streams[f->ist_index + i]->user_set_discard == AVDISCARD_ALL)
      RaiseFatalFmt("Sync stream specification in map %s matches a disabled input stream.", arg);
    sync_stream_idx = i;
  }

  if (!map.empty() && map[0] == '[') {
    const size_t close = map.find(']');
    // close == 1 is the empty label "[]"; text after ']' is ignored.
    if (close == std::string::npos || close == 1)
      RaiseFatalFmt("Invalid output link label: %s.", map.c_str());
    TStreamMap m;
    m.linklabel = map.substr(1, close - 1);
    o->stream_maps.push_back(std::move(m));
    return 0;
  }

  bool allow_unused = false;
  // Everything from '?' on is dropped, so "0:v?" becomes "0:v".
  if (const size_t q = map.find('?'); q != std::string::npos) {
    allow_unused = true;
    map.resize(q);
  }
  char* p = nullptr;
  const int file_idx = static_cast<int>(std::strtol(map.c_str(), &p, 0));
  if (file_idx >= nb_input_files() || file_idx < 0)
    RaiseFatalFmt("Invalid input file index: %d.", file_idx);
  // The file index may be followed by ':' and the specifier, or directly by the specifier.
  const char* spec = *p == ':' ? p + 1 : p;
  const TInputFile* f = Finput_files[file_idx].get();

  // A negative map only marks earlier non-label maps of the same file whose stream matches, so the
  // order of -map options matters.
  if (negative) {
    for (TStreamMap& m : o->stream_maps)
      if (m.linklabel.empty() && m.file_index == file_idx &&
          check_stream_specifier(f->ctx, f->ctx->streams[m.stream_index], spec) > 0)
        m.disabled = 1;
    return 0;
  }

  bool added = false, disabled = false;
  for (int i = 0; i < f->nb_streams; ++i) {
    if (check_stream_specifier(f->ctx, f->ctx->streams[i], spec) <= 0)
      continue;
    // Streams the user discarded entirely are never mapped; they only decide which error is raised
    // below.
    if (Finput_streams[f->ist_index + i]->user_set_discard == AVDISCARD_ALL) {
      disabled = true;
      continue;
    }
    TStreamMap m;
    m.file_index = file_idx;
    m.stream_index = i;
    // Without a sync part, each stream is its own sync reference.
    m.sync_file_index = sync_file_idx >= 0 ? sync_file_idx : file_idx;
    m.sync_stream_index = sync_file_idx >= 0 ? sync_stream_idx : i;
    o->stream_maps.push_back(std::move(m));
    added = true;
  }
  // The trailing '?' turns a map that matched nothing into a verbose log line; otherwise the error
  // says whether only disabled streams matched.
  if (!added) {
    if (allow_unused)
      GlobalLogger()->Log(this, llVerbose, "Stream map \"%s\" matches no streams; ignoring.", arg);
    else if (disabled)
      RaiseFatalFmt("Stream map \"%s\" matches disabled streams.\r\nTo ignore this, add a trailing "
                    "\"?\" to the map.",
                    arg);
    else
      RaiseFatalFmt("Stream map \"%s\" matches no streams.\r\nTo ignore this, add a trailing \"?\" "
                    "to the map.",
                    arg);
  }
  return 0;
}

// Handler for -streamid "index:value", both plain base-10 integers: index 0 to MaxStreamIds - 1,
// value 0 to INT32_MAX. "2:301" grows streamid_map to three entries and sets entry 2 to 301, and
// entries added to fill the gap are 0. Errors set LastParseError, are logged and return
// AVERROR(EINVAL).
int TCustomFFmpegOpt::opt_streamid(void* optctx, const char* opt, const char* arg) {
  auto* o = static_cast<TOptionsContext*>(optctx);
  const std::string text = arg;
  const size_t colon = text.find(':');
  auto readInt = [](const std::string& APart, long& AValue) {
    if (APart.empty())
      return false;
    char* end = nullptr;
    AValue = std::strtol(APart.c_str(), &end, 10);
    // Partial numbers such as "3x" are rejected because strtol must reach the end of the text.
    return *end == '\0';
  };
  long index = 0, value = 0;
  if (colon == std::string::npos || !readInt(text.substr(0, colon), index) ||
      !readInt(text.substr(colon + 1), value)) {
    LastParseError() = Format(
        "Invalid value \"%s\" for option \"%s\", required syntax is \"index:value\"", arg, opt);
    GlobalLogger()->Log(this, llError, LastParseError());
    return AVERROR(EINVAL);
  }
  auto outOfRange = [&](const std::string& APart, long AMax) {
    LastParseError() = Format("The value for \"%s\" was \"%s\" which is not within %d - %d",
                              "streamid", APart.c_str(), 0, static_cast<int>(AMax));
    GlobalLogger()->Log(this, llError, LastParseError());
    return AVERROR(EINVAL);
  };
  if (index < 0 || index > MaxStreamIds - 1)
    return outOfRange(text.substr(0, colon), MaxStreamIds - 1);
  if (value < 0 || value > INT32_MAX)
    return outOfRange(text.substr(colon + 1), INT32_MAX);
  if (static_cast<long>(o->streamid_map.size()) < index + 1)
    o->streamid_map.resize(index + 1, 0);
  o->streamid_map[index] = static_cast<int>(value);
  return 0;
}

// ---- opening ----

void TCustomFFmpegOpt::FreeOutputStreams() {
  // Destroys every output stream; an exception thrown while doing so is logged instead of passed
  // on.
  try {
    Foutput_streams.clear();
  } catch (const std::exception& e) {
    GlobalLogger()->Log(this, llError, "FreeOutputStreams() exception: %s", e.what());
  }
}

// Forgets the streams of an output that failed to open, and the filter graph links to them.
void TCustomFFmpegOpt::DiscardOutputStreams(int AFirst) {
  // True for streams at index AFirst or later, the ones being dropped.
  auto discarded = [&](const TOutputStream* AStream) {
    for (int i = AFirst; i < nb_output_streams(); ++i)
      if (Foutput_streams[i].get() == AStream)
        return true;
    return false;
  };
  // Filter outputs are unlinked first, while the stream pointers are still in Foutput_streams to
  // compare against.
  for (auto& fg : Ffiltergraphs)
    for (auto& ofilter : fg->outputs)
      if (ofilter->ost && discarded(ofilter->ost))
        ofilter->ost = nullptr;
  // A simple graph belongs to its output stream: drop it with the stream.
  for (size_t i = Ffiltergraphs.size(); i-- > 0;) {
    // Walking backwards lets erase remove a graph without shifting graphs not yet visited.
    TFilterGraph* fg = Ffiltergraphs[i].get();
    if (!filtergraph_is_simple(fg) || fg->outputs.empty() || fg->outputs[0]->ost)
      continue;
    // Each input stream that fed the graph drops its link to the graph's input filter before the
    // graph is destroyed.
    for (auto& ifilter : fg->inputs) {
      auto& links = ifilter->ist->filters;
      links.erase(std::remove(links.begin(), links.end(), ifilter.get()), links.end());
    }
    Ffiltergraphs.erase(Ffiltergraphs.begin() + static_cast<long>(i));
  }
  // The remaining graphs are renumbered so each index matches its position.
  for (size_t i = 0; i < Ffiltergraphs.size(); ++i)
    Ffiltergraphs[i]->index = static_cast<int>(i);
  // Truncation comes last; the dropped TOutputStream objects are destroyed here.
  if (AFirst < nb_output_streams())
    Foutput_streams.resize(AFirst);
}

// Parses the options for one output, creates its muxer context and streams, and registers it as
// the next TOutputFile. Returns the new file index, or a negative value, mostly with FLastErrMsg
// set. Fatal errors raised inside also unwind through the scope guard below, which removes
// everything registered. Output files are only checked here, while a memory output gets its I/O
// context now.
int TCustomFFmpegOpt::open_output_file(TOptionsContext& o, const std::string& AOptions,
                                       const std::string& AFileName, const std::string& APresets) {
  TLogTaskScope logScope(FLogTask);
  const std::string filename = LibFileName(AFileName);
  int ret = ParseOptions(o, AOptions, OPT_OUTPUT, filename, "output file", APresets);
  if (ret < 0)
    return ret;

  // Complex filter graphs are initialized before any stream exists, because their outputs are
  // bound to this file below.
  ret = init_complex_filters();
  if (ret < 0) {
    FLastErrMsg = GetErrorText("Error initializing complex filters", ret);
    return ret;
  }

  // ApplyStopTime works on o before its recording_time and start_time are copied into the file
  // below.
  if ((ret = ApplyStopTime(o)) < 0)
    return ret;

  AVFormatContext* oc = nullptr;
  // With no -f, the format is guessed from the file name.
  const int err = avformat_alloc_output_context2(
      &oc, nullptr, o.format.empty() ? nullptr : o.format.c_str(), filename.c_str());
  if (!oc) {
    FLastErrMsg = GetErrorText(AFileName, err);
    return -1;
  }

  // The file is registered before any stream is made, because new_output_stream takes the last
  // file's index.
  auto registered = std::make_unique<TOutputFile>();
  TOutputFile* of = registered.get();
  of->ctx = oc;
  // This file's streams are Foutput_streams[ost_index] onward; the later loops walk that range.
  of->ost_index = nb_output_streams();
  of->recording_time = o.recording_time;
  of->start_time = o.start_time;
  of->limit_filesize = o.limit_filesize;
  of->shortest = o.shortest;
  of->opts = o.g->format_opts.copy();
  Foutput_files.push_back(std::move(registered));
  const int fileIndex = nb_output_files() - 1;

  // A recording limit is also written as the container duration.
  if (o.recording_time != INT64_MAX)
    oc->duration = o.recording_time;
  oc->interrupt_callback = FWriteCallback;
  if (o.bitexact)
    oc->flags |= AVFMT_FLAG_BITEXACT;

  // Until the output has opened completely, leaving this function (by an error code or a fatal
  // error) undoes the registration. No file has been opened: that waits for the task to start.
  TScopeGuard undo([&]() noexcept {
    if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE))
      CloseOutputIO(oc);
    DiscardOutputStreams(of->ost_index);
    Foutput_files.pop_back();
  });

  // Unlabeled graph outputs not yet taken are bound to this file, and each turns off automatic
  // selection of its media type: a filtered video output means no input video is picked as well.
  for (const auto& fg : Ffiltergraphs) {
    for (const auto& ofilter : fg->outputs) {
      if (!ofilter->out_tmp || ofilter->out_tmp->name)
        continue;
      switch (ofilter->type_) {
      case AVMEDIA_TYPE_VIDEO:
        o.video_disable = 1;
        break;
      case AVMEDIA_TYPE_AUDIO:
        o.audio_disable = 1;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        o.subtitle_disable = 1;
        break;
      default:
        break;
      }
      init_output_filter(ofilter.get(), o, oc);
    }
  }

  // Without -map, SelectStreams picks at most one stream per type; with -map, every enabled entry
  // is applied in order.
  if (o.stream_maps.empty()) {
    SelectStreams(o, oc, filename);
  } else {
    for (const TStreamMap& map : o.stream_maps) {
      if (map.disabled)
        continue;
      if (!map.linklabel.empty()) {
        TOutputFilter* found = nullptr;
        for (const auto& fg : Ffiltergraphs)
          for (const auto& ofilter : fg->outputs)
            if (!found && ofilter->out_tmp && ofilter->out_tmp->name &&
                map.linklabel == ofilter->out_tmp->name)
              found = ofilter.get();
        // A label matches only a graph output not yet taken, since taking one frees its out_tmp.
        if (!found) {
          FLastErrMsg = Format("Output with label \"%s\" does not exist in any defined filter "
                               "graph, or was already used elsewhere.",
                               map.linklabel.c_str());
          return -1;
        }
        init_output_filter(found, o, oc);
        continue;
      }
      const int src_idx = Finput_files[map.file_index]->ist_index + map.stream_index;
      TInputStream* ist = Finput_streams[src_idx].get();
      if (ist->user_set_discard == AVDISCARD_ALL) {
        FLastErrMsg = Format("Stream #%d:%d is disabled and cannot be mapped.", map.file_index,
                             map.stream_index);
        return -1;
      }
      const AVMediaType type = ist->st->codecpar->codec_type;
      // -vn, -an, -sn and -dn drop mapped streams of their type without an error.
      if ((o.subtitle_disable && type == AVMEDIA_TYPE_SUBTITLE) ||
          (o.audio_disable && type == AVMEDIA_TYPE_AUDIO) ||
          (o.video_disable && type == AVMEDIA_TYPE_VIDEO) ||
          (o.data_disable && type == AVMEDIA_TYPE_DATA))
        continue;
      TOutputStream* ost = nullptr;
      switch (type) {
      case AVMEDIA_TYPE_VIDEO:
        ost = new_video_stream(o, oc, src_idx);
        break;
      case AVMEDIA_TYPE_AUDIO:
        ost = new_audio_stream(o, oc, src_idx);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        ost = new_subtitle_stream(o, oc, src_idx);
        break;
      case AVMEDIA_TYPE_DATA:
        ost = new_data_stream(o, oc, src_idx);
        break;
      case AVMEDIA_TYPE_ATTACHMENT:
        ost = new_attachment_stream(o, oc, src_idx);
        break;
      default:
        // Unknown streams are copied with -copy_unknown, skipped with a warning with
        // -ignore_unknown, and fail otherwise; any other unlisted type can only be skipped or
        // fail.
        if (type == AVMEDIA_TYPE_UNKNOWN && Fcopy_unknown_streams) {
          ost = new_unknown_stream(o, oc, src_idx);
          break;
        }
        if (Fignore_unknown_streams) {
          GlobalLogger()->Log(this, llWarning, "Cannot map stream #%d:%d - unsupported type.",
                              map.file_index, map.stream_index);
          continue;
        }
        FLastErrMsg = Format("Cannot map stream #%d:%d - unsupported type.\r\nIf you want "
                             "unsupported types ignored instead of failing, please use the "
                             "-ignore_unknown option\r\nIf you want them copied, please use "
                             "-copy_unknown",
                             map.file_index, map.stream_index);
        return -1;
      }
      // The sync reference set by new_output_stream is replaced by the stream the map names.
      const TInputFile* syncFile = Finput_files[map.sync_file_index].get();
      ost->sync_ist = Finput_streams[syncFile->ist_index + map.sync_stream_index].get();
    }
  }

  for (const std::string& name : o.attachments) {
    AVIOContext* pb = nullptr;
    // FLastRead is stamped right before the open and before the read, the calls that run with
    // FReadCallback.
    FLastRead = av_gettime_relative();
    if (avio_open2(&pb, name.c_str(), AVIO_FLAG_READ, &FReadCallback, nullptr) < 0) {
      FLastErrMsg = Format("Could not open attachment file %s.", name.c_str());
      return -1;
    }
    const int64_t len = avio_size(pb);
    // The whole attachment is read into memory, so its size must be known and positive.
    if (len <= 0) {
      avio_closep(&pb);
      FLastErrMsg = Format("Could not get size of the attachment %s.", name.c_str());
      return -1;
    }
    uint8_t* attachment = nullptr;
    // The padded size must fit in an int, the type of extradata_size.
    if (len > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE ||
        !(attachment = static_cast<uint8_t*>(av_malloc(len + AV_INPUT_BUFFER_PADDING_SIZE)))) {
      avio_closep(&pb);
      FLastErrMsg = Format("Attachment %s too large.", name.c_str());
      return -1;
    }
    FLastRead = av_gettime_relative();
    const int got = avio_read(pb, attachment, static_cast<int>(len));
    // A short or failed read leaves the rest zeroed, together with the padding the library expects
    // after extradata.
    std::memset(attachment + std::max(got, 0), 0,
                static_cast<size_t>(len - std::max(got, 0)) + AV_INPUT_BUFFER_PADDING_SIZE);
    TOutputStream* ost = new_attachment_stream(o, oc, -1);
    // Unlike a mapped attachment, one read from a file is not marked as copied;
    // attachment_filename is what the flags loop below checks instead.
    ost->stream_copy = 0;
    ost->attachment_filename = name;
    ost->st->codecpar->extradata = attachment;
    ost->st->codecpar->extradata_size = static_cast<int>(len);
    // Only the last path component becomes the "filename" tag, e.g. "fonts/a.ttf" gives "a.ttf";
    // '\\' is searched only when the name has no '/'. An existing filename tag is kept.
    size_t slash = name.rfind('/');
    if (slash == std::string::npos)
      slash = name.rfind('\\');
    const std::string shown = slash == std::string::npos ? name : name.substr(slash + 1);
    av_dict_set(&ost->st->metadata, "filename", shown.c_str(), AV_DICT_DONT_OVERWRITE);
    avio_closep(&pb);
  }

  // "flags" (or "flags:<stream specifier>") reaches copied and attached streams directly.
  for (int i = of->ost_index; i < nb_output_streams(); ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (!ost->stream_copy && ost->attachment_filename.empty())
      continue;
    for (const AVDictionaryEntry* e = nullptr;
         (e = av_dict_get(o.g->codec_opts.get(), "flags", e, AV_DICT_IGNORE_SUFFIX));) {
      // AV_DICT_IGNORE_SUFFIX returns every key starting with "flags", so keys such as "flags2"
      // are filtered out here: only "flags" itself or "flags:" plus a specifier matching this
      // stream count, e.g. "flags:a" reaches copied audio streams only.
      const bool applies =
          std::strcmp(e->key, "flags") == 0 ||
          (e->key[5] == ':' && check_stream_specifier(oc, ost->st, e->key + 6) > 0);
      if (applies && av_opt_set(ost->enc_ctx, "flags", e->value, 0) < 0) {
        FLastErrMsg = "failed to set flags";
        return -1;
      }
    }
  }

  // A muxer must get at least one stream unless its format declares it needs none; the dump shows
  // what was set up before failing.
  if (!oc->nb_streams && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
    av_dump_format(oc, fileIndex, oc->url, 1);
    FLastErrMsg = Format("Output file #%d does not contain any stream", fileIndex);
    return -1;
  }

  // Codec options no stream of this file consumed are reported by check_unused_codec_options.
  std::vector<const AVDictionary*> used;
  for (int i = of->ost_index; i < nb_output_streams(); ++i)
    used.push_back(Foutput_streams[i]->encoder_opts.get());
  if (check_unused_codec_options(o.g->codec_opts.get(), used, false, fileIndex, AFileName) < 0)
    return -1;

  for (int i = of->ost_index; i < nb_output_streams(); ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    // An encoded stream fed by an input makes that input decoded; audio and video also get a
    // simple filter graph built from the avfilter text set earlier.
    if (!ost->encoding_needed || ost->source_index < 0)
      continue;
    TInputStream* ist = Finput_streams[ost->source_index].get();
    ist->decoding_needed |= 1;
    const AVMediaType type = ost->st->codecpar->codec_type;
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) &&
        init_simple_filtergraph(ist, ost) < 0) {
      FLastErrMsg = Format("Error initializing a simple filtergraph between streams %d:%d->%d:%d",
                           ist->file_index, ost->source_index, fileIndex, ost->st->index);
      return -1;
    }
  }

  // For filter-fed streams, the encoder's fixed setting, or else its supported list, becomes the
  // constraint of the filter output. Each list is closed with its terminator (AV_PIX_FMT_NONE,
  // AV_SAMPLE_FMT_NONE or 0), as the encoder's own lists are.
  for (int i = of->ost_index; i < nb_output_streams(); ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    TOutputFilter* f = ost->filter;
    if (!f)
      continue;
    const AVCodecContext* enc = ost->enc_ctx;
    if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      f->frame_rate = ost->frame_rate;
      f->width = enc->width;
      f->height = enc->height;
      if (enc->pix_fmt != AV_PIX_FMT_NONE) {
        f->format = enc->pix_fmt;
      } else if (ost->enc && ost->enc->pix_fmts) {
        for (const AVPixelFormat* p = ost->enc->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
          f->formats.push_back(*p);
        f->formats.push_back(AV_PIX_FMT_NONE);
      }
    } else if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (enc->sample_fmt != AV_SAMPLE_FMT_NONE) {
        f->format = enc->sample_fmt;
      } else if (ost->enc && ost->enc->sample_fmts) {
        for (const AVSampleFormat* p = ost->enc->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
          f->formats.push_back(*p);
        f->formats.push_back(AV_SAMPLE_FMT_NONE);
      }
      if (enc->sample_rate) {
        f->sample_rate = enc->sample_rate;
      } else if (ost->enc && ost->enc->supported_samplerates) {
        for (const int* p = ost->enc->supported_samplerates; *p; ++p)
          f->sample_rates.push_back(*p);
        f->sample_rates.push_back(0);
      }
      // A layout with a count but no mask, such as the unspecified one -ac makes, falls back to
      // the default mask for that many channels.
      if (enc->ch_layout.nb_channels) {
        f->channel_layout = ChannelLayoutMask(enc->ch_layout);
        if (!f->channel_layout)
          f->channel_layout = DefaultLayoutMask(enc->ch_layout.nb_channels);
      } else if (ost->enc && ost->enc->ch_layouts) {
        // Only native-order layouts carry a mask to offer; the others in the encoder's list are
        // skipped.
        for (const AVChannelLayout* p = ost->enc->ch_layouts; p->nb_channels; ++p)
          if (p->order == AV_CHANNEL_ORDER_NATIVE)
            f->channel_layouts.push_back(p->u.mask);
        f->channel_layouts.push_back(0);
      }
    }
  }

  // Formats that write numbered files need a number pattern in the name, which
  // av_filename_number_test checks.
  if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(oc->url)) {
    FLastErrMsg = GetErrorText(oc->url, AVERROR(EINVAL));
    return -1;
  }

  // Fails when no input can supply a stream and the format needs streams.
  if (!(oc->oformat->flags & AVFMT_NOSTREAMS) && !Finput_stream_potentially_available) {
    FLastErrMsg = "No input streams but output needs an input stream";
    return -1;
  }
  if (!(oc->oformat->flags & AVFMT_NOFILE) && IsMemoryName(filename)) {
    // A caller's stream is written through an I/O context of our own.
    oc->pb = OpenMemoryIO(filename, true);
    if (!oc->pb) {
      FLastErrMsg = GetErrorText(AFileName, AVERROR(ENOENT));
      return -1;
    }
    // Custom I/O tells the library that pb belongs to the caller and is not closed by it.
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  } else {
    // Every file the output will write is checked now, so that a mistake shows when the task is
    // added; the files themselves are opened when the task starts (open_output_io), and the
    // ones a format opens for itself go through OutputIOOpen.
    std::vector<TWrittenName> names = WrittenNamesOf(oc, filename, of->opts.get());
    std::string path =
        (oc->oformat->flags & AVFMT_NOFILE) ? std::string() : FileProtocolPath(filename);
    // Without a file-protocol path (no file, or another protocol) the output is written directly;
    // otherwise the -staging choice is kept.
    const TOutputStaging staging = path.empty() ? TOutputStaging::Direct : o.staging;
    if (!check_output_names(names, staging == TOutputStaging::StagedKeep, false))
      return -1;
    of->names = std::move(names);
    of->staging = staging;
    of->path = std::move(path);
    // OutputIOOpen finds this object through oc->opaque.
    oc->opaque = this;
    oc->io_open = OutputIOOpen;
  }

  // Seconds are converted to AV_TIME_BASE units, e.g. 0.5 becomes 500000; max_delay below is
  // converted the same way.
  if (o.mux_preload)
    av_dict_set_int(of->opts.ref(), "preload", static_cast<int64_t>(o.mux_preload * AV_TIME_BASE),
                    0);
  oc->max_delay = static_cast<int>(o.mux_max_delay * AV_TIME_BASE);

  // Each -map_metadata value is "infile[:inspec]", and its specifier is the output side: "0:s:0"
  // takes the metadata of input 0's first stream, while "-1" copies nothing and only turns off
  // automatic copying.
  for (const TSpecifierOpt& map : o.metadata_map) {
    char* p = nullptr;
    const int in_file_index = static_cast<int>(std::strtol(map.u.str.c_str(), &p, 0));
    if (in_file_index >= nb_input_files()) {
      FLastErrMsg =
          Format("Invalid input file index %d while processing metadata maps", in_file_index);
      return -1;
    }
    if (copy_metadata(map.specifier, *p ? p + 1 : p, oc,
                      in_file_index >= 0 ? Finput_files[in_file_index]->ctx : nullptr, o) < 0)
      return -1;
  }

  // INT32_MAX means -map_chapters was not given: the first input with chapters is used, or none.
  // Other indices past the inputs are errors, and a negative index turns chapter copying off.
  if (o.chapters_input_file >= nb_input_files()) {
    if (o.chapters_input_file == INT32_MAX) {
      o.chapters_input_file = -1;
      for (int i = 0; i < nb_input_files(); ++i) {
        if (Finput_files[i]->ctx->nb_chapters) {
          o.chapters_input_file = i;
          break;
        }
      }
    } else {
      FLastErrMsg =
          Format("Invalid input file index %d in chapter mapping.", o.chapters_input_file);
      return -1;
    }
  }
  // Chapter metadata follows the chapters unless -map_metadata already covered chapters. A failure
  // is reported as out of memory, the only error copy_chapters returns.
  if (o.chapters_input_file >= 0 && copy_chapters(Finput_files[o.chapters_input_file].get(), of, oc,
                                                  !o.metadata_chapters_manual) < 0) {
    FLastErrMsg = GetErrorText(AFileName, AVERROR(ENOMEM));
    return -1;
  }

  // Global metadata comes from the first input unless mapped by hand; a time-limited output drops
  // "duration", and the keys listed below are removed as well.
  if (!o.metadata_global_manual && nb_input_files()) {
    av_dict_copy(&oc->metadata, Finput_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    if (o.recording_time != INT64_MAX)
      av_dict_set(&oc->metadata, "duration", nullptr, 0);
    for (const char* key : {"creation_time", "company_name", "product_name", "product_version"})
      av_dict_set(&oc->metadata, key, nullptr, 0);
  }
  // Stream metadata comes from each stream's source; re-encoded streams lose the source's
  // "encoder" tag.
  if (!o.metadata_streams_manual) {
    for (int i = of->ost_index; i < nb_output_streams(); ++i) {
      TOutputStream* ost = Foutput_streams[i].get();
      if (ost->source_index < 0)
        continue;
      av_dict_copy(&ost->st->metadata, Finput_streams[ost->source_index]->st->metadata,
                   AV_DICT_DONT_OVERWRITE);
      if (!ost->stream_copy)
        av_dict_set(&ost->st->metadata, "encoder", nullptr, 0);
    }
  }

  // Programs are created before -metadata is applied, so "p:" specifiers can name them.
  if (ApplyPrograms(o, oc) < 0 || ApplyMetadata(o, oc) < 0)
    return -1;
  // Success: the guard no longer undoes the registration.
  undo.Dismiss();
  return fileIndex;
}

namespace {

// A stream the probe read no packet of and whose parameters give no picture size or no channels:
// nothing is known of it, and the automatic choice passes it by (its default disposition
// notwithstanding), as the ffmpeg program does.
bool NothingKnownOf(const AVStream* AStream) {
  // The size product is taken in 64 bits so large dimensions cannot overflow int.
  const AVCodecParameters* par = AStream->codecpar;
  const bool empty = par->codec_type == AVMEDIA_TYPE_VIDEO
                         ? static_cast<int64_t>(par->width) * par->height == 0
                         : par->ch_layout.nb_channels == 0;
  return empty && !(AStream->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS);
}

} // namespace

// Picks at most one video, one audio, one subtitle and one data stream from all inputs for an
// output without -map, each only when its type is not disabled and the format can take it. Inputs
// discarded entirely by the user are never picked.
void TCustomFFmpegOpt::SelectStreams(TOptionsContext& o, AVFormatContext* oc,
                                     const std::string& AFileName) {
  const char* name = AFileName.c_str();
  // The codec the format guesses for the file name decides whether video belongs in this output at
  // all.
  if (!o.video_disable &&
      av_guess_codec(oc->oformat, nullptr, name, nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
    const int apic = MKTAG('A', 'P', 'I', 'C');
    // qcr is compared with the 'APIC' tag below; when they are equal, only attached-picture
    // streams are eligible.
    const int qcr = avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
    int64_t best_score = 0;
    int idx = -1;
    for (int i = 0; i < nb_input_streams(); ++i) {
      const TInputStream* ist = Finput_streams[i].get();
      if (ist->user_set_discard == AVDISCARD_ALL ||
          ist->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || NothingKnownOf(ist->st))
        continue;
      const bool attached = ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC;
      // Score: pixels, plus 100,000,000 when the probe read packets, plus 5,000,000 for the
      // default disposition. A 1920x1080 default stream without packets scores 7,073,600 and loses
      // to a 640x480 stream with packets at 100,307,200. Attached pictures score 1 unless the
      // 'APIC' case applies.
      int64_t score = static_cast<int64_t>(ist->st->codecpar->width) * ist->st->codecpar->height +
                      100000000 * !!(ist->st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                      5000000 * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
      if (qcr != apic && attached)
        score = 1;
      // Best starts at 0, so only positive scores count, and a tie keeps the earlier stream.
      if (score > best_score) {
        if (qcr == apic && !attached)
          continue;
        best_score = score;
        idx = i;
      }
    }
    if (idx >= 0)
      new_video_stream(o, oc, idx);
  }

  if (!o.audio_disable &&
      av_guess_codec(oc->oformat, nullptr, name, nullptr, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE) {
    int64_t best_score = 0;
    int idx = -1;
    for (int i = 0; i < nb_input_streams(); ++i) {
      const TInputStream* ist = Finput_streams[i].get();
      if (ist->user_set_discard == AVDISCARD_ALL ||
          ist->st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || NothingKnownOf(ist->st))
        continue;
      // Streams whose packets the probe actually read rank first.
      const int64_t score = ist->st->codecpar->ch_layout.nb_channels +
                            100000000 * !!(ist->st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                            5000000 * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
      // As for video, a tie keeps the earlier stream.
      if (score > best_score) {
        best_score = score;
        idx = i;
      }
    }
    if (idx >= 0)
      new_audio_stream(o, oc, idx);
  }

  // A codec name given for type "s" makes subtitles selectable even when the format has no default
  // subtitle encoder.
  const std::string subtitle_codec_name = MatchPerTypeOption(o, "s");
  const AVCodec* default_sub_enc = avcodec_find_encoder(oc->oformat->subtitle_codec);
  if (!o.subtitle_disable && (default_sub_enc || !subtitle_codec_name.empty())) {
    const AVCodecDescriptor* output_descriptor =
        default_sub_enc ? avcodec_descriptor_get(default_sub_enc->id) : nullptr;
    // Subtitles are text or bitmap: a stream fits when its kind overlaps the default encoder's,
    // when either descriptor declares no props at all, or whenever a codec name was given. Only
    // the first fitting stream is taken.
    const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
    const int output_props = output_descriptor ? output_descriptor->props & kinds : 0;
    for (int i = 0; i < nb_input_streams(); ++i) {
      const TInputStream* ist = Finput_streams[i].get();
      if (ist->user_set_discard == AVDISCARD_ALL ||
          ist->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
        continue;
      const AVCodecDescriptor* input_descriptor =
          avcodec_descriptor_get(ist->st->codecpar->codec_id);
      const int input_props = input_descriptor ? input_descriptor->props & kinds : 0;
      if (!subtitle_codec_name.empty() || (input_props & output_props) ||
          (input_descriptor && output_descriptor &&
           (!input_descriptor->props || !output_descriptor->props))) {
        new_subtitle_stream(o, oc, i);
        break;
      }
    }
  }

  if (!o.data_disable) {
    const AVCodecID codec_id =
        av_guess_codec(oc->oformat, nullptr, name, nullptr, AVMEDIA_TYPE_DATA);
    // Only a data stream whose codec id equals the one the format guesses is mapped.
    for (int i = 0; codec_id != AV_CODEC_ID_NONE && i < nb_input_streams(); ++i) {
      const TInputStream* ist = Finput_streams[i].get();
      if (ist->user_set_discard == AVDISCARD_ALL)
        continue;
      if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_DATA &&
          ist->st->codecpar->codec_id == codec_id) {
        new_data_stream(o, oc, i);
        break;
      }
    }
  }
}

// Creates one program per -program value "key=value:..." with keys title, program_num and st.
// "program_num=5:title=News:st=0:st=1" makes program 5 titled News with output streams 0 and 1.
// Without program_num the id is the option's position plus one.
int TCustomFFmpegOpt::ApplyPrograms(TOptionsContext& o, AVFormatContext* oc) {
  for (size_t i = 0; i < o.program.size(); ++i) {
    const std::string& text = o.program[i].u.str;
    const std::vector<std::string> items = ProgramItems(text);
    int progid = static_cast<int>(i) + 1;
    // This first pass only looks for program_num and stops at the first malformed item; the second
    // pass reports that item.
    for (const std::string& item : items) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos || eq + 1 == item.size())
        break;
      if (item.compare(0, eq, "program_num") == 0)
        progid = static_cast<int>(std::strtol(item.c_str() + eq + 1, nullptr, 0));
    }
    AVProgram* program = av_new_program(oc, progid);
    if (!program) {
      FLastErrMsg = GetErrorText(AVERROR(ENOMEM));
      return -1;
    }
    for (const std::string& item : items) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) {
        FLastErrMsg = Format("No \"=\" character in program string %s.", text.c_str());
        return -1;
      }
      const std::string key = item.substr(0, eq);
      const std::string value = item.substr(eq + 1);
      if (value.empty()) {
        FLastErrMsg = "program string is empty.";
        return -1;
      }
      if (key == "title") {
        av_dict_set(&program->metadata, "title", value.c_str(), 0);
      } else if (key == "program_num") {
      } else if (key == "st") {
        // st values are output stream indexes of this file, parsed with base 0.
        const int st_num = static_cast<int>(std::strtol(value.c_str(), nullptr, 0));
        av_program_add_stream_index(oc, progid, st_num);
      } else {
        FLastErrMsg = Format("Unknown program key %s.", key.c_str());
        return -1;
      }
    }
  }
  return 0;
}

// Applies each -metadata "key=value" to the dictionary its specifier names; an empty value deletes
// the key, since av_dict_set with a null value removes it. Returns -1 with FLastErrMsg set on a
// bad string, specifier or index.
int TCustomFFmpegOpt::ApplyMetadata(TOptionsContext& o, AVFormatContext* oc) {
  for (const TSpecifierOpt& md : o.metadata) {
    const std::string& text = md.u.str;
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      FLastErrMsg = Format("No \"=\" character in metadata string %s.", text.c_str());
      return -1;
    }
    const std::string key = text.substr(0, eq);
    const std::string value = text.substr(eq + 1);
    const char* val = value.empty() ? nullptr : value.c_str();
    char type = 'g';
    int index = 0;
    std::string stream_spec;
    if (parse_meta_type(md.specifier, type, index, stream_spec) < 0)
      return -1;
    AVDictionary** m = nullptr;
    switch (type) {
    case 's':
      for (unsigned j = 0; j < oc->nb_streams; ++j) {
        const int ret = check_stream_specifier(oc, oc->streams[j], stream_spec.c_str());
        if (ret < 0) {
          FLastErrMsg = GetErrorText("check_stream_specifier", ret);
          return -1;
        }
        if (ret == 0)
          continue;
        // A numeric "rotate" on a stream is kept on the output stream as a rotation override
        // rather than stored as metadata, e.g. "rotate=90" gives 90.0; a non-numeric value is
        // dropped.
        if (key == "rotate") {
          char* tail = nullptr;
          const double theta = av_strtod(value.c_str(), &tail);
          if (!value.empty() && !*tail) {
            // This file's streams are the last oc->nb_streams entries of Foutput_streams, since no
            // other output has been added since they were created.
            TOutputStream* ost =
                Foutput_streams[nb_output_streams() - static_cast<int>(oc->nb_streams) + j].get();
            ost->rotate_overridden = 1;
            ost->rotate_override_value = theta;
          }
        } else {
          av_dict_set(&oc->streams[j]->metadata, key.c_str(), val, 0);
        }
      }
      // Stream entries are applied inside the loop, so the shared av_dict_set below is skipped.
      continue;
    case 'g':
      m = &oc->metadata;
      break;
    case 'c':
      if (index < 0 || index >= static_cast<int>(oc->nb_chapters)) {
        FLastErrMsg = Format("Invalid chapter index %d in metadata specifier.", index);
        return -1;
      }
      m = &oc->chapters[index]->metadata;
      break;
    case 'p':
      if (index < 0 || index >= static_cast<int>(oc->nb_programs)) {
        FLastErrMsg = Format("Invalid program index %d in metadata specifier.", index);
        return -1;
      }
      m = &oc->programs[index]->metadata;
      break;
    default:
      FLastErrMsg = Format("Invalid metadata specifier %s.", md.specifier.c_str());
      return -1;
    }
    av_dict_set(m, key.c_str(), val, 0);
  }
  return 0;
}
