/*
 * Implements printf formatting, a thread-scoped "C" numeric locale, assertions, strict integer
 * parsing, and the one process-wide hook that every destroyed TObject reports to.
 */
#include "Platform/SysUtils.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace {
std::atomic<TObjectGoneHook> GObjectGone{nullptr};
} // namespace

TObject::~TObject() {
  if (TObjectGoneHook hook = GObjectGone.load())
    hook(this);
}

void SetObjectGoneHook(TObjectGoneHook AHook) {
  GObjectGone.store(AHook);
}

std::string FormatV(const char* AFormat, va_list AArgs) {
  char small[512];
  va_list copy;
  // The first vsnprintf consumes the list, so it reads a copy and AArgs stays fresh for the second
  // pass.
  va_copy(copy, AArgs);
  const int n = std::vsnprintf(small, sizeof small, AFormat, copy);
  va_end(copy);
  if (n < 0)
    return {};
  if (static_cast<size_t>(n) < sizeof small)
    return std::string(small, static_cast<size_t>(n));
  // For a 600-character result the first pass returns 600 and truncates; the string gets 600
  // chars, and size()+1 lets vsnprintf place its terminator in the string's own trailing slot.
  std::string result(static_cast<size_t>(n), '\0');
  std::vsnprintf(result.data(), result.size() + 1, AFormat, AArgs);
  return result;
}

std::string Format(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  std::string result = FormatV(AFormat, args);
  va_end(args);
  return result;
}

std::string FormatFloatC(double AValue) {
  if (!std::isfinite(AValue))
    return std::isnan(AValue) ? "nan" : (AValue < 0 ? "-inf" : "inf");
  char buffer[400]; // room for the largest double in fixed notation
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, AValue, std::chars_format::fixed, 6);
  return std::string(buffer, r.ptr);
}

TCNumericScope::TCNumericScope() {
  // Copies the thread's locale so that only the numeric category is replaced; on success newlocale
  // takes over base, so base is freed here only on failure.
  locale_t base = duplocale(uselocale(static_cast<locale_t>(nullptr)));
  if (!base)
    return;
  locale_t numeric_c = newlocale(LC_NUMERIC_MASK, "C", base);
  if (!numeric_c) {
    freelocale(base);
    return;
  }
  // FNumericC stays null after any failure, and then the destructor restores nothing.
  FNumericC = numeric_c;
  FPrevious = uselocale(numeric_c);
}

TCNumericScope::~TCNumericScope() {
  if (!FNumericC)
    return;
  uselocale(static_cast<locale_t>(FPrevious));
  freelocale(static_cast<locale_t>(FNumericC));
}

void Assert(bool ACondition, const char* AMessage, const char* AFile, int ALine) {
  if (!ACondition)
    throw EAssertionFailed(Format("%s (%s, line %d)", AMessage, AFile, ALine));
}

int StrToInt(const std::string& AText) {
  const char* begin = AText.c_str();
  char* end = nullptr;
  errno = 0;
  // Decimal unless the digits start with 0x: a leading zero does not make the text octal.
  const char* digits = begin + (begin[0] == '-' || begin[0] == '+');
  const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  const long value = std::strtol(begin, &end, hex ? 16 : 10);
  // Leading blanks are rejected here because strtol would skip them; an empty text leaves end on
  // its null, so it needs its own test.
  if (AText.empty() || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX ||
      begin[0] == ' ' || begin[0] == '\t')
    throw EConvertError(Format("'%s' is not a valid integer value", AText.c_str()));
  return static_cast<int>(value);
}
