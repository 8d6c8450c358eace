// The host's link to the registry (host_registry_link.h). When the registry connection ends,
// the loop keeps serving its channels and connects again with a growing wait (the epoll
// timeout), then sends the adds of every name again and takes their answers as they come; a
// name the registry does not take is asked for again, with the same growing wait, for good
// (object_host.h).
#include "host/host_registry_link.h"

#include <sys/epoll.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "client/registry_client.h"
#include "client/registry_connection.h"
#include "client/service_manager_state.h"
#include "host/local_names.h"
#include "vantle/parcel.h"
#include "wire/message_payloads.h"
#include "wire/unique_fd.h"

namespace vantle {
namespace {

// The waits before the attempts to reach a registry again, or to have a lost name again: the
// first, and the most.
constexpr std::chrono::milliseconds kFirstReconnectWait{2};
constexpr std::chrono::milliseconds kMaxReconnectWait{1000};

}  // namespace

HostRegistryLink::HostRegistryLink(HostState& shared)
    : host(shared), reconnectWait(kFirstReconnectWait), retryWait(kFirstReconnectWait) {}

// The connection ended. One that ended before the registry had answered every add is one more
// failed attempt: its wait goes on growing, and nothing new is reported.
void HostRegistryLink::registryLost() {
  const State was = state;
  state = State::kAway;
  awaited.clear();
  if (was == State::kRegistering) {
    scheduleReconnect();
    return;
  }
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

// One attempt: a new registry connection, then the adds of every name, lost ones included,
// whose answers come later. The connect never waits: a registry whose queue is full is one
// more failed attempt.
void HostRegistryLink::reconnect() {
  UniqueFd socket;
  if (const status_t status = connectToTrustedRegistry(&socket, false); status != kOk) {
    if (status == kPermissionDenied) {
      reportUntrusted();
    }
    scheduleReconnect();
    return;
  }
  untrustedReported = false;
  ServiceManager::State& manager = ServiceManagerAccess::state(*host.serviceManager);
  manager.replaceRegistry(std::make_unique<RegistryClient>(std::move(socket)));
  host.registry.attach(manager.registry.get());
  host.registryEvents = EPOLLIN;
  if (!host.watch(kRegistryToken, host.registry.fd(), EPOLLIN, EPOLL_CTL_ADD)) {
    host.registry.close();
    scheduleReconnect();
    return;
  }
  state = State::kRegistering;
  registeredAgain = 0;
  for (const auto& [handle, name] : host.names) {
    if (!sendAdd(handle)) {
      return;  // the registry went again: the loop sees the closed connection
    }
  }
  if (awaited.empty()) {
    registered();
  }
}

bool HostRegistryLink::sendAdd(uint32_t handle) {
  const Parcel payload = wire::encodeName(host.nameOf(handle));
  if (host.registry.send(wire::Kind::kAdd, handle, payload.data(), payload.dataSize()) != kOk) {
    return false;
  }
  awaited.push_back(handle);
  return true;
}

void HostRegistryLink::take(const RegistryMessage& message) {
  if (message.header.is(wire::Kind::kNameDropped)) {
    dropped(message);
    return;
  }
  // The registry answers in the order of the requests, each status-reply under its handle.
  if (!message.header.is(wire::Kind::kStatusReply) || awaited.empty() ||
      message.header.handle != awaited.front()) {
    host.registry.close();  // a protocol fault: the loop sees the closed connection
    return;
  }
  const uint32_t handle = awaited.front();
  awaited.pop_front();
  answered(handle, wire::statusOf(message.header));
  if (state == State::kRegistering && awaited.empty()) {
    registered();
  }
}

// Every add of the new connection is answered: the registry is back.
void HostRegistryLink::registered() {
  state = State::kConnected;
  HostEvent event;
  event.kind = HostEvent::Kind::kRegistryBack;
  event.count = registeredAgain;
  host.report(event);
}

void HostRegistryLink::answered(uint32_t handle, status_t status) {
  if (status != kOk) {
    nameLost(handle, status);
    return;
  }
  if (state == State::kRegistering) {
    ++registeredAgain;
  }
  if (lost.erase(handle) == 0) {
    return;
  }
  const auto object = host.objects.find(handle);
  if (object != host.objects.end()) {
    addLocalName(host.nameOf(handle), object->second);
  }
  HostEvent event;
  event.kind = HostEvent::Kind::kNameBack;
  event.name = host.nameOf(handle);
  host.report(event);
}

void HostRegistryLink::dropped(const RegistryMessage& message) {
  String16 name;
  // One of this host's names under its handle, or nothing to do.
  if (!wire::decodeName(message.payload, &name) || host.names.count(message.header.handle) == 0 ||
      host.nameOf(message.header.handle) != name) {
    return;
  }
  nameLost(message.header.handle, wire::statusOf(message.header), HostEvent::Kind::kNameDropped);
}

void HostRegistryLink::nameLost(uint32_t handle, status_t reason, HostEvent::Kind kind) {
  if (host.names.count(handle) == 0 || !lost.insert(handle).second) {
    return;  // not one of ours, or reported already
  }
  // A lookup from this process now finds whoever holds the name.
  removeLocalName(host.nameOf(handle));
  retryWait = kFirstReconnectWait;
  retryAt = Clock::now() + retryWait;
  HostEvent event;
  event.kind = kind;
  event.name = host.nameOf(handle);
  event.status = reason;
  host.report(event);
}

// One more try for every lost name, once the answers of the last one are in.
void HostRegistryLink::retryLost() {
  for (const uint32_t handle : lost) {
    if (!sendAdd(handle)) {
      return;
    }
  }
  retryAt = Clock::now() + retryWait;
  retryWait = std::min(retryWait * 2, kMaxReconnectWait);
}

int HostRegistryLink::millisecondsUntil(Clock::time_point when) const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// A process the host refuses holds the endpoint (a squatter that took the name while the
// registry was away, say): who it is, once, so that an administrator can find it.
void HostRegistryLink::reportUntrusted() {
  ucred holder{};
  if (untrustedReported || registryEndpointHolder(&holder) != kOk || isTrustedRegistry(holder)) {
    return;
  }
  untrustedReported = true;
  HostEvent event;
  event.kind = HostEvent::Kind::kRegistryUntrusted;
  event.status = kPermissionDenied;
  event.what = untrustedRegistryText(holder);
  host.report(event);
}

// The epoll timeout: until the next attempt to connect while the registry is away, until the
// next try for the lost names while none of their adds is awaited, else none.
int HostRegistryLink::waitTimeout() const {
  switch (state) {
    case State::kAway:
      return millisecondsUntil(reconnectAt);
    case State::kConnected:
      return !lost.empty() && awaited.empty() ? millisecondsUntil(retryAt) : -1;
    case State::kRegistering:
      return -1;
  }
  return -1;
}

// What the state of the registry connection asks before the loop waits: false when run()
// must end with kDeadObject.
bool HostRegistryLink::tendRegistry() {
  switch (state) {
    case State::kAway:
      if (Clock::now() >= reconnectAt) {
        reconnect();
      }
      return true;
    case State::kConnected:
    case State::kRegistering:
      if (host.registry.closed()) {
        if (exitOnRegistryLoss) {
          return false;
        }
        registryLost();
        return true;
      }
      if (state == State::kConnected && !lost.empty() && awaited.empty() &&
          Clock::now() >= retryAt) {
        retryLost();
      }
      return true;
  }
  return true;
}

}  // namespace vantle
