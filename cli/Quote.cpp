#include "Quote.h"

std::string QuoteArgument(std::string_view AArg) {
  if (const size_t nul = AArg.find('\0'); nul != std::string_view::npos)
    AArg = AArg.substr(0, nul);
  // Always quoted: the empty argument needs it, and one rule is easier to trust than two.
  std::string out = "\"";
  size_t slashes = 0;
  for (const char c : AArg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // Backslashes in front of a quote are halved by the tokenizer, and the quote needs one more.
      out.append(slashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(slashes, '\\');
      out += c;
    }
    slashes = 0;
  }
  // A run at the end stands in front of the closing quote.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string JoinArguments(const std::vector<std::string>& AArgs) {
  std::string out;
  for (const std::string& arg : AArgs) {
    if (!out.empty())
      out += ' ';
    out += QuoteArgument(arg);
  }
  return out;
}
