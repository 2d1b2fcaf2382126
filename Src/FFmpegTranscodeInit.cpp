// Transcode initialisation: decoders, encoders, stream copy, bitstream filters and headers.
#include "FFLog.h"
#include "FFmpeg.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/eval.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The variables of a force_key_frames expression, in the order of the values array.
const char* const forced_keyframes_const_names[] = {
    "n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
// The indexes of these names in the values array: av_expr_parse binds each name to the value at
// the same position, so the enum and the names array must stay in the same order.
enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };

// The media type names of the encoder-opening error.
const char* MediaTypeTitle(AVMediaType AType) {
  // Gives the trailing "(Video)", "(Audio)" and so on of each output line in dump_stream_mapping
  // as well as the type in the encoder-opening error; any type not listed, such as
  // AVMEDIA_TYPE_UNKNOWN, gives "Unknown".
  switch (AType) {
  case AVMEDIA_TYPE_VIDEO:
    return "Video";
  case AVMEDIA_TYPE_AUDIO:
    return "Audio";
  case AVMEDIA_TYPE_DATA:
    return "Data";
  case AVMEDIA_TYPE_SUBTITLE:
    return "Subtitle";
  case AVMEDIA_TYPE_ATTACHMENT:
    return "Attachment";
  default:
    return "Unknown";
  }
}

// A stream's disposition from text, the way the libraries read their flag options: flag names and
// numbers joined by "+" and "-" ("default+forced", "0", "none", "+dub-comment"); a text that starts
// with a sign changes the flags the stream has.
bool EvalDisposition(const std::string& AText, int& ADisposition) {
  // The stream class's option table knows the flag names; the evaluator only needs the class.
  struct {
    // av_opt_find only needs an object whose first member points to an AVClass, so this one-member
    // struct stands in for a stream.
    const AVClass* Class;
  } stream{av_stream_get_class()};
  const AVOption* option = av_opt_find(&stream, "disposition", nullptr, 0, 0);
  // The evaluation starts from the stream's current flags so that a text with a leading sign
  // ("+forced") adds to them or removes from them; a text without a sign replaces them.
  int value = ADisposition;
  // On any failure the caller's disposition is left untouched, because it is written only after a
  // successful evaluation.
  if (!option || av_opt_eval_flags(&stream, option, AText.c_str(), &value) < 0)
    return false;
  ADisposition = value;
  return true;
}

} // namespace

int TCustomFFmpeg::transcode_init() {
  int ret = 0;
  std::string error;

  // The SDP is printed on its own only when every output file is RTP; a single output of another
  // format clears Fwant_sdp.
  for (const auto& of : Foutput_files)
    if (std::strcmp(of->ctx->oformat->name, "rtp") != 0)
      Fwant_sdp = 0;

  // A complex graph with one input: its outputs are fed by that input's stream.
  for (const auto& fg : Ffiltergraphs) {
    // With zero or several inputs the feeding stream cannot be told, so such graphs keep the
    // source_index they have.
    if (fg->nb_inputs() != 1)
      continue;
    for (const auto& ofilter : fg->outputs) {
      TOutputStream* ost = ofilter->ost;
      // Outputs with no stream, or whose source is already known, are left as they are.
      if (!ost || ost->source_index >= 0)
        continue;
      // The graph's input stream is found by comparing pointers; when nothing matches,
      // source_index stays negative.
      for (int k = nb_input_streams() - 1; k >= 0; --k) {
        if (Finput_streams[k].get() == fg->inputs[0]->ist) {
          ost->source_index = k;
          break;
        }
      }
    }
  }

  // The loop stops at the first stream that fails, because its condition also checks ret.
  for (int i = 0; i < nb_input_streams() && ret >= 0; ++i) {
    ret = init_input_stream(i, error);
    // After a failure, the context of every encoding output stream is closed and the stream is
    // removed from FEncoderList. This is done under the same lock that guards the pushes onto that
    // list.
    if (ret < 0) {
      std::lock_guard lock(CodecListLock());
      for (const auto& ost : Foutput_streams) {
        if (!ost->encoding_needed)
          continue;
        av_freep(&ost->enc_ctx->stats_in);
        avcodec_close(ost->enc_ctx);
        FEncoderList.erase(std::remove(FEncoderList.begin(), FEncoderList.end(), ost.get()),
                           FEncoderList.end());
      }
    }
  }

  // Stream copies and encoded streams other than audio and video, such as subtitles, are
  // initialised here. Encoded audio and video are left out: their initialisation takes a frame,
  // through init_output_stream_wrapper.
  for (size_t i = 0; ret >= 0 && i < Foutput_streams.size(); ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (ost->initialized)
      continue;
    if (ost->stream_copy || (ost->enc_ctx->codec_type != AVMEDIA_TYPE_VIDEO &&
                             ost->enc_ctx->codec_type != AVMEDIA_TYPE_AUDIO)) {
      ret = init_output_stream(ost, nullptr, error);
      // The failure is logged with its stream, and the negative ret ends the loop.
      if (ret < 0)
        GlobalLogger()->Log(this, llError, "Error initializing output stream %d:%d -- %s",
                            ost->file_index, ost->index, error.c_str());
    }
  }

  if (ret >= 0) {
    // Programs none of whose streams are used are not demuxed.
    for (const auto& ifile : Finput_files) {
      AVFormatContext* ic = ifile->ctx;
      // A program's streams are numbered within their file, so ist_index is added to get the
      // global index; the program is discarded unless at least one of its streams is kept.
      for (unsigned j = 0; j < ic->nb_programs; ++j) {
        AVProgram* p = ic->programs[j];
        AVDiscard discard = AVDISCARD_ALL;
        for (unsigned k = 0; k < p->nb_stream_indexes; ++k) {
          if (!Finput_streams[ifile->ist_index + p->stream_index[k]]->discard) {
            discard = AVDISCARD_DEFAULT;
            break;
          }
        }
        p->discard = discard;
      }
    }
    for (int i = 0; ret >= 0 && i < nb_output_files(); ++i) {
      TOutputFile* of = Foutput_files[i].get();
      // A format that takes no streams and has none gets no init_output_stream call, so nothing
      // else would write its header; with zero streams check_init_output_file passes its stream
      // loop at once.
      if ((of->ctx->oformat->flags & AVFMT_NOSTREAMS) && of->ctx->nb_streams == 0) {
        ret = check_init_output_file(of, i);
        if (ret < 0)
          error = FLastErrMsg;
      }
    }
  }

  // The mapping is logged even when initialisation failed, before the error is reported.
  dump_stream_mapping();
  if (ret < 0) {
    // A failure that left no text of its own gets the generic text of its code.
    if (error.empty())
      error = GetErrorText(ret);
    GlobalLogger()->Log(this, llError, error);
    // The task's message is the cause, not a generic text built later.
    FLastErrMsg = error;
    return ret;
  }
  return 0;
}

int TCustomFFmpeg::init_input_stream(int AIndex, std::string& AError) {
  TInputStream* ist = Finput_streams[AIndex].get();
  // Nonzero when the stream is decoded; bits 1 and 2 are tested separately below.
  if (ist->decoding_needed) {
    const AVCodec* codec = ist->avdec;
    // A missing decoder fails with EINVAL and a message naming the codec and the stream.
    if (!codec) {
      AError = Format("Decoder (codec %s) not found for input stream #%d:%d",
                      avcodec_get_name(ist->dec_ctx->codec_id), ist->file_index, ist->st->index);
      return AVERROR(EINVAL);
    }
    // Each decoder gets pointers to the task's shared device contexts. opaque is set to the
    // stream, so that get_format and get_buffer can find the stream they serve.
    ist->hw_device_ctx = &Fhw_device_ctx;
    ist->qsv_device = &Fqsv_device;
    ist->dec_ctx->opaque = ist;
    ist->dec_ctx->get_format = get_format;
    ist->dec_ctx->get_buffer2 = get_buffer;
#if FF_API_THREAD_SAFE_CALLBACKS
    // Our callbacks only read their own stream's state, so frame threads may call them at once.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ist->dec_ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif

    // DVB subtitles that are decoded (bit 1) get compute_edt, unless the user set it already
    // (AV_DICT_DONT_OVERWRITE); using them for filtering too (bit 2) only draws a warning.
    if (ist->dec_ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE && (ist->decoding_needed & 1)) {
      av_dict_set(ist->decoder_opts.ref(), "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
      if (ist->decoding_needed & 2)
        GlobalLogger()->Log(this, llWarning,
                            "Warning using DVB subtitles for filtering and output at the same "
                            "time is not fully supported, also see -compute_edt [0|1]");
    }
    // Subtitle decoders of this library generation always give ASS text; the option that asked
    // for it only warns now.
    ist->dec_ctx->pkt_timebase = ist->st->time_base;
    // threads defaults to auto unless given. Attached pictures are then forced to one thread,
    // overwriting any user value.
    if (!ist->decoder_opts.find("threads"))
      av_dict_set(ist->decoder_opts.ref(), "threads", "auto", 0);
    if (ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC)
      av_dict_set(ist->decoder_opts.ref(), "threads", "1", 0);

    // The hardware device is attached before avcodec_open2 below; a failure keeps its code and
    // gets a message naming the stream.
    int ret = hw_device_setup_for_decode(ist);
    if (ret < 0) {
      AError = GetErrorText(Format("Device setup failed for decoder on input stream #%d:%d ",
                                   ist->file_index, ist->st->index),
                            ret);
      return ret;
    }
    // Lines of the decoder's worker threads belong to this task too.
    TieCodecToLogTask(ist->dec_ctx, FLogTask);
    // avcodec_open2 takes the options it knows out of decoder_opts, and what remains is handed to
    // assert_avoptions further down.
    ret = avcodec_open2(ist->dec_ctx, codec, ist->decoder_opts.ref());
    if (ret < 0) {
      // An experimental codec that was refused ends the task through RaiseFatal instead of
      // returning.
      if (ret == AVERROR_EXPERIMENTAL)
        RaiseFatal("abort codec experimental");
      AError = GetErrorText(Format("Error while opening decoder for input stream #%d:%d ",
                                   ist->file_index, ist->st->index),
                            ret);
      return ret;
    }
    {
      std::lock_guard lock(CodecListLock());
      // Only a decoder that opened is put on FDecoderList.
      FDecoderList.push_back(ist);
    }
    assert_avoptions(ist->decoder_opts.get());
  }
  // Every input stream, decoded or not, starts with unknown next timestamps.
  ist->next_pts = AV_NOPTS_VALUE;
  ist->next_dts = AV_NOPTS_VALUE;
  return 0;
}

int TCustomFFmpeg::init_output_stream_wrapper(TOutputStream* ost, AVFrame* frame, bool AFatal) {
  // A stream that is already initialised returns 0 without doing any work.
  if (ost->initialized)
    return 0;
  std::string error;
  const int ret = init_output_stream(ost, frame, error);
  if (ret < 0) {
    const std::string text = Format("Error initializing output stream %d:%d -- %s", ost->file_index,
                                    ost->index, error.c_str());
    GlobalLogger()->Log(this, llError, text);
    // When AFatal is set, the same text ends the task; otherwise the negative code goes back to
    // the caller after being logged.
    if (AFatal)
      RaiseFatal(text);
  }
  return ret;
}

int TCustomFFmpeg::init_output_stream(TOutputStream* ost, AVFrame* frame, std::string& AError) {
  int ret = 0;
  // Null when the stream has no source input, for example an output of a complex graph whose
  // source could not be found.
  TInputStream* ist = ost->source_index >= 0 ? Finput_streams[ost->source_index].get() : nullptr;

  if (ost->encoding_needed) {
    const AVCodec* codec = ost->enc;
    // The encoder's parameters, such as time base, size and formats, must be on the context before
    // it opens below.
    ret = init_output_stream_encode(ost, frame);
    if (ret < 0) {
      AError = FLastErrMsg;
      return ret;
    }
    const AVCodecContext* dec = ist ? ist->dec_ctx : nullptr;
    // The copied header gets one more zero byte than the decoder's, so the encoder sees the text
    // terminated.
    if (dec && dec->subtitle_header) {
      // The library reads it as a zero-terminated text.
      ost->enc_ctx->subtitle_header =
          static_cast<uint8_t*>(av_mallocz(dec->subtitle_header_size + 1));
      if (!ost->enc_ctx->subtitle_header) {
        AError = "av_mallocz() failed";
        return AVERROR(ENOMEM);
      }
      std::memcpy(ost->enc_ctx->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
      ost->enc_ctx->subtitle_header_size = dec->subtitle_header_size;
    }
    // MJPEG is forced to one thread, overwriting the user's choice; any other encoder gets
    // threads=auto only when threads is not given.
    if (std::strcmp(codec->name, "mjpeg") == 0)
      av_dict_set(ost->encoder_opts.ref(), "threads", "1", 0);
    if (!ost->encoder_opts.find("threads"))
      av_dict_set(ost->encoder_opts.ref(), "threads", "auto", 0);
    // An encoder with no bit rate of its own (the library's generic audio default) gets 128 kbit/s.
    if (codec->type == AVMEDIA_TYPE_AUDIO && ost->enc_ctx->bit_rate == 128000 &&
        !ost->encoder_opts.find("b") && !ost->encoder_opts.find("ab"))
      av_dict_set(ost->encoder_opts.ref(), "b", "128000", 0);

    ret = hw_device_setup_for_encode(ost);
    if (ret < 0) {
      AError = GetErrorText(Format("Device setup failed for encoder on output stream #%d:%d ",
                                   ost->file_index, ost->index),
                            ret);
      return ret;
    }

    // Text and bitmap subtitles cannot be converted into each other; for example, a bitmap input
    // with a text output is refused. When either descriptor is missing, or has neither property,
    // the check passes.
    if (ist && ist->dec_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE &&
        ost->enc->type == AVMEDIA_TYPE_SUBTITLE) {
      const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
      const AVCodecDescriptor* in = avcodec_descriptor_get(ist->dec_ctx->codec_id);
      const AVCodecDescriptor* out = avcodec_descriptor_get(ost->enc_ctx->codec_id);
      const int input_props = in ? in->props & kinds : 0;
      const int output_props = out ? out->props & kinds : 0;
      if (input_props && output_props && input_props != output_props) {
        AError = "Subtitle encoding currently only possible from text to text or bitmap to bitmap";
        return AVERROR_INVALIDDATA;
      }
    }

    TieCodecToLogTask(ost->enc_ctx, FLogTask);
    // As with the decoder, the options the encoder takes are removed from encoder_opts, and the
    // rest go to assert_avoptions.
    ret = avcodec_open2(ost->enc_ctx, codec, ost->encoder_opts.ref());
    if (ret < 0) {
      if (ret == AVERROR_EXPERIMENTAL)
        RaiseFatal("abort codec experimental");
      AError = Format("Error while opening encoder for output stream #%d:%d (%s) - maybe incorrect "
                      "parameters such as bit_rate, rate, width or height. Please check error log "
                      "message(reported by ZERararu) to find out more detail information.",
                      ost->file_index, ost->index, MediaTypeTitle(ost->st->codecpar->codec_type));
      return ret;
    }
    ost->is_avcodec_opened = 1;
    // Audio encoders that need a fixed frame size make the buffersink cut frames of exactly
    // frame_size samples; AAC, for example, takes 1024 per frame.
    if (ost->enc->type == AVMEDIA_TYPE_AUDIO &&
        !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && ost->filter &&
        ost->filter->filter)
      av_buffersink_set_frame_size(ost->filter->filter, ost->enc_ctx->frame_size);
    {
      std::lock_guard lock(CodecListLock());
      FEncoderList.push_back(ost);
    }
    assert_avoptions(ost->encoder_opts.get());
    // A bit rate under 1000 is most likely kbit/s given by mistake; Codec2 is left out of the
    // warning.
    if (ost->enc_ctx->bit_rate && ost->enc_ctx->bit_rate < 1000 &&
        ost->enc_ctx->codec_id != AV_CODEC_ID_CODEC2)
      GlobalLogger()->Log(this, llWarning,
                          "The bitrate parameter is set too low. It takes bits/s as argument, not "
                          "kbits/s");

    // The stream's parameters are taken from the opened encoder, so they include what it produced
    // on opening, such as extradata.
    if (avcodec_parameters_from_context(ost->st->codecpar, ost->enc_ctx) < 0)
      RaiseFatal("Error initializing the output stream codec context.");

    // Side data the encoder produced on opening is copied onto the output stream.
    for (int i = 0; i < ost->enc_ctx->nb_coded_side_data; ++i) {
      const AVPacketSideData* sd = &ost->enc_ctx->coded_side_data[i];
      uint8_t* dst = av_stream_new_side_data(ost->st, sd->type, sd->size);
      if (!dst) {
        AError = "av_stream_new_side_data() failed";
        return AVERROR(ENOMEM);
      }
      std::memcpy(dst, sd->data, sd->size);
    }
    if (ist) {
      // The input stream's side data is copied too, except CPB properties, which describe the
      // input's own encoder buffer.
      for (int i = 0; i < ist->st->nb_side_data; ++i) {
        const AVPacketSideData* sd = &ist->st->side_data[i];
        if (sd->type == AV_PKT_DATA_CPB_PROPERTIES)
          continue;
        uint8_t* dst = av_stream_new_side_data(ost->st, sd->type, sd->size);
        if (!dst) {
          AError = "av_stream_new_side_data() failed";
          return AVERROR(ENOMEM);
        }
        std::memcpy(dst, sd->data, sd->size);
        // The frames were rotated by the filters already.
        if (ist->autorotate && sd->type == AV_PKT_DATA_DISPLAYMATRIX)
          av_display_rotation_set(reinterpret_cast<int32_t*>(dst), 0);
      }
    }
    // When the stream has no valid time base, the encoder's is used. Adding 0/1 reduces the
    // fraction, so 2/50 becomes 1/25.
    if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0)
      ost->st->time_base = av_add_q(ost->enc_ctx->time_base, AVRational{0, 1});
    // A missing output duration is taken from the input's and rescaled; for example, 90000 in
    // 1/90000 becomes 1000 in 1/1000.
    if (ost->st->duration <= 0 && ist && ist->st->duration > 0)
      ost->st->duration = av_rescale_q(ist->st->duration, ist->st->time_base, ost->st->time_base);
  } else if (ost->stream_copy) {
    // The smart cut is set up only after the copy's parameters and timing are final.
    ret = init_output_stream_streamcopy(ost);
    if (ret < 0) {
      AError = FLastErrMsg;
      return ret;
    }
    init_smart_cut(ost);
  }

  // The disposition text is evaluated against the flags the stream already has, copied from its
  // input above, so a signed text such as "+forced" adjusts those flags.
  if (!ost->disposition.empty() && !EvalDisposition(ost->disposition, ost->st->disposition)) {
    AError = "av_opt_eval_flags() failed()";
    return AVERROR(EINVAL);
  }

  // The bitstream filters run after the stream's parameters are final, since they start from them.
  ret = init_output_bsfs(ost);
  if (ret < 0) {
    AError = FLastErrMsg;
    return ret;
  }

  // The flag is set before the file check, because the header is written only once every stream of
  // the file, this one included, is initialised.
  ost->initialized = 1;
  ret = check_init_output_file(Foutput_files[ost->file_index].get(), ost->file_index);
  if (ret < 0)
    AError = FLastErrMsg;
  return ret;
}

void TCustomFFmpeg::init_encoder_time_base(TOutputStream* ost, AVRational ADefault) {
  AVCodecContext* enc_ctx = ost->enc_ctx;
  // A positive enc_timebase is used as given. A negative one means the source input's time base.
  // Zero means ADefault.
  if (ost->enc_timebase.num > 0) {
    enc_ctx->time_base = ost->enc_timebase;
    return;
  }
  if (ost->enc_timebase.num < 0) {
    if (ost->source_index >= 0) {
      enc_ctx->time_base = Finput_streams[ost->source_index]->st->time_base;
      return;
    }
    // A negative enc_timebase without a source input falls back to the default, with a warning.
    av_log(Foutput_files[ost->file_index]->ctx, AV_LOG_WARNING,
           "Input stream data not available, using default time base\n");
  }
  enc_ctx->time_base = ADefault;
}

void TCustomFFmpeg::set_encoder_id(TOutputFile* of, TOutputStream* ost) {
  // An "encoder" tag the stream already carries is kept.
  if (av_dict_get(ost->st->metadata, "encoder", nullptr, 0))
    return;
  int format_flags = 0;
  int codec_flags = ost->enc_ctx->flags;
  // The options have not been applied to the contexts yet, so fflags and flags are evaluated from
  // their text to learn whether bitexact is asked for.
  if (const char* fflags = of->opts.find("fflags")) {
    if (const AVOption* o = av_opt_find(of->ctx, "fflags", nullptr, 0, 0))
      av_opt_eval_flags(of->ctx, o, fflags, &format_flags);
  }
  if (const char* flags = ost->encoder_opts.find("flags")) {
    if (const AVOption* o = av_opt_find(ost->enc_ctx, "flags", nullptr, 0, 0))
      av_opt_eval_flags(ost->enc_ctx, o, flags, &codec_flags);
  }
  const bool bitexact =
      (format_flags & AVFMT_FLAG_BITEXACT) || (codec_flags & AV_CODEC_FLAG_BITEXACT);
  // The identification of the codec library that encodes: the one loaded, as it names itself.
  const unsigned version = avcodec_version();
  // Bitexact output gets no version number, so the same input gives the same bytes across library
  // versions. Otherwise, for version 60.31.102 and libx264, the tag is "Lavc60.31.102 libx264".
  const std::string encoder =
      (bitexact ? std::string("Lavc ")
                : Format("Lavc%u.%u.%u ", AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version),
                         AV_VERSION_MICRO(version))) +
      ost->enc->name;
  if (av_dict_set(&ost->st->metadata, "encoder", encoder.c_str(), AV_DICT_DONT_OVERWRITE) < 0) {
    GlobalLogger()->Log(this, llFatal, "av_mamocz() failed");
    throw FFmpegException("av_mamocz() failed");
  }
}

void TCustomFFmpeg::parse_forced_key_frames(const std::string& AKf, TOutputStream* ost,
                                            AVCodecContext* avctx) {
  // The text is read as a duration in microseconds; text that is not a valid duration ends the
  // task.
  auto parseTime = [this](const char* AText) {
    int64_t us = 0;
    if (av_parse_time(&us, AText, 1) < 0)
      RaiseFatalFmt("Invalid %s specification for \"%s\": \"%s\"", "duration", "force_key_frames",
                    AText);
    return us;
  };
  std::vector<int64_t> pts;
  size_t start = 0;
  // The text is split at commas; the last item runs to the end because a missing comma is clamped
  // to the text's size, and start then passes the end.
  while (start <= AKf.size()) {
    const size_t comma = std::min(AKf.find(',', start), AKf.size());
    const std::string item = AKf.substr(start, comma - start);
    // An item starting with "chapters" adds a key frame at each chapter start of the output file,
    // moved by the offset written after the word; "chapters-1" with time base 1/25 moves each one
    // by -25 ticks.
    if (item.rfind("chapters", 0) == 0) {
      const AVFormatContext* avf = Foutput_files[ost->file_index]->ctx;
      // Without anything after "chapters", the offset is zero.
      int64_t t = item.size() > 8 ? parseTime(item.c_str() + 8) : 0;
      t = av_rescale_q(t, AV_TIME_BASE_Q, avctx->time_base);
      for (unsigned j = 0; j < avf->nb_chapters; ++j) {
        const AVChapter* c = avf->chapters[j];
        pts.push_back(av_rescale_q(c->start, c->time_base, avctx->time_base) + t);
      }
    } else {
      // A plain time goes from microseconds to the encoder's time base: "10" is 10000000 µs, which
      // is 250 in 1/25.
      pts.push_back(av_rescale_q(parseTime(item.c_str()), AV_TIME_BASE_Q, avctx->time_base));
    }
    start = comma + 1;
  }
  // Chapter times and listed times may interleave, so the list is sorted ascending.
  std::sort(pts.begin(), pts.end());
  ost->forced_kf_pts = std::move(pts);
}

int TCustomFFmpeg::init_output_stream_encode(TOutputStream* ost, AVFrame* frame) {
  TInputStream* ist = ost->source_index >= 0 ? Finput_streams[ost->source_index].get() : nullptr;
  AVCodecContext* enc_ctx = ost->enc_ctx;
  AVCodecContext* dec_ctx = nullptr;
  TOutputFile* of = Foutput_files[ost->file_index].get();
  AVFormatContext* oc = of->ctx;
  AVFilterContext* sink = ost->filter ? ost->filter->filter : nullptr;

  // The encoder tag is set before anything else, from the file's and the encoder's flag options.
  set_encoder_id(of, ost);
  // Setting a null value removes any "rotate" tag from the stream.
  av_dict_set(&ost->st->metadata, "rotate", nullptr, 0);

  if (ist) {
    ost->st->disposition = ist->st->disposition;
    dec_ctx = ist->dec_ctx;
    enc_ctx->chroma_sample_location = dec_ctx->chroma_sample_location;
  } else {
    // A stream with no input that is the only audio or video stream of its type in the file
    // becomes the default one.
    bool sibling = false;
    for (unsigned j = 0; j < oc->nb_streams; ++j)
      if (oc->streams[j] != ost->st &&
          oc->streams[j]->codecpar->codec_type == ost->st->codecpar->codec_type)
        sibling = true;
    if (!sibling && (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ||
                     ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO))
      ost->st->disposition = AV_DISPOSITION_DEFAULT;
  }

  if (enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
    // The frame rate is taken from the first source that has one: the filter's sink, then the
    // input's framerate, then its r_frame_rate, and finally 25 fps when no maximum is set.
    if (!ost->frame_rate.num && sink)
      ost->frame_rate = av_buffersink_get_frame_rate(sink);
    if (ist && !ost->frame_rate.num)
      ost->frame_rate = ist->framerate;
    if (ist && !ost->frame_rate.num)
      ost->frame_rate = ist->st->r_frame_rate;
    if (ist && !ost->frame_rate.num && !ost->max_frame_rate.num) {
      ost->frame_rate = AVRational{25, 1};
      GlobalLogger()->Log(this, llWarning,
                          "No information about the input framerate is available. Falling back "
                          "to a default value of 25fps for output stream #%d:%d. Use the -r option "
                          "if you want a different framerate.",
                          ost->file_index, ost->index);
    }
    // A rate above the maximum, or with a zero denominator, is replaced by the maximum.
    if (ost->max_frame_rate.num &&
        (av_q2d(ost->frame_rate) > av_q2d(ost->max_frame_rate) || !ost->frame_rate.den))
      ost->frame_rate = ost->max_frame_rate;
    // Unless the rate is forced, it snaps to the nearest rate the encoder lists; 26 fps becomes 25
    // when 25 is the closest listed rate.
    if (ost->enc->supported_framerates && !ost->force_fps) {
      const int idx = av_find_nearest_q_idx(ost->frame_rate, ost->enc->supported_framerates);
      ost->frame_rate = ost->enc->supported_framerates[idx];
    }
    // MPEG-4 stores the time base in 16 bits.
    if (enc_ctx->codec_id == AV_CODEC_ID_MPEG4)
      av_reduce(&ost->frame_rate.num, &ost->frame_rate.den, ost->frame_rate.num,
                ost->frame_rate.den, 65535);
  }

  switch (enc_ctx->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    if (sink) {
      // Audio parameters are those the filter graph delivers; the old channel layout is released
      // before the new one is copied in.
      enc_ctx->sample_fmt = static_cast<AVSampleFormat>(av_buffersink_get_format(sink));
      enc_ctx->sample_rate = av_buffersink_get_sample_rate(sink);
      av_channel_layout_uninit(&enc_ctx->ch_layout);
      av_buffersink_get_ch_layout(sink, &enc_ctx->ch_layout);
    }
    // The raw depth cannot exceed the sample format's width in bits: a 24-bit source into s16
    // gives min(24, 16) = 16.
    if (dec_ctx && dec_ctx->bits_per_raw_sample)
      enc_ctx->bits_per_raw_sample =
          std::min(dec_ctx->bits_per_raw_sample, av_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
    // By default one tick is one sample, for example 1/48000.
    init_encoder_time_base(ost, av_make_q(1, enc_ctx->sample_rate));
    break;

  case AVMEDIA_TYPE_VIDEO: {
    // By default one tick is one frame: 25 fps gives 1/25; an invalid result falls back to the
    // sink's time base.
    init_encoder_time_base(ost, av_inv_q(ost->frame_rate));
    if (!(enc_ctx->time_base.num && enc_ctx->time_base.den) && sink)
      enc_ctx->time_base = av_buffersink_get_time_base(sink);
    // For the sync methods listed, a tick under a millisecond (over 1000 fps) draws a warning.
    if (av_q2d(enc_ctx->time_base) < 0.001 && Fvideo_sync_method != 0 &&
        (Fvideo_sync_method == 1 || Fvideo_sync_method == 254 ||
         (Fvideo_sync_method == -1 && !(oc->oformat->flags & AVFMT_VARIABLE_FPS))))
      av_log(oc, AV_LOG_WARNING,
             "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider "
             "specifying a lower framerate, a different muxer or -vsync 2\n");
    if (sink) {
      enc_ctx->width = av_buffersink_get_w(sink);
      enc_ctx->height = av_buffersink_get_h(sink);
      // A forced display aspect is turned into a sample aspect by multiplying it by height/width:
      // 16:9 on 1440x1080 gives 16·1080/(9·1440) = 4/3.
      enc_ctx->sample_aspect_ratio = ost->st->sample_aspect_ratio =
          ost->frame_aspect_ratio.num
              ? av_mul_q(ost->frame_aspect_ratio, AVRational{enc_ctx->height, enc_ctx->width})
              : av_buffersink_get_sample_aspect_ratio(sink);
      enc_ctx->pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(sink));
    }
    // The raw depth is clamped to the depth of the pixel format's first component. It is
    // overridden just below when the size or pixel format differs from the decoder's.
    if (dec_ctx && enc_ctx->pix_fmt != AV_PIX_FMT_NONE)
      enc_ctx->bits_per_raw_sample = std::min(dec_ctx->bits_per_raw_sample,
                                              av_pix_fmt_desc_get(enc_ctx->pix_fmt)->comp[0].depth);
    // The first frame's colour properties are copied to the encoder.
    if (frame) {
      enc_ctx->color_range = frame->color_range;
      enc_ctx->color_primaries = frame->color_primaries;
      enc_ctx->color_trc = frame->color_trc;
      enc_ctx->colorspace = frame->colorspace;
      enc_ctx->chroma_sample_location = frame->chroma_location;
    }
    enc_ctx->framerate = ost->frame_rate;
    ost->st->avg_frame_rate = ost->frame_rate;
    if (!dec_ctx || enc_ctx->width != dec_ctx->width || enc_ctx->height != dec_ctx->height ||
        enc_ctx->pix_fmt != dec_ctx->pix_fmt)
      enc_ctx->bits_per_raw_sample = Fframe_bits_per_raw_sample;

    // top_field_first 0 gives bottom field first and 1 gives top field first; any other value
    // leaves the field order as it is.
    if (ost->top_field_first == 0)
      enc_ctx->field_order = AV_FIELD_BB;
    else if (ost->top_field_first == 1)
      enc_ctx->field_order = AV_FIELD_TT;
    // With a frame in hand, the field order is set from the frame's interlacing, after the forced
    // field order has been written into the frame.
    if (frame) {
      // The encoder options (-flags +ilme) reach the context only when the encoder opens.
      int flags = enc_ctx->flags;
      const AVOption* flags_opt = av_opt_find(enc_ctx, "flags", nullptr, 0, 0);
      if (const char* value = ost->encoder_opts.find("flags"); value && flags_opt)
        av_opt_eval_flags(enc_ctx, flags_opt, value, &flags);
      // Only with interlaced motion estimation or DCT does a given top_field_first override the
      // frame's own value.
      if ((flags & (AV_CODEC_FLAG_INTERLACED_ME | AV_CODEC_FLAG_INTERLACED_DCT)) &&
          ost->top_field_first >= 0)
        frame->top_field_first = !!ost->top_field_first;
      if (frame->interlaced_frame) {
        // MJPEG gets TT or BB; other encoders get TB or BT.
        if (enc_ctx->codec->id == AV_CODEC_ID_MJPEG)
          enc_ctx->field_order = frame->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
        else
          enc_ctx->field_order = frame->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
      } else {
        enc_ctx->field_order = AV_FIELD_PROGRESSIVE;
      }
    }

    const std::string& kf = ost->forced_keyframes;
    // An "expr:" text is parsed once here with the variable names above.
    if (kf.rfind("expr:", 0) == 0) {
      const int ret =
          av_expr_parse(&ost->forced_keyframes_pexpr, kf.c_str() + 5, forced_keyframes_const_names,
                        nullptr, nullptr, nullptr, nullptr, 0, nullptr);
      if (ret < 0) {
        FLastErrMsg = Format("Invalid force_key_frames expression \"%s\"", kf.c_str() + 5);
        GlobalLogger()->Log(this, llError, FLastErrMsg);
        return ret;
      }
      ost->forced_keyframes_expr_const_values[FKF_N] = 0;
      ost->forced_keyframes_expr_const_values[FKF_N_FORCED] = 0;
      // The previous forced frame starts as NAN, so the expression can tell that no frame has been
      // forced yet.
      ost->forced_keyframes_expr_const_values[FKF_PREV_FORCED_N] = NAN;
      ost->forced_keyframes_expr_const_values[FKF_PREV_FORCED_T] = NAN;
      ost->forced_keyframes_expr_const_values[FKF_T] = 0;
    } else if (!kf.empty() && kf.rfind("source", 0) != 0) {
      parse_forced_key_frames(kf, ost, enc_ctx);
    }
    break;
  }

  case AVMEDIA_TYPE_SUBTITLE:
    // Subtitles are timed in microseconds. Without a size of their own, they take the input
    // stream's size.
    enc_ctx->time_base = AV_TIME_BASE_Q;
    if (!enc_ctx->width && ist) {
      enc_ctx->width = ist->st->codecpar->width;
      enc_ctx->height = ist->st->codecpar->height;
    }
    break;

  default:
    // Any other media type cannot be encoded and fails with -1.
    FLastErrMsg = "invalid codec_type of output stream";
    return -1;
  }

  // Packets from the encoder are read in its time base.
  ost->mux_timebase = enc_ctx->time_base;
  return 0;
}

int TCustomFFmpeg::init_output_stream_streamcopy(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index].get();
  TInputStream* ist = ost->source_index >= 0 ? Finput_streams[ost->source_index].get() : nullptr;
  // A copy needs a source stream and must not pass through a filter.
  FF_ASSERT(ist && !ost->filter, "Assertion failure");
  AVCodecParameters* par_dst = ost->st->codecpar;
  AVCodecParameters* par_src = ost->ref_par;

  auto failure = [this](const char* AText, int ACode) {
    FLastErrMsg = AText;
    GlobalLogger()->Log(this, llFatal, FLastErrMsg);
    return ACode;
  };

  // The input's parameters go through a codec context so that the stream's options can change
  // them; the result becomes the reference parameters.
  int ret = avcodec_parameters_to_context(ost->enc_ctx, ist->st->codecpar);
  if (ret >= 0)
    ret = av_opt_set_dict(ost->enc_ctx, ost->encoder_opts.ref());
  if (ret < 0)
    return failure("Error setting up codec context options.", ret);
  ret = avcodec_parameters_from_context(par_src, ost->enc_ctx);
  if (ret < 0)
    return failure("Error getting reference codec parameters.", ret);

  // A tag set on the output stream is kept. Otherwise the source's tag is taken when the muxer has
  // no tag table, when the table maps that tag to the same codec, or when it has no tag for the
  // codec; in any other case the tag stays 0.
  uint32_t codec_tag = par_dst->codec_tag;
  if (!codec_tag) {
    unsigned int tag = 0;
    const AVCodecTag* const* tags = of->ctx->oformat->codec_tag;
    if (!tags || av_codec_get_id(tags, par_src->codec_tag) == par_src->codec_id ||
        !av_codec_get_tag2(tags, par_src->codec_id, &tag))
      codec_tag = par_src->codec_tag;
  }
  // Copying overwrites codec_tag, so the chosen tag is put back after it.
  ret = avcodec_parameters_copy(par_dst, par_src);
  if (ret < 0)
    return failure("avcodec_parameters_copy() failed", ret);
  par_dst->codec_tag = codec_tag;

  // A rate given for the copy, or for its input (-r on an input that is read at that rate), retimes
  // the stream: its packets come at that rate, so its time base is one frame of it.
  const AVRational forced_rate = ost->frame_rate.num ? ost->frame_rate : ist->framerate;
  // Without a forced rate, the input's real rate is used.
  ost->frame_rate = forced_rate.num ? forced_rate : ist->st->r_frame_rate;
  ost->st->avg_frame_rate = ost->frame_rate;
  // Fcopy_tb selects which of the input's timings the output stream's time base comes from.
  ret = avformat_transfer_internal_stream_timing_info(of->ctx->oformat, ost->st, ist->st,
                                                      static_cast<AVTimebaseSource>(Fcopy_tb));
  if (ret < 0)
    return failure("avformat_transfer_internal_stream_timing_info() failed", ret);
  // If the time base is still invalid, a forced rate gives its inverse (30/1 gives 1/30);
  // otherwise the codec's time base is used, reduced.
  if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0)
    ost->st->time_base = forced_rate.num
                             ? av_inv_q(forced_rate)
                             : av_add_q(av_stream_get_codec_timebase(ost->st), AVRational{0, 1});
  if (ost->st->duration <= 0 && ist->st->duration > 0)
    ost->st->duration = av_rescale_q(ist->st->duration, ist->st->time_base, ost->st->time_base);

  ost->st->disposition = ist->st->disposition;
  // Unlike encoding, a copy takes all of the input's side data, CPB properties included.
  for (int i = 0; i < ist->st->nb_side_data; ++i) {
    const AVPacketSideData* sd = &ist->st->side_data[i];
    uint8_t* dst = av_stream_new_side_data(ost->st, sd->type, sd->size);
    if (!dst)
      return failure("av_stream_new_side_data() failed", AVERROR(ENOMEM));
    std::memcpy(dst, sd->data, sd->size);
  }
  // A rotation override adds a display matrix holding the negated value; if the allocation fails,
  // no matrix is added.
  if (ost->rotate_overridden) {
    uint8_t* sd = av_stream_new_side_data(ost->st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9);
    if (sd)
      av_display_rotation_set(reinterpret_cast<int32_t*>(sd), -ost->rotate_override_value);
  }

  switch (par_dst->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // Copied audio is never decoded, so any volume other than 256 and any audio hook are refused.
    if (Faudio_volume != 256)
      return failure("-acodec/-c:audio copy and -vol are incompatible (frames are not decoded)",
                     AVERROR(EINVAL));
    if (OnInputAudioHook || OnOutputAudioHook)
      return failure("-acodec/-c:audio copy and AudioHook are incompatible (frames are not "
                     "decoded)",
                     AVERROR(EINVAL));
    // For MP3 with a block_align of 1, 1152 or 576, and for AC3 in every case, block_align is
    // cleared.
    if ((par_dst->block_align == 1 || par_dst->block_align == 1152 ||
         par_dst->block_align == 576) &&
        par_dst->codec_id == AV_CODEC_ID_MP3)
      par_dst->block_align = 0;
    if (par_dst->codec_id == AV_CODEC_ID_AC3)
      par_dst->block_align = 0;
    break;
  case AVMEDIA_TYPE_VIDEO: {
    // Copied video has no frames to hand to the video or frame hooks or to the preview, so each of
    // these is refused.
    if (OnInputVideoHook || OnOutputVideoHook)
      return failure("-vcodec/-c:video copy and VideoHook are incompatible (frames are not "
                     "decoded)",
                     AVERROR(EINVAL));
    if (OnInputFrameHook || OnOutputFrameHook)
      return failure("-vcodec/-c:video copy and FrameHook are incompatible (frames are not "
                     "decoded)",
                     AVERROR(EINVAL));
    if (FPostHooks)
      return failure("-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)",
                     AVERROR(EINVAL));
    AVRational sar;
    // The sample aspect ratio is taken from a forced display aspect (with a warning), then from
    // the input stream's, then from the codec parameters.
    if (ost->frame_aspect_ratio.num) {
      sar = av_mul_q(ost->frame_aspect_ratio, AVRational{par_dst->height, par_dst->width});
      GlobalLogger()->Log(this, llWarning,
                          "Overriding aspect ratio with stream copy may produce invalid files");
    } else if (ist->st->sample_aspect_ratio.num) {
      sar = ist->st->sample_aspect_ratio;
    } else {
      sar = par_src->sample_aspect_ratio;
    }
    ost->st->sample_aspect_ratio = par_dst->sample_aspect_ratio = sar;
    // For video, the input's average and real frame rates replace the rate set above.
    ost->st->avg_frame_rate = ist->st->avg_frame_rate;
    ost->st->r_frame_rate = ist->st->r_frame_rate;
    break;
  }
  default:
    break;
  }
  // Copied packets keep the input stream's time base.
  ost->mux_timebase = ist->st->time_base;
  return 0;
}

int TCustomFFmpeg::init_output_bsfs(TOutputStream* ost) {
  AVBSFContext* ctx = ost->bsf_ctx;
  // A stream without a bitstream filter needs nothing here.
  if (!ctx)
    return 0;
  int ret = avcodec_parameters_copy(ctx->par_in, ost->st->codecpar);
  if (ret < 0) {
    FLastErrMsg = "avcodec_parameters_copy() failed";
    return ret;
  }
  // The filter starts from the stream's final parameters and time base; after av_bsf_init, the
  // stream takes over the filter's output parameters and time base, since the muxer sees what the
  // filter emits.
  ctx->time_base_in = ost->st->time_base;
  ret = av_bsf_init(ctx);
  if (ret < 0) {
    FLastErrMsg = Format("Error initializing bitstream filter: %s", ctx->filter->name);
    GlobalLogger()->Log(this, llError, FLastErrMsg);
    return ret;
  }
  ret = avcodec_parameters_copy(ost->st->codecpar, ctx->par_out);
  if (ret < 0) {
    FLastErrMsg = "avcodec_parameters_copy() failed";
    return ret;
  }
  ost->st->time_base = ctx->time_base_out;
  return 0;
}

int TCustomFFmpeg::check_init_output_file(TOutputFile* of, int AFileIndex) {
  // Until every stream of the file is initialised, this returns 0 without writing; the last stream
  // to finish writes the header.
  for (unsigned i = 0; i < of->ctx->nb_streams; ++i)
    if (!Foutput_streams[of->ost_index + i]->initialized)
      return 0;

  of->ctx->interrupt_callback = FWriteCallback;
  // The file is opened as late as possible: a task that fails before it leaves it as it was.
  int ret = open_output_io(of);
  if (ret < 0)
    return ret;
  // The time this write begins is recorded before writing the header.
  FLastWrite = av_gettime_relative();
  ret = avformat_write_header(of->ctx, of->opts.ref());
  if (ret < 0) {
    FLastErrMsg = ErrorText(
        Format("Could not write header for output file #%d (incorrect codec parameters ?)",
               AFileIndex),
        ret);
    GlobalLogger()->Log(this, llError, FLastErrMsg);
    return ret;
  }
  // print_sdp waits until every file has this flag.
  of->header_written = 1;
  av_dump_format(of->ctx, AFileIndex, of->ctx->url, 1);
  ++Fnb_output_dumped;

  if (!Fsdp_filename.empty() || Fwant_sdp)
    print_sdp();

  // Packets that arrived before the header go out now, in their order.
  for (unsigned i = 0; i < of->ctx->nb_streams; ++i) {
    TOutputStream* ost = Foutput_streams[of->ost_index + i].get();
    // avformat_write_header may change the stream's time base, so a stream with nothing queued
    // muxes in the final one.
    if (ost->muxing_queue.empty())
      ost->mux_timebase = ost->st->time_base;
    while (!ost->muxing_queue.empty()) {
      AVPacket* pkt = ost->muxing_queue.front();
      ost->muxing_queue.pop_front();
      // The queued size is kept in step with the queue; each packet is freed after it is written.
      ost->muxing_queue_data_size -= static_cast<size_t>(pkt->size);
      write_packet(of, pkt, ost, true);
      av_packet_free(&pkt);
    }
  }
  return 0;
}

void TCustomFFmpeg::print_sdp() {
  // The SDP describes all RTP outputs together, so it is made only once every file's header is
  // written, and only if at least one file is RTP.
  for (const auto& of : Foutput_files)
    if (!of->header_written)
      return;
  std::vector<AVFormatContext*> avc;
  for (const auto& of : Foutput_files)
    if (std::strcmp(of->ctx->oformat->name, "rtp") == 0)
      avc.push_back(of->ctx);
  if (avc.empty())
    return;
  // av_sdp_create writes at most the buffer's size.
  char sdp[16384];
  av_sdp_create(avc.data(), static_cast<int>(avc.size()), sdp, sizeof sdp);
  // Without a file name, the SDP goes to the log with surrounding whitespace trimmed; text that is
  // all whitespace logs as empty.
  if (Fsdp_filename.empty()) {
    std::string text = sdp;
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    GlobalLogger()->Log(this, llInfo, "SDP:\r\n" + text);
    return;
  }
  AVIOContext* pb = nullptr;
  FLastWrite = av_gettime_relative();
  // The file is opened with the write callback, after recording the time of this write.
  if (avio_open2(&pb, Fsdp_filename.c_str(), AVIO_FLAG_WRITE, &FWriteCallback, nullptr) < 0) {
    GlobalLogger()->Log(this, llError, "Failed to open sdp file \"%s\"", Fsdp_filename.c_str());
    return;
  }
  avio_write(pb, reinterpret_cast<const unsigned char*>(sdp), static_cast<int>(std::strlen(sdp)));
  avio_closep(&pb);
  // The name is cleared once the file is written, so a later call only logs the SDP.
  Fsdp_filename.clear();
}

void TCustomFFmpeg::dump_stream_mapping() {
  TZERararu* log = GlobalLogger();
  log->Log(this, llInfo, "Stream mapping:");
  // Graph numbers are shown only when there is more than one graph.
  const bool several = nb_filtergraphs() > 1;
  for (const auto& ist : Finput_streams) {
    for (const TInputFilter* ifilter : ist->filters) {
      // Inputs of simple graphs are shown in the output lines instead.
      if (filtergraph_is_simple(ifilter->graph))
        continue;
      std::string line = Format("  Stream #%d:%d (%s) -> %s", ist->file_index, ist->st->index,
                                ist->avdec ? ist->avdec->name : "?", ifilter->name.c_str());
      if (several)
        line += Format(" (graph %d)", ifilter->graph->index);
      log->Log(this, llInfo, line);
    }
  }
  for (const auto& ost : Foutput_streams) {
    std::string line;
    // An attachment has no input stream; its line names the attached file.
    if (!ost->attachment_filename.empty()) {
      log->Log(this, llInfo, "  File %s -> Stream #%d:%d", ost->attachment_filename.c_str(),
               ost->file_index, ost->index);
      continue;
    }
    if (ost->filter && !filtergraph_is_simple(ost->filter->graph)) {
      line = Format("  %s", ost->filter->name.c_str());
      if (several)
        line += Format(" (graph %d)", ost->filter->graph->index);
      line += Format(" -> Stream #%d:%d (%s)", ost->file_index, ost->index,
                     ost->enc ? ost->enc->name : "?");
    } else {
      const TInputStream* src = Finput_streams[ost->source_index].get();
      line = Format("  Stream #%d:%d -> #%d:%d", src->file_index, src->st->index, ost->file_index,
                    ost->index);
      if (ost->sync_ist && ost->sync_ist != src)
        line += Format(" [sync #%d:%d]", ost->sync_ist->file_index, ost->sync_ist->st->index);
      if (ost->stream_copy) {
        line += " (copy)";
      } else {
        const AVCodec* in_codec = src->avdec;
        const AVCodec* out_codec = ost->enc;
        const char* decoder_name = "?";
        const char* in_codec_name = "?";
        const char* encoder_name = "?";
        const char* out_codec_name = "?";
        if (in_codec) {
          decoder_name = in_codec->name;
          const AVCodecDescriptor* desc = avcodec_descriptor_get(in_codec->id);
          in_codec_name = desc ? desc->name : "?";
          // A decoder or encoder named like its codec is shown as "native". A full line reads "
          // Stream #0:0 -> #0:0 (h264 (native) -> hevc (libx265)) (Video)".
          if (std::strcmp(decoder_name, in_codec_name) == 0)
            decoder_name = "native";
        }
        if (out_codec) {
          encoder_name = out_codec->name;
          const AVCodecDescriptor* desc = avcodec_descriptor_get(out_codec->id);
          out_codec_name = desc ? desc->name : "?";
          if (std::strcmp(encoder_name, out_codec_name) == 0)
            encoder_name = "native";
        }
        line += Format(" (%s (%s) -> %s (%s))", in_codec_name, decoder_name, out_codec_name,
                       encoder_name);
      }
    }
    line += Format(" (%s)", MediaTypeTitle(ost->st->codecpar->codec_type));
    log->Log(this, llInfo, line);
  }
}
