// registryd: the registry daemon. Reads its policy file, if any (a bad one stops it before it
// binds anything); takes the registry's endpoint from the service manager when one hands it over
// (socket activation), or else binds it (so that a second registry is told at once that one is
// running) and listens; then serves until SIGTERM or SIGINT, after telling a service manager
// that asked (NOTIFY_SOCKET) that it is ready; SIGHUP reads the policy file again. With
// --background the command returns only once the daemon listens: the child that goes on
// reports through a pipe that it is ready, or closes the pipe after printing why it is not, and
// the command tells the service manager. --check-policy and --reload are the administrator's
// commands around a running daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/registry_connection.h"
#include "inherited_listener.h"
#include "policy_check.h"
#include "process/log_writer.h"
#include "process/process_start.h"
#include "readiness.h"
#include "registry_endpoint.h"
#include "registry_options.h"
#include "registry_policy.h"
#include "registry_server.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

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

// Writes each warning of the policy's read at start as a line of the log.
void writeWarnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    writeLine("registryd: " + warning);
  }
}

// Reads the policy file again: a good one replaces the rules, a bad one leaves them as they are.
// The loop is serving: its lines go through the log that never waits.
void reloadPolicy(const std::string& file, vantle::registry::RegistryServer* server,
                  vantle::LogWriter* log) {
  vantle::registry::RegistryPolicy policy;
  std::string error;
  std::vector<std::string> warnings;
  if (!vantle::registry::RegistryPolicy::load(file, &policy, &error, &warnings)) {
    log->line("registryd: policy not reloaded: " + error);
    return;
  }
  for (const std::string& warning : warnings) {
    log->line("registryd: " + warning);
  }
  const size_t rules = policy.ruleCount();
  const size_t dropped = server->setPolicy(std::move(policy));
  std::string line =
      "registryd: policy reloaded from " + file + ": " + vantle::registry::countOf(rules, "rule");
  if (dropped > 0) {
    line += ", " + vantle::registry::countOf(dropped, "name") + " dropped";
  }
  log->line(line);
}

// Reads the policy file named at start, if any, and makes its path absolute, since
// --background moves to / and SIGHUP reads it again from there. False (with the message
// written) for a bad file.
bool readStartPolicy(std::string* file, vantle::registry::RegistryPolicy* policy) {
  if (file->empty()) {
    return true;
  }
  std::vector<std::string> warnings;
  if (std::string error;
      !vantle::registry::RegistryPolicy::load(*file, policy, &error, &warnings)) {
    writeLine("registryd: " + error);
    return false;
  }
  writeWarnings(warnings);
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(*file, error);
  if (!error) {
    *file = absolute.string();
  }
  return true;
}

// Set while the policy is read at start: then the caller of --background waits for the outcome.
volatile sig_atomic_t gBackgroundCommand = 0;

// SIGTERM or SIGINT while the policy is read: nothing is bound or registered yet, so the
// process just ends, as it would have once started, or failing the command of --background.
extern "C" void stopDuringStart(int signalNumber) {
  if (gBackgroundCommand != 0) {
    static constexpr std::string_view kTerm = "registryd: stopped by SIGTERM before it served\n";
    static constexpr std::string_view kInt = "registryd: stopped by SIGINT before it served\n";
    const std::string_view line = signalNumber == SIGINT ? kInt : kTerm;
    // The process ends either way; a message that cannot be written changes nothing.
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
      ::_exit(1);
    }
    ::_exit(1);
  }
  ::_exit(0);
}

// The stop signals' disposition while the policy is read, which may wait on a slow user
// database; off afterwards, when they wait for the loop.
void stopSignalsEndTheStart(bool on, bool background) {
  gBackgroundCommand = background ? 1 : 0;
  struct sigaction action {};
  action.sa_handler = on ? stopDuringStart : SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (!on) {
    vantle::blockStopSignals();
  }
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  if (on) {
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  }
}

// `registryd --check-policy FILE`.
int checkPolicy(const std::string& file) {
  const vantle::registry::PolicyCheck check = vantle::registry::checkPolicyFile(file);
  static_cast<void>(writeAll(STDERR_FILENO, check.err));
  if (!writeOut(check.out)) {
    return fail("cannot write to standard output", errno);
  }
  return check.status;
}

// `registryd --policy FILE --reload PID`: a bad file leaves the daemon alone (and so its rules),
// and the command fails, so that a reload by the service manager fails as well.
int reloadDaemon(const std::string& file, pid_t pid) {
  const vantle::registry::PolicyCheck check = vantle::registry::checkPolicyFile(file);
  static_cast<void>(writeAll(STDERR_FILENO, check.err));
  if (check.status != 0) {
    return check.status;
  }
  if (::kill(pid, SIGHUP) != 0) {
    return fail("cannot signal " + std::to_string(pid), errno);
  }
  return 0;
}

// --help or --version: asked for, so the answer goes to standard output; a failed write of it
// is a failure.
int answerHelpOrVersion(const vantle::registry::RegistryOptions& options) {
  const std::string text = options.help ? std::string(vantle::registry::kRegistryUsage)
                                        : vantle::registry::registryVersionLine();
  return writeOut(text) ? 0 : fail("cannot write to standard output", errno);
}

// The endpoint handed over by the service manager, or else the one this process binds (and
// *boundHere says so: only that one still has to listen, and its file goes at the end, while
// *lock is held). Prints the reason and returns the exit status when there is neither, else 0.
int openEndpoint(UniqueFd* endpoint, UniqueFd* lock, bool* boundHere) {
  *boundHere = false;
  const vantle::registry::Inherited inherited = vantle::registry::takeInheritedListener(endpoint);
  if (inherited == vantle::registry::Inherited::kTaken) {
    return 0;
  }
  if (inherited != vantle::registry::Inherited::kNone) {
    writeLine("registryd: refusing the inherited socket: " +
              std::string(vantle::registry::describeRefusal(inherited)));
    return 1;
  }
  const status_t bound = vantle::registry::bindRegistryEndpoint(endpoint, lock);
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
    return 1;
  }
  if (bound == -EACCES || bound == -EPERM || bound == -EROFS) {
    // Only root may make the endpoint; anyone else runs a registry of their own in a mount
    // namespace with a /run/vantle of its own.
    writeLine(std::string("registryd: cannot make the endpoint ") +
              vantle::wire::kRegistrySocketPath + ": " + std::strerror(-bound) +
              " (it takes root, or a private " + vantle::wire::kRegistryDirectory +
              ": see registryd(8))");
    return 2;
  }
  if (bound != vantle::kOk) {
    fail("cannot listen on the registry endpoint", -bound);
    return 1;
  }
  *boundHere = true;
  return 0;
}

// The soft open-file limit, or 0 when it cannot be read.
rlim_t openFileLimit() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

std::string limitText(rlim_t limit) {
  return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit);
}

// The one line of a start, so that the journal tells what this daemon serves with.
std::string startLine(const std::string& policyFile, size_t rules, bool takenOver,
                      rlim_t limitBefore, rlim_t limitNow) {
  std::string line = "registryd: started: ";
  line += policyFile.empty() ? "no policy file"
                             : vantle::registry::countOf(rules, "rule") + " from " + policyFile;
  line += std::string(", endpoint ") + vantle::wire::kRegistrySocketPath +
          (takenOver ? " taken over" : " bound");
  line += ", open-file limit " + limitText(limitNow);
  line += limitNow == limitBefore ? " (not raised: it is the hard limit)"
                                  : " (raised from " + limitText(limitBefore) + ")";
  return line;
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
  if (!options.checkFile.empty()) {
    return checkPolicy(options.checkFile);
  }
  if (options.reloadPid != 0) {
    return reloadDaemon(options.policyFile, options.reloadPid);
  }
  // A hang-up before the loop takes it through its descriptor must not end the daemon either.
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &hangUp, nullptr);
  // The user database may keep the policy's read waiting (a network one that is not up yet):
  // a stop signal then ends the process at once. From then on nothing waits, and SIGTERM and
  // SIGINT wait for the loop, so that one during the rest of the start ends the daemon
  // cleanly (and fails the command of --background) instead of ending it half made.
  stopSignalsEndTheStart(true, options.background);
  vantle::registry::RegistryPolicy policy;
  const bool policyRead = readStartPolicy(&options.policyFile, &policy);
  stopSignalsEndTheStart(false, options.background);
  if (!policyRead) {
    return 2;
  }
  const size_t rules = policy.ruleCount();
  // A log reader that goes away must not end the daemon (its writes then fail and are
  // dropped); sends use MSG_NOSIGNAL anyway.
  (void)::signal(SIGPIPE, SIG_IGN);
  const rlim_t limitBefore = openFileLimit();
  if (!vantle::raiseOpenFileLimit()) {
    return fail("cannot raise the open-file limit", errno);
  }

  const std::string notifySocket = vantle::registry::takeNotifySocket();
  UniqueFd endpoint;
  UniqueFd endpointLock;
  bool boundHere = false;
  if (const int refused = openEndpoint(&endpoint, &endpointLock, &boundHere); refused != 0) {
    return refused;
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
  // Before the report, so that the line is in the log once the command of --background returns.
  logWriter.line(startLine(options.policyFile, rules, !boundHere, limitBefore, openFileLimit()));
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
  // The file of an endpoint made here goes with its registry; the service manager's stays.
  if (boundHere) {
    vantle::registry::removeRegistryEndpoint(endpointLock);
  }
  logWriter.flush();  // what the log takes now; the rest would only hold up the exit
  if (served != vantle::kOk) {
    return fail("stopped", -served);
  }
  return 0;
}
