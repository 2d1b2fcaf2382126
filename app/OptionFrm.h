#pragma once

// The output settings dialog: shows what a source holds, lets the user pick a clip, and turns
// the choices into the input and output records of a task. Main thread only.

#include "FFEncode.h"

#include <QDialog>
#include <utility>

class TVAVavuvur;

class TfrmOption : public QDialog {
  Q_OBJECT

public:
  explicit TfrmOption(QWidget* AParent = nullptr);
  ~TfrmOption() override;

  // Takes over the decoder the main window opened on the source; the same file again keeps the
  // clip, a new one resets it. The dialog does not own the decoder.
  void SetDecoder(TVAVavuvur* ADecoder);

  // Plain functions of the controls and the state: reading them changes nothing.
  TInputOptions InputOptions() const;
  TOutputOptions OutputOptions() const;

  // Several sources at once: with ACount > 0 the dialog offers "应用到其余 %d 个文件".
  void SetRemainingCount(int ACount);
  bool ApplyToRest() const;
  // The current choices (the clip excluded) for another source opened in ADecoder; the
  // dialog's own state and controls are left as they were.
  std::pair<TInputOptions, TOutputOptions> OptionsFor(TVAVavuvur* ADecoder);
};
