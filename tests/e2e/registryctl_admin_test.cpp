// registryctl's commands over what the registry holds, end to end against hosts of root's and
// of another uid under a policy file: `list` and `status` against what the hosts are (uid,
// user, pid, process, since), `rules` and `explain` against a table of rules, and `usage` for
// root and for another uid, in text and in JSON (parsed here and checked key by key). Each
// case has its namespaces and registry (e2e_main.cpp).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "policy_file.h"
#include "run_program.h"

namespace vantle {
namespace {

using test::Daemon;
using test::Daemons;
using test::ProgramResult;

// The first case's policy and the usage case's first rule grant it demo.*, and the rules case asks
// about it both by number and by account name.
constexpr uid_t kOtherUid = 65534;
constexpr uid_t kThirdUid = 65533;  // no user has it
constexpr uid_t kDaemonUid = 1;     // a user of its own, with an account of its own

// Gives what registryctl is expected to print for a uid: the account name, or the decimal number
// when no account has it, so kThirdUid comes out as "65533". getpwuid returns storage that its
// next call may overwrite; the name is copied into the returned string straight away.
std::string userOf(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// Splits the commands' text output into lines and tab-separated cells. Empty text gives no rows,
// and a newline at the end adds none. An empty cell in the middle of a line is kept ("a\t\tb" is
// three cells), but one after a last tab is not ("a\t" is one), so a column count can fall short
// when the last column is empty.
std::vector<std::vector<std::string>> rowsOf(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) {
      fields.push_back(cell);
    }
    rows.push_back(fields);
  }
  return rows;
}

// The seconds of an RFC 3339 UTC time "YYYY-MM-DDTHH:MM:SSZ".
int64_t secondsOf(const std::string& time) {
  // Zeroed first, because get_time sets only the fields its format names and timegm reads others
  // too.
  std::tm parts{};
  std::istringstream in(time);
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
  // timegm takes the fields as UTC, where mktime would shift them by the local zone. Unreadable
  // text gives -1, which lies far below the present time and so fails the range checks that
  // callers make.
  return in.fail() ? -1 : static_cast<int64_t>(::timegm(&parts));
}

// Whole seconds, cut rather than rounded, to match the resolution of the times registryctl prints.
// A bound taken at 100.2 s and a registration at 100.9 s both count as 100, so the inclusive
// comparisons hold.
int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RegistryctlAdminTest : public testing::Test {
 protected:
  // Runs before the members are destroyed, so the daemons are stopped while policy_ still exists.
  void TearDown() override { daemons_.stopAll(); }

  // The policy is written before the start so that the registry finds it at the path it is given.
  // A failed ASSERT returns from this function only, which is why the cases wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void startRegistry(const std::string& policy) {
    policy_.write(policy);
    registry_ = daemons_.startRegistry(false, {"--policy", policy_.path()});
    ASSERT_NE(registry_, nullptr);
  }

  // Starts one host that holds the given names, directly for uid 0 and through setpriv for another
  // uid. The cases query the registry as soon as this returns, so they rely on the names being
  // held by then. A failed launch is reported with EXPECT, since ASSERT cannot be used in a
  // function that returns a value.
  Daemon* hostAs(uid_t uid, const std::vector<std::string>& names) {
    std::vector<std::string> args = {"--background"};
    args.insert(args.end(), names.begin(), names.end());
    Daemon* host = uid == 0
                       ? daemons_.startServiceHost(names)
                       : daemons_.startThroughSetpriv(uid, test::programPath("service-host"), args);
    EXPECT_EQ(host->launchStatus, 0) << Daemons::log(*host);
    return host;
  }

  // Runs with the test's own uid, which the usage case takes to be root's.
  static ProgramResult registryctl(const std::vector<std::string>& args) {
    return test::runProgram(test::programPath("registryctl"), args);
  }
  static ProgramResult registryctlAs(uid_t uid, const std::vector<std::string>& args) {
    return test::runProgramAs(uid, "registryctl", args);
  }

  Daemons daemons_;
  // Kept so that a case can send the registry a signal and read its log.
  Daemon* registry_ = nullptr;
  test::PolicyFile policy_{"/tmp/vantle-registryctl-XXXXXX", std::filesystem::perms(0755)};
};

TEST_F(RegistryctlAdminTest, ListAndStatusShowEachOwnerAsItIs) {
  // Checked before anything is started. The rules case has no such check: it starts no host and
  // runs registryctl under the test's own uid only.
  if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_NO_FATAL_FAILURE(startRegistry("own demo.* " + std::to_string(kOtherUid) + "\n"));
  // Taken before the first host starts, and its counterpart after the last has started, so the two
  // bracket each "since" the list shows.
  const int64_t before = wallSeconds();
  // The names are given out of order on purpose: sorted, the list would read aaa.last, demo.x,
  // root.a, root.b, and the comparison by index below would fail.
  Daemon* rootHost = hostAs(0, {"root.b", "root.a"});
  Daemon* otherHost = hostAs(kOtherUid, {"demo.x"});
  Daemon* lastHost = hostAs(0, {"aaa.last"});
  const int64_t after = wallSeconds();
  struct Expected {
    std::string name;
    const Daemon* host;
    uid_t uid;
  };
  // Registration order, not the order of the names.
  const std::vector<Expected> expected = {{"root.b", rootHost, 0},
                                          {"root.a", rootHost, 0},
                                          {"demo.x", otherHost, kOtherUid},
                                          {"aaa.last", lastHost, 0}};

  const ProgramResult text = registryctl({"list"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  const auto rows = rowsOf(text.out);
  // Fatal on a mismatch, because the loop indexes rows by the position in expected.
  ASSERT_EQ(rows.size(), expected.size()) << text.out;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    // The columns are name, pid, process, user, one not compared here, and since.
    ASSERT_EQ(rows[i].size(), 6u) << text.out;
    EXPECT_EQ(rows[i][0], expected[i].name);
    EXPECT_EQ(rows[i][1], std::to_string(expected[i].host->pid));
    EXPECT_EQ(rows[i][2], "service-host");
    EXPECT_EQ(rows[i][3], userOf(expected[i].uid));
    const int64_t since = secondsOf(rows[i][5]);
    EXPECT_GE(since, before);
    EXPECT_LE(since, after);
  }

  const ProgramResult json = registryctl({"--json", "list"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  const nlohmann::json list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), expected.size()) << json.out;
  // Filled from the JSON list, then used to compare hosts with one another and to build the
  // expected status text.
  std::map<std::string, uint64_t> hostOf;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const nlohmann::json& owner = list[i];
    EXPECT_EQ(owner["name"], expected[i].name);
    EXPECT_EQ(owner["uid"], expected[i].uid);
    EXPECT_EQ(owner["user"], userOf(expected[i].uid));
    EXPECT_EQ(owner["pid"], expected[i].host->pid);
    EXPECT_EQ(owner["process"], "service-host");
    EXPECT_TRUE(owner["unit"].is_string());
    // The text and the JSON come from two separate runs, so equal times mean the time belongs to
    // the registration and not to the moment of the query.
    EXPECT_EQ(owner["since"], rows[i][5]);
    hostOf[expected[i].name] = owner["host"].get<uint64_t>();
  }
  // The names of one host group together; another host has another number.
  EXPECT_EQ(hostOf["root.a"], hostOf["root.b"]);
  EXPECT_NE(hostOf["root.a"], hostOf["demo.x"]);
  EXPECT_NE(hostOf["root.a"], hostOf["aaa.last"]);

  const ProgramResult rootStatus = registryctl({"status", "root.a"});
  ASSERT_EQ(rootStatus.exitStatus, 0) << rootStatus.err;
  // The whole output is compared, so the order of the keys is fixed too. Index 1 is root.a in both
  // list and rows. The rule is "-" because uid 0 needs none, and "names" holds the host's other
  // names without the one asked about.
  EXPECT_EQ(rootStatus.out,
            "name: root.a\nuid: 0\nuser: " + userOf(0) + "\npid: " + std::to_string(rootHost->pid) +
                "\nprocess: service-host\nunit: " + list[1]["unit"].get<std::string>() +
                "\nsince: " + rows[1][5] + "\nhost: " + std::to_string(hostOf["root.a"]) +
                "\nrule: -\nnames: root.b\n");
  const ProgramResult otherStatus = registryctl({"--json", "status", "demo.x"});
  ASSERT_EQ(otherStatus.exitStatus, 0) << otherStatus.err;
  const nlohmann::json status = nlohmann::json::parse(otherStatus.out);
  EXPECT_EQ(status["name"], "demo.x");
  EXPECT_EQ(status["uid"], kOtherUid);
  EXPECT_EQ(status["pid"], otherHost->pid);
  EXPECT_EQ(status["rule"], policy_.path() + ":1");
  // This host holds only demo.x, so the list of its other names is an empty array, not null or a
  // missing key.
  EXPECT_EQ(status["host_names"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(registryctl({"--json", "status", "root.b"}).out)["host_names"],
            nlohmann::json::array({"root.a"}));

  // Open to every user, and a name not held is said to be so.
  const ProgramResult asOther = registryctlAs(kOtherUid, {"--json", "list"});
  EXPECT_EQ(asOther.exitStatus, 0) << asOther.err;
  // Compared whole with root's list: pids, units and host numbers are shown to another uid just
  // the same.
  EXPECT_EQ(nlohmann::json::parse(asOther.out), list);
  // Stopping the host gives up its name: status then exits with 10, and the list goes from four
  // rows to three.
  Daemons::stop(otherHost);
  const ProgramResult gone = registryctl({"status", "demo.x"});
  EXPECT_EQ(gone.exitStatus, 10);
  EXPECT_EQ(gone.err, "registryctl: demo.x is not registered\n");
  EXPECT_EQ(rowsOf(registryctl({"list"}).out).size(), expected.size() - 1);
}

TEST_F(RegistryctlAdminTest, RulesAndExplainFollowTheRuleThatDecides) {
  const std::string other = std::to_string(kOtherUid);
  const std::string third = std::to_string(kThirdUid);
  ASSERT_NO_FATAL_FAILURE(
      startRegistry("# the rules of the test\n"
                    "own demo.* " +
                    other +
                    "\n"
                    "own demo.app.main " +
                    third +
                    "\n"
                    "own demo.app.* " +
                    third +
                    "\n"
                    "own demo.app.* " +
                    other + " " + third + "\n"));
  const ProgramResult json = registryctl({"--json", "rules"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  const nlohmann::json rules = nlohmann::json::parse(json.out);
  EXPECT_EQ(rules["source"], "file");
  EXPECT_EQ(rules["file"], policy_.path());
  // A time that cannot be read counts as -1 and falls far outside the 60 seconds.
  EXPECT_LE(std::abs(secondsOf(rules["read"]) - wallSeconds()), 60);
  ASSERT_EQ(rules["rules"].size(), 4u) << json.out;
  EXPECT_EQ(rules["rules"][0]["rule"], policy_.path() + ":2");
  EXPECT_EQ(rules["rules"][0]["pattern"], "demo.*");
  EXPECT_EQ(rules["rules"][0]["uids"], nlohmann::json::array({kOtherUid}));
  EXPECT_EQ(rules["rules"][0]["users"], nlohmann::json::array({userOf(kOtherUid)}));
  EXPECT_EQ(rules["rules"][3]["rule"], policy_.path() + ":5");
  // The uids keep the order of the file, 65534 before 65533, and are not sorted.
  EXPECT_EQ(rules["rules"][3]["uids"], nlohmann::json::array({kOtherUid, kThirdUid}));
  const auto rows = rowsOf(registryctl({"rules"}).out);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1],
            (std::vector<std::string>{policy_.path() + ":3", "demo.app.main", userOf(kThirdUid)}));

  const struct {
    std::string user;
    std::string name;
    bool allowed;
    std::string reason;
    std::string rule;  // its line; empty for none
    std::string text;  // after "USER (uid U) "
  } cases[] = {
      // A whole name before every prefix.
      {other, "demo.app.main", false, "rule", "3",
       "may not own demo.app.main: rule " + policy_.path() + ":3 grants it to others"},
      {third, "demo.app.main", true, "rule", "3",
       "may own demo.app.main: rule " + policy_.path() + ":3"},
      // A longer prefix before a shorter one; of its lines, the one that names the uid.
      {other, "demo.app.x", true, "rule", "5", "may own demo.app.x: rule " + policy_.path() + ":5"},
      {third, "demo.app.x", true, "rule", "4", "may own demo.app.x: rule " + policy_.path() + ":4"},
      {third, "demo.other", false, "rule", "2",
       "may not own demo.other: rule " + policy_.path() + ":2 grants it to others"},
      {userOf(kOtherUid), "demo.other", true, "rule", "2",
       "may own demo.other: rule " + policy_.path() + ":2"},
      // No rule, and uids that need none.
      {other, "elsewhere", false, "no-rule", "", "may not own elsewhere: no rule grants it"},
      {"0", "elsewhere", true, "privileged", "", "may own elsewhere: uid 0 needs no rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.name);
    // One case gives the user by account name, which stoul could not read; the others give a
    // number.
    const uid_t uid =
        c.user == userOf(kOtherUid) ? kOtherUid : static_cast<uid_t>(std::stoul(c.user));
    const ProgramResult said = registryctl({"explain", c.user, c.name});
    // A refusal exits with 0 as well: the verdict is in the output, and a failing status is kept
    // for questions that cannot be answered.
    EXPECT_EQ(said.exitStatus, 0) << said.err;
    EXPECT_EQ(said.out, c.user + " (uid " + std::to_string(uid) + ") " + c.text + "\n");
    const ProgramResult asJson = registryctl({"--json", "explain", c.user, c.name});
    ASSERT_EQ(asJson.exitStatus, 0) << asJson.err;
    const nlohmann::json verdict = nlohmann::json::parse(asJson.out);
    EXPECT_EQ(verdict["name"], c.name);
    EXPECT_EQ(verdict["user"], c.user);
    EXPECT_EQ(verdict["uid"], uid);
    EXPECT_EQ(verdict["allowed"], c.allowed);
    EXPECT_EQ(verdict["reason"], c.reason);
    // Without a deciding rule the key is JSON null, not an empty string.
    EXPECT_EQ(verdict["rule"], c.rule.empty() ? nlohmann::json(nullptr)
                                              : nlohmann::json(policy_.path() + ":" + c.rule));
  }
  const ProgramResult unknown = registryctl({"explain", "no-such-user.x", "demo.a"});
  EXPECT_EQ(unknown.exitStatus, 10);
  EXPECT_EQ(unknown.err, "registryctl: unknown user no-such-user.x\n");
  EXPECT_EQ(unknown.out, "");
  // The name holds a real control byte; the escape ends at "01" because "n" is no hex digit. The
  // message must show it as the four characters \x01, not as the raw byte.
  const ProgramResult invalid = registryctl({"explain", "0", "bad\x01name"});
  EXPECT_EQ(invalid.exitStatus, 10);
  EXPECT_EQ(invalid.err, "registryctl: bad\\x01name is not a valid name\n");

  // A reload of a file with a fault keeps the rules in force, and says they are still the
  // file's of that time; a good one puts its own in their place.
  const auto reload = [&](const std::string& text, const std::string& logged) {
    // Written before the signal, since SIGHUP is what makes the registry read the file again.
    policy_.write(text);
    Daemons::signal(registry_, SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + test::kDaemonTimeout;
    // The signal returns before the reload is done, so the log is polled until the text appears or
    // the time is up. The whole log is searched, so a text already logged by an earlier reload
    // would end the wait too soon; each call needs one that is new.
    while (Daemons::log(*registry_).find(logged) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Looked up once more because the loop also ends at the deadline.
    ASSERT_NE(Daemons::log(*registry_).find(logged), std::string::npos) << Daemons::log(*registry_);
  };
  ASSERT_NO_FATAL_FAILURE(reload("own\n", "; serving the last good rules of "));
  // Equality covers "read" as well, so a failed reload must not move the time of the rules in
  // force.
  EXPECT_EQ(nlohmann::json::parse(registryctl({"--json", "rules"}).out), rules);
  ASSERT_NO_FATAL_FAILURE(
      reload("own other.* " + other + "\n", "registryd: policy reloaded from " + policy_.path()));
  const nlohmann::json after = nlohmann::json::parse(registryctl({"--json", "rules"}).out);
  EXPECT_EQ(after["source"], "file");
  ASSERT_EQ(after["rules"].size(), 1u) << after;
  EXPECT_EQ(after["rules"][0]["rule"], policy_.path() + ":1");
  EXPECT_EQ(after["rules"][0]["pattern"], "other.*");
  EXPECT_EQ(
      nlohmann::json::parse(registryctl({"--json", "explain", other, "demo.app.x"}).out)["reason"],
      "no-rule");
}

TEST_F(RegistryctlAdminTest, UsageShowsRootEveryUidAndAnotherUidItsOwn) {
  if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_NO_FATAL_FAILURE(startRegistry("own demo.* " + std::to_string(kOtherUid) +
                                        "\nown daemon.* " + std::to_string(kDaemonUid) + "\n"));
  // The higher uid is started first, so the ascending order expected below cannot come from the
  // order of starting.
  hostAs(kOtherUid, {"demo.a", "demo.b"});
  hostAs(kDaemonUid, {"daemon.a"});
  hostAs(0, {"root.a"});

  const ProgramResult asRoot = registryctl({"--json", "usage"});
  ASSERT_EQ(asRoot.exitStatus, 0) << asRoot.err;
  const nlohmann::json all = nlohmann::json::parse(asRoot.out);
  ASSERT_EQ(all["uids"].size(), 2u) << asRoot.out;  // the privileged draw on their reserve
  const struct {
    uid_t uid;
    uint64_t names;
  } held[] = {{kDaemonUid, 1}, {kOtherUid, 2}};  // ascending by uid
  for (size_t i = 0; i < 2; ++i) {
    const nlohmann::json& row = all["uids"][i];
    EXPECT_EQ(row["uid"], held[i].uid);
    EXPECT_EQ(row["user"], userOf(held[i].uid));
    // Counted by connection, not by name: the host with two names has one.
    EXPECT_EQ(row["connections"]["used"], 1);
    EXPECT_EQ(row["connections"]["cap"], 256);
    EXPECT_EQ(row["names"]["used"], held[i].names);
    EXPECT_EQ(row["names"]["cap"], 1000);
    EXPECT_EQ(row["unread"]["used"], 0);
    EXPECT_EQ(row["half_sent"]["used"], 0);
  }
  // The two uids' names, 1 + 2; root.a is not in this total, or it would be 4.
  EXPECT_EQ(all["all"]["names"]["used"], 3);
  EXPECT_EQ(all["all"]["names"]["cap"], 16384);
  EXPECT_EQ(all["all"]["connections"]["cap"], 4096);
  // Asking for one uid gives its row and then the totals, marked "*". The cells are used/cap,
  // connections first and names second.
  const auto rows = rowsOf(registryctl({"usage", std::to_string(kOtherUid)}).out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(kOtherUid), userOf(kOtherUid),
                                               "1/256", "2/1000", "0/256", "0/1048576"}));
  EXPECT_EQ(rows[1][0], "*");

  // Another uid sees its own share only (this command's one connection among it), and the totals.
  const ProgramResult asOther = registryctlAs(kDaemonUid, {"--json", "usage"});
  ASSERT_EQ(asOther.exitStatus, 0) << asOther.err;
  const nlohmann::json own = nlohmann::json::parse(asOther.out);
  ASSERT_EQ(own["uids"].size(), 1u) << asOther.out;
  EXPECT_EQ(own["uids"][0]["uid"], kDaemonUid);
  EXPECT_EQ(own["uids"][0]["names"]["used"], 1);
  EXPECT_EQ(own["uids"][0]["connections"]["used"], 2);  // its host and this command
  // The totals still cover the other uid's names, though its row is left out.
  EXPECT_EQ(own["all"]["names"]["used"], 3);
  const ProgramResult unknown = registryctl({"usage", "no-such-user.x"});
  EXPECT_EQ(unknown.exitStatus, 10);
  EXPECT_EQ(unknown.err, "registryctl: unknown user no-such-user.x\n");
}

}  // namespace
}  // namespace vantle
