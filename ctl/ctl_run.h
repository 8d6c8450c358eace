// What one run of registryctl shares between its driver and the command it runs: the exit
// statuses (those of vantle), the form of the output, and the messages, each one line on
// standard error beginning "registryctl: ".
#pragma once

#include <string_view>

#include "output_form.h"
#include "vantle/service_manager.h"
#include "vantle/status.h"

namespace vantle::ctl {

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusError = 10;       // a usage error, a name not found, a failed command
inline constexpr int kStatusNoRegistry = 20;  // the registry could not be reached, or was lost

// The deadline of a request to the registry (vantle's) and of each query of `ping`: a host that
// misses it is given up on for the rest of the run, so that a stopped host costs one of them.
inline constexpr Timeout kRegistryTimeout{25000};
inline constexpr Timeout kPingQueryTimeout{1000};
// The deadline of each host's answer to `stats` and `holders`.
inline constexpr Timeout kHostQueryTimeout{2000};

// The options of `monitor` and `capture`: the filters --uid and --code (as given, read by the
// command) and --bytes.
struct MonitorOptions {
  const char* uid = nullptr;
  const char* code = nullptr;
  bool bytes = false;
  bool given() const { return uid != nullptr || code != nullptr || bytes; }
};

struct CtlRun {
  // Borrowed from the driver; null only in the commands that ask on their own connection.
  ServiceManager* serviceManager = nullptr;
  bool json = false;                 // --json
  TextForm form = TextForm::kPiped;  // kTerminal when standard output is a terminal
  MonitorOptions monitor;
};

// Writes "registryctl: TEXT\n" to standard error.
void complain(std::string_view text);

// The status of a request to the registry that could not be asked (kDeadObject, kTimedOut),
// after its message; kStatusOk for any other status, which the command judges itself.
int registryFailure(status_t status);

}  // namespace vantle::ctl
