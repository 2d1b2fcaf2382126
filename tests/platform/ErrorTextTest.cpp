/*
 * Checks the text GetErrorText gives for the library's negative error codes. Each known code reads
 * as its message, and a code with no message of its own reads as "Error number N occurred",
 * including 0. A second form puts a name in front, joined with ": ".
 */
#include "FFErrorText.h"

extern "C" {
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

#include <cerrno>

TEST(ErrorTextTest, KnownCodesReadAsTheirTexts) {
  const struct {
    int Code;
    const char* Text;
  } cases[] = {
      {AVERROR(ENOENT), "No such file or directory"},
      {AVERROR(EINVAL), "Invalid argument / Invalid data found when processing input"},
      {AVERROR(EAGAIN), "Resource temporarily unavailable / Try again"},
      {AVERROR(ENOMEM), "Not enough space / Out of memory"},
      {AVERROR(ENFILE), "Too many open files in system / File table overflow"},
      {AVERROR(ENOTTY), "Inappropriate I/O control operation / Not a typewriter"},
      {AVERROR(ETIMEDOUT), "Connection timed out"},
      {AVERROR(ECANCELED), "Operation Canceled"},
      {AVERROR(EOWNERDEAD), "Owner died"},
      {AVERROR(ENOTRECOVERABLE), "State not recoverable"},
      {AVERROR(EADDRNOTAVAIL), "Cannot assign requested address"},
      {AVERROR(EACCES), "Permission denied"},
      {AVERROR(ECONNREFUSED), "Connection refused"},
      {AVERROR_EOF, "End of file"},
      {AVERROR_INVALIDDATA, "Invalid data found when processing input"},
      {AVERROR_ENCODER_NOT_FOUND, "Encoder not found"},
      {AVERROR_PROTOCOL_NOT_FOUND, "Protocol not found"},
      {AVERROR_HTTP_NOT_FOUND, "Server returned 404 Not Found"},
      {-1, "Error number -1 occurred"},
      {-99999, "Error number -99999 occurred"},
      {0, "Error number 0 occurred"},
  };
  // Streaming the code after the check names the failing case, since the table rows carry no label
  // of their own.
  for (const auto& c : cases)
    EXPECT_EQ(GetErrorText(c.Code), c.Text) << c.Code;
}

TEST(ErrorTextTest, PrefixIsJoinedWithAColon) {
  EXPECT_EQ(GetErrorText("movie.avi", AVERROR(ENOENT)), "movie.avi: No such file or directory");
  // An empty prefix adds no colon or space, so the result is the bare text.
  EXPECT_EQ(GetErrorText("", AVERROR_EOF), "End of file");
}
