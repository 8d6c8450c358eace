// registryd: the registry daemon. Reads its policy file, if any (a bad one stops it before it
// binds anything); takes the registry's endpoint from the service manager when one hands it over
// (socket activation), or else binds it (so that a second registry is told at once that one is
// running) and listens; then serves until SIGTERM or SIGINT, after telling a service manager
// that asked (NOTIFY_SOCKET) that it is ready; SIGHUP reads the policy file again, off the
// loop (policy_reload.h). With a state directory a bad policy file never stops the start: the
// daemon serves the last good copy instead (policy_load.h). With
// --background the command returns only once the daemon listens: the child that goes on
// reports through a pipe that it is ready, or closes the pipe after printing why it is not, and
// the command tells the service manager. --check-policy, --reload and --print-rules are the
// administrator's commands around a running daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/registry_connection.h"
#include "inherited_listener.h"
#include "policy_check.h"
#include "policy_load.h"
#include "policy_reload.h"
#include "process/log_writer.h"
#include "process/process_start.h"
#include "process/start_answer.h"
#include "process/write_all.h"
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
using vantle::writeAll;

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

// Writes each line of a policy's read at start to the log.
void writeLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    writeLine(line);
  }
}

// A path made absolute, since --background moves to / and a reload reads it again from there.
std::string absolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

// The state directory: --state-dir, or else the first the service manager gives for the unit's
// StateDirectory=; none when neither is set.
std::string stateDirectory(const std::string& option) {
  if (!option.empty()) {
    return absolutePath(option);
  }
  const char* given = std::getenv("STATE_DIRECTORY");
  if (given == nullptr) {
    return "";
  }
  const std::string_view dirs = given;
  return std::string(dirs.substr(0, dirs.find(':')));
}

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

// A reload's outcome, on the loop: its lines, and a good file's rules swapped in at once.
void applyReload(vantle::registry::PolicyLoad load, const std::string& file,
                 vantle::registry::RegistryServer* server, vantle::registry::ServedRules* current,
                 vantle::LogWriter* log) {
  for (const std::string& line : load.lines) {
    log->line(line);
  }
  if (!load.take) {
    return;
  }
  const size_t rules = load.policy.ruleCount();
  const size_t dropped = server->setPolicy(std::move(load.policy));
  server->setServedRules(load.served);
  *current = std::move(load.served);
  current->rules.clear();  // the reloader needs its source and time only
  std::string line =
      "registryd: policy reloaded from " + file + ": " + vantle::registry::countOf(rules, "rule");
  if (dropped > 0) {
    line += ", " + vantle::registry::countOf(dropped, "name") + " dropped";
  }
  log->line(line);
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
    static_cast<void>(writeAll(STDERR_FILENO, line));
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
  const sigset_t stop = vantle::stopSignalSet();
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
int reloadDaemon(const std::string& file, pid_t pid, const std::string& stateDir) {
  const vantle::registry::PolicyCheck check = vantle::registry::checkReload(
      file, vantle::registry::PolicyState(stateDirectory(stateDir)), pid);
  static_cast<void>(writeAll(STDERR_FILENO, check.err));
  if (check.status != 0) {
    return check.status;
  }
  if (::kill(pid, SIGHUP) != 0) {
    return fail("cannot signal " + std::to_string(pid), errno);
  }
  return 0;
}

// Whether pid is a registryd that runs (a pid freed and taken by another program is not).
bool registryRuns(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) {
    return false;
  }
  char comm[32] = "";
  const UniqueFd file(
      ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  const ssize_t n = file ? ::read(file.get(), comm, sizeof comm - 1) : -1;
  // A /proc that hides other processes tells nothing more: the signal's answer stands.
  return n <= 0 || std::string_view(comm, static_cast<size_t>(n)) == "registryd\n";
}

// `registryd --print-rules [--state-dir DIR]`.
int printRules(const std::string& stateDir) {
  const std::string dir = stateDirectory(stateDir);
  const vantle::registry::PolicyCheck check = vantle::registry::printServedRules(
      vantle::registry::PolicyState(dir.empty() ? std::string(vantle::registry::kDefaultStateDir)
                                                : dir),
      registryRuns);
  static_cast<void>(writeAll(STDERR_FILENO, check.err));
  if (!writeOut(check.out)) {
    return fail("cannot write to standard output", errno);
  }
  return check.status;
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
std::string startLine(const vantle::registry::ServedRules& served, bool takenOver,
                      rlim_t limitBefore, rlim_t limitNow) {
  std::string line = "registryd: started: ";
  line += served.source == vantle::registry::RulesSource::kNoPolicy
              ? "no policy file"
              : vantle::registry::rulesText(served);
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

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed stream would hand its number to the listener or the
  // signal descriptor, which detaching would then replace with /dev/null.
  vantle::holdStandardStreams();
  vantle::registry::RegistryOptions options;
  if (!vantle::registry::parseRegistryOptions(argc, argv, &options)) {
    // A usage that cannot be written changes nothing: the status says the command was wrong.
    static_cast<void>(writeAll(STDERR_FILENO, vantle::registry::kRegistryUsage));
    return 2;
  }
  if (options.help || options.version) {
    return vantle::answerHelpOrVersion("registryd",
                                       options.help ? std::string(vantle::registry::kRegistryUsage)
                                                    : vantle::registry::registryVersionLine());
  }
  if (!options.checkFile.empty()) {
    return checkPolicy(options.checkFile);
  }
  if (options.reloadPid != 0) {
    return reloadDaemon(options.policyFile, options.reloadPid, options.stateDir);
  }
  if (options.printRules) {
    return printRules(options.stateDir);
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
  if (!options.policyFile.empty()) {
    options.policyFile = absolutePath(options.policyFile);
  }
  const vantle::registry::PolicyState state(stateDirectory(options.stateDir));
  vantle::registry::PolicyLoad startPolicy =
      vantle::registry::loadAtStart(options.policyFile, state, now());
  stopSignalsEndTheStart(false, options.background);
  writeLines(startPolicy.lines);
  if (!startPolicy.take) {
    return 2;
  }
  startPolicy.lines.clear();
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
      return vantle::backgroundFailure("registryd", start, signalNumber);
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
  server.setPolicy(std::move(startPolicy.policy));
  server.setServedRules(startPolicy.served);
  server.setLogWriter(&logWriter);
  // The record names this process, the one that serves: with --background, the child.
  vantle::registry::publishServed(state, startPolicy.served, ::getpid(), &startPolicy.lines);
  const std::string startText =
      startLine(startPolicy.served, !boundHere, limitBefore, openFileLimit());
  vantle::registry::ServedRules current = std::move(startPolicy.served);
  current.rules.clear();
  // Its thread is made after the fork and once SIGHUP, SIGTERM and SIGINT are blocked: it
  // inherits the mask, so that they reach the loop's descriptor alone.
  vantle::registry::PolicyReloader reloader(options.policyFile, state, ::getpid());
  if (!options.policyFile.empty()) {
    const auto apply = [&] {
      if (std::optional<vantle::registry::PolicyLoad> load = reloader.take()) {
        applyReload(std::move(*load), options.policyFile, &server, &current, &logWriter);
      }
    };
    server.setHangUpHandler([&, apply] {
      reloader.request(current);
      if (reloader.doneFd() < 0) {
        apply();
      }
    });
    if (reloader.doneFd() >= 0) {
      server.setWatched(reloader.doneFd(), apply);
    }
  }
  if (const status_t started = server.init(); started != vantle::kOk) {
    return fail("cannot start", -started);
  }
  // Before the report, so that the line is in the log once the command of --background returns.
  for (const std::string& line : startPolicy.lines) {
    logWriter.line(line);
  }
  logWriter.line(startText);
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
      return vantle::backgroundFailure(
          "registryd",
          reported > 0 ? vantle::BackgroundStart::kStopped : vantle::BackgroundStart::kNoFork,
          reported);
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
