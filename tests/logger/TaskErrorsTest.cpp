// The rule both front ends use to tell a task that finished with errors from a clean one.
#include "FFTaskErrors.h"

#include <gtest/gtest.h>

namespace {

TEST(TaskErrorsTest, LevelsAndTheLinesThatTellOfDamage) {
  struct Case {
    TLogLevel Level;
    const char* Line;
    bool Tells;
  };
  const Case cases[] = {
      {llError, "12:00:00.000 [0000abcd] [h264 @ 0x1] [Error] error while decoding MB 3 4", true},
      {llFatal, "anything", true},
      {llPanic, "anything", true},
      // The engine's fatal message: the task fails, it does not finish with errors.
      {llQuiet, "Conversion failed!", false},
      {llWarning, "[matroska,webm @ 0x1] [Warning] File ended prematurely at pos. 10 (0xa)", true},
      {llWarning, "-t and -to cannot be used together; using -t.", false},
      {llInfo, "[1 out.mkv] [Info] 132 frames successfully decoded, 0 decoding errors", false},
      {llInfo, "[1 out.mkv] [Info] 132 frames successfully decoded, 3 decoding errors", true},
      {llInfo, "132 frames successfully decoded, 10 decoding errors", true},
      {llInfo, "frames successfully decoded, 3 decoding errors", false},
      {llInfo, "5 frames successfully decoded, 007 decoding", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TellsOfTaskErrors(c.Level, c.Line), c.Tells) << c.Line;
}

} // namespace
