/*
 * Loads the media libraries and the other table rows at run time with dlopen and binds their entry
 * points into the slots listed in GEntryPoints. Per-row handles, set names and folder dependencies
 * live in one TLoaderState that lasts for the whole process, and each row's bound flag lives in
 * GBound. Load works out the folder from the set name or LibraryPath, preloads that folder's own
 * dependencies, opens the library, checks its version and then binds the row; any failure unloads
 * the row again and leaves the text in LastErrMsg. Unload puts the stubs back before it closes the
 * handle and then the dependencies in reverse order.
 */
#include "FFLoad.h"

#include "FFLoadTable.h"
#include "FFLog.h"
#include "Platform/SysUtils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// FF_LSAN is defined only in AddressSanitizer builds, detected through GCC's macro or Clang's
// feature test; only then are the leak-checker calls compiled.
#define FF_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define FF_LSAN 1
#endif
#endif

// The two levels make the argument expand before it is quoted, so FF_STR(LIBAVUTIL_VERSION_MAJOR)
// becomes the major number as text, not the macro's name.
#define FF_STR2(x) #x
#define FF_STR(x) FF_STR2(x)

namespace {

// What a library allocates for itself while it is opened (its constructors) is its own; once it is
// unloaded again nothing points at it any more, which the leak checker would take for our leak.
void* OpenLibrary(const char* AFileName, int AFlags) {
#ifdef FF_LSAN
  __lsan_disable();
#endif
  void* handle = ::dlopen(AFileName, AFlags);
#ifdef FF_LSAN
  __lsan_enable();
#endif
  return handle;
}

// Rows is indexed by TLibrary, so the enum order and the table order must stay the same; the table
// order is also the loading order.
struct TLibraryRow {
  const char* Base;        // the name in messages
  const char* DefaultName; // the file name the system's search finds
  bool FromPath;           // taken from LibraryPath (the C library never is)
  int BuildVer;            // the headers' version, -1 for rows without one
  const char* VersionFunc; // what the library reports its version with
};

// clang-format off
constexpr TLibraryRow Rows[LibraryCount] = {
    {"avutil", "libavutil.so." FF_STR(LIBAVUTIL_VERSION_MAJOR), true, LIBAVUTIL_VERSION_INT, "avutil_version"},
    {"swscale", "libswscale.so." FF_STR(LIBSWSCALE_VERSION_MAJOR), true, LIBSWSCALE_VERSION_INT, "swscale_version"},
    {"swresample", "libswresample.so." FF_STR(LIBSWRESAMPLE_VERSION_MAJOR), true, LIBSWRESAMPLE_VERSION_INT, "swresample_version"},
    {"avcodec", "libavcodec.so." FF_STR(LIBAVCODEC_VERSION_MAJOR), true, LIBAVCODEC_VERSION_INT, "avcodec_version"},
    {"avformat", "libavformat.so." FF_STR(LIBAVFORMAT_VERSION_MAJOR), true, LIBAVFORMAT_VERSION_INT, "avformat_version"},
    {"avfilter", "libavfilter.so." FF_STR(LIBAVFILTER_VERSION_MAJOR), true, LIBAVFILTER_VERSION_INT, "avfilter_version"},
    {"avdevice", "libavdevice.so." FF_STR(LIBAVDEVICE_VERSION_MAJOR), true, LIBAVDEVICE_VERSION_INT, "avdevice_version"},
    {"libc", "libc.so.6", false, -1, nullptr},
    {"SDL2", "libSDL2-2.0.so.0", true, -1, nullptr},
    {"SoundTouch", "libSoundTouch.so.1", true, -1, nullptr},
    {"libmfx", "libmfx.so.1", true, -1, nullptr},
};
// clang-format on

struct TLibraryStatus {
  // May carry a folder ("dir/name"), which then takes precedence over LibraryPath for this row.
  TPathFileName Name;              // set by the application; empty for the default
  void* Handle = nullptr;          // the library itself
  std::vector<void*> Dependencies; // libraries of the folder it needs, loaded before it
};

struct TLoaderState {
  TPathFileName LibraryPath;
  // Written only on failure; a successful load leaves the previous text in place.
  std::string LastErrMsg;
  bool InstallLogger = true;
  TLibraryStatus Status[LibraryCount];
};

// Made on first use and never freed: the libraries stay loaded until the process ends (a late
// call from one of their threads must not meet a stub), and a loader used from a constructor that
// runs before this file's own initialisation still finds its state.
TLoaderState& State() {
  static TLoaderState* state = new TLoaderState;
  return *state;
}

// Read without a lock by the logger and any thread; written by the loader.
std::atomic<bool> GBound[LibraryCount];

std::string VersionText(int AVersion) {
  // The layout is major << 16 | minor << 8 | micro: 2 * 65536 + 3 * 256 + 4 = 131844 gives
  // "2.3.4".
  return Format("%d.%d.%d", AVersion >> 16, (AVersion >> 8) & 255, AVersion & 255);
}

bool IsFile(const std::string& APath) {
  struct stat st {};
  return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string JoinPath(const TPathFileName& AFolder, const TPathFileName& AName) {
  // An empty folder returns the bare name so the system's search applies; a trailing slash is not
  // doubled, so "lib/" and "lib" both give "lib/x.so" with "x.so".
  if (AFolder.empty() || AFolder.back() == '/')
    return AFolder + AName;
  return AFolder + "/" + AName;
}

// The DT_NEEDED names of a shared object of this machine's class; empty when it cannot be read.
std::vector<std::string> NeededLibraries(const std::string& AFileName) {
  std::vector<std::string> result;
  const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return result;
  struct stat st {};
  void* map = MAP_FAILED;
  // The file must be larger than an ELF header before it is mapped, so reading the header fields
  // below stays inside the mapping.
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr))))
    map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED)
    return result;
  const auto* base = static_cast<const unsigned char*>(map);
  const size_t size = st.st_size;
  // Written as a subtraction so that offset plus length cannot overflow; the range must lie wholly
  // inside the file.
  auto inside = [size](uint64_t AOffset, uint64_t ALength) {
    return AOffset <= size && ALength <= size - AOffset;
  };
  const auto* ehdr = reinterpret_cast<const ElfW(Ehdr)*>(base);
  // Reads on only for an ELF file whose class matches this process's pointer width, whose program
  // header entries have the expected size, and whose whole program header table lies inside the
  // file.
  if (std::memcmp(ehdr->e_ident, ELFMAG, SELFMAG) == 0 &&
      ehdr->e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
      ehdr->e_phentsize == sizeof(ElfW(Phdr)) &&
      inside(ehdr->e_phoff, uint64_t(ehdr->e_phnum) * sizeof(ElfW(Phdr)))) {
    const auto* phdrs = reinterpret_cast<const ElfW(Phdr)*>(base + ehdr->e_phoff);
    // DT_STRTAB holds a virtual address, so it is turned into a file offset through the PT_LOAD
    // segment that covers it within its file-backed part; an address in no such segment fails.
    auto toOffset = [&](uint64_t AAddress, uint64_t& AOffset) {
      for (int i = 0; i < ehdr->e_phnum; ++i)
        if (phdrs[i].p_type == PT_LOAD && AAddress >= phdrs[i].p_vaddr &&
            AAddress - phdrs[i].p_vaddr < phdrs[i].p_filesz) {
          AOffset = AAddress - phdrs[i].p_vaddr + phdrs[i].p_offset;
          return true;
        }
      return false;
    };
    for (int i = 0; i < ehdr->e_phnum; ++i) {
      if (phdrs[i].p_type != PT_DYNAMIC || !inside(phdrs[i].p_offset, phdrs[i].p_filesz))
        continue;
      const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(base + phdrs[i].p_offset);
      // The entry count is bounded by the segment size, and the scan also stops at DT_NULL.
      const size_t count = phdrs[i].p_filesz / sizeof(ElfW(Dyn));
      uint64_t strtab = 0, strsz = 0;
      std::vector<uint64_t> needed;
      for (size_t k = 0; k < count && dyn[k].d_tag != DT_NULL; ++k) {
        if (dyn[k].d_tag == DT_NEEDED)
          needed.push_back(dyn[k].d_un.d_val);
        else if (dyn[k].d_tag == DT_STRTAB)
          strtab = dyn[k].d_un.d_ptr;
        else if (dyn[k].d_tag == DT_STRSZ)
          strsz = dyn[k].d_un.d_val;
      }
      uint64_t strOffset = 0;
      // A string table that cannot be located in the file ends the search with an empty result.
      if (!toOffset(strtab, strOffset) || !inside(strOffset, strsz))
        break;
      const char* strings = reinterpret_cast<const char*>(base + strOffset);
      for (uint64_t name : needed)
        if (name < strsz && std::memchr(strings + name, 0, strsz - name))
          result.emplace_back(strings + name);
      // Only the first readable PT_DYNAMIC segment is used.
      break;
    }
  }
  ::munmap(map, size);
  return result;
}

// Matches exact default file names only; such names are skipped because their own rows load them
// in table order.
bool IsTableLibrary(const std::string& AName) {
  for (const TLibraryRow& row : Rows)
    if (AName == row.DefaultName)
      return true;
  return false;
}

// Loads, dependencies first, the libraries of AFolder that AFileName needs and the table does not
// name (the table's own rows load in table order): the dynamic linker then resolves them to these
// copies, as it matches the names of libraries already loaded.
void LoadFolderDependencies(const TPathFileName& AFolder, const std::string& AFileName,
                            std::vector<void*>& AHandles, int ADepth = 0) {
  // Recursion stops after 16 levels. This also ends a chain of libraries that need each other,
  // since none is loaded until its own dependencies are.
  if (ADepth > 16)
    return;
  for (const std::string& name : NeededLibraries(AFileName)) {
    if (IsTableLibrary(name))
      continue;
    const std::string path = JoinPath(AFolder, name);
    // A needed name that is not a file in the folder is left to the dynamic linker's search when
    // the library itself loads.
    if (!IsFile(path))
      continue;
    // RTLD_NOLOAD returns a handle only for an object that is already loaded, and it raises that
    // object's count, hence the dlclose.
    if (void* loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(loaded); // already there
      continue;
    }
    // Recursing first puts a dependency's own dependencies ahead of it: if a needs b and b needs
    // c, the handles go in as c, then b.
    LoadFolderDependencies(AFolder, path, AHandles, ADepth + 1);
    // A dependency that fails to open is skipped without a message.
    if (void* handle = OpenLibrary(path.c_str(), RTLD_NOW | RTLD_LOCAL))
      AHandles.push_back(handle);
  }
}

void CloseAll(std::vector<void*>& AHandles) {
  // Closing in reverse of the loading order releases dependants before what they depend on.
  for (auto it = AHandles.rbegin(); it != AHandles.rend(); ++it)
    ::dlclose(*it);
  AHandles.clear();
}

void UnbindLibrary(TLibrary ALibrary) {
  // The flag is cleared before the slots go back to their stubs, so LibraryBound reports unbound
  // while the stubs are being restored.
  GBound[ALibrary].store(false);
  for (size_t i = 0; i < GEntryPointCount; ++i)
    if (GEntryPoints[i].Lib == ALibrary)
      *GEntryPoints[i].Slot = GEntryPoints[i].Stub;
}

void BindLibrary(TLibrary ALibrary, const std::string& ALibName, void* AHandle) {
  for (size_t i = 0; i < GEntryPointCount; ++i) {
    const TEntryPoint& entry = GEntryPoints[i];
    if (entry.Lib == ALibrary)
      BindEntryPoint(ALibName, AHandle, entry.Name, entry.Optional, *entry.Slot, entry.Stub);
  }
  // Set only after every entry of the row has been handled.
  GBound[ALibrary].store(true);
}

// A library of another major version has another binary interface, and an older minor one may
// lack what the headers promise: both are refused.
bool CheckVersion(TLibrary ALibrary, const std::string& ALibName, void* AHandle,
                  std::string& AError) {
  const TLibraryRow& row = Rows[ALibrary];
  // Rows without a version function (the C library, SDL2, SoundTouch, libmfx) are accepted
  // unchecked.
  if (!row.VersionFunc)
    return true;
  auto version = reinterpret_cast<unsigned (*)()>(::dlsym(AHandle, row.VersionFunc));
  if (!version)
    return true; // binding reports the missing entry point
  const int found = static_cast<int>(version());
  // The major must be equal and the minor at least the built one; the micro is ignored. Built
  // 2.3.4 accepts 2.3.0 and 2.5.1 but refuses 2.2.9 and 3.0.0.
  if ((found >> 16) == (row.BuildVer >> 16) && ((found >> 8) & 255) >= ((row.BuildVer >> 8) & 255))
    return true;
  AError =
      Format("Library %s has version %s; this program needs %s or a later %d.x", ALibName.c_str(),
             VersionText(found).c_str(), VersionText(row.BuildVer).c_str(), row.BuildVer >> 16);
  return false;
}

} // namespace

// The message goes straight to the descriptor through write, then the program aborts. Since
// snprintf reports the untruncated length, the count is clamped to what the buffer actually holds.
[[noreturn]] void FFUnboundEntryPoint(const char* AName) {
  char text[256];
  const int length =
      std::snprintf(text, sizeof text, "%s called before the media libraries were loaded\n", AName);
  if (length > 0)
    (void)!::write(STDERR_FILENO, text, std::min<size_t>(length, sizeof text - 1));
  std::abort();
}

bool LibraryBound(TLibrary ALibrary) {
  // A cheap check that callers on any thread can make without the loader's state.
  return GBound[ALibrary].load(std::memory_order_acquire);
}

void RegisterDevices() {
  static std::once_flag devices;
  // call_once makes concurrent first callers register only once.
  std::call_once(devices, [] { avdevice_register_all(); });
}

TFFLoader& FFLoader() {
  // Like State, it is never freed, so it is still usable during late teardown.
  static TFFLoader* loader = new TFFLoader;
  return *loader;
}

void* LoadLibraryWithPath(const TPathFileName& APath, const TPathFileName& AName, int& AError,
                          std::string& AErrorText) {
  AError = 0;
  AErrorText.clear();
  // The library's own dependencies are found by their sonames among the libraries already loaded,
  // so the folder needs no search-path change.
  const std::string full = JoinPath(APath, AName);
  // The folder copy is used only if that file exists; otherwise the bare name goes through the
  // system's search.
  const bool fromFolder = !APath.empty() && IsFile(full);
  const std::string target = fromFolder ? full : AName;
  void* handle = OpenLibrary(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    AErrorText = text ? text : "unknown error";
    // The dynamic linker's text begins with the name of the object it could not find; when that is
    // the library itself, no file of that name was where it looked.
    const std::string notFound = target + ": cannot open shared object file";
    // For example, "libx.so.1: cannot open shared object file: ..." from the search gives ENOENT;
    // a refusal of a file found in the folder always gives ENOEXEC, because the file was there.
    AError =
        !fromFolder && AErrorText.compare(0, notFound.size(), notFound) == 0 ? ENOENT : ENOEXEC;
  }
  return handle;
}

void BindEntryPoint(const std::string& ALibName, void* AHandle, const char* AFuncName,
                    bool AOptional, TEntrySlot& ASlot, TEntrySlot AStub) {
  ::dlerror();
  void* address = ::dlsym(AHandle, AFuncName);
  if (address) {
    ASlot = reinterpret_cast<TEntrySlot>(address);
    return;
  }
  // The stub goes in before the optional test, so a missing optional entry never keeps the address
  // of an earlier load.
  ASlot = AStub;
  if (AOptional)
    return;
  const char* text = ::dlerror();
  throw Exception(Format("Load function %s@%s error: %s", AFuncName, ALibName.c_str(),
                         text ? text : "not found"));
}

// ---- properties ----

TPathFileName TFFLoader::LibraryPath() const {
  return State().LibraryPath;
}

void TFFLoader::SetLibraryPath(const TPathFileName& AValue) {
  State().LibraryPath = AValue;
}

std::string TFFLoader::LastErrMsg() const {
  return State().LastErrMsg;
}

bool TFFLoader::InstallLogger() const {
  return State().InstallLogger;
}

void TFFLoader::SetInstallLogger(bool AValue) {
  State().InstallLogger = AValue;
}

TPathFileName TFFLoader::GetLibraryName(TLibrary ALibrary) const {
  const TPathFileName& name = State().Status[ALibrary].Name;
  return name.empty() ? TPathFileName(Rows[ALibrary].DefaultName) : name;
}

void TFFLoader::SetLibraryName(TLibrary ALibrary, const TPathFileName& AValue) {
  // Unloading first makes the next Load open the new name instead of reusing the old handle.
  Unload(ALibrary);
  State().Status[ALibrary].Name = AValue;
}

TPathFileName TFFLoader::GetLibFileName(TLibrary ALibrary) const {
  void* handle = State().Status[ALibrary].Handle;
  struct link_map* map = nullptr;
  // The link map's l_name is the path the dynamic linker actually used.
  if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
    return TPathFileName();
  return map->l_name;
}

// ---- loading ----

bool TFFLoader::Load(TLibrary ALibrary) {
  TLoaderState& S = State();
  TLibraryStatus& status = S.Status[ALibrary];
  // An open handle is reused, and only the binding below is retried.
  if (!status.Handle) {
    const TPathFileName setName = GetLibraryName(ALibrary);
    // Splits at the last slash: "dir/liba.so" gives folder "dir" and name "liba.so". LibraryPath
    // is consulted only when the name has no folder and the row is a FromPath one.
    const size_t slash = setName.rfind('/');
    TPathFileName folder =
        slash == TPathFileName::npos ? TPathFileName() : setName.substr(0, slash);
    const TPathFileName name = slash == TPathFileName::npos ? setName : setName.substr(slash + 1);
    if (folder.empty() && !S.LibraryPath.empty() && Rows[ALibrary].FromPath)
      folder = S.LibraryPath;
    if (!folder.empty() && IsFile(JoinPath(folder, name)))
      LoadFolderDependencies(folder, JoinPath(folder, name), status.Dependencies);
    int error = 0;
    std::string text;
    status.Handle = LoadLibraryWithPath(folder, name, error, text);
    if (!status.Handle) {
      // Without the library, its preloaded dependencies are released again.
      CloseAll(status.Dependencies);
      // The message shows the folder path only when that file exists, matching what
      // LoadLibraryWithPath tried.
      const std::string shown =
          !folder.empty() && IsFile(JoinPath(folder, name)) ? JoinPath(folder, name) : name;
      S.LastErrMsg = Format("Load library %s error(#%d): %s", shown.c_str(), error, text.c_str());
      return false;
    }
  }
  // An already bound row skips the version check and the binding.
  if (!GBound[ALibrary].load()) {
    const std::string libName =
        GetLibFileName(ALibrary).empty() ? GetLibraryName(ALibrary) : GetLibFileName(ALibrary);
    std::string error;
    if (!CheckVersion(ALibrary, libName, status.Handle, error)) {
      S.LastErrMsg = error;
    } else {
      try {
        BindLibrary(ALibrary, libName, status.Handle);
      } catch (const std::exception& e) {
        UnbindLibrary(ALibrary);
        S.LastErrMsg = e.what();
      }
    }
  }
  // Either a version refusal or a bind failure ends here; the whole row, handle and dependencies,
  // is unloaded so the next Load starts afresh.
  if (!GBound[ALibrary].load()) {
    const std::string error = S.LastErrMsg;
    Unload(ALibrary);
    S.LastErrMsg = error;
    return false;
  }
  // The logger callback is installed again on every successful Load of the utility library while
  // InstallLogger is set.
  if (ALibrary == avUtil && S.InstallLogger)
    GlobalLogger()->InstallAVLogCallback();
  return true;
}

bool TFFLoader::Load(TLibraries ALibraries) {
  FF_ASSERT(!ALibraries.Empty(), "Load: empty library set");
  for (int lib = 0; lib < LibraryCount; ++lib) {
    // Ascending order loads avUtil before the libraries that depend on it.
    if (!ALibraries.Contains(TLibrary(lib)))
      continue;
    if (!Load(TLibrary(lib))) {
      const std::string error = State().LastErrMsg;
      // The whole set is unloaded, including members that were loaded before this call; for
      // example, a failure on avCodec also unloads avUtil, swScale and swResample.
      Unload(ALibraries);
      State().LastErrMsg = error;
      return false;
    }
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary ALibrary) const {
  // A row counts as loaded only with both an open handle and bound entry points.
  return State().Status[ALibrary].Handle && GBound[ALibrary].load();
}

bool TFFLoader::Loaded(TLibraries ALibraries) const {
  FF_ASSERT(!ALibraries.Empty(), "Loaded: empty library set");
  for (int lib = 0; lib < LibraryCount; ++lib)
    if (ALibraries.Contains(TLibrary(lib)) && !Loaded(TLibrary(lib)))
      return false;
  return true;
}

void TFFLoader::CheckLibAV(TLibraries ALibraries) const {
  // Throws for the first missing row in table order, naming it by its Base name.
  for (int lib = 0; lib < LibraryCount; ++lib)
    if (ALibraries.Contains(TLibrary(lib)) && !Loaded(TLibrary(lib)))
      throw Exception(Format("Library %s not loaded.", Rows[lib].Base));
}

void TFFLoader::Unload(TLibrary ALibrary) {
  TLibraryStatus& status = State().Status[ALibrary];
  // Unbinding before dlclose keeps any slot from pointing into unmapped code.
  if (GBound[ALibrary].load())
    UnbindLibrary(ALibrary);
  if (status.Handle) {
    ::dlclose(status.Handle);
    status.Handle = nullptr;
  }
  CloseAll(status.Dependencies);
}

void TFFLoader::Unload(TLibraries ALibraries) {
  FF_ASSERT(!ALibraries.Empty(), "Unload: empty library set");
  // Dependants go before what they depend on.
  for (int lib = LibraryCount - 1; lib >= 0; --lib)
    if (ALibraries.Contains(TLibrary(lib)))
      Unload(TLibrary(lib));
}

// ---- versions and texts ----

int TFFLoader::GetLibBuildVer(TLibrary ALibrary) const {
  return Rows[ALibrary].BuildVer;
}

std::string TFFLoader::GetLibBuildVerStr(TLibrary ALibrary) const {
  const int version = GetLibBuildVer(ALibrary);
  // Rows without a build version (-1) read "N/A".
  return version < 0 ? std::string("N/A") : VersionText(version);
}

int TFFLoader::GetLibFileVer(TLibrary ALibrary) const {
  // The whole LibAVLibraries set must be loaded, even for a single row; any other row returns -1.
  CheckLibAV(LibAVLibraries);
  switch (ALibrary) {
  case avUtil:
    return static_cast<int>(avutil_version());
  case swScale:
    return static_cast<int>(swscale_version());
  case swResample:
    return static_cast<int>(swresample_version());
  case avCodec:
    return static_cast<int>(avcodec_version());
  case avFormat:
    return static_cast<int>(avformat_version());
  case avFilter:
    return static_cast<int>(avfilter_version());
  case avDevice:
    return static_cast<int>(avdevice_version());
  default:
    return -1;
  }
}

std::string TFFLoader::GetLibFileVerStr(TLibrary ALibrary) const {
  const int version = GetLibFileVer(ALibrary);
  return version < 0 ? std::string("N/A") : VersionText(version);
}

std::string TFFLoader::GetLibLicense(TLibrary ALibrary) const {
  // The same check as GetLibFileVer; rows outside the media libraries give an empty text.
  CheckLibAV(LibAVLibraries);
  switch (ALibrary) {
  case avUtil:
    return avutil_license();
  case swScale:
    return swscale_license();
  case swResample:
    return swresample_license();
  case avCodec:
    return avcodec_license();
  case avFormat:
    return avformat_license();
  case avFilter:
    return avfilter_license();
  case avDevice:
    return avdevice_license();
  default:
    return std::string();
  }
}

std::string TFFLoader::GetLibConfiguration(TLibrary ALibrary) const {
  // The same check as GetLibFileVer; rows outside the media libraries give an empty text.
  CheckLibAV(LibAVLibraries);
  switch (ALibrary) {
  case avUtil:
    return avutil_configuration();
  case swScale:
    return swscale_configuration();
  case swResample:
    return swresample_configuration();
  case avCodec:
    return avcodec_configuration();
  case avFormat:
    return avformat_configuration();
  case avFilter:
    return avfilter_configuration();
  case avDevice:
    return avdevice_configuration();
  default:
    return std::string();
  }
}
