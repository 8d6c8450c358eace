// Daemons: launch, find, watch and end the daemons of a test.
#include "daemons.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "paths.h"
#include "proc_info.h"

namespace vantle::test {
namespace {

using Clock = std::chrono::steady_clock;

// How often a log is read again while a line is awaited.
constexpr std::chrono::milliseconds kLogPollInterval{5};

// Waits for a child to end and reaps it; false on timeout.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int* waitStatus) {
  const int processFd = openPidFd(pid);
  if (processFd >= 0) {
    pollfd entry{processFd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    ::close(processFd);
    if (n == 0) {
      return false;
    }
  }
  while (::waitpid(pid, waitStatus, 0) < 0) {
    if (errno != EINTR) {
      return true;  // not ours to reap, or already reaped: it is gone
    }
  }
  return true;
}

}  // namespace

Daemons::Daemons() {
  // Daemons that go to the background become children of this process, not of init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  char pattern[] = "/tmp/vantle-e2e-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) {
    directory_ = pattern;
  }
}

Daemons::~Daemons() {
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
  const std::string_view name = program.substr(program.rfind('/') + 1);
  return directory_ + "/" + std::to_string(logCount_++) + "-" + std::string(name) + ".log";
}

Daemon* Daemons::startRegistry() {
  Daemon* daemon = startBackground(programPath("registryd"), {"--background", "--verbose"});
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

Daemon* Daemons::startThroughSetpriv(uid_t uid, const std::string& program,
                                     const std::vector<std::string>& args) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> words = {"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
  words.insert(words.end(), args.begin(), args.end());
  return launch(kSetprivPath, words, program, std::nullopt);
}

Daemon* Daemons::launch(const std::string& command, const std::vector<std::string>& args,
                        const std::string& program, std::optional<uid_t> runAs) {
  auto owned = std::make_unique<Daemon>();
  Daemon* daemon = owned.get();
  daemons_.push_back(std::move(owned));
  daemon->program = program;
  daemon->logPath = newLogPath(program);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const std::string& word : args) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  const int logFd =
      ::open(daemon->logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const std::vector<pid_t> before = childrenRunning(program);
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    if (runAs) {
      const gid_t gid = *runAs;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(*runAs, *runAs, *runAs) != 0) {
        ::_exit(126);
      }
    }
    ::execv(command.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(devNull);
  if (launcher < 0) {
    return daemon;
  }
  daemon->launcherPid = launcher;
  int status = 0;
  if (!reap(launcher, kDaemonTimeout, &status)) {
    ::kill(launcher, SIGKILL);
    reap(launcher, kDaemonTimeout, &status);
    ADD_FAILURE() << program << " did not return from --background";
    return daemon;
  }
  daemon->launchStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (daemon->launchStatus != 0) {
    return daemon;
  }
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
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::istringstream lines(log(daemon));
    int seen = 0;
    for (std::string each; std::getline(lines, each);) {
      if (each == line) {
        ++seen;
      }
    }
    if (seen >= count) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kLogPollInterval);
  }
}

void Daemons::signal(Daemon* daemon, int signalNumber) {
  if (daemon->running()) {
    ::kill(daemon->pid, signalNumber);
  }
}

bool Daemons::waitForExit(Daemon* daemon, std::chrono::milliseconds timeout) {
  if (!daemon->running()) {
    return daemon->reaped;
  }
  if (!reap(daemon->pid, timeout, &daemon->waitStatus)) {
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
  waitForExit(daemon, timeout);
}

void Daemons::stopAll() {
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
      reap(pid, kDaemonTimeout, &status);
    }
  }
}

}  // namespace vantle::test
