/*
 * Starts a program with pipes on its three standard streams, writes a fixed text to its input,
 * then collects its output and error text until a predicate holds or both streams close, and reaps
 * it. The constructor forks and runs the program. Pump is the one reading step that both WaitFor
 * and Finish loop on, appending into FResult and closing each stream at end of file. Finish reaps
 * the child and records its exit code or signal. The destructor kills and reaps any child that
 * Finish has not reaped.
 */
#include "cli/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

TClock::time_point Deadline(double ASeconds) {
  // The seconds are truncated to whole milliseconds: 0.0015 s gives 1 ms.
  return TClock::now() + std::chrono::milliseconds(static_cast<int64_t>(ASeconds * 1000));
}

} // namespace

TChildProcess::TChildProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                             const std::string& AStdin) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC, only the dup2 copies on descriptors 0, 1 and 2 survive execv, so the child
  // holds no spare writer of its own output pipes.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> args{AProgram};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  // argv points into args, so args must outlive execv; it is built before fork.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  FPid = ::fork();
  if (FPid < 0)
    throw std::runtime_error("fork failed");
  // In the child, _exit(127) follows a failed execv, so a program that cannot start reports
  // ExitCode 127.
  if (FPid == 0) {
    // The test runner's signal mask must not leak into the program under test.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(AProgram.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Small inputs only: a task file fits into the pipe buffer.
  size_t done = 0;
  while (done < AStdin.size()) {
    const ssize_t n = ::write(in[1], AStdin.data() + done, AStdin.size() - done);
    // A zero or failed write stops feeding; the input is closed either way, so the child sees end
    // of file.
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  ::close(in[1]);
  // These read ends are what Pump polls; -1 marks a stream already closed.
  FOut = out[0];
  FErr = err[0];
}

TChildProcess::~TChildProcess() {
  // FPid stays positive only until Finish reaps the child.
  if (FPid > 0) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  if (FOut >= 0)
    ::close(FOut);
  if (FErr >= 0)
    ::close(FErr);
}

// Returns false only once both streams are closed. A poll time-out or error returns true, so
// callers keep looping and check their own deadline. Each ready stream gives at most 4096 bytes
// per call.
bool TChildProcess::Pump(int ATimeoutMs) {
  pollfd fds[2];
  int count = 0;
  for (int fd : {FOut, FErr})
    if (fd >= 0)
      fds[count++] = {fd, POLLIN, 0};
  if (count == 0)
    return false;
  if (::poll(fds, count, ATimeoutMs) <= 0)
    return true;
  for (int i = 0; i < count; ++i) {
    // A hang-up with no data left makes read return 0, which closes that stream below.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
      continue;
    char buf[4096];
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    // The member to reset is picked by descriptor value, so the closed stream is skipped by later
    // polls.
    int& fd = fds[i].fd == FOut ? FOut : FErr;
    std::string& text = fds[i].fd == FOut ? FResult.Out : FResult.Err;
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  return true;
}

bool TChildProcess::WaitFor(
    const std::function<bool(const std::string&, const std::string&)>& APredicate,
    double ASeconds) {
  const auto deadline = Deadline(ASeconds);
  // The predicate is checked once more on leaving, so text from the last read still counts.
  while (!APredicate(FResult.Out, FResult.Err)) {
    if (TClock::now() > deadline || !Pump(50))
      return APredicate(FResult.Out, FResult.Err);
  }
  return true;
}

void TChildProcess::Signal(int ASignal) {
  if (FPid > 0)
    ::kill(FPid, ASignal);
}

TChildResult TChildProcess::Finish(double ASeconds) {
  const auto deadline = Deadline(ASeconds);
  // One deadline covers both phases: first draining until both streams close, then polling waitpid
  // every 10 ms.
  while (Pump(50)) {
    if (TClock::now() > deadline) {
      FResult.TimedOut = true;
      ::kill(FPid, SIGKILL);
      break;
    }
  }
  int status = 0;
  while (::waitpid(FPid, &status, WNOHANG) == 0) {
    if (TClock::now() > deadline) {
      FResult.TimedOut = true;
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &status, 0);
      break;
    }
    ::usleep(10000);
  }
  // With FPid at -1, Signal and the destructor no longer touch the reaped process id.
  FPid = -1;
  if (WIFEXITED(status))
    FResult.ExitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    FResult.Signal = WTERMSIG(status);
  return FResult;
}

TChildResult RunChild(const std::string& AProgram, const std::vector<std::string>& AArgs,
                      const std::string& AStdin, double ASeconds) {
  TChildProcess child(AProgram, AArgs, AStdin);
  return child.Finish(ASeconds);
}
