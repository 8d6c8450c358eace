// The socket calls of the transport. A descriptor rides as SCM_RIGHTS on the sendmsg that
// carries the first byte of its message; a receive takes descriptors close-on-exec, never keeps
// one that arrived with cut-off control data, and never closes one itself.
#include "wire/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "wire/wire.h"

namespace vantle {
namespace {

// Control data for a receive: room for kMaxFdsPerReceive descriptors, aligned for cmsghdr.
union ReceiveControl {
  char bytes[CMSG_SPACE(sizeof(int) * kMaxFdsPerReceive)];
  cmsghdr align;
};

union SendControl {
  char bytes[CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};

// Takes every descriptor out of the control data into *fds.
void collectDescriptors(msghdr* message, std::vector<UniqueFd>* fds) {
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const size_t dataLength = c->cmsg_len - CMSG_LEN(0);
    const size_t count = dataLength / sizeof(int);
    const unsigned char* data = CMSG_DATA(c);
    for (size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, data + i * sizeof(int), sizeof(int));
      fds->emplace_back(received);
    }
  }
}

bool isPeerGone(int error) { return error == EPIPE || error == ECONNRESET; }

bool wouldBlock(ssize_t n) { return n == -EAGAIN || n == -EWOULDBLOCK; }

int flagsFor(const Deadline* deadline) { return deadline != nullptr ? deadline->socketFlags() : 0; }

// After a call that moved some bytes and left more to move: kTimedOut once the deadline passed,
// so that a peer that trickles its bytes cannot stretch the wait.
[[nodiscard]] status_t checkDeadline(const Deadline* deadline) {
  return deadline != nullptr && deadline->passed() ? kTimedOut : kOk;
}

}  // namespace

ssize_t sendMessage(int fd, const iovec* iov, size_t iovCount, int passFd, int flags) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(iov);
  message.msg_iovlen = iovCount;
  SendControl control{};
  if (passFd >= 0) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
    if (n >= 0) {
      return n;
    }
    if (errno != EINTR) {
      return -errno;
    }
  }
}

ssize_t receiveMessage(int fd, const iovec* iov, size_t iovCount, std::vector<UniqueFd>* fds,
                       int flags, const DescriptorSender& sender) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(iov);
  message.msg_iovlen = iovCount;
  // Not cleared: the kernel writes what it passes and says how much (msg_controllen), and
  // clearing room for a full set of descriptors would cost every receive.
  ReceiveControl control;
  for (;;) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    const ssize_t n = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    // Whatever did arrive of a cut-off set is dropped: the message it belonged to is broken.
    // What is dropped is closed elsewhere, never here: its close may block.
    if (fds != nullptr && (message.msg_flags & MSG_CTRUNC) == 0) {
      collectDescriptors(&message, fds);
      return n;
    }
    std::vector<UniqueFd> unasked;
    collectDescriptors(&message, &unasked);
    if (!closeElsewhere(&unasked, sender)) {
      return -EDQUOT;
    }
    return n;
  }
}

ssize_t receiveMessage(int fd, void* data, size_t length, std::vector<UniqueFd>* fds, int flags,
                       const DescriptorSender& sender) {
  iovec iov{data, length};
  return receiveMessage(fd, &iov, 1, fds, flags, sender);
}

status_t sendAll(int fd, const iovec* iov, size_t iovCount, int passFd, Deadline* deadline) {
  // A copy of the vectors that can be advanced past what a short send took.
  if (iovCount > kMaxSendVectors) {
    return kBadValue;
  }
  iovec rest[kMaxSendVectors];
  for (size_t i = 0; i < iovCount; ++i) {
    rest[i] = iov[i];
  }
  size_t first = 0;
  while (first < iovCount && rest[first].iov_len == 0) {
    ++first;
  }
  while (first < iovCount) {
    const ssize_t n = sendMessage(fd, rest + first, iovCount - first, passFd, flagsFor(deadline));
    if (wouldBlock(n)) {
      // The socket's send timeout passed, or the time left was too short to block at all.
      if (const status_t status = awaitSocket(fd, POLLOUT, deadline); status != kOk) {
        return status;
      }
      continue;
    }
    if (n < 0) {
      return isPeerGone(static_cast<int>(-n)) ? kDeadObject : static_cast<status_t>(n);
    }
    passFd = -1;  // it went with the first byte
    auto sent = static_cast<size_t>(n);
    while (first < iovCount && sent >= rest[first].iov_len) {
      sent -= rest[first].iov_len;
      ++first;
    }
    if (first < iovCount) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + sent;
      rest[first].iov_len -= sent;
      if (const status_t status = checkDeadline(deadline); status != kOk) {
        return status;
      }
    }
  }
  return kOk;
}

status_t receiveExact(int fd, void* data, size_t length, std::vector<UniqueFd>* fds,
                      Deadline* deadline, const DescriptorSender& sender) {
  auto* out = static_cast<char*>(data);
  size_t have = 0;
  while (have < length) {
    const ssize_t n =
        receiveMessage(fd, out + have, length - have, fds, flagsFor(deadline), sender);
    if (wouldBlock(n)) {
      if (const status_t status = awaitSocket(fd, POLLIN, deadline); status != kOk) {
        return status;
      }
      continue;
    }
    if (n == 0) {
      return kDeadObject;
    }
    if (n < 0) {
      return isPeerGone(static_cast<int>(-n)) ? kDeadObject : static_cast<status_t>(n);
    }
    have += static_cast<size_t>(n);
    if (have < length) {
      if (const status_t status = checkDeadline(deadline); status != kOk) {
        return status;
      }
    }
  }
  return kOk;
}

status_t setWaitSlice(int fd) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(kLongWait).count();
  timeval slice{};
  slice.tv_sec = static_cast<time_t>(micros / 1'000'000);
  slice.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd, SOL_SOCKET, option, &slice, sizeof slice) != 0) {
      return -errno;
    }
  }
  return kOk;
}

status_t awaitSocket(int fd, short events, Deadline* deadline) {
  for (;;) {
    int waitMs = -1;
    if (deadline != nullptr) {
      const Deadline::Clock::time_point now = Deadline::Clock::now();
      deadline->tendLongWait(now);
      if (deadline->passed(now)) {
        return kTimedOut;
      }
      waitMs = static_cast<int>(deadline->nextPoll(now).count());
    }
    pollfd waiter{fd, events, 0};
    const int ready = ::poll(&waiter, 1, waitMs);
    if (ready > 0) {
      return kOk;
    }
    if (ready < 0 && errno != EINTR) {
      return -errno;
    }
  }
}

void registryAddress(sockaddr_un* address, socklen_t* length) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // The path with its terminating NUL, as getsockname() gives it back.
  static_assert(sizeof wire::kRegistrySocketPath <= sizeof address->sun_path);
  std::memcpy(address->sun_path, wire::kRegistrySocketPath, sizeof wire::kRegistrySocketPath);
  *length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof wire::kRegistrySocketPath);
}

status_t connectToRegistry(UniqueFd* out, bool nonBlocking, Deadline* deadline) {
  UniqueFd socketFd(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!socketFd) {
    return -errno;
  }
  // A Unix connect waits for room in the listener's queue for at most the send timeout.
  if (deadline != nullptr && !nonBlocking) {
    if (const status_t status = setWaitSlice(socketFd.get()); status != kOk) {
      return status;
    }
  }
  sockaddr_un address;
  socklen_t addressLength;
  registryAddress(&address, &addressLength);
  for (;;) {
    if (::connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength) ==
        0) {
      break;
    }
    // An interrupted connect of a Unix socket leaves it unconnected, so it may be retried; so
    // does one whose wait for room in the queue timed out.
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN && deadline != nullptr && !nonBlocking) {
      if (deadline->passed()) {
        return kTimedOut;
      }
      continue;
    }
    if (errno == EISCONN) {
      break;
    }
    return -errno;
  }
  *out = std::move(socketFd);
  return kOk;
}

bool peerCredentials(int fd, ucred* out) {
  socklen_t length = sizeof *out;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, out, &length) == 0 && length == sizeof *out;
}

status_t setNonBlocking(int fd, bool nonBlocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return -errno;
  }
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted == flags) {
    return kOk;
  }
  if (::fcntl(fd, F_SETFL, wanted) < 0) {
    return -errno;
  }
  return kOk;
}

}  // namespace vantle
