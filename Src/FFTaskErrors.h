// What went wrong in a task that may still finish: the counts the engine keeps, whatever is logged,
// and the one rule that says a task "finished with errors". The desktop converter's rows and
// ffbatch's results both come from this record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A message as one line: trailing line breaks go, inner runs of them become "; " (engine messages
// may hold CR LF between their parts; a table cell or a record wants one line).
std::string OneLine(std::string_view AText);

struct TTaskErrors {
  // Error-level messages of the task (the engine's own and the libraries' on its behalf), counted
  // at every log level.
  uint32_t ErrorMessages = 0;
  // Packets of the task's inputs that failed to decode.
  uint64_t DecodeErrors = 0;
  // An input ended before the end it states: cut short, or unreadable before it.
  bool InputEndedEarly = false;
  // The first error-level message, one line, and who gave it: the library context's name ("h264",
  // "matroska,webm") or empty for the engine's own.
  std::string FirstError;
  std::string FirstErrorSource;

  // The rule: true when the task did not convert its input cleanly.
  bool Any() const { return ErrorMessages > 0 || DecodeErrors > 0 || InputEndedEarly; }
  // Errors the task has met so far, for a running count.
  uint64_t Count() const { return ErrorMessages + DecodeErrors + (InputEndedEarly ? 1 : 0); }
  // One line for a row or a summary: the first message with its source, then the counts that it
  // does not tell; empty when there is nothing to tell.
  std::string Summary() const;
};
