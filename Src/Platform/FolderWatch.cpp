#include "FolderWatch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

TFolderWatchCalls GCalls;

int InitInotify(int AFlags) {
  return GCalls.Init ? GCalls.Init(AFlags) : ::inotify_init1(AFlags);
}

int AddWatch(int AFd, const char* APath, uint32_t AMask) {
  return GCalls.AddWatch ? GCalls.AddWatch(AFd, APath, AMask)
                         : ::inotify_add_watch(AFd, APath, AMask);
}

// IN_MODIFY and IN_ATTRIB only restart the clock of a file already waiting: a file still open for
// writing becomes a candidate when it is closed. IN_CREATE matters for folders alone.
constexpr uint32_t CEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                             IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// How often Wait makes sure the watched path still names the watched folder: renaming a folder
// above it sends no event, yet every path built from it would be wrong from then on.
constexpr std::chrono::seconds CTopCheckInterval{1};

std::string ErrorText(int AError) {
  return std::error_code(AError, std::generic_category()).message();
}

std::string Join(const std::string& ADir, const std::string& AName) {
  return ADir == "/" ? "/" + AName : ADir + "/" + AName;
}

bool IsUnder(const std::string& APath, const std::string& ADir) {
  return APath.size() > ADir.size() && APath.compare(0, ADir.size(), ADir) == 0 &&
         APath[ADir.size()] == '/';
}

long long ReadNumber(const std::string& AFile) {
  std::ifstream file(AFile);
  long long value = -1;
  if (!(file >> value))
    return -1;
  return value;
}

// The text for a limit of inotify that is reached: which one, where it is, and how to raise it for
// now and for good.
std::string LimitText(const std::string& APath, const std::string& ALimit, const std::string& AWhat,
                      long long AAtLeast) {
  const std::string file = "/proc/sys/fs/inotify/" + ALimit;
  const long long value = ReadNumber(file);
  const long long raised = std::max(value * 2, AAtLeast);
  const std::string setting = "fs.inotify." + ALimit + "=" + std::to_string(raised);
  return "cannot watch " + APath + ": the system's limit of inotify " + AWhat + " is reached (" +
         file + (value >= 0 ? " is " + std::to_string(value) : " could not be read") +
         "). Raise it as root with \"sysctl " + setting +
         "\", and keep it across restarts with a file in /etc/sysctl.d (for instance "
         "/etc/sysctl.d/90-inotify.conf holding the line " +
         setting + ")";
}

// inotify_init1 says EMFILE both for the limit of inotify instances and for the process's limit of
// open files; the count of open descriptors tells which.
std::string InitFailureText(const std::string& APath, int AError) {
  if (AError == EMFILE) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      std::error_code ec;
      size_t open = 0;
      for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++open;
      if (!ec && open + 1 >= limit.rlim_cur)
        return "cannot watch " + APath + ": this program has as many files open as it may (" +
               std::to_string(limit.rlim_cur) + ", the limit \"ulimit -n\" shows)";
    }
    return LimitText(APath, "max_user_instances", "instances", 1024);
  }
  return "cannot watch " + APath + ": " + ErrorText(AError);
}

} // namespace

void SetFolderWatchCallsForTests(const TFolderWatchCalls& ACalls) {
  GCalls = ACalls;
}

void TFolderWatch::TDescriptor::Reset(int AFd) {
  if (FFd >= 0)
    ::close(FFd);
  FFd = AFd;
}

TFolderWatch::TFolderWatch(const TFolderWatchOptions& AOptions) : FOptions(AOptions) {
  for (std::string& extension : FOptions.Extensions) {
    if (!extension.empty() && extension[0] == '.')
      extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (FOptions.Folder.empty())
    throw std::runtime_error("no folder to watch was given");
  std::error_code ec;
  std::filesystem::path top = std::filesystem::absolute(FOptions.Folder, ec);
  if (ec)
    top = FOptions.Folder;
  FTop = top.lexically_normal().string();
  while (FTop.size() > 1 && FTop.back() == '/')
    FTop.pop_back();

  struct stat info {};
  if (::stat(FTop.c_str(), &info) != 0) {
    if (errno == ENOENT)
      throw std::runtime_error("the folder to watch " + FTop + " does not exist");
    throw std::runtime_error("cannot watch " + FTop + ": " + ErrorText(errno));
  }
  if (!S_ISDIR(info.st_mode))
    throw std::runtime_error("the folder to watch " + FTop + " is not a folder");
  FTopDevice = info.st_dev;
  FTopInode = info.st_ino;

  FWake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (FWake.Get() < 0)
    throw std::runtime_error("cannot watch " + FTop + ": " + ErrorText(errno));
  FInotify.Reset(InitInotify(IN_NONBLOCK | IN_CLOEXEC));
  if (FInotify.Get() < 0)
    throw std::runtime_error(InitFailureText(FTop, errno));
  AddTree(FTop, true);
  FTopChecked = std::chrono::steady_clock::now();
}

TFolderWatch::~TFolderWatch() = default;

bool TFolderWatch::Wanted(const std::string& AName) const {
  if (AName.empty() || AName[0] == '.')
    return false;
  if (FOptions.Extensions.empty())
    return true;
  const size_t dot = AName.rfind('.');
  if (dot == std::string::npos)
    return false;
  std::string extension = AName.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(FOptions.Extensions.begin(), FOptions.Extensions.end(), extension) !=
         FOptions.Extensions.end();
}

void TFolderWatch::AddTree(const std::string& ADir, bool ATop) {
  // Sub-folders are not followed through symbolic links: a link to a folder above would loop.
  const int watch = AddWatch(FInotify.Get(), ADir.c_str(), CEvents | (ATop ? 0 : IN_DONT_FOLLOW));
  if (watch < 0) {
    const int error = errno;
    if (error == ENOSPC)
      throw std::runtime_error(LimitText(ADir, "max_user_watches", "watches", 524288));
    if (ATop)
      throw std::runtime_error("cannot watch " + ADir + ": " + ErrorText(error));
    return; // gone again, replaced by a file, or not ours to read
  }
  if (ATop)
    FTopWatch = watch;
  const auto [known, added] = FFolders.try_emplace(watch, ADir);
  // The same folder reached under a second name (a bind mount inside the tree) stays under its
  // first, and a mount of a folder above inside the tree does not recurse without end.
  if (!added && known->second != ADir)
    return;

  // The watch is set before the folder is read: a file written meanwhile is seen either way.
  DIR* dir = ::opendir(ADir.c_str());
  if (!dir)
    return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.')
      names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = Join(ADir, name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
      continue;
    if (S_ISDIR(info.st_mode)) {
      if (FOptions.Recursive)
        AddTree(path, false);
    } else if (S_ISREG(info.st_mode) && Wanted(name)) {
      MakeCandidate(path, true);
    }
  }
}

namespace {

bool StatFile(const std::string& APath, ino_t& AInode, off_t& ASize, int64_t& AMTimeNs) {
  struct stat info {};
  if (::lstat(APath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  AInode = info.st_ino;
  ASize = info.st_size;
  AMTimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return true;
}

} // namespace

void TFolderWatch::MakeCandidate(const std::string& APath, bool AUnlessReported) {
  TFileState state;
  if (!StatFile(APath, state.Inode, state.Size, state.MTimeNs)) {
    FCandidates.erase(APath);
    return;
  }
  if (AUnlessReported) {
    if (FCandidates.count(APath))
      return;
    const auto reported = FReported.find(APath);
    if (reported != FReported.end() && reported->second == state)
      return;
  }
  FCandidates[APath] = {state, std::chrono::steady_clock::now()};
}

void TFolderWatch::Restart(const std::string& APath) {
  const auto candidate = FCandidates.find(APath);
  if (candidate == FCandidates.end())
    return;
  TFileState& state = candidate->second.State;
  if (!StatFile(APath, state.Inode, state.Size, state.MTimeNs)) {
    FCandidates.erase(candidate);
    return;
  }
  candidate->second.Since = std::chrono::steady_clock::now();
}

void TFolderWatch::Forget(const std::string& APath) {
  FCandidates.erase(APath);
  FReported.erase(APath);
}

void TFolderWatch::ForgetUnder(const std::string& ADir) {
  std::erase_if(FCandidates, [&](const auto& AEntry) { return IsUnder(AEntry.first, ADir); });
  std::erase_if(FReported, [&](const auto& AEntry) { return IsUnder(AEntry.first, ADir); });
}

// A folder renamed inside the tree keeps its watches and what was reported in it: renaming a
// folder of converted files does not convert them again.
void TFolderWatch::RenameUnder(const std::string& AFrom, const std::string& ATo) {
  const auto renamed = [&](const std::string& APath) { return ATo + APath.substr(AFrom.size()); };
  for (auto& [watch, folder] : FFolders)
    if (folder == AFrom || IsUnder(folder, AFrom))
      folder = renamed(folder);
  std::map<std::string, TCandidate> candidates;
  for (auto it = FCandidates.begin(); it != FCandidates.end();)
    if (IsUnder(it->first, AFrom)) {
      candidates.emplace(renamed(it->first), it->second);
      it = FCandidates.erase(it);
    } else {
      ++it;
    }
  FCandidates.merge(candidates);
  std::unordered_map<std::string, TFileState> reported;
  for (auto it = FReported.begin(); it != FReported.end();)
    if (IsUnder(it->first, AFrom)) {
      reported.emplace(renamed(it->first), it->second);
      it = FReported.erase(it);
    } else {
      ++it;
    }
  FReported.merge(reported);
}

// A folder moved out of the tree (or to a hidden name) keeps its watches by the kernel: they are
// dropped here, or its files would be reported under paths that no longer exist.
void TFolderWatch::Unwatch(const std::string& ADir) {
  for (auto it = FFolders.begin(); it != FFolders.end();)
    if (it->second == ADir || IsUnder(it->second, ADir)) {
      ::inotify_rm_watch(FInotify.Get(), it->first);
      it = FFolders.erase(it);
    } else {
      ++it;
    }
  ForgetUnder(ADir);
}

// After the kernel's queue overflowed, events are lost: which folders exist, and which files were
// written, is read again from the tree. A file counts as new unless it is as it was when reported.
void TFolderWatch::Rescan() {
  CheckTop();
  if (FEnded)
    return;
  const std::unordered_map<int, std::string> previous = std::move(FFolders);
  FFolders.clear();
  AddTree(FTop, true);
  for (const auto& [watch, folder] : previous)
    if (!FFolders.count(watch))
      ::inotify_rm_watch(FInotify.Get(), watch);
  std::erase_if(FReported, [](const auto& AEntry) {
    struct stat info {};
    return ::lstat(AEntry.first.c_str(), &info) != 0;
  });
}

void TFolderWatch::ReadEvents() {
  alignas(inotify_event) char buffer[64 * 1024];
  // Folders moved away by cookie: a rename inside the tree is the pair IN_MOVED_FROM, IN_MOVED_TO.
  std::unordered_map<uint32_t, std::string> movedAway;
  bool overflow = false;
  for (;;) {
    const ssize_t length = ::read(FInotify.Get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR)
      continue;
    if (length <= 0)
      break; // EAGAIN: all read
    for (const char* p = buffer; p < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      const auto folder = FFolders.find(event->wd);
      if (folder == FFolders.end())
        continue; // a watch already dropped
      if (event->wd == FTopWatch) {
        if (event->mask & IN_MOVE_SELF)
          return End("the watched folder " + FTop + " was moved away");
        if (event->mask & IN_UNMOUNT)
          return End("the file system of the watched folder " + FTop + " was unmounted");
        if (event->mask & (IN_DELETE_SELF | IN_IGNORED))
          return End("the watched folder " + FTop + " was removed");
      }
      if (event->mask & IN_IGNORED) {
        FFolders.erase(folder);
        continue;
      }
      if (event->len == 0 || event->name[0] == '\0' || event->name[0] == '.')
        continue;
      const std::string name = event->name;
      const std::string path = Join(folder->second, name);
      if (event->mask & IN_ISDIR) {
        if (!FOptions.Recursive)
          continue;
        if (event->mask & IN_MOVED_FROM) {
          movedAway[event->cookie] = path;
        } else if (event->mask & IN_MOVED_TO) {
          const auto from = movedAway.find(event->cookie);
          if (from != movedAway.end()) {
            RenameUnder(from->second, path);
            movedAway.erase(from);
          }
          AddTree(path, false);
        } else if (event->mask & IN_CREATE) {
          AddTree(path, false);
        } else if (event->mask & IN_DELETE) {
          ForgetUnder(path);
        }
        continue;
      }
      if (!Wanted(name))
        continue;
      if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
        MakeCandidate(path, false);
      else if (event->mask & (IN_MODIFY | IN_ATTRIB))
        Restart(path);
      else if (event->mask & (IN_DELETE | IN_MOVED_FROM))
        Forget(path);
    }
  }
  for (const auto& [cookie, folder] : movedAway)
    Unwatch(folder);
  if (overflow)
    Rescan();
}

void TFolderWatch::CheckTop() {
  FTopChecked = std::chrono::steady_clock::now();
  struct stat info {};
  if (::stat(FTop.c_str(), &info) != 0)
    End("the watched folder " + FTop + " is gone: it or a folder above it was removed or renamed");
  else if (info.st_dev != FTopDevice || info.st_ino != FTopInode)
    End("the watched folder " + FTop + " was moved away or replaced: " + FTop +
        " is another folder now");
}

std::vector<std::string> TFolderWatch::TakeReady() {
  std::vector<std::string> ready;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = FCandidates.begin(); it != FCandidates.end();) {
    TCandidate& candidate = it->second;
    if (now - candidate.Since < FOptions.Settle) {
      ++it;
      continue;
    }
    TFileState state;
    if (!StatFile(it->first, state.Inode, state.Size, state.MTimeNs)) {
      it = FCandidates.erase(it);
      continue;
    }
    if (state != candidate.State) {
      candidate = {state, now};
      ++it;
      continue;
    }
    ready.push_back(it->first);
    FReported[it->first] = state;
    it = FCandidates.erase(it);
  }
  return ready;
}

void TFolderWatch::End(const std::string& AReason) {
  if (FEnded)
    return;
  FReason = AReason;
  FEnded.store(true, std::memory_order_release);
  FInotify.Reset();
  FFolders.clear();
  FCandidates.clear();
}

std::vector<std::string> TFolderWatch::Wait(std::chrono::milliseconds ATimeout) {
  using TClock = std::chrono::steady_clock;
  const auto deadline = TClock::now() + ATimeout;
  for (;;) {
    if (FEnded)
      return {};
    try {
      ReadEvents();
      if (!FEnded && TClock::now() - FTopChecked >= CTopCheckInterval)
        CheckTop();
    } catch (const std::runtime_error& e) {
      End(e.what()); // a folder made later cannot be watched: better stopped than half-blind
    }
    if (FEnded)
      return {};
    std::vector<std::string> ready = TakeReady();
    uint64_t wakes = 0;
    const bool woken = ::read(FWake.Get(), &wakes, sizeof wakes) == sizeof wakes;
    const auto now = TClock::now();
    if (!ready.empty() || woken || now >= deadline)
      return ready;

    auto next = std::min(deadline, FTopChecked + CTopCheckInterval);
    for (const auto& [path, candidate] : FCandidates)
      next = std::min(next, candidate.Since + FOptions.Settle);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    pollfd fds[2] = {{FInotify.Get(), POLLIN, 0}, {FWake.Get(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX)));
  }
}

void TFolderWatch::Interrupt() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(FWake.Get(), &one, sizeof one);
}

bool TFolderWatch::Ended() const {
  return FEnded.load(std::memory_order_acquire);
}

std::string TFolderWatch::Reason() const {
  return Ended() ? FReason : std::string();
}
