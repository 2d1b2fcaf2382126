/*
 * Keeps one process-wide record of log tasks under a single mutex: a map from task number to the
 * task's label and error tally, and a map from library object addresses to the task each is tied
 * to. A thread-local current task, set and restored by TLogTaskScope, takes precedence over ties.
 * LogTaskOfContext falls back to the ties, checking the context itself, its codec opaque pointer
 * and up to two parent contexts. Ending a task erases its record and every tie to it, so later
 * lookups give 0 and later notes are dropped.
 */
#include "FFLogTask.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

struct TTaskState {
  std::string Label;
  TTaskErrors Errors;
};

struct TRegistry {
  std::mutex Lock;
  std::unordered_map<TLogTaskID, TTaskState> Tasks;
  // Several objects may map to one task; each address maps to at most one, the last tie made.
  std::unordered_map<const void*, TLogTaskID> Ties;
};

TRegistry& Registry() {
  // Never destroyed: libraries may log from their threads while the process ends.
  static TRegistry* registry = new TRegistry;
  return *registry;
}

// Starts at 1 so that 0 keeps meaning no task; fetch_add gives unique numbers across threads
// without the lock.
std::atomic<TLogTaskID> GNextTask{1};
thread_local TLogTaskID GCurrentTask = 0;

TLogTaskID TiedTask(TRegistry& R, const void* AObject) {
  if (!AObject)
    return 0;
  const auto at = R.Ties.find(AObject);
  return at == R.Ties.end() ? 0 : at->second;
}

// The task a context is tied to: itself, the pointer a codec context's copies share, or the same
// for its parent context.
TLogTaskID TaskOfTiedContext(TRegistry& R, void* AContext, int ADepth) {
  if (!AContext)
    return 0;
  if (const TLogTaskID task = TiedTask(R, AContext))
    return task;
  // A logging context's first field is its AVClass pointer; a null class ends the search with 0.
  const AVClass* avc = *static_cast<const AVClass* const*>(AContext);
  if (!avc)
    return 0;
  // Worker copies of a codec context share the original's opaque pointer, so a copy finds the task
  // through it.
  if (avc->class_name && std::strcmp(avc->class_name, "AVCodecContext") == 0)
    if (const TLogTaskID task = TiedTask(R, static_cast<AVCodecContext*>(AContext)->opaque))
      return task;
  // Called with depth 0, this checks the context, its parent and its grandparent (depths 0, 1, 2),
  // then stops.
  if (ADepth < 2 && avc->parent_log_context_offset) {
    void* parent =
        *reinterpret_cast<void**>(static_cast<uint8_t*>(AContext) + avc->parent_log_context_offset);
    // A parent is followed only when its own class pointer is set, since the next call reads that
    // field.
    if (parent && *static_cast<const AVClass* const*>(parent))
      return TaskOfTiedContext(R, parent, ADepth + 1);
  }
  return 0;
}

} // namespace

TLogTaskID NewLogTask() {
  const TLogTaskID task = GNextTask.fetch_add(1);
  TRegistry& R = Registry();
  std::lock_guard lock(R.Lock);
  R.Tasks.emplace(task, TTaskState{});
  return task;
}

void EndLogTask(TLogTaskID ATask) {
  if (ATask == 0)
    return;
  TRegistry& R = Registry();
  std::lock_guard lock(R.Lock);
  R.Tasks.erase(ATask);
  // Dropping the ties means an object later created at the same address is not found tied to the
  // ended task.
  std::erase_if(R.Ties, [ATask](const auto& ATie) { return ATie.second == ATask; });
}

// Saves the outer scope's task so the destructor restores it; scopes must end in reverse order.
TLogTaskScope::TLogTaskScope(TLogTaskID ATask) : FPrevious(GCurrentTask) {
  GCurrentTask = ATask;
}

TLogTaskScope::~TLogTaskScope() {
  GCurrentTask = FPrevious;
}

TLogTaskID CurrentLogTask() {
  return GCurrentTask;
}

void TieToLogTask(const void* AObject, TLogTaskID ATask) {
  if (!AObject || ATask == 0)
    return;
  TRegistry& R = Registry();
  std::lock_guard lock(R.Lock);
  // A tie to an unknown or already ended task is ignored.
  if (R.Tasks.contains(ATask))
    R.Ties.insert_or_assign(AObject, ATask);
}

void TieCodecToLogTask(AVCodecContext* AContext, TLogTaskID ATask) {
  if (!AContext || ATask == 0)
    return;
  if (!AContext->opaque)
    AContext->opaque = AContext;
  TieToLogTask(AContext, ATask);
  TieToLogTask(AContext->opaque, ATask);
}

TLogTaskID LogTaskOfContext(void* AContext) {
  // The scope answer needs no lock; the registry is consulted only outside a scope.
  if (GCurrentTask != 0)
    return GCurrentTask;
  TRegistry& R = Registry();
  std::lock_guard lock(R.Lock);
  // No ties at all means nothing to find, so the context walk is skipped.
  if (R.Ties.empty())
    return 0;
  return TaskOfTiedContext(R, AContext, 0);
}

void SetLogTaskLabel(TLogTaskID ATask, std::string ALabel) {
  TRegistry& R = Registry();
  std::lock_guard lock(R.Lock);
  if (const auto at = R.Tasks.find(ATask); at != R.Tasks.end())
    at->second.Label = std::move(ALabel);
}

std::string LogTaskLabel(TLogTaskID ATask) {
  if (ATask == 0)
    return {};
  TRegistry& R = Registry();
  std::lock_guard lock(R.Lock);
  const auto at = R.Tasks.find(ATask);
  return at == R.Tasks.end() ? std::string() : at->second.Label;
}

void NoteLogTaskError(TLogTaskID ATask, std::string_view ASource, std::string_view AText) {
  if (ATask == 0)
    return;
  std::string line = OneLine(AText);
  if (line.empty())
    return;
  TRegistry& R = Registry();
  std::lock_guard lock(R.Lock);
  const auto at = R.Tasks.find(ATask);
  if (at == R.Tasks.end())
    return;
  TTaskErrors& errors = at->second.Errors;
  // Every note is counted, but only the first is kept with its source; later ones leave FirstError
  // unchanged.
  ++errors.ErrorMessages;
  if (errors.FirstError.empty()) {
    errors.FirstError = std::move(line);
    errors.FirstErrorSource = ASource;
  }
}

TTaskErrors LoggedTaskErrors(TLogTaskID ATask) {
  TRegistry& R = Registry();
  std::lock_guard lock(R.Lock);
  const auto at = R.Tasks.find(ATask);
  // An unknown or ended task gives an empty record.
  return at == R.Tasks.end() ? TTaskErrors{} : at->second.Errors;
}
