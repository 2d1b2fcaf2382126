// The option language: cutting option strings into arguments, finding rows of an option table,
// and applying parsed options to their targets.
#pragma once

#include "FFUtils.h"

#include <string>
#include <string_view>
#include <vector>

// Cuts an option string into arguments the way a command line is cut: blanks and tabs separate,
// double quotes group (and are dropped), backslashes escape a double quote (2n backslashes + quote:
// n backslashes and a grouping quote; 2n+1: n backslashes and a literal quote) and are literal
// otherwise. `""` alone is an empty argument. The text ends at the first NUL byte.
std::vector<std::string> SplitOptionString(std::string_view AText);
// One argument as a token that SplitOptionString gives back unchanged (a NUL ends it, as it ends
// any C string).
std::string QuoteArgument(std::string_view AArg);

// The row whose name equals AName up to its first ':' ("c:v" finds "c"), or nullptr.
const TOptionDef* find_option(const std::vector<TOptionDef>& AOptions, std::string_view AName);
// The index of the first token that names AOptName (also as -no<name> of a Boolean, or as a name
// the table does not know), skipping arguments; -1 when there is none. Asserts that every per-file
// row says whether it is for inputs or outputs.
int locate_option(const std::vector<std::string>& AArgs, const std::vector<TOptionDef>& AOptions,
                  const char* AOptName);
// Applies the first -loglevel (or else -v) of the tokens before anything else is parsed.
void parse_loglevel(const std::vector<std::string>& AArgs, const std::vector<TOptionDef>& AOptions);
// Sets the logger's flags and level from "[+-]repeat[+-]level...[+]name|number"; 0 or EINVAL.
int opt_loglevel(const char* AArg);

// Applies a group's occurrences in order to AOptCtx (nullptr for the global group). A non-zero
// AFlags (OPT_INPUT or OPT_OUTPUT) rejects options that do not belong to that kind of file.
int parse_optgroup(void* AOptCtx, const TOptionGroup& AGroup, const std::string& ALabel, int AFlags,
                   const std::string& AFileName);
// Stores one value or calls the row's handler. Bad numbers and times throw EConvertError;
// a failing handler's code is returned with LastParseError extended.
int write_option(void* AOptCtx, const TOptionDef& ADef, const std::string& AKey,
                 const std::string& AArg);
// Applies one option by name, as handlers forward options: "no<bool>" gives 0, a Boolean alone 1.
// AArg may be nullptr. 1 for an option that took its argument, 0 for another, negative on failure.
int parse_option(void* AOptCtx, const char* AOpt, const char* AArg,
                 const std::vector<TOptionDef>& AOptions);
