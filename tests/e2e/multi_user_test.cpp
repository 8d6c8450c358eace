// Several users on one registry, for real: the test runs as root in its private namespaces, the
// registry and root's hosts as root, and other uids act through setpriv with their own uid,
// gid and no supplementary groups. Who may own which name comes from the policy file alone;
// the log says who asked; SIGHUP reads the file again and never ends the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "private_endpoint.h"
#include "proc_info.h"
#include "run_program.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "vantle/vector.h"

namespace vantle::multi_user {
namespace {

using std::string_literals::operator""s;

using test::Daemon;
using test::Daemons;

constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = test::kSetprivPath;

std::string who(uid_t uid, pid_t pid) {
  return " uid=" + std::to_string(uid) + " pid=" + std::to_string(pid);
}

// Waits until a line of the daemon's log starts with prefix.
bool waitForLogPrefix(const Daemon& daemon, const std::string& prefix, int count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + test::kDaemonTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = "\n" + Daemons::log(daemon);
    int found = 0;
    for (size_t at = log.find("\n" + prefix); at != std::string::npos;
         at = log.find("\n" + prefix, at + 1)) {
      ++found;
    }
    if (found >= count) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class MultiUserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    char pattern[] = "/tmp/vantle-multi-user-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    policy_ = dir_ + "/registry.policy";
  }

  void TearDown() override {
    daemons_.stopAll();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  void writePolicy(const std::string& text) const {
    std::ofstream(policy_, std::ios::trunc) << text;
  }

  // registryd as root, with the policy file when one is written.
  void startRegistry(bool withPolicy) {
    refusedBefore_.clear();
    std::vector<std::string> args = {"--background", "--verbose"};
    if (withPolicy) {
      args.insert(args.end(), {"--policy", policy_});
    }
    registry_ = daemons_.startBackground(test::programPath("registryd"), args);
    ASSERT_EQ(registry_->launchStatus, 0) << Daemons::log(*registry_);
  }

  // `service-host --background --verbose NAMES...` as uid (through setpriv when not 0).
  Daemon* hostAs(uid_t uid, const std::vector<std::string>& names) {
    std::vector<std::string> args = {"--background", "--verbose"};
    args.insert(args.end(), names.begin(), names.end());
    if (uid == 0) {
      return daemons_.startServiceHost(names);
    }
    return daemons_.startThroughSetpriv(uid, test::programPath("service-host"), args);
  }

  // A host of uid's that the registry must refuse: it says so and leaves nothing behind, and
  // the registry's log names the uid that asked and a pid of its own, that of the process that
  // would have served, which is not the command's, and the line of the policy that decided when
  // one did (ruleLine, 0 for none). A later refusal of the same name to the same uid is only
  // counted, for the line of the minute.
  void expectRefused(uid_t uid, const std::string& name, int ruleLine = 0) {
    Daemon* host = hostAs(uid, {name});
    EXPECT_EQ(host->launchStatus, 1) << name;
    EXPECT_EQ(Daemons::log(*host),
              "service-host: cannot register " + name + ": permission denied\n");
    EXPECT_FALSE(host->running());
    if (!refusedBefore_.insert({uid, name}).second) {
      return;
    }
    const std::string rule =
        ruleLine == 0 ? "" : " (policy " + policy_ + ":" + std::to_string(ruleLine) + ")";
    const std::string prefix = "add " + name + " uid=" + std::to_string(uid) + " pid=";
    ASSERT_TRUE(waitForLogPrefix(*registry_, prefix)) << Daemons::log(*registry_);
    const std::string log = "\n" + Daemons::log(*registry_);
    const size_t start = log.find("\n" + prefix) + 1;
    const std::string line = log.substr(start, log.find('\n', start) - start);
    EXPECT_TRUE(line.ends_with(" refused: permission denied" + rule)) << line;
    EXPECT_NE(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()),
              std::to_string(host->launcherPid))
        << line;
  }

  Daemon* expectRegistered(uid_t uid, const std::string& name) {
    Daemon* host = hostAs(uid, {name});
    EXPECT_EQ(host->launchStatus, 0) << Daemons::log(*host);
    EXPECT_TRUE(Daemons::waitForLogLine(*registry_, "add " + name + who(uid, host->pid)))
        << Daemons::log(*registry_);
    return host;
  }

  // SIGHUP, then the registry's line about it, which it writes after the new rules hold.
  void reload(const std::string& line, int count = 1) {
    Daemons::signal(registry_, SIGHUP);
    ASSERT_TRUE(Daemons::waitForLogLine(*registry_, line, count)) << Daemons::log(*registry_);
    ASSERT_TRUE(registry_->running());
  }

  // SIGHUP with a bad file: the registry names the fault and serves on with the rules it had.
  void reloadRefused(const std::string& fault, int count = 1) {
    Daemons::signal(registry_, SIGHUP);
    ASSERT_TRUE(waitForLogPrefix(
        *registry_, "registryd: " + fault + "; serving the last good rules of ", count))
        << Daemons::log(*registry_);
    ASSERT_TRUE(registry_->running());
  }

  Daemons daemons_;
  Daemon* registry_ = nullptr;
  std::set<std::pair<uid_t, std::string>> refusedBefore_;  // by this registry
  std::string dir_;
  std::string policy_;
};

TEST_F(MultiUserTest, AnotherUidOwnsOnlyWhatThePolicyGrantsAndRootsNameServesRoot) {
  for (bool withPolicy : {false, true}) {
    SCOPED_TRACE(withPolicy ? "policy granting demo.*" : "no policy");
    writePolicy("# the demos are nobody's\nown demo.* nobody\n");
    startRegistry(withPolicy);
    // Before root's host is up, the name is free: nobody still cannot take it.
    expectRefused(kNobody, "power");
    if (withPolicy) {
      expectRegistered(kNobody, "demo.echo");
    } else {
      expectRefused(kNobody, "demo.echo");
    }
    Daemon* root = expectRegistered(0, "power");
    const test::ProgramResult call =
        test::runProgram(test::programPath("vantle"), {"call", "power", "7", "s16", "reboot-now"});
    EXPECT_EQ(call.exitStatus, 0) << call.err;
    EXPECT_NE(call.out.find("Result: Parcel("), std::string::npos) << call.out;
    // Served by root's host, which saw root as the caller.
    EXPECT_TRUE(waitForLogPrefix(*root, "service-host: call power uid=0 pid="))
        << Daemons::log(*root);
    daemons_.stopAll();
  }
}

TEST_F(MultiUserTest, ASquattingLoopOfAnotherUidNeverTakesAName) {
  writePolicy("own demo.* 65534\n");
  startRegistry(/*withPolicy=*/true);
  // nobody asks for `battery` every few milliseconds while root's host comes and goes.
  const std::string loop =
      "i=0; while [ $i -lt 400 ]; do "
      "if \"$0\" --background battery 2>/dev/null; then exit 3; fi; i=$((i+1)); done";
  const std::string id = std::to_string(kNobody);
  const std::string host = test::programPathFor(test::programPath("service-host"), kNobody);
  ASSERT_FALSE(host.empty());
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    ::execl(kSetpriv, kSetpriv, ("--reuid=" + id).c_str(), ("--regid=" + id).c_str(),
            "--clear-groups", "/bin/sh", "-c", loop.c_str(), host.c_str(), nullptr);
    ::_exit(127);
  }
  constexpr int kRestarts = 15;
  for (int i = 0; i < kRestarts; ++i) {
    Daemon* root = hostAs(0, {"battery"});
    EXPECT_EQ(root->launchStatus, 0) << "restart " << i << ": " << Daemons::log(*root);
    Daemons::stop(root);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "nobody's host registered battery";
  // Every try of nobody's is in the log as refused, with its uid: the first in full, the others
  // counted, the count written by the time the registry stops.
  Daemons::stop(registry_);
  const std::string log = Daemons::log(*registry_);
  size_t refused = 0;
  for (size_t at = log.find("add battery uid=65534 pid="); at != std::string::npos;
       at = log.find("add battery uid=65534 pid=", at + 1)) {
    const size_t end = log.find('\n', at);
    EXPECT_TRUE(log.substr(at, end - at).ends_with(" refused: permission denied"));
    ++refused;
  }
  EXPECT_EQ(refused, 1u) << log;
  const std::string counted = "registryd: refused battery to uid 65534 (pid ";
  for (size_t at = log.find(counted); at != std::string::npos; at = log.find(counted, at + 1)) {
    const size_t times = log.find(") ", at) + 2;
    refused += std::stoul(log.substr(times, log.find(' ', times) - times));
  }
  EXPECT_EQ(refused, 400u) << log;
}

TEST_F(MultiUserTest, SighupReadsThePolicyAgainAndABadFileKeepsTheOldRules) {
  writePolicy("own demo.* nobody\n");
  startRegistry(/*withPolicy=*/true);
  expectRefused(kNobody, "power");

  writePolicy("own power 65534\n");
  reload("registryd: policy reloaded from " + policy_ + ": 1 rule");
  Daemon* held = expectRegistered(kNobody, "power");
  // The new rules replaced the old ones.
  expectRefused(kNobody, "demo.two");

  writePolicy("own power 65534\nbogus line\n");
  reloadRefused(policy_ + ":2: unknown word \"bogus\"");
  writePolicy("own power 65534\0junk\n"s);
  reloadRefused(policy_ + ":1: NUL byte in \"65534\\x00junk\"");
  std::filesystem::remove(policy_);
  reloadRefused(policy_ + ": cannot read: No such file or directory");
  // The old rules hold: nobody may own power again once its host has gone.
  Daemons::stop(held);
  expectRegistered(kNobody, "power");

  // A good file that grants power to no one any more drops the name.
  writePolicy("own demo.* nobody\n");
  reload("registryd: policy reloaded from " + policy_ + ": 1 rule, 1 name dropped");
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(sm->lookup(String16("power")), nullptr);
  expectRegistered(kNobody, "demo.two");
}

TEST_F(MultiUserTest, ANameTheRestartedRegistrysPolicyNoLongerGrantsIsReportedOnceAndRetaken) {
  writePolicy("own demo.* nobody\n");
  startRegistry(/*withPolicy=*/true);
  Daemon* host = hostAs(kNobody, {"demo.kept", "demo.dropped"});
  ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);
  // The registry comes back with rules that grant one of the names only.
  writePolicy("own demo.kept nobody\n");
  Daemons::signal(registry_, SIGKILL);
  ASSERT_TRUE(Daemons::waitForExit(registry_));
  startRegistry(/*withPolicy=*/true);
  ASSERT_TRUE(
      Daemons::waitForLogLine(*host, "service-host: registry back, 1 names registered again"))
      << Daemons::log(*host);
  EXPECT_NE(Daemons::log(*host).find(
                "service-host: cannot register demo.dropped again: permission denied\n"),
            std::string::npos)
      << Daemons::log(*host);
  // Reported once, and asked for again: the next registry grants it once more, and has it.
  writePolicy("own demo.* nobody\n");
  Daemons::stop(registry_);
  startRegistry(/*withPolicy=*/true);
  ASSERT_TRUE(
      Daemons::waitForLogLine(*host, "service-host: registry back, 2 names registered again"))
      << Daemons::log(*host);
  EXPECT_TRUE(Daemons::waitForLogLine(*host, "service-host: registered demo.dropped again"));
  EXPECT_EQ(Daemons::log(*host).find("cannot register demo.dropped again",
                                     Daemons::log(*host).find("cannot register demo.dropped") + 1),
            std::string::npos);
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  EXPECT_NE(sm->lookup(String16("demo.kept")), nullptr);
  EXPECT_NE(sm->lookup(String16("demo.dropped")), nullptr);
}

TEST_F(MultiUserTest, WhoMayRegisterWhatFollowsTheMostSpecificRule) {
  struct Row {
    uid_t uid;
    std::string name;
    bool registered;
    int rule = 0;  // the line that decides a refusal
  };
  struct Policy {
    std::string text;
    std::vector<std::string> warnings;  // after "registryd: " and the file's path
    std::vector<Row> rows;
  };
  const Policy policies[] = {
      // A whole name beats every prefix, a longer prefix a shorter one.
      {"own demo.* 1001\n"
       "own demo.power root # stays root's\n"
       "own demo.sensors.* 1002\n",
       {},
       {{1001, "demo.echo", true},
        {1001, "demo.power", false, 2},
        {0, "demo.power", true},
        {1001, "demo.sensors.heat", false, 3},
        {1002, "demo.sensors.heat", true},
        {1002, "demo.echo", false, 1}}},
      // Unknown users are skipped with a warning; the rest holds, and a rule left without any
      // user still keeps its name from the broader one.
      {"own power no-such-user.vantle 1001\t# the power service\n"
       "own demo.* 1002\n"
       "own demo.kept gone.vantle\n",
       {":1: unknown user \"no-such-user.vantle\", skipped",
        ":3: unknown user \"gone.vantle\", skipped"},
       {{1001, "power", true}, {1002, "demo.x", true}, {1002, "demo.kept", false, 3}}},
  };
  for (const Policy& policy : policies) {
    SCOPED_TRACE(policy.text);
    writePolicy(policy.text);
    startRegistry(/*withPolicy=*/true);
    const std::string log = Daemons::log(*registry_);
    for (const std::string& warning : policy.warnings) {
      EXPECT_NE(log.find("registryd: " + policy_ + warning + "\n"), std::string::npos) << log;
    }
    for (const Row& row : policy.rows) {
      SCOPED_TRACE(std::to_string(row.uid) + " " + row.name);
      if (row.registered) {
        Daemons::stop(expectRegistered(row.uid, row.name));
      } else {
        expectRefused(row.uid, row.name, row.rule);
      }
    }
    daemons_.stopAll();
  }
  // A NUL cuts a C string short: `root\0junk` is no user, and the file does not load.
  writePolicy("own power root\0junk 1001\n"s);
  const test::ProgramResult run =
      test::runProgram(test::programPath("registryd"), {"--background", "--policy", policy_});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "registryd: " + policy_ + ":1: NUL byte in \"root\\x00junk\"\n");
}

TEST_F(MultiUserTest, APolicyPathThatIsNoFileKeepsTheRulesOnSighup) {
  writePolicy("own demo.* 65534\n");
  startRegistry(/*withPolicy=*/true);
  const long before = test::statusKiB(registry_->pid, "VmRSS");
  ASSERT_GT(before, 0);
  struct Row {
    const char* what;
    std::function<void()> make;  // puts it at the policy's path
    std::string reason;
  };
  const std::string large = std::string(4 << 20, '#');
  const Row rows[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(policy_.c_str(), 0600), 0); }, "not a regular file"},
      {"/dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", policy_); },
       "not a regular file"},
      {"a directory", [&] { std::filesystem::create_directory(policy_); }, "not a regular file"},
      {"a large file", [&] { writePolicy("own power 65534\n" + large); }, "larger than 1 MiB"},
  };
  int notRegular = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(policy_);
    row.make();
    const int count = row.reason == "not a regular file" ? ++notRegular : 1;
    reloadRefused(policy_ + ": " + row.reason, count);
    // Neither hung nor grew: it answers, and read nothing of the path.
    EXPECT_EQ(test::runProgram(test::programPath("vantle"), {"list"}).exitStatus, 0);
    EXPECT_LT(test::statusKiB(registry_->pid, "VmRSS") - before, 2048);
    // The old rules hold.
    Daemons::stop(expectRegistered(kNobody, "demo.x"));
    expectRefused(kNobody, "power");
  }
  std::filesystem::remove_all(policy_);
  writePolicy("own power 65534\n");
  reload("registryd: policy reloaded from " + policy_ + ": 1 rule");
  expectRegistered(kNobody, "power");
}

TEST_F(MultiUserTest, AReloadThatTakesAGrantAwayDropsTheNamesAndTellsTheirHost) {
  writePolicy("own demo.* nobody\nown shared.* nobody 1001\n");
  startRegistry(/*withPolicy=*/true);
  Daemon* nobody = hostAs(kNobody, {"demo.kept", "demo.dropped", "shared.x"});
  ASSERT_EQ(nobody->launchStatus, 0) << Daemons::log(*nobody);
  Daemon* other = expectRegistered(1001, "shared.y");
  Daemon* root = expectRegistered(0, "demo.root");
  // demo.dropped goes to root alone, shared.* to 1001 alone; root needs no rule.
  writePolicy("own demo.* nobody\nown demo.dropped root\nown shared.* 1001\n");
  reload("registryd: policy reloaded from " + policy_ + ": 3 rules, 2 names dropped");
  for (const char* name : {"demo.dropped", "shared.x"}) {
    EXPECT_TRUE(Daemons::waitForLogLine(
        *registry_, std::string("remove ") + name + who(kNobody, nobody->pid) + " reason=policy"))
        << Daemons::log(*registry_);
  }
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  const Vector<String16> names = sm->listNames();
  std::vector<std::u16string> listed;
  for (size_t i = 0; i < names.size(); ++i) {
    listed.emplace_back(names[i].view());
  }
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"demo.kept", u"demo.root", u"shared.y"}));
  EXPECT_TRUE(nobody->running() && other->running() && root->running());
  // The host is told, once per name, and goes on serving the rest.
  for (const char* name : {"demo.dropped", "shared.x"}) {
    EXPECT_TRUE(Daemons::waitForLogLine(*nobody, std::string("service-host: ") + name +
                                                     " dropped by the registry: permission denied"))
        << Daemons::log(*nobody);
  }
  // A reload that drops nothing says nothing of drops.
  reload("registryd: policy reloaded from " + policy_ + ": 3 rules");

  // Granted again, the host that kept trying gets its names back within a few seconds.
  writePolicy("own demo.* nobody\nown shared.* nobody 1001\n");
  const auto granted = std::chrono::steady_clock::now();
  reload("registryd: policy reloaded from " + policy_ + ": 2 rules");
  for (const char* name : {"demo.dropped", "shared.x"}) {
    EXPECT_TRUE(Daemons::waitForLogLine(*nobody,
                                        std::string("service-host: registered ") + name + " again"))
        << Daemons::log(*nobody);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - granted, std::chrono::seconds(3));
  EXPECT_NE(sm->lookup(String16("demo.dropped")), nullptr);
  EXPECT_NE(sm->lookup(String16("shared.x")), nullptr);
  const std::string log = Daemons::log(*nobody);
  EXPECT_EQ(log.find("demo.dropped dropped"), log.rfind("demo.dropped dropped")) << log;
}

TEST_F(MultiUserTest, ANameThatReadsAsAnotherUidsIsRefusedAndOnesOwnVariantsAreNot) {
  writePolicy("own demo.* nobody\nown demo.power root\n");
  startRegistry(/*withPolicy=*/true);
  const std::string cyrillicO = "\xD0\xBE";
  const std::string cyrillicX = "\xD1\x85";
  const auto expectLookalike = [&](uid_t uid, const std::string& name, const std::string& like) {
    Daemon* host = hostAs(uid, {name});
    EXPECT_EQ(host->launchStatus, 1) << name;
    EXPECT_EQ(Daemons::log(*host),
              "service-host: cannot register " + name + ": reads as another user's name\n");
    // The pid is that of the process that would have served, which is gone.
    const std::string prefix = "add " + name + " uid=" + std::to_string(uid) + " pid=";
    ASSERT_TRUE(waitForLogPrefix(*registry_, prefix)) << Daemons::log(*registry_);
    const std::string log = "\n" + Daemons::log(*registry_);
    const size_t start = log.find("\n" + prefix) + 1;
    const std::string line = log.substr(start, log.find('\n', start) - start);
    EXPECT_TRUE(line.ends_with(" refused: reads as another user's name: " + like)) << line;
  };
  const std::string rootsRule = " (policy " + policy_ + ":2)";
  // Granted to root by its whole name, the name is guarded before root's host is up.
  expectLookalike(kNobody, "demo.p" + cyrillicO + "wer",
                  "demo.power, which the policy grants to uid 0" + rootsRule);
  // Registered by root, and by nobody: each is guarded from the other.
  Daemon* echo = expectRegistered(0, "demo.echo");
  expectLookalike(kNobody, "demo.ech" + cyrillicO, "demo.echo registered by uid 0");
  Daemon* own = expectRegistered(kNobody, "demo.x");
  expectLookalike(0, "dem" + cyrillicO + ".x", "demo.x registered by uid 65534");
  // nobody's own variants are nobody's to hold.
  Daemon* variant = expectRegistered(kNobody, "demo." + cyrillicX);
  // A lookup of any name is as before: the refused one is not registered.
  const auto check = [](const std::string& name) {
    return test::runProgram(test::programPath("vantle"), {"check", name}).out;
  };
  EXPECT_EQ(check("demo.ech" + cyrillicO), "Service demo.ech" + cyrillicO + ": not found\n");
  EXPECT_EQ(check("demo." + cyrillicX), "Service demo." + cyrillicX + ": found\n");
  // Once root's name goes, its lookalike is free for nobody.
  Daemons::stop(echo);
  EXPECT_TRUE(waitForLogPrefix(*registry_, "remove demo.echo uid=0 ")) << Daemons::log(*registry_);
  Daemons::stop(expectRegistered(kNobody, "demo.ech" + cyrillicO));
  EXPECT_TRUE(own->running() && variant->running());
}

TEST_F(MultiUserTest, ANameThatSpellsFieldsStaysOneFieldOfTheLog) {
  writePolicy("own user.* nobody\n");
  startRegistry(/*withPolicy=*/true);
  const std::string forged = "user.x uid=0 pid=1 reason=policy";
  Daemon* nobody = hostAs(kNobody, {forged});
  ASSERT_EQ(nobody->launchStatus, 0) << Daemons::log(*nobody);
  const std::string quoted = "\"" + forged + "\"";
  EXPECT_TRUE(Daemons::waitForLogLine(*registry_, "add " + quoted + who(kNobody, nobody->pid)))
      << Daemons::log(*registry_);
  writePolicy("own other.* nobody\n");
  reload("registryd: policy reloaded from " + policy_ + ": 1 rule, 1 name dropped");
  EXPECT_TRUE(Daemons::waitForLogLine(
      *registry_, "remove " + quoted + who(kNobody, nobody->pid) + " reason=policy"))
      << Daemons::log(*registry_);
  EXPECT_TRUE(Daemons::waitForLogLine(
      *nobody, "service-host: " + quoted + " dropped by the registry: permission denied"))
      << Daemons::log(*nobody);
  // Wherever either daemon wrote the name, it is inside its quotes: no line reads as one about
  // uid 0 and pid 1.
  for (const Daemon* daemon : {registry_, nobody}) {
    const std::string log = Daemons::log(*daemon);
    for (size_t at = log.find(forged); at != std::string::npos; at = log.find(forged, at + 1)) {
      EXPECT_TRUE(at > 0 && log[at - 1] == '"' && log.compare(at + forged.size(), 1, "\"") == 0)
          << log;
    }
  }
}

TEST_F(MultiUserTest, TheRegistrysOwnUidOwnsAnyName) {
  // A user's own registry, in a folder of that user's own, serves that user's hosts without a
  // policy; root's hosts too.
  const test::LentRegistryDirectory lent(kNobody);
  ASSERT_TRUE(lent.lent());
  Daemon* registry = daemons_.startBackground(test::programPath("registryd"),
                                              {"--background", "--verbose"}, kNobody);
  ASSERT_EQ(registry->launchStatus, 0) << Daemons::log(*registry);
  registry_ = registry;
  expectRegistered(kNobody, "power");
}

}  // namespace
}  // namespace vantle::multi_user
