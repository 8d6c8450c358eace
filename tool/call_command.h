// The call command: one hand-made call to one registered service, and its reply printed.
#pragma once

#include "run_state.h"

namespace vantle {

// Reads SERVICE and CODE at the word position, then the argument words, sends the call and
// writes "Result: " and the reply's dump on aout. A missing SERVICE or CODE sets the status to
// kStatusError and showUsage; a service that is not registered or reports no descriptor sets
// the status only, and nothing is sent with the code.
void callService(int argc, char** argv, RunState& state);

}  // namespace vantle
