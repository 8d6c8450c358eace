// The blocking registry client (registry_client.h): one request at a time, each reply awaited
// under its deadline, everything else the registry sends passed on in the order it came.
#include "client/registry_client.h"

#include <poll.h>

#include <cassert>
#include <utility>

#include "wire/socket_io.h"

namespace vantle {

status_t RegistryClient::request(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                                 size_t length, wire::Kind expectedKind, RegistryMessage* reply,
                                 Deadline* deadline, uint32_t flags) {
  if (closed()) {
    return connection_.closedStatus();
  }
  // The replies to the last request have all been taken: a buffer that a large one grew goes.
  connection_.trim();
  if (const status_t queued = connection_.queue(kind, handle, payload, length, flags);
      queued != kOk) {
    return queued;
  }
  requestHandle_ = handle;
  if (const status_t status = flush(deadline); status != kOk) {
    return status;
  }
  return receiveReply(expectedKind, reply, deadline);
}

status_t RegistryClient::receiveReply(wire::Kind expectedKind, RegistryMessage* reply,
                                      Deadline* deadline) {
  assert(deadline != nullptr);
  for (;;) {
    if (closed()) {
      return connection_.closedStatus();
    }
    RegistryMessage message;
    bool complete = false;
    if (connection_.next(&message, &complete) != kOk) {
      return kBadValue;
    }
    if (!complete) {
      // A registry that trickles its answer cannot stretch the wait past the deadline either.
      if (deadline->passed()) {
        connection_.close(kTimedOut);
        return kTimedOut;
      }
      if (const status_t status = fill(deadline); status != kOk) {
        return status;
      }
      continue;
    }
    if (answersRequest(message.header, expectedKind)) {
      *reply = std::move(message);
      passOnBuffered();
      return kOk;
    }
    if (!passOn(std::move(message))) {
      connection_.close();
      return kBadValue;
    }
  }
}

status_t RegistryClient::flush(Deadline* deadline) {
  for (;;) {
    // A blocking send that the socket's own timeout ended leaves the rest queued.
    if (const status_t status = connection_.flush(0); status != kOk) {
      return status;
    }
    if (connection_.queuedBytes() == 0) {
      return kOk;
    }
    if (const status_t status = awaitSocket(connection_.fd(), POLLOUT, deadline); status != kOk) {
      connection_.close(unanswered(status));
      return connection_.closedStatus();
    }
  }
}

status_t RegistryClient::fill(Deadline* deadline) {
  for (;;) {
    MessageReader::Received received;
    if (const status_t status = connection_.receive(deadline->socketFlags(), &received);
        status != kOk) {
      return status;
    }
    if (received.bytes > 0) {
      return kOk;
    }
    // The socket's own timeout ended the receive (or too little time was left to block): the
    // deadline bounds the rest of the wait.
    if (const status_t status = awaitSocket(connection_.fd(), POLLIN, deadline); status != kOk) {
      connection_.close(unanswered(status));
      return connection_.closedStatus();
    }
  }
}

bool RegistryClient::answersRequest(const wire::Header& header, wire::Kind expectedKind) const {
  return header.is(expectedKind) &&
         (!header.is(wire::Kind::kStatusReply) || header.handle == requestHandle_);
}

bool RegistryClient::passOn(RegistryMessage message) {
  const bool forHost = isUnasked(message.header) || message.header.is(wire::Kind::kStatusReply);
  if (hostQueue_ != nullptr && forHost) {
    hostQueue_->push_back(std::move(message));
    return true;
  }
  // Nobody here serves what a new client or a dropped name is about.
  return isUnasked(message.header);
}

void RegistryClient::passOnBuffered() {
  wire::Header header;
  while (connection_.peekHeader(&header) && isUnasked(header)) {
    RegistryMessage message;
    bool complete = false;
    if (connection_.next(&message, &complete) != kOk || !complete) {
      return;  // a fault closed the connection, or the rest of the message wakes the host's loop
    }
    static_cast<void>(passOn(std::move(message)));
  }
}

}  // namespace vantle
