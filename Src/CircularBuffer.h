// A thread-safe byte ring between one writer and one reader, with optional blocking on both sides
// and automatic growth. The audio preview writes converted samples into it from the conversion
// thread; the wave player's buffer thread reads them out.
#pragma once

#include "Platform/Threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Thread rules: one writer thread and one reader thread at a time; every other member may be called
// from any thread. Positions and counters change only under the lock; a waiting reader or writer
// waits on a condition of that lock.
class TCircularBuffer {
public:
  static constexpr int DefaultCapacity = 1048576;
  static constexpr int CapacityStep = 8192;

  explicit TCircularBuffer(int ACapacity = DefaultCapacity);
  ~TCircularBuffer();
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  // Sets the capacity, then Reset.
  void InitBuffer(int ANewCapacity);
  // Terminate, then release the storage (capacity 0).
  void FreeBuffer();
  void Reset();
  // The writer has finished: readers drain what is held, then get -1.
  void EndWriting();
  // Wakes every waiter and returns once none is left inside Read or Write; all reads, writes and
  // discards return -1 until Reset.
  void Terminate();

  bool IsEmpty();
  bool IsFull();
  int64_t DataSize();
  int64_t SpaceSize();

  // Bytes read (at most ACount; never waits once some data is held), 0 when it would have to wait
  // and waiting is off, -1 when terminated, when writing has ended and nothing is left, or when a
  // wait failed.
  int Read(void* ABuffer, int ACount);
  // ACount, or 0 when it does not fit and waiting is off, or -1 (terminated, failed wait).
  int Write(const void* ABuffer, int ACount);
  // Drops up to ACount bytes without counting them as read; -1 when terminated.
  int Discard(int ACount);

  int Capacity();
  // Rounded up to a multiple of 8192; growing keeps the data, shrinking does not.
  void SetCapacity(int AValue);
  bool AutoGrow() const { return FAutoGrow; }
  void SetAutoGrow(bool AValue) { FAutoGrow = AValue; }
  int AutoGrowMax() const { return FAutoGrowMax; }
  void SetAutoGrowMax(int AValue) { FAutoGrowMax = AValue; }
  bool WaitForData() const { return FWaitForData; }
  void SetWaitForData(bool AValue) { FWaitForData = AValue; }
  bool WaitForSpace() const { return FWaitForSpace; }
  void SetWaitForSpace(bool AValue) { FWaitForSpace = AValue; }
  int64_t ReadCount();
  int64_t WriteCount();
  bool EndOfWriting() const { return FEndOfWriting; }
  bool Terminated() const { return FTerminated; }

private:
  int64_t DataSizeLocked() const;
  int64_t SpaceSizeLocked() const;
  void SetCapacityLocked(int AValue);

  // Counts a reader or writer inside Read or Write, for Terminate to wait on (under FLock).
  class TInside {
  public:
    explicit TInside(TCircularBuffer& ARing) : FRing(ARing) { ++FRing.FInside; }
    ~TInside() {
      if (--FRing.FInside == 0)
        FRing.FChanged.notify_all();
    }
    TInside(const TInside&) = delete;
    TInside& operator=(const TInside&) = delete;

  private:
    TCircularBuffer& FRing;
  };

  uint8_t* FMemory = nullptr;
  int FCapacity = 0;
  int FHead = 0;
  int FTail = 0;
  int64_t FWriteCount = 0;
  int64_t FReadCount = 0;
  std::mutex FLock;
  // Data, room, the end of writing or termination came; or the last waiter left.
  std::condition_variable FChanged;
  int FInside = 0;
  std::atomic<bool> FAutoGrow{true};
  std::atomic<int> FAutoGrowMax{16777216};
  std::atomic<bool> FWaitForData{true};
  std::atomic<bool> FWaitForSpace{true};
  std::atomic<bool> FEndOfWriting{false};
  std::atomic<bool> FTerminated{false};
};
