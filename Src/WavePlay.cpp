/*
 * Plays PCM audio through a non-blocking ALSA device, with a fill callback driven by a dedicated
 * thread. Open completes the requested format, sets the hardware and software parameters so the
 * stream never starts by itself, and primes it with silence. Resume starts the stream and wakes
 * TQueueThread, whose loop calls Refill. Refill measures free room and pacing under FDeviceLock,
 * drops the lock while the callback fills a buffer, then takes it again to write. A write error
 * closes the device.
 */
#include "WavePlay.h"

#include "FFLog.h"
#include "Platform/SysUtils.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

namespace {

std::mutex GDeviceNameLock;
// Read and written only under GDeviceNameLock; WavePlayerDevice returns a copy, so a rename during
// Open cannot change the string it is using.
std::string GDeviceName = "default";

// ALSA writes its own complaints to stderr; they go to the log instead.
void AlsaErrorHandler(const char* AFile, int ALine, const char* AFunction, int, const char* AFormat,
                      ...) {
  char text[512];
  va_list args;
  va_start(args, AFormat);
  // Longer messages are cut to 511 characters plus the terminator.
  std::vsnprintf(text, sizeof(text), AFormat, args);
  va_end(args);
  GlobalLogger()->Log(nullptr, llDebug, "ALSA %s:%d (%s) %s", AFile, ALine, AFunction, text);
}

void InstallAlsaErrorHandler() {
  static std::once_flag once;
  // ALSA's error handler is process-wide, so it is set once however many players are made.
  std::call_once(once, [] { snd_lib_error_set_handler(AlsaErrorHandler); });
}

using TClock = std::chrono::steady_clock;

} // namespace

std::string WavePlayerDevice() {
  std::lock_guard lock(GDeviceNameLock);
  return GDeviceName;
}

void SetWavePlayerDevice(const std::string& AName) {
  std::lock_guard lock(GDeviceNameLock);
  GDeviceName = AName;
}

struct TWavePlayer::TDevice {
  snd_pcm_t* pcm = nullptr;
  unsigned rate = 0;
  int frameBytes = 1;
  snd_pcm_uframes_t bufferFrames = 0;
  bool canPause = false;
  // What has been handed over, and an estimate of what has been played: anchored to the device
  // whenever it reports queued data, and to the clock otherwise, so that a device that swallows
  // everything at once (the null device) is still fed in real time.
  int64_t written = 0;
  int64_t playedAtAnchor = 0;
  TClock::time_point anchor;

  ~TDevice() {
    if (pcm) {
      // Drop discards queued frames instead of draining them, so destroying the device stops the
      // sound at once.
      snd_pcm_drop(pcm);
      snd_pcm_close(pcm);
    }
  }
  void Anchor(int64_t APlayed) {
    playedAtAnchor = APlayed;
    anchor = TClock::now();
  }
  int64_t Played() const {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - anchor).count();
    // Extrapolates from the anchor: at 44100 Hz, 50000 us after it adds 44100*50000/1000000 = 2205
    // frames.
    return playedAtAnchor + us * rate / 1000000;
  }
};

// ---- the buffer thread ----

TQueueThread::TQueueThread(TWavePlayer* AOwner) : FOwner(AOwner) {
  SetPriority(tpTimeCritical);
}

TQueueThread::~TQueueThread() {
  Terminate();
  // Wakes a thread that is waiting on FQueueSignal, so it sees Terminated now instead of after its
  // timeout.
  Queue();
  // Before the event goes: the thread may be waiting on it.
  if (Started())
    WaitFor();
}

void TQueueThread::Execute() {
  while (!Terminated()) {
    // 0 means a buffer was just written, so the loop checks for room again without waiting.
    const int waitMs = FOwner->Refill();
    if (waitMs > 0)
      FQueueSignal.WaitFor(static_cast<uint32_t>(waitMs));
  }
}

// ---- the player ----

TWavePlayer::TWavePlayer() {
  InstallAlsaErrorHandler();
  FQueueThread = std::make_unique<TQueueThread>(this);
  FQueueThread->Start();
}

TWavePlayer::~TWavePlayer() {
  Close();
  FQueueThread.reset(); // terminates, wakes and waits for the thread
}

bool TWavePlayer::Open(TFF_AudioSpec* ADesired, TFF_AudioSpec* AObtained) {
  // A device that is already open is closed first, so a second Open reopens.
  Close();
  TFF_AudioSpec& desired = *ADesired;
  if (desired.freq == 0)
    desired.freq = 22050;
  if (desired.format == 0)
    desired.format = 0x8010;
  if (desired.channels == 0)
    desired.channels = 2;
  const int channels = desired.channels;
  if (channels != 1 && channels != 2 && channels != 4 && channels != 6) {
    FLastErrMsg = Format("%d", channels) + " channels not support.";
    return false;
  }
  if (desired.samples == 0) {
    // About 46 ms per buffer, as a power of two.
    const int64_t wanted = int64_t{desired.freq / 1000} * 46;
    int64_t samples = 1;
    // Smallest power of two not below freq/1000*46, capped at 32768 so it fits in uint16_t: 22050
    // gives 22*46 = 1012, so 1024; 44100 gives 2024, so 2048.
    while (samples < wanted && samples < 32768)
      samples <<= 1;
    desired.samples = static_cast<uint16_t>(samples);
  }
  desired.silence = 0;
  // (format >> 3) & 31 turns the bit count in the low byte into bytes per sample: 0x8010 gives 16
  // >> 3 = 2, so 2 channels of 1024 samples make 4096 bytes.
  desired.size = static_cast<uint32_t>(channels * ((desired.format >> 3) & 31) * desired.samples);
  if (AObtained)
    *AObtained = desired;

  // Only the low byte, the bits per sample, chooses the ALSA sample format.
  const int bits = desired.format & 0xFF;
  snd_pcm_format_t format;
  switch (bits) {
  case 8:
    format = SND_PCM_FORMAT_U8;
    break;
  case 16:
    format = SND_PCM_FORMAT_S16_LE;
    break;
  case 24:
    format = SND_PCM_FORMAT_S24_3LE;
    break;
  case 32:
    format = SND_PCM_FORMAT_S32_LE;
    break;
  default:
    FLastErrMsg = snd_strerror(-EINVAL);
    return false;
  }
  // Bytes per frame: 2 channels of 16 bits give 4. bufSize is the buffer size in whole frames.
  int blockAlign = channels * bits / 8;
  if (blockAlign == 0)
    blockAlign = 1;
  const uint32_t bufSize =
      desired.size / static_cast<uint32_t>(blockAlign) * static_cast<uint32_t>(blockAlign);

  auto device = std::make_unique<TDevice>();
  device->rate = static_cast<unsigned>(desired.freq);
  device->frameBytes = blockAlign;
  // Non-blocking: a write never waits for the device, the buffer thread waits for room instead.
  int err = snd_pcm_open(&device->pcm, WavePlayerDevice().c_str(), SND_PCM_STREAM_PLAYBACK,
                         SND_PCM_NONBLOCK);
  if (err < 0) {
    // Cleared so the TDevice destructor does not drop or close a handle that was never opened.
    device->pcm = nullptr;
    FLastErrMsg = err == -ENOENT || err == -ENODEV ? "No wave audio playing devices found."
                                                   : snd_strerror(err);
    return false;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_sw_params_alloca(&sw);
  // One period is one device buffer in frames (4096 bytes / 4 = 1024). ALSA may adjust both the
  // period size and the count of 4 to the nearest values it supports.
  snd_pcm_uframes_t period = bufSize / static_cast<uint32_t>(blockAlign);
  unsigned periods = 4;
  if ((err = snd_pcm_hw_params_any(device->pcm, hw)) < 0 ||
      (err = snd_pcm_hw_params_set_access(device->pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(device->pcm, hw, format)) < 0 ||
      (err = snd_pcm_hw_params_set_channels(device->pcm, hw, static_cast<unsigned>(channels))) <
          0 ||
      (err = snd_pcm_hw_params_set_rate(device->pcm, hw, device->rate, 0)) < 0 ||
      (err = snd_pcm_hw_params_set_period_size_near(device->pcm, hw, &period, nullptr)) < 0 ||
      (err = snd_pcm_hw_params_set_periods_near(device->pcm, hw, &periods, nullptr)) < 0 ||
      (err = snd_pcm_hw_params(device->pcm, hw)) < 0) {
    FLastErrMsg = snd_strerror(err);
    // Returning here destroys the device, which closes the PCM; FDevice is still empty from the
    // Close above.
    return false;
  }
  device->canPause = snd_pcm_hw_params_can_pause(hw) == 1;
  // The buffer size ALSA actually granted; Refill and Resume measure queued frames against it.
  snd_pcm_hw_params_get_buffer_size(hw, &device->bufferFrames);
  // Opened paused: the device does not start by itself however full it gets.
  if ((err = snd_pcm_sw_params_current(device->pcm, sw)) < 0 ||
      (err = snd_pcm_sw_params_set_start_threshold(device->pcm, sw, device->bufferFrames + 1)) <
          0 ||
      (err = snd_pcm_sw_params_set_avail_min(device->pcm, sw, period)) < 0 ||
      (err = snd_pcm_sw_params(device->pcm, sw)) < 0 || (err = snd_pcm_prepare(device->pcm)) < 0) {
    FLastErrMsg = snd_strerror(err);
    return false;
  }

  // The new device and its settings are published together under the lock the buffer thread reads
  // them with.
  std::lock_guard lock(FDeviceLock);
  FReadBuffer = desired.callback;
  FUserData = desired.userdata;
  FWaveBufSize = bufSize;
  FSilence.assign(bufSize, 0);
  FDevice = std::move(device);
  FOpened = true;
  FPaused = true;
  FBuffersWritten = 0;
  // On failure WriteBufferLocked has already closed the device and set FLastErrMsg.
  if (!WriteSilenceLocked())
    return false;
  // The thread finds the player paused and goes back to 100 ms waits until Resume wakes it.
  FQueueThread->Queue();
  return true;
}

bool TWavePlayer::WriteSilenceLocked() {
  for (int i = 0; i < 4 && FDevice; ++i) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(FDevice->pcm);
    if (avail >= 0 &&
        static_cast<uint32_t>(avail) * static_cast<uint32_t>(FDevice->frameBytes) < FWaveBufSize)
      break;
    if (!WriteBufferLocked(FSilence.data()))
      return false;
  }
  return FDevice != nullptr;
}

bool TWavePlayer::WriteBufferLocked(const uint8_t* ABuffer) {
  if (!FDevice)
    return false;
  const snd_pcm_uframes_t frames = FWaveBufSize / static_cast<uint32_t>(FDevice->frameBytes);
  // On the non-blocking device this may write fewer frames than asked, or return -EAGAIN when the
  // device is full. -EAGAIN is not treated as an error, but the buffer is not counted.
  snd_pcm_sframes_t done = snd_pcm_writei(FDevice->pcm, ABuffer, frames);
  if (done == -EPIPE || done == -ESTRPIPE) {
    // An underrun (or a suspend): prepare again and start over with this buffer.
    if (snd_pcm_recover(FDevice->pcm, static_cast<int>(done), 1) == 0)
      done = snd_pcm_writei(FDevice->pcm, ABuffer, frames);
  }
  if (done < 0 && done != -EAGAIN) {
    FLastErrMsg = snd_strerror(static_cast<int>(done));
    CloseLocked();
    return false;
  }
  if (done > 0) {
    FDevice->written += done;
    ++FBuffersWritten;
  }
  // A device stopped by an underrun while playing starts again.
  if (!FPaused && snd_pcm_state(FDevice->pcm) == SND_PCM_STATE_PREPARED)
    snd_pcm_start(FDevice->pcm);
  return true;
}

int TWavePlayer::Refill() {
  TFF_AudioSpecCallback callback = nullptr;
  void* userData = nullptr;
  uint32_t size = 0;
  {
    std::lock_guard lock(FDeviceLock);
    if (!FDevice || FPaused)
      return 100;
    TDevice& d = *FDevice;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(d.pcm);
    if (avail < 0) {
      // A negative value reports an xrun or a suspend. If recovery fails, the device is closed.
      if (snd_pcm_recover(d.pcm, static_cast<int>(avail), 1) < 0) {
        FLastErrMsg = snd_strerror(static_cast<int>(avail));
        CloseLocked();
        return 100;
      }
      avail = snd_pcm_avail_update(d.pcm);
      if (avail < 0)
        return 10;
    }
    const int64_t frames = FWaveBufSize / static_cast<uint32_t>(d.frameBytes);
    if (avail < frames)
      return static_cast<int>((frames - avail) * 1000 / d.rate) + 1;
    const int64_t queued = static_cast<int64_t>(d.bufferFrames) - avail;
    if (queued > 0)
      d.Anchor(d.written - queued);
    // How far this buffer would run past one full device buffer of real time. With bufferFrames
    // 4096, frames 1024, written 8192 and 4000 played: 8192-4000-4096+1024 = 1120, so the thread
    // waits 1120000/44100 = 25, plus 1, giving 26 ms.
    const int64_t ahead = d.written - d.Played() - static_cast<int64_t>(d.bufferFrames) + frames;
    if (ahead > 0)
      return static_cast<int>(ahead * 1000 / d.rate) + 1;
    callback = FReadBuffer;
    userData = FUserData;
    size = FWaveBufSize;
  }
  // The callback may take its time (it waits for data); the device is not held meanwhile.
  if (FFillBuffer.size() != size)
    FFillBuffer.assign(size, 0);
  else
    std::memset(FFillBuffer.data(), 0, size);
  if (callback)
    callback(userData, FFillBuffer.data(), static_cast<int>(size));
  // Taken again for the write; FPaused and FWaveBufSize may have changed while the callback ran.
  std::lock_guard lock(FDeviceLock);
  // Closed, reopened with another size, or paused meanwhile: the buffer is dropped.
  if (FDevice && !FPaused && size == FWaveBufSize)
    WriteBufferLocked(FFillBuffer.data());
  return 0;
}

void TWavePlayer::CloseLocked() {
  // Resetting FDevice runs the TDevice destructor, which drops and closes the PCM.
  FDevice.reset();
  FOpened = false;
}

void TWavePlayer::Close() {
  std::lock_guard lock(FDeviceLock);
  CloseLocked();
}

bool TWavePlayer::Pause() {
  std::lock_guard lock(FDeviceLock);
  // Closed or already paused counts as success.
  if (!FDevice || FPaused)
    return true;
  int err = 0;
  // Only a running stream needs stopping; a prepared stream that was never started is just marked
  // paused.
  if (snd_pcm_state(FDevice->pcm) == SND_PCM_STATE_RUNNING) {
    if (FDevice->canPause) {
      err = snd_pcm_pause(FDevice->pcm, 1);
    } else {
      // No hardware pause: drop what is queued and queue silence again, as at Open.
      err = snd_pcm_drop(FDevice->pcm);
      if (err >= 0)
        err = snd_pcm_prepare(FDevice->pcm);
      if (err >= 0) {
        FPaused = true;
        return WriteSilenceLocked();
      }
    }
  }
  if (err < 0) {
    FLastErrMsg = snd_strerror(err);
    return false;
  }
  FPaused = true;
  return true;
}

bool TWavePlayer::Resume() {
  std::lock_guard lock(FDeviceLock);
  if (!FDevice || !FPaused)
    return true;
  TDevice& d = *FDevice;
  int err = 0;
  switch (snd_pcm_state(d.pcm)) {
  case SND_PCM_STATE_PAUSED:
    err = snd_pcm_pause(d.pcm, 0);
    break;
  case SND_PCM_STATE_PREPARED:
    err = snd_pcm_start(d.pcm);
    break;
  case SND_PCM_STATE_RUNNING:
    break;
  default:
    // Any other state, such as after an xrun: prepare, prime with silence, then start.
    err = snd_pcm_prepare(d.pcm);
    if (err >= 0) {
      if (!WriteSilenceLocked())
        return false; // closed; LastErrMsg says why
      err = snd_pcm_start(d.pcm);
    }
    break;
  }
  if (err < 0) {
    FLastErrMsg = snd_strerror(err);
    return false;
  }
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(d.pcm);
  // Re-anchors the played estimate at the moment of resuming, as written minus queued. A negative
  // avail counts as a full device buffer: with written 4096, bufferFrames 4096 and avail 0, played
  // is 0.
  d.Anchor(d.written -
           (static_cast<int64_t>(d.bufferFrames) - std::max<snd_pcm_sframes_t>(avail, 0)));
  FPaused = false;
  // Wakes the thread so it stops its 100 ms paused wait.
  FQueueThread->Queue();
  return true;
}
