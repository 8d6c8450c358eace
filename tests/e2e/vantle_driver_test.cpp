// The driver end to end: the option scan (only before the command word, never reordered, "-?"
// without a diagnostic, the C library's diagnostic for other letters), the command words, the
// usage text as the last output, the exit statuses, and the run without a registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantle_case.h"

namespace vantle::e2e {
namespace {

const std::string kUnknown = "vantle: Unknown command ";
const std::string kEmptyList = "Found 0 services:\n";
const std::vector<std::string> kNoRequests = {};
const std::vector<std::string> kListRequest = {"list"};

std::vector<VantleCase> driverCases() {
  return {
      // The usage text alone, asked for or due because no command word is there.
      {.name = "no words", .args = {}, .out = kUsage, .registryRequests = kNoRequests},
      {.name = "h", .args = {"-h"}, .out = kUsage, .registryRequests = kNoRequests},
      {.name = "question mark", .args = {"-?"}, .out = kUsage, .registryRequests = kNoRequests},
      {.name = "both letters in one word", .args = {"-h?"}, .out = kUsage},
      {.name = "both letters in two words", .args = {"-?", "-h"}, .out = kUsage},
      {.name = "double hyphen alone", .args = {"--"}, .out = kUsage},
      // A letter outside the option string: the library speaks, the tool only shows usage.
      {.name = "unknown letter", .args = {"-x"}, .out = kUsage, .err = invalidOption('x')},
      {.name = "unknown letter beside h",
       .args = {"-hx"},
       .out = kUsage,
       .err = invalidOption('x')},
      {.name = "two unknown letters",
       .args = {"-x", "-y", "list"},
       .out = kUsage,
       .err = invalidOption('x') + invalidOption('y'),
       .registryRequests = kNoRequests},
      {.name = "long option word",
       .args = {"--help"},
       .out = kUsage,
       .err = invalidOption('-') + invalidOption('e') + invalidOption('l') + invalidOption('p')},
      // An option stops the run before any command.
      {.name = "h before list",
       .args = {"-h", "list"},
       .out = kUsage,
       .registryRequests = kNoRequests},
      {.name = "h before a word that is no command", .args = {"-h", "bogus"}, .out = kUsage},
      {.name = "h before check",
       .args = {"-h", "check", "x"},
       .out = kUsage,
       .registryRequests = kNoRequests},
      {.name = "unknown letter before call",
       .args = {"-q", "call", "echo", "1"},
       .out = kUsage,
       .err = invalidOption('q'),
       .hosts = {{.args = {"echo"}, .calls = std::vector<std::string>{}}},
       .registryRequests = kNoRequests},
      // Nothing after the command word is scanned.
      {.name = "list then h",
       .args = {"list", "-h"},
       .out = kEmptyList,
       .registryRequests = kListRequest},
      {.name = "list then unknown letter", .args = {"list", "-x", "--"}, .out = kEmptyList},
      {.name = "double hyphen then list",
       .args = {"--", "list"},
       .out = kEmptyList,
       .registryRequests = kListRequest},
      // Words that are no command word, compared whole and case-sensitively.
      {.name = "double hyphen then h",
       .args = {"--", "-h"},
       .out = kUsage,
       .err = kUnknown + "-h\n",
       .status = 10},
      {.name = "double hyphen twice",
       .args = {"--", "--"},
       .out = kUsage,
       .err = kUnknown + "--\n",
       .status = 10},
      {.name = "lone hyphen",
       .args = {"-", "list"},
       .out = kUsage,
       .err = kUnknown + "-\n",
       .status = 10,
       .registryRequests = kNoRequests},
      {.name = "capitals",
       .args = {"LIST"},
       .out = kUsage,
       .err = kUnknown + "LIST\n",
       .status = 10},
      {.name = "character missing",
       .args = {"chec", "x"},
       .out = kUsage,
       .err = kUnknown + "chec\n",
       .status = 10,
       .registryRequests = kNoRequests},
      {.name = "character added",
       .args = {"calls"},
       .out = kUsage,
       .err = kUnknown + "calls\n",
       .status = 10},
      {.name = "trailing space",
       .args = {"list "},
       .out = kUsage,
       .err = kUnknown + "list \n",
       .status = 10},
      {.name = "empty word", .args = {""}, .out = kUsage, .err = kUnknown + "\n", .status = 10},
      {.name = "odd bytes echoed",
       .args = {"\xFF\x01\tl\xC3\xA9"},
       .out = kUsage,
       .err = kUnknown + "\xFF\x01\tl\xC3\xA9\n",
       .status = 10},
      // No registry: one message, status 20, and no option scan at all.
      {.name = "no registry no words",
       .args = {},
       .err = kNoServiceManager,
       .status = 20,
       .registry = false},
      {.name = "no registry h",
       .args = {"-h"},
       .err = kNoServiceManager,
       .status = 20,
       .registry = false},
      {.name = "no registry unknown letter",
       .args = {"-x"},
       .err = kNoServiceManager,
       .status = 20,
       .registry = false},
      {.name = "no registry list",
       .args = {"list"},
       .err = kNoServiceManager,
       .status = 20,
       .registry = false},
      {.name = "no registry unknown command",
       .args = {"bogus"},
       .err = kNoServiceManager,
       .status = 20,
       .registry = false},
  };
}

class VantleDriverTest : public testing::TestWithParam<VantleCase> {};

TEST_P(VantleDriverTest, Runs) { runCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(CommandLines, VantleDriverTest, testing::ValuesIn(driverCases()), rowName);

}  // namespace
}  // namespace vantle::e2e
