// Byte streams of the caller that tasks read from or write to in place of files, known to the
// media libraries by a memory name.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

#include <functional>
#include <iosfwd>
#include <string>

// A byte stream of the caller that a task reads an input from or writes an output to, in place of
// a file. The stream forms of AddTask, AddInput and SetOutput name it "memory:<address>:<private
// data>" and register it under that name until the task is freed; the media libraries reach it
// through an AVIOContext made by OpenMemoryIO. Read returns the bytes read (0 or AVERROR_EOF at the
// end) or a negative library error; Write returns the bytes written or a negative error; Seek
// takes SEEK_SET, SEEK_CUR, SEEK_END or AVSEEK_SIZE and returns the new position (or the size), or
// a negative error when it cannot. A missing Seek makes the stream unseekable.
//
// Thread rules: the functions run in whichever thread opens or converts the task; the stream must
// outlive every task that names it.
struct TStreamIO {
  std::function<int(uint8_t* ABuffer, int ASize)> Read;
  std::function<int(const uint8_t* ABuffer, int ASize)> Write;
  std::function<int64_t(int64_t AOffset, int AWhence)> Seek;

  // Reads, writes and seeks a standard stream (an ifstream, ofstream, fstream or stringstream).
  static TStreamIO FromStream(std::iostream& AStream);
  static TStreamIO FromStream(std::istream& AStream);
  static TStreamIO FromStream(std::ostream& AStream);
};

// "memory:" followed by the stream's address as a decimal number, a colon and APrivateData.
std::string MemoryName(const TStreamIO& AStream, const std::string& APrivateData);
// The library I/O context for a registered memory name (reading, or writing with AWrite), or null
// when the name is not registered. Free it with CloseMemoryIO. Any thread.
AVIOContext* OpenMemoryIO(const std::string& AName, bool AWrite);
void CloseMemoryIO(AVIOContext** AContext);
bool IsMemoryName(const std::string& AName);
// Counted registration: the same stream may stand behind several inputs and outputs.
void RegisterMemoryStream(const std::string& AName, TStreamIO& AStream);
void UnregisterMemoryStream(const std::string& AName);
