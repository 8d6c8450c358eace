// The registry connection's reader and writer. Each message from the registry is checked at its
// header against the table of kinds (wire.h) before its payload is taken, and a message that
// carries a descriptor gets the one that came with its first byte (message_reader.h). What the
// payloads hold is for the service manager and the host to decode (message_payloads.h).
#include "registry_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "socket_io.h"

namespace vantle {
namespace {

// The largest message the registry sends: a full list-part.
constexpr size_t kBufferSize = wire::kHeaderSize + wire::kMaxListPartPayload;

// The messages the registry sends a host at any moment, not as answers.
bool isForHost(const wire::Header& header) {
  return header.is(wire::Kind::kNewClient) || header.is(wire::Kind::kNameDropped);
}

}  // namespace

status_t connectToTrustedRegistry(UniqueFd* out, bool wait) {
  UniqueFd socket;
  const status_t status = connectToRegistry(&socket, !wait);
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
    : socket_(std::move(socket)), reader_(wire::End::kRegistryConnection, kBufferSize, true) {}

void RegistryConnection::close() {
  socket_.reset();
  reader_.clear();
  writer_.clear();
  awaited_ = 0;
}

status_t RegistryConnection::fill(bool wait, bool* drained) {
  MessageReader::Received received;
  const status_t status = reader_.receive(socket_.get(), wait ? 0 : MSG_DONTWAIT, &received);
  // A blocking receive that brings nothing timed out: the registry is not answering.
  if (status != kOk || (wait && received.bytes == 0)) {
    close();
    return kDeadObject;
  }
  *drained = received.drained;
  return kOk;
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
                                     uint32_t flags) {
  if (closed()) {
    return kDeadObject;
  }
  if (length > wire::kMaxRegistryRequestPayload) {
    return kTooBig;
  }
  // The answers to the last request have all been taken: a buffer that a large one grew goes.
  reader_.trim();
  writer_.queue(wire::header(kind, handle, 0, flags, static_cast<uint32_t>(length)), payload);
  // A blocking socket takes it all, unless the registry stopped reading long enough to time out.
  if (writer_.flush(socket_.get()) != kOk || writer_.queuedBytes() != 0) {
    close();
    return kDeadObject;
  }
  return receiveReply(expectedKind, reply);
}

status_t RegistryConnection::receiveReply(wire::Kind expectedKind, RegistryMessage* reply) {
  RegistryMessage message;
  for (;;) {
    bool got = false;
    const status_t status = nextOtherThanNewClient(true, &message, &got);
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

status_t RegistryConnection::nextOtherThanNewClient(bool wait, RegistryMessage* out, bool* got) {
  bool drained = false;
  for (;;) {
    if (closed()) {
      return kDeadObject;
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
    if (!wait && drained) {
      return kOk;
    }
    const status_t status = fill(wait, &drained);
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
    if (nextOtherThanNewClient(false, &message, &got) != kOk) {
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
