// Arguments travel to the engine inside option strings; quoting them here keeps every byte as the
// user typed it once the engine's tokenizer cuts the string up again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One argument as a token that SplitOptionString gives back unchanged (a NUL ends it, as it ends
// any C string).
std::string QuoteArgument(std::string_view AArg);
// The arguments quoted and joined by blanks; empty for none.
std::string JoinArguments(const std::vector<std::string>& AArgs);
