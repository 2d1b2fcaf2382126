// The loader: loading from the system and from a folder, refusals with their messages, the queries,
// and the stub behind an unbound entry point. Every load that changes what is loaded runs in a
// fresh process (the probe program); this program itself has the system's set loaded at start.
#include "FFLoad.h"
#include "cli/ChildProcess.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/version.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The encoder set's members as the probe names them in its report lines; each test checks every
// one of them.
const char* const SetMembers[] = {"avUtil",   "swScale",  "swResample", "avCodec",
                                  "avFormat", "avFilter", "avDevice"};

// Parsed output of one probe run. Report lines "NAME loaded=0|1 file=PATH" fill Loaded and Files,
// "object PATH" lines fill Objects, and Result keeps the raw output, error text, exit code and
// signal.
struct TProbe {
  TChildResult Result;
  std::map<std::string, std::string> Files; // library -> file its entry points lie in
  std::map<std::string, bool> Loaded;
  std::vector<std::string> Objects;

  // ALine must end a line, so a step name alone such as "load" does not match "load ok".
  bool Has(const std::string& ALine) const {
    return Result.Out.find(ALine + "\n") != std::string::npos;
  }
};

TProbe RunProbe(const std::vector<std::string>& ASteps) {
  TProbe probe;
  // Each probe is a fresh process with the steps as its arguments, so its loads leave this
  // process's libraries as they were.
  probe.Result = RunChild(LOADER_PROBE, ASteps, std::string(), 120);
  std::istringstream lines(probe.Result.Out);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 7, "object ") == 0) {
      probe.Objects.push_back(line.substr(7));
      continue;
    }
    // In a line such as "avCodec loaded=1 file=-", the name is what comes before " loaded=", the
    // flag is the character 8 past it (the length of " loaded="), and the file is everything after
    // the 6 characters of " file=".
    const size_t loaded = line.find(" loaded=");
    const size_t file = line.find(" file=");
    if (loaded != std::string::npos && file != std::string::npos) {
      const std::string lib = line.substr(0, loaded);
      probe.Loaded[lib] = line[loaded + 8] == '1';
      probe.Files[lib] = line.substr(file + 6);
    }
  }
  return probe;
}

class TTempDir {
public:
  // Named after the process id and the running test, so no two tests or test processes share a
  // folder; any leftover from an earlier run is removed first.
  TTempDir() {
    FPath = fs::temp_directory_path() /
            ("loader_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FPath);
    fs::create_directories(FPath);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }
  std::string Path() const { return FPath.string(); }

private:
  fs::path FPath;
};

// The default file name of each member: lib<base>.so.<major>.
std::string DefaultName(const std::string& ALibrary) {
  // The majors are fixed here rather than taken from the headers, so the tests expect exactly this
  // set of file names.
  static const std::map<std::string, std::string> names = {
      {"avUtil", "libavutil.so.57"},        {"swScale", "libswscale.so.6"},
      {"swResample", "libswresample.so.4"}, {"avCodec", "libavcodec.so.59"},
      {"avFormat", "libavformat.so.59"},    {"avFilter", "libavfilter.so.8"},
      {"avDevice", "libavdevice.so.59"}};
  return names.at(ALibrary);
}

TEST(LoaderTest, SystemLibrariesLoadWithoutAFolderAndForAFolderWithoutThem) {
  // An empty folder: the loader must fall back to the system's libraries when the folder holds
  // none of them.
  TTempDir empty;
  for (const std::vector<std::string>& steps :
       {std::vector<std::string>{"load-encoder", "report"},
        std::vector<std::string>{"path", empty.Path(), "load-encoder", "report"}}) {
    const TProbe probe = RunProbe(steps);
    ASSERT_EQ(probe.Result.ExitCode, 0) << probe.Result.Err;
    EXPECT_TRUE(probe.Has("load-encoder ok")) << probe.Result.Out;
    for (const char* lib : SetMembers) {
      EXPECT_TRUE(probe.Loaded.at(lib)) << lib;
      const fs::path file = probe.Files.at(lib);
      EXPECT_TRUE(file.is_absolute()) << file;
      EXPECT_EQ(file.filename(), DefaultName(lib));
      // Each member must come from an absolute path, under its default name, and not from the
      // empty folder.
      EXPECT_NE(file.parent_path(), fs::path(empty.Path()));
    }
  }
}

TEST(LoaderTest, CopiesInTheFolderAreLoadedForEveryMemberAndTheirDependencies) {
#ifdef FF_LINK_DIRECT
  GTEST_SKIP() << "the media libraries are linked to the programs";
#endif
  // Where the system's libraries are, from a probe that loads them.
  const TProbe system = RunProbe({"load-encoder", "report", "objects"});
  ASSERT_TRUE(system.Has("load-encoder ok")) << system.Result.Out << system.Result.Err;
  TTempDir folder;
  // Every media library in the system probe's process is copied into the folder under its own file
  // name; canonical follows links, so the real file is copied.
  for (const std::string& object : system.Objects)
    fs::copy_file(fs::canonical(object), fs::path(folder.Path()) / fs::path(object).filename());

  const TProbe probe = RunProbe({"path", folder.Path(), "load-encoder", "report", "objects"});
  ASSERT_EQ(probe.Result.ExitCode, 0) << probe.Result.Err;
  ASSERT_TRUE(probe.Has("load-encoder ok")) << probe.Result.Out;
  for (const char* lib : SetMembers)
    EXPECT_EQ(probe.Files.at(lib), folder.Path() + "/" + DefaultName(lib)) << lib;
  // Nothing of the system's copies came along: each member's dependencies on the others, and on
  // libraries of the folder outside the table (libpostproc), resolved to the folder's copies.
  ASSERT_EQ(probe.Objects.size(), system.Objects.size()) << probe.Result.Out;
  for (const std::string& object : probe.Objects)
    EXPECT_EQ(fs::path(object).parent_path(), fs::path(folder.Path())) << object;
}

TEST(LoaderTest, AFolderLibraryThatIsRefusedLeavesNoMemberOfTheSetLoaded) {
  // The version the headers were built with, used to form the expected refusal text.
  const std::string built = std::to_string(LIBAVDEVICE_VERSION_MAJOR) + "." +
                            std::to_string(LIBAVDEVICE_VERSION_MINOR) + "." +
                            std::to_string(LIBAVDEVICE_VERSION_MICRO);
  const struct {
    const char* Folder;
    std::string Error;
  } cases[] = {
      {FAKE_MISSING_FUNCTION_DIR, std::string("error Load function avdevice_register_all@") +
                                      FAKE_MISSING_FUNCTION_DIR + "/libavdevice.so.59 error: "},
      {FAKE_OLD_MAJOR_DIR, std::string("error Library ") + FAKE_OLD_MAJOR_DIR +
                               "/libavdevice.so.59 has version 58.13.100; this program needs " +
                               built + " or a later " + std::to_string(LIBAVDEVICE_VERSION_MAJOR) +
                               ".x\n"},
  };
  // One folder holds a device library without avdevice_register_all; the other holds one reporting
  // major 58.
  for (const auto& c : cases) {
    // The decoder's set loads first from the system (the folder holds none of it); the failed
    // encoder's set then unloads those members too.
    const TProbe probe =
        RunProbe({"path", c.Folder, "load-decoder", "load-encoder", "report", "check"});
    ASSERT_EQ(probe.Result.ExitCode, 0) << probe.Result.Err;
    EXPECT_TRUE(probe.Has("load-decoder ok")) << probe.Result.Out;
    EXPECT_TRUE(probe.Has("load-encoder failed")) << probe.Result.Out;
    EXPECT_NE(probe.Result.Out.find(c.Error), std::string::npos) << probe.Result.Out;
    for (const char* lib : SetMembers) {
      EXPECT_FALSE(probe.Loaded.at(lib)) << lib;
      // "-" means the version entry point's slot is back on its stub, so no unloaded member stays
      // bound.
      EXPECT_EQ(probe.Files.at(lib), "-") << lib << ": slot still bound";
    }
    // With nothing loaded, check names avutil, the set's first member.
    EXPECT_TRUE(probe.Has("check Library avutil not loaded.")) << probe.Result.Out;
  }
}

TEST(LoaderTest, LibrariesThatCannotBeOpenedGiveTheLoadLibraryMessage) {
  TTempDir folder;
  // A file with the library's name but text content, so it exists yet cannot be opened as a
  // library; the two cases expect different error numbers.
  const std::string bogus = folder.Path() + "/libavdevice.so.59";
  { std::ofstream(bogus) << "not a library"; }
  const struct {
    std::vector<std::string> Steps;
    std::string Error;
  } cases[] = {
      {{"name", "avDevice", "libavdevice-nowhere.so.59", "load", "avDevice"},
       "error Load library libavdevice-nowhere.so.59 error(#2): libavdevice-nowhere.so.59: "
       "cannot open shared object file"},
      {{"path", folder.Path(), "load", "avDevice"},
       "error Load library " + bogus + " error(#8): " + bogus + ": "},
  };
  for (const auto& c : cases) {
    const TProbe probe = RunProbe(c.Steps);
    ASSERT_EQ(probe.Result.ExitCode, 0) << probe.Result.Err;
    EXPECT_TRUE(probe.Has("load failed")) << probe.Result.Out;
    EXPECT_NE(probe.Result.Out.find(c.Error), std::string::npos) << probe.Result.Out;
  }
}

TEST(LoaderTest, CheckNamesTheFirstMissingLibrary) {
  // Check names avutil before any load, then swscale, the next member, once avutil alone is
  // loaded, and passes after the whole encoder set is loaded. The expected text is one unbroken
  // run, so the order is checked too.
  const TProbe probe = RunProbe({"check", "load", "avUtil", "check", "load-encoder", "check"});
  ASSERT_EQ(probe.Result.ExitCode, 0) << probe.Result.Err;
  EXPECT_NE(probe.Result.Out.find("check Library avutil not loaded.\nload ok\n"
                                  "check Library swscale not loaded.\nload-encoder ok\n"
                                  "check ok\n"),
            std::string::npos)
      << probe.Result.Out;
}

TEST(LoaderTest, AnEntryPointCalledBeforeLoadingStopsWithItsName) {
#ifdef FF_LINK_DIRECT
  GTEST_SKIP() << "the media libraries are linked to the programs";
#endif
  const TProbe probe = RunProbe({"call-unbound"});
  // The stub aborts, so the probe ends on SIGABRT with the entry point's name on stderr and never
  // prints "returned".
  EXPECT_EQ(probe.Result.Signal, SIGABRT);
  EXPECT_NE(probe.Result.Err.find("av_frame_alloc called before the media libraries were loaded"),
            std::string::npos)
      << probe.Result.Err;
  EXPECT_EQ(probe.Result.Out.find("returned"), std::string::npos);
}

TEST(LoaderTest, ComponentsAreMadeAndFreedWithoutTheLibraries) {
  const TProbe probe = RunProbe({"components"});
  EXPECT_EQ(probe.Result.ExitCode, 0) << probe.Result.Err;
  // The logger, encoder, decoder and converter are built and destroyed with nothing loaded, and
  // both report loaded=0.
  EXPECT_TRUE(probe.Has("encoder loaded=0 decoder loaded=0")) << probe.Result.Out;
  EXPECT_TRUE(probe.Has("components ok")) << probe.Result.Out;
}

TEST(LoaderTest, VersionQueries) {
  TFFLoader& loader = FFLoader();
  // This test program has the encoder set loaded before any test runs, so these queries reach the
  // real libraries.
  ASSERT_TRUE(loader.Loaded(EncoderLibraries)) << "loaded before the first test";
  const std::string built = std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                            std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
                            std::to_string(LIBAVCODEC_VERSION_MICRO);
  EXPECT_EQ(loader.GetLibBuildVerStr(avCodec), built);
  EXPECT_EQ(loader.GetLibBuildVer(avCodec), LIBAVCODEC_VERSION_INT);
  // Libraries outside the media set answer "N/A", -1 or an empty string instead of failing.
  EXPECT_EQ(loader.GetLibBuildVerStr(SDL2), "N/A");
  EXPECT_EQ(loader.GetLibBuildVer(myUtil), -1);
  EXPECT_EQ(loader.GetLibFileVer(avCodec), static_cast<int>(avcodec_version()));
  EXPECT_EQ(loader.GetLibFileVerStr(libSoundTouch), "N/A");
  EXPECT_FALSE(loader.GetLibLicense(avUtil).empty());
  EXPECT_EQ(loader.GetLibLicense(SDL2), "");
  EXPECT_EQ(loader.GetLibConfiguration(avFormat), avformat_configuration());
  EXPECT_EQ(loader.GetLibraryName(avFilter), "libavfilter.so.8");
  // myUtil is the C library's file.
  EXPECT_EQ(loader.GetLibraryName(myUtil), "libc.so.6");
}

TEST(LoaderTest, ListingsHaveTheirHeadersAndOneLinePerItem) {
  using TQuery = int (TFFLoader::*)(std::vector<std::string>&) const;
  const struct {
    TQuery Query;
    size_t HeaderLines;
    std::string SomeLine; // the beginning of one item line
  } cases[] = {
      {&TFFLoader::GetCodecs, 12, " DEVI.S rawvideo "},
      {&TFFLoader::GetDecoders, 10, " V..... rawvideo "},
      {&TFFLoader::GetEncoders, 10, " A....D pcm_s16le "},
      {&TFFLoader::GetFormats, 4, " DE wav "},
      {&TFFLoader::GetDemuxers, 4, " D  wav "},
      {&TFFLoader::GetMuxers, 4, "  E wav "},
      {&TFFLoader::GetDevices, 4, " D  lavfi "},
      {&TFFLoader::GetFilters, 8, " ... anull             A->A "},
      {&TFFLoader::GetProtocols, 3, "  file"},
      {&TFFLoader::GetLayouts, 5, "stereo         FL+FR"},
      {&TFFLoader::GetPixFmts, 8, "IO... yuv420p "},
      {&TFFLoader::GetSampleFmts, 1, "s16 "},
  };
  for (const auto& c : cases) {
    // A line already in the list must survive: queries append header lines and then one line per
    // item, and return the number of items.
    std::vector<std::string> list{"kept"};
    const int items = (FFLoader().*c.Query)(list);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "kept");
    EXPECT_GT(items, 0) << c.SomeLine;
    // For example, a listing with 10 header lines and 200 items leaves 1 + 10 + 200 = 211 lines.
    EXPECT_EQ(list.size(), 1 + c.HeaderLines + items) << c.SomeLine;
    // At least one item line must begin with SomeLine, its leading spaces and flag columns
    // included.
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const std::string& ALine) {
      return ALine.compare(0, c.SomeLine.size(), c.SomeLine) == 0;
    })) << c.SomeLine;
  }
}

} // namespace
