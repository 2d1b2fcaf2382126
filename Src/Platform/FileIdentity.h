// Which file a name leads to, whatever its spelling: "a.mp4", "./a.mp4", a symbolic link to it and
// a hard link of it all name one file. Used wherever writing a file must not meet reading or
// writing it under another name.
#pragma once

#include <string>
#include <sys/types.h>

struct TFileIdentity {
  std::string Path; // absolute, with every symbolic link of what exists resolved
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
};

// Any thread. A name that does not exist (yet) is identified by its path alone.
TFileIdentity IdentifyFile(const std::string& APath);

// The same file: the same device and inode when both exist, otherwise the same resolved path.
bool SameFile(const TFileIdentity& A, const TFileIdentity& B);
