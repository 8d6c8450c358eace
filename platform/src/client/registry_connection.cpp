// The registry connection's reader and writer. Each message from the registry is checked at its
// header against the table of kinds (wire.h) before its payload is taken, and a message that
// carries a descriptor gets the one that came with its first byte (message_reader.h). What the
// payloads hold is for the service manager and the host to decode (message_payloads.h).
#include "client/registry_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "wire/descriptor_closer.h"
#include "wire/socket_io.h"

namespace vantle {
namespace {

// The largest message the registry sends: a full list-part.
constexpr size_t kBufferSize = wire::kHeaderSize + wire::kMaxListPartPayload;

// The messages the registry sends a host at any moment, not as answers.
bool isForHost(const wire::Header& header) {
  return header.is(wire::Kind::kNewClient) || header.is(wire::Kind::kNameDropped);
}

}  // namespace

status_t connectToTrustedRegistry(UniqueFd* out, bool wait, Deadline* deadline) {
  UniqueFd socket;
  const status_t status = connectToRegistry(&socket, !wait, deadline);
  if (status != kOk) {
    return status;
  }
  if (!wait && setNonBlocking(socket.get(), false) != kOk) {
    return -errno;
  }
  ucred peer{};
  if (!peerCredentials(socket.get(), &peer)) {
    return -errno;
  }
  if (!isTrustedRegistry(peer)) {
    return kPermissionDenied;
  }
  *out = std::move(socket);
  return kOk;
}

bool isTrustedRegistry(const ucred& peer) { return peer.uid == 0 || peer.uid == ::geteuid(); }

status_t registryEndpointHolder(ucred* out) {
  UniqueFd socket;
  if (const status_t status = connectToRegistry(&socket, true); status != kOk) {
    return status;
  }
  return peerCredentials(socket.get(), out) ? kOk : -errno;
}

std::string untrustedRegistryText(const ucred& peer) {
  std::string text = "the registry endpoint is held by uid " + std::to_string(peer.uid);
  if (peer.pid > 0) {
    text += " (pid " + std::to_string(peer.pid) + ")";
  }
  return text + ", which is not trusted";
}

RegistryConnection::RegistryConnection(UniqueFd socket)
    : socket_(std::move(socket)), reader_(wire::End::kRegistryConnection, kBufferSize, true) {
  if (socket_ && setWaitSlice(socket_.get()) != kOk) {
    socket_.reset();
  }
}

void RegistryConnection::close(status_t status) {
  closeConnection(std::move(socket_), reader_.sender());
  closedStatus_ = status;
  reader_.clear();
  writer_.clear();
  awaited_ = 0;
}

status_t RegistryConnection::fill(Deadline* deadline, bool* drained) {
  for (;;) {
    MessageReader::Received received;
    const int flags = deadline != nullptr ? deadline->socketFlags() : MSG_DONTWAIT;
    if (reader_.receive(socket_.get(), flags, &received) != kOk) {
      close();
      return kDeadObject;
    }
    if (deadline == nullptr || received.bytes > 0) {
      *drained = received.drained;
      return kOk;
    }
    // The socket's own timeout ended the receive (or too little time was left to block): the
    // deadline bounds the rest of the wait.
    if (const status_t status = awaitSocket(socket_.get(), POLLIN, deadline); status != kOk) {
      close(status == kTimedOut ? kTimedOut : kDeadObject);
      return closedStatus_;
    }
  }
}

status_t RegistryConnection::flushWriter(Deadline* deadline) {
  for (;;) {
    // A blocking send that the socket's own timeout ended leaves the rest queued.
    if (writer_.flush(socket_.get()) != kOk) {
      close();
      return kDeadObject;
    }
    if (writer_.queuedBytes() == 0) {
      return kOk;
    }
    if (const status_t status = awaitSocket(socket_.get(), POLLOUT, deadline); status != kOk) {
      close(status == kTimedOut ? kTimedOut : kDeadObject);
      return closedStatus_;
    }
  }
}

status_t RegistryConnection::parse(RegistryMessage* out, bool* complete) {
  Frame frame;
  const status_t status = reader_.next(&frame, complete);
  if (status != kOk) {
    close();
    return status;
  }
  if (!*complete) {
    return kOk;
  }
  out->header = frame.header;
  out->payload.assign(frame.payload, frame.payload + frame.header.length);
  out->fd = std::move(frame.fd);
  return kOk;
}

status_t RegistryConnection::request(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                                     size_t length, wire::Kind expectedKind, RegistryMessage* reply,
                                     Deadline* deadline, uint32_t flags) {
  if (closed()) {
    return closedStatus_;
  }
  if (length > wire::kMaxRegistryRequestPayload) {
    return kTooBig;
  }
  // The answers to the last request have all been taken: a buffer that a large one grew goes.
  reader_.trim();
  writer_.queue(wire::header(kind, handle, 0, flags, static_cast<uint32_t>(length)), payload);
  if (const status_t status = flushWriter(deadline); status != kOk) {
    return status;
  }
  return receiveReply(expectedKind, reply, deadline);
}

status_t RegistryConnection::receiveReply(wire::Kind expectedKind, RegistryMessage* reply,
                                          Deadline* deadline) {
  RegistryMessage message;
  for (;;) {
    bool got = false;
    const status_t status = nextOtherThanNewClient(deadline, &message, &got);
    if (status != kOk) {
      return status;
    }
    // The answers to requests sent without waiting come first, as they were sent first.
    if (awaited_ == 0) {
      break;
    }
    --awaited_;
    answers_.push_back(std::move(message));
  }
  if (!message.header.is(expectedKind)) {
    close();
    return kBadValue;
  }
  *reply = std::move(message);
  queueBufferedNewClients();
  return kOk;
}

status_t RegistryConnection::nextOtherThanNewClient(Deadline* deadline, RegistryMessage* out,
                                                    bool* got) {
  bool drained = false;
  for (;;) {
    if (closed()) {
      return closedStatus_;
    }
    RegistryMessage message;
    bool complete = false;
    if (parse(&message, &complete) != kOk) {
      return kBadValue;
    }
    if (complete) {
      if (!isForHost(message.header)) {
        *out = std::move(message);
        *got = true;
        return kOk;
      }
      keepForHost(std::move(message));
      continue;
    }
    // Without waiting, a receive that emptied the socket is all there is for now.
    if (deadline == nullptr && drained) {
      return kOk;
    }
    // A registry that trickles its answer cannot stretch the wait past the deadline either.
    if (deadline != nullptr && deadline->passed()) {
      close(kTimedOut);
      return kTimedOut;
    }
    const status_t status = fill(deadline, &drained);
    if (status != kOk) {
      return status;
    }
  }
}

void RegistryConnection::queueBufferedNewClients() {
  wire::Header header;
  while (reader_.peekHeader(&header)) {
    if (!isForHost(header)) {
      return;  // out of turn; whoever reads next deals with it
    }
    RegistryMessage message;
    bool complete = false;
    if (parse(&message, &complete) != kOk) {
      return;
    }
    if (!complete) {
      return;  // its remaining bytes wake the host's loop
    }
    keepForHost(std::move(message));
  }
}

void RegistryConnection::keepForHost(RegistryMessage message) {
  if (message.header.is(wire::Kind::kNameDropped)) {
    droppedNames_.push_back(std::move(message));
  } else {
    newClients_.push_back(std::move(message));
  }
}

bool RegistryConnection::takeDroppedName(RegistryMessage* out) {
  if (droppedNames_.empty()) {
    return false;
  }
  *out = std::move(droppedNames_.front());
  droppedNames_.pop_front();
  return true;
}

status_t RegistryConnection::receiveAvailable() {
  for (;;) {
    RegistryMessage message;
    bool got = false;
    if (nextOtherThanNewClient(nullptr, &message, &got) != kOk) {
      return kDeadObject;
    }
    if (!got) {
      return kOk;
    }
    // Anything but a new-client or an answer to a request sent without waiting is out of turn.
    if (awaited_ == 0) {
      close();
      return kDeadObject;
    }
    --awaited_;
    answers_.push_back(std::move(message));
  }
}

status_t RegistryConnection::send(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                                  size_t length) {
  if (closed()) {
    return kDeadObject;
  }
  if (length > wire::kMaxRegistryRequestPayload) {
    return kTooBig;
  }
  writer_.queue(wire::header(kind, handle, 0, 0, static_cast<uint32_t>(length)), payload);
  ++awaited_;
  return flushQueued();
}

status_t RegistryConnection::flushQueued() {
  if (closed()) {
    return kDeadObject;
  }
  // The socket blocks for the synchronous requests; for these sends it may not, for a moment.
  // It is this process's own description, shared with nobody.
  if (setNonBlocking(socket_.get(), true) != kOk) {
    close();
    return kDeadObject;
  }
  const status_t sent = writer_.flush(socket_.get());
  if (setNonBlocking(socket_.get(), false) != kOk || sent != kOk) {
    close();
    return kDeadObject;
  }
  return kOk;
}

bool RegistryConnection::takeAnswer(RegistryMessage* out) {
  if (answers_.empty()) {
    return false;
  }
  *out = std::move(answers_.front());
  answers_.pop_front();
  return true;
}

bool RegistryConnection::takeNewClient(RegistryMessage* out) {
  if (newClients_.empty()) {
    return false;
  }
  *out = std::move(newClients_.front());
  newClients_.pop_front();
  return true;
}

}  // namespace vantle
