// What `vantle` shows of a descriptor that holds control characters: on a terminal (a
// pseudo-terminal here) each C0, DEL and C1 control as \xNN, so that a host cannot send escape
// sequences to the terminal of whoever lists; into a pipe the bytes as they are, for scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "paths.h"
#include "registry_fixture.h"
#include "run_program.h"

namespace vantle {
namespace {

constexpr int kReadLimitMs = 10000;

// ESC [ 3 1 m, a tab, DEL, the C1 control U+009B (CSI) and U+0085, between ordinary text and
// a character past ASCII that stays as it is.
const std::string kDescriptor =
    "a\x1b[31mb\tc\x7f"
    "d\xc2\x9b"
    "e\xc2\x85\xc3\xa9";

struct TerminalRun {
  std::string out;
  int waitStatus = -1;
};

// Runs `vantle ARGS...` with standard output on a pseudo-terminal (without the terminal's
// newline translation) and reads everything it writes there.
TerminalRun runOnTerminal(const std::vector<std::string>& args) {
  TerminalRun run;
  termios mode{};
  cfmakeraw(&mode);
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, &mode, nullptr);
  if (child == 0) {
    std::vector<char*> argv;
    const std::string path = test::programPath("vantle");
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  char buffer[4096];
  for (;;) {
    pollfd readable{master, POLLIN, 0};
    if (::poll(&readable, 1, kReadLimitMs) != 1) {
      ADD_FAILURE() << "no end of output";
      ::kill(child, SIGKILL);
      break;
    }
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // EIO once the program has gone and closed the terminal
    }
    run.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(master);
  ::waitpid(child, &run.waitStatus, 0);
  return run;
}

class VantleTerminalTest : public test::RegistryFixture {};

TEST_F(VantleTerminalTest, ControlCharactersAreEscapedOnATerminalOnly) {
  serviceHost({"--descriptor", kDescriptor, "ctl"});
  serviceHost({"plain"});
  const TerminalRun terminal = runOnTerminal({"list"});
  EXPECT_TRUE(WIFEXITED(terminal.waitStatus) && WEXITSTATUS(terminal.waitStatus) == 0);
  EXPECT_EQ(terminal.out,
            "Found 2 services:\n"
            "0\tctl: [a\\x1b[31mb\\x09c\\x7fd\\x9be\\x85\xc3\xa9]\n"
            "1\tplain: [demo.IEcho]\n");

  const test::ProgramResult piped = test::runProgram(test::programPath("vantle"), {"list"});
  EXPECT_EQ(piped.exitStatus, 0);
  EXPECT_EQ(piped.out,
            "Found 2 services:\n0\tctl: [" + kDescriptor + "]\n1\tplain: [demo.IEcho]\n");
}

}  // namespace
}  // namespace vantle
