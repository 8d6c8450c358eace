// Trust follows the endpoint's maker: the kernel shows a client the credentials of the process
// that made the registry's endpoint listen. Only root may make the endpoint in /run/vantle, so
// no other uid can take it, whether a registry runs, died or never started. A socket root made
// and handed to a daemon of another uid is believed, since root chose that daemon; a registry
// of an unprivileged uid that made the endpoint in a folder of its own is believed only by that
// uid, and the programs that refuse it name who holds the endpoint. As root in the private
// namespaces, other uids through setpriv.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "poll_until.h"
#include "private_endpoint.h"
#include "proc_info.h"
#include "run_program.h"
#include "wire/socket_io.h"
#include "wire/wire.h"

namespace vantle::endpoint_trust {
namespace {

using test::Daemons;

constexpr uid_t kDaemonUid = 65534;
constexpr uid_t kOtherUid = 1500;
constexpr char kSocketActivate[] = "/usr/bin/systemd-socket-activate";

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

// What a process of uid gets from bind() on the endpoint's path, and then from unlink() of it:
// 0 or an errno each.
struct Taking {
  int bound = -1;
  int unlinked = -1;
};
Taking tryToTakeAs(uid_t uid) {
  int report[2];
  if (::pipe(report) != 0) {
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    Taking taking;
    if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address;
      socklen_t length;
      registryAddress(&address, &length);
      taking.bound =
          ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
      taking.unlinked = ::unlink(wire::kRegistrySocketPath) == 0 ? 0 : errno;
    }
    ::_exit(::write(report[1], &taking, sizeof taking) == sizeof taking ? 0 : 1);
  }
  ::close(report[1]);
  Taking taking;
  if (child < 0 || ::read(report[0], &taking, sizeof taking) != sizeof taking) {
    taking = {};
  }
  ::close(report[0]);
  if (child > 0) {
    ::waitpid(child, nullptr, 0);
  }
  return taking;
}

bool endpointFileExists() { return ::access(wire::kRegistrySocketPath, F_OK) == 0; }

class EndpointTrustTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // What an earlier test of this process left in the sandbox's folder (the activator's file).
    static_cast<void>(::unlink(wire::kRegistrySocketPath));
    static_cast<void>(::unlink(wire::kRegistryLockPath));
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
  std::vector<std::string> words = {"-l", wire::kRegistrySocketPath, "--", test::kSetprivPath};
  for (std::string& word : test::asUid(
           kDaemonUid, test::programPathFor(test::programPath("registryd"), kDaemonUid), {})) {
    words.push_back(std::move(word));
  }
  test::ProgramRun activator(kSocketActivate, words);
  test::ProgramResult listed;
  ASSERT_TRUE(test::pollUntil(
      [&] {
        listed = test::runProgramAs(0, "vantle", {"list"});
        return listed.exited && listed.exitStatus == 0;
      },
      test::kDaemonTimeout))
      << listed.err;
  EXPECT_EQ(listed.out, "Found 0 services:\n");
  // The activator makes the file 0644; the socket unit gives it 0666, so that every uid connects.
  ASSERT_EQ(::chmod(wire::kRegistrySocketPath, 0666), 0);
  // The activator became the registry in place, with the other uid.
  EXPECT_EQ(realUid(activator.pid()), kDaemonUid);

  test::Daemon* host = daemons_.startServiceHost({"root.served"});
  ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);
  for (const uid_t uid : {uid_t{0}, kDaemonUid, kOtherUid}) {
    const test::ProgramResult checked = test::runProgramAs(uid, "vantle", {"check", "root.served"});
    EXPECT_EQ(checked.exitStatus, 0) << "uid " << uid << ": " << checked.err;
    EXPECT_EQ(checked.out, "Service root.served: found\n") << "uid " << uid;
  }

  ASSERT_EQ(::kill(activator.pid(), SIGTERM), 0);
  const test::ProgramResult ended = activator.finish(test::kDaemonTimeout);
  EXPECT_TRUE(ended.exited) << ended.err;
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
}

// Another uid can make the endpoint neither before a registry starts nor while root's runs nor
// after it died, and cannot remove root's file; its registry says so, with the status of a
// configuration that cannot work.
TEST_F(EndpointTrustTest, AnotherUidCannotMakeOrTakeTheEndpoint) {
  const std::string cannot =
      "registryd: cannot make the endpoint /run/vantle/registry: Permission denied (it takes "
      "root, or a private /run/vantle: see registryd(8))\n";
  struct Row {
    std::string_view when;
    int status;
    std::string err;
  };
  const auto tryAll = [&](const Row& row) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--background"}}) {
      const test::ProgramResult result = test::runProgramAs(kDaemonUid, "registryd", args);
      EXPECT_EQ(result.exitStatus, row.status) << row.when;
      EXPECT_EQ(result.err, row.err) << row.when;
    }
    const Taking taking = tryToTakeAs(kDaemonUid);
    EXPECT_NE(taking.bound, 0) << row.when;
    EXPECT_NE(taking.unlinked, 0) << row.when;
  };

  tryAll({"before any registry", 2, cannot});
  EXPECT_FALSE(endpointFileExists());

  test::Daemon* registry = daemons_.startRegistry();
  ASSERT_NE(registry, nullptr);
  tryAll({"while root's registry runs", 1, "registryd: a registry is already running\n"});
  EXPECT_EQ(test::runProgramAs(kOtherUid, "vantle", {"list"}).exitStatus, 0);

  // A registry that died leaves its file; nobody answers on it, and only root may replace it.
  Daemons::signal(registry, SIGKILL);
  ASSERT_TRUE(Daemons::waitForExit(registry));
  ASSERT_TRUE(endpointFileExists());
  tryAll({"after root's registry died", 2, cannot});
  EXPECT_TRUE(endpointFileExists());
  ASSERT_NE(daemons_.startRegistry(), nullptr);
  EXPECT_EQ(test::runProgramAs(kOtherUid, "vantle", {"list"}).exitStatus, 0);
}

// A registry of an unprivileged uid that made the endpoint in a folder of its own: its own uid
// serves with it, every other program refuses it; service-host and registryd say who holds the
// endpoint, vantle keeps its one line.
TEST_F(EndpointTrustTest, RefusalsNameWhoHoldsTheEndpoint) {
  const test::ProgramResult nothing =
      test::runProgramAs(0, "service-host", {"--background", "early"});
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_EQ(nothing.err, "service-host: no registry is running\n");

  const test::LentRegistryDirectory lent(kDaemonUid);
  ASSERT_TRUE(lent.lent());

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
    const test::ProgramResult result = test::runProgramAs(row.uid, row.program, row.args);
    EXPECT_TRUE(result.exited) << what;
    EXPECT_EQ(result.exitStatus, row.status) << what;
    EXPECT_EQ(result.out, row.out) << what;
    EXPECT_EQ(result.err, row.err) << what;
  }
  // None of the refused programs disturbed the squatter or stayed behind.
  EXPECT_TRUE(squatter->running());
  EXPECT_TRUE(test::childrenRunning(test::programPath("service-host")).empty());
}

// A registry of another uid holds the endpoint while root's is away (in a folder that uid was
// given): root's host says once who holds the endpoint, keeps trying, and registers its name
// again once a registry it trusts is back.
TEST_F(EndpointTrustTest, HostNamesAnUntrustedHolderWhileConnectingAgain) {
  test::Daemon* registry = daemons_.startRegistry();
  ASSERT_NE(registry, nullptr);
  test::Daemon* host = daemons_.startServiceHost({"kept.name"});
  ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);
  Daemons::stop(registry);

  // The folder lent for the while, as a folder of that user's own would be.
  std::optional<test::LentRegistryDirectory> lent(std::in_place, kDaemonUid);
  ASSERT_TRUE(lent->lent());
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
  lent.reset();

  registry = daemons_.startRegistry();
  ASSERT_NE(registry, nullptr);
  test::ProgramResult checked;
  EXPECT_TRUE(test::pollUntil(
      [&] {
        checked = test::runProgramAs(0, "vantle", {"check", "kept.name"});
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
