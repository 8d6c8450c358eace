// RunState: the values that one run of the tool shares between the driver and the command it
// hands over to. The driver owns the record for the run and lends it to the command by
// reference. The word position is not in it: it is the C library's optind, which getopt leaves
// on the first word it did not take and which the driver and the commands go on advancing.
#pragma once

#include "deadlines.h"
#include "vantle/service_manager.h"
#include "vantle/status.h"
#include "vantle/text_output.h"

namespace vantle {

// The exit statuses of a run.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusError = 10;               // no such command, or a command failed
inline constexpr int kStatusNoServiceManager = 20;    // the registry could not be reached
inline constexpr int kStatusRegistryLost = 20;        // the registry went while it was asked
inline constexpr int kStatusRegistryUnanswered = 20;  // the registry did not answer in time

struct RunState {
  // Borrowed from the driver, which holds the counted reference for the whole run and releases
  // it last; never null while a command runs. The encoder does not use it.
  ServiceManager* serviceManager = nullptr;
  // kStatusOk on entry; a command only ever sets kStatusError or kStatusRegistryLost (which is
  // kStatusRegistryUnanswered too).
  int status = kStatusOk;
  // Whether the usage text is due at the end of the run. A command may set it, never clear it.
  bool showUsage = false;
  // The deadline of the run's next descriptor query.
  QueryDeadline queryDeadline;
};

// Marks the run failed and the usage text due, after an error message that asks for it.
inline void failWithUsage(RunState& state) {
  state.status = kStatusError;
  state.showUsage = true;
}

// Marks the run failed because the registry could not be asked any more: what was printed
// stays, and no later answer of the run could be trusted to be complete.
inline void failRegistryLost(RunState& state) {
  aerr << "vantle: lost the connection to the registry\n";
  state.status = kStatusRegistryLost;
}

// The same for a registry that did not answer by its deadline: it is given up on.
inline void failRegistryUnanswered(RunState& state) {
  aerr << "vantle: the registry did not answer\n";
  state.status = kStatusRegistryUnanswered;
}

// Whether a request's status means that the registry could not be asked; if so, says which way
// and marks the run failed.
inline bool failedAtRegistry(status_t status, RunState& state) {
  if (status == kDeadObject) {
    failRegistryLost(state);
    return true;
  }
  if (status == kTimedOut) {
    failRegistryUnanswered(state);
    return true;
  }
  return false;
}

}  // namespace vantle
