// service-host's command line: rows of argument vectors with what each must give, or the
// message that refuses it.
#include "service_host_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantle/version.h"

namespace vantle::host {
namespace {

// Runs the parser on an argument vector laid out as main() would get it, with the program name in
// front. Neither options nor error is cleared here, so a test that reuses them across calls also
// checks what the parser resets by itself.
bool parse(const std::vector<const char*>& words, ServiceHostOptions* options, std::string* error) {
  // Writable copies: the scanner may reorder the vector.
  std::vector<std::string> copies = {"service-host"};
  // Every word must be in copies before the loop below takes pointers: a later growth could move
  // the strings and leave argv dangling.
  copies.insert(copies.end(), words.begin(), words.end());
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& word : copies) {
    argv.push_back(word.data());
  }
  // The closing null is not counted in argc: for {"a"} argc is 2 and argv has three entries.
  argv.push_back(nullptr);
  return parseServiceHostOptions(static_cast<int>(copies.size()), argv.data(), options, error);
}

TEST(ServiceHostOptionsTest, ReadsEveryOptionBeforeOrAmongNames) {
  ServiceHostOptions options;
  std::string error;
  // A single name and no options, so the expectations that follow pin down the defaults.
  ASSERT_TRUE(parse({"a"}, &options, &error)) << error;
  EXPECT_FALSE(options.background);
  EXPECT_FALSE(options.verbose);
  EXPECT_FALSE(options.exitOnQuery);
  EXPECT_FALSE(options.exitOnRegistryLoss);
  EXPECT_EQ(options.descriptor, "demo.IEcho");
  EXPECT_EQ(options.queryStatus, 0);
  EXPECT_EQ(options.callStatus, 0);
  EXPECT_EQ(options.threads, 1U);
  EXPECT_EQ(options.names, std::vector<std::string>{"a"});

  // Mixes both ways of giving a value, "--query-status=-22" and "--call-status" followed by its
  // value. That second value begins with a dash and is still read as a number, and an empty
  // descriptor counts as given. After "--" even "--n3" is a name.
  ASSERT_TRUE(parse({"--background", "n1", "--verbose", "--descriptor", "", "--query-status=-22",
                     "--call-status", "-2147483648", "--exit-on-query", "n2",
                     "--exit-on-registry-loss", "--threads", "256", "--", "--n3", ""},
                    &options, &error))
      << error;
  EXPECT_TRUE(options.background);
  EXPECT_TRUE(options.verbose);
  EXPECT_TRUE(options.exitOnQuery);
  EXPECT_TRUE(options.exitOnRegistryLoss);
  EXPECT_EQ(options.descriptor, "");
  EXPECT_EQ(options.queryStatus, -22);
  EXPECT_EQ(options.callStatus, INT32_MIN);
  EXPECT_EQ(options.threads, 256U);
  // Names keep their order although options stood between them, "--" itself is dropped, and an
  // empty word is kept as a name.
  EXPECT_EQ(options.names, (std::vector<std::string>{"n1", "n2", "--n3", ""}));
  ASSERT_TRUE(parse({"--threads=1", "x"}, &options, &error)) << error;
  EXPECT_EQ(options.threads, 1U);
  // A second scan starts afresh.
  ASSERT_TRUE(parse({"--call-status", "7", "x"}, &options, &error)) << error;
  EXPECT_EQ(options.callStatus, 7);
  // The long command line set this to true in the same object, so false here shows that the parser
  // resets it.
  EXPECT_FALSE(options.background);
}

TEST(ServiceHostOptionsTest, HelpAndVersionNeedNoName) {
  ServiceHostOptions options;
  std::string error;
  ASSERT_TRUE(parse({"--help"}, &options, &error)) << error;
  EXPECT_TRUE(options.help);
  EXPECT_FALSE(options.version);
  ASSERT_TRUE(parse({"--verbose", "--version"}, &options, &error)) << error;
  EXPECT_TRUE(options.version);
  // The scan before left help true in this object; asking for the version alone must clear it.
  EXPECT_FALSE(options.help);
  // Names may stand beside them; a bad option is still refused.
  ASSERT_TRUE(parse({"a", "--help"}, &options, &error)) << error;
  EXPECT_TRUE(options.help);
  // Finding --help does not end the scan, so a bad option after it still fails the whole command
  // line.
  EXPECT_FALSE(parse({"--help", "--bogus"}, &options, &error));
  EXPECT_EQ(error, "service-host: unknown option --bogus\n");
  // Abbreviations are refused even where just one option could be meant, as getopt_long would
  // otherwise allow.
  EXPECT_FALSE(parse({"--vers"}, &options, &error));
  EXPECT_EQ(error, "service-host: unknown option --vers\n");
  EXPECT_EQ(serviceHostVersionLine(), "service-host " + std::string(kVersion) + "\n");
}

TEST(ServiceHostOptionsTest, RefusesBadCommandLinesWithAMessage) {
  struct Row {
    std::vector<const char*> words;
    const char* error;
  };
  // The number rows sit just outside what is accepted: 2147483648 is INT32_MAX plus one, 0 and 257
  // lie either side of 1 to 256. Leading spaces, which strtol would skip, and trailing letters are
  // refused too. "--threads=" has an empty value, a bad count, while a final "--threads" has none
  // at all, which gives a different message.
  const Row rows[] = {
      {{}, "service-host: no NAME given\n"},
      {{"--verbose"}, "service-host: no NAME given\n"},
      {{"--bogus", "a"}, "service-host: unknown option --bogus\n"},
      {{"-v", "a"}, "service-host: unknown option -v\n"},
      {{"--verb", "a"}, "service-host: unknown option --verb\n"},
      {{"--call=5", "a"}, "service-host: unknown option --call\n"},
      {{"--verbose=yes", "a"}, "service-host: unknown option --verbose=yes\n"},
      {{"a", "--descriptor"}, "service-host: option --descriptor needs a value\n"},
      {{"--call-status", "x", "a"}, "service-host: not a status: x\n"},
      {{"--call-status", "", "a"}, "service-host: not a status: \n"},
      {{"--query-status", "5x", "a"}, "service-host: not a status: 5x\n"},
      {{"--query-status", " 5", "a"}, "service-host: not a status:  5\n"},
      {{"--query-status", "2147483648", "a"}, "service-host: not a status: 2147483648\n"},
      {{"--threads", "0", "a"}, "service-host: not a thread count (1 to 256): 0\n"},
      {{"--threads", "257", "a"}, "service-host: not a thread count (1 to 256): 257\n"},
      {{"--threads", "-1", "a"}, "service-host: not a thread count (1 to 256): -1\n"},
      {{"--threads", " 4", "a"}, "service-host: not a thread count (1 to 256):  4\n"},
      {{"--threads", "4x", "a"}, "service-host: not a thread count (1 to 256): 4x\n"},
      {{"--threads=", "a"}, "service-host: not a thread count (1 to 256): \n"},
      {{"a", "--threads"}, "service-host: option --threads needs a value\n"},
  };
  for (const Row& row : rows) {
    // Fresh for each row, so no message or value from the row before can satisfy this one.
    ServiceHostOptions options;
    std::string error;
    EXPECT_FALSE(parse(row.words, &options, &error)) << row.error;
    EXPECT_EQ(error, row.error);
  }
}

}  // namespace
}  // namespace vantle::host
