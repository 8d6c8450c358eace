// Policy files of registryd: rows of good and bad files with the exact message of each fault,
// and rows of (rules, uid, name) with whether the add is allowed.
#include "registry_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vantle::registry {
namespace {

constexpr uint32_t kAlice = 1000;
constexpr uint32_t kBob = 1001;
constexpr uint32_t kRegistryUid = 4000;

std::optional<uint32_t> testUsers(const std::string& user) {
  static const std::map<std::string, uint32_t> known = {{"alice", kAlice}, {"bob", kBob}};
  auto it = known.find(user);
  return it == known.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

TEST(RegistryPolicyTest, ParsesGoodFilesAndNamesTheLineOfEachFault) {
  struct Row {
    const char* text;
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
      {"own power mallory\n", "test.policy:1: unknown user \"mallory\""},
      {"own power alice mallory\n", "test.policy:1: unknown user \"mallory\""},
      {"own power 4294967295\n", "test.policy:1: bad uid \"4294967295\""},
      {"own power 99999999999\n", "test.policy:1: bad uid \"99999999999\""},
      {"own de*mo alice\n", "test.policy:1: bad pattern \"de*mo\""},
      {"own demo.** alice\n", "test.policy:1: bad pattern \"demo.**\""},
      {"own bad\x07name alice\n", "test.policy:1: bad pattern \"bad\x07name\""},
      {"own po\xE2\x80\x8Bwer alice\n", "test.policy:1: bad pattern \"po\xE2\x80\x8Bwer\""},
      {"own stray\xFF alice\n", "test.policy:1: bad pattern \"stray\xFF\""},
      {"own trailing#comment alice # not a comment\n", "test.policy:1: unknown user \"#\""},
  };
  for (const Row& row : rows) {
    RegistryPolicy policy;
    std::string error;
    const bool good = RegistryPolicy::parse("test.policy", row.text, testUsers, &policy, &error);
    EXPECT_EQ(good, std::string(row.error).empty()) << row.text;
    EXPECT_EQ(error, row.error) << row.text;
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
  EXPECT_EQ(error, dir.string() + ": cannot read: Is a directory");
  // A failed load leaves the rules as they were.
  EXPECT_TRUE(policy.grants(0, u"root.x"));
  std::filesystem::remove_all(dir);
}

TEST(RegistryPolicyTest, TheShippedExampleGrantsNothingAndItsRulesParse) {
  const std::string path = std::string(VANTLE_SOURCE_DIR) + "/contrib/registry.policy";
  RegistryPolicy policy;
  std::string error;
  ASSERT_TRUE(RegistryPolicy::load(path, &policy, &error, testUsers)) << error;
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
  EXPECT_TRUE(policy.grants(1001, u"power"));
  EXPECT_FALSE(policy.grants(1001, u"power.x"));
  EXPECT_TRUE(policy.grants(kBob, u"sensors.light"));
}

}  // namespace
}  // namespace vantle::registry
