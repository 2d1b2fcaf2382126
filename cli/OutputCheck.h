// Whether the outputs of a task are already there and whole, so that a re-run with
// --skip-existing can pass the task by. Main thread, before the encoder opens any output (opening
// one for writing would truncate it) and while no task runs: the libraries' log is kept quiet
// during a check.
#pragma once

#include "CommandLine.h"

#include <cstdint>
#include <string>
#include <utility>

enum class TOutputState {
  Complete,   // a regular file that reads and decodes to its end
  Missing,    // no file of that name
  Incomplete, // a file that does not read or decode to its end
  Unchecked,  // not something a re-run can judge: a pipe, a URL, a device, an image sequence
};

struct TOutputCheck {
  TOutputCheck(TOutputState AState = TOutputState::Unchecked, std::string AReason = {},
               std::string AExisting = {})
      : State(AState), Reason(std::move(AReason)), Existing(std::move(AExisting)) {}

  TOutputState State;
  std::string Reason; // why it is not complete; empty when it is
  // Of a task: the first output that is there as a file, which converting would write over.
  std::string Existing;
};

// Opens APath with the libraries (as AFormat, a demuxer name, when not empty) and reads and
// decodes every packet of every stream; complete when nothing failed and the packets reach the
// container's duration, where it states one (within 2 ms and an audio frame with the encoder's
// delay), and AExpectedUs, when above 0: the length the task converts in microseconds from the
// file's start, which a stopped run's file falls short of although it states its own duration
// (within 2 ms and the longer of that audio frame and one picture).
TOutputCheck DecodesToEnd(const std::string& APath, const std::string& AFormat = std::string(),
                          int64_t AExpectedUs = -1);

// Whether a task's outputs last as long as the part of its inputs it converts (after -ss, -t and
// -to), so that the task's length can judge them: not when an option may end them earlier (a
// frame count, a size limit, -shortest, a filter).
bool LengthKnownAhead(const TTaskSpec& ATask);

// One output of a task: its name and its options say whether it can be checked at all; a file is
// judged by DecodesToEnd, against AExpectedUs when above 0.
TOutputCheck CheckOutput(const TFileSpec& AOutput, int64_t AExpectedUs = -1);

// Whether AOutput is a file a re-run can judge, without reading it: Missing, or Complete (meaning
// only that a regular file is there) with its path in APath; Unchecked otherwise.
TOutputCheck LocateOutput(const TFileSpec& AOutput, std::string& APath);

// Complete when every output is; otherwise the first output that is not, named in the reason.
// Existing names an output file that is there, whole or not.
TOutputCheck CheckTaskOutputs(const TTaskSpec& ATask);

// Two tasks of one list must not write the same file (in whatever spelling): their packets would
// mix. Every task that names a file an earlier task of the list writes gets a Conflict text.
void MarkSharedOutputs(std::vector<TTaskSpec>& ATasks);
