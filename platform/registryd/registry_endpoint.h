// The registry's endpoint: the fixed abstract Unix socket name (wire.h) on which the daemon
// listens. Binding and listening are apart, so that a second registry is told at once that one
// is running while the process that goes on serving is the one that listens.
#pragma once

#include "unique_fd.h"
#include "vantle/status.h"

namespace vantle::registry {

// Binds a close-on-exec, non-blocking stream socket to the endpoint. -EADDRINUSE when a
// registry already holds it.
status_t bindRegistryEndpoint(UniqueFd* out);

// Makes the bound socket listen. The kernel gives connecting peers the credentials of the
// process that calls this, so the daemon itself calls it, not a parent that goes away.
status_t listenOnEndpoint(int socket);

}  // namespace vantle::registry
