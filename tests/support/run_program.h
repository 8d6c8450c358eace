// Runs a program to its end with an argument vector of arbitrary words (empty ones included),
// capturing its standard output and standard error separately and whole, with a timeout that
// kills it.
#pragma once

#include <chrono>
#include <string>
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

// Runs path with argv[0] = path and the given arguments after it; standard input is
// /dev/null. Returns once the program has ended; output that a background process it left
// behind writes later is not waited for.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = kDefaultProgramTimeout);

}  // namespace vantle::test
