// The whole-buffer write (write_all.h).
#include "process/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vantle {

// Drops what each write took from the front of the view, so bytes is always the unsent tail; empty
// text returns true without touching fd.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd waiter{fd, POLLOUT, 0};
      int ready;
      do {
        // No timeout: a reader that stays stalled holds the caller here.
        ready = ::poll(&waiter, 1, -1);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0) {
        return false;
      }
      if ((waiter.revents & (POLLERR | POLLNVAL)) != 0) {
        // poll succeeded, so errno would otherwise still hold the write's EAGAIN.
        errno = (waiter.revents & POLLNVAL) != 0 ? EBADF : EPIPE;
        return false;
      }
      continue;
    }
    // A write that took nothing would take nothing again.
    if (written == 0) {
      // A zero return sets no errno, so the caller would read a stale one.
      errno = EIO;
    }
    return false;
  }
  return true;
}

}  // namespace vantle
