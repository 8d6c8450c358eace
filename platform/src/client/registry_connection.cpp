// The registry connection's endpoint checks, reader and writer. Each message from the registry is
// checked at its header against the table of kinds (wire.h) before its payload is taken, and a
// message that carries a descriptor gets the one that came with its first byte
// (message_reader.h). What the payloads hold is for the service manager and the host to decode
// (message_payloads.h).
#include "client/registry_connection.h"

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

bool isUnasked(const wire::Header& header) {
  return header.is(wire::Kind::kNewClient) || header.is(wire::Kind::kNameDropped);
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
}

status_t RegistryConnection::receive(int flags, MessageReader::Received* out) {
  if (closed()) {
    return closedStatus_;
  }
  if (reader_.receive(socket_.get(), flags, out) != kOk) {
    close();
    return kDeadObject;
  }
  return kOk;
}

status_t RegistryConnection::next(RegistryMessage* out, bool* complete) {
  *complete = false;
  if (closed()) {
    return closedStatus_;
  }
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

status_t RegistryConnection::queue(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                                   size_t length, uint32_t flags) {
  if (length > wire::kMaxRegistryRequestPayload) {
    return kTooBig;
  }
  writer_.queue(wire::header(kind, handle, 0, flags, static_cast<uint32_t>(length)), payload);
  return kOk;
}

status_t RegistryConnection::flush(int flags) {
  if (closed()) {
    return closedStatus_;
  }
  if (writer_.flush(socket_.get(), flags) != kOk) {
    close();
    return kDeadObject;
  }
  return kOk;
}

}  // namespace vantle
