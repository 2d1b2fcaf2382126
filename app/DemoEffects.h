// The demonstration effects the converter draws in the encoder's hooks: a caption on the decoded
// pictures, a sequence of drawings and picture changes on the pictures that go to the encoder, and
// the left and right audio channels silenced in turn.
//
// Thread rules: the three hooks run in conversion threads (one hook of a kind at a time across all
// tasks, as the encoder relays them); they touch only the bitmap or frame they are given and their
// own per-task state. Messages go through the Notify function, which the owner makes show them in
// the main thread while the conversion thread waits.
#pragma once

#include "FFEncode.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <set>

class TDemoEffects {
public:
  TDemoEffects();

  // Shows an information message; called from the audio hook's thread.
  std::function<void(const QString& AText)> Notify;

  // Forgets every task's state; call before a batch starts (task objects may be reused).
  void Reset();

  void VideoInputHook(PHookInfo AHookInfo);
  void VideoOutputHook(PHookInfo AHookInfo);
  void AudioOutputHook(TCustomEncoder* AEncoder, int ATaskIndex, int64_t APTS, AVFrame* AFrame,
                       int ASize, int AChannels, AVSampleFormat ASampleFormat);

  // Picture changes on the bitmap's rows; "unsupported pixel format" for formats they cannot
  // walk.
  static void FlipVertically(TBitmap& ABitmap);
  static void MirrorHorizontally(TBitmap& ABitmap);

private:
  // What a canvas font is set to; kept per task from picture to picture.
  struct TFontState {
    QString Family = QStringLiteral("Tahoma");
    int PointSize = 8;
    QColor Colour = Qt::black;
    bool Bold = false;
    bool Underline = false;
  };
  static void DrawText(TBitmap& ABitmap, const TFontState& AFont, int AX, int AY,
                       const QString& AText);

  std::mutex FLock; // the per-task maps: input and output hooks may run at the same time
  std::map<int, TFontState> FInputFonts;
  std::map<int, TFontState> FOutputFonts;
  std::set<const TFFmpeg*> FAudioDone; // tasks whose audio hook has given up
  QImage FIcon;
};
