// Socket activation's receiving side: the descriptors handed over, and the checks that the one
// taken really is the registry's endpoint.
#include "inherited_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "wire/wire.h"

namespace vantle::registry {
namespace {

constexpr int kFirstInherited = 3;

// A whole decimal number, nothing before or after it.
[[nodiscard]] bool parseNumber(const char* text, long* out) {
  const std::string_view word = text;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *out);
  return error == std::errc() && end == word.data() + word.size() && !word.empty();
}

[[nodiscard]] bool socketOption(int fd, int option, int* value) {
  socklen_t length = sizeof *value;
  return ::getsockopt(fd, SOL_SOCKET, option, value, &length) == 0 && length == sizeof *value;
}

// The address must be the registry's path, not an abstract name that spells it nor one of
// its prefixes.
bool boundToRegistryName(int fd) {
  sockaddr_un bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
      bound.sun_family != AF_UNIX || boundLength <= offsetof(sockaddr_un, sun_path) ||
      boundLength > sizeof bound) {
    return false;
  }
  const size_t room = boundLength - offsetof(sockaddr_un, sun_path);
  const std::string_view path(bound.sun_path, ::strnlen(bound.sun_path, room));
  return path == wire::kRegistrySocketPath;
}

Inherited check(int fd) {
  int type = 0;
  int domain = 0;
  if (!socketOption(fd, SO_TYPE, &type) || !socketOption(fd, SO_DOMAIN, &domain)) {
    return Inherited::kNotSocket;
  }
  if (domain != AF_UNIX || type != SOCK_STREAM) {
    return Inherited::kNotUnixStream;
  }
  int listening = 0;
  if (!socketOption(fd, SO_ACCEPTCONN, &listening)) {
    return Inherited::kNotSocket;
  }
  if (listening == 0) {
    return Inherited::kNotListening;
  }
  return boundToRegistryName(fd) ? Inherited::kTaken : Inherited::kWrongName;
}

Inherited findInherited(UniqueFd* out) {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  if (pidText == nullptr || countText == nullptr) {
    return Inherited::kNone;
  }
  long pid = 0;
  long count = 0;
  if (!parseNumber(pidText, &pid) || !parseNumber(countText, &count) || count < 0) {
    return Inherited::kBadVariables;
  }
  if (count == 0) {
    return Inherited::kNone;
  }
  // Variables meant for another process (a parent that did not clear them) hand nothing over,
  // but the descriptors they name came along: a listener kept open here would hold the name,
  // or keep its clients waiting in a queue nobody accepts from. They are not this process's.
  if (pid != ::getpid()) {
    const long last = std::min<long>(count, std::numeric_limits<int>::max() - kFirstInherited);
    ::close_range(kFirstInherited, static_cast<unsigned>(kFirstInherited + last - 1), 0);
    return Inherited::kNone;
  }
  if (count > 1) {
    return Inherited::kNotOne;
  }
  UniqueFd fd(kFirstInherited);
  const Inherited result = check(fd.get());
  if (result != Inherited::kTaken) {
    return result;
  }
  // Close-on-exec so that no child inherits it; non-blocking as the event loop needs.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
      ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Inherited::kNotSocket;
  }
  *out = std::move(fd);
  return Inherited::kTaken;
}

}  // namespace

Inherited takeInheritedListener(UniqueFd* out) {
  const Inherited result = findInherited(out);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return result;
}

std::string_view describeRefusal(Inherited result) {
  switch (result) {
    case Inherited::kBadVariables:
      return "LISTEN_PID or LISTEN_FDS is not a number";
    case Inherited::kNotOne:
      return "more than one socket was handed over; the registry takes one";
    case Inherited::kNotSocket:
      return "the descriptor handed over is not a usable socket";
    case Inherited::kNotUnixStream:
      return "the socket handed over is not a Unix stream socket";
    case Inherited::kNotListening:
      return "the socket handed over does not listen";
    case Inherited::kWrongName:
      return "the socket handed over is not bound to /run/vantle/registry";
    case Inherited::kNone:
    case Inherited::kTaken:
      break;
  }
  return {};
}

}  // namespace vantle::registry
