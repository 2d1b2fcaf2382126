/*
 * Maps the media libraries' error codes to text through a table built on the first GetErrorText
 * call. The table holds the libraries' tagged codes with the texts av_strerror gives them, then
 * the negated errno values from 2 up to LastErrno, each with the C library's description or the
 * OwnTexts text that replaces it. Lookup scans the rows in order and takes the first match. A code
 * no row holds gets a numbered generic text, and a non-empty prefix is joined in front with ": ".
 */
#include "FFErrorText.h"

#include "Platform/SysUtils.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using TErrorRow = std::pair<int, std::string>;

// Texts we give in our own words; every other errno value reads as the C library describes it.
constexpr struct {
  int Errno;
  const char* Text;
} OwnTexts[] = {
    {EINVAL, "Invalid argument / Invalid data found when processing input"},
    {EAGAIN, "Resource temporarily unavailable / Try again"},
    {ENOMEM, "Not enough space / Out of memory"},
    {ENFILE, "Too many open files in system / File table overflow"},
    {ENOTTY, "Inappropriate I/O control operation / Not a typewriter"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {ENOTRECOVERABLE, "State not recoverable"},
    {ECANCELED, "Operation Canceled"},
    {EOWNERDEAD, "Owner died"},
    {ETIMEDOUT, "Connection timed out"},
};

// These rows go into the table before the errno rows, so if one of them ever equals a negated
// errno value, the scan finds its library text first.
constexpr int TaggedCodes[] = {
    AVERROR_BSF_NOT_FOUND,
    AVERROR_BUG,
    AVERROR_BUG2,
    AVERROR_BUFFER_TOO_SMALL,
    AVERROR_DECODER_NOT_FOUND,
    AVERROR_DEMUXER_NOT_FOUND,
    AVERROR_ENCODER_NOT_FOUND,
    AVERROR_EOF,
    AVERROR_EXIT,
    AVERROR_EXTERNAL,
    AVERROR_FILTER_NOT_FOUND,
    AVERROR_INVALIDDATA,
    AVERROR_MUXER_NOT_FOUND,
    AVERROR_OPTION_NOT_FOUND,
    AVERROR_PATCHWELCOME,
    AVERROR_PROTOCOL_NOT_FOUND,
    AVERROR_STREAM_NOT_FOUND,
    AVERROR_UNKNOWN,
    AVERROR_EXPERIMENTAL,
    AVERROR_INPUT_CHANGED,
    AVERROR_OUTPUT_CHANGED,
    AVERROR_HTTP_BAD_REQUEST,
    AVERROR_HTTP_UNAUTHORIZED,
    AVERROR_HTTP_FORBIDDEN,
    AVERROR_HTTP_NOT_FOUND,
    AVERROR_HTTP_OTHER_4XX,
    AVERROR_HTTP_SERVER_ERROR,
};

// The highest errno value of this platform (EHWPOISON).
constexpr int LastErrno = 133;

std::vector<TErrorRow> BuildTable() {
  std::vector<TErrorRow> rows;
  for (const int code : TaggedCodes) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    // The buffer size is the libraries' own maximum for an error text, so av_strerror can always
    // fill it.
    av_strerror(code, text, sizeof text);
    rows.emplace_back(code, text);
  }
  // EPERM (-1) is left out on purpose: -1 is too often a bare "failed" to name a cause.
  for (int e = 2; e <= LastErrno; ++e) {
    // strerrordesc_np gives null for a number the C library does not describe; such a number gets
    // no row unless OwnTexts names it.
    const char* text = strerrordesc_np(e);
    // An own text replaces the C library's description, and it also gives a row where the C
    // library gave null.
    for (const auto& own : OwnTexts)
      if (own.Errno == e)
        text = own.Text;
    if (text)
      rows.emplace_back(-e, text);
  }
  return rows;
}

} // namespace

std::string GetErrorText(const std::string& APrefix, int ACode) {
  // A function-local static is built once, on the first call, and C++ makes that first build safe
  // when threads race.
  static const std::vector<TErrorRow> table = BuildTable();
  std::string text;
  for (const auto& [code, rowText] : table) {
    if (code == ACode) {
      text = rowText;
      break;
    }
  }
  // No row matched: for example, ACode -1 (EPERM is left out) gives "Error number -1 occurred".
  if (text.empty())
    text = Format("Error number %d occurred", ACode);
  // With prefix "Open" and code -1 the result is "Open: Error number -1 occurred"; an empty prefix
  // returns the text alone.
  return APrefix.empty() ? text : APrefix + ": " + text;
}
