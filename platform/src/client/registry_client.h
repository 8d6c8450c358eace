// RegistryClient: the blocking request/reply client of the registry that the tool and service
// writers use, through their service manager. It sends one request and waits, until a deadline
// (vantle/timeouts.h), for the reply that answers it; a registry that misses a deadline is given
// up on. What else the registry sends meanwhile answers no request of this client: a host's
// messages (new clients, names dropped, the answers to its own requests) go, in the order they
// came, to the queue of the host's link when one is set (host/host_registry_connection.h), and a
// process that hosts nothing drops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "client/deadline.h"
#include "client/registry_connection.h"
#include "vantle/status.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle {

class RegistryClient {
 public:
  explicit RegistryClient(UniqueFd socket) : connection_(std::move(socket)) {}

  RegistryConnection& connection() { return connection_; }
  [[nodiscard]] bool closed() const { return connection_.closed(); }

  // Where the messages that answer no request of this client go, in arrival order; null (the
  // default) drops them, and a reply to a request of another is then a protocol fault.
  void setHostQueue(std::deque<RegistryMessage>* queue) { hostQueue_ = queue; }

  // Sends one request and waits for its reply until the deadline: kTimedOut when it passes
  // first, which closes the connection. flags go in the request's header. A reply of another
  // kind than expectedKind is a protocol fault: the connection is closed (kBadValue).
  [[nodiscard]] status_t request(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                                 size_t length, wire::Kind expectedKind, RegistryMessage* reply,
                                 Deadline* deadline, uint32_t flags = 0);
  // Waits for the next reply to the last request (the further parts of a listing).
  [[nodiscard]] status_t receiveReply(wire::Kind expectedKind, RegistryMessage* reply,
                                      Deadline* deadline);

 private:
  // Sends what is queued, until the deadline.
  [[nodiscard]] status_t flush(Deadline* deadline);
  // One receive, waiting until the deadline for bytes.
  [[nodiscard]] status_t fill(Deadline* deadline);
  // Whether message answers the last request: a status-reply names the request's handle.
  [[nodiscard]] bool answersRequest(const wire::Header& header, wire::Kind expectedKind) const;
  // A message that answers no request of this client: to the host's queue, or dropped. False
  // for one that only a request of this process could have asked for, with no host to take it.
  [[nodiscard]] bool passOn(RegistryMessage message);
  // Passes on the complete messages for the host that came in the same receive as a reply: the
  // socket has nothing more to say about them, so a loop that waits for it to become readable
  // would not see them.
  void passOnBuffered();

  RegistryConnection connection_;
  std::deque<RegistryMessage>* hostQueue_ = nullptr;
  uint32_t requestHandle_ = 0;  // of the last request
};

}  // namespace vantle
