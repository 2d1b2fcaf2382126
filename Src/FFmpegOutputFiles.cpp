// Output files on disk: what may be written, when a file is opened, and what a task may remove.
// An output is opened only when its task starts, so adding, removing or clearing tasks never
// touches a file. Every file a task writes is checked, the ones that formats open for themselves
// (image sequences, segments, playlists, tee slaves) included: they are opened through
// OutputIOOpen. A task removes only a file it created itself and that is still the one it made.
#include "FFLog.h"
#include "FFStreamIO.h"
#include "FFmpegOpt.h"

extern "C" {
#include <libavutil/time.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The error text of the last failed system call for a name, as the libraries would give it.
std::string SystemErrorText(const std::string& AName) {
  return GetErrorText(AName, AVERROR(errno));
}

std::string OptionValue(const AVDictionary* AOptions, const char* AKey) {
  const AVDictionaryEntry* e = av_dict_get(AOptions, AKey, nullptr, 0);
  return e && e->value ? e->value : "";
}

bool OptionSet(const AVDictionary* AOptions, const char* AKey) {
  const std::string value = OptionValue(AOptions, AKey);
  return !value.empty() && value != "0" && value != "false";
}

// Removes APath when it is still the file a task made (ADevice, AInode) and holds no more than
// AMaxSize bytes: a file another program has written since is left alone.
void RemoveIfOwn(const std::string& APath, dev_t ADevice, ino_t AInode, int64_t AMaxSize) {
  struct stat info {};
  if (::stat(APath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == ADevice &&
      info.st_ino == AInode && info.st_size <= AMaxSize)
    ::unlink(APath.c_str());
}

// A 32-bit FNV-1a hash: the same for a name on every host and in every build.
uint32_t NameHash(const std::string& AText) {
  uint32_t hash = 2166136261u;
  for (const unsigned char c : AText)
    hash = (hash ^ c) * 16777619u;
  return hash;
}

// Renames AFrom to ATo, failing when ATo exists.
bool RenameNoReplace(const std::string& AFrom, const std::string& ATo) {
  if (::renameat2(AT_FDCWD, AFrom.c_str(), AT_FDCWD, ATo.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  // File systems without the exclusive rename (NFS, some FUSE ones): a hard link cannot replace
  // a file either.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return false;
  if (::link(AFrom.c_str(), ATo.c_str()) != 0)
    return false;
  ::unlink(AFrom.c_str());
  return true;
}

} // namespace

std::string TCustomFFmpegOpt::FileProtocolPath(const std::string& AName) {
  if (AName.empty() || AName == "-" || IsMemoryName(AName))
    return {};
  const char* proto = avio_find_protocol_name(AName.c_str());
  if (!proto || std::strcmp(proto, "file") != 0)
    return {};
  return AName.rfind("file:", 0) == 0 ? AName.substr(5) : AName;
}

std::string TCustomFFmpegOpt::PartPathOf(const std::string& APath) {
  const std::filesystem::path path(APath);
  const std::string stem = path.stem().string();
  const std::string tail = ".ffbatch-part" + path.extension().string();
  std::string name = "." + stem + tail;
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (longest <= 0)
    longest = 255;
  if (name.size() > static_cast<size_t>(longest)) {
    // A long name is shortened (never inside a UTF-8 character) and told apart by a hash of the
    // whole of it.
    char hash[16];
    std::snprintf(hash, sizeof hash, "~%08x", NameHash(path.filename().string()));
    const size_t room = static_cast<size_t>(longest) - 1 - std::strlen(hash) - tail.size();
    size_t keep = std::min(stem.size(), room);
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
      --keep;
    name = "." + stem.substr(0, keep) + hash + tail;
  }
  return (path.parent_path() / name).string();
}

int TCustomFFmpegOpt::InputOfName(const TWrittenName& AName) const {
  for (int i = 0; i < nb_input_files(); ++i) {
    const AVFormatContext* ic = Finput_files[i]->ctx;
    if (!ic || !ic->url || (ic->flags & AVFMT_FLAG_CUSTOM_IO))
      continue;
    // A format that opens its own files reads a numbered sequence as a pattern.
    const bool numbered = (ic->iformat->flags & AVFMT_NOFILE) != 0;
    for (const std::string& path : FilePathsOfUrl(ic->url))
      if (NamesMeet(TWrittenName::Of(path, numbered), AName))
        return i;
  }
  return -1;
}

int TCustomFFmpegOpt::InputOfFile(const TFileIdentity& AFile) const {
  TWrittenName name;
  name.File = AFile;
  return InputOfName(name);
}

int TCustomFFmpegOpt::OutputOfName(const TWrittenName& AName) const {
  for (int i = 0; i < nb_output_files(); ++i)
    for (const TWrittenName& name : Foutput_files[i]->names)
      if (NamesMeet(name, AName))
        return i;
  return -1;
}

int TCustomFFmpegOpt::OutputOfFile(const TFileIdentity& AFile) const {
  TWrittenName name;
  name.File = AFile;
  return OutputOfName(name);
}

std::vector<TWrittenName> TCustomFFmpegOpt::WrittenNamesOf(const AVFormatContext* oc,
                                                           const std::string& AUrl,
                                                           const AVDictionary* AOptions) {
  std::vector<TWrittenName> names;
  auto add = [&](const std::string& AUrlOfFiles, bool ANumbered) {
    const std::vector<std::string> paths = FilePathsOfUrl(AUrlOfFiles);
    for (const std::string& path : paths) {
      names.push_back(TWrittenName::Of(path, ANumbered));
      if (paths.size() == 1 && AUrlOfFiles == AUrl)
        names.back().Spelling = AUrl;
    }
  };
  if (IsMemoryName(AUrl))
    return names;
  if (!(oc->oformat->flags & AVFMT_NOFILE)) {
    add(AUrl, false);
    return names;
  }
  const std::string format = oc->oformat->name;
  // Names made from the clock cannot be told beforehand; each is checked when it is opened.
  if (OptionSet(AOptions, "strftime") || OptionSet(AOptions, "use_localtime"))
    return names;
  if (format == "image2") {
    add(AUrl, !OptionSet(AOptions, "update"));
  } else if (format == "segment" || format == "ssegment" || format == "stream_segment") {
    add(AUrl, true);
    if (const std::string list = OptionValue(AOptions, "segment_list"); !list.empty())
      add(list, false);
  } else if (format == "hls") {
    add(AUrl, false);
    const bool fmp4 = OptionValue(AOptions, "hls_segment_type") == "fmp4";
    std::string segments = OptionValue(AOptions, "hls_segment_filename");
    const std::filesystem::path playlist(AUrl);
    if (segments.empty()) {
      std::string base = AUrl;
      if (playlist.has_extension())
        base.resize(base.size() - playlist.extension().string().size());
      segments = base + "%d" + (fmp4 ? ".m4s" : ".ts");
    }
    add(segments, true);
    if (fmp4) {
      std::string init = OptionValue(AOptions, "hls_fmp4_init_filename");
      if (init.empty())
        init = "init.mp4";
      add((playlist.parent_path() / init).string(), false);
    }
  } else if (format == "dash") {
    add(AUrl, false);
  } else if (format == "tee") {
    // "[f=mpegts:select=a]a.ts|b.mkv": each slave, its options in brackets in front.
    size_t start = 0;
    while (start <= AUrl.size()) {
      const size_t bar = AUrl.find('|', start);
      std::string slave =
          AUrl.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      std::string slaveFormat;
      if (!slave.empty() && slave[0] == '[') {
        const size_t close = slave.find(']');
        const std::string options = slave.substr(1, close == std::string::npos ? 0 : close - 1);
        for (size_t at = 0; at < options.size();) {
          const size_t end = std::min(options.find(':', at), options.size());
          if (options.compare(at, 2, "f=") == 0)
            slaveFormat = options.substr(at + 2, end - at - 2);
          at = end + 1;
        }
        slave = close == std::string::npos ? std::string() : slave.substr(close + 1);
      }
      add(slave, slaveFormat == "image2" || slaveFormat == "segment");
      if (bar == std::string::npos)
        break;
      start = bar + 1;
    }
  }
  return names;
}

bool TCustomFFmpegOpt::check_output_path(const std::string& AName, const TFileIdentity& AFile,
                                         bool AAtStart, bool AKeepExisting) {
  if (Ffile_overwrite && Fno_file_overwrite)
    RaiseFatal("Error, both -y and -n supplied.");
  auto refuse = [&](std::string AText) {
    FLastErrMsg = std::move(AText);
    GlobalLogger()->Log(this, llWarning, FLastErrMsg);
    return false;
  };
  // Writing a file while reading it destroys it, whatever -y says.
  if (const int input = InputOfFile(AFile); input >= 0)
    return refuse(Format("Output %s same as Input #%d - ignored.", AName.c_str(), input));
  if (!AAtStart)
    if (const int output = OutputOfFile(AFile); output >= 0)
      return refuse(Format("Output %s is already output #%d of this task.", AName.c_str(), output));
  if (AFile.Exists) {
    if (AKeepExisting)
      return true;
    if (Fno_file_overwrite)
      return refuse(Format("File \"%s\" already exists. Ignored.", AName.c_str()));
    if (::access(AFile.Path.c_str(), W_OK) != 0)
      return refuse(SystemErrorText(AName));
    return true;
  }
  return check_output_folder(AName, std::filesystem::path(AFile.Path).parent_path().string());
}

bool TCustomFFmpegOpt::check_output_folder(const std::string& AName, const std::string& AFolder) {
  // A new file: its folder must be there and take it.
  const std::string folder = AFolder.empty() ? std::string(".") : AFolder;
  struct stat info {};
  bool ok = ::stat(folder.c_str(), &info) == 0;
  if (ok && !S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    ok = false;
  }
  if (ok && ::access(folder.c_str(), W_OK | X_OK) == 0)
    return true;
  FLastErrMsg = SystemErrorText(AName);
  GlobalLogger()->Log(this, llWarning, FLastErrMsg);
  return false;
}

bool TCustomFFmpegOpt::check_output_pattern(const TWrittenName& AName, bool AAtStart) {
  auto refuse = [&](std::string AText) {
    FLastErrMsg = std::move(AText);
    GlobalLogger()->Log(this, llWarning, FLastErrMsg);
    return false;
  };
  const char* spelling = AName.Spelling.c_str();
  if (const int input = InputOfName(AName); input >= 0)
    return refuse(Format("Output %s same as Input #%d - ignored.", spelling, input));
  if (!AAtStart)
    if (const int output = OutputOfName(AName); output >= 0)
      return refuse(Format("Output %s is already output #%d of this task.", spelling, output));
  if (Fno_file_overwrite)
    if (const std::vector<std::string> found = ExistingMatches(AName); !found.empty())
      return refuse(Format("File \"%s\" already exists. Ignored.", found.front().c_str()));
  return check_output_folder(AName.Spelling, AName.File.Path);
}

bool TCustomFFmpegOpt::check_output_names(const std::vector<TWrittenName>& ANames,
                                          bool AKeepExisting, bool AAtStart) {
  if (Ffile_overwrite && Fno_file_overwrite)
    RaiseFatal("Error, both -y and -n supplied.");
  for (const TWrittenName& name : ANames) {
    if (name.Pattern) {
      if (!check_output_pattern(name, AAtStart))
        return false;
      continue;
    }
    // Judged as the file is now: it may have come or gone since the task was added.
    const TFileIdentity file = AAtStart ? IdentifyFile(name.File.Path) : name.File;
    if (!check_output_path(name.Spelling, file, AAtStart, AKeepExisting))
      return false;
  }
  return true;
}

int TCustomFFmpegOpt::OutputIOOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                                   AVDictionary** options) {
  auto* self = static_cast<TCustomFFmpegOpt*>(s->opaque);
  if (!self)
    return avio_open2(pb, url, flags, &s->interrupt_callback, options);
  return self->open_written_file(s, pb, url ? url : "", flags, options);
}

int TCustomFFmpegOpt::open_written_file(AVFormatContext* s, AVIOContext** pb,
                                        const std::string& AUrl, int flags,
                                        AVDictionary** options) {
  if (flags & AVIO_FLAG_WRITE) {
    const bool plainFile = !FileProtocolPath(AUrl).empty();
    for (const std::string& path : FilePathsOfUrl(AUrl)) {
      const TFileIdentity file = IdentifyFile(path);
      // A file this task wrote already (a playlist written again, a picture with -update).
      const bool own =
          file.Exists &&
          std::any_of(FWrittenFiles.begin(), FWrittenFiles.end(), [&](const TWrittenFile& AFile) {
            return AFile.Device == file.Device && AFile.Inode == file.Inode;
          });
      if (own)
        continue;
      if (!check_output_path(AUrl, file, true, false))
        return AVERROR(EEXIST);
      if (!plainFile)
        continue;
      TWrittenFile written;
      written.Path = path;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      struct stat info {};
      if (fd >= 0) {
        written.Created = ::fstat(fd, &info) == 0;
        ::close(fd);
      } else if (errno != EEXIST) {
        FLastErrMsg = SystemErrorText(AUrl);
        return AVERROR(errno);
      } else if (!check_output_path(AUrl, IdentifyFile(path), true, false) ||
                 ::stat(path.c_str(), &info) != 0) {
        return AVERROR(EEXIST);
      }
      written.Device = info.st_dev;
      written.Inode = info.st_ino;
      FWrittenFiles.push_back(std::move(written));
    }
  }
  FLastWrite = av_gettime_relative();
  const int ret = avio_open2(pb, AUrl.c_str(), flags, &s->interrupt_callback, options);
  if (ret < 0 && (flags & AVIO_FLAG_WRITE))
    FLastErrMsg = ErrorText(AUrl, ret);
  return ret;
}

int TCustomFFmpegOpt::take_part_file(TOutputFile* of) {
  const std::string part = PartPathOf(of->path);
  // A run that held the part before may rename or remove it between our open and our lock: the
  // lock counts only on the file that still has the name.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool created = true;
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (fd < 0) {
      if (errno == ENOENT)
        continue;
      FLastErrMsg = SystemErrorText(part);
      return AVERROR(errno);
    }
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
      ::close(fd);
      errno = EINVAL;
      FLastErrMsg = Format("%s is not a file a conversion can be written to.", part.c_str());
      return AVERROR(EINVAL);
    }
    TFileIdentity identity = IdentifyFile(part);
    if (const int input = InputOfFile(identity); input >= 0) {
      ::close(fd);
      FLastErrMsg = Format("Output %s same as Input #%d - ignored.", part.c_str(), input);
      GlobalLogger()->Log(this, llWarning, FLastErrMsg);
      return AVERROR(EEXIST);
    }
    const int locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (locked != 0 && locked != EWOULDBLOCK) {
      // A file system without locks: the task converts, but two workers are not kept apart.
      GlobalLogger()->Log(this, llWarning,
                          "%s cannot be locked (%s); another worker could write it as well.",
                          part.c_str(), std::strerror(locked));
    } else if (locked == EWOULDBLOCK) {
      ::close(fd);
      FLastErrMsg = Format("%s is being written by another task or program: its part file %s is "
                           "locked.",
                           of->path.c_str(), part.c_str());
      GlobalLogger()->Log(this, llWarning, FLastErrMsg);
      return AVERROR(EBUSY);
    }
    struct stat now {};
    if (::stat(part.c_str(), &now) != 0 || now.st_dev != own.st_dev || now.st_ino != own.st_ino) {
      ::close(fd);
      continue;
    }
    // Ours now: what a stopped run of this task left in it is of no use.
    if (!created && ::ftruncate(fd, 0) != 0) {
      FLastErrMsg = SystemErrorText(part);
      ::close(fd);
      return AVERROR(errno);
    }
    of->part_fd = fd;
    of->part_path = part;
    of->created = true;
    of->created_device = own.st_dev;
    of->created_inode = own.st_ino;
    return 0;
  }
  FLastErrMsg = Format("%s keeps changing; its part file %s cannot be taken.", of->path.c_str(),
                       part.c_str());
  return AVERROR(EAGAIN);
}

int TCustomFFmpegOpt::open_output_io(TOutputFile* of) {
  AVFormatContext* oc = of->ctx;
  if (oc->pb)
    return 0;
  if (!check_output_names(of->names, of->staging == TOutputStaging::StagedKeep, true))
    return AVERROR(EEXIST);
  if (oc->oformat->flags & AVFMT_NOFILE)
    return 0;
  if (!of->path.empty() && of->staging != TOutputStaging::Direct) {
    if (const int ret = take_part_file(of); ret < 0)
      return ret;
    // The format may read its own file back (moving an index to the front): by the part's name.
    av_free(oc->url);
    oc->url = av_strdup(("file:" + of->part_path).c_str());
  } else if (!of->path.empty()) {
    // Creating it exclusively tells, without a race, whether the file is the task's own.
    const int fd = ::open(of->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat info {};
      of->created = ::fstat(fd, &info) == 0;
      of->created_device = info.st_dev;
      of->created_inode = info.st_ino;
      ::close(fd);
    } else if (errno != EEXIST) {
      FLastErrMsg = SystemErrorText(oc->url);
      return AVERROR(errno);
    } else if (!check_output_path(oc->url, IdentifyFile(of->path), true, false)) {
      return AVERROR(EEXIST);
    }
  }
  FLastWrite = av_gettime_relative();
  const int ret =
      avio_open2(&oc->pb, oc->url, AVIO_FLAG_WRITE, &oc->interrupt_callback, of->opts.ref());
  if (ret < 0) {
    FLastErrMsg = ErrorText(oc->url, ret);
    if (of->created)
      RemoveIfOwn(of->part_path.empty() ? of->path : of->part_path, of->created_device,
                  of->created_inode, 0);
    of->created = false;
    return ret;
  }
  return 0;
}

bool TCustomFFmpegOpt::put_part_in_place(TOutputFile* of) {
  const std::string& part = of->part_path;
  const std::string& path = of->path;
  auto fail = [&](const std::string& AReason) {
    FLastErrMsg = AReason + "; the converted file is kept as " + part;
    GlobalLogger()->Log(this, llError, FLastErrMsg);
    return false;
  };
  struct stat info {};
  if (::stat(part.c_str(), &info) != 0 || info.st_dev != of->created_device ||
      info.st_ino != of->created_inode)
    return fail(
        Format("%s: its part file was moved or replaced while it was written", path.c_str()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TFileIdentity file = IdentifyFile(path);
    if (const int input = InputOfFile(file); input >= 0)
      return fail(Format("Output %s same as Input #%d - ignored.", path.c_str(), input));
    if (!file.Exists) {
      if (RenameNoReplace(part, path))
        return true;
      if (errno == EEXIST)
        continue; // another run put its file there meanwhile
      return fail(SystemErrorText(path));
    }
    if (of->staging == TOutputStaging::StagedKeep) {
      ::unlink(part.c_str());
      GlobalLogger()->Log(this, llInfo, "%s was complete already and is kept as it was.",
                          path.c_str());
      return true;
    }
    if (Fno_file_overwrite)
      return fail(Format("File \"%s\" already exists. Ignored.", path.c_str()));
    // Replacing needs only the folder's write right; a file the user may not write stays.
    if (::access(path.c_str(), W_OK) != 0)
      return fail(SystemErrorText(path));
    if (::rename(part.c_str(), path.c_str()) == 0)
      return true;
    return fail(SystemErrorText(path));
  }
  return fail(Format("File \"%s\" already exists. Ignored.", path.c_str()));
}

bool TCustomFFmpegOpt::close_output_io(TOutputFile* of, bool AHeaderOnly, bool AFinished) {
  AVFormatContext* oc = of->ctx;
  if (!oc || !oc->pb || (oc->oformat->flags & AVFMT_NOFILE))
    return true;
  if (!(oc->flags & AVFMT_FLAG_CUSTOM_IO)) {
    avio_flush(oc->pb);
    of->bytes_written = oc->pb->bytes_written;
  }
  CloseOutputIO(oc);
  bool ok = true;
  const int64_t left = AHeaderOnly ? of->bytes_written : 0;
  if (of->part_fd >= 0) {
    // The part is locked by this task, so it is its own to rename or remove.
    struct stat info {};
    const bool empty = ::stat(of->part_path.c_str(), &info) == 0 && info.st_size <= left;
    if (AFinished && !empty)
      ok = put_part_in_place(of);
    else if (empty)
      RemoveIfOwn(of->part_path, of->created_device, of->created_inode, left);
    else
      GlobalLogger()->Log(this, llWarning, "What was converted into %s is kept as %s.",
                          of->path.c_str(), of->part_path.c_str());
    ::close(of->part_fd);
    of->part_fd = -1;
  } else if (of->created) {
    RemoveIfOwn(of->path, of->created_device, of->created_inode, left);
  }
  of->created = false;
  return ok;
}

void TCustomFFmpegOpt::remove_empty_written_files() {
  for (const TWrittenFile& file : FWrittenFiles)
    if (file.Created)
      RemoveIfOwn(file.Path, file.Device, file.Inode, 0);
  FWrittenFiles.clear();
}
