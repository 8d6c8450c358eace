// service-host: publishes echo objects under names, so that there are real services to list
// and call. A standard stream started closed is first held by a descriptor of its own, so that
// no socket takes its number and receives the messages and call log meant for it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "service_host.h"

int main(int argc, char** argv) {
  // /dev/null opened for reading only: writes to the stream still fail, as on the closed
  // descriptor. open() takes the lowest free number, the one being filled.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      static_cast<void>(::open("/dev/null", O_RDONLY));
    }
  }
  return vantle::host::runServiceHost(argc, argv);
}
