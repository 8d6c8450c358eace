// Starting the programs under test and waiting for them: the one fork and exec of the test
// support (running a program to its end, starting a daemon, running vantle in the background),
// and the one bounded wait for a child to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantle::test {

// What the child's standard descriptors are and how it starts.
struct LaunchOptions {
  // A descriptor this process holds, made the child's stdin, stdout or stderr; kDevNull opens
  // /dev/null there, kClosed leaves the descriptor closed.
  static constexpr int kDevNull = -1;
  static constexpr int kClosed = -2;
  int in = kDevNull;
  int out = kDevNull;
  int err = kDevNull;
  // Runs the program as this uid, and as the gid of the same number, without other groups.
  std::optional<uid_t> runAs;
  // The signal state a shell gives a program: nothing blocked, and SIGPIPE at its default or,
  // with ignoreSigpipe, ignored. Unset, the child keeps this process's.
  std::optional<bool> ignoreSigpipe;
};

// Takes the uid, and the gid of the same number, with no supplementary groups: in a child that
// acts as another user. Safe between fork and exec.
bool becomeUid(uid_t id);

// Exit statuses of a child that did not get as far as the program.
inline constexpr int kCannotSwitchUidStatus = 126;
inline constexpr int kCannotExecStatus = 127;

// Starts path with argv[0] = path and the given arguments after it; its pid, or -1.
pid_t launchProgram(const std::string& path, const std::vector<std::string>& args,
                    const LaunchOptions& options = {});

// Waits for a child (or an orphan this process reaps as subreaper) to end and reaps it, its
// wait status in *waitStatus. False on timeout, when the child is left running. A pid that is
// not ours to reap counts as ended.
bool waitForChild(pid_t pid, std::chrono::milliseconds timeout, int* waitStatus);

// The exit status in a wait status, or -1 when the child did not exit.
int exitStatusOf(int waitStatus);

}  // namespace vantle::test
