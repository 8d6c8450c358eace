// Readiness for a service manager that asked to be told (NOTIFY_SOCKET, as a unit of
// Type=notify sets it): one "READY=1" datagram once the daemon serves, so that units ordered
// after the registry start only when it answers.
#pragma once

#include <sys/types.h>

#include <string>

#include "vantle/status.h"

namespace vantle::registry {

// The address the service manager listens on, or empty when none was given. Removes
// NOTIFY_SOCKET from the environment, so that no child reports in the daemon's name.
std::string takeNotifySocket();

// Sends READY=1 to ADDRESS (a path, or an abstract name written with a leading '@'). kOk at
// once for an empty ADDRESS; -EINVAL for an address that is neither or too long. A service
// manager takes the message only from the process it started; with servingPid (not 0) that
// process also names the child that goes on serving as the main process (MAINPID=).
[[nodiscard]] status_t notifyReady(const std::string& address, pid_t servingPid = 0);

}  // namespace vantle::registry
