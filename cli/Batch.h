// Runs the tasks of a command line through the encoder component and reports them on a console.
#pragma once

#include "CommandLine.h"
#include "Console.h"
#include "FFLog.h"
#include "Platform/SysUtils.h"

#include <atomic>

// Exit statuses of the program.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitInterrupted = 130;

// Set (from the signal thread) when the user asks the batch to stop.
extern std::atomic<bool> GStopRequested;

// The signal thread's way in: sets GStopRequested and stops a batch without threads at once (its
// main thread is busy converting, and a stalled task sends no progress event to stop it from).
void RequestStop();

// Main thread only. Converts every task and returns the exit status; the logger must exist.
int RunBatch(const TCliOptions& AOptions, TConsole& AConsole);

// Main thread only. Watches AOptions.WatchFolder and converts each file that settles there with the
// task template, until a stop (0, or 1 when a task failed) or the folder is gone (1).
int RunWatch(const TCliOptions& AOptions, TConsole& AConsole);
