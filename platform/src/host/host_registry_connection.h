// HostRegistryConnection: a host's asynchronous link to the registry, over the connection of its
// service manager's client (client/registry_client.h). Its requests go without waiting for
// their answers, and every message the registry sends the host (the answers to those requests,
// new clients, names dropped) waits in one queue, in the order it arrived, for the host's loop
// to take front to back: an answer and a later drop of the same name are applied in that order.
// A blocking request that the host's own thread makes meanwhile (a publish, a handler's lookup)
// passes what it meets on to the same queue, in order.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "client/registry_client.h"
#include "client/registry_connection.h"
#include "vantle/status.h"
#include "wire/wire.h"

namespace vantle {

class HostRegistryConnection {
 public:
  HostRegistryConnection() = default;
  HostRegistryConnection(const HostRegistryConnection&) = delete;
  HostRegistryConnection& operator=(const HostRegistryConnection&) = delete;
  // Leaves the client as it found it.
  ~HostRegistryConnection();

  // Links the host to client's connection (a new one after a registry came back): what is still
  // queued came on the one before, and goes.
  void attach(RegistryClient* client);

  int fd() const { return connection().fd(); }
  [[nodiscard]] bool closed() const { return client_ == nullptr || connection().closed(); }
  void close();

  // Queues a request whose answer is not waited for and sends as far as the socket takes it
  // without waiting; flushQueued sends more once it has room. Its answer comes in the queue, in
  // the order of the requests. kOk, kTooBig over the request limit, or kDeadObject once the
  // registry is gone.
  [[nodiscard]] status_t send(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                              size_t length);
  [[nodiscard]] status_t flushQueued();
  [[nodiscard]] bool hasQueued() const { return !closed() && connection().queuedBytes() > 0; }

  // Reads what has arrived, without waiting, into the queue. kOk, or kDeadObject once the
  // registry is gone or has broken the protocol.
  [[nodiscard]] status_t receiveAvailable();
  // Takes the oldest message in the queue; false when there is none.
  [[nodiscard]] bool take(RegistryMessage* out);

 private:
  // Only while attached.
  RegistryConnection& connection() const {
    assert(client_ != nullptr);
    return client_->connection();
  }

  RegistryClient* client_ = nullptr;  // the service manager's, which owns it
  std::deque<RegistryMessage> messages_;
};

}  // namespace vantle
