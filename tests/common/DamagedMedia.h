// Damaged copies of generated media, and a set of sources whose conversions end in each of the
// ways a task can end, for the tests of how that end is told.
#pragma once

#include <string>
#include <vector>

// Overwrites the bytes after the header of ACount transport packets in the middle half of an
// MPEG-TS file (a fixed choice, so every run damages the same packets).
void DamageTransportStream(const std::string& APath, int ACount);
// Flips bytes at the start of the first IDAT chunk of a PNG picture, so it no longer decodes;
// false when the file holds no such chunk.
bool DamagePng(const std::string& APath);
// Writes the first AShare of AFrom's bytes to ATo.
void CopyShare(const std::string& AFrom, const std::string& ATo, double AShare);

enum class TExpectedEnd { Clean, WithErrors, Fails };

struct TOutcomeSource {
  std::string Name;
  std::string Path;
  TExpectedEnd End;
};

// In ADir: a clean Matroska file (2 s of 160x120 MPEG-4 video), the same cut to half its bytes,
// an MPEG-TS file damaged in the middle (some pictures no longer decode) and a PNG picture that
// does not decode at all. Converted to MPEG-4 video they end clean, with errors, with errors and
// failed. Empty when they could not be made.
std::vector<TOutcomeSource> MakeOutcomeSources(const std::string& ADir);
