// Daemons: launch, find, watch and end the daemons of a test.
#include "daemons.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "paths.h"
#include "proc_info.h"

namespace vantle::test {

// Each start method goes through launch(), which runs a command that puts itself in the
// background, waits for that command to return and finds the daemon it left by comparing this
// process's children before and after. A Daemon is recorded even when the launch fails, and the
// pointers handed out stay owned by Daemons. Waiting for output means reading the log file again
// until a line appears or a deadline passes. Signals and waits act only while running() holds, so
// a pid is left alone once it has been reaped.
std::string whyOtherUidsAreOutOfReach() {
  if (::geteuid() != 0 || inUserNamespace()) {
    return "needs real root outside a user namespace: other uids exist only there";
  }
  if (::access(kSetprivPath, X_OK) != 0) {
    return std::string("needs ") + kSetprivPath + " (util-linux) to act as other uids";
  }
  return {};
}
namespace {

using Clock = std::chrono::steady_clock;

// How often a log is read again while a line is awaited.
constexpr std::chrono::milliseconds kLogPollInterval{5};

}  // namespace

Daemons::Daemons() {
  // Daemons that go to the background become children of this process, not of init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vantle-e2e-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) {
    directory_ = pattern;
  }
}

Daemons::~Daemons() {
  // Runs before the failure check, so the processes end even when their logs are kept.
  stopAll();
  // Logs are kept for a failed test, so that its output can be read afterwards.
  if (testing::Test::HasFailure()) {
    return;
  }
  for (const auto& daemon : daemons_) {
    ::unlink(daemon->logPath.c_str());
  }
  ::rmdir(directory_.c_str());
}

std::string Daemons::newLogPath(std::string_view program) {
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name. The
  // first log of /opt/bin/registryd is 0-registryd.log; the counter keeps later runs of the same
  // program apart.
  const std::string_view name = program.substr(program.rfind('/') + 1);
  return directory_ + "/" + std::to_string(logCount_++) + "-" + std::string(name) + ".log";
}

Daemon* Daemons::startRegistry(bool verbose, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--background"};
  if (verbose) {
    args.emplace_back("--verbose");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  Daemon* daemon = startBackground(programPath("registryd"), args);
  // A launcher can exit with 0 and still leave no new child to be found, so the pid is checked
  // too.
  if (daemon->launchStatus != 0 || daemon->pid < 0) {
    ADD_FAILURE() << "registryd did not start (status " << daemon->launchStatus
                  << "): " << log(*daemon);
    return nullptr;
  }
  return daemon;
}

Daemon* Daemons::startServiceHost(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"--background", "--verbose"};
  words.insert(words.end(), args.begin(), args.end());
  return startBackground(programPath("service-host"), words);
}

Daemon* Daemons::startBackground(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<uid_t> runAs) {
  return launch(program, args, program, runAs);
}

std::vector<std::string> asUid(uid_t uid, const std::string& program,
                               const std::vector<std::string>& args) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> words = {"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

Daemon* Daemons::startThroughSetpriv(uid_t uid, const std::string& program,
                                     const std::vector<std::string>& args) {
  // runAs stays empty because setpriv switches the uid itself.
  return launch(kSetprivPath, asUid(uid, programPathFor(program, uid), args), program,
                std::nullopt);
}

Daemon* Daemons::launch(const std::string& command, const std::vector<std::string>& args,
                        const std::string& program, std::optional<uid_t> runAs) {
  auto owned = std::make_unique<Daemon>();
  Daemon* daemon = owned.get();
  // Recorded before any step that can fail, so the destructor also removes the log of a failed
  // launch. The vector holds pointers, so a Daemon keeps its address as the vector grows.
  daemons_.push_back(std::move(owned));
  daemon->program = program;
  daemon->logPath = newLogPath(program);

  const int logFd =
      ::open(daemon->logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Must be taken before the launch: a daemon already in this list would not count as new. With 40
  // before and 40 and 57 after, the pid is 57.
  const std::vector<pid_t> before = childrenRunning(program);
  LaunchOptions options;
  options.err = logFd;
  options.runAs = runAs;
  const pid_t launcher =
      launchProgram(runAs ? programPathFor(command, *runAs) : command, args, options);
  ::close(logFd);
  if (launcher < 0) {
    return daemon;
  }
  daemon->launcherPid = launcher;
  int status = 0;
  if (!waitForChild(launcher, kDaemonTimeout, &status)) {
    ::kill(launcher, SIGKILL);
    waitForChild(launcher, kDaemonTimeout, &status);
    ADD_FAILURE() << program << " did not return from --background";
    return daemon;
  }
  // -1 stands for a launcher ended by a signal, since exit statuses run from 0 to 255.
  daemon->launchStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (daemon->launchStatus != 0) {
    return daemon;
  }
  // Once the launcher has exited, its orphaned daemon is a child of this subreaper and can show up
  // here.
  for (pid_t pid : childrenRunning(program)) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) {
      daemon->pid = pid;
    }
  }
  return daemon;
}

std::string Daemons::log(const Daemon& daemon) {
  std::ifstream in(daemon.logPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Daemons::waitForLogLine(const Daemon& daemon, std::string_view line, int count,
                             std::chrono::milliseconds timeout) {
  return waitForLines(
      daemon, [line](const std::string& each) { return each == line; }, count, timeout);
}

bool Daemons::waitForLogLineStart(const Daemon& daemon, std::string_view prefix, int count,
                                  std::chrono::milliseconds timeout) {
  return waitForLines(
      daemon, [prefix](const std::string& each) { return each.starts_with(prefix); }, count,
      timeout);
}

bool Daemons::waitForLines(const Daemon& daemon,
                           const std::function<bool(const std::string&)>& match, int count,
                           std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::istringstream lines(log(daemon));
    // Counting starts over with each read, so lines logged before the call count too: waiting for
    // a second occurrence takes a count of 2.
    int seen = 0;
    for (std::string each; std::getline(lines, each);) {
      if (match(each)) {
        ++seen;
      }
    }
    if (seen >= count) {
      return true;
    }
    // Checked after the read, so even a zero timeout looks at the log once.
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kLogPollInterval);
  }
}

std::optional<std::string> Daemons::nextLogLine(Daemon* daemon, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::string text = log(*daemon);
    const size_t end = text.find('\n', daemon->logRead);
    // A line is given only once its newline is there. From "ready\nlis" the first call returns
    // "ready" and moves logRead to 6; "lis" waits for its end.
    if (end != std::string::npos) {
      std::string line = text.substr(daemon->logRead, end - daemon->logRead);
      daemon->logRead = end + 1;
      return line;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kLogPollInterval);
  }
}

void Daemons::signal(Daemon* daemon, int signalNumber) {
  // Keeps kill away from pid -1, which would signal every process this one may signal, and from a
  // reaped pid, which the kernel may have reused.
  if (daemon->running()) {
    ::kill(daemon->pid, signalNumber);
  }
}

bool Daemons::waitForExit(Daemon* daemon, std::chrono::milliseconds timeout) {
  if (!daemon->running()) {
    // True for a daemon reaped earlier, false for one whose pid was never found.
    return daemon->reaped;
  }
  if (!waitForChild(daemon->pid, timeout, &daemon->waitStatus)) {
    return false;
  }
  daemon->reaped = true;
  return true;
}

void Daemons::stop(Daemon* daemon, std::chrono::milliseconds timeout) {
  if (!daemon->running()) {
    return;
  }
  ::kill(daemon->pid, SIGTERM);
  if (waitForExit(daemon, timeout)) {
    return;
  }
  ::kill(daemon->pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait is there to reap. The whole call can take up to twice
  // the timeout.
  waitForExit(daemon, timeout);
}

void Daemons::stopAll() {
  // All get SIGTERM before any is waited for, so they shut down side by side and not one after
  // another.
  for (auto& daemon : daemons_) {
    if (daemon->running()) {
      ::kill(daemon->pid, SIGTERM);
    }
  }
  for (auto& daemon : daemons_) {
    stop(daemon.get());
  }
  // Anything else this test left behind as a child of ours (re-parented orphans included).
  for (const char* name : {"registryd", "service-host", "vantle"}) {
    for (pid_t pid : childrenRunning(programPath(name))) {
      ::kill(pid, SIGKILL);
      int status = 0;
      // Reaps the killed process, which would otherwise stay a zombie child of this one.
      waitForChild(pid, kDaemonTimeout, &status);
    }
  }
}

}  // namespace vantle::test
