// Output files on disk: what may be written, when a file is opened, and what a task may remove.
// An output is opened only when its task starts, so adding, removing or clearing tasks never
// touches a file; a task removes only a file it created itself.
#include "FFLog.h"
#include "FFStreamIO.h"
#include "FFmpegOpt.h"

extern "C" {
#include <libavutil/time.h>
}

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The error text of the last failed system call for a name, as the libraries would give it.
std::string SystemErrorText(const std::string& AName) {
  return GetErrorText(AName, AVERROR(errno));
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

int TCustomFFmpegOpt::InputOfFile(const TFileIdentity& AFile) const {
  for (int i = 0; i < nb_input_files(); ++i) {
    const AVFormatContext* ic = Finput_files[i]->ctx;
    if (!ic || !ic->url || (ic->iformat->flags & AVFMT_NOFILE) ||
        (ic->flags & AVFMT_FLAG_CUSTOM_IO))
      continue;
    const std::string path = FileProtocolPath(ic->url);
    if (!path.empty() && SameFile(IdentifyFile(path), AFile))
      return i;
  }
  return -1;
}

int TCustomFFmpegOpt::OutputOfFile(const TFileIdentity& AFile) const {
  for (int i = 0; i < nb_output_files(); ++i)
    if (!Foutput_files[i]->path.empty() && SameFile(Foutput_files[i]->identity, AFile))
      return i;
  return -1;
}

bool TCustomFFmpegOpt::check_output_path(const std::string& AName, const TFileIdentity& AFile,
                                         bool AAtStart) {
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
    if (Fno_file_overwrite)
      return refuse(Format("File \"%s\" already exists. Ignored.", AName.c_str()));
    if (::access(AFile.Path.c_str(), W_OK) != 0)
      return refuse(SystemErrorText(AName));
    return true;
  }
  // A new file: its folder must be there and take it.
  std::filesystem::path folder = std::filesystem::path(AFile.Path).parent_path();
  if (folder.empty())
    folder = ".";
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    return refuse(SystemErrorText(AName));
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return refuse(SystemErrorText(AName));
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return refuse(SystemErrorText(AName));
  return true;
}

int TCustomFFmpegOpt::open_output_io(TOutputFile* of) {
  AVFormatContext* oc = of->ctx;
  if (oc->pb || (oc->oformat->flags & AVFMT_NOFILE))
    return 0;
  if (!of->path.empty()) {
    // Judged again: the file may have come or gone since the task was added.
    if (!check_output_path(oc->url, IdentifyFile(of->path), true))
      return AVERROR(EEXIST);
    // Creating it exclusively tells, without a race, whether the file is the task's own.
    const int fd = ::open(of->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      of->created = true;
    } else if (errno != EEXIST) {
      FLastErrMsg = SystemErrorText(oc->url);
      return AVERROR(errno);
    } else if (!check_output_path(oc->url, IdentifyFile(of->path), true)) {
      return AVERROR(EEXIST);
    }
  }
  FLastWrite = av_gettime_relative();
  const int ret =
      avio_open2(&oc->pb, oc->url, AVIO_FLAG_WRITE, &oc->interrupt_callback, of->opts.ref());
  if (ret < 0) {
    FLastErrMsg = ErrorText(oc->url, ret);
    if (of->created)
      ::unlink(of->path.c_str());
    of->created = false;
    return ret;
  }
  return 0;
}

void TCustomFFmpegOpt::close_output_io(TOutputFile* of, bool AHeaderOnly) {
  AVFormatContext* oc = of->ctx;
  if (!oc || !oc->pb || (oc->oformat->flags & AVFMT_NOFILE))
    return;
  CloseOutputIO(oc);
  if (!of->created)
    return;
  struct stat info {};
  if (::stat(of->path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      (info.st_size == 0 || AHeaderOnly))
    ::unlink(of->path.c_str());
}
