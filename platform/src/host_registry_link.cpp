// The host's link to the registry (host_registry_link.h). When the registry connection ends,
// the loop keeps serving its channels and connects again with a growing wait (the epoll
// timeout), then registers its names again (object_host.h).
#include "host_registry_link.h"

#include <sys/epoll.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "local_names.h"
#include "service_manager_state.h"
#include "unique_fd.h"

namespace vantle {
namespace {

// The waits before the attempts to reach a registry again: the first, and the most.
constexpr std::chrono::milliseconds kFirstReconnectWait{2};
constexpr std::chrono::milliseconds kMaxReconnectWait{1000};

}  // namespace

HostRegistryLink::HostRegistryLink(HostState& state)
    : host(state), reconnectWait(kFirstReconnectWait) {}

void HostRegistryLink::registryLost() {
  reconnecting = true;
  reconnectWait = kFirstReconnectWait;
  scheduleReconnect();
  HostEvent event;
  event.kind = HostEvent::Kind::kRegistryLost;
  host.report(event);
}

void HostRegistryLink::scheduleReconnect() {
  reconnectAt = Clock::now() + reconnectWait;
  reconnectWait = std::min(reconnectWait * 2, kMaxReconnectWait);
}

// One attempt: a new registry connection, then every name again. A registry that goes again
// meanwhile only makes the next attempt start over.
void HostRegistryLink::reconnect() {
  UniqueFd socket;
  if (connectToTrustedRegistry(&socket) != kOk) {
    scheduleReconnect();
    return;
  }
  ServiceManagerAccess::state(*host.serviceManager)
      .replaceRegistry(std::make_unique<RegistryConnection>(std::move(socket)));
  host.registry = ServiceManagerAccess::state(*host.serviceManager).registry.get();
  if (!host.watch(kRegistryToken, host.registry->fd(), EPOLLIN, EPOLL_CTL_ADD)) {
    host.registry->close();
    scheduleReconnect();
    return;
  }
  size_t again = 0;
  for (auto it = host.names.begin(); it != host.names.end();) {
    const status_t status = host.serviceManager->addService(it->second, it->first);
    if (status == kDeadObject) {
      scheduleReconnect();
      return;
    }
    if (status == kOk) {
      ++again;
      ++it;
      continue;
    }
    HostEvent event;
    event.kind = HostEvent::Kind::kNameRefused;
    event.name = it->second;
    event.status = status;
    removeLocalName(it->second);
    it = host.names.erase(it);
    host.report(event);
  }
  reconnecting = false;
  HostEvent event;
  event.kind = HostEvent::Kind::kRegistryBack;
  event.count = again;
  host.report(event);
}

// The epoll timeout: none while the registry is there, else until the next attempt.
int HostRegistryLink::waitTimeout() const {
  if (!reconnecting) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(reconnectAt - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// What the state of the registry connection asks before the loop waits: false when run()
// must end with kDeadObject.
bool HostRegistryLink::tendRegistry() {
  if (!reconnecting && host.registry->closed()) {
    if (exitOnRegistryLoss) {
      return false;
    }
    registryLost();
  }
  if (reconnecting && Clock::now() >= reconnectAt) {
    reconnect();
  }
  return true;
}

}  // namespace vantle
