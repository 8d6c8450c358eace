// The state behind a ServiceManager: its registry client and the connections to hosts that its
// lookups made. The host runtime reaches the registry connection through it, for its own link
// over the same connection (host/host_registry_connection.h).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "client/registry_client.h"
#include "client/remote_object.h"
#include "vantle/service_manager.h"
#include "vantle/timeouts.h"

namespace vantle {

struct ServiceManager::State {
  explicit State(std::unique_ptr<RegistryClient> connection) : registry(std::move(connection)) {}

  // Keeps a new connection to a host under its channel number.
  void keepChannel(uint32_t channel, const sp<Channel>& opened);
  // A host's new connection to a registry that came back. The connections to hosts stay with
  // the objects that hold them; the numbers of the old registry are forgotten.
  void replaceRegistry(std::unique_ptr<RegistryClient> connection);

  std::unique_ptr<RegistryClient> registry;
  // The deadlines of a request to the registry and of a call on an object a lookup gave.
  Timeout registryTimeout = kDefaultTimeout;
  Timeout callTimeout = kDefaultTimeout;
  // The connections to hosts, by the channel number the registry gave each: the registry hands
  // a later lookup of an object on the same host the number instead of a new connection. A
  // channel whose host missed a deadline stays here, dead, so that the host costs no second one.
  std::unordered_map<uint32_t, sp<Channel>> channels;
};

// The library's way to the state behind a ServiceManager, which its public header keeps private.
struct ServiceManagerAccess {
  static ServiceManager::State& state(ServiceManager& serviceManager) {
    return *serviceManager.state_;
  }
};

// A service manager over this registry connection.
inline sp<ServiceManager> makeServiceManager(std::unique_ptr<RegistryClient> registry) {
  return sp<ServiceManager>::make(std::make_unique<ServiceManager::State>(std::move(registry)));
}

}  // namespace vantle
