/*
 * Implements a byte ring guarded by one mutex and one condition variable: Write copies in at the
 * tail and Read copies out at the head, and each splits its copy in two where it wraps past the
 * end of the storage. Every change of state notifies all waiters, so a blocked reader, writer or
 * Terminate rechecks its own condition. One byte always stays unused, so equal head and tail means
 * empty. Terminate relies on the TInside guard in Read and Write to know when no caller is still
 * inside.
 */
#include "CircularBuffer.h"

#include "Platform/SysUtils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

TCircularBuffer::TCircularBuffer(int ACapacity) {
  std::lock_guard lock(FLock);
  // SetCapacityLocked expects FLock to be held, so the constructor takes it too; the capacity is
  // rounded up to a multiple of CapacityStep.
  SetCapacityLocked(ACapacity);
}

TCircularBuffer::~TCircularBuffer() {
  FreeBuffer();
}

void TCircularBuffer::InitBuffer(int ANewCapacity) {
  // Reset after the resize also clears a terminated flag left by an earlier FreeBuffer.
  SetCapacity(ANewCapacity);
  Reset();
}

void TCircularBuffer::FreeBuffer() {
  // Terminate comes first, so no reader or writer is still copying when SetCapacity(0) releases
  // the storage.
  Terminate();
  SetCapacity(0);
}

void TCircularBuffer::Reset() {
  std::lock_guard lock(FLock);
  FHead = FTail = 0;
  FWriteCount = FReadCount = 0;
  FEndOfWriting = false;
  FTerminated = false;
  FChanged.notify_all();
}

void TCircularBuffer::EndWriting() {
  std::lock_guard lock(FLock);
  FEndOfWriting = true;
  FChanged.notify_all();
}

void TCircularBuffer::Terminate() {
  std::unique_lock lock(FLock);
  FTerminated = true;
  FChanged.notify_all();
  // The ring may be freed once this returns: the waiters must have left it.
  FChanged.wait(lock, [this] { return FInside == 0; });
}

// Capacity 0 (after FreeBuffer) holds nothing and has no room.
int64_t TCircularBuffer::DataSizeLocked() const {
  // Example: capacity 8192, head 8000 and tail 100 give (8192 + 100 - 8000) % 8192 = 292 bytes
  // held across the wrap.
  return FCapacity ? (FCapacity + FTail - FHead) % FCapacity : 0;
}

int64_t TCircularBuffer::SpaceSizeLocked() const {
  // This is one less than the unused bytes, so a full ring never has head equal to tail; an empty
  // ring of 8192 has 8191 bytes of room.
  return FCapacity ? (FCapacity + FHead - FTail - 1) % FCapacity : 0;
}

bool TCircularBuffer::IsEmpty() {
  std::lock_guard lock(FLock);
  return FHead == FTail;
}

bool TCircularBuffer::IsFull() {
  std::lock_guard lock(FLock);
  return FCapacity && (FTail + 1) % FCapacity == FHead;
}

int64_t TCircularBuffer::DataSize() {
  std::lock_guard lock(FLock);
  return DataSizeLocked();
}

int64_t TCircularBuffer::SpaceSize() {
  std::lock_guard lock(FLock);
  return SpaceSizeLocked();
}

int64_t TCircularBuffer::ReadCount() {
  std::lock_guard lock(FLock);
  return FReadCount;
}

int64_t TCircularBuffer::WriteCount() {
  std::lock_guard lock(FLock);
  return FWriteCount;
}

int TCircularBuffer::Capacity() {
  std::lock_guard lock(FLock);
  return FCapacity;
}

void TCircularBuffer::SetCapacity(int AValue) {
  std::lock_guard lock(FLock);
  SetCapacityLocked(AValue);
}

void TCircularBuffer::SetCapacityLocked(int AValue) {
  FF_ASSERT(AValue >= 0, "negative ring capacity");
  if (AValue > 0)
    AValue = (AValue + CapacityStep - 1) / CapacityStep * CapacityStep;
  if (AValue == FCapacity)
    return;
  if (AValue == 0) {
    std::free(FMemory);
    FMemory = nullptr;
    FCapacity = FHead = FTail = 0;
    return;
  }
  auto* memory = static_cast<uint8_t*>(std::realloc(FMemory, static_cast<size_t>(AValue)));
  if (!memory)
    throw std::bad_alloc();
  FMemory = memory;
  const int old = FCapacity;
  FCapacity = AValue;
  if (AValue > old && FTail < FHead) {
    // The data wraps around the old end: bring the part before the tail up behind it.
    const int added = AValue - old;
    // A tail at 0 means the data ended exactly at the old end, so it now simply continues into the
    // added space.
    if (FTail == 0) {
      FTail = old;
    } else if (FTail <= added) {
      std::memcpy(FMemory + old, FMemory, static_cast<size_t>(FTail));
      FTail += old;
    } else {
      // Example: old 16384, added 8192, tail 10000; the first 8192 wrapped bytes fill the added
      // space, the last 1808 move down to 0, and the tail becomes 1808.
      std::memcpy(FMemory + old, FMemory, static_cast<size_t>(added));
      std::memmove(FMemory, FMemory + added, static_cast<size_t>(FTail - added));
      FTail -= added;
    }
    // A wrapped part that exactly fills the added space ends at the new end.
    if (FTail == FCapacity)
      FTail = 0;
  }
  // After a shrink this clamps both positions into the smaller storage; the bytes between them are
  // then not the old data.
  FHead = std::min(FHead, FCapacity - 1);
  FTail = std::min(FTail, FCapacity - 1);
}

int TCircularBuffer::Write(const void* ABuffer, int ACount) {
  std::unique_lock lock(FLock);
  // Non-positive counts return before TInside is created, so they never hold up Terminate.
  if (ACount <= 0)
    return FTerminated ? -1 : 0;
  const TInside inside(*this);
  while (!FTerminated) {
    const int64_t space = SpaceSizeLocked();
    if (space >= ACount)
      break;
    // Write waits only when growing is off or capped and the block is smaller than the ring; a
    // block at least as large as the ring grows it anyway, since it could never fit.
    if ((!FAutoGrow || FCapacity >= FAutoGrowMax) && ACount < FCapacity) {
      if (!FWaitForSpace)
        return 0;
      FChanged.wait(lock);
      continue;
    }
    // Grow by quarters until one step alone covers what is missing.
    int64_t capacity = FCapacity;
    int64_t step = 0;
    do {
      // Example: capacity 8192 with 1000 bytes of room and ACount 3000 is 2000 short; the first
      // step of 2048 already exceeds that, giving 10240, which rounds up to 16384.
      step = capacity > 64 ? capacity / 4 : (capacity < 9 ? 4 : 16);
      capacity += step;
    } while (step <= ACount - space);
    SetCapacityLocked(static_cast<int>(capacity));
    break;
  }
  // Terminate may have arrived during a wait; in that case nothing is copied.
  if (FTerminated)
    return -1;
  const auto* src = static_cast<const uint8_t*>(ABuffer);
  const int first = std::min(ACount, FCapacity - FTail);
  std::memcpy(FMemory + FTail, src, static_cast<size_t>(first));
  if (first < ACount)
    std::memcpy(FMemory, src + first, static_cast<size_t>(ACount - first));
  FTail = (FTail + ACount) % FCapacity;
  FWriteCount += ACount;
  FChanged.notify_all();
  return ACount;
}

int TCircularBuffer::Read(void* ABuffer, int ACount) {
  std::unique_lock lock(FLock);
  const TInside inside(*this);
  // Data already held is returned without waiting, even if it is less than ACount; the end of
  // writing counts only once the ring is drained.
  while (!FTerminated && DataSizeLocked() == 0) {
    if (FEndOfWriting)
      return -1;
    if (!FWaitForData)
      return 0;
    FChanged.wait(lock);
  }
  if (FTerminated)
    return -1;
  // A negative ACount reads 0 bytes and returns 0, not -1.
  const int n = static_cast<int>(std::min<int64_t>(std::max(ACount, 0), DataSizeLocked()));
  auto* dst = static_cast<uint8_t*>(ABuffer);
  const int first = std::min(n, FCapacity - FHead);
  std::memcpy(dst, FMemory + FHead, static_cast<size_t>(first));
  if (first < n)
    std::memcpy(dst + first, FMemory, static_cast<size_t>(n - first));
  if (FCapacity)
    FHead = (FHead + n) % FCapacity;
  FReadCount += n;
  FChanged.notify_all();
  return n;
}

int TCircularBuffer::Discard(int ACount) {
  // Discard is not counted by TInside and never waits.
  if (FTerminated)
    return -1;
  std::lock_guard lock(FLock);
  const int n = static_cast<int>(std::min<int64_t>(std::max(ACount, 0), DataSizeLocked()));
  // Only the head moves; FReadCount is left unchanged.
  if (FCapacity)
    FHead = (FHead + n) % FCapacity;
  FChanged.notify_all();
  return n;
}
