// The task a log line belongs to, as data: every engine object gets a task number, its threads
// and the library objects it opens are tied to that number, and the logger stamps each line with
// it where the line is made. The number also keeps the task's error messages (counted at every log
// level) and the label its lines carry in the log.
#pragma once

#include "FFTaskErrors.h"

#include <cstdint>
#include <string>
#include <string_view>

struct AVCodecContext;

using TLogTaskID = uint64_t; // 0: no task

// A new task number, never given before in this process; its record lives until EndLogTask.
TLogTaskID NewLogTask();
// Forgets the task's record, label and ties. Lines made later name no task.
void EndLogTask(TLogTaskID ATask);

// While one exists, everything this thread logs (its own messages and the libraries') belongs to
// ATask. Scopes nest; the inner one wins.
class TLogTaskScope {
public:
  explicit TLogTaskScope(TLogTaskID ATask);
  ~TLogTaskScope();
  TLogTaskScope(const TLogTaskScope&) = delete;
  TLogTaskScope& operator=(const TLogTaskScope&) = delete;

private:
  TLogTaskID FPrevious;
};
// The task of this thread's scope; 0 outside one.
TLogTaskID CurrentLogTask();

// Ties a library object to the task: a line logged by it, or by a context whose parent it is,
// belongs to the task. For a codec context, tie both the context and its opaque pointer: the
// copies a codec makes for its worker threads keep that pointer.
void TieToLogTask(const void* AObject, TLogTaskID ATask);
// Ties a codec context, and the copies it makes for its worker threads, to the task. The copies
// keep the context's opaque pointer; a context without one is given itself as its opaque.
void TieCodecToLogTask(AVCodecContext* AContext, TLogTaskID ATask);
// The task of a line the libraries log for AContext (a context whose first field is its class,
// or null) in this thread: the thread's scope, else the task the context or its parent is tied to.
TLogTaskID LogTaskOfContext(void* AContext);

// The label the task's lines carry in the log in place of the reporter ("3 clip.mkv"); empty for
// none.
void SetLogTaskLabel(TLogTaskID ATask, std::string ALabel);
std::string LogTaskLabel(TLogTaskID ATask);

// An error-level message of the task: counted, and kept when it is the first. Any thread.
void NoteLogTaskError(TLogTaskID ATask, std::string_view ASource, std::string_view AText);
// The messages part of the task's record (ErrorMessages, FirstError, FirstErrorSource).
TTaskErrors LoggedTaskErrors(TLogTaskID ATask);
