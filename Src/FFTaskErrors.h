// Which log lines of a task tell that it did not convert its input cleanly, although it may still
// finish: the desktop converter's "完成（有错误）" and ffbatch's "finished with errors" both come
// from this one rule.
#pragma once

#include "FFLog.h"

#include <string_view>

// True for a line at the levels Panic to Error (the engine's fatal message comes at Quiet and makes
// the task fail instead), a line saying that an input "ended prematurely", and the engine's count
// at the end of a task ("N frames successfully decoded, M decoding errors") with M > 0. ALine may
// carry the logger's prefixes. Any thread.
bool TellsOfTaskErrors(TLogLevel ALevel, std::string_view ALine);
