// What a daemon's command says for itself at its start, written once for both daemons: the
// answer to --help and --version, and why the command ends when the daemon did not go on in the
// background. These are the programs' words (each line names the program); the library's other
// parts only return statuses.
#pragma once

#include <string>
#include <string_view>

#include "process/process_start.h"

namespace vantle {

// Writes text, asked for with --help or --version, to standard output. 0, or 1 after
// "PROGRAM: cannot write to standard output: REASON" on standard error when it could not be
// written: an answer that was asked for and lost is a failure.
[[nodiscard]] int answerHelpOrVersion(std::string_view program, std::string_view text);

// The line of a start that ended without the daemon in the background, for start kStopped
// ("PROGRAM: stopped by SIGTERM before it served") or kNoFork ("PROGRAM: cannot go to the
// background: REASON", the reason from error); empty for the others, whose child said why.
std::string backgroundFailureLine(std::string_view program, BackgroundStart start, int signalNumber,
                                  int error);

// Writes backgroundFailureLine (with errno) to standard error, and gives the command's exit
// status, 1.
[[nodiscard]] int backgroundFailure(std::string_view program, BackgroundStart start,
                                    int signalNumber);

}  // namespace vantle
