// The host's asynchronous registry link (host_registry_connection.h). Nothing here waits: the
// connection's socket stays as its client made it, and every receive and send of the link asks
// the kernel not to wait, for that call only.
#include "host/host_registry_connection.h"

#include <sys/socket.h>

#include <utility>

namespace vantle {

HostRegistryConnection::~HostRegistryConnection() {
  if (client_ != nullptr) {
    client_->setHostQueue(nullptr);
  }
}

void HostRegistryConnection::attach(RegistryClient* client) {
  client_ = client;
  messages_.clear();
  if (client_ != nullptr) {
    client_->setHostQueue(&messages_);
  }
}

void HostRegistryConnection::close() {
  if (client_ != nullptr) {
    connection().close();
  }
}

status_t HostRegistryConnection::send(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                                      size_t length) {
  if (closed()) {
    return kDeadObject;
  }
  if (const status_t queued = connection().queue(kind, handle, payload, length); queued != kOk) {
    return queued;
  }
  return flushQueued();
}

status_t HostRegistryConnection::flushQueued() {
  if (closed()) {
    return kDeadObject;
  }
  return connection().flush(MSG_DONTWAIT) == kOk ? kOk : kDeadObject;
}

status_t HostRegistryConnection::receiveAvailable() {
  bool drained = false;
  for (;;) {
    if (closed()) {
      return kDeadObject;
    }
    RegistryMessage message;
    bool complete = false;
    if (connection().next(&message, &complete) != kOk) {
      return kDeadObject;
    }
    if (complete) {
      messages_.push_back(std::move(message));
      continue;
    }
    // A receive that emptied the socket is all there is for now.
    if (drained) {
      return kOk;
    }
    MessageReader::Received received;
    if (connection().receive(MSG_DONTWAIT, &received) != kOk) {
      return kDeadObject;
    }
    drained = received.drained;
  }
}

bool HostRegistryConnection::take(RegistryMessage* out) {
  if (messages_.empty()) {
    return false;
  }
  *out = std::move(messages_.front());
  messages_.pop_front();
  return true;
}

}  // namespace vantle
