// How the daemons start: with standard streams closed, `--background` returns 0 only for a
// daemon that serves, and SIGTERM still ends it; a SIGTERM or SIGINT that comes before
// `--background` returns fails the command with a message and leaves nothing serving. The test
// is the parent of every daemon left in the background (see e2e_main.cpp), so it sees them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "poll_until.h"
#include "proc_info.h"
#include "registry_fixture.h"
#include "run_program.h"

namespace vantle {
namespace {

using test::Daemon;
using test::Daemons;
using test::ProgramResult;

constexpr std::chrono::milliseconds kWait{10000};

bool eventually(const std::function<bool()>& done) { return test::pollUntil(done, kWait); }

ProgramResult vantle(const std::vector<std::string>& args) {
  return test::runProgram(test::programPath("vantle"), args);
}

// `PROGRAM ARGS...` run by the shell with the redirections, which close standard streams.
ProgramResult runWithClosedStreams(const std::string& program, const std::string& args,
                                   const std::string& redirections) {
  return test::runProgram(
      "/bin/sh", {"-c", "exec \"$0\" " + args + " " + redirections, test::programPath(program)});
}

// The one daemon of the program the test has left running, ended with SIGTERM: it must end.
void expectEndsOnSigterm(const std::string& program) {
  const std::vector<pid_t> running = test::childrenRunning(test::programPath(program));
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(::kill(running[0], SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return test::childrenRunning(test::programPath(program)).empty(); }))
      << program << " did not end on SIGTERM";
}

const char* const kClosedStreams[] = {"<&-", ">&-", "2>&-", "<&- >&-", "<&- 2>&-", "<&- >&- 2>&-"};

class DaemonStartTest : public test::RegistryFixture {
 protected:
  void SetUp() override {}  // each test starts what it needs
};

TEST_F(DaemonStartTest, TheRegistryWithClosedStreamsServesAndEndsOnSigterm) {
  for (const char* redirections : kClosedStreams) {
    SCOPED_TRACE(redirections);
    const ProgramResult started = runWithClosedStreams("registryd", "--background", redirections);
    EXPECT_EQ(started.exitStatus, 0) << started.err;
    const ProgramResult listed = vantle({"list"});
    EXPECT_EQ(listed.out, "Found 0 services:\n");
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    expectEndsOnSigterm("registryd");
  }
}

TEST_F(DaemonStartTest, AHostWithClosedStreamsServesAndEndsOnSigterm) {
  startRegistry();
  for (const char* redirections : kClosedStreams) {
    SCOPED_TRACE(redirections);
    const ProgramResult started =
        runWithClosedStreams("service-host", "--background closed.streams", redirections);
    EXPECT_EQ(started.exitStatus, 0) << started.err;
    const ProgramResult called = vantle({"call", "closed.streams", "1", "i32", "5"});
    EXPECT_EQ(called.exitStatus, 0) << called.err;
    EXPECT_EQ(called.out.rfind("Result: Parcel(36 bytes)\n", 0), 0u) << called.out;
    expectEndsOnSigterm("service-host");
    EXPECT_TRUE(eventually([] {
      return vantle({"check", "closed.streams"}).out == "Service closed.streams: not found\n";
    }));
  }
}

// service-host registering 5,000 names gets the signal after the 10th: the command fails with
// a message, no host is left and no name stays.
TEST_F(DaemonStartTest, ASignalWhileAHostRegistersFailsTheCommandAndLeavesNothing) {
  std::vector<std::string> args = {"--background"};
  for (int i = 0; i < 5000; ++i) {
    args.push_back("n" + std::to_string(i));
  }
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    // A registry of its own for each round, so that its log holds only this round's lines and
    // the tenth add is seen while the host still registers.
    if (registry_ != nullptr) {
      stopRegistry(SIGTERM);
    }
    startRegistry();
    test::ProgramRun run(test::programPath("service-host"), args);
    for (;;) {
      const std::optional<std::string> line = Daemons::nextLogLine(registry_);
      ASSERT_TRUE(line.has_value()) << "no tenth add";
      if (line->rfind("add n9 ", 0) == 0) {
        break;
      }
    }
    ASSERT_EQ(::kill(run.pid(), signalNumber), 0);
    const ProgramResult result = run.finish(kWait);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, std::string("service-host: stopped by ") +
                              (signalNumber == SIGINT ? "SIGINT" : "SIGTERM") +
                              " before it served\n");
    EXPECT_TRUE(test::childrenRunning(test::programPath("service-host")).empty());
    EXPECT_TRUE(eventually([] { return vantle({"list"}).out == "Found 0 services:\n"; }))
        << vantle({"list"}).out.substr(0, 200);
  }
}

// registryd held in its start by a user database that does not answer, as a network one that
// is not up yet would: a FIFO in place of /etc/passwd, in a mount namespace of its own, which
// no process ever opens for writing. The signal comes while it waits to open it, reading the
// policy, before it binds anything.
TEST_F(DaemonStartTest, ASignalWhileTheRegistryStartsEndsItAndLeavesNothing) {
  char pattern[] = "/tmp/registry-start-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string fifo = dir + "/passwd";
  const std::string policy = dir + "/registry.policy";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(policy) << "own power someone\n";
  for (const bool background : {true, false}) {
    for (const int signalNumber : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(background ? "--background, " : "foreground, ") +
                   strsignal(signalNumber));
      std::vector<std::string> args = {
          "--mount",
          "/bin/sh",
          "-c",
          "mount --bind \"$1\" /etc/passwd || exit 77; shift; exec \"$@\"",
          "sh",
          fifo,
          test::programPath("registryd"),
          "--policy",
          policy};
      if (background) {
        args.push_back("--background");
      }
      test::ProgramRun run("/usr/bin/unshare", args);
      // The kernel's word for where it sleeps: opening a FIFO that has no writer.
      const std::string wchan = "/proc/" + std::to_string(run.pid()) + "/wchan";
      const bool waiting = eventually([&] {
        std::ifstream in(wchan);
        std::string where;
        return std::getline(in, where) && where == "wait_for_partner";
      });
      if (!waiting) {
        const ProgramResult result = run.finish(kWait);
        if (result.exited && result.exitStatus == 77) {
          std::filesystem::remove_all(dir);
          GTEST_SKIP() << "cannot bind-mount in a mount namespace of its own: " << result.err;
        }
        FAIL() << "registryd never waited on the user database: " << result.err;
      }
      ASSERT_EQ(::kill(run.pid(), signalNumber), 0);
      const ProgramResult result = run.finish(kWait);
      EXPECT_TRUE(result.exited) << "signal " << result.signal;
      if (background) {
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, std::string("registryd: stopped by ") +
                                  (signalNumber == SIGINT ? "SIGINT" : "SIGTERM") +
                                  " before it served\n");
      } else {
        // In the foreground a stop signal ends it cleanly, at its start as later.
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.err, "");
      }
      EXPECT_TRUE(test::childrenRunning(test::programPath("registryd")).empty());
      EXPECT_EQ(vantle({"list"}).exitStatus, 20);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantle
