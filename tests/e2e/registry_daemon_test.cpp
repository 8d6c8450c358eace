// registryd's start-up and options end to end: a second daemon refused, the usage, help and
// version, the policy file read at start and again on SIGHUP, the move to the background and
// its end on a signal, and the open-file limit it raises. The daemon is the real one, started
// by each test in the test's own namespaces (registry_daemon_fixture.h) and driven by raw peers
// (registry_peer.h). Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "paths.h"
#include "registry_daemon_fixture.h"
#include "registry_peer.h"
#include "run_program.h"
#include "vantle/version.h"
#include "wire/wire.h"

namespace vantle::registry_e2e {
namespace {

using std::string_literals::operator""s;

// Runs registryd in the foreground with args to its end; its exit code and its standard error.
std::pair<int, std::string> runRegistryd(const std::vector<std::string>& args) {
  const test::ProgramResult result = test::runProgram(test::programPath("registryd"), args);
  return {result.exited ? result.exitStatus : -1, result.err};
}

TEST_F(RegistryTest, RefusesToStartTwice) {
  startDaemon();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--background"}}) {
    auto [code, err] = runRegistryd(args);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "registryd: a registry is already running\n");
  }
  // The first one is untouched.
  RawPeer client;
  EXPECT_TRUE(list(client).empty());
}

TEST_F(RegistryTest, UnknownOptionsGiveUsage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--verbose", "list"},
        std::vector<std::string>{"-v"}, std::vector<std::string>{"--policy"},
        std::vector<std::string>{"--policy="}, std::vector<std::string>{"--policy", ""},
        std::vector<std::string>{"--check-policy"}, std::vector<std::string>{"--reload", "1"},
        std::vector<std::string>{"--policy", "p", "--reload", "-1"}}) {
    auto [code, err] = runRegistryd(args);
    EXPECT_EQ(code, 2) << args.back();
    EXPECT_EQ(err,
              "usage: registryd [--background] [--verbose] [--policy FILE] [--state-dir DIR] "
              "[--help] [--version]\n"
              "       registryd --check-policy FILE\n"
              "       registryd --policy FILE [--state-dir DIR] --reload PID\n"
              "       registryd --print-rules [--state-dir DIR]\n")
        << args.back();
  }
}

TEST_F(RegistryTest, ABadPolicyFileStopsItBeforeItListens) {
  PolicyFile policy;
  struct Row {
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {"# ok\nown demo.* 1000\ngrant x 1\n", ":3: unknown word \"grant\""},
      {"own a*b 1000\n", ":1: bad pattern \"a*b\""},
      {"own power root\0junk\n"s, ":1: NUL byte in \"root\\x00junk\""},
  };
  for (const Row& row : rows) {
    policy.write(row.text);
    for (const char* form : {"--policy", "--policy="}) {
      std::vector<std::string> args = {"--background"};
      if (std::string_view(form) == "--policy") {
        args.insert(args.end(), {"--policy", policy.path()});
      } else {
        args.push_back(form + policy.path());
      }
      auto [code, err] = runRegistryd(args);
      EXPECT_EQ(code, 2) << row.text;
      EXPECT_EQ(err, "registryd: " + policy.path() + row.error + "\n");
    }
  }
  auto [code, err] = runRegistryd({"--background", "--policy", policy.path() + ".missing"});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err,
            "registryd: " + policy.path() + ".missing: cannot read: No such file or directory\n");
}

TEST_F(RegistryTest, SighupReadsARelativePolicyPathFromWhereItWasStarted) {
  // In a folder of the working directory, so that the path means nothing from /.
  PolicyFile policy("vantle-policy-XXXXXX");
  policy.write("own demo.* 4242\n");
  // The daemon moves to / in the background; the file is still the one it was started with.
  const std::string& relative = policy.path();
  ASSERT_FALSE(std::filesystem::exists("/" + relative));
  startDaemon(/*verbose=*/true, {"--policy", relative});
  ASSERT_EQ(::kill(registry_->pid, SIGHUP), 0);
  expectLog({"registryd: policy reloaded from " + std::filesystem::absolute(relative).string() +
             ": 1 rule"});
}

TEST_F(RegistryTest, SighupWithoutAPolicyChangesNothing) {
  startDaemon(/*verbose=*/true);
  RawPeer host;
  ASSERT_EQ(add(host, u"kept", 1), kOk);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::kill(registry_->pid, SIGHUP), 0);
  }
  // Requests after the signals are served, in order, by the same daemon with the same names.
  RawPeer client;
  std::optional<Message> reply = lookup(client, u"kept");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kOk);
  const std::string me =
      " uid=" + std::to_string(::getuid()) + " pid=" + std::to_string(::getpid());
  expectLog({"add kept" + me, "lookup kept" + me});
  EXPECT_EQ(stopRegistry(SIGTERM), 0);
}

// Asked for, the usage and the version go to standard output with status 0, even while a
// registry runs (they never reach its socket); a bad word beside them is still refused.
TEST_F(RegistryTest, HelpAndVersionGoToStandardOutput) {
  startDaemon();
  struct Row {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string usage =
      "usage: registryd [--background] [--verbose] [--policy FILE] [--state-dir DIR] [--help] "
      "[--version]\n"
      "       registryd --check-policy FILE\n"
      "       registryd --policy FILE [--state-dir DIR] --reload PID\n"
      "       registryd --print-rules [--state-dir DIR]\n";
  const std::string version = "registryd " + std::string(kVersion) + "\n";
  const Row rows[] = {{{"--help"}, usage},
                      {{"--verbose", "--help", "--version"}, usage},
                      {{"--version"}, version},
                      {{"--background", "--version"}, version}};
  for (const Row& row : rows) {
    const test::ProgramResult run = test::runProgram(test::programPath("registryd"), row.args);
    ASSERT_TRUE(run.exited) << row.args.back();
    EXPECT_EQ(run.exitStatus, 0) << row.args.back();
    EXPECT_EQ(run.out, row.out) << row.args.back();
    EXPECT_EQ(run.err, "") << row.args.back();
  }
  auto [code, err] = runRegistryd({"--help", "--bogus"});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, usage);
}

TEST_F(RegistryTest, BackgroundIsReadyAtOnceAndStopsCleanlyOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    startDaemon();
    RawPeer client;
    ASSERT_TRUE(client.send(wire::Kind::kList, 0));
    std::optional<Message> part = client.receive();
    ASSERT_TRUE(part.has_value());
    EXPECT_TRUE(partNames(*part).empty());
    EXPECT_EQ(part->header.flags, 0u);
    EXPECT_EQ(stopRegistry(signal), 0) << strsignal(signal);
  }
}

TEST_F(RegistryTest, RaisesItsOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) {
    GTEST_SKIP() << "hard limit too low to tell";
  }
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  startDaemon();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // "Max open files  SOFT  HARD  files"
  std::ifstream limits("/proc/" + std::to_string(daemonPid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(saved.rlim_max)) << line;
  EXPECT_EQ(hard, std::to_string(saved.rlim_max)) << line;
}

}  // namespace
}  // namespace vantle::registry_e2e
