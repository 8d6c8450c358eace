// The registry's endpoint: bind to the abstract name, then listen with a large backlog so that
// a burst of clients waits in the kernel rather than being refused.
#include "registry_endpoint.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "wire.h"

namespace vantle::registry {
namespace {

constexpr int kListenBacklog = 4096;

}  // namespace

status_t bindRegistryEndpoint(UniqueFd* out) {
  UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socketFd) {
    return -errno;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(wire::kRegistrySocketName.size() <= sizeof address.sun_path);
  std::memcpy(address.sun_path, wire::kRegistrySocketName.data(), wire::kRegistrySocketName.size());
  // An abstract name is exactly its bytes: the length ends the address, not a NUL.
  const auto addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + wire::kRegistrySocketName.size());
  if (::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
    return -errno;
  }
  *out = std::move(socketFd);
  return kOk;
}

status_t listenOnEndpoint(int socket) {
  return ::listen(socket, kListenBacklog) == 0 ? kOk : -errno;
}

}  // namespace vantle::registry
