// runProgram: fork and exec with both output streams on pipes, read them with poll until the
// program has ended (a pidfd tells when), then take what is left in the pipes without waiting
// for any process the program left behind.
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_process.h"
#include "memcheck.h"
#include "paths.h"
#include "proc_info.h"

namespace vantle::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what the pipe holds now; false once it reached its end.
bool drain(int fd, std::string* into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
}

void closeIfOpen(int* fd) {
  if (*fd >= 0) {
    ::close(*fd);
  }
  *fd = -1;
}

}  // namespace

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  // The memcheck entries of the tables run vantle inside valgrind (memcheck.h).
  if (memcheckEnabled() && path == programPath("vantle")) {
    return runUnderMemcheck(path, args, timeout);
  }
  ProgramResult result;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return result;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  LaunchOptions streams;
  streams.out = outPipe[1];
  streams.err = errPipe[1];
  const pid_t child = launchProgram(path, args, streams);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  int outFd = outPipe[0];
  int errFd = errPipe[0];
  if (child < 0) {
    closeIfOpen(&outFd);
    closeIfOpen(&errFd);
    return result;
  }
  ::fcntl(outFd, F_SETFL, O_NONBLOCK);
  ::fcntl(errFd, F_SETFL, O_NONBLOCK);
  int processFd = openPidFd(child);

  const Clock::time_point deadline = Clock::now() + timeout;
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(child, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd fds[3] = {{processFd, POLLIN, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    const int n = ::poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      break;
    }
    if (outFd >= 0 && fds[1].revents != 0 && !drain(outFd, &result.out)) {
      closeIfOpen(&outFd);
    }
    if (errFd >= 0 && fds[2].revents != 0 && !drain(errFd, &result.err)) {
      closeIfOpen(&errFd);
    }
    // Without a pidfd the end of both pipes has to do.
    ended = processFd >= 0 ? fds[0].revents != 0 : (outFd < 0 && errFd < 0);
  }
  // The program is gone: what it wrote is in the pipes already.
  if (outFd >= 0) {
    drain(outFd, &result.out);
  }
  if (errFd >= 0) {
    drain(errFd, &result.err);
  }
  closeIfOpen(&outFd);
  closeIfOpen(&errFd);
  closeIfOpen(&processFd);

  int status = 0;
  if (!waitForChild(child, timeout, &status)) {
    ::kill(child, SIGKILL);
    waitForChild(child, timeout, &status);
    result.timedOut = true;
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace vantle::test
