// The host's link to the registry once it has published: what the loop does when the registry
// connection ends (report it, or end run() when asked to), and the attempts to connect again,
// with a growing wait between them, each of which registers every name again. The loop asks it
// before each wait (tendRegistry) and waits no longer than it says (waitTimeout).
#pragma once

#include <chrono>

#include "host_state.h"

namespace vantle {

struct HostRegistryLink {
  using Clock = std::chrono::steady_clock;

  explicit HostRegistryLink(HostState& host);

  // False when run() must end with kDeadObject; else reports a loss and makes the attempt
  // that is due.
  bool tendRegistry();
  // The epoll timeout in milliseconds; -1 for none.
  int waitTimeout() const;

  // The steps, each described where it is defined (host_registry_link.cpp).
  void registryLost();
  void scheduleReconnect();
  void reconnect();

  HostState& host;
  bool exitOnRegistryLoss = false;
  // While the registry is away: when the next attempt is due, and the wait after it.
  bool reconnecting = false;
  Clock::time_point reconnectAt;
  std::chrono::milliseconds reconnectWait;
};

}  // namespace vantle
