// The registry connection's reader and writer. Messages from the registry are one of
//
//   list-part     payload int32 count, then count strings; flags bit 0: more parts follow
//   lookup-reply  code 0: payload uint32 channel, uint64 tag (or none); flags bit 0 clear: one
//                 descriptor attached, a new connection; set: the object is on a connection
//                 already held. Code -2: not registered, no payload
//   status-reply  no payload; code the status
//   new-client    payload uint32 uid, uint32 gid, int32 pid, then the connection's 16-byte tag
//                 key (which may be missing); one descriptor attached
//
// Each is checked at its header (kind, length) before its payload is taken. A descriptor rides on
// the first byte of its message, so by the time a message is complete in the buffer its
// descriptor has arrived, in the receive that brought the message's first byte (a receive never
// goes past the bytes that came with descriptors). A descriptor that the kernel could not hand
// over (this process was out of descriptors, or the control data was cut off) leaves its message
// without one, never with the next message's. When the buffer runs empty, every descriptor still
// held belonged to no message and is closed.
#include "registry_connection.h"

#include <sys/uio.h>

#include <cstring>
#include <utility>

#include "socket_io.h"

namespace vantle {
namespace {

// The largest message the registry sends: a full list-part.
constexpr size_t kBufferSize = wire::kHeaderSize + wire::kMaxListPartPayload;

bool isFromRegistry(uint32_t kind) {
  switch (static_cast<wire::Kind>(kind)) {
    case wire::Kind::kListPart:
    case wire::Kind::kLookupReply:
    case wire::Kind::kStatusReply:
    case wire::Kind::kNewClient:
      return true;
    default:
      return false;
  }
}

// The messages the registry sends a host at any moment, not as answers.
bool isForHost(uint32_t kind) { return kind == static_cast<uint32_t>(wire::Kind::kNewClient); }

}  // namespace

RegistryConnection::RegistryConnection(UniqueFd socket) : socket_(std::move(socket)) {}

void RegistryConnection::close() {
  socket_.reset();
  fds_.clear();
  in_.clear();
  start_ = end_ = 0;
  base_ = 0;
}

status_t RegistryConnection::fill(bool wait, bool* drained) {
  if (in_.empty()) {
    in_.resize(kBufferSize);
  }
  if (start_ > 0) {
    std::memmove(in_.data(), in_.data() + start_, end_ - start_);
    base_ += start_;
    end_ -= start_;
    start_ = 0;
  }
  // parse() refuses any length that would not fit, so a partial message leaves room.
  const size_t space = in_.size() - end_;
  std::vector<UniqueFd> received;
  const ssize_t n =
      receiveMessage(socket_.get(), in_.data() + end_, space, &received, wait ? 0 : MSG_DONTWAIT);
  if (n < 0 && !wait && (n == -EAGAIN || n == -EWOULDBLOCK)) {
    *drained = true;
    return kOk;
  }
  if (n <= 0) {
    close();
    return kDeadObject;
  }
  const uint64_t from = base_ + end_;
  end_ += static_cast<size_t>(n);
  if (static_cast<size_t>(n) < space) {
    *drained = true;
  }
  for (UniqueFd& fd : received) {
    fds_.push_back(ReceivedFd{from, base_ + end_, std::move(fd)});
  }
  return kOk;
}

status_t RegistryConnection::parse(RegistryMessage* out, bool* complete) {
  *complete = false;
  const size_t available = end_ - start_;
  if (available < wire::kHeaderSize) {
    return kOk;
  }
  const wire::Header header = wire::decodeHeader(in_.data() + start_);
  if (!isFromRegistry(header.kind)) {
    return kBadValue;
  }
  const size_t limit = wire::maxPayload(header.kind, nullptr);
  if (header.length > limit || header.length % 4 != 0) {
    return kBadValue;
  }
  const auto kind = static_cast<wire::Kind>(header.kind);
  if (kind == wire::Kind::kNewClient && header.length != wire::kNewClientPayloadSize &&
      header.length != wire::kNewClientKeylessPayloadSize) {
    return kBadValue;
  }
  if (header.length > available - wire::kHeaderSize) {
    return kOk;
  }

  const bool carriesFd =
      kind == wire::Kind::kNewClient || (kind == wire::Kind::kLookupReply && header.code == 0 &&
                                         (header.flags & wire::kLookupSharedChannel) == 0);
  out->fd.reset();
  if (carriesFd) {
    // Descriptors of receives that ended before this message belonged to none; the message's
    // own came with the receive that holds its first byte, or did not come at all.
    const uint64_t at = base_ + start_;
    while (!fds_.empty() && fds_.front().to <= at) {
      fds_.pop_front();
    }
    if (!fds_.empty() && fds_.front().from <= at) {
      out->fd = std::move(fds_.front().fd);
      fds_.pop_front();
    }
  }
  out->header = header;
  const uint8_t* payload = in_.data() + start_ + wire::kHeaderSize;
  out->payload.assign(payload, payload + header.length);
  start_ += wire::kHeaderSize + header.length;
  if (start_ == end_) {
    base_ += start_;
    start_ = end_ = 0;
    fds_.clear();
  }
  *complete = true;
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
  wire::Header header;
  header.kind = static_cast<uint32_t>(kind);
  header.handle = handle;
  header.flags = flags;
  header.length = static_cast<uint32_t>(length);
  uint8_t encoded[wire::kHeaderSize];
  wire::encodeHeader(header, encoded);
  const iovec iov[2] = {{encoded, sizeof encoded}, {const_cast<uint8_t*>(payload), length}};
  if (sendAll(socket_.get(), iov, length > 0 ? 2 : 1, -1) != kOk) {
    close();
    return kDeadObject;
  }
  return receiveReply(expectedKind, reply);
}

status_t RegistryConnection::receiveReply(wire::Kind expectedKind, RegistryMessage* reply) {
  for (;;) {
    if (closed()) {
      return kDeadObject;
    }
    RegistryMessage message;
    bool complete = false;
    if (parse(&message, &complete) != kOk) {
      close();
      return kBadValue;
    }
    if (!complete) {
      bool drained = false;
      const status_t status = fill(true, &drained);
      if (status != kOk) {
        return status;
      }
      continue;
    }
    if (isForHost(message.header.kind)) {
      newClients_.push_back(std::move(message));
      continue;
    }
    if (message.header.kind != static_cast<uint32_t>(expectedKind)) {
      close();
      return kBadValue;
    }
    *reply = std::move(message);
    queueBufferedNewClients();
    return kOk;
  }
}

void RegistryConnection::queueBufferedNewClients() {
  while (end_ - start_ >= wire::kHeaderSize) {
    const wire::Header header = wire::decodeHeader(in_.data() + start_);
    if (header.kind != static_cast<uint32_t>(wire::Kind::kNewClient)) {
      return;  // out of turn; whoever reads next deals with it
    }
    RegistryMessage message;
    bool complete = false;
    if (parse(&message, &complete) != kOk) {
      close();
      return;
    }
    if (!complete) {
      return;  // its remaining bytes wake the host's loop
    }
    newClients_.push_back(std::move(message));
  }
}

status_t RegistryConnection::receiveAvailable() {
  bool drained = false;
  for (;;) {
    if (closed()) {
      return kDeadObject;
    }
    RegistryMessage message;
    bool complete = false;
    if (parse(&message, &complete) != kOk) {
      close();
      return kDeadObject;
    }
    if (complete) {
      // Nothing was asked, so anything but a new-client is out of turn.
      if (!isForHost(message.header.kind)) {
        close();
        return kDeadObject;
      }
      newClients_.push_back(std::move(message));
      continue;
    }
    if (drained) {
      return kOk;
    }
    const status_t status = fill(false, &drained);
    if (status != kOk) {
      return status;
    }
  }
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
