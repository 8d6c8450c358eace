// Runs a program with an argument vector of arbitrary words (empty ones included), capturing
// its standard output and standard error separately and whole, with a timeout that kills it:
// to its end at once (runProgram), or in the background while the test acts (ProgramRun).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::test {

struct ProgramResult {
  bool exited = false;  // ended by exit(); exitStatus holds its status
  int exitStatus = -1;
  int signal = 0;         // the signal that ended it, when it did not exit
  bool timedOut = false;  // killed for running past the timeout
  std::string out;
  std::string err;
};

inline constexpr std::chrono::milliseconds kDefaultProgramTimeout{20000};

// Where a run's standard output goes.
enum class Output {
  kPipe,             // a pipe the test reads
  kClosedPipe,       // a pipe whose reader has gone before the program starts
  kDevFull,          // /dev/full: every write fails with ENOSPC
  kClosed,           // no descriptor 1 at all
  kClosedWithInput,  // neither descriptor 0 nor 1
};

// One run of a program. Standard input is /dev/null, standard error a pipe the test reads.
// The destructor kills and reaps a run that finish() did not end.
class ProgramRun {
 public:
  // ignoreSigpipe, when set, gives the program the signal state a shell would (LaunchOptions).
  ProgramRun(const std::string& path, const std::vector<std::string>& args,
             Output output = Output::kPipe, std::optional<bool> ignoreSigpipe = std::nullopt);
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun();

  pid_t pid() const { return pid_; }
  // Whether its end is watched through a pidfd.
  bool watched() const { return processFd_ >= 0; }

  // Standard output up to and including its first newline; what came so far after a timeout.
  std::string readLine(std::chrono::milliseconds timeout);
  // Closes the reading end of standard output, as `head` does once it has its line; what it
  // read past the line is dropped with it.
  void closeOutput();
  // Waits for the program to end, reading both streams meanwhile; after the timeout it is
  // killed. Output that a background process it left behind writes later is not waited for.
  ProgramResult finish(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int processFd_ = -1;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
};

// Runs path with argv[0] = path and the given arguments after it to its end.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = kDefaultProgramTimeout);

// Runs the program of this build (programPath) with args to its end as uid: directly for 0,
// through setpriv, on a copy uid can run (programPathFor), for another.
ProgramResult runProgramAs(uid_t uid, std::string_view program,
                           const std::vector<std::string>& args);

}  // namespace vantle::test
