// Trust follows the endpoint's maker: the kernel shows a client the credentials of the process
// that made the registry's endpoint listen. A socket root made and handed to a daemon of another
// uid is believed, since root chose that daemon; a registry of an unprivileged uid that bound
// the name itself is believed only by that uid, and the programs that refuse it name who holds
// the endpoint. As root in the private namespaces, other uids through setpriv.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "poll_until.h"
#include "proc_info.h"
#include "run_program.h"

namespace vantle::endpoint_trust {
namespace {

using test::Daemons;

constexpr uid_t kDaemonUid = 65534;
constexpr uid_t kOtherUid = 1500;
constexpr char kSocketActivate[] = "/usr/bin/systemd-socket-activate";

// setpriv's words that make the rest of the command run as uid (its own gid, no other groups).
std::vector<std::string> asUid(uid_t uid, const std::string& program,
                               const std::vector<std::string>& args) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> words = {"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// Runs program with args to its end, as uid (through setpriv when not 0).
test::ProgramResult runAs(uid_t uid, std::string_view program,
                          const std::vector<std::string>& args) {
  const std::string path = test::programPath(program);
  if (uid == 0) {
    return test::runProgram(path, args);
  }
  return test::runProgram(test::kSetprivPath, asUid(uid, test::programPathFor(path, uid), args));
}

// The real uid of a process, from /proc; -1 when it cannot be read.
long realUid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Uid:") {
      long uid = -1;
      status >> uid;
      return uid;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

class EndpointTrustTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  Daemons daemons_;
};

// systemd-socket-activate (as root) binds the name and listens, then at the first connection
// becomes, through setpriv, a registry of another uid. Every client sees root as the maker and
// serves with it: root's, the daemon's own uid's and a third uid's.
TEST_F(EndpointTrustTest, RootMadeSocketServedByAnotherUidIsTrusted) {
  if (::access(kSocketActivate, X_OK) != 0) {
    GTEST_SKIP() << "needs " << kSocketActivate << " (systemd)";
  }
  std::vector<std::string> words = {"-l", "@vantle-registry", "--", test::kSetprivPath};
  for (std::string& word :
       asUid(kDaemonUid, test::programPathFor(test::programPath("registryd"), kDaemonUid), {})) {
    words.push_back(std::move(word));
  }
  test::ProgramRun activator(kSocketActivate, words);
  test::ProgramResult listed;
  ASSERT_TRUE(test::pollUntil(
      [&] {
        listed = runAs(0, "vantle", {"list"});
        return listed.exited && listed.exitStatus == 0;
      },
      test::kDaemonTimeout))
      << listed.err;
  EXPECT_EQ(listed.out, "Found 0 services:\n");
  // The activator became the registry in place, with the other uid.
  EXPECT_EQ(realUid(activator.pid()), kDaemonUid);

  test::Daemon* host = daemons_.startServiceHost({"root.served"});
  ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);
  for (const uid_t uid : {uid_t{0}, kDaemonUid, kOtherUid}) {
    const test::ProgramResult checked = runAs(uid, "vantle", {"check", "root.served"});
    EXPECT_EQ(checked.exitStatus, 0) << "uid " << uid << ": " << checked.err;
    EXPECT_EQ(checked.out, "Service root.served: found\n") << "uid " << uid;
  }

  ASSERT_EQ(::kill(activator.pid(), SIGTERM), 0);
  const test::ProgramResult ended = activator.finish(test::kDaemonTimeout);
  EXPECT_TRUE(ended.exited) << ended.err;
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
}

// A registry of an unprivileged uid that bound the name itself: its own uid serves with it,
// every other program refuses it; service-host and registryd say who holds the endpoint, vantle
// keeps its one line.
TEST_F(EndpointTrustTest, RefusalsNameWhoHoldsTheEndpoint) {
  const test::ProgramResult nothing = runAs(0, "service-host", {"--background", "early"});
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_EQ(nothing.err, "service-host: no registry is running\n");

  test::Daemon* squatter =
      daemons_.startThroughSetpriv(kDaemonUid, test::programPath("registryd"), {"--background"});
  ASSERT_EQ(squatter->launchStatus, 0) << Daemons::log(*squatter);
  // The daemon that goes on listens, so it is the pid clients see.
  const std::string held = "the registry endpoint is held by uid " + std::to_string(kDaemonUid) +
                           " (pid " + std::to_string(squatter->pid) + "), which is not trusted";

  struct Case {
    uid_t uid;
    std::string_view program;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {0, "vantle", {"list"}, 20, "", "vantle: Unable to get default service manager!\n"},
      {kOtherUid, "vantle", {"list"}, 20, "", "vantle: Unable to get default service manager!\n"},
      {kDaemonUid, "vantle", {"list"}, 0, "Found 0 services:\n", ""},
      {0, "service-host", {"--background", "root.name"}, 1, "", "service-host: " + held + "\n"},
      {kOtherUid,
       "service-host",
       {"--background", "other.name"},
       1,
       "",
       "service-host: " + held + "\n"},
      {0, "registryd", {}, 1, "", "registryd: " + held + "\n"},
      {0, "registryd", {"--background"}, 1, "", "registryd: " + held + "\n"},
      {kDaemonUid, "registryd", {}, 1, "", "registryd: a registry is already running\n"},
  };
  for (const Case& row : cases) {
    const std::string what = "uid " + std::to_string(row.uid) + " " + std::string(row.program);
    const test::ProgramResult result = runAs(row.uid, row.program, row.args);
    EXPECT_TRUE(result.exited) << what;
    EXPECT_EQ(result.exitStatus, row.status) << what;
    EXPECT_EQ(result.out, row.out) << what;
    EXPECT_EQ(result.err, row.err) << what;
  }
  // None of the refused programs disturbed the squatter or stayed behind.
  EXPECT_TRUE(squatter->running());
  EXPECT_TRUE(test::childrenRunning(test::programPath("service-host")).empty());
}

// A squatter of another uid takes the name while root's registry is away: root's host says once
// who holds the endpoint, keeps trying, and registers its name again once a registry it trusts
// is back.
TEST_F(EndpointTrustTest, HostNamesAnUntrustedHolderWhileConnectingAgain) {
  test::Daemon* registry = daemons_.startRegistry();
  ASSERT_NE(registry, nullptr);
  test::Daemon* host = daemons_.startServiceHost({"kept.name"});
  ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);
  Daemons::stop(registry);

  test::Daemon* squatter =
      daemons_.startThroughSetpriv(kDaemonUid, test::programPath("registryd"), {"--background"});
  ASSERT_EQ(squatter->launchStatus, 0) << Daemons::log(*squatter);
  const std::string line = "service-host: the registry endpoint is held by uid " +
                           std::to_string(kDaemonUid) + " (pid " + std::to_string(squatter->pid) +
                           "), which is not trusted; connecting again";
  EXPECT_TRUE(Daemons::waitForLogLine(*host, line)) << Daemons::log(*host);
  // Its attempts go on, at most a second apart, without saying it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Daemons::stop(squatter);

  registry = daemons_.startRegistry();
  ASSERT_NE(registry, nullptr);
  test::ProgramResult checked;
  EXPECT_TRUE(test::pollUntil(
      [&] {
        checked = runAs(0, "vantle", {"check", "kept.name"});
        return checked.out == "Service kept.name: found\n";
      },
      test::kDaemonTimeout))
      << checked.out << checked.err;
  const std::string log = Daemons::log(*host);
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1U) << log;
}

}  // namespace
}  // namespace vantle::endpoint_trust
