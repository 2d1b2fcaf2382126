// The library loader: the media libraries are not linked to the programs but loaded at run time,
// from a folder of the caller's choice or from the system, and their entry points are bound by
// name into process-wide slots. The code calls the libraries by their ordinary names; generated
// trampolines jump through the slots, and an entry point called before its library is bound stops
// the program with a message naming it.
//
// Thread rules: load and unload from the main thread before components use the libraries; while
// they are loaded any thread may call them. The loader takes no lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using TPathFileName = std::string;

// The library table's rows, in table (and loading) order.
enum TLibrary {
  avUtil,
  swScale,
  swResample,
  avCodec,
  avFormat,
  avFilter,
  avDevice,
  myUtil, // the C library, always from the system's search
  SDL2,
  libSoundTouch,
  libMFX,
};
constexpr int LibraryCount = libMFX + 1;

// A set of TLibrary rows.
class TLibraries {
public:
  constexpr TLibraries() = default;
  constexpr TLibraries(std::initializer_list<TLibrary> ALibraries) {
    for (TLibrary lib : ALibraries)
      FBits |= 1u << lib;
  }
  constexpr bool Contains(TLibrary ALibrary) const { return (FBits >> ALibrary) & 1u; }
  constexpr bool Empty() const { return FBits == 0; }

private:
  uint32_t FBits = 0;
};

// The decoder's set, the encoder's set (the decoder's plus avDevice), and the eight libraries the
// version, licence and list queries need.
constexpr TLibraries DecoderLibraries{avUtil,   swScale,  swResample, avCodec,
                                      avFormat, avFilter, myUtil};
constexpr TLibraries EncoderLibraries{avUtil,   swScale,  swResample, avCodec,
                                      avFormat, avFilter, avDevice,   myUtil};
constexpr TLibraries LibAVLibraries = EncoderLibraries;

class TFFLoader {
public:
  // Folder the next loads take the libraries from; empty: the system's search.
  TPathFileName LibraryPath() const;
  void SetLibraryPath(const TPathFileName& AValue);
  // Text of the last loading failure.
  std::string LastErrMsg() const;
  // When set, loading the utility library installs the current logger's library log callback.
  bool InstallLogger() const;
  void SetInstallLogger(bool AValue);

  // The name set for a row, or its default file name (lib<base>.so.<major>).
  TPathFileName GetLibraryName(TLibrary ALibrary) const;
  // Unloads that library, then keeps the name (a bare file name or one with a folder) for the next
  // load; an empty name brings the default back.
  void SetLibraryName(TLibrary ALibrary, const TPathFileName& AValue);
  TPathFileName LibraryNames(TLibrary ALibrary) const { return GetLibraryName(ALibrary); }
  void SetLibraryNames(TLibrary ALibrary, const TPathFileName& AValue) {
    SetLibraryName(ALibrary, AValue);
  }

  // Loads and binds; False with LastErrMsg on failure. A set loads in table order and a failure
  // part-way unloads every member of the set, also those loaded before the call.
  bool Load(TLibrary ALibrary);
  bool Load(TLibraries ALibraries);
  bool Loaded(TLibrary ALibrary) const;
  bool Loaded(TLibraries ALibraries) const;
  // Throws Exception "Library %s not loaded." naming the first missing member in table order.
  void CheckLibAV(TLibraries ALibraries) const;
  void Unload(TLibrary ALibrary);
  void Unload(TLibraries ALibraries);

  // Versions as major * 65536 + minor * 256 + micro: what the program was built against, and what
  // the loaded libraries report (-1 for rows without one). The queries of loaded libraries check
  // the eight libraries of LibAVLibraries first.
  int GetLibBuildVer(TLibrary ALibrary) const;
  std::string GetLibBuildVerStr(TLibrary ALibrary) const;
  int GetLibFileVer(TLibrary ALibrary) const;
  std::string GetLibFileVerStr(TLibrary ALibrary) const;
  std::string GetLibLicense(TLibrary ALibrary) const;
  std::string GetLibConfiguration(TLibrary ALibrary) const;
  // The full path of the loaded file, empty when the row is not loaded.
  TPathFileName GetLibFileName(TLibrary ALibrary) const;

  // Listings as the ffmpeg program prints them for -codecs, -decoders, ...: a header, the legend,
  // a separator and one line per item appended to AList; the result is the number of item lines.
  int GetCodecs(std::vector<std::string>& AList) const;
  int GetDecoders(std::vector<std::string>& AList) const;
  int GetEncoders(std::vector<std::string>& AList) const;
  int GetFormats(std::vector<std::string>& AList) const;
  int GetDemuxers(std::vector<std::string>& AList) const;
  int GetMuxers(std::vector<std::string>& AList) const;
  int GetDevices(std::vector<std::string>& AList) const;
  int GetFilters(std::vector<std::string>& AList) const;
  int GetProtocols(std::vector<std::string>& AList) const;
  int GetLayouts(std::vector<std::string>& AList) const;
  int GetPixFmts(std::vector<std::string>& AList) const;
  int GetSampleFmts(std::vector<std::string>& AList) const;
};

// The process's loader.
TFFLoader& FFLoader();

// True while the row's entry points are bound; cheap, any thread.
bool LibraryBound(TLibrary ALibrary);

// Makes the device library's inputs and outputs (lavfi among them) known to the format library:
// their names and their options. Once per process, from any thread; the device library must be
// loaded.
void RegisterDevices();

// Loads APath/AName when APath is not empty and that file exists, otherwise AName through the
// system's search. Null on failure, with AError set to ENOENT (no such file where it was looked
// for) or ENOEXEC (any other refusal) and AErrorText to the dynamic linker's text.
void* LoadLibraryWithPath(const TPathFileName& APath, const TPathFileName& AName, int& AError,
                          std::string& AErrorText);

// Binds one entry point of a loaded library into ASlot. A missing mandatory one throws Exception
// "Load function %s@%s error: %s"; a missing optional one leaves the slot unbound.
using TEntrySlot = void (*)();
void BindEntryPoint(const std::string& ALibName, void* AHandle, const char* AFuncName,
                    bool AOptional, TEntrySlot& ASlot, TEntrySlot AStub);
