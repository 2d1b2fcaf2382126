/*
 * Flattens multi-line messages and builds the one-line summary of a task's error record.
 */
#include "FFTaskErrors.h"

std::string OneLine(std::string_view AText) {
  std::string line;
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\r' || c == '\n') {
      while (i + 1 < AText.size() && (AText[i + 1] == '\r' || AText[i + 1] == '\n'))
        ++i;
      // A run of CR and LF counts once: "a\r\n\r\nb\r\n" gives "a; b", and a trailing run adds
      // nothing because no character follows it.
      if (i + 1 < AText.size())
        line += "; ";
      continue;
    }
    line += c;
  }
  return line;
}

std::string TTaskErrors::Summary() const {
  std::string text;
  auto add = [&text](const std::string& APart) {
    if (!text.empty())
      text += "; ";
    text += APart;
  };
  if (!FirstError.empty())
    add(FirstErrorSource.empty() ? FirstError : FirstErrorSource + ": " + FirstError);
  // A single message is already told by FirstError, so the count shows only from two on.
  if (ErrorMessages > 1)
    add(std::to_string(ErrorMessages) + " error messages");
  if (DecodeErrors > 0)
    add(std::to_string(DecodeErrors) +
        (DecodeErrors == 1 ? " decoding error" : " decoding errors"));
  if (InputEndedEarly)
    add("an input ended before its stated end");
  return text;
}
