// What `vantle` shows of a descriptor that holds control characters or hidden code points: on a
// terminal (a pseudo-terminal here) each C0, DEL and C1 control as \xNN and each format
// character, bidirectional control, default-ignorable and line or paragraph separator as
// \u{NNNN}, a backslash as \\ and a blank other than U+0020 as \u{NNNN}, so that a host can
// neither send escape sequences to the terminal of whoever lists nor make a descriptor read as
// another; into a pipe the bytes as they are, for scripts.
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

// A descriptor that reads as `demo.IPower` but is not: a right-to-left override, a zero-width
// space, an isolate pair and marks, a grapheme joiner and a Hangul filler, a tag character
// above U+FFFF, a line separator and a no-break space.
const std::string kHiddenDescriptor =
    "\xE2\x80\xAE"
    "demo\xE2\x80\x8B.\xE2\x81\xA6I\xE2\x81\xA9\xE2\x80\x8E\xD8\x9C"
    "Pow\xCD\x8F"
    "er\xE3\x85\xA4\xF3\xA0\x81\x81\xE2\x80\xA8\xC2\xA0"
    "x";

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

class VantleTerminalTest : public test::RegistryFixture {
 protected:
  // `vantle list` must write onTerminal on a terminal and piped into a pipe, and succeed.
  static void expectListing(const std::string& onTerminal, const std::string& piped) {
    const TerminalRun terminal = runOnTerminal({"list"});
    EXPECT_TRUE(WIFEXITED(terminal.waitStatus) && WEXITSTATUS(terminal.waitStatus) == 0);
    EXPECT_EQ(terminal.out, onTerminal);
    const test::ProgramResult pipe = test::runProgram(test::programPath("vantle"), {"list"});
    EXPECT_EQ(pipe.exitStatus, 0);
    EXPECT_EQ(pipe.out, piped);
  }
};

TEST_F(VantleTerminalTest, ControlCharactersAreEscapedOnATerminalOnly) {
  serviceHost({"--descriptor", kDescriptor, "ctl"});
  serviceHost({"plain"});
  expectListing(
      "Found 2 services:\n"
      "0\tctl: [a\\x1b[31mb\\x09c\\x7fd\\x9be\\x85\xc3\xa9]\n"
      "1\tplain: [demo.IEcho]\n",
      "Found 2 services:\n0\tctl: [" + kDescriptor + "]\n1\tplain: [demo.IEcho]\n");
}

TEST_F(VantleTerminalTest, HiddenCodePointsAreEscapedOnATerminalOnly) {
  serviceHost({"--descriptor", kHiddenDescriptor, "hidden"});
  expectListing(
      "Found 1 services:\n"
      "0\thidden: [\\u{202e}demo\\u{200b}.\\u{2066}I\\u{2069}\\u{200e}\\u{061c}Pow"
      "\\u{034f}er\\u{3164}\\u{e0041}\\u{2028}\\u{00a0}x]\n",
      "Found 1 services:\n0\thidden: [" + kHiddenDescriptor + "]\n");
}

TEST_F(VantleTerminalTest, NoDescriptorReadsAsAnotherOnATerminal) {
  // A real zero-width space beside its spelling, and each blank other than U+0020 beside the
  // plain space it reads as.
  const struct {
    const char* name;
    std::string descriptor;
    std::string shown;
  } rows[] = {
      {"a.real", "demo.I\xE2\x80\x8BPower", "demo.I\\u{200b}Power"},
      {"b.spelled", "demo.I\\u{200b}Power", "demo.I\\\\u{200b}Power"},
      {"c.space", "demo.I Power", "demo.I Power"},
      {"d.blanks",
       "\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80\xE2\xA0"
       "\x80",
       "\\u{00a0}\\u{1680}\\u{2000}\\u{200a}\\u{202f}\\u{205f}\\u{3000}\\u{2800}"},
  };
  std::string onTerminal = "Found 4 services:\n";
  std::string piped = onTerminal;
  int index = 0;
  for (const auto& row : rows) {
    serviceHost({"--descriptor", row.descriptor, row.name});
    const std::string prefix = std::to_string(index++) + "\t" + row.name + ": [";
    onTerminal += prefix + row.shown + "]\n";
    piped += prefix + row.descriptor + "]\n";
  }
  expectListing(onTerminal, piped);
}

}  // namespace
}  // namespace vantle
