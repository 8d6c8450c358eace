// ProgramRun: launch with both output streams on pipes, read them with poll until the program
// has ended (a pidfd tells when), then take what is left in the pipes without waiting for any
// process the program left behind.
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_process.h"
#include "daemons.h"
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

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The reading end of a new pipe, non-blocking, and its writing end in *writeEnd; -1 on failure.
int openPipe(int* writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return -1;
  }
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  *writeEnd = ends[1];
  return ends[0];
}

}  // namespace

ProgramRun::ProgramRun(const std::string& path, const std::vector<std::string>& args, Output output,
                       std::optional<bool> ignoreSigpipe) {
  int errWrite = -1;
  errFd_ = openPipe(&errWrite);
  if (errFd_ < 0) {
    return;
  }
  LaunchOptions options;
  options.err = errWrite;
  options.ignoreSigpipe = ignoreSigpipe;
  int outWrite = -1;
  if (output == Output::kDevFull) {
    outWrite = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (output == Output::kPipe || output == Output::kClosedPipe) {
    outFd_ = openPipe(&outWrite);
    if (output == Output::kClosedPipe) {
      closeIfOpen(&outFd_);
    }
  }
  const bool closed = output == Output::kClosed || output == Output::kClosedWithInput;
  options.out = closed ? LaunchOptions::kClosed : outWrite;
  if (output == Output::kClosedWithInput) {
    options.in = LaunchOptions::kClosed;
  }
  pid_ = launchProgram(path, args, options);
  closeIfOpen(&outWrite);
  closeIfOpen(&errWrite);
  if (pid_ > 0) {
    processFd_ = openPidFd(pid_);
  }
}

ProgramRun::~ProgramRun() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitForChild(pid_, kDefaultProgramTimeout, &status);
  }
  closeIfOpen(&outFd_);
  closeIfOpen(&errFd_);
  closeIfOpen(&processFd_);
}

std::string ProgramRun::readLine(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  size_t end;
  while ((end = out_.find('\n')) == std::string::npos && outFd_ >= 0 && msLeft(deadline) > 0) {
    pollfd entry{outFd_, POLLIN, 0};
    if (::poll(&entry, 1, msLeft(deadline)) > 0 && !drain(outFd_, &out_)) {
      closeIfOpen(&outFd_);
    }
  }
  const size_t take = end == std::string::npos ? out_.size() : end + 1;
  std::string line = out_.substr(0, take);
  out_.erase(0, take);
  return line;
}

void ProgramRun::closeOutput() {
  closeIfOpen(&outFd_);
  out_.clear();
}

ProgramResult ProgramRun::finish(std::chrono::milliseconds timeout) {
  ProgramResult result;
  if (pid_ < 0) {
    return result;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  bool ended = false;
  while (!ended) {
    if (msLeft(deadline) == 0) {
      ::kill(pid_, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd fds[3] = {{processFd_, POLLIN, 0}, {outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 3, msLeft(deadline)) < 0 && errno != EINTR) {
      break;
    }
    if (outFd_ >= 0 && fds[1].revents != 0 && !drain(outFd_, &out_)) {
      closeIfOpen(&outFd_);
    }
    if (errFd_ >= 0 && fds[2].revents != 0 && !drain(errFd_, &err_)) {
      closeIfOpen(&errFd_);
    }
    // Without a pidfd the end of both pipes has to do.
    ended = processFd_ >= 0 ? fds[0].revents != 0 : (outFd_ < 0 && errFd_ < 0);
  }
  // The program is gone: what it wrote is in the pipes already.
  if (outFd_ >= 0) {
    drain(outFd_, &out_);
  }
  if (errFd_ >= 0) {
    drain(errFd_, &err_);
  }
  int status = 0;
  if (!waitForChild(pid_, timeout, &status)) {
    ::kill(pid_, SIGKILL);
    waitForChild(pid_, timeout, &status);
    result.timedOut = true;
  }
  reaped_ = true;
  result.out = std::move(out_);
  result.err = std::move(err_);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  // The memcheck entries of the tables run vantle inside valgrind (memcheck.h).
  if (memcheckEnabled() && path == programPath("vantle")) {
    return runUnderMemcheck(path, args, timeout);
  }
  ProgramRun run(path, args);
  return run.finish(timeout);
}

ProgramResult runProgramAs(uid_t uid, std::string_view program,
                           const std::vector<std::string>& args) {
  const std::string path = programPath(program);
  if (uid == 0) {
    return runProgram(path, args);
  }
  return runProgram(kSetprivPath, asUid(uid, programPathFor(path, uid), args));
}

}  // namespace vantle::test
