// The signals that end registryctl's watching commands (watch, monitor, capture), taken through
// a descriptor polled beside the registry's, so that an interruption between two events ends
// the run at once, and one during a write lets the line finish first.
#pragma once

#include "wire/unique_fd.h"

namespace vantle::ctl {

// Blocks SIGINT, SIGTERM and extra (0: none) in this thread and those it starts, and gives
// them through a non-blocking signalfd. Invalid, after saying so, when the system refused.
UniqueFd takeStopSignals(int extra = 0);

}  // namespace vantle::ctl
