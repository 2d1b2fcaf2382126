// A folder whose new files are converted unattended: reports each file once it is complete. A file
// counts only after its writer closed it (or it was moved in, or it was there at the start) and
// then stayed unchanged for a while, so a camera or a download still writing is never picked up
// half-way. Linux inotify; no Qt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

struct TFolderWatchOptions {
  std::string Folder;                     // watched folder
  bool Recursive = false;                 // and every folder under it, also those made later
  std::vector<std::string> Extensions;    // lower-case, without the dot ("mkv"); empty: every file
  std::chrono::milliseconds Settle{2000}; // a file is ready when it has not changed for this long
};

// For tests: replaces the calls that set a watch up, so a test can fail them as a system at its
// limits does (inotify_add_watch with ENOSPC, inotify_init1 with EMFILE). A null member keeps the
// system's call; {} restores both. Set it while no watch is being set up.
struct TFolderWatchCalls {
  int (*Init)(int AFlags) = nullptr;
  int (*AddWatch)(int AFd, const char* APath, uint32_t AMask) = nullptr;
};
void SetFolderWatchCallsForTests(const TFolderWatchCalls& ACalls);

// One thread waits; Interrupt, Ended and Reason may be called from any thread. Hidden files (names
// starting with '.', as partial writes are named) and hidden folders are left alone, and so is
// anything that is not a regular file.
class TFolderWatch {
public:
  // Sets the watch up; throws std::runtime_error with a clear text when it cannot: the folder is
  // missing or not a folder, or the system's limit of inotify watches or instances is reached (the
  // text names the limit, its value and how to raise it).
  explicit TFolderWatch(const TFolderWatchOptions& AOptions);
  ~TFolderWatch();
  TFolderWatch(const TFolderWatch&) = delete;
  TFolderWatch& operator=(const TFolderWatch&) = delete;

  // Waits at most ATimeout for files to become ready and returns them (absolute paths) as soon as
  // there are any, each file once per time it becomes ready: a file already there at the start
  // counts once it is settled; a file written again after it was reported (closed after writing
  // anew) or replaced by one moved in is reported again.
  std::vector<std::string> Wait(std::chrono::milliseconds ATimeout);
  // Wakes a Wait from another thread (it returns at once with what is ready); called while no Wait
  // runs, it makes the next one return at once.
  void Interrupt();
  // True once the watched folder itself was removed or moved away (or the folder above it was
  // renamed, so the paths would be wrong), or a folder made under it could not be watched for the
  // system's limit; Reason() says so in words. Wait then returns at once with nothing.
  bool Ended() const;
  std::string Reason() const;

private:
  // A descriptor that closes itself.
  class TDescriptor {
  public:
    TDescriptor() = default;
    explicit TDescriptor(int AFd) : FFd(AFd) {}
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    ~TDescriptor() { Reset(); }
    int Get() const { return FFd; }
    void Reset(int AFd = -1);

  private:
    int FFd = -1;
  };

  // What tells a file's content changed (or that another file took its name).
  struct TFileState {
    ino_t Inode = 0;
    off_t Size = 0;
    int64_t MTimeNs = 0;
    bool operator==(const TFileState&) const = default;
  };
  struct TCandidate {
    TFileState State;
    std::chrono::steady_clock::time_point Since; // when State was last seen to change
  };

  bool Wanted(const std::string& AName) const;
  // Watches ADir (and, recursive, the folders under it) and takes its files that were not reported
  // as they are now as candidates. Throws on the system's limit, and for the top folder on any
  // failure; a sub-folder that vanished or cannot be read is left out.
  void AddTree(const std::string& ADir, bool ATop);
  void MakeCandidate(const std::string& APath, bool AUnlessReported);
  void Restart(const std::string& APath);
  void Forget(const std::string& APath);
  void ForgetUnder(const std::string& ADir);
  void RenameUnder(const std::string& AFrom, const std::string& ATo);
  void Unwatch(const std::string& ADir);
  void Rescan();
  void ReadEvents();
  void CheckTop();
  std::vector<std::string> TakeReady();
  void End(const std::string& AReason);

  TFolderWatchOptions FOptions;
  std::string FTop;     // absolute, without a trailing '/'
  dev_t FTopDevice = 0; // which folder FTop named at the start: a renamed parent changes it
  ino_t FTopInode = 0;
  TDescriptor FInotify;
  TDescriptor FWake; // an eventfd that Interrupt counts up
  int FTopWatch = -1;
  std::unordered_map<int, std::string> FFolders; // watch descriptor -> folder
  std::map<std::string, TCandidate> FCandidates;
  std::unordered_map<std::string, TFileState> FReported; // as each file was when reported
  std::chrono::steady_clock::time_point FTopChecked;
  std::atomic<bool> FEnded{false};
  std::string FReason; // set before FEnded, then never changed
};
