// ffbatch: the conversion engine for scripts and servers, without the desktop.
#include "Batch.h"
#include "CommandLine.h"
#include "Console.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "Info.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#ifndef FFBATCH_VERSION
#define FFBATCH_VERSION "0.0.0"
#endif

namespace {

// The logger's thread reads it; set while the console exists.
std::atomic<TConsole*> GConsole{nullptr};

// Signals are taken by one thread with sigwait, so no conversion thread is interrupted in a system
// call and nothing runs in a signal handler. The first one asks for a clean stop; the next exits.
void StartSignalThread(const sigset_t& ASignals) {
  std::thread([ASignals] {
    int count = 0;
    while (true) {
      int signal = 0;
      if (::sigwait(&ASignals, &signal) != 0)
        continue;
      if (++count == 1) {
        RequestStop();
        continue;
      }
      static const char text[] = "\nffbatch: interrupted again, exiting at once\n";
      (void)!::write(STDERR_FILENO, text, sizeof text - 1);
      ::_exit(ExitInterrupted);
    }
  }).detach();
}

void PrintVersion() {
  std::printf("ffbatch %s\n", FFBATCH_VERSION);
  std::printf("FFmpeg %s\n", av_version_info());
  struct TLib {
    const char* Name;
    unsigned Built;
    unsigned Loaded;
  };
  const TLib libs[] = {
      {"libavutil", LIBAVUTIL_VERSION_INT, avutil_version()},
      {"libavcodec", LIBAVCODEC_VERSION_INT, avcodec_version()},
      {"libavformat", LIBAVFORMAT_VERSION_INT, avformat_version()},
      {"libavdevice", LIBAVDEVICE_VERSION_INT, avdevice_version()},
      {"libavfilter", LIBAVFILTER_VERSION_INT, avfilter_version()},
      {"libswscale", LIBSWSCALE_VERSION_INT, swscale_version()},
      {"libswresample", LIBSWRESAMPLE_VERSION_INT, swresample_version()},
  };
  for (const TLib& lib : libs)
    std::printf("%-14s %2u.%3u.%3u (built against %u.%u.%u)\n", lib.Name,
                AV_VERSION_MAJOR(lib.Loaded), AV_VERSION_MINOR(lib.Loaded),
                AV_VERSION_MICRO(lib.Loaded), AV_VERSION_MAJOR(lib.Built),
                AV_VERSION_MINOR(lib.Built), AV_VERSION_MICRO(lib.Built));
}

// Every task opens its inputs when it is added, before the batch starts, so a long task list needs
// a descriptor per input: more than the soft limit of a desktop session (often 1024). The hard
// limit is the user's to give.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

} // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  StartSignalThread(signals);
  RaiseOpenFileLimit();

  // Outlives the logger, which may still hand it a line while it goes.
  std::unique_ptr<TConsole> console;
  // The application's logger exists before anything else logs (the option table included).
  TZERararu logger;
  logger.SetActive(true);
  logger.SetLogLevel(llWarning);
  logger.SetLogFlags(LOG_FLAG_SKIP_REPEATED | LOG_FLAG_PRINT_LEVEL);

  // The command line is read with the engine's option table, which needs the media libraries.
  const std::vector<std::string> args(argv + 1, argv + argc);
  FFLoader().SetLibraryPath(FindLibPath(args));
  if (!FFLoader().Load(EncoderLibraries)) {
    std::fprintf(stderr, "ffbatch: %s\n", FFLoader().LastErrMsg().c_str());
    return ExitFailed;
  }

  TCliOptions options;
  try {
    options = ParseCommandLine(args);
  } catch (const EUsage& e) {
    std::fprintf(stderr, "ffbatch: %s\nTry 'ffbatch --help' for more information.\n", e.what());
    return ExitUsage;
  }
  if (options.Help) {
    std::fputs(UsageText().c_str(), stdout);
    return ExitOk;
  }
  if (options.Version) {
    PrintVersion();
    return ExitOk;
  }

  try {
    logger.OptLogLevel(options.LogLevel);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ffbatch: --log-level: %s\n", e.what());
    return ExitUsage;
  }

  TProgressMode mode = options.Progress;
  if (mode == TProgressMode::Auto)
    mode = ::isatty(STDERR_FILENO) ? TProgressMode::Bars : TProgressMode::Lines;
  console = std::make_unique<TConsole>(mode, stderr, stdout);
  GConsole.store(console.get());
  // Lines are shown in the thread that logs them: a batch without threads keeps the main thread
  // busy converting, the console has its own lock, and no line is still queued at exit.
  logger.SetTriggerEventInMainThread(false);
  logger.SetSynchronous(true);
  // A task's lines carry its number and output name (the label it was added with).
  logger.SetOnLog([](TObject*, int, TLogLevel, const std::string& ALine) {
    if (TConsole* console = GConsole.load())
      console->LogLine(ALine);
  });
  if (!options.LogFile.empty()) {
    logger.SetLogFile(options.LogFile);
    logger.SetLogToFile(true);
  }
  logger.InstallAVLogCallback();

  int status;
  if (options.Info)
    status = PrintFileInfo(options.InfoFiles, stdout, stderr);
  else
    status =
        options.WatchFolder.empty() ? RunBatch(options, *console) : RunWatch(options, *console);
  return status;
}
