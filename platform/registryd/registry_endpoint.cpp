// The registry's endpoint: the folder and the socket file made, a stale file of a registry that
// died replaced, then listening with a large backlog so that a burst of clients waits in the
// kernel rather than being refused.
#include "registry_endpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <utility>

#include "wire/socket_io.h"
#include "wire/wire.h"

namespace vantle::registry {
namespace {

constexpr int kListenBacklog = 4096;
constexpr mode_t kDirectoryMode = 0755;
// Every user connects: connect() on a socket file needs write permission on it.
constexpr mode_t kSocketMode = 0666;

// Whether something listens on the endpoint: it answers, or its queue is full.
bool answered() {
  UniqueFd probe;
  const status_t status = connectToRegistry(&probe, true);
  return status == kOk || status == -EAGAIN;
}

// The folder, made here with its mode whatever the umask; one that exists is left as it is.
status_t makeDirectory() {
  if (::mkdir(wire::kRegistryDirectory, kDirectoryMode) == 0) {
    return ::chmod(wire::kRegistryDirectory, kDirectoryMode) == 0 ? kOk : -errno;
  }
  if (errno != EEXIST) {
    return -errno;
  }
  struct stat folder {};
  if (::lstat(wire::kRegistryDirectory, &folder) != 0) {
    return -errno;
  }
  return S_ISDIR(folder.st_mode) ? kOk : -ENOTDIR;
}

// The lock a registry holds while its socket file is in use; only root may open it.
status_t takeLock(UniqueFd* lock) {
  UniqueFd fd(::open(wire::kRegistryLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return -errno;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return -EADDRINUSE;  // another registry serves on the file, or is about to
    }
    if (errno != EINTR) {
      return -errno;
    }
  }
  *lock = std::move(fd);
  return kOk;
}

// With the lock held, a socket file on which nobody answers is a registry's that died: it goes.
// Anything else at the path stays, and so does a socket that answers.
status_t removeStaleFile() {
  struct stat file {};
  if (::lstat(wire::kRegistrySocketPath, &file) != 0) {
    return errno == ENOENT ? kOk : -errno;
  }
  if (!S_ISSOCK(file.st_mode)) {
    return -EEXIST;
  }
  if (answered()) {
    return -EADDRINUSE;
  }
  if (::unlink(wire::kRegistrySocketPath) != 0 && errno != ENOENT) {
    return -errno;
  }
  return kOk;
}

}  // namespace

status_t bindRegistryEndpoint(UniqueFd* out, UniqueFd* lock) {
  if (answered()) {
    return -EADDRINUSE;
  }
  if (const status_t made = makeDirectory(); made != kOk) {
    return made;
  }
  UniqueFd held;
  if (const status_t locked = takeLock(&held); locked != kOk) {
    return locked;
  }
  if (const status_t removed = removeStaleFile(); removed != kOk) {
    return removed;
  }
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
  // Nobody can connect before listen(), so the umask's mode of the new file is never seen.
  if (::chmod(wire::kRegistrySocketPath, kSocketMode) != 0) {
    const status_t status = -errno;
    static_cast<void>(::unlink(wire::kRegistrySocketPath));
    return status;
  }
  *out = std::move(socketFd);
  *lock = std::move(held);
  return kOk;
}

status_t listenOnEndpoint(int socket) {
  return ::listen(socket, kListenBacklog) == 0 ? kOk : -errno;
}

void removeRegistryEndpoint(const UniqueFd& lock) {
  assert(lock);
  static_cast<void>(lock);
  static_cast<void>(::unlink(wire::kRegistrySocketPath));
}

}  // namespace vantle::registry
