// The entry-point table the build generates from FFEntryPoints.list, for the loader only.
#pragma once

#include "FFLoad.h"

#include <cstddef>

struct TEntryPoint {
  TLibrary Lib;
  const char* Name;
  bool Optional;
  TEntrySlot* Slot;
  TEntrySlot Stub; // what the slot holds while unbound
};

extern const TEntryPoint GEntryPoints[];
extern const size_t GEntryPointCount;

// Where an unbound slot leads: names the entry point on standard error and aborts.
[[noreturn]] void FFUnboundEntryPoint(const char* AName);
