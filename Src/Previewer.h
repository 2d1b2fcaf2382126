// The floating preview window of a task: the engine hands it preview frames from the conversion
// thread, the window itself lives in the main thread. The library knows no window toolkit: the
// front end installs a window maker (Src/Qt does); without one there is no window and PaintFrame
// refuses every frame.
#pragma once

#include "Platform/Bitmap.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A shown preview window; made, used and destroyed in the main thread only.
class TPreviewWindow {
public:
  virtual ~TPreviewWindow() = default;
  virtual void SetCaption(const std::string& ACaption) = 0;
  // Draws the bitmap at the top-left corner of the client area; the window keeps its size.
  virtual void Draw(TBitmap& ABitmap) = 0;
};

// Makes and shows a window whose client area is AWidth x AHeight; AOnClose runs in the main thread
// when the user closes it (the window is then hidden, not destroyed).
using TPreviewWindowMaker = std::function<std::unique_ptr<TPreviewWindow>(
    int AWidth, int AHeight, std::function<void()> AOnClose)>;

// Main thread; an empty maker uninstalls.
void SetPreviewWindowMaker(TPreviewWindowMaker AMaker);
bool HasPreviewWindowMaker();

// Thread rules: PaintFrame is called from one conversion thread; the window work runs in the main
// thread through CallInMainThread and the caller waits for it. The destructor may run in any thread
// (it frees the window in the main thread).
class TPreviewer {
public:
  TPreviewer() = default;
  ~TPreviewer();
  TPreviewer(const TPreviewer&) = delete;
  TPreviewer& operator=(const TPreviewer&) = delete;

  // False once the user has closed the window, or when there is no window maker (the frame is then
  // ignored); true otherwise.
  bool PaintFrame(TBitmap* ABitmap, int AFrameNumber, int64_t APTS);
  bool Closed() const { return FClosed; }

private:
  void Paint();

  std::unique_ptr<TPreviewWindow> FForm;
  std::atomic<bool> FClosed{false};
  TBitmap* FBitmap = nullptr;
  int FFrameNumber = 0;
  int64_t FPTS = 0;
};
