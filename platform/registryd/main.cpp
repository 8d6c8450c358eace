// registryd: the registry daemon. Reads its policy file, if any (a bad one stops it before it
// binds anything); takes the registry's endpoint from the service manager when one hands it over
// (socket activation), or else binds it (so that a second registry is told at once that one is
// running) and listens; then serves until SIGTERM or SIGINT, after telling a service manager
// that asked (NOTIFY_SOCKET) that it is ready; SIGHUP reads the policy file again. With
// --background the command returns only once the daemon listens: the child that goes on
// reports through a pipe that it is ready, or closes the pipe after printing why it is not, and
// the command tells the service manager.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "inherited_listener.h"
#include "log_writer.h"
#include "process_start.h"
#include "readiness.h"
#include "registry_connection.h"
#include "registry_endpoint.h"
#include "registry_options.h"
#include "registry_policy.h"
#include "registry_server.h"
#include "unique_fd.h"

namespace {

using vantle::status_t;
using vantle::UniqueFd;

// Writes all of text to fd; false when it could not (a closed pipe, a full disk).
bool writeAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a whole line with one write where the kernel allows, so that lines never mix. A log
// that cannot be written is no reason to stop serving.
void writeLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  static_cast<void>(writeAll(STDERR_FILENO, line));
}

bool writeOut(std::string_view text) { return writeAll(STDOUT_FILENO, text); }

int fail(std::string_view what, int error) {
  writeLine("registryd: " + std::string(what) + ": " + std::strerror(error));
  return 1;
}

// Reads the policy file again: a good one replaces the rules, a bad one leaves them as they are.
// The loop is serving: its lines go through the log that never waits.
void reloadPolicy(const std::string& file, vantle::registry::RegistryServer* server,
                  vantle::LogWriter* log) {
  vantle::registry::RegistryPolicy policy;
  std::string error;
  if (!vantle::registry::RegistryPolicy::load(file, &policy, &error)) {
    log->line("registryd: policy not reloaded: " + error);
    return;
  }
  server->setPolicy(std::move(policy));
  log->line("registryd: policy reloaded from " + file);
}

// Reads the policy file named at start, if any, and makes its path absolute, since
// --background moves to / and SIGHUP reads it again from there. False (with the message
// written) for a bad file.
bool readStartPolicy(std::string* file, vantle::registry::RegistryPolicy* policy) {
  if (file->empty()) {
    return true;
  }
  if (std::string error; !vantle::registry::RegistryPolicy::load(*file, policy, &error)) {
    writeLine("registryd: " + error);
    return false;
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(*file, error);
  if (!error) {
    *file = absolute.string();
  }
  return true;
}

// --help or --version: asked for, so the answer goes to standard output; a failed write of it
// is a failure.
int answerHelpOrVersion(const vantle::registry::RegistryOptions& options) {
  const std::string text = options.help ? std::string(vantle::registry::kRegistryUsage)
                                        : vantle::registry::registryVersionLine();
  return writeOut(text) ? 0 : fail("cannot write to standard output", errno);
}

// The endpoint handed over by the service manager, or else the one this process binds (and
// *boundHere says so: only that one still has to listen). Prints the reason and returns false when
// there is neither.
bool openEndpoint(UniqueFd* endpoint, bool* boundHere) {
  *boundHere = false;
  const vantle::registry::Inherited inherited = vantle::registry::takeInheritedListener(endpoint);
  if (inherited == vantle::registry::Inherited::kTaken) {
    return true;
  }
  if (inherited != vantle::registry::Inherited::kNone) {
    writeLine("registryd: refusing the inherited socket: " +
              std::string(vantle::registry::describeRefusal(inherited)));
    return false;
  }
  const status_t bound = vantle::registry::bindRegistryEndpoint(endpoint);
  if (bound == -EADDRINUSE) {
    // Whoever holds the name: a registry clients believe, or one they refuse, named so that
    // an administrator can find it.
    ucred holder{};
    if (vantle::registryEndpointHolder(&holder) == vantle::kOk &&
        !vantle::isTrustedRegistry(holder)) {
      writeLine("registryd: " + vantle::untrustedRegistryText(holder));
    } else {
      writeLine("registryd: a registry is already running");
    }
    return false;
  }
  if (bound != vantle::kOk) {
    fail("cannot listen on the registry endpoint", -bound);
    return false;
  }
  *boundHere = true;
  return true;
}

// --background's parent once its child serves: the service manager takes READY=1 only from the
// process it started, which names the child as the one that goes on. A child whose start
// cannot be reported is ended, so that nothing runs that its caller takes for failed.
int tellReadyFromParent(const std::string& notifySocket, pid_t child) {
  if (const status_t told = vantle::registry::notifyReady(notifySocket, child);
      told != vantle::kOk) {
    ::kill(child, SIGTERM);
    return fail("cannot report readiness to the service manager", -told);
  }
  return 0;
}

// The command's end once the daemon went to the background without it, or not at all.
int backgroundFailure(vantle::BackgroundStart start, int signalNumber) {
  if (start == vantle::BackgroundStart::kStopped) {
    writeLine(std::string("registryd: stopped by ") +
              (signalNumber == SIGINT ? "SIGINT" : "SIGTERM") + " before it served");
  } else if (start == vantle::BackgroundStart::kNoFork) {
    fail("cannot go to the background", errno);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed stream would hand its number to the listener or the
  // signal descriptor, which detaching would then replace with /dev/null.
  vantle::holdStandardStreams();
  // Until the loop takes them, SIGTERM and SIGINT wait, so that one during the start ends the
  // daemon cleanly (and fails the command of --background) instead of ending it half made.
  vantle::blockStopSignals();
  vantle::registry::RegistryOptions options;
  if (!vantle::registry::parseRegistryOptions(argc, argv, &options)) {
    const std::string_view usage = vantle::registry::kRegistryUsage;
    if (::write(STDERR_FILENO, usage.data(), usage.size()) < 0) {
      return 2;
    }
    return 2;
  }
  if (options.help || options.version) {
    return answerHelpOrVersion(options);
  }
  // A hang-up before the loop takes it through its descriptor must not end the daemon either.
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &hangUp, nullptr);
  vantle::registry::RegistryPolicy policy;
  if (!readStartPolicy(&options.policyFile, &policy)) {
    return 2;
  }
  // A log reader that goes away must not end the daemon (its writes then fail and are
  // dropped); sends use MSG_NOSIGNAL anyway.
  (void)::signal(SIGPIPE, SIG_IGN);
  if (!vantle::raiseOpenFileLimit()) {
    return fail("cannot raise the open-file limit", errno);
  }

  const std::string notifySocket = vantle::registry::takeNotifySocket();
  UniqueFd endpoint;
  bool boundHere = false;
  if (!openEndpoint(&endpoint, &boundHere)) {
    return 1;
  }

  UniqueFd ready;
  if (options.background) {
    int signalNumber = 0;
    pid_t child = 0;
    const vantle::BackgroundStart start = vantle::startInBackground(&ready, &signalNumber, &child);
    if (start == vantle::BackgroundStart::kReady) {
      return tellReadyFromParent(notifySocket, child);
    }
    if (start != vantle::BackgroundStart::kChild) {
      return backgroundFailure(start, signalNumber);
    }
  }
  // An inherited endpoint already listens, and listening again would show clients this
  // process's credentials instead of those of its maker, whom they trust (registry_endpoint.h).
  if (boundHere) {
    if (const status_t listening = vantle::registry::listenOnEndpoint(endpoint.get());
        listening != vantle::kOk) {
      return fail("cannot listen on the registry endpoint", -listening);
    }
  }
  // From here on the loop writes the log: a reader that does not read holds up no request.
  vantle::LogWriter logWriter(STDERR_FILENO, "registryd");
  vantle::registry::LogSink log;
  if (options.verbose) {
    log = [&logWriter](std::string_view line) { logWriter.line(line); };
  }
  vantle::registry::RegistryServer server(std::move(endpoint), std::move(log));
  server.setPolicy(std::move(policy));
  server.setLogWriter(&logWriter);
  if (!options.policyFile.empty()) {
    server.setHangUpHandler([&] { reloadPolicy(options.policyFile, &server, &logWriter); });
  }
  if (const status_t started = server.init(); started != vantle::kOk) {
    return fail("cannot start", -started);
  }
  if (ready) {
    if (!vantle::detachFromCaller()) {
      return fail("cannot go to the background", errno);
    }
    // A stop signal sent to this process meanwhile ends it here, and its parent then fails
    // without a word: the message is this process's to write.
    bool fromParent = false;
    if (const int reported = vantle::reportReady(&ready, &fromParent); reported != 0) {
      if (fromParent) {
        return 1;
      }
      return reported > 0 ? backgroundFailure(vantle::BackgroundStart::kStopped, reported)
                          : fail("cannot go to the background", errno);
    }
  }
  // With --background the parent, the process the service manager started, has told it.
  if (!options.background) {
    if (const status_t told = vantle::registry::notifyReady(notifySocket); told != vantle::kOk) {
      return fail("cannot report readiness to the service manager", -told);
    }
  }

  const status_t served = server.run();
  logWriter.flush();  // what the log takes now; the rest would only hold up the exit
  if (served != vantle::kOk) {
    return fail("stopped", -served);
  }
  return 0;
}
