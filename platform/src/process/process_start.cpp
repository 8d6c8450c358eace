// The start of a program: the standard streams held, the open-file limit raised, the stop
// signals blocked, and the move to the background with a report on a pipe that the parent waits
// for, or a stop signal.
#include "process/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vantle {
namespace {

// The parent's side: the child's report, its end without one, or a stop signal.
BackgroundStart awaitReport(pid_t child, const UniqueFd& report, int* signalNumber) {
  // The signalfd delivers only signals that are blocked, which startInBackground has seen to
  // before the fork. It is non-blocking because the read after the loop also runs when the report
  // came first and no signal is there.
  const sigset_t signals = stopSignalSet();
  const UniqueFd stop(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  bool reported = false;
  for (;;) {
    pollfd events[2] = {{report.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    // Without a signalfd only the pipe is watched; events[1].revents then keeps its initial 0, so
    // the check on it below never matches.
    const int ready = ::poll(events, stop ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      break;
    }
    // A child that ends closes the last write end, which wakes poll with POLLHUP; the read then
    // gives 0 bytes and reported stays false.
    if ((events[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char byte = 0;
      const ssize_t n = ::read(report.get(), &byte, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      reported = n == 1;
      break;
    }
    if ((events[1].revents & POLLIN) != 0) {
      break;
    }
  }
  // A signal that came with the report still fails the start: the caller asked to stop.
  *signalNumber = pendingStopSignal();
  if (stop) {
    signalfd_siginfo info{};
    if (::read(stop.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      *signalNumber = static_cast<int>(info.ssi_signo);
    }
  }
  if (*signalNumber != 0) {
    ::kill(child, SIGTERM);
  }
  // Only a child that was told to stop or never reported is waited for. One that reported goes on
  // serving, and waiting for it would hold the command.
  if (*signalNumber != 0 || !reported) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (*signalNumber != 0) {
    return BackgroundStart::kStopped;
  }
  return reported ? BackgroundStart::kReady : BackgroundStart::kFailed;
}

}  // namespace

sigset_t stopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Going upwards matters: with 0 and 2 closed, the first pass fills 0 and the third fills 2, as
// every lower number is taken by then.
void holdStandardStreams() {
  // open() takes the lowest free number, the one being filled.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      static_cast<void>(::open("/dev/null", O_RDONLY));
    }
  }
}

bool raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  if (limit.rlim_cur == limit.rlim_max) {
    return true;
  }
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void blockStopSignals() {
  const sigset_t signals = stopSignalSet();
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
}

// Only looks: the signal stays pending for whoever takes it later. SIGTERM wins when both are
// pending.
int pendingStopSignal() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) {
    return 0;
  }
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    if (sigismember(&pending, signalNumber) == 1) {
      return signalNumber;
    }
  }
  return 0;
}

BackgroundStart startInBackground(UniqueFd* ready, int* signalNumber, pid_t* childPid) {
  *signalNumber = 0;
  // Blocking comes before the fork so that the child inherits the mask and neither process has a
  // moment in which a stop signal would end it.
  blockStopSignals();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return BackgroundStart::kNoFork;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    return BackgroundStart::kNoFork;
  }
  if (child == 0) {
    readEnd.reset();
    *ready = std::move(writeEnd);
    return BackgroundStart::kChild;
  }
  // The parent must give up its own write end, or its read would never see end of file when the
  // child dies without reporting.
  writeEnd.reset();
  if (childPid != nullptr) {
    *childPid = child;
  }
  return awaitReport(child, readEnd, signalNumber);
}

bool detachFromCaller() {
  ::setsid();
  if (::chdir("/") != 0) {
    return false;
  }
  // With descriptors 0 to 2 already held, this one is numbered 3 or higher, so each dup2 makes a
  // separate copy that outlives it.
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) {
    return false;
  }
  return ::dup2(null.get(), STDIN_FILENO) >= 0 && ::dup2(null.get(), STDOUT_FILENO) >= 0;
}

int takeStopSignal(bool* fromParent) {
  *fromParent = false;
  const sigset_t signals = stopSignalSet();
  siginfo_t info{};
  const timespec now{};
  // The zero timeout makes this a check that returns at once. The signals must be blocked, or they
  // would act before they could be taken here.
  const int signalNumber = ::sigtimedwait(&signals, &info, &now);
  if (signalNumber <= 0) {
    return 0;
  }
  *fromParent = info.si_pid == ::getppid();
  return signalNumber;
}

int reportReady(UniqueFd* ready, bool* fromParent) {
  if (const int signalNumber = takeStopSignal(fromParent); signalNumber != 0) {
    // Closing the pipe with nothing written is what the parent reads as a failed start.
    ready->reset();
    return signalNumber;
  }
  // The parent counts the byte and ignores its value.
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(ready->get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  ready->reset();
  return n == 1 ? 0 : -1;
}

}  // namespace vantle
