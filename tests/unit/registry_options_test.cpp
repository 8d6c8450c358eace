// registryd's command line: rows of argument vectors with what each gives, or that it is
// refused (the daemon then writes the usage and exits 2).
#include "registry_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::registry {
namespace {

bool parse(const std::vector<const char*>& words, RegistryOptions* options) {
  std::vector<const char*> argv = {"registryd"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back(nullptr);
  return parseRegistryOptions(static_cast<int>(argv.size() - 1), argv.data(), options);
}

TEST(RegistryOptionsTest, TheDaemonAndTheAdministratorsCommands) {
  struct Row {
    std::vector<const char*> words;
    std::string policyFile;
    std::string checkFile;
    pid_t reloadPid;
    bool good;
  };
  const Row rows[] = {
      {{}, "", "", 0, true},
      {{"--background", "--verbose", "--policy", "a", "--policy=b"}, "b", "", 0, true},
      {{"--check-policy", "p"}, "", "p", 0, true},
      {{"--check-policy=p"}, "", "p", 0, true},
      {{"--policy", "p", "--reload", "42"}, "p", "", 42, true},
      {{"--reload=42", "--policy=p"}, "p", "", 42, true},
      // A value is never empty and never missing.
      {{"--policy"}, "", "", 0, false},
      {{"--policy="}, "", "", 0, false},
      {{"--policy", ""}, "", "", 0, false},
      {{"--check-policy"}, "", "", 0, false},
      {{"--check-policy="}, "", "", 0, false},
      // kill() takes 0 and negative pids for whole groups, -1 for every process: never those.
      {{"--policy", "p", "--reload", "0"}, "", "", 0, false},
      {{"--policy", "p", "--reload", "-1"}, "", "", 0, false},
      {{"--policy", "p", "--reload", ""}, "", "", 0, false},  // an unset $MAINPID
      {{"--policy", "p", "--reload"}, "", "", 0, false},
      {{"--policy", "p", "--reload", "12x"}, "", "", 0, false},
      {{"--policy", "p", "--reload", "99999999999"}, "", "", 0, false},
      // --reload checks the daemon's file first, so it needs one.
      {{"--reload", "42"}, "", "", 0, false},
      // The commands are no daemon and not each other.
      {{"--check-policy", "p", "--background"}, "", "", 0, false},
      {{"--check-policy", "p", "--policy", "q"}, "", "", 0, false},
      {{"--check-policy", "p", "--policy", "q", "--reload", "42"}, "", "", 0, false},
      {{"--policy", "p", "--reload", "42", "--verbose"}, "", "", 0, false},
      {{"--policy-x", "p"}, "", "", 0, false},
      {{"--check"}, "", "", 0, false},
  };
  for (const Row& row : rows) {
    std::string words;
    for (const char* word : row.words) {
      words += std::string(" '") + word + "'";
    }
    RegistryOptions options;
    options.policyFile = "untouched";
    ASSERT_EQ(parse(row.words, &options), row.good) << words;
    if (!row.good) {
      EXPECT_EQ(options.policyFile, "untouched") << words;
      continue;
    }
    EXPECT_EQ(options.policyFile, row.policyFile) << words;
    EXPECT_EQ(options.checkFile, row.checkFile) << words;
    EXPECT_EQ(options.reloadPid, row.reloadPid) << words;
  }
}

TEST(RegistryOptionsTest, TheStateDirectoryAndThePrintOfTheRules) {
  struct Row {
    std::vector<const char*> words;
    std::string stateDir;
    bool printRules;
    bool good;
  };
  const Row rows[] = {
      {{"--policy", "p", "--state-dir", "/s"}, "/s", false, true},
      {{"--state-dir=/s", "--background"}, "/s", false, true},
      {{"--print-rules"}, "", true, true},
      {{"--print-rules", "--state-dir", "/s"}, "/s", true, true},
      {{"--state-dir"}, "", false, false},
      {{"--state-dir="}, "", false, false},
      // --print-rules reads what a running daemon recorded: no daemon, and no other command.
      {{"--print-rules", "--policy", "p"}, "", false, false},
      {{"--print-rules", "--background"}, "", false, false},
      {{"--print-rules", "--check-policy", "p"}, "", false, false},
      {{"--print-rules", "--policy", "p", "--reload", "42"}, "", false, false},
      {{"--check-policy", "p", "--state-dir", "/s"}, "", false, false},
      {{"--policy", "p", "--reload", "42", "--state-dir", "/s"}, "/s", false, true},
  };
  for (const Row& row : rows) {
    RegistryOptions options;
    ASSERT_EQ(parse(row.words, &options), row.good) << row.words.size() << " " << row.words[0];
    if (row.good) {
      EXPECT_EQ(options.stateDir, row.stateDir) << row.words[0];
      EXPECT_EQ(options.printRules, row.printRules) << row.words[0];
    }
  }
}

}  // namespace
}  // namespace vantle::registry
