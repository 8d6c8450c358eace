// launchProgram and waitForChild. The child does only what is safe between fork and exec: the
// argument vector is built before the fork.
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "proc_info.h"

namespace vantle::test {
namespace {

// Makes the descriptor the child's target one: a dup of ours, /dev/null, or none.
void placeStream(int source, int target, int devNull) {
  if (source == LaunchOptions::kClosed) {
    ::close(target);
    return;
  }
  ::dup2(source == LaunchOptions::kDevNull ? devNull : source, target);
}

[[noreturn]] void execChild(const std::string& path, char* const* argv,
                            const LaunchOptions& options, int devNull) {
  if (options.ignoreSigpipe) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    static_cast<void>(::signal(SIGPIPE, *options.ignoreSigpipe ? SIG_IGN : SIG_DFL));
  }
  placeStream(options.in, STDIN_FILENO, devNull);
  placeStream(options.out, STDOUT_FILENO, devNull);
  placeStream(options.err, STDERR_FILENO, devNull);
  if (options.runAs && !becomeUid(*options.runAs)) {
    ::_exit(kCannotSwitchUidStatus);
  }
  ::execv(path.c_str(), argv);
  ::_exit(kCannotExecStatus);
}

}  // namespace

bool becomeUid(uid_t id) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 &&
         ::setresuid(id, id, id) == 0;
}

pid_t launchProgram(const std::string& path, const std::vector<std::string>& args,
                    const LaunchOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& word : args) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child == 0) {
    execChild(path, argv.data(), options, devNull);
  }
  ::close(devNull);
  return child;
}

bool waitForChild(pid_t pid, std::chrono::milliseconds timeout, int* waitStatus) {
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

int exitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace vantle::test
