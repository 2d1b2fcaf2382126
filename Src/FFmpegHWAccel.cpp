// Hardware devices for a task's decoders, encoders and filter graphs, the decoder's format and
// buffer callbacks, and copying hardware frames back to memory.
//
// The decoder callbacks only get the codec context. Its `opaque` is the input stream (set when the
// decoder is initialised), and hw_device_setup_for_decode leaves the engine in the stream's
// `hwaccel_ctx` (borrowed, never freed) so that the callbacks can log as the engine.
#include "FFLog.h"
#include "FFmpeg.h"
#include "FFmpegHW.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#if __has_include(<mfx/mfxvideo.h>)
extern "C" {
#include <libavutil/hwcontext_qsv.h>
}
// With the SDK headers present, the library's own frame-pool type and decoder-target flag are used
// below.
#define FF_HAVE_QSV_HEADERS 1
#else
#define FF_HAVE_QSV_HEADERS 0
#endif

namespace {

#if FF_HAVE_QSV_HEADERS
using TQSVFramesContext = AVQSVFramesContext;
constexpr int QSVDecoderTarget = MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
#else
// The frame pool's public layout (libavutil 57) for builds without the Media SDK headers; it only
// matters once a QSV device exists, which needs that SDK at run time anyway.
struct TQSVFramesContext {
  void* surfaces;
  int nb_surfaces;
  // qsv_init writes only frame_type; the two fields before it place it at the offset the comment
  // above describes.
  int frame_type;
};
constexpr int QSVDecoderTarget = 0x0010;
#endif

// Valid only for codec contexts whose opaque holds the input stream. Every decoder callback below
// reaches its stream through this.
TInputStream* StreamOf(AVCodecContext* s) {
  return static_cast<TInputStream*>(s->opaque);
}

// The device of the first device-context configuration of the codec whose type has exactly one
// device in the list.
std::shared_ptr<THWDevice> MatchDeviceByCodec(THWDeviceList& AList, const AVCodec* ACodec) {
  // The loop has no upper bound and ends when avcodec_get_hw_config runs past the codec's last
  // configuration. Configurations without the device-context method are skipped. A type with zero
  // or several devices yields null, so the search goes on. Example: configurations vaapi then
  // vdpau, with two vaapi devices and one vdpau device, gives the vdpau device.
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(ACodec, i);
    if (!config)
      return nullptr;
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      continue;
    if (std::shared_ptr<THWDevice> dev = hw_device_get_by_type(AList, config->device_type))
      return dev;
  }
}

// The old reference is dropped first, so on failure the destination is left null rather than
// holding its previous buffer.
int ReplaceRef(AVBufferRef** ADest, AVBufferRef* ASource) {
  av_buffer_unref(ADest);
  *ADest = av_buffer_ref(ASource);
  return *ADest ? 0 : AVERROR(ENOMEM);
}

// Installed by hwaccel_decode_init and called on each decoded frame. On success the input frame
// holds a software copy in the stream's hwaccel_output_format. On any failure the input is left as
// it was and the negative code is returned.
int hwaccel_retrieve_data(AVCodecContext* avctx, AVFrame* input) {
  TInputStream* ist = StreamOf(avctx);
  const AVPixelFormat output_format = ist->hwaccel_output_format;
  if (input->format == output_format)
    return 0; // the caller asked for the hardware frames themselves

  AVFrame* output = av_frame_alloc();
  if (!output)
    return AVERROR(ENOMEM);
  // Setting only the format picks the software layout to download into; av_hwframe_transfer_data
  // allocates the buffers itself when the destination has none.
  output->format = output_format;
  // The library needs the hardware frames behind the picture and would crash without them.
  int err = input->hw_frames_ctx ? av_hwframe_transfer_data(output, input, 0) : AVERROR(EINVAL);
  if (err < 0) {
    av_log(avctx, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", err);
  } else {
    err = av_frame_copy_props(output, input);
    if (err >= 0) {
      // Properties are copied before the swap so the returned frame keeps timestamps and side
      // data. The move leaves output empty, so the free below releases only its shell.
      av_frame_unref(input);
      av_frame_move_ref(input, output);
    }
  }
  av_frame_free(&output);
  return err;
}

// Only records the download callback on the stream; get_format calls this when it picks a generic
// device-context configuration.
int hwaccel_decode_init(AVCodecContext* avctx) {
  StreamOf(avctx)->hwaccel_retrieve_data = &hwaccel_retrieve_data;
  return 0;
}

// Chosen by get_buffer when a frame's format is the stream's selected hardware format. Surfaces
// come from the pool built in qsv_init, and the flags are ignored.
int qsv_get_buffer(AVCodecContext* s, AVFrame* frame, int) {
  return av_hwframe_get_buffer(StreamOf(s)->hw_frames_ctx, frame, 0);
}

// Releases only the stream's frame pool; the device in its slot stays open.
void qsv_uninit(AVCodecContext* s) {
  av_buffer_unref(&StreamOf(s)->hw_frames_ctx);
}

// Called from get_format when the codec offers AV_PIX_FMT_QSV and the stream asked for QSV. The
// device is opened once per slot and reused; the frame pool is rebuilt on every call.
int qsv_init(AVCodecContext* s) {
  TInputStream* ist = StreamOf(s);
  // The engine links every decoding stream to its device slot; a stream set up another way keeps a
  // slot of its own in the engine all the same.
  AVBufferRef** device = ist->hw_device_ctx;
  if (!device) {
    auto* engine = static_cast<TCustomFFmpeg*>(ist->hwaccel_ctx);
    if (!engine)
      return AVERROR(EINVAL);
    device = &engine->Fhw_device_ctx;
  }

  if (!*device) {
    TAVDictionary options;
    // child_device is passed only when a non-empty QSV device string was given.
    if (ist->qsv_device && !ist->qsv_device->empty())
      av_dict_set(options.ref(), "child_device", ist->qsv_device->c_str(), 0);
    const int err = av_hwdevice_ctx_create(
        device, AV_HWDEVICE_TYPE_QSV,
        ist->hwaccel_device.empty() ? nullptr : ist->hwaccel_device.c_str(), options.get(), 0);
    if (err < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Error creating a QSV device\n");
      return err;
    }
  }

  // Drops any pool from an earlier call before allocating a new one on the same device.
  av_buffer_unref(&ist->hw_frames_ctx);
  ist->hw_frames_ctx = av_hwframe_ctx_alloc(*device);
  if (!ist->hw_frames_ctx)
    return AVERROR(ENOMEM);
  auto* frames_ctx = reinterpret_cast<AVHWFramesContext*>(ist->hw_frames_ctx->data);
  auto* frames_hwctx = static_cast<TQSVFramesContext*>(frames_ctx->hwctx);
  // Coded sizes are rounded up to multiples of 32, e.g. 1920x1080 becomes a 1920x1088 pool.
  frames_ctx->width = FFALIGN(s->coded_width, 32);
  frames_ctx->height = FFALIGN(s->coded_height, 32);
  frames_ctx->format = AV_PIX_FMT_QSV;
  frames_ctx->sw_format = s->sw_pix_fmt;
  // e.g. extra_hw_frames of 4 gives 68 surfaces.
  frames_ctx->initial_pool_size = 64 + s->extra_hw_frames;
  frames_hwctx->frame_type = QSVDecoderTarget;
  const int err = av_hwframe_ctx_init(ist->hw_frames_ctx);
  if (err < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Error initializing a QSV frame pool\n");
    return err;
  }

  // The callbacks are set only after the pool initialised, so on failure get_buffer keeps using
  // the default allocator.
  ist->hwaccel_get_buffer = &qsv_get_buffer;
  ist->hwaccel_uninit = &qsv_uninit;
  return 0;
}

// One entry per named acceleration. get_format finds an entry by pix_fmt, then requires its id to
// equal the stream's hwaccel_id.
struct THWAccel {
  const char* name;
  int (*init)(AVCodecContext* s);
  THWAccelID id;
  AVPixelFormat pix_fmt;
};

// The entry with a null name ends the table; get_format's scan stops there.
const THWAccel hwaccels[] = {
    {"qsv", &qsv_init, HWACCEL_QSV, AV_PIX_FMT_QSV},
    {nullptr, nullptr, HWACCEL_NONE, AV_PIX_FMT_NONE},
};

// Used only for log text; "none" when the library has no name for the type.
const char* TypeName(AVHWDeviceType AType) {
  const char* name = av_hwdevice_get_type_name(AType);
  return name ? name : "none";
}

} // namespace

// Hands the chosen device to the decoder through dec_ctx->hw_device_ctx. It returns 0 without a
// device for software decoding, or when a named acceleration opens its own device.
int TCustomFFmpeg::hw_device_setup_for_decode(TInputStream* ist) {
  // Set before any early return, so get_format and qsv_init find the engine whatever happens next.
  ist->hwaccel_ctx = this; // for the decoder callbacks
  if (!ist->avdec || !ist->dec_ctx)
    return AVERROR_DECODER_NOT_FOUND;

  std::shared_ptr<THWDevice> dev;
  AVHWDeviceType type = ist->hwaccel_device_type;
  bool auto_device = false;
  int err = 0;

  if (!ist->hwaccel_device.empty()) {
    dev = hw_device_get_by_name(Fhw_devices, ist->hwaccel_device);
    if (!dev) {
      // With auto, an unknown name becomes the device string when creating a new device below.
      if (ist->hwaccel_id == HWACCEL_AUTO)
        auto_device = true;
      else if (ist->hwaccel_id == HWACCEL_GENERIC)
        err = hw_device_init_from_type(Fhw_devices, type, ist->hwaccel_device.c_str(), &dev);
      else
        return 0; // a named acceleration opens the device itself
    } else if (ist->hwaccel_id == HWACCEL_AUTO) {
      // Auto adopts the named device's type, which get_format later compares against.
      ist->hwaccel_device_type = dev->type_;
    } else if (ist->hwaccel_device_type != dev->type_) {
      // A named device of another type than the requested acceleration is an error rather than a
      // fallback.
      av_log(ist->dec_ctx, AV_LOG_ERROR,
             "Invalid hwaccel device specified for decoder: device %s of type %s is not usable "
             "with hwaccel %s.\n",
             dev->name.c_str(), TypeName(dev->type_), TypeName(ist->hwaccel_device_type));
      return AVERROR(EINVAL);
    }
  } else if (ist->hwaccel_id == HWACCEL_AUTO) {
    auto_device = true;
  } else if (ist->hwaccel_id == HWACCEL_GENERIC) {
    // Generic without a name: the single existing device of the type, else a new default one.
    dev = hw_device_get_by_type(Fhw_devices, type);
    if (!dev)
      err = hw_device_init_from_type(Fhw_devices, type, nullptr, &dev);
  } else {
    // A named acceleration without a device name only borrows an existing device matching one of
    // the codec's configurations.
    dev = MatchDeviceByCodec(Fhw_devices, ist->avdec);
    if (!dev)
      return 0; // software decoding
  }

  if (auto_device) {
    // A codec with no hardware configurations cannot be accelerated.
    if (!avcodec_get_hw_config(ist->avdec, 0))
      return 0; // nothing to accelerate
    // First pass, in the codec's configuration order: reuse an existing device. Reuse is preferred
    // over creating one.
    for (int i = 0; !dev; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(ist->avdec, i);
      if (!config)
        break;
      type = config->device_type;
      dev = hw_device_get_by_type(Fhw_devices, type);
      if (dev)
        av_log(ist->dec_ctx, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
               TypeName(type), dev->name.c_str());
    }
    // Second pass creates one; the loop condition stops at the first success.
    for (int i = 0; !dev; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(ist->avdec, i);
      if (!config)
        break;
      type = config->device_type;
      // A type whose device cannot be opened here just gives way to the next one.
      if (hw_device_init_from_type(
              Fhw_devices, type,
              ist->hwaccel_device.empty() ? nullptr : ist->hwaccel_device.c_str(), &dev) < 0) {
        dev.reset();
        continue;
      }
      if (!ist->hwaccel_device.empty())
        av_log(ist->dec_ctx, AV_LOG_INFO,
               "Using auto hwaccel type %s with new device created from %s.\n", TypeName(type),
               ist->hwaccel_device.c_str());
      else
        av_log(ist->dec_ctx, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
               TypeName(type));
    }
    if (!dev) {
      av_log(ist->dec_ctx, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
      // Marks the stream as software so get_format skips every hardware format.
      ist->hwaccel_id = HWACCEL_NONE;
      return 0;
    }
    // Records the type that was found, since get_format accepts only configurations of this type.
    ist->hwaccel_device_type = type;
  }

  if (!dev) {
    av_log(ist->dec_ctx, AV_LOG_ERROR,
           "No device available for decoder: device type %s needed for codec %s.\n", TypeName(type),
           ist->avdec ? ist->avdec->name : "none");
    // A failed creation's code is reported in preference to ENODEV.
    return err < 0 ? err : AVERROR(ENODEV);
  }
  // The decoder takes its own reference; the device stays owned by the list.
  return ReplaceRef(&ist->dec_ctx->hw_device_ctx, dev->device_ref);
}

int TCustomFFmpeg::hw_device_setup_for_encode(TOutputStream* ost) {
  if (!ost->enc || !ost->enc_ctx)
    return 0;
  AVBufferRef* frames_ref = nullptr;
  // The filter sink's frames context counts only when its hardware format equals the encoder's
  // pixel format.
  if (ost->filter && ost->filter->filter) {
    frames_ref = av_buffersink_get_hw_frames_ctx(ost->filter->filter);
    if (frames_ref &&
        reinterpret_cast<AVHWFramesContext*>(frames_ref->data)->format != ost->enc_ctx->pix_fmt)
      frames_ref = nullptr;
  }

  std::shared_ptr<THWDevice> dev;
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(ost->enc, i);
    if (!config)
      break;
    // The first configuration taking a frames context with a matching or unspecified format wins
    // at once, ahead of any device.
    if (frames_ref && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) &&
        (config->pix_fmt == AV_PIX_FMT_NONE || config->pix_fmt == ost->enc_ctx->pix_fmt)) {
      av_log(ost->enc_ctx, AV_LOG_VERBOSE,
             "Using input frames context (format %s) with %s "
             "encoder.\n",
             av_get_pix_fmt_name(ost->enc_ctx->pix_fmt), ost->enc->name);
      return ReplaceRef(&ost->enc_ctx->hw_frames_ctx, frames_ref);
    }
    // The first usable device is kept while the scan continues looking for a frames-context
    // configuration.
    if (!dev && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      dev = hw_device_get_by_type(Fhw_devices, config->device_type);
  }

  if (!dev)
    return 0; // the encoder works without a device
  av_log(ost->enc_ctx, AV_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n",
         dev->name.c_str(), TypeName(dev->type_), ost->enc->name);
  return ReplaceRef(&ost->enc_ctx->hw_device_ctx, dev->device_ref);
}

int TCustomFFmpeg::hw_device_setup_for_filter(TFilterGraph* fg) {
  // An explicitly chosen filter device takes precedence; otherwise a device is used only when the
  // list holds exactly one.
  std::shared_ptr<THWDevice> dev = Ffilter_hw_device;
  if (!dev && hw_device_count(Fhw_devices) == 1) {
    // The only device of the list, whatever its type.
    for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
         !dev && t != AV_HWDEVICE_TYPE_NONE; t = av_hwdevice_iterate_types(t))
      dev = hw_device_get_by_type(Fhw_devices, t);
  }
  if (!dev || !fg->graph)
    return 0;
  for (unsigned i = 0; i < fg->graph->nb_filters; ++i) {
    // Stops at the first failure; earlier filters keep the references they already got.
    const int err = ReplaceRef(&fg->graph->filters[i]->hw_device_ctx, dev->device_ref);
    if (err < 0)
      return err;
  }
  return 0;
}

// Walks the offered formats in order and returns the first hardware format this stream can use.
// Otherwise it returns the first software format, or AV_PIX_FMT_NONE at the list's end, which *p
// then holds.
AVPixelFormat TCustomFFmpeg::get_format(AVCodecContext* s, const AVPixelFormat* pix_fmts) {
  TInputStream* ist = StreamOf(s);
  const auto* engine = static_cast<const TCustomFFmpeg*>(ist->hwaccel_ctx);
  const auto fail = [&](const char* AName) {
    GlobalLogger()->Log(engine, llFatal,
                        "%s hwaccel requested for input stream #%d:%d, but cannot be initialized.",
                        AName, ist->file_index, ist->st->index);
    return AV_PIX_FMT_NONE;
  };

  const AVPixelFormat* p = pix_fmts;
  for (; *p != AV_PIX_FMT_NONE; ++p) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*p);
    // Offered formats list hardware first, so the first software format ends the search and is
    // returned.
    if (!(desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
      break; // software decoding

    const AVCodecHWConfig* config = nullptr;
    if (ist->hwaccel_id == HWACCEL_GENERIC || ist->hwaccel_id == HWACCEL_AUTO) {
      for (int i = 0; (config = avcodec_get_hw_config(s->codec, i)); ++i)
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->pix_fmt == *p)
          break;
    }
    if (config) {
      if (config->device_type != ist->hwaccel_device_type)
        continue; // meant for another device
      if (hwaccel_decode_init(s) < 0) {
        // Generic is fatal when its init fails; auto moves on to the next format.
        if (ist->hwaccel_id == HWACCEL_GENERIC)
          return fail(TypeName(config->device_type));
        continue;
      }
    } else {
      const THWAccel* hwaccel = nullptr;
      for (const THWAccel* h = hwaccels; h->name; ++h) {
        if (h->pix_fmt == *p) {
          hwaccel = h;
          break;
        }
      }
      if (!hwaccel || hwaccel->id != ist->hwaccel_id)
        continue;
      if (hwaccel->init(s) < 0)
        return fail(hwaccel->name);
    }

    // Hands the QSV pool to the codec context; a failed reference ends negotiation with no format.
    if (ist->hw_frames_ctx && ReplaceRef(&s->hw_frames_ctx, ist->hw_frames_ctx) < 0)
      return AV_PIX_FMT_NONE;
    // get_buffer compares frames against this to decide which allocator serves them.
    ist->hwaccel_pix_fmt = *p;
    break;
  }
  return *p;
}

// Hardware surfaces are used only when a hardware buffer callback is set and the frame has the
// negotiated hardware format; every other frame goes to the default allocator.
int TCustomFFmpeg::get_buffer(AVCodecContext* s, AVFrame* frame, int flags) {
  TInputStream* ist = StreamOf(s);
  if (ist->hwaccel_get_buffer && frame->format == ist->hwaccel_pix_fmt)
    return ist->hwaccel_get_buffer(s, frame, flags);
  return avcodec_default_get_buffer2(s, frame, flags);
}
