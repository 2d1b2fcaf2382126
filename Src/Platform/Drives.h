// Questions about the file system a folder lives on.
#pragma once

#include <string>

// True when the folder (or the nearest existing folder above it) is on an optical disc file system
// (ISO 9660 or UDF).
bool IsCDROMFolder(const std::string& AFolder);
