// Frames handed to the application while a task converts: frame and video hooks, preview bitmaps,
// the preview window and the audio preview.
#include "FFmpeg.h"

#include "FFLog.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/time.h>
}

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace {

constexpr const char* InputAllocError = "memory malloc error in pre_process_video_frame().";
constexpr const char* OutputAllocError = "hook buf malloc error.";

TFFPicture PictureOf(const AVFrame* AFrame) {
  TFFPicture picture;
  for (int i = 0; i < 8; ++i) {
    picture.data[i] = AFrame->data[i];
    picture.linesize[i] = AFrame->linesize[i];
  }
  return picture;
}

// A channel mask as a layout; 0 stands for the default layout of the count.
AVChannelLayout LayoutOf(uint64_t AMask, int AChannels) {
  AVChannelLayout layout{};
  if (AMask == 0 || av_channel_layout_from_mask(&layout, AMask) < 0 ||
      layout.nb_channels != AChannels)
    av_channel_layout_default(&layout, AChannels);
  return layout;
}

// A buffer from a hook's pool laid out for a frame's picture (alignment 1).
struct THookBuffer {
  AVBufferRef* Buf = nullptr;
  uint8_t* Data[4] = {};
  int LineSize[4] = {};
};

// Takes a buffer for the frame's picture from the pool, which is made again, larger, when the
// picture outgrows it. False, logged, when that cannot be done.
bool GetHookBuffer(TObject* ASender, const AVFrame* AFrame, AVBufferPool*& APool, int& APoolSize,
                   const char* AAllocError, THookBuffer& ABuffer) {
  const auto format = static_cast<AVPixelFormat>(AFrame->format);
  const int size = av_image_get_buffer_size(format, AFrame->width, AFrame->height, 1);
  if (size < 0) {
    GlobalLogger()->Log(ASender, llError, "avpicture_get_size() returns error.");
    return false;
  }
  if (!APool || size > APoolSize) {
    // Buffers still held downstream keep the old pool alive until they come back.
    av_buffer_pool_uninit(&APool);
    APoolSize = 0;
    APool = av_buffer_pool_init(static_cast<size_t>(size), nullptr);
    if (!APool) {
      GlobalLogger()->Log(ASender, llError, "%s", AAllocError);
      return false;
    }
    APoolSize = size;
  }
  ABuffer.Buf = av_buffer_pool_get(APool);
  if (!ABuffer.Buf) {
    GlobalLogger()->Log(ASender, llError, "%s", AAllocError);
    return false;
  }
  av_image_fill_arrays(ABuffer.Data, ABuffer.LineSize, ABuffer.Buf->data, format, AFrame->width,
                       AFrame->height, 1);
  return true;
}

// The frame takes the buffer in place of its own.
void PutHookBuffer(AVFrame* AFrame, THookBuffer& ABuffer) {
  for (AVBufferRef*& ref : AFrame->buf)
    av_buffer_unref(&ref);
  AFrame->buf[0] = std::exchange(ABuffer.Buf, nullptr);
  for (int i = 0; i < 8; ++i) {
    AFrame->data[i] = i < 4 ? ABuffer.Data[i] : nullptr;
    AFrame->linesize[i] = i < 4 ? ABuffer.LineSize[i] : 0;
  }
}

} // namespace

// ---- switches ----

void TCustomFFmpeg::SetPostHooks(TPostHooks AValue) {
  std::lock_guard lock(FHookLock);
  // The preview window goes with phPreview when the conversion thread next looks at the set.
  FPostHooks = AValue;
}

void TCustomFFmpeg::ChangePostHooks(TPostHooks AValue) {
  // Only records the set: the preview window is made, used and freed by the conversion thread,
  // which waits for the main thread while it paints; taking the window away here, from the main
  // thread, would wait for the painting the other way round.
  std::lock_guard lock(FHookLock);
  if (FPostHooks != AValue) {
    FPostHooks = AValue;
    FPostHooksChanged = true;
  }
}

void TCustomFFmpeg::SetVideoHookBitsPixel(int AValue) {
  FInputVideoHook.SetBitsPixel(AValue);
  FOutputVideoHook.Converter.SetBitsPixel(AValue);
  TCustomFFmpegOpt::SetVideoHookBitsPixel(AValue);
}

// ---- video ----

bool TCustomFFmpeg::copy_hook_picture(AVFrame* AFrame, AVBufferPool*& APool, int& APoolSize,
                                      const char* AAllocError) {
  THookBuffer buffer;
  if (!GetHookBuffer(this, AFrame, APool, APoolSize, AAllocError, buffer))
    return false;
  av_image_copy(buffer.Data, buffer.LineSize, const_cast<const uint8_t**>(AFrame->data),
                AFrame->linesize, static_cast<AVPixelFormat>(AFrame->format), AFrame->width,
                AFrame->height);
  PutHookBuffer(AFrame, buffer);
  return true;
}

bool TCustomFFmpeg::video_hook_routine(TFFVideoHookEvent& AEvent, TFormatConverter& AConverter,
                                       AVFrame* APicture, int AFrameNumber, int64_t APTS) {
  const auto format = static_cast<AVPixelFormat>(APicture->format);
  if (!AConverter.PictureToBitmap(APicture->data, APicture->linesize, format, APicture->width,
                                  APicture->height)) {
    GlobalLogger()->Log(this, llError, AConverter.LastErrMsg());
    AEvent = nullptr;
    return false;
  }
  if (!AEvent)
    return true;
  bool update = true;
  bool stopHook = false;
  try {
    AEvent(this, AConverter.Bitmap(), AFrameNumber, APTS, update, stopHook);
  } catch (const std::exception& e) {
    GlobalLogger()->Log(this, llError, std::string("Error occurs VideoHook event: ") + e.what());
    update = false;
  }
  bool holds = true;
  bool failed = false;
  if (update) {
    if (av_frame_is_writable(APicture)) {
      // Nothing else refers to the picture's buffers: the bitmap goes back into them.
      failed = !AConverter.BitmapToPicture(APicture->data, APicture->linesize, format,
                                           APicture->width, APicture->height);
    } else {
      // Into a buffer of the hook's side's pool that then takes the place of the picture's own. A
      // fast path writes every byte of it, so the old pixels need not be copied there first.
      const bool input = &AConverter == &FInputVideoHook;
      THookBuffer buffer;
      if (!GetHookBuffer(this, APicture, input ? FInputPicturePool : FOutputPicturePool,
                         input ? FInputPictureBufSize : FOutputPictureBufSize,
                         input ? InputAllocError : OutputAllocError, buffer)) {
        holds = false; // logged; the picture goes on as it was, and the hook stays
      } else {
        if (!AConverter.HasFastPath(format))
          av_image_copy(buffer.Data, buffer.LineSize, const_cast<const uint8_t**>(APicture->data),
                        APicture->linesize, format, APicture->width, APicture->height);
        failed = !AConverter.BitmapToPicture(buffer.Data, buffer.LineSize, format, APicture->width,
                                             APicture->height);
        if (failed)
          av_buffer_unref(&buffer.Buf);
        else
          PutHookBuffer(APicture, buffer);
      }
    }
    if (failed)
      GlobalLogger()->Log(this, llError, AConverter.LastErrMsg());
  } else if (FPostHooks) {
    // The bitmap may hold the hook's drawing that did not go back into the picture.
    holds = false;
  }
  if (stopHook || failed)
    AEvent = nullptr;
  return holds && !failed;
}

void TCustomFFmpeg::pre_process_video_frame(TInputStream* ist, AVFrame* frame) {
  ++ist->frame_number;
  if (!OnInputFrameHook && !OnInputVideoHook)
    return;
  if (OnInputFrameHook) {
    // The frame hook changes the picture in place: it gets a copy of its own.
    if (!copy_hook_picture(frame, FInputPicturePool, FInputPictureBufSize, InputAllocError))
      return;
    TFFPicture picture = PictureOf(frame);
    OnInputFrameHook(this, &picture, static_cast<AVPixelFormat>(frame->format), ist->frame_number,
                     frame->width, frame->height, ist->pts);
  }
  // The video hook reads the picture where it is, and makes it the engine's own only when the
  // hook hands a bitmap back.
  if (OnInputVideoHook)
    video_hook_routine(OnInputVideoHook, FInputVideoHook, frame, ist->frame_number, ist->pts);
}

void TCustomFFmpeg::post_process_video_frame(TOutputStream*, AVFrame* picture, int64_t APTS,
                                             int AFrameNumber) {
  bool holds = false;
  // The video hook makes the picture the engine's own only when the hook hands a bitmap back; the
  // frame hook, which changes it in place, always needs it so.
  if (OnOutputVideoHook)
    holds = video_hook_routine(OnOutputVideoHook, FOutputVideoHook.Converter, picture, AFrameNumber,
                               APTS);
  if (OnOutputFrameHook &&
      (av_frame_is_writable(picture) ||
       copy_hook_picture(picture, FOutputPicturePool, FOutputPictureBufSize, OutputAllocError))) {
    TFFPicture copy = PictureOf(picture);
    OnOutputFrameHook(this, &copy, static_cast<AVPixelFormat>(picture->format), AFrameNumber,
                      picture->width, picture->height, APTS);
    // The frame hook may have changed the picture after the bitmap was made.
    holds = false;
  }
  if (FPostHooks || FOutputVideoHook.Previewer)
    post_hook_routine(picture, holds, APTS, AFrameNumber);
}

void TCustomFFmpeg::post_hook_routine(AVFrame* APicture, bool AConverterHoldsPicture, int64_t APTS,
                                      int AFrameNumber) {
  TPostHookContext& ctx = FOutputVideoHook;
  TPostHooks hooks;
  bool changed;
  {
    std::lock_guard lock(FHookLock);
    hooks = FPostHooks;
    changed = FPostHooksChanged;
    FPostHooksChanged = false;
  }
  // Painting and the bitmap event wait for the main thread: no lock is held from here on.
  auto convert = [&] {
    if (AConverterHoldsPicture && !changed)
      return true;
    if (ctx.Converter.PictureToBitmap(APicture->data, APicture->linesize,
                                      static_cast<AVPixelFormat>(APicture->format), APicture->width,
                                      APicture->height))
      return true;
    GlobalLogger()->Log(this, llError, ctx.Converter.LastErrMsg());
    return false;
  };
  TPostHooks dropped = 0;
  const bool bitmap = (hooks & phBitmap) && OnPreviewBitmap;
  if (bitmap || (hooks & phPreview)) {
    ctx.preview_cur_time = av_gettime_relative();
    if (ctx.preview_cur_time - ctx.preview_last_time > FPreviewInterval) {
      if (bitmap) {
        if (convert())
          OnPreviewBitmap(this, ctx.Converter.Bitmap(), AFrameNumber, APTS);
        else
          dropped = phBitmap;
      } else {
        if (!convert()) {
          dropped = phPreview;
        } else {
          if (!ctx.Previewer)
            ctx.Previewer = std::make_unique<TPreviewer>();
          if (!ctx.Previewer->PaintFrame(ctx.Converter.Bitmap(), AFrameNumber, APTS))
            dropped = phPreview;
        }
      }
      ctx.preview_last_time = ctx.preview_cur_time;
    }
  }
  if (dropped) {
    std::lock_guard lock(FHookLock);
    FPostHooks = FPostHooks & ~dropped;
    hooks = FPostHooks;
  }
  if (!(hooks & phPreview))
    ctx.Previewer.reset();
}

// ---- audio preview ----

void TCustomFFmpeg::post_process_audio_frame(TOutputStream* ost, AVFrame* frame) {
  if (FPreviewAudio) {
    if (!FWavePlayer || !FWavePlayer->Opened()) {
      if (!FWavePlayer) {
        FWaveBuffer = std::make_unique<TCircularBuffer>();
        // The fill callback retries on an empty ring; the engine never waits for the device.
        FWaveBuffer->SetWaitForData(false);
        FWaveBuffer->SetWaitForSpace(false);
        FWavePlayer = std::make_unique<TWavePlayer>();
      }
      FWaveBuffer->Reset();
      if (!open_preview_audio(ost->enc_ctx))
        FPreviewAudio = false;
      FWaveCanWrite = 0;
    }
    if (FWavePlayer->Opened()) {
      uint8_t* data = nullptr;
      const int size = convert_preview_audio(frame, &data);
      if (size < 0) {
        FPreviewAudio = false;
        FWavePlayer->Close();
        FWaveBuffer->Reset();
      } else {
        if (FWaveCanWrite == 0 || Frate_emu == 1)
          FWaveBuffer->Write(data, size);
        if (FWavePlayer->Paused() && !FWavePlayer->Resume())
          GlobalLogger()->Log(this, llError, FWavePlayer->LastErrMsg());
      }
    }
  }
  if (!FPreviewAudio && FWavePlayer && FWavePlayer->Opened()) {
    FWavePlayer->Close();
    FWaveBuffer->Reset();
  }
}

bool TCustomFFmpeg::open_preview_audio(const AVCodecContext* AEnc) {
  swr_free(&FAudioParam.swr_ctx);
  FAudioParam.freq = FAudioParam.channels = -1;
  FAudioParam.fmt = AV_SAMPLE_FMT_NONE;
  FAudioParam.channel_layout = 0;

  const int channels = AEnc->ch_layout.nb_channels;
  FDesireAudioParam.freq = AEnc->sample_rate;
  FDesireAudioParam.channels =
      channels == 1 || channels == 2 || channels == 4 || channels == 6 ? channels : 2;
  FDesireAudioParam.fmt = AV_SAMPLE_FMT_S16;
  FDesireAudioParam.channel_layout = 0;

  TFF_AudioSpec desired;
  TFF_AudioSpec obtained;
  desired.freq = FDesireAudioParam.freq;
  desired.format = 0x8010;
  desired.channels = static_cast<uint8_t>(FDesireAudioParam.channels);
  desired.silence = 0;
  desired.samples = 0;
  desired.callback = &TCustomFFmpeg::preview_audio_fill;
  desired.userdata = this;
  if (!FWavePlayer->Open(&desired, &obtained)) {
    GlobalLogger()->Log(this, llError, "WaveOpen() failed: " + FWavePlayer->LastErrMsg());
    return false;
  }
  return true;
}

int TCustomFFmpeg::convert_preview_audio(const AVFrame* AFrame, uint8_t** AOutput) {
  const int channels = AFrame->ch_layout.nb_channels;
  // The frame's layout when it describes its channels, otherwise the default for the count.
  uint64_t layout =
      AFrame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? AFrame->ch_layout.u.mask : 0;
  if (av_popcount64(layout) != channels) {
    AVChannelLayout defaults{};
    av_channel_layout_default(&defaults, channels);
    layout = defaults.order == AV_CHANNEL_ORDER_NATIVE ? defaults.u.mask : 0;
  }
  const auto format = static_cast<AVSampleFormat>(AFrame->format);
  if (layout != FAudioParam.channel_layout || channels != FAudioParam.channels ||
      AFrame->sample_rate != FAudioParam.freq || format != FAudioParam.fmt) {
    swr_free(&FAudioParam.swr_ctx);
    FAudioParam.channel_layout = layout;
    FAudioParam.channels = channels;
    FAudioParam.freq = AFrame->sample_rate;
    FAudioParam.fmt = format;
  }
  if (FDesireAudioParam.channel_layout == 0) {
    AVChannelLayout defaults{};
    av_channel_layout_default(&defaults, FDesireAudioParam.channels);
    FDesireAudioParam.channel_layout =
        defaults.order == AV_CHANNEL_ORDER_NATIVE ? defaults.u.mask : 0;
  }

  const int bytesPerSample = av_get_bytes_per_sample(FDesireAudioParam.fmt);
  const int frameBytes = FDesireAudioParam.channels * bytesPerSample;
  if (FAudioParam.channel_layout == FDesireAudioParam.channel_layout &&
      FAudioParam.channels == FDesireAudioParam.channels &&
      FAudioParam.freq == FDesireAudioParam.freq && FAudioParam.fmt == FDesireAudioParam.fmt) {
    // The samples only, not the padding the line size may include.
    *AOutput = AFrame->data[0];
    return AFrame->nb_samples * frameBytes;
  }

  if (!FAudioParam.swr_ctx) {
    AVChannelLayout in = LayoutOf(FAudioParam.channel_layout, FAudioParam.channels);
    AVChannelLayout out = LayoutOf(FDesireAudioParam.channel_layout, FDesireAudioParam.channels);
    if (swr_alloc_set_opts2(&FAudioParam.swr_ctx, &out, FDesireAudioParam.fmt,
                            FDesireAudioParam.freq, &in, FAudioParam.fmt, FAudioParam.freq, 0,
                            nullptr) < 0)
      swr_free(&FAudioParam.swr_ctx);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (FAudioParam.swr_ctx && swr_init(FAudioParam.swr_ctx) < 0) {
      GlobalLogger()->Log(this, llFatal, "swr_init() failed");
      swr_free(&FAudioParam.swr_ctx);
    }
    if (!FAudioParam.swr_ctx) {
      GlobalLogger()->Log(
          this, llError, "Can not resample %d Hz %s %d channels to %d Hz %s %d channels",
          FAudioParam.freq, av_get_sample_fmt_name(FAudioParam.fmt), FAudioParam.channels,
          FDesireAudioParam.freq, av_get_sample_fmt_name(FDesireAudioParam.fmt),
          FDesireAudioParam.channels);
      return -1;
    }
    GlobalLogger()->Log(this, llInfo, "need resample %d Hz %s %d channels to %d Hz %s %d channels",
                        FAudioParam.freq, av_get_sample_fmt_name(FAudioParam.fmt),
                        FAudioParam.channels, FDesireAudioParam.freq,
                        av_get_sample_fmt_name(FDesireAudioParam.fmt), FDesireAudioParam.channels);
  }

  const int capacity =
      static_cast<int>(int64_t{AFrame->nb_samples} * FDesireAudioParam.freq / FAudioParam.freq) +
      256;
  av_fast_malloc(&FResampledBuffer, &FResampledSize, static_cast<size_t>(capacity) * frameBytes);
  if (!FResampledBuffer) {
    GlobalLogger()->Log(this, llError, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  uint8_t* out = FResampledBuffer;
  const int converted =
      swr_convert(FAudioParam.swr_ctx, &out, capacity,
                  const_cast<const uint8_t**>(AFrame->extended_data), AFrame->nb_samples);
  if (converted < 0) {
    GlobalLogger()->Log(this, llError, GetErrorText("swr_convert() failed", converted));
    return converted;
  }
  if (converted == capacity) {
    GlobalLogger()->Log(this, llError, "warning: audio buffer is probably too small");
    swr_init(FAudioParam.swr_ctx);
  }
  *AOutput = FResampledBuffer;
  return converted * frameBytes;
}

void TCustomFFmpeg::preview_audio_fill(void* AUserData, uint8_t* AStream, int ALen) {
  auto* self = static_cast<TCustomFFmpeg*>(AUserData);
  TCircularBuffer& ring = *self->FWaveBuffer;
  int done = 0;
  while (done < ALen) {
    if (self->FTerminated || self->FFinished || self->FBroken || !self->FPreviewAudio) {
      std::memset(AStream + done, 0, static_cast<size_t>(ALen - done));
      break;
    }
    const int got = ring.Read(AStream + done, ALen - done);
    if (got < 0) { // writing has ended, or the ring is shut
      std::memset(AStream + done, 0, static_cast<size_t>(ALen - done));
      break;
    }
    if (got == 0) {
      self->FWaveCanWrite = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    done += got;
  }
  // More than 8192 bytes behind: the engine stops adding; that long for 8 buffers: the backlog
  // goes.
  if (++self->FWaveCanWrite >= 8) {
    ring.Discard(static_cast<int>(ring.DataSize()));
    self->FWaveCanWrite = 0;
  } else if (ring.DataSize() < 8192) {
    self->FWaveCanWrite = 0;
  }
}

void TCustomFFmpeg::close_preview_audio(bool AEndOfConversion) {
  if (!FWavePlayer)
    return;
  if (AEndOfConversion)
    FWaveBuffer->EndWriting();
  FWavePlayer->Close();
  FWaveBuffer->Reset();
  swr_free(&FAudioParam.swr_ctx);
  av_freep(&FResampledBuffer);
  FResampledSize = 0;
}
