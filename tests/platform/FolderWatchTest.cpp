// The folder watcher behind unattended conversions: a file is reported once it is complete, once
// per time it is written, however it arrived (written, moved in, there at the start, in a folder
// made later), and a watch that can no longer work says so instead of going quiet.
#include "Platform/FolderWatch.h"

#include "common/Eventually.h"
#include "common/FileContents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using TPaths = std::vector<std::string>;

// A fresh folder for one test, removed with everything in it afterwards.
class TScratch {
public:
  TScratch() {
    std::string name = (fs::temp_directory_path() / "folder_watch_XXXXXX").string();
    FPath = ::mkdtemp(name.data());
  }
  ~TScratch() {
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }
  std::string operator/(const std::string& AName) const { return (FPath / AName).string(); }
  const fs::path& Path() const { return FPath; }

private:
  fs::path FPath;
};

// What the watch reports until AEnough holds for all reports so far; each Wait blocks on the
// watch's own events, so there is nothing else to wait for.
TPaths Collect(TFolderWatch& AWatch, const std::function<bool(const TPaths&)>& AEnough,
               std::chrono::milliseconds ATimeout = 60s) {
  TPaths reports;
  Eventually(
      [&] {
        for (std::string& path : AWatch.Wait(100ms))
          reports.push_back(std::move(path));
        return AEnough(reports) || AWatch.Ended();
      },
      ATimeout, [] {});
  return reports;
}

// Everything reported within AQuiet: what must not come shows up here.
TPaths During(TFolderWatch& AWatch, std::chrono::milliseconds AQuiet) {
  return Collect(
      AWatch, [](const TPaths&) { return false; }, AQuiet);
}

TPaths Sorted(TPaths APaths) {
  std::sort(APaths.begin(), APaths.end());
  return APaths;
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

std::string ProcValue(const std::string& AFile) {
  std::ifstream file(AFile);
  std::string value;
  file >> value;
  return value;
}

// Puts the system's calls back whatever the test's outcome.
struct TCallsGuard {
  explicit TCallsGuard(const TFolderWatchCalls& ACalls) { SetFolderWatchCallsForTests(ACalls); }
  ~TCallsGuard() { SetFolderWatchCallsForTests({}); }
};

TEST(FolderWatchTest, AFileStillWrittenIsReportedOnceAfterItSettles) {
  // A camera or a download: appends in pieces with the file kept open, then closes it.
  constexpr auto settle = 500ms;
  constexpr int pieces = 20;
  const std::string piece(4096, 'x');
  for (const bool presentAtStart : {false, true}) {
    SCOPED_TRACE(presentAtStart ? "present at the start" : "created after the start");
    TScratch dir;
    const std::string path = dir / "clip.mkv";
    std::optional<TFolderWatch> watch;
    if (!presentAtStart)
      watch.emplace(TFolderWatchOptions{dir.Path().string(), false, {"mkv"}, settle});
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    if (presentAtStart)
      watch.emplace(TFolderWatchOptions{dir.Path().string(), false, {"mkv"}, settle});

    std::atomic<bool> closed{false};
    TClock::time_point closedAt;
    std::thread writer([&] {
      for (int i = 1; i < pieces; ++i) {
        std::this_thread::sleep_for(150ms); // makes the slow writer
        if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
          break;
      }
      ::close(fd);
      closedAt = TClock::now();
      closed = true;
    });
    bool closedWhenReported = false;
    uintmax_t sizeWhenReported = 0;
    TClock::time_point reportedAt;
    TPaths reports = Collect(*watch, [&](const TPaths& AReports) {
      if (!AReports.empty() && reportedAt == TClock::time_point()) {
        reportedAt = TClock::now();
        closedWhenReported = closed;
        sizeWhenReported = fs::file_size(path);
      }
      return !AReports.empty();
    });
    writer.join();
    for (std::string& again : During(*watch, 3 * settle))
      reports.push_back(again);

    EXPECT_EQ(reports, TPaths{path});
    EXPECT_TRUE(closedWhenReported);
    EXPECT_EQ(sizeWhenReported, pieces * piece.size());
    if (closedWhenReported) {
      EXPECT_GE(reportedAt - closedAt, settle - 50ms);
    }
  }
}

TEST(FolderWatchTest, ManyFilesMovedInAtOnceAreEachReportedOnce) {
  TScratch dir;
  fs::create_directory(dir / "in");
  fs::create_directory(dir / "staging");
  TFolderWatch watch({dir / "in", false, {"mkv"}, 300ms});
  TPaths expected;
  for (int i = 0; i < 200; ++i)
    WriteFileContents(dir / ("staging/clip" + std::to_string(i) + ".mkv"), "content");
  for (int i = 0; i < 200; ++i) {
    const std::string name = "clip" + std::to_string(i) + ".mkv";
    fs::rename(dir / ("staging/" + name), dir / ("in/" + name));
    expected.push_back(dir / ("in/" + name));
  }

  TPaths reports = Collect(watch, [](const TPaths& AReports) { return AReports.size() >= 200; });
  for (std::string& again : During(watch, 900ms))
    reports.push_back(again);
  EXPECT_EQ(Sorted(reports), Sorted(expected));
}

TEST(FolderWatchTest, FilesThereAtTheStartCountAndOnlyTheWantedOnes) {
  TScratch dir;
  for (const char* name : {"a.mkv", "B.MKV", ".a.mkv", ".a.ffbatch-part.mkv", "notes.txt", "mkv"})
    WriteFileContents(dir / name, "content");
  fs::create_directory(dir / "sub");
  WriteFileContents(dir / "sub/c.mkv", "content");
  fs::create_symlink(dir / "a.mkv", dir / "link.mkv");
  ASSERT_EQ(::mkfifo((dir / "pipe.mkv").c_str(), 0644), 0);
  TFolderWatch watch({dir.Path().string(), false, {"mkv"}, 300ms});

  TPaths reports = Collect(watch, [](const TPaths& AReports) { return AReports.size() >= 2; });
  for (std::string& again : During(watch, 900ms))
    reports.push_back(again);
  EXPECT_EQ(Sorted(reports), Sorted({dir / "B.MKV", dir / "a.mkv"}));

  // Written anew after it was reported: a new version to convert.
  WriteFileContents(dir / "a.mkv", "content written again");
  reports = Collect(watch, [](const TPaths& AReports) { return !AReports.empty(); });
  for (std::string& again : During(watch, 900ms))
    reports.push_back(again);
  EXPECT_EQ(reports, TPaths{dir / "a.mkv"});
}

TEST(FolderWatchTest, FoldersMadeRenamedAndRemovedLaterInARecursiveWatch) {
  for (const bool recursive : {true, false}) {
    SCOPED_TRACE(recursive ? "recursive" : "not recursive");
    TScratch scratch;
    const std::string top = scratch / "top";
    const auto at = [&](const std::string& AName) { return top + "/" + AName; };
    fs::create_directories(at("keep"));
    fs::create_directories(scratch / "outside/moved");
    WriteFileContents(scratch / "outside/moved/m.mkv", "content");
    TFolderWatch watch({top, recursive, {}, 300ms});

    // Each step ends with a file in the top folder, reported in either mode; a recursive watch
    // reports the step's files in sub-folders too.
    TPaths reports, expected;
    int step = 0;
    const auto finish = [&](const TPaths& AInSubFolders) {
      const std::string marker = at("step" + std::to_string(++step) + ".mkv");
      WriteFileContents(marker, "content");
      TPaths wanted = {marker};
      if (recursive)
        for (const std::string& name : AInSubFolders)
          wanted.push_back(at(name));
      expected.insert(expected.end(), wanted.begin(), wanted.end());
      const TPaths more = Collect(watch, [&](const TPaths& AReports) {
        return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& APath) {
          return std::find(AReports.begin(), AReports.end(), APath) != AReports.end();
        });
      });
      reports.insert(reports.end(), more.begin(), more.end());
    };

    // A file written the moment its folder is made, before the folder can be watched.
    fs::create_directory(at("later"));
    WriteFileContents(at("later/first.mkv"), "content");
    finish({"later/first.mkv"});

    WriteFileContents(at("later/second.mkv"), "content");
    fs::create_directory(at("later/deep"));
    WriteFileContents(at("later/deep/d.mkv"), "content");
    finish({"later/second.mkv", "later/deep/d.mkv"});

    // Renamed: its watches follow it, and what was reported in it is not reported again.
    fs::rename(at("later"), at("renamed"));
    WriteFileContents(at("renamed/third.mkv"), "content");
    WriteFileContents(at("renamed/deep/e.mkv"), "content");
    WriteFileContents(at("keep/k.mkv"), "content");
    finish({"renamed/third.mkv", "renamed/deep/e.mkv", "keep/k.mkv"});

    // Moved in with its files; and a removed sub-folder leaves the rest watched.
    fs::rename(scratch / "outside/moved", at("moved"));
    fs::remove_all(at("renamed"));
    WriteFileContents(at("keep/k2.mkv"), "content");
    finish({"moved/m.mkv", "keep/k2.mkv"});

    for (std::string& again : During(watch, 900ms))
      reports.push_back(again);
    EXPECT_EQ(Sorted(reports), Sorted(expected));
    EXPECT_FALSE(watch.Ended()) << watch.Reason();
  }
}

TEST(FolderWatchTest, TheWatchedFolderGoneEndsTheWatchWithTheReason) {
  const struct {
    const char* Name;
    std::function<void(const TScratch&)> Do;
    const char* Reason;
  } cases[] = {
      {"removed", [](const TScratch& S) { fs::remove_all(S / "above/top"); }, "was removed"},
      {"moved away", [](const TScratch& S) { fs::rename(S / "above/top", S / "elsewhere"); },
       "was moved away"},
      // No event reaches the watch; the paths it would report are wrong all the same.
      {"folder above renamed", [](const TScratch& S) { fs::rename(S / "above", S / "other"); },
       "a folder above it was removed or renamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScratch scratch;
    const std::string top = scratch / "above/top";
    fs::create_directories(top);
    WriteFileContents(top + "/a.mkv", "content");
    TFolderWatch watch({top, true, {}, 300ms});
    c.Do(scratch);

    EXPECT_TRUE(Eventually(
        [&] {
          watch.Wait(100ms);
          return watch.Ended();
        },
        30s, [] {}));
    EXPECT_NE(watch.Reason().find("the watched folder " + top), std::string::npos)
        << watch.Reason();
    EXPECT_NE(watch.Reason().find(c.Reason), std::string::npos) << watch.Reason();
    const auto start = TClock::now();
    EXPECT_TRUE(watch.Wait(30s).empty());
    EXPECT_LT(TClock::now() - start, 10s);
  }
}

int FailWatch(int, const char*, uint32_t) {
  errno = ENOSPC;
  return -1;
}

int FailInit(int) {
  errno = EMFILE;
  return -1;
}

TEST(FolderWatchTest, WhyAWatchCannotBeSetUpReadsClearly) {
  TScratch scratch;
  WriteFileContents(scratch / "file.mkv", "content");
  const std::string watches = ProcValue("/proc/sys/fs/inotify/max_user_watches");
  const std::string instances = ProcValue("/proc/sys/fs/inotify/max_user_instances");
  const struct {
    const char* Name;
    std::string Folder;
    TFolderWatchCalls Calls;
    std::vector<std::string> Says;
  } cases[] = {
      {"missing", scratch / "missing", {}, {scratch / "missing", "does not exist"}},
      {"a file", scratch / "file.mkv", {}, {scratch / "file.mkv", "is not a folder"}},
      {"watches",
       scratch.Path().string(),
       {nullptr, FailWatch},
       {scratch.Path().string(), "limit of inotify watches",
        "/proc/sys/fs/inotify/max_user_watches is " + watches,
        "sysctl fs.inotify.max_user_watches=", "/etc/sysctl.d"}},
      {"instances",
       scratch.Path().string(),
       {FailInit, nullptr},
       {scratch.Path().string(), "limit of inotify instances",
        "/proc/sys/fs/inotify/max_user_instances is " + instances,
        "sysctl fs.inotify.max_user_instances=", "/etc/sysctl.d"}},
  };
  const size_t descriptors = OpenDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TCallsGuard calls(c.Calls);
    std::string error;
    try {
      TFolderWatch watch({c.Folder, true, {}, 300ms});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    for (const std::string& part : c.Says)
      EXPECT_NE(error.find(part), std::string::npos) << part << "\nin: " << error;
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);

  // A folder made later that cannot be watched stops the watch rather than leaving it half-blind.
  TFolderWatch watch({scratch.Path().string(), true, {}, 300ms});
  TCallsGuard calls({nullptr, FailWatch});
  fs::create_directory(scratch / "later");
  EXPECT_TRUE(Eventually(
      [&] {
        watch.Wait(100ms);
        return watch.Ended();
      },
      30s, [] {}));
  EXPECT_NE(watch.Reason().find("cannot watch " + scratch / "later"), std::string::npos)
      << watch.Reason();
  EXPECT_NE(watch.Reason().find("max_user_watches"), std::string::npos) << watch.Reason();
}

TEST(FolderWatchTest, InterruptWakesAWait) {
  TScratch dir;
  TFolderWatch watch({dir.Path().string(), false, {}, 300ms});
  std::atomic<bool> waiting{false}, returned{false};
  std::thread waiter([&] {
    waiting = true;
    watch.Wait(300s);
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }, 60s, [] {}));
  watch.Interrupt();
  EXPECT_TRUE(Eventually([&] { return returned.load(); }, 60s, [] {}));
  waiter.join();

  // The wake-up is used up: the next Wait waits again instead of returning at once for ever.
  const auto start = TClock::now();
  EXPECT_TRUE(watch.Wait(300ms).empty());
  EXPECT_GE(TClock::now() - start, 250ms);
}

TEST(FolderWatchTest, AQueueThatOverflowedLosesNoFile) {
  // Creating, writing and closing a file queues three events; the watch does not read while the
  // files are made, so the kernel's queue overflows and the files past it are known only by
  // reading the folder again.
  const long long queue = std::atoll(ProcValue("/proc/sys/fs/inotify/max_queued_events").c_str());
  if (queue <= 0 || queue > 100000)
    GTEST_SKIP() << "max_queued_events is " << queue;
  TScratch dir;
  TFolderWatch watch({dir.Path().string(), false, {}, 300ms});
  const size_t count = static_cast<size_t>(queue / 2);
  for (size_t i = 0; i < count; ++i)
    WriteFileContents(dir / ("f" + std::to_string(i) + ".mkv"), "x");

  TPaths reports = Collect(watch, [&](const TPaths& AReports) { return AReports.size() >= count; });
  for (std::string& again : During(watch, 900ms))
    reports.push_back(again);
  EXPECT_EQ(reports.size(), count);
  EXPECT_EQ(std::set<std::string>(reports.begin(), reports.end()).size(), count);
}

TEST(FolderWatchTest, NoDescriptorIsLeft) {
  const size_t descriptors = OpenDescriptors();
  {
    TScratch dir;
    fs::create_directories(dir / "a/b");
    TFolderWatch watch({dir.Path().string(), true, {}, 300ms});
    WriteFileContents(dir / "a/b/c.mkv", "content");
    EXPECT_EQ(Collect(watch, [](const TPaths& AReports) { return !AReports.empty(); }),
              TPaths{dir / "a/b/c.mkv"});
    watch.Interrupt();
  }
  {
    TScratch dir;
    fs::create_directory(dir / "top");
    TFolderWatch watch({dir / "top", false, {}, 300ms});
    fs::remove(dir / "top");
    EXPECT_TRUE(Eventually(
        [&] {
          watch.Wait(100ms);
          return watch.Ended();
        },
        30s, [] {}));
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

} // namespace
