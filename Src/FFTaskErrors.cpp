#include "FFTaskErrors.h"

namespace {

bool IsDigit(char AChar) {
  return AChar >= '0' && AChar <= '9';
}

// "N frames successfully decoded, M decoding errors" with M > 0.
bool ReportsDecodingErrors(std::string_view ALine) {
  static constexpr std::string_view Middle = " frames successfully decoded, ";
  static constexpr std::string_view Tail = " decoding errors";
  for (size_t at = ALine.find(Middle); at != std::string_view::npos;
       at = ALine.find(Middle, at + 1)) {
    if (at == 0 || !IsDigit(ALine[at - 1]))
      continue;
    size_t p = at + Middle.size();
    bool nonZero = false;
    const size_t first = p;
    for (; p < ALine.size() && IsDigit(ALine[p]); ++p)
      nonZero = nonZero || ALine[p] != '0';
    if (p > first && ALine.substr(p, Tail.size()) == Tail)
      return nonZero;
  }
  return false;
}

} // namespace

bool TellsOfTaskErrors(TLogLevel ALevel, std::string_view ALine) {
  if (ALevel >= llPanic && ALevel <= llError)
    return true;
  return ALine.find("ended prematurely") != std::string_view::npos || ReportsDecodingErrors(ALine);
}
