#include "Platform/Drives.h"

#include <sys/vfs.h>

namespace {
constexpr long kIso9660Magic = 0x9660;
constexpr long kUdfMagic = 0x15013346;
} // namespace

bool IsCDROMFolder(const std::string& AFolder) {
  std::string path = AFolder.empty() ? std::string(".") : AFolder;
  struct statfs info {};
  while (::statfs(path.c_str(), &info) != 0) {
    // Walk up to a folder that exists: a new output folder is judged by where it would be made.
    const auto slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash == std::string::npos)
      return false;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return info.f_type == kIso9660Magic || info.f_type == kUdfMagic;
}
