// registryd: the registry daemon. Listens on the registry's endpoint and serves until SIGTERM
// or SIGINT. With --background it returns once the endpoint accepts connections: the socket
// listens before the fork, so a client that connects after the command returned is queued by
// the kernel until the daemon takes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "registry_options.h"
#include "registry_server.h"

namespace {

using vantle::registry::RegistryOptions;

// Writes a whole line with one write where the kernel allows, so that lines never mix.
void writeLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int fail(std::string_view what, int error) {
  writeLine("registryd: " + std::string(what) + ": " + std::strerror(error));
  return 1;
}

// So that the default soft limit of 1,024 does not cap the clients.
bool raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Puts the daemon in the background. The parent exits 0 at once: the socket already listens.
// The child leaves the caller's session and directory, reads nothing, and keeps standard
// error for its log; standard output goes to /dev/null as it writes nothing there, so that a
// caller reading the command's output is not kept waiting by the daemon.
bool daemonize() {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child > 0) ::_exit(0);
  ::setsid();
  if (::chdir("/") != 0) return false;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  if (null > STDERR_FILENO) ::close(null);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  RegistryOptions options;
  if (!vantle::registry::parseRegistryOptions(argc, argv, &options)) {
    const std::string_view usage = vantle::registry::kRegistryUsage;
    if (::write(STDERR_FILENO, usage.data(), usage.size()) < 0) return 2;
    return 2;
  }
  // A log reader that goes away must not end the daemon; sends use MSG_NOSIGNAL anyway.
  ::signal(SIGPIPE, SIG_IGN);
  if (!raiseOpenFileLimit()) return fail("cannot raise the open-file limit", errno);

  vantle::UniqueFd listener;
  const vantle::status_t listening = vantle::registry::listenOnRegistryEndpoint(&listener);
  if (listening == -EADDRINUSE) {
    writeLine("registryd: a registry is already running");
    return 1;
  }
  if (listening != vantle::kOk) return fail("cannot listen on the registry endpoint", -listening);

  vantle::registry::LogSink log;
  if (options.verbose) log = writeLine;
  vantle::registry::RegistryServer server(std::move(listener), std::move(log));
  // Before the fork, so that a stop signal sent as soon as the command returns is not lost.
  if (const vantle::status_t ready = server.init(); ready != vantle::kOk) {
    return fail("cannot start", -ready);
  }
  if (options.background && !daemonize()) return fail("cannot go to the background", errno);

  if (const vantle::status_t served = server.run(); served != vantle::kOk) {
    return fail("stopped", -served);
  }
  return 0;
}
