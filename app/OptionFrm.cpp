#include "OptionFrm.h"

#include "FFDecode.h"

TfrmOption::TfrmOption(QWidget* AParent) : QDialog(AParent) {
  setWindowTitle(QStringLiteral("输出设置"));
}

TfrmOption::~TfrmOption() = default;

void TfrmOption::SetDecoder(TVAVavuvur*) {}

TInputOptions TfrmOption::InputOptions() const {
  return {};
}

TOutputOptions TfrmOption::OutputOptions() const {
  return {};
}

void TfrmOption::SetRemainingCount(int) {}

bool TfrmOption::ApplyToRest() const {
  return false;
}

std::pair<TInputOptions, TOutputOptions> TfrmOption::OptionsFor(TVAVavuvur*) {
  return {};
}
