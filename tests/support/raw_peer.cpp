// The raw test peer: one send loop and one receive loop for every test that speaks the wire
// format itself.
#include "raw_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "control_message.h"
#include "wire/socket_io.h"

namespace vantle::test {
namespace {

// Descriptors one receive makes room for: more than any daemon sends with one message, so that
// a receive spanning several messages keeps them all.
constexpr size_t kMaxFdsPerReceive = 8;

}  // namespace

void setSocketTimeouts(int fd, std::chrono::seconds timeout) {
  // The limit holds for each call by itself; when it runs out the call fails with EAGAIN. A
  // timeout of 0 would mean waiting without limit.
  const timeval limit{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool sendRawBytes(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& passFds) {
  size_t sent = 0;
  bool fdsPending = !passFds.empty();
  while (sent < bytes.size() || fdsPending) {
    iovec iov{const_cast<uint8_t*>(bytes.data()) + sent, bytes.size() - sent};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    DescriptorControl<kMaxDescriptorsPerMessage> control;
    // The control buffer is built anew in each round, so a sendmsg that EINTR cut short carries
    // the descriptors again. A failure here comes before any byte has been sent.
    if (fdsPending && !control.attachDescriptors(&message, passFds.data(), passFds.size())) {
      return false;
    }
    // With MSG_NOSIGNAL a closed peer gives EPIPE here, where SIGPIPE would end the whole test
    // process.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    // Cleared after the first sendmsg that took bytes, or a partial send would pass the
    // descriptors twice: if 10 of 16 bytes are taken, the next round sends the other 6 with none
    // attached.
    fdsPending = false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool receiveRawExact(int fd, uint8_t* data, size_t length, std::vector<UniqueFd>* fds) {
  size_t have = 0;
  // A length of 0 succeeds without touching the socket, which RawPeer::receive relies on for a
  // message with no payload.
  while (have < length) {
    // Asking for no more than the missing bytes leaves the start of the next message in the
    // socket.
    iovec iov{data + have, length - have};
    DescriptorControl<kMaxFdsPerReceive> control;
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    control.receiveInto(&message);
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // On failure, the bytes and descriptors of earlier rounds stay in data and *fds.
    if (n <= 0) {
      return false;
    }
    forEachReceivedDescriptor(&message, [fds](int received) { fds->emplace_back(received); });
    have += static_cast<size_t>(n);
  }
  return true;
}

bool waitForRawClose(int fd) {
  for (;;) {
    char bytes[4096];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    // A Unix socket closed with data still unread gives its peer ECONNRESET instead of an end of
    // stream, so both count as closed.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;  // timed out
    }
  }
}

RawPeer::RawPeer() {
  fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address;
  socklen_t length;
  registryAddress(&address, &length);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ADD_FAILURE() << "connect to the registry: " << std::strerror(errno);
    // ADD_FAILURE does not stop the test and a constructor returns nothing, so the reset makes
    // connected() report the failure.
    fd_.reset();
    return;
  }
  setSocketTimeouts(fd_.get(), kRawPeerTimeout);
}

RawPeer::RawPeer(UniqueFd socket) : fd_(std::move(socket)) {
  if (!fd_) {
    return;
  }
  // The library may have left it non-blocking; a raw peer blocks with timeouts.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // A failed F_GETFL gives -1, which has every bit set and must not be written back as flags.
  if (flags >= 0) {
    ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  setSocketTimeouts(fd_.get(), kRawPeerTimeout);
}

ucred RawPeer::peerCredentials() const {
  // The kernel records these credentials when the connection is made, so a later change of uid at
  // the other end does not show.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length);
  return credentials;
}

size_t RawPeer::sendWithoutWaiting(const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd_.get(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A full socket buffer (EAGAIN) and a closed peer both end the loop; the caller sees either
    // one as a count below size.
    if (n <= 0) {
      break;
    }
    sent += static_cast<size_t>(n);
  }
  return sent;
}

std::optional<Message> RawPeer::receive() {
  Message message;
  uint8_t header[wire::kHeaderSize];
  // Header and payload are received into the same fds list, so a descriptor is kept whichever of
  // the two it arrives with.
  if (!receiveRawExact(fd_.get(), header, sizeof header, &message.fds)) {
    return std::nullopt;
  }
  message.header = wire::decodeHeader(header);
  // A daemon's message is never larger than an invoke-reply may be.
  if (message.header.length > wire::kMaxInvokePayload) {
    return std::nullopt;
  }
  // The buffer is sized from the peer's own number, so this has to come after the limit check.
  message.payload.resize(message.header.length);
  if (!receiveRawExact(fd_.get(), message.payload.data(), message.payload.size(), &message.fds)) {
    return std::nullopt;
  }
  return message;
}

UniqueFd lookupConnection(std::u16string_view name, uint32_t* handle) {
  RawPeer registry;
  if (!registry.send(wire::Kind::kLookup, 0, nameItem(name))) {
    return {};
  }
  std::optional<Message> reply = registry.receive();
  // A reply must carry exactly one descriptor to count as found; in all other cases *handle is
  // left as it was.
  if (!reply || reply->code() != kOk || reply->fds.size() != 1) {
    return {};
  }
  *handle = reply->header.handle;
  // Moved out of the reply, so the object connection outlives both the reply and the registry
  // connection, which end with this function.
  return std::move(reply->fds[0]);
}

}  // namespace vantle::test
