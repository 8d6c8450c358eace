// A call on a remote object: one invoke message out (after a claim, for the first call of an
// object granted on a channel made earlier), one invoke-reply back (docs/wire-format.md), framed
// and checked by the same functions the host uses (message_payloads.h).
//
// The header and the request leave together in one sendmsg. The reply is received with a
// scattered read into the header and the reply parcel's own buffer, so that a small reply takes
// one receive and a large one is never copied after it lands. Objects of one host share its
// channel; the handle in each message says which object a call is for.
#include "client/remote_object.h"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <utility>

#include "wire/descriptor_closer.h"
#include "wire/message_payloads.h"
#include "wire/socket_io.h"
#include "wire/wire.h"

namespace vantle {
namespace {

// Room offered to the first receive of a reply; most replies fit in it whole.
constexpr size_t kFirstReceiveRoom = 4096;

}  // namespace

Channel::Channel(UniqueFd socket) : socket_(std::move(socket)) {
  if (socket_ && setWaitSlice(socket_.get()) != kOk) {
    socket_.reset();
  }
  // A host sends replies, never descriptors.
  if (socket_) {
    static_cast<void>(refuseDescriptors(socket_.get()));
  }
}

bool Channel::dead() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return !socket_;
}

bool Channel::givenUp() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return !socket_ && closedStatus_ == kTimedOut;
}

Channel::~Channel() { closeConnection(std::move(socket_), {}); }

void Channel::close(status_t status) {
  // What the host left unread in the socket may hold descriptors.
  closeConnection(std::move(socket_), {});
  closedStatus_ = status;
}

status_t Channel::invoke(uint32_t handle, uint32_t code, const Parcel& request, Parcel* reply,
                         uint32_t flags, Claim* claim, Timeout timeout) {
  // Counted from the call's start: time spent waiting for another thread's call is part of it.
  Deadline deadline(timeout);
  Parcel scratch;
  if (reply == nullptr) {
    reply = &scratch;
  }
  reply->clear();
  const std::lock_guard<std::mutex> hold(mutex_);
  if (!socket_) {
    return closedStatus_;
  }
  const size_t size = request.dataSize();
  const status_t fits = wire::checkParcelPayload(size);
  if (fits != kOk) {
    return fits;  // nothing is sent
  }

  uint8_t encoded[wire::kHeaderSize];
  wire::encodeHeader(wire::invokeHeader(handle, code, flags, size), encoded);
  // The claim, when one is due: header and tag, in front of the call.
  uint8_t claimHeader[wire::kHeaderSize];
  wire::FixedPayload<wire::kClaimPayloadSize> claimTag;
  iovec iov[4];
  size_t count = 0;
  if (claim != nullptr && claim->pending.exchange(false)) {
    claimTag = wire::encodeClaim(claim->tag);
    wire::encodeHeader(wire::header(wire::Kind::kClaim, handle, 0, 0, claimTag.size), claimHeader);
    iov[count++] = {claimHeader, sizeof claimHeader};
    iov[count++] = {claimTag.bytes.data(), claimTag.size};
  }
  iov[count++] = {encoded, sizeof encoded};
  if (size > 0) {
    iov[count++] = {const_cast<uint8_t*>(request.data()), size};
  }
  if (const status_t status = sendAll(socket_.get(), iov, count, -1, &deadline); status != kOk) {
    close(unanswered(status));
    return closedStatus_;
  }
  status_t hostStatus = kOk;
  // Whatever ends the wait without a whole reply closes the channel: a reply that came late, or
  // the rest of one cut short, could otherwise be read as the answer to the next call.
  const status_t status = receiveReply(handle, reply, &hostStatus, &deadline);
  if (status != kOk) {
    close(unanswered(status));
    reply->clear();
    return status;
  }
  return hostStatus;
}

status_t Channel::receiveReply(uint32_t handle, Parcel* reply, status_t* hostStatus,
                               Deadline* deadline) {
  std::vector<uint8_t>& bytes = reply->mutableBytes();
  bytes.resize(kFirstReceiveRoom);
  uint8_t encoded[wire::kHeaderSize];
  size_t received = 0;  // header and payload bytes so far
  while (received < wire::kHeaderSize) {
    const iovec iov[2] = {{encoded + received, wire::kHeaderSize - received},
                          {bytes.data(), bytes.size()}};
    // Descriptors have no place on a channel: they go to the closer as they come. The socket's
    // own timeout ends a receive that waits long; the deadline then bounds the rest of the wait.
    const ssize_t n = receiveMessage(socket_.get(), iov, 2, nullptr, deadline->socketFlags());
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      if (const status_t status = awaitSocket(socket_.get(), POLLIN, deadline); status != kOk) {
        return status;
      }
      continue;
    }
    if (n <= 0) {
      return kDeadObject;
    }
    const auto got = static_cast<size_t>(n);
    // The first vector fills before the second gets a byte.
    if (received + got > wire::kHeaderSize) {
      const size_t payloadBytes = received + got - wire::kHeaderSize;
      received = wire::kHeaderSize + payloadBytes;
      break;
    }
    received += got;
    if (deadline->passed()) {
      return kTimedOut;
    }
  }
  // A host may not send more than it announced: one call is outstanding, so extra bytes can
  // only be garbage.
  const wire::Header header = wire::decodeHeader(encoded);
  const size_t payloadReceived = received - wire::kHeaderSize;
  status_t replyStatus = kOk;
  if (!wire::decodeInvokeReply(header, handle, &replyStatus) || payloadReceived > header.length) {
    return kBadValue;
  }
  bytes.resize(header.length);
  if (payloadReceived < header.length) {
    const status_t status = receiveExact(socket_.get(), bytes.data() + payloadReceived,
                                         header.length - payloadReceived, nullptr, deadline);
    if (status != kOk) {
      return unanswered(status);
    }
  }
  *hostStatus = replyStatus;
  return kOk;
}

RemoteObject::RemoteObject(UniqueFd socket, uint32_t handle, Timeout callTimeout)
    : channel_(sp<Channel>::make(std::move(socket))), handle_(handle), callTimeout_(callTimeout) {}

RemoteObject::RemoteObject(sp<Channel> channel, uint32_t handle, uint64_t tag, Timeout callTimeout)
    : channel_(std::move(channel)), handle_(handle), callTimeout_(callTimeout) {
  claim_.tag = tag;
  claim_.pending = true;
}

RemoteObject::RemoteObject(sp<Channel> channel, uint32_t handle, Timeout callTimeout)
    : channel_(std::move(channel)), handle_(handle), callTimeout_(callTimeout) {}

status_t RemoteObject::invoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) {
  return channel_->invoke(handle_, code, request, reply, flags, &claim_, callTimeout_);
}

status_t RemoteObject::invoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags,
                              Timeout timeout) {
  return channel_->invoke(handle_, code, request, reply, flags, &claim_, timeout);
}

}  // namespace vantle
