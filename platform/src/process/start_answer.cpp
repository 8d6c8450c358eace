// A daemon's command's own words at its start (start_answer.h).
#include "process/start_answer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/write_all.h"

namespace vantle {

int answerHelpOrVersion(std::string_view program, std::string_view text) {
  if (writeAll(STDOUT_FILENO, text)) {
    return 0;
  }
  std::string line(program);
  line += ": cannot write to standard output: ";
  line += std::strerror(errno);
  line += '\n';
  // Standard error may be as broken as standard output; the status tells the failure anyway.
  static_cast<void>(writeAll(STDERR_FILENO, line));
  return 1;
}

std::string backgroundFailureLine(std::string_view program, BackgroundStart start, int signalNumber,
                                  int error) {
  std::string line(program);
  switch (start) {
    case BackgroundStart::kStopped:
      line += signalNumber == SIGINT ? ": stopped by SIGINT" : ": stopped by SIGTERM";
      line += " before it served\n";
      return line;
    case BackgroundStart::kNoFork:
      line += ": cannot go to the background: ";
      line += std::strerror(error);
      line += '\n';
      return line;
    case BackgroundStart::kChild:
    case BackgroundStart::kReady:
    case BackgroundStart::kFailed:
      break;
  }
  return {};
}

int backgroundFailure(std::string_view program, BackgroundStart start, int signalNumber) {
  const std::string line = backgroundFailureLine(program, start, signalNumber, errno);
  // The command fails either way; a message that cannot be written changes nothing.
  static_cast<void>(writeAll(STDERR_FILENO, line));
  return 1;
}

}  // namespace vantle
