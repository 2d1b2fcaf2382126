/*
 * Fills a --watch template for one source file and checks the template before a watch starts.
 * ExpandWatchPattern scans a name from left to right and replaces each placeholder with a part of
 * the source's path. WatchedTask applies it to every input and output name of a copy of the
 * template. CheckWatchOptions refuses anything but one task, sharding, inputs without
 * placeholders, and outputs that no placeholder tells apart or that would land where the watch
 * takes sources.
 */
#include "Watch.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// HasPlaceholder matches these as substrings anywhere in a name.
const char* const Placeholders[] = {"{}", "{.}", "{/}", "{//}", "{/.}", "{sub}"};

bool HasPlaceholder(const std::string& AName) {
  return std::any_of(
      std::begin(Placeholders), std::end(Placeholders),
      [&](const char* APlaceholder) { return AName.find(APlaceholder) != std::string::npos; });
}

std::string Lower(std::string AText) {
  for (char& c : AText)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return AText;
}

} // namespace

std::string ExpandWatchPattern(const std::string& APattern, const std::string& ASource,
                               const std::string& AFolder) {
  const fs::path source(ASource);
  std::string name = source.filename().string();
  // A name that starts with a dot and has no other is all stem.
  const size_t dot = name.rfind('.');
  // For example, "clip.MOV" gives "clip", "a.b.c" gives "a.b", and ".hidden" stays ".hidden".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string folder = source.parent_path().string();
  // For a source /in/cam/clip.MOV under /in, this gives "cam/". A source directly in /in gives "."
  // and one outside it gives a path starting with "..", and both become empty.
  std::string sub = source.parent_path().lexically_relative(fs::path(AFolder)).generic_string();
  if (sub == "." || sub.empty() || sub.compare(0, 2, "..") == 0)
    sub.clear();
  else
    sub += '/';
  std::string out;
  // Text that is no placeholder is copied one byte at a time, so a stray brace passes through
  // unchanged.
  for (size_t i = 0; i < APattern.size();) {
    const auto at = [&](const char* AToken) {
      return APattern.compare(i, std::strlen(AToken), AToken) == 0;
    };
    if (at("{}")) {
      out += ASource;
      i += 2;
    } else if (at("{.}")) {
      // The name is rebuilt from the folder and the stem, so /in/cam/clip.MOV gives /in/cam/clip.
      out += (source.parent_path() / stem).string();
      i += 3;
    } else if (at("{/}")) {
      out += name;
      i += 3;
    } else if (at("{//}")) {
      out += folder;
      i += 4;
    } else if (at("{/.}")) {
      out += stem;
      i += 4;
    } else if (at("{sub}")) {
      out += sub;
      i += 5;
    } else {
      out += APattern[i++];
    }
  }
  return out;
}

TTaskSpec WatchedTask(const TTaskSpec& ATemplate, const std::string& ASource,
                      const std::string& AFolder) {
  // Only file names change; the options stay exactly as the template has them.
  TTaskSpec task = ATemplate;
  for (TFileSpec& input : task.Inputs)
    input.FileName = ExpandWatchPattern(input.FileName, ASource, AFolder);
  for (TFileSpec& output : task.Outputs)
    output.FileName = ExpandWatchPattern(output.FileName, ASource, AFolder);
  return task;
}

void CheckWatchOptions(const TCliOptions& AOptions) {
  if (AOptions.Tasks.size() != 1)
    throw EUsage("--watch takes one task, the template each file fills in");
  if (AOptions.ShardCount > 0)
    throw EUsage("--watch and --shard do not go together");
  const TTaskSpec& task = AOptions.Tasks.front();
  if (std::none_of(task.Inputs.begin(), task.Inputs.end(),
                   [](const TFileSpec& AInput) { return HasPlaceholder(AInput.FileName); }))
    throw EUsage("the task of --watch must read the file that came: write its input as -i {}");
  for (const TFileSpec& output : task.Outputs) {
    if (!HasPlaceholder(output.FileName))
      throw EUsage("every output of --watch must be named from the source (" + output.FileName +
                   " would be written by every file): use {/.}, {sub} or another placeholder");
    // An output the watch would take for a new source would be converted again, and its output
    // too: outputs go outside the watched folder, or under a name it leaves alone.
    const fs::path folder = fs::absolute(AOptions.WatchFolder).lexically_normal();
    // The sample sits one folder down in a recursive watch, so {sub} expands to "sub/" and the
    // test covers outputs named from it.
    const std::string sample =
        ((AOptions.WatchRecursive ? folder / "sub" : folder) / "x.src").string();
    const fs::path written =
        fs::absolute(ExpandWatchPattern(output.FileName, sample, folder.string()))
            .lexically_normal();
    // An empty relative path, or one that starts with "..", lies outside the folder. A watch that
    // is not recursive only sees files directly in the folder, so an output in a subfolder is
    // allowed there.
    const std::string relative = written.lexically_relative(folder).generic_string();
    const bool inside = !relative.empty() && relative.compare(0, 2, "..") != 0;
    const bool deepEnough = AOptions.WatchRecursive || relative.find('/') == std::string::npos;
    const std::string name = written.filename().string();
    std::string extension = Lower(written.extension().string());
    if (!extension.empty())
      extension.erase(0, 1);
    const auto& wanted = AOptions.WatchExtensions;
    // A name starting with a dot is never taken for a source. Any other name is taken when no
    // extensions are listed, or when its lowercased extension without the dot is among them.
    const bool taken =
        name.empty() || name[0] != '.'
            ? wanted.empty() || std::find(wanted.begin(), wanted.end(), extension) != wanted.end()
            : false;
    if (inside && deepEnough && taken)
      throw EUsage("the output " + output.FileName +
                   " would be written where the watch looks, and converted again: write it "
                   "outside " +
                   AOptions.WatchFolder + ", or watch other extensions (--ext)");
  }
}
