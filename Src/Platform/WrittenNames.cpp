/*
 * Finds the file paths a URL reaches by peeling wrapping protocols recursively, and models
 * numbered file names as a prefix, a least digit width and a suffix. TWrittenName pairs a resolved
 * identity (a pattern's folder) with an optional pattern. NamesMeet compares two files by
 * identity, two patterns by folder and overlap, and a file with a pattern by name match and
 * folder. ExistingMatches lists what a pattern finds in its folder.
 */
#include "WrittenNames.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

namespace {

bool IsSchemeChar(char C) {
  return std::isalnum(static_cast<unsigned char>(C)) || C == '+' || C == '-' || C == '.';
}

// Splits "a|b|c" at every bar.
std::vector<std::string> SplitBars(const std::string& AText) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t bar = AText.find('|', start);
    // With no bar left, bar - start wraps around and substr takes the rest; "a||b" gives an empty
    // middle part, and "" gives one empty part.
    parts.push_back(AText.substr(start, bar - start));
    if (bar == std::string::npos)
      return parts;
    start = bar + 1;
  }
}

void CollectFilePaths(const std::string& AUrl, int ADepth, std::vector<std::string>& APaths) {
  // A depth over 8 ends deep nesting such as "cache:cache:...".
  if (AUrl.empty() || AUrl == "-" || ADepth > 8)
    return;
  size_t length = 0;
  while (length < AUrl.size() && IsSchemeChar(AUrl[length]))
    ++length;
  // "name,options,:url" gives a protocol its options in the URL itself.
  const bool options = length < AUrl.size() && AUrl[length] == ',';
  const size_t colon = AUrl.find(':', length);
  // Without options the colon must follow the scheme letters at once: "out/a:b.mp4" has 3 scheme
  // letters but its colon at 5, so it stays a path.
  const bool hasProtocol = length > 0 && colon != std::string::npos && (colon == length || options);
  if (!hasProtocol) {
    APaths.push_back(AUrl);
    return;
  }
  const std::string protocol = AUrl.substr(0, length);
  // Protocols not named below fall through every branch and add nothing; "file:" with no path adds
  // nothing too.
  const std::string rest = AUrl.substr(colon + 1);
  if (protocol == "file") {
    if (!rest.empty())
      APaths.push_back(rest);
  } else if (protocol == "cache" || protocol == "async" || protocol == "crypto" ||
             protocol == "md5" || protocol == "subfile") {
    CollectFilePaths(rest, ADepth + 1, APaths);
  } else if (protocol == "concat" || protocol == "tee") {
    for (const std::string& part : SplitBars(rest))
      CollectFilePaths(part, ADepth + 1, APaths);
  }
}

std::string FolderOf(const std::string& APath) {
  const std::filesystem::path folder = std::filesystem::path(APath).parent_path();
  // A bare file name has an empty parent, which is read as the current folder.
  return folder.empty() ? std::string(".") : folder.string();
}

std::string FileNameOf(const std::string& APath) {
  return std::filesystem::path(APath).filename().string();
}

bool SameFolder(const std::string& AResolvedA, const std::string& AResolvedB) {
  // Equal resolved texts count as one folder without asking the file system; otherwise their
  // identities decide.
  return AResolvedA == AResolvedB || SameFile(IdentifyFile(AResolvedA), IdentifyFile(AResolvedB));
}

} // namespace

std::vector<std::string> FilePathsOfUrl(const std::string& AUrl) {
  std::vector<std::string> paths;
  CollectFilePaths(AUrl, 0, paths);
  return paths;
}

std::optional<TNamePattern> TNamePattern::Parse(const std::string& AName) {
  TNamePattern pattern;
  bool found = false;
  // Letters go to the prefix until the single %d field, then to the suffix. "img%03d.png" gives
  // "img", width 3, ".png"; a second field, a width of 64 or more, or any other conversion rejects
  // the name.
  std::string* part = &pattern.FPrefix;
  for (size_t i = 0; i < AName.size(); ++i) {
    if (AName[i] != '%') {
      *part += AName[i];
      continue;
    }
    size_t j = i + 1;
    size_t width = 0;
    while (j < AName.size() && std::isdigit(static_cast<unsigned char>(AName[j])))
      width = width * 10 + static_cast<size_t>(AName[j++] - '0');
    // "%%" counts as a percent sign only with no digits between, so "%5%" is rejected.
    if (j < AName.size() && AName[j] == '%' && j == i + 1) {
      *part += '%';
      i = j;
    } else if (j < AName.size() && AName[j] == 'd' && !found && width < 64) {
      found = true;
      pattern.FWidth = width;
      part = &pattern.FSuffix;
      i = j;
    } else {
      return std::nullopt;
    }
  }
  if (!found)
    return std::nullopt;
  return pattern;
}

bool TNamePattern::Matches(const std::string& AName) const {
  // At least one digit must lie between prefix and suffix; the size test also keeps the suffix
  // comparison in range.
  if (AName.size() < FPrefix.size() + FSuffix.size() + 1 ||
      AName.compare(0, FPrefix.size(), FPrefix) != 0 ||
      AName.compare(AName.size() - FSuffix.size(), FSuffix.size(), FSuffix) != 0)
    return false;
  const std::string digits =
      AName.substr(FPrefix.size(), AName.size() - FPrefix.size() - FSuffix.size());
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char C) { return std::isdigit(static_cast<unsigned char>(C)); }))
    return false;
  // With width 3, "007" and "1234" match, "07" is too short, and "0123" fails because only padding
  // may lead with zero; width 0 counts as 1, so "0" matches but "00" does not.
  const size_t least = std::max<size_t>(FWidth, 1);
  // Padding gives leading zeros only up to the width.
  return digits.size() >= least && (digits.size() == least || digits[0] != '0');
}

bool TNamePattern::Overlaps(const TNamePattern& AOther) const {
  // A name of both patterns has a length; for each length, every place must suit both: the same
  // letter, or a letter that is a digit where the other has its number.
  const TNamePattern* patterns[2] = {this, &AOther};
  // The shortest name both patterns can produce; only the 24 lengths from there are tried.
  size_t shortest = 0;
  for (const TNamePattern* p : patterns)
    shortest =
        std::max(shortest, p->FPrefix.size() + p->FSuffix.size() + std::max<size_t>(p->FWidth, 1));
  for (size_t length = shortest; length < shortest + 24; ++length) {
    bool fits = true;
    // Per place: the letter required (0 for any digit), per pattern.
    std::vector<char> need[2];
    for (int k = 0; k < 2 && fits; ++k) {
      const TNamePattern& p = *patterns[k];
      if (length < p.FPrefix.size() + p.FSuffix.size() + std::max<size_t>(p.FWidth, 1)) {
        fits = false;
        break;
      }
      // Prefix letters fill the front, suffix letters the back, and the digit run between stays 0.
      need[k].assign(length, 0);
      std::copy(p.FPrefix.begin(), p.FPrefix.end(), need[k].begin());
      std::copy(p.FSuffix.begin(), p.FSuffix.end(),
                need[k].end() - static_cast<long>(p.FSuffix.size()));
    }
    for (size_t i = 0; fits && i < length; ++i) {
      const char a = need[0][i], b = need[1][i];
      // For "a%d" against "a1%d" at length 3: place 0 is 'a' in both, place 1 needs '1' and any
      // digit, and place 2 is digits in both, so the names overlap.
      if (a && b)
        fits = a == b;
      else if (a || b)
        fits = std::isdigit(static_cast<unsigned char>(a ? a : b)) != 0;
    }
    // A number longer than its width does not start with a zero.
    for (int k = 0; fits && k < 2; ++k) {
      const TNamePattern& p = *patterns[k];
      const size_t digits = length - p.FPrefix.size() - p.FSuffix.size();
      // When this pattern's run is longer than its width, the other pattern's literal letter at
      // its first digit must not be '0'.
      if (digits > std::max<size_t>(p.FWidth, 1))
        fits = need[1 - k][p.FPrefix.size()] != '0';
    }
    if (fits)
      return true;
  }
  return false;
}

std::string TNamePattern::Expand(long long ANumber) const {
  std::string digits = std::to_string(ANumber);
  // Expand(7) with width 3 gives "img007.png"; longer numbers are never cut.
  if (digits.size() < FWidth)
    digits.insert(0, FWidth - digits.size(), '0');
  return FPrefix + digits + FSuffix;
}

TWrittenName TWrittenName::Of(const std::string& APath, bool AAsPattern) {
  TWrittenName name;
  name.Spelling = APath;
  if (AAsPattern)
    name.Pattern = TNamePattern::Parse(FileNameOf(APath));
  name.File = IdentifyFile(name.Pattern ? FolderOf(APath) : APath);
  return name;
}

bool NamesMeet(const TWrittenName& A, const TWrittenName& B) {
  if (!A.Pattern && !B.Pattern)
    return SameFile(A.File, B.File);
  if (A.Pattern && B.Pattern)
    return SameFolder(A.File.Path, B.File.Path) && A.Pattern->Overlaps(*B.Pattern);
  // A file meets a pattern when its name matches and its folder is the pattern's folder.
  const TWrittenName& pattern = A.Pattern ? A : B;
  const TWrittenName& file = A.Pattern ? B : A;
  return pattern.Pattern->Matches(FileNameOf(file.File.Path)) &&
         SameFolder(FolderOf(file.File.Path), pattern.File.Path);
}

bool NameWrites(const TWrittenName& AName, const TFileIdentity& AFile) {
  TWrittenName file;
  // Wraps AFile as a single name without a pattern.
  file.File = AFile;
  return NamesMeet(AName, file);
}

std::vector<std::string> ExistingMatches(const TWrittenName& AName) {
  std::vector<std::string> found;
  if (!AName.Pattern) {
    if (AName.File.Exists)
      found.push_back(AName.File.Path);
    return found;
  }
  std::error_code ec;
  // The error code keeps a missing or unreadable folder from throwing; the loop then finds
  // nothing, and the sort gives name order.
  for (const auto& entry : std::filesystem::directory_iterator(AName.File.Path, ec))
    if (AName.Pattern->Matches(entry.path().filename().string()))
      found.push_back(entry.path().string());
  std::sort(found.begin(), found.end());
  return found;
}
