// The registry's endpoint: the socket file wire::kRegistrySocketPath, in a folder that only root
// may write, on which the daemon listens. Binding and listening are apart, so that a second
// registry is told at once that one is running while the process that goes on serving is the
// one that listens.
#pragma once

#include "vantle/status.h"
#include "wire/unique_fd.h"

namespace vantle::registry {

// Makes the folder (0755) when it is missing, takes the registry's lock, removes a socket file
// on which nobody answers, and binds a close-on-exec, non-blocking stream socket to the path
// (0666). The lock is held for as long as *lock stays open, and a process that forks hands it
// on. -EADDRINUSE when a registry answers there or holds the lock; -EACCES (or -EPERM) when this
// process may not write the folder: only root may; -EEXIST when the path is not a socket.
[[nodiscard]] status_t bindRegistryEndpoint(UniqueFd* out, UniqueFd* lock);

// Makes the bound socket listen. The kernel gives connecting peers the credentials of the
// process that calls listen(), so the daemon that bound the name calls it itself, not a parent
// that goes away. It is never called on an inherited endpoint: clients then see its maker
// (the service manager, uid 0), and trust follows the maker's choice of daemon.
[[nodiscard]] status_t listenOnEndpoint(int socket);

// Removes the socket file at the end of the process that serves on it, while it still holds
// the lock that bindRegistryEndpoint took, so that no other registry's file can be removed.
void removeRegistryEndpoint(const UniqueFd& lock);

}  // namespace vantle::registry
