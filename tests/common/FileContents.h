// Whole files as bytes, for tests that check a file was left exactly as it was.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

inline std::string FileContents(const std::string& APath) {
  std::ifstream file(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void WriteFileContents(const std::string& APath, const std::string& ABytes) {
  std::ofstream(APath, std::ios::binary) << ABytes;
}
