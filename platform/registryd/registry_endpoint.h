// The registry's endpoint: the fixed abstract Unix socket name (wire.h) on which the daemon
// listens. Binding and listening are apart, so that a second registry is told at once that one
// is running while the process that goes on serving is the one that listens.
#pragma once

#include "vantle/status.h"
#include "wire/unique_fd.h"

namespace vantle::registry {

// Binds a close-on-exec, non-blocking stream socket to the endpoint. -EADDRINUSE when a
// registry already holds it.
[[nodiscard]] status_t bindRegistryEndpoint(UniqueFd* out);

// Makes the bound socket listen. The kernel gives connecting peers the credentials of the
// process that calls listen(), so the daemon that bound the name calls it itself, not a parent
// that goes away. It is never called on an inherited endpoint: clients then see its maker
// (the service manager, uid 0), and trust follows the maker's choice of daemon.
[[nodiscard]] status_t listenOnEndpoint(int socket);

}  // namespace vantle::registry
