// Policy files of registryd: rows of good and bad files with the exact message of each fault,
// rows of (rules, uid, name) with whether the add is allowed, and the paths that are no policy
// file at all.
#include "registry_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vantle::registry {
namespace {

using std::string_view_literals::operator""sv;

constexpr uint32_t kAlice = 1000;
constexpr uint32_t kBob = 1001;
constexpr uint32_t kRegistryUid = 4000;

std::optional<uint32_t> testUsers(const std::string& user) {
  static const std::map<std::string, uint32_t> known = {
      {"root", 0}, {"alice", kAlice}, {"bob", kBob}};
  auto it = known.find(user);
  return it == known.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

TEST(RegistryPolicyTest, ParsesGoodFilesAndNamesTheLineOfEachFault) {
  struct Row {
    std::string_view text;
    const char* error;  // empty for a good file
  };
  const Row rows[] = {
      {"", ""},
      {"\n\n  \t\n", ""},
      {"# a comment\n  # an indented one\nown demo.* alice\n", ""},
      {"own power 0 1000 bob\r\nown * 4242", ""},  // CRLF and no newline at the end
      {"own caf\xC3\xA9.* alice\n", ""},
      {"allow power alice\n", "test.policy:1: unknown word \"allow\""},
      {"own demo.* alice\nOwn x alice\n", "test.policy:2: unknown word \"Own\""},
      {"\n# x\nown\n", "test.policy:3: no pattern after \"own\""},
      {"own power\n", "test.policy:1: no user after the pattern"},
      {"own power 4294967295\n", "test.policy:1: bad uid \"4294967295\""},
      {"own power 99999999999\n", "test.policy:1: bad uid \"99999999999\""},
      {"own de*mo alice\n", "test.policy:1: bad pattern \"de*mo\""},
      {"own demo.** alice\n", "test.policy:1: bad pattern \"demo.**\""},
      {"own bad\x07name alice\n", "test.policy:1: bad pattern \"bad\\x07name\""},
      {"own po\xE2\x80\x8Bwer alice\n", "test.policy:1: bad pattern \"po\\u200bwer\""},
      {"own stray\xFF alice\n", "test.policy:1: bad pattern \"stray\\xff\""},
      // `#` starts a comment after the words too, but not inside a word.
      {"own power 1001 # note\n", ""},
      {"own power 1001\t#note with words\n", ""},
      {"own trailing#comment alice # a comment\n", ""},
      {"own power # no user before the comment\n", "test.policy:1: no user after the pattern"},
      // A NUL ends a C string: `root\0junk` must not be taken as root, in any word.
      {"own power root\0junk\n"sv, "test.policy:1: NUL byte in \"root\\x00junk\""},
      {"own po\0wer alice\n"sv, "test.policy:1: NUL byte in \"po\\x00wer\""},
      {"own power 10\0 # x\n"sv, "test.policy:1: NUL byte in \"10\\x00\""},
      {"own power 1 #\0 in a comment\n"sv, ""},
      // Words in messages are escaped for the log and cut short.
      {"\x1b[2J power alice\n", "test.policy:1: unknown word \"\\x1b[2J\""},
      {"own \"\\\\demo\x07\" alice\n", "test.policy:1: bad pattern \"\\\\demo\\x07\""},
      {"own caf\xC3\xA9\xFF alice\n", "test.policy:1: bad pattern \"caf\xC3\xA9\\xff\""},
  };
  for (const Row& row : rows) {
    RegistryPolicy policy;
    std::string error;
    const bool good = RegistryPolicy::parse("test.policy", row.text, testUsers, &policy, &error);
    EXPECT_EQ(good, std::string(row.error).empty()) << row.text;
    EXPECT_EQ(error, row.error) << row.text;
  }
  // A word of a megabyte is quoted by its first 64 code points.
  {
    RegistryPolicy policy;
    std::string error;
    const std::string word(1 << 20, 'x');
    EXPECT_FALSE(RegistryPolicy::parse("f", "own " + word + " alice", testUsers, &policy, &error));
    EXPECT_EQ(error, "f:1: bad pattern \"" + std::string(64, 'x') + "\"...");
    EXPECT_FALSE(RegistryPolicy::parse("f", word, testUsers, &policy, &error));
    EXPECT_EQ(error, "f:1: unknown word \"" + std::string(64, 'x') + "\"...");
    // Cut at a code point, never inside its bytes.
    std::string wide;
    for (int i = 0; i < 70; ++i) {
      wide += "\xC3\xA9";
    }
    EXPECT_FALSE(RegistryPolicy::parse("f", wide, testUsers, &policy, &error));
    EXPECT_EQ(error, "f:1: unknown word \"" + wide.substr(0, 128) + "\"...");
  }
  // Names of the longest length: a whole name of 255 units, a prefix of at most 254.
  for (auto [length, star, good] : {std::tuple{255, "", true}, std::tuple{256, "", false},
                                    std::tuple{254, "*", true}, std::tuple{255, "*", false}}) {
    RegistryPolicy policy;
    std::string error;
    const std::string text = "own " + std::string(static_cast<size_t>(length), 'x') + star + " 1";
    EXPECT_EQ(RegistryPolicy::parse("f", text, testUsers, &policy, &error), good) << length << star;
  }
}

TEST(RegistryPolicyTest, GrantsOnlyWhatARuleNamesToItsUids) {
  RegistryPolicy policy;
  std::string error;
  ASSERT_TRUE(RegistryPolicy::parse("f",
                                    "own demo.* alice\n"
                                    "own power 1001\n"
                                    "own all.* bob alice\n",
                                    testUsers, &policy, &error))
      << error;
  NameOwnership ownership(kRegistryUid);
  ownership.replaceRules(policy);
  struct Row {
    uint32_t uid;
    status_t status;
    std::u16string name;
  };
  const Row rows[] = {
      {kAlice, kOk, u"demo.echo"},
      {kAlice, kOk, u"demo."},  // `*` stands for any rest, also none
      {kAlice, kPermissionDenied, u"demo"},
      {kAlice, kPermissionDenied, u"demoX"},
      {kAlice, kPermissionDenied, u"power"},
      {kBob, kOk, u"power"},
      {kBob, kPermissionDenied, u"power.x"},  // a whole name is not a prefix
      {kBob, kPermissionDenied, u"powe"},
      {kBob, kPermissionDenied, u"demo.echo"},
      {kBob, kOk, u"all.x"},
      {kAlice, kOk, u"all.x"},
      {4242, kPermissionDenied, u"demo.echo"},
      // Root and the registry's own uid need no rule.
      {0, kOk, u"power"},
      {kRegistryUid, kOk, u"anything"},
      // A name that is not valid is that first, for everyone.
      {0, kBadValue, u"bad\u0007"},
      {kAlice, kBadValue, u"demo.\u200B"},
      {kAlice, kBadValue, u""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ownership.check(row.uid, row.name), row.status)
        << row.uid << " " << std::string(row.name.begin(), row.name.end());
  }
  // Without rules nobody but those two may register.
  NameOwnership none(kRegistryUid);
  EXPECT_EQ(none.check(kAlice, u"demo.echo"), kPermissionDenied);
  EXPECT_EQ(none.check(0, u"demo.echo"), kOk);
  EXPECT_EQ(none.check(kRegistryUid, u"demo.echo"), kOk);
  // New rules replace the old ones entirely.
  RegistryPolicy other;
  ASSERT_TRUE(RegistryPolicy::parse("f", "own * 4242", testUsers, &other, &error)) << error;
  ownership.replaceRules(other);
  EXPECT_EQ(ownership.check(4242, u"power"), kOk);
  EXPECT_EQ(ownership.check(kAlice, u"demo.echo"), kPermissionDenied);
}

// The rule that decides is always the one whose pattern grants() goes by: of the most specific
// pattern, the line that names the uid, else its first line; a quoted pattern is found as read.
TEST(RegistryPolicyTest, TheDecidingRuleIsTheLineOfTheMostSpecificPattern) {
  RegistryPolicy policy;
  std::string error;
  ASSERT_TRUE(RegistryPolicy::parse("f",
                                    "own demo.* alice\n"       // 1
                                    "own demo.app.* bob\n"     // 2
                                    "own demo.app.main bob\n"  // 3
                                    "own demo.app.* alice\n"   // 4
                                    "own \"sp ace\" bob\n"     // 5
                                    "own * 4242\n",            // 6
                                    testUsers, &policy, &error))
      << error;
  const struct {
    uint32_t uid;
    std::u16string name;
    size_t line;  // 0 for none
  } rows[] = {
      {kAlice, u"demo.x", 1},      {kBob, u"demo.x", 1},     {kAlice, u"demo.app.x", 4},
      {kBob, u"demo.app.x", 2},    {4242, u"demo.app.x", 2}, {kAlice, u"demo.app.main", 3},
      {kBob, u"demo.app.main", 3}, {kBob, u"sp ace", 5},     {kAlice, u"other", 6},
      {kAlice, u"demo.app.", 4},
  };
  for (const auto& row : rows) {
    const PolicyRule* rule = policy.decidingRule(row.uid, row.name);
    ASSERT_NE(rule, nullptr) << row.line;
    EXPECT_EQ(rule->line, row.line) << std::string(row.name.begin(), row.name.end());
    const bool named = std::find(rule->uids.begin(), rule->uids.end(), row.uid) != rule->uids.end();
    EXPECT_EQ(named, policy.grants(row.uid, row.name)) << row.line;
  }
  RegistryPolicy narrow;
  ASSERT_TRUE(RegistryPolicy::parse("f", "own demo.* alice\n", testUsers, &narrow, &error));
  EXPECT_EQ(narrow.decidingRule(kAlice, u"other"), nullptr);
  EXPECT_EQ(RegistryPolicy().decidingRule(0, u"demo.x"), nullptr);
}

TEST(RegistryPolicyTest, LoadsAFileAndTheSystemsUsers) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("policy_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "registry.policy").string();
  std::ofstream(path) << "# root by name\nown root.* root\n";
  RegistryPolicy policy;
  std::string error;
  ASSERT_TRUE(RegistryPolicy::load(path, &policy, &error)) << error;
  EXPECT_TRUE(policy.grants(0, u"root.x"));
  EXPECT_FALSE(policy.grants(1, u"root.x"));
  EXPECT_EQ(systemUserUid("root"), std::optional<uint32_t>(0));
  EXPECT_EQ(systemUserUid("no-such-user.vantle"), std::nullopt);

  EXPECT_FALSE(RegistryPolicy::load((dir / "missing").string(), &policy, &error));
  EXPECT_EQ(error, (dir / "missing").string() + ": cannot read: No such file or directory");
  EXPECT_FALSE(RegistryPolicy::load(dir.string(), &policy, &error));
  EXPECT_EQ(error, dir.string() + ": not a regular file");
  // A failed load leaves the rules as they were.
  EXPECT_TRUE(policy.grants(0, u"root.x"));
  std::filesystem::remove_all(dir);
}

TEST(RegistryPolicyTest, TheShippedExampleGrantsNothingAndItsRulesParse) {
  const std::string path = std::string(VANTLE_SOURCE_DIR) + "/contrib/registry.policy";
  RegistryPolicy policy;
  std::string error;
  ASSERT_TRUE(RegistryPolicy::load(path, &policy, &error, nullptr, testUsers)) << error;
  EXPECT_FALSE(policy.grants(kAlice, u"demo.echo"));
  EXPECT_FALSE(policy.grants(1001, u"power"));
  // Its examples, uncommented, are rules that mean what the comments say.
  std::ifstream in(path);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    text += (line.starts_with("#own ") ? line.substr(1) : line) + "\n";
  }
  ASSERT_TRUE(RegistryPolicy::parse(path, text, testUsers, &policy, &error)) << error;
  EXPECT_TRUE(policy.grants(kAlice, u"demo.echo"));
  EXPECT_FALSE(policy.grants(kAlice, u"demo.power"));
  EXPECT_TRUE(policy.grants(1001, u"power"));
  EXPECT_FALSE(policy.grants(1001, u"power.x"));
  EXPECT_TRUE(policy.grants(kBob, u"sensors.light"));
}

TEST(RegistryPolicyTest, AnUnknownUserIsSkippedWithAWarningAndTheRestLoads) {
  RegistryPolicy policy;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(RegistryPolicy::parse("p",
                                    "own demo.* alice\n"
                                    "own power mallory bob\n"
                                    "own demo.secret gone\n",
                                    testUsers, &policy, &error, &warnings))
      << error;
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "p:2: unknown user \"mallory\", skipped",
                          "p:3: unknown user \"gone\", skipped",
                      }));
  EXPECT_EQ(policy.ruleCount(), 3u) << "a rule whose users are all unknown still counts";
  EXPECT_TRUE(policy.grants(kAlice, u"demo.echo"));
  EXPECT_TRUE(policy.grants(kBob, u"power"));
  // The rule whose one user is gone still keeps its name from the broader rule.
  EXPECT_FALSE(policy.grants(kAlice, u"demo.secret"));
  // A warning is quoted like a fault: escaped.
  warnings.clear();
  ASSERT_TRUE(
      RegistryPolicy::parse("p", "own x \xFF\x1b]0;x\n", testUsers, &policy, &error, &warnings));
  EXPECT_EQ(warnings, (std::vector<std::string>{"p:1: unknown user \"\\xff\\x1b]0;x\", skipped"}));
  // Without a place for them the warnings are dropped, and the rules are the same.
  ASSERT_TRUE(RegistryPolicy::parse("p", "own power mallory bob\n", testUsers, &policy, &error));
  EXPECT_TRUE(policy.grants(kBob, u"power"));
}

TEST(RegistryPolicyTest, TellsTheLineOfThePatternThatDecides) {
  RegistryPolicy policy;
  std::string error;
  ASSERT_TRUE(RegistryPolicy::parse("/etc/f",
                                    "# rules\n"
                                    "own demo.* 1001\n"
                                    "\n"
                                    "own demo.power root\n"
                                    "own demo.sensors.* 1002\n"
                                    "own demo.power 1003 # again: its first line tells\n",
                                    testUsers, &policy, &error))
      << error;
  const std::pair<std::u16string, std::string> rows[] = {
      {u"demo.echo", "/etc/f:2"},
      {u"demo.power", "/etc/f:4"},
      {u"demo.sensors.heat", "/etc/f:5"},
      {u"demo.sensors", "/etc/f:2"},
      {u"other", ""},  // no pattern matches: no rule decided
  };
  NameOwnership ownership(kRegistryUid);
  ownership.replaceRules(policy);
  // Asked for a uid no rule names, as a refusal is: the pattern's first line.
  constexpr uint32_t kRefused = 4242;
  for (const auto& [name, line] : rows) {
    EXPECT_EQ(policy.decidingLine(kRefused, name), line) << line;
    EXPECT_EQ(ownership.decidingLine(kRefused, name), line) << line;
  }
  // The whole names with their uids, for the names that read alike.
  const std::vector<RegistryPolicy::WholeNameGrant> whole = policy.wholeNameGrants();
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].name, u"demo.power");
  EXPECT_EQ(whole[0].uids, (std::vector<uint32_t>{0, 1003}));
}

TEST(RegistryPolicyTest, TheMostSpecificPatternDecidesAlone) {
  RegistryPolicy policy;
  std::string error;
  ASSERT_TRUE(RegistryPolicy::parse("f",
                                    "own demo.* 1001\n"
                                    "own demo.power root\n"
                                    "own demo.sensors.* 1002\n"
                                    "own demo.sensors.light 1001\n"
                                    "own * 1003\n"
                                    "own demo.shared 1001\n"
                                    "own demo.shared 1002 # the same pattern again adds up\n"
                                    "own demo.sensors.* 1004\n",
                                    testUsers, &policy, &error))
      << error;
  struct Row {
    std::u16string name;
    uint32_t uid;
    bool granted;
  };
  const Row rows[] = {
      {u"demo.echo", 1001, true},
      {u"demo.power", 1001, false},  // the whole name is root's alone
      {u"demo.power", 0, true},
      {u"demo.sensors.heat", 1001, false},  // the longer prefix is 1002's and 1004's
      {u"demo.sensors.heat", 1002, true},
      {u"demo.sensors.heat", 1004, true},
      {u"demo.sensors.light", 1002, false},  // and its whole name is 1001's again
      {u"demo.sensors.light", 1001, true},
      {u"demo.sensors", 1002, false},  // not under "demo.sensors.": demo.* decides
      {u"demo.sensors", 1001, true},
      {u"demo.echo", 1003, false},  // `*` decides only where nothing longer matches
      {u"power", 1003, true},
      {u"demo", 1003, true},
      {u"demo.shared", 1001, true},
      {u"demo.shared", 1002, true},
      {u"demo.shared", 1003, false},
  };
  NameOwnership ownership(kRegistryUid);
  ownership.replaceRules(policy);
  for (const Row& row : rows) {
    EXPECT_EQ(policy.grants(row.uid, row.name), row.granted)
        << row.uid << " " << std::string(row.name.begin(), row.name.end());
    EXPECT_EQ(ownership.check(row.uid, row.name) == kOk, row.granted || row.uid == 0);
  }
  // What --check-policy shows: the patterns in the order they decide.
  EXPECT_EQ(policy.describe(), (std::vector<std::string>{
                                   "demo.power: uid 0",
                                   "demo.sensors.light: uid 1001",
                                   "demo.shared: uid 1001 1002",
                                   "demo.sensors.*: uid 1002 1004",
                                   "demo.*: uid 1001",
                                   "*: uid 1003",
                               }));
  ASSERT_TRUE(RegistryPolicy::parse("f", "own \"kept.\\\\x\" gone\n", testUsers, &policy, &error));
  EXPECT_EQ(policy.describe(), (std::vector<std::string>{"kept.\\\\x: no uid"}));
}

// A temporary directory of the test's own, removed with it.
class PolicyPaths : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantle-policy-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PolicyPaths, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir_ + "/large";
  std::ofstream(large) << std::string(kMaxPolicyBytes + 1, '#');
  const std::string largest = dir_ + "/largest";
  std::ofstream(largest) << "own power 1001\n" << std::string(kMaxPolicyBytes - 15, '#');
  const std::string unreadable = dir_ + "/unreadable";
  std::ofstream(unreadable) << "own power 1001\n";
  ::chmod(unreadable.c_str(), 0);
  struct Row {
    std::string path;
    std::string error;  // empty: read, and it grants power to 1001
  };
  const Row rows[] = {
      {fifo, fifo + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {"/dev/null", "/dev/null: not a regular file"},
      {dir_, dir_ + ": not a regular file"},
      {large, large + ": larger than 1 MiB"},
      {largest, ""},
      {dir_ + "/missing", dir_ + "/missing: cannot read: No such file or directory"},
      // root reads any file; others do not.
      {unreadable, ::geteuid() == 0 ? "" : unreadable + ": cannot read: Permission denied"},
  };
  for (const Row& row : rows) {
    RegistryPolicy policy;
    std::string error;
    ASSERT_TRUE(RegistryPolicy::parse("f", "own kept 7", testUsers, &policy, &error));
    const bool read = RegistryPolicy::load(row.path, &policy, &error);
    EXPECT_EQ(read, row.error.empty()) << row.path;
    EXPECT_EQ(error, row.error) << row.path;
    // A failed read leaves the rules as they were.
    EXPECT_EQ(policy.grants(7, u"kept"), !read) << row.path;
    EXPECT_EQ(policy.grants(1001, u"power"), read) << row.path;
  }
}

}  // namespace
}  // namespace vantle::registry
