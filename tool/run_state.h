// RunState: the values that one run of the tool shares between the driver and the command it
// hands over to. The driver owns the record for the run and lends it to the command by
// reference. The word position is not in it: it is the C library's optind, which getopt leaves
// on the first word it did not take and which the driver and the commands go on advancing.
#pragma once

#include "vantle/service_manager.h"
#include "vantle/text_output.h"

namespace vantle {

// The exit statuses of a run.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusError = 10;             // no such command, or a command failed
inline constexpr int kStatusNoServiceManager = 20;  // the registry could not be reached
inline constexpr int kStatusRegistryLost = 20;      // the registry went while it was asked

struct RunState {
  // Borrowed from the driver, which holds the counted reference for the whole run and releases
  // it last; never null while a command runs. The encoder does not use it.
  ServiceManager* serviceManager = nullptr;
  // kStatusOk on entry; a command only ever sets kStatusError or kStatusRegistryLost.
  int status = kStatusOk;
  // Whether the usage text is due at the end of the run. A command may set it, never clear it.
  bool showUsage = false;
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

}  // namespace vantle
