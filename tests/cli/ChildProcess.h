// Runs ffbatch as a separate process: arguments passed as they are (never through a shell), its
// standard output and error collected, signals sent to it, and a generous bound against hangs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct TChildResult {
  int ExitCode = -1; // -1 when it did not exit normally
  int Signal = 0;    // the signal that ended it, if any
  bool TimedOut = false;
  std::string Out;
  std::string Err;
};

class TChildProcess {
public:
  // AProgram with AArgs; AStdin is written to its standard input, which is then closed.
  TChildProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                const std::string& AStdin = std::string());
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Collects output until APredicate(out, err) holds (true), or the process closed both streams
  // or ASeconds passed (false).
  bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& APredicate,
               double ASeconds);
  void Signal(int ASignal);
  // Collects the rest and reaps it; kills it after ASeconds.
  TChildResult Finish(double ASeconds = 240);

private:
  bool Pump(int ATimeoutMs);

  pid_t FPid = -1;
  int FOut = -1;
  int FErr = -1;
  TChildResult FResult;
};

// The program with AArgs from start to end.
TChildResult RunChild(const std::string& AProgram, const std::vector<std::string>& AArgs,
                      const std::string& AStdin = std::string(), double ASeconds = 240);
