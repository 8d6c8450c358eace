// The service manager's client: list, lookup, add and remove as synchronous requests on the
// process's own registry connection, each under its deadline (docs/wire-format.md has the
// messages; message_payloads.h their payloads).
#include "vantle/service_manager.h"

#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <utility>
#include <vector>

#include "client/busy_host.h"
#include "client/deadline.h"
#include "client/registry_client.h"
#include "client/remote_object.h"
#include "client/service_manager_state.h"
#include "host/local_names.h"
#include "wire/message_payloads.h"
#include "wire/socket_io.h"
#include "wire/wire.h"

namespace vantle {
namespace {

// A lookup the registry answered with a failure code. kDeadObject and kTimedOut stay reserved
// for a registry that cannot be asked, so a code of those values is passed on as a bad answer.
[[nodiscard]] status_t registryRefusal(status_t code) {
  return code == kDeadObject || code == kTimedOut ? kBadValue : code;
}

// The one body of a request that names a name and is answered with a status (add, remove).
[[nodiscard]] status_t nameRequest(ServiceManager::State& state, wire::Kind kind, uint32_t handle,
                                   const String16& name) {
  // A name too long for one request is no valid name: the registry's own answer.
  if (name.size() > wire::kMaxRequestNameUnits) {
    return kBadValue;
  }
  const Parcel payload = wire::encodeName(name);
  RegistryMessage reply;
  Deadline deadline(state.registryTimeout);
  const status_t status = state.registry->request(kind, handle, payload.data(), payload.dataSize(),
                                                  wire::Kind::kStatusReply, &reply, &deadline);
  if (status != kOk) {
    return unanswered(status);
  }
  return wire::statusOf(reply.header);
}

}  // namespace

ServiceManager::ServiceManager(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServiceManager::~ServiceManager() = default;

void ServiceManager::setTimeout(Timeout timeout) { state_->registryTimeout = timeout; }

void ServiceManager::setCallTimeout(Timeout timeout) { state_->callTimeout = timeout; }

status_t ServiceManager::listNames(Vector<String16>* out) {
  Vector<String16>& names = *out;
  names = Vector<String16>();
  // One deadline for the whole listing, however many parts it comes in.
  Deadline deadline(state_->registryTimeout);
  RegistryMessage part;
  status_t status = state_->registry->request(wire::Kind::kList, wire::kRegistryHandle, nullptr, 0,
                                              wire::Kind::kListPart, &part, &deadline);
  for (;;) {
    if (status != kOk) {
      return unanswered(status);
    }
    std::vector<String16> listed;
    if (!wire::decodeListPart(part.payload, &listed)) {
      return kDeadObject;
    }
    for (String16& name : listed) {
      names.add(std::move(name));
    }
    if ((part.header.flags & wire::kListPartMore) == 0) {
      return kOk;
    }
    status = state_->registry->receiveReply(wire::Kind::kListPart, &part, &deadline);
  }
}

Vector<String16> ServiceManager::listNames() {
  Vector<String16> names;
  if (listNames(&names) != kOk) {
    return {};
  }
  return names;
}

status_t ServiceManager::lookup(const String16& name, sp<IBinder>* out) {
  *out = nullptr;
  // No registered name is this long, and its lookup would break the request limit.
  if (name.size() > wire::kMaxRequestNameUnits) {
    return kNameNotFound;
  }
  // An object of this very process is called directly, never through a channel to itself.
  if (sp<LocalObject> local = findLocalName(name)) {
    *out = std::move(local);
    return kOk;
  }
  const Parcel payload = wire::encodeName(name);
  uint32_t flags = 0;
  Deadline deadline(state_->registryTimeout);
  // At most twice: a reply that points at a connection this side does not hold is asked again,
  // for a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RegistryMessage reply;
    const status_t status = state_->registry->request(
        wire::Kind::kLookup, wire::kRegistryHandle, payload.data(), payload.dataSize(),
        wire::Kind::kLookupReply, &reply, &deadline, flags);
    if (status != kOk) {
      return unanswered(status);
    }
    if (const status_t refused = registryRefusal(wire::statusOf(reply.header)); refused != kOk) {
      // The name is registered, but its host cannot be handed this client now: a reference
      // that says so when called, never the null of a name that is not registered.
      if (refused == kTryAgain) {
        *out = sp<BusyHostReference>::make();
        return kOk;
      }
      return refused;
    }
    // A reply without the channel's number names none: its channel serves this object only.
    wire::LookupFound found;
    static_cast<void>(wire::decodeLookupFound(reply.payload, &found));
    const uint32_t channel = found.channel;
    const uint64_t tag = found.tag;
    if ((reply.header.flags & wire::kLookupSharedChannel) == 0) {
      if (!reply.fd) {
        return kBadValue;
      }
      // The call path blocks on this socket, whatever mode the registry made it in.
      if (setNonBlocking(reply.fd.get(), false) != kOk) {
        return kBadValue;
      }
      sp<Channel> opened = sp<Channel>::make(std::move(reply.fd));
      if (channel != wire::kNoChannel) {
        state_->keepChannel(channel, opened);
      }
      *out = sp<RemoteObject>::make(std::move(opened), reply.header.handle, state_->callTimeout);
      return kOk;
    }
    const auto known = state_->channels.find(channel);
    if (known != state_->channels.end()) {
      sp<Channel> held = known->second;
      // A connection that broke (its host is gone, or broke the protocol) gives an object as
      // dead as itself, and is forgotten: the next lookup that names it asks for a new one. One
      // whose host missed a deadline is kept: that host is given up on, and a new connection
      // would only wait out another deadline.
      if (held->dead() && !held->givenUp()) {
        state_->channels.erase(known);
      }
      *out = sp<RemoteObject>::make(std::move(held), reply.header.handle, tag, state_->callTimeout);
      return kOk;
    }
    // A channel this side never got: ask again, for a new connection.
    flags = wire::kLookupNewChannel;
  }
  return kBadValue;
}

sp<IBinder> ServiceManager::lookup(const String16& name) {
  sp<IBinder> object;
  static_cast<void>(lookup(name, &object));
  return object;
}

void ServiceManager::State::keepChannel(uint32_t channel, const sp<Channel>& opened) {
  // A new connection to a host usually replaces one that died with its host: dead ones go now,
  // so that a long-lived client does not collect them.
  for (auto it = channels.begin(); it != channels.end();) {
    const bool broken = it->second->dead() && !it->second->givenUp();
    it = broken ? channels.erase(it) : std::next(it);
  }
  channels[channel] = opened;
}

void ServiceManager::State::replaceRegistry(std::unique_ptr<RegistryClient> connection) {
  registry = std::move(connection);
  // Channel numbers belong to the registry that gave them: a new one numbers from 1 again.
  channels.clear();
}

status_t ServiceManager::addService(const String16& name, uint32_t handle) {
  if (handle == wire::kRegistryHandle) {
    return kBadValue;
  }
  return nameRequest(*state_, wire::Kind::kAdd, handle, name);
}

status_t ServiceManager::removeService(const String16& name) {
  return nameRequest(*state_, wire::Kind::kRemove, wire::kRegistryHandle, name);
}

sp<ServiceManager> defaultServiceManager() {
  UniqueFd socket;
  Deadline deadline(kDefaultTimeout);
  if (connectToTrustedRegistry(&socket, true, &deadline) != kOk) {
    return nullptr;
  }
  return makeServiceManager(std::make_unique<RegistryClient>(std::move(socket)));
}

}  // namespace vantle
