// Arguments travel to the engine inside option strings; quoting them here keeps every byte as the
// user typed it once the engine's tokenizer cuts the string up again.
#pragma once

#include "FFUtilsParse.h"

#include <string>
#include <string_view>
#include <vector>

// The arguments quoted and joined by blanks; empty for none.
std::string JoinArguments(const std::vector<std::string>& AArgs);
