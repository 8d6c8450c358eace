// A descriptor whose last close blocks, for the tests of what the platform does with a
// descriptor it did not ask for: a loopback TCP socket whose far end never reads, its send queue
// full, set to linger for a day.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/unique_fd.h"

namespace vantle::test {

// A fresh network namespace has its loopback down.
inline bool bringUpLoopback() {
  const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!control || ::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
    return false;
  }
  if ((request.ifr_flags & IFF_UP) != 0) {
    return true;
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

// The far end of the lingering sockets: a loopback listener that never accepts, so that what
// is sent to it stays unread. Closing it resets the connections it holds, and a close that
// lingers on one of them ends.
class FarEnd {
 public:
  FarEnd() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
      listener_.reset();
      return;
    }
    port_ = ntohs(address.sin_port);
  }

  bool valid() const { return listener_.valid(); }
  uint16_t port() const { return port_; }
  void release() { listener_.reset(); }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
};

// A socket whose last close waits out a day's linger: connected to the far end, which reads
// nothing, with its send queue full.
inline UniqueFd lingeringSocket(uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  // The far end's window closes, then this end's queue fills; each round is given a moment for
  // the loopback to carry what it can.
  std::vector<char> chunk(4096, 'x');
  for (int quiet = 0; quiet < 20;) {
    const ssize_t sent = ::send(socket.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (sent > 0) {
      quiet = 0;
      continue;
    }
    if (errno != EAGAIN) {
      return UniqueFd();
    }
    ++quiet;
    ::poll(nullptr, 0, 5);
  }
  const linger day{1, 86400};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &day, sizeof day) != 0) {
    return UniqueFd();
  }
  return socket;
}

}  // namespace vantle::test
