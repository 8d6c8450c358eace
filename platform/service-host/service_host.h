// The service-host program: registers an echo object under each NAME and serves calls to them
// until SIGTERM or SIGINT, a descriptor query under --exit-on-query, or, under
// --exit-on-registry-loss, the loss of the registry (otherwise it registers its names again
// with the next registry).
//
// Exit statuses: 0 after a clean end (and for the caller of --background once every NAME is
// registered); 1 when there is no registry, a NAME is refused, or the registry connection is
// lost under --exit-on-registry-loss; 2 for a bad command line (the usage text goes to standard
// error).
#pragma once

namespace vantle::host {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int runServiceHost(int argc, char** argv);

}  // namespace vantle::host
