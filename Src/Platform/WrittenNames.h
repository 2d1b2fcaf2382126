// The files behind the names a task reads and writes: the paths a URL reaches through the file
// protocol (protocols that wrap another URL included), and the numbered names an image sequence
// or a segment muxer expands a pattern to. Used wherever one task's files must not meet another's
// or its own inputs. No media library is needed.
#pragma once

#include "FileIdentity.h"

#include <optional>
#include <string>
#include <vector>

// The paths in the file system that AUrl reads or writes: a name without a protocol is a path,
// "file:" names one, and the protocols that wrap another URL are looked through ("cache:",
// "async:", "crypto:", "md5:" — whose hash goes to the file it names —, "subfile,,...,:",
// "concat:a|b" for each part). Empty for "-", pipes, other protocols and "md5:" alone.
std::vector<std::string> FilePathsOfUrl(const std::string& AUrl);

// A file name with one number field, as image sequences and segments are named: "img%03d.png"
// stands for img001.png, img1000.png, ... ("%%" is a percent sign).
class TNamePattern {
public:
  // The pattern of AName, or nothing when it holds no number field or more than one.
  static std::optional<TNamePattern> Parse(const std::string& AName);

  // Whether the pattern expands to AName for some number >= 0.
  bool Matches(const std::string& AName) const;
  // Whether some name is an expansion of both patterns.
  bool Overlaps(const TNamePattern& AOther) const;
  // The name for ANumber.
  std::string Expand(long long ANumber) const;

private:
  std::string FPrefix, FSuffix;
  size_t FWidth = 0; // the least number of digits: "%03d" gives 3
};

// A file a task writes, or the numbered files of a pattern.
struct TWrittenName {
  TFileIdentity File;                  // for a pattern: its Path is the resolved folder
  std::optional<TNamePattern> Pattern; // set for numbered names
  std::string Spelling;                // as the task gave it, for messages

  // APath names one file, or a pattern of files when AAsPattern and it has a number field.
  static TWrittenName Of(const std::string& APath, bool AAsPattern);
};

// Whether two written names can be one file.
bool NamesMeet(const TWrittenName& A, const TWrittenName& B);
// Whether AName writes AFile.
bool NameWrites(const TWrittenName& AName, const TFileIdentity& AFile);
// The files in a pattern's folder that it matches, in name order.
std::vector<std::string> ExistingMatches(const TWrittenName& AName);
