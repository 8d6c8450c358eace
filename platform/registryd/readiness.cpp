// The sending side of the readiness message: a datagram on a Unix socket.
#include "readiness.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/unique_fd.h"

namespace vantle::registry {

std::string takeNotifySocket() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  std::string address = value == nullptr ? "" : value;
  ::unsetenv("NOTIFY_SOCKET");
  return address;
}

status_t notifyReady(const std::string& address, pid_t servingPid) {
  if (address.empty()) {
    return kOk;
  }
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  const bool abstract = address[0] == '@';
  // A path needs room for its terminating NUL; an abstract name has none.
  const size_t room = abstract ? sizeof target.sun_path : sizeof target.sun_path - 1;
  if ((!abstract && address[0] != '/') || address.size() > room) {
    return -EINVAL;
  }
  std::memcpy(target.sun_path, address.data(), address.size());
  // An abstract name is written with '@' for its leading NUL and is exactly its bytes long.
  if (abstract) {
    target.sun_path[0] = '\0';
  }
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  UniqueFd socketFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd) {
    return -errno;
  }
  std::string message = "READY=1";
  if (servingPid != 0) {
    message += "\nMAINPID=" + std::to_string(servingPid);
  }
  ssize_t sent;
  do {
    sent = ::sendto(socketFd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&target), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return -errno;
  }
  return static_cast<size_t>(sent) == message.size() ? kOk : -EIO;
}

}  // namespace vantle::registry
