// The host's link to the registry once it has published: what the loop does when the registry
// connection ends (report it, or end run() when asked to), the attempts to connect again, with a
// growing wait between them, and the names the registry did not take, which are asked for again
// with the same growing wait until it does. Nothing here waits for the registry: connecting
// never waits for room in its queue, and the adds go out as requests whose answers the loop
// hands over as they come (take), so that the loop serves its channels meanwhile. The loop asks
// it before each wait (tendRegistry) and waits no longer than it says (waitTimeout).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>

#include "client/registry_connection.h"
#include "host/host_state.h"
#include "vantle/status.h"

namespace vantle {

struct HostRegistryLink {
  using Clock = std::chrono::steady_clock;

  // Where the link stands with the registry.
  enum class State {
    kConnected,    // the names are registered or being asked for again one by one
    kAway,         // no connection: the next attempt is due at reconnectAt
    kRegistering,  // a new connection, its adds of every name not all answered yet
  };

  explicit HostRegistryLink(HostState& host);

  // False when run() must end with kDeadObject; else reports a loss and makes the attempt or
  // the retry that is due.
  [[nodiscard]] bool tendRegistry();
  // The epoll timeout in milliseconds; -1 for none.
  int waitTimeout() const;

  // One message from the registry connection, in the order they came, other than a new client:
  // the answer to the oldest add still awaited, or a name the registry dropped since its policy
  // no longer grants it (lost, as below, and reported as kNameDropped). Anything else breaks the
  // protocol and closes the connection.
  void take(const RegistryMessage& message);

  // The name of handle is not (or no longer) this host's in the registry, for reason (the
  // registry's status): it is reported once (as kind), leaves this process's own names, and is
  // asked for again with a growing wait, for good, until the registry takes it (then kNameBack).
  void nameLost(uint32_t handle, status_t reason,
                HostEvent::Kind kind = HostEvent::Kind::kNameRefused);

  // The steps, each described where it is defined (host_registry_link.cpp).
  void registryLost();
  void scheduleReconnect();
  void reconnect();
  void reportUntrusted();
  [[nodiscard]] bool sendAdd(uint32_t handle);
  void answered(uint32_t handle, status_t status);
  void registered();
  void dropped(const RegistryMessage& message);
  void retryLost();
  int millisecondsUntil(Clock::time_point when) const;

  HostState& host;
  bool exitOnRegistryLoss = false;
  State state = State::kConnected;
  // Whether this absence has reported an untrusted holder of the endpoint already.
  bool untrustedReported = false;
  // While away: when the next attempt is due, and the wait after it.
  Clock::time_point reconnectAt;
  std::chrono::milliseconds reconnectWait;
  // While registering: the names the new connection's adds gave back so far.
  size_t registeredAgain = 0;
  // The handles of the adds sent without waiting, in the order their answers come.
  std::deque<uint32_t> awaited;
  // The names the registry holds for another (or refused), and when they are asked for again.
  std::set<uint32_t> lost;
  Clock::time_point retryAt;
  std::chrono::milliseconds retryWait;
};

}  // namespace vantle
