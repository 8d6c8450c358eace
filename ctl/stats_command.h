// `registryctl stats [NAME...]` and `registryctl holders NAME`: the runtime's queries of each
// name's host (kStatsQueryCode, kHoldersQueryCode), asked of all the hosts at once, each under
// its own deadline, so that a host that does not answer is shown as such and holds up no other.
#pragma once

#include "ctl_run.h"

namespace vantle::ctl {

// The hosts asked at once; more names wait for one of them to answer.
inline constexpr size_t kMaxParallelQueries = 16;

bool checkStatsWords(int wordCount, char** words);
// Every registered name when none is given. Exits kStatusOk when every host answered.
int statsCommand(int wordCount, char** words, const CtlRun& run);

bool checkHoldersWords(int wordCount, char** words);
int holdersCommand(int wordCount, char** words, const CtlRun& run);

}  // namespace vantle::ctl
