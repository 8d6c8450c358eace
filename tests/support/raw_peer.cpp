// The shared part of the raw test peers: the bytes of a name, one send loop and one receive
// loop for the registry and hostile tests alike.
#include "raw_peer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "vantle/parcel.h"
#include "vantle/string16.h"

namespace vantle::test {
namespace {

// Descriptors one receive makes room for: more than any daemon sends with one message, so that
// a receive spanning several messages keeps them all.
constexpr size_t kMaxFdsPerReceive = 8;

}  // namespace

std::vector<uint8_t> nameItem(std::u16string_view name) {
  Parcel parcel;
  parcel.writeString16(String16(name.data(), name.size()));
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

void setRawTimeouts(int fd, int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool sendRawBytes(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& passFds) {
  size_t sent = 0;
  bool fdsPending = !passFds.empty();
  while (sent < bytes.size() || fdsPending) {
    iovec iov{const_cast<uint8_t*>(bytes.data()) + sent, bytes.size() - sent};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    std::vector<char> control;
    if (fdsPending) {
      control.resize(CMSG_SPACE(sizeof(int) * passFds.size()));
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      if (c == nullptr) {
        return false;
      }
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * passFds.size());
      std::memcpy(CMSG_DATA(c), passFds.data(), sizeof(int) * passFds.size());
    }
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    fdsPending = false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool receiveRawExact(int fd, uint8_t* data, size_t length, std::vector<UniqueFd>* fds) {
  size_t have = 0;
  while (have < length) {
    iovec iov{data + have, length - have};
    union {
      char bytes[CMSG_SPACE(sizeof(int) * kMaxFdsPerReceive)];
      cmsghdr align;
    } control{};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        continue;
      }
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
        fds->emplace_back(received);
      }
    }
    have += static_cast<size_t>(n);
  }
  return true;
}

bool waitForRawClose(int fd) {
  for (;;) {
    char bytes[4096];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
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

}  // namespace vantle::test
