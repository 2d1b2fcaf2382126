/*
 * Bridges a conversion thread and a main-thread window: PaintFrame stores the frame in members and
 * blocks in CallInMainThread, and Paint makes the window on first use through the installed maker,
 * then draws.
 */
#include "Previewer.h"

#include "FFDecode.h"
#include "Platform/MainThread.h"

#include <mutex>

namespace {

std::mutex GMakerLock;
TPreviewWindowMaker GMaker;

TPreviewWindowMaker Maker() {
  std::lock_guard lock(GMakerLock);
  return GMaker;
}

} // namespace

void SetPreviewWindowMaker(TPreviewWindowMaker AMaker) {
  std::lock_guard lock(GMakerLock);
  GMaker = std::move(AMaker);
}

bool HasPreviewWindowMaker() {
  std::lock_guard lock(GMakerLock);
  return static_cast<bool>(GMaker);
}

TPreviewer::~TPreviewer() {
  if (FForm)
    CallInMainThread([this] { FForm.reset(); });
}

bool TPreviewer::PaintFrame(TBitmap* ABitmap, int AFrameNumber, int64_t APTS) {
  if (FClosed)
    return false;
  // A program without windows never has the main thread asked for one.
  if (!FForm && !HasPreviewWindowMaker())
    return false;
  FBitmap = ABitmap;
  FFrameNumber = AFrameNumber;
  FPTS = APTS;
  CallInMainThread([this] { Paint(); });
  // Cleared once the main thread has finished, so no later Paint sees a stale bitmap.
  FBitmap = nullptr;
  return !FClosed;
}

void TPreviewer::Paint() {
  if (FClosed || !FBitmap)
    return;
  if (!FForm) {
    const TPreviewWindowMaker maker = Maker();
    if (!maker) {
      // A maker removed after the check in PaintFrame closes this previewer for good.
      FClosed = true;
      return;
    }
    FForm = maker(FBitmap->Width(), FBitmap->Height(), [this] { FClosed = true; });
    if (!FForm) {
      FClosed = true;
      return;
    }
  }
  FForm->SetCaption(DurationText(FPTS));
  FForm->Draw(*FBitmap);
}
