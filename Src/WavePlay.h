// A small pull-model audio output on an ALSA PCM device: four device periods, refilled by a
// high-priority buffer thread through a fill callback.
#pragma once

#include "Platform/Threads.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Fills ALen bytes at AStream; runs in the player's buffer thread.
using TFF_AudioSpecCallback = void (*)(void* AUserData, uint8_t* AStream, int ALen);

// An audio format request and answer.
struct TFF_AudioSpec {
  int32_t freq = 0;     // samples per second; 0 asks for 22050
  uint16_t format = 0;  // low byte: bits per sample; 0x8010 signed 16-bit little-endian (0 asks)
  uint8_t channels = 0; // 1, 2, 4 or 6; 0 asks for 2
  uint8_t silence = 0;  // value of a silent byte
  uint16_t samples = 0; // sample frames per device buffer; 0 asks for the default
  uint16_t padding = 0; // unused
  uint32_t size = 0;    // bytes per device buffer, computed by Open
  TFF_AudioSpecCallback callback = nullptr;
  void* userdata = nullptr;
};

// The PCM device every player opens ("default" unless a program names another; the tests use
// ALSA's "null" device). Any thread; takes effect at the next Open.
std::string WavePlayerDevice();
void SetWavePlayerDevice(const std::string& AName);

class TWavePlayer;

// The buffer thread: waits until the device has room for a period, pulls it through the fill
// callback and writes it.
class TQueueThread : public TThread {
public:
  explicit TQueueThread(TWavePlayer* AOwner);
  ~TQueueThread() override;
  // Wakes the thread (the device state changed).
  void Queue() { FQueueSignal.SetEvent(); }

protected:
  void Execute() override;

private:
  TWavePlayer* FOwner;
  TEvent FQueueSignal{false, false};
};

// Thread rules: Open, Close, Pause and Resume come from one controlling thread (the conversion
// thread); the fill callback runs in the buffer thread. Opened and Paused may be read anywhere.
class TWavePlayer {
public:
  TWavePlayer();
  ~TWavePlayer();
  TWavePlayer(const TWavePlayer&) = delete;
  TWavePlayer& operator=(const TWavePlayer&) = delete;

  // Opens the device paused with four silent periods queued; ADesired is completed in place and
  // copied to AObtained. False with LastErrMsg on failure.
  bool Open(TFF_AudioSpec* ADesired, TFF_AudioSpec* AObtained);
  void Close();
  bool Pause();
  bool Resume();

  bool Opened() const { return FOpened; }
  bool Paused() const { return FPaused; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  // Bytes per device buffer of the open device.
  uint32_t WaveBufSize() const { return FWaveBufSize; }
  // Device buffers handed over since Open (the four silent ones included).
  int64_t BuffersWritten() const { return FBuffersWritten; }

private:
  friend class TQueueThread;
  struct TDevice;

  // Queues silent periods up to the device's buffer size (at most four); false on a device error.
  bool WriteSilenceLocked();
  // Hands one device buffer over; a device error closes the device.
  bool WriteBufferLocked(const uint8_t* ABuffer);
  // One refill when the device has room. Returns how long the thread may wait (ms), 0 after a
  // refill.
  int Refill();
  void CloseLocked();

  std::unique_ptr<TQueueThread> FQueueThread;
  std::atomic<bool> FPaused{false};
  TFF_AudioSpecCallback FReadBuffer = nullptr;
  void* FUserData = nullptr;
  std::string FLastErrMsg;
  std::mutex FDeviceLock;
  std::unique_ptr<TDevice> FDevice; // the open PCM, under FDeviceLock
  std::atomic<bool> FOpened{false};
  std::vector<uint8_t> FSilence;    // one silent device buffer, under FDeviceLock
  std::vector<uint8_t> FFillBuffer; // the buffer thread's own
  std::atomic<uint32_t> FWaveBufSize{0};
  std::atomic<int64_t> FBuffersWritten{0};
};
