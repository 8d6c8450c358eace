// The registry's endpoint: bind to the abstract name, then listen with a large backlog so that
// a burst of clients waits in the kernel rather than being refused.
#include "registry_endpoint.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <utility>

#include "wire/socket_io.h"

namespace vantle::registry {
namespace {

constexpr int kListenBacklog = 4096;

}  // namespace

status_t bindRegistryEndpoint(UniqueFd* out) {
  UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socketFd) {
    return -errno;
  }
  sockaddr_un address;
  socklen_t addressLength;
  registryAddress(&address, &addressLength);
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
