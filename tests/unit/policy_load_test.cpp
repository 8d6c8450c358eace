// The daemon's rules across loads: a start on a good file, on a bad one with the last good copy
// or without it, reloads, the record of the rules in force read back and printed, and the read
// off the loop.
#include "policy_load.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "policy_check.h"
#include "policy_reload.h"

namespace vantle::registry {
namespace {

// Passed to the loads as the current time, which keeps the dates in the expected messages
// independent of the machine's clock.
constexpr int64_t kNow = 1800000000;  // 2027-01-15 08:00:00 UTC

// Knows one name and gives nothing for a decimal word, so a rule's numeric user, such as 1001, has
// to be resolved without it.
std::optional<uint32_t> testUsers(const std::string& user) {
  static const std::map<std::string, uint32_t> known = {{"alice", 1000}};
  auto it = known.find(user);
  return it == known.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

// Gives each test its own temporary directory with a policy file path and a state directory in it,
// so that copies and records of one test can't reach another.
class PolicyLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vantle-policy-load-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/registry.policy";
    // Only the state directory is made here; a test has to write the policy file itself before it
    // loads it.
    std::filesystem::create_directory(dir_ + "/state");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next load reads it.
  void writeFile(const std::string& text) const { std::ofstream(file_, std::ios::trunc) << text; }
  // A file that can't be opened gives an empty string and no error. The expected texts are not
  // empty, so a missing copy still fails the comparison.
  static std::string read(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  std::string dir_;
  std::string file_;
  PolicyState state_{""};
  // Builds a new object over the same directory at each call, so what one load keeps can reach the
  // next only through the disk, as it would across a restart of the daemon.
  PolicyState kept() const { return PolicyState(dir_ + "/state"); }
};

TEST_F(PolicyLoadTest, AGoodFileIsServedAndKeptAsTheLastGoodCopy) {
  writeFile("own demo.* alice\nown \"a b\" 1001 gone\n");
  const PolicyLoad load = loadAtStart(file_, kept(), kNow, testUsers);
  ASSERT_TRUE(load.take);
  // An unknown user costs only that user, not the rule or the file: uid 1001 on the same line is
  // still granted, and both rules are counted below.
  EXPECT_EQ(load.lines, (std::vector<std::string>{"registryd: " + file_ +
                                                  ":2: unknown user \"gone\", skipped"}));
  EXPECT_TRUE(load.policy.grants(1001, u"a b"));
  EXPECT_EQ(load.served.source, RulesSource::kFile);
  EXPECT_EQ(load.served.readFrom, file_);
  EXPECT_EQ(load.served.acceptedAt, kNow);
  // The copy is the file's text byte for byte, with the skipped user still in it.
  EXPECT_EQ(read(kept().copyPath()), read(file_));
  EXPECT_EQ(rulesText(load.served), "2 rules from " + file_);
}

TEST_F(PolicyLoadTest, AStartOnABadFileServesTheLastGoodCopyOrOnlyRootAndSaysSo) {
  writeFile("own demo.* alice\n");
  ASSERT_TRUE(loadAtStart(file_, kept(), kNow, testUsers).take);
  // The date expected below for the last good copy is kNow, so the file's access and modification
  // times are pinned to it in place of the real clock's.
  ASSERT_EQ(::utimensat(AT_FDCWD, kept().copyPath().c_str(),
                        std::array<timespec, 2>{timespec{kNow, 0}, timespec{kNow, 0}}.data(), 0),
            0);
  writeFile("own demo.* alice\ngrant power alice\n");
  const std::string fault = file_ + ":2: unknown word \"grant\"";

  // Without a state directory there is nothing else to serve: the start fails on the fault.
  PolicyLoad load = loadAtStart(file_, state_, kNow + 60, testUsers);
  EXPECT_FALSE(load.take);
  EXPECT_EQ(load.lines, (std::vector<std::string>{"registryd: " + fault}));

  load = loadAtStart(file_, kept(), kNow + 60, testUsers);
  ASSERT_TRUE(load.take);
  EXPECT_EQ(load.lines,
            (std::vector<std::string>{"registryd: " + fault +
                                      "; serving the last good rules of 2027-01-15 08:00:00 UTC"}));
  EXPECT_TRUE(load.policy.grants(1000, u"demo.x"));
  EXPECT_FALSE(load.policy.grants(1000, u"power"));
  EXPECT_EQ(load.served.source, RulesSource::kLastGood);
  EXPECT_EQ(load.served.fault, fault);
  // The time at which the rules were accepted, not that of this start, which is kNow + 60.
  EXPECT_EQ(load.served.acceptedAt, kNow);
  // The bad file never replaces the copy.
  EXPECT_EQ(read(kept().copyPath()), "own demo.* alice\n");

  std::filesystem::remove(kept().copyPath());
  load = loadAtStart(file_, kept(), kNow + 60, testUsers);
  // The start still goes ahead, with no rules, because there is a state directory; without one the
  // same fault gave take as false.
  ASSERT_TRUE(load.take);
  EXPECT_EQ(load.lines,
            (std::vector<std::string>{"registryd: " + fault +
                                      "; serving the rules that grant only root: no last good "
                                      "copy"}));
  EXPECT_EQ(load.served.source, RulesSource::kRootOnly);
  EXPECT_EQ(load.policy.ruleCount(), 0u);
  EXPECT_FALSE(load.policy.grants(1000, u"demo.x"));

  // A copy that is no policy any more (edited by hand) is named, and only root is served.
  std::ofstream(kept().copyPath()) << "nonsense\n";
  load = loadAtStart(file_, kept(), kNow + 60, testUsers);
  EXPECT_EQ(load.served.source, RulesSource::kRootOnly);
  // The copy's own fault comes first in the lines and is given with the copy's path and line, so
  // it can't be confused with the fault of the policy file.
  EXPECT_EQ(load.lines.front(), "registryd: the last good copy is not used: " + kept().copyPath() +
                                    ":1: unknown word \"nonsense\"");
}

TEST_F(PolicyLoadTest, AReloadTakesAGoodFileAndKeepsTheRulesOnABadOne) {
  writeFile("own demo.* alice\n");
  const PolicyLoad first = loadAtStart(file_, kept(), kNow, testUsers);
  writeFile("own power \"alice\n");
  // The record of the rules in force goes in with the reload. The message dates them by its
  // acceptedAt, kNow, and not by the time of the reload, kNow + 5.
  PolicyLoad load = loadOnReload(file_, kept(), first.served, kNow + 5, testUsers);
  // A refused reload gives nothing to take, whereas a start on a bad file returns the last good
  // rules with take set: a running daemon already holds them.
  EXPECT_FALSE(load.take);
  EXPECT_EQ(
      load.lines,
      (std::vector<std::string>{"registryd: " + file_ +
                                ":1: unterminated quote in \"\\\"alice\"; serving the last good "
                                "rules of 2027-01-15 08:00:00 UTC"}));
  EXPECT_EQ(read(kept().copyPath()), "own demo.* alice\n");
  writeFile("own power alice\n");
  // The record is still that of the first load, since the reload between them was refused and
  // changed nothing.
  load = loadOnReload(file_, kept(), first.served, kNow + 9, testUsers);
  ASSERT_TRUE(load.take);
  EXPECT_TRUE(load.policy.grants(1000, u"power"));
  EXPECT_EQ(load.served.acceptedAt, kNow + 9);
  EXPECT_EQ(read(kept().copyPath()), "own power alice\n");
}

TEST_F(PolicyLoadTest, TheRecordOfTheRulesInForceReadsBackAndPrints) {
  ServedRules served;
  served.source = RulesSource::kLastGood;
  served.pid = ::getpid();
  served.file = file_;
  served.readFrom = kept().copyPath();
  served.acceptedAt = kNow;
  served.fault = file_ + ":7: stray quote in \"a\\\"b\"";
  // Each rule is its line number, pattern and uids. The gaps in the numbers, the quotes and blanks
  // in a pattern and the rule without users are there to be lost if the record is written or read
  // carelessly.
  served.rules = {{3, "demo.*", {1000, 1001}}, {5, "say \"hi\" *", {}}, {9, "power", {0}}};
  std::vector<std::string> lines;
  publishServed(kept(), served, ::getpid(), &lines);
  EXPECT_TRUE(lines.empty());
  ServedRules back;
  std::string error;
  ASSERT_TRUE(kept().readServed(&back, &error)) << error;
  // Comparing the written forms covers the whole record at once, without a comparison for each
  // field.
  EXPECT_EQ(servedRulesText(back), servedRulesText(served));
  EXPECT_EQ(back.rules[1].pattern, "say \"hi\" *");
  const std::string copy = kept().copyPath();
  // Rules are listed under the path they were read from, here the copy, while the fault names the
  // policy file. The rule without users prints its pattern and nothing after it.
  EXPECT_EQ(printRulesText(back), "registryd (pid " + std::to_string(::getpid()) +
                                      ") serves 3 rules from the last good copy " + copy +
                                      " of 2027-01-15 08:00:00 UTC\n"
                                      "  not taken: " +
                                      served.fault +
                                      "\n"
                                      "  " +
                                      copy +
                                      ":3: own demo.* 1000 1001\n"
                                      "  " +
                                      copy +
                                      ":5: own \"say \\\"hi\\\" *\"\n"
                                      "  " +
                                      copy + ":9: own power 0\n");

  // --print-rules: the record beside the file on disk, and only of a daemon that runs.
  writeFile("grant x 1\n");
  // The first function answers whether a pid is running, so both answers can be tried without a
  // real daemon. A fault in the file on disk is reported in the output and leaves the status at 0,
  // as the rules served are not affected by it.
  PolicyCheck check = printServedRules(
      kept(), [](pid_t) { return true; }, testUsers);
  EXPECT_EQ(check.status, 0);
  EXPECT_TRUE(check.out.ends_with("  " + file_ + " now: " + file_ + ":1: unknown word \"grant\"\n"))
      << check.out;
  // The record is still on disk, but its pid is gone: a record can outlive its daemon, so none of
  // it may be printed as rules in force.
  check = printServedRules(
      kept(), [](pid_t) { return false; }, testUsers);
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "registryd: no registry serves the rules of " + kept().rulesPath() +
                           ": pid " + std::to_string(::getpid()) + " is not running\n");
  // The record lies in the state directory below dir_, so dir_ itself has no rules file to read.
  check = printServedRules(
      PolicyState(dir_), [](pid_t) { return true; }, testUsers);
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "registryd: " + dir_ + "/rules: cannot read: No such file or directory\n");
  for (const char* bad :
       {"", "source file\n", "source nowhere\npid 1\n", "pid 1\nrule x own a\n"}) {
    EXPECT_FALSE(parseServedRules(bad, &back)) << bad;
  }
}

// Waits for the reloader's descriptor and takes what it gives.
std::optional<PolicyLoad> takeDone(PolicyReloader* reloader) {
  // Waits at most ten seconds, so a reloader that never finishes fails the test instead of hanging
  // it.
  pollfd wait{reloader->doneFd(), POLLIN, 0};
  if (::poll(&wait, 1, 10000) != 1) {
    return std::nullopt;
  }
  return reloader->take();
}

TEST_F(PolicyLoadTest, TheReadOffTheLoopGivesItsOutcomeAndFollowsAHangUpDuringIt) {
  writeFile("own demo.* alice\n");
  const PolicyLoad first = loadAtStart(file_, kept(), kNow, testUsers);
  PolicyReloader reloader(file_, kept(), 4242, testUsers);
  ASSERT_GE(reloader.doneFd(), 0);
  // Without a request, take returns at once with no value, so it can be called before the
  // descriptor is ready.
  EXPECT_FALSE(reloader.take().has_value()) << "nothing read yet";
  writeFile("own power alice\n");
  reloader.request(first.served);
  reloader.request(first.served);  // during the read: one more follows it
  std::optional<PolicyLoad> load = takeDone(&reloader);
  ASSERT_TRUE(load.has_value());
  EXPECT_TRUE(load->take);
  EXPECT_TRUE(load->policy.grants(1000, u"power"));
  // The record is already on disk when the outcome is taken, under the pid given to the reloader's
  // constructor; the test publishes nothing itself.
  ServedRules record;
  std::string error;
  ASSERT_TRUE(kept().readServed(&record, &error)) << error;
  EXPECT_EQ(record.pid, 4242);
  // One outcome has been taken, but the second request still owes another, so the reloader counts
  // as busy until that one is taken too.
  EXPECT_TRUE(reloader.busy());
  load = takeDone(&reloader);
  ASSERT_TRUE(load.has_value());
  EXPECT_TRUE(load->take);
  EXPECT_FALSE(reloader.busy());
}

}  // namespace
}  // namespace vantle::registry
