// Texts of the media libraries' error codes.
#pragma once

#include <string>

// The text of a library error code (a negated errno value or one of the libraries' tagged codes):
// "Error number %d occurred" for a code the table does not know. With a prefix: "prefix: text".
std::string GetErrorText(const std::string& APrefix, int ACode);
inline std::string GetErrorText(int ACode) {
  return GetErrorText(std::string(), ACode);
}
