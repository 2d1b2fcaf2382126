/*
 * Identifies a name by its resolved absolute path and, when stat finds it, its device and inode;
 * SameFile compares inodes when both exist, else paths.
 */
#include "FileIdentity.h"

#include <filesystem>
#include <sys/stat.h>

TFileIdentity IdentifyFile(const std::string& APath) {
  TFileIdentity id;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(APath, ec);
  if (ec)
    path = APath;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  id.Path = (ec ? path.lexically_normal() : resolved).string();
  struct stat info {};
  // stat follows links, so a link shares its target's inode.
  if (::stat(APath.c_str(), &info) == 0) {
    id.Exists = true;
    id.Device = info.st_dev;
    id.Inode = info.st_ino;
  }
  return id;
}

bool SameFile(const TFileIdentity& A, const TFileIdentity& B) {
  if (A.Exists && B.Exists)
    return A.Device == B.Device && A.Inode == B.Inode;
  return A.Path == B.Path;
}
