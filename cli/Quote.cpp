/*
 * Quotes each argument with QuoteArgument and joins them with single blanks.
 */
#include "Quote.h"

std::string JoinArguments(const std::vector<std::string>& AArgs) {
  std::string out;
  for (const std::string& arg : AArgs) {
    if (!out.empty())
      out += ' ';
    out += QuoteArgument(arg);
  }
  return out;
}
