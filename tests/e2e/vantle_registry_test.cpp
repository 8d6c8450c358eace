// list and check end to end against a real registry and real service hosts: the header and the
// numbered lines with each object's descriptor, the empty brackets for every way a descriptor can
// be missing, the display of names and descriptors beyond ASCII, check's echo of its word, and
// exactly which requests reach the registry and the services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantle_case.h"

namespace vantle::e2e {
namespace {

using Calls = std::vector<std::string>;

// Twelve names on one host, so that the indexes reach two digits.
std::vector<std::string> twelveNames() {
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) {
    names.push_back((i < 10 ? "svc0" : "svc") + std::to_string(i));
  }
  return names;
}

VantleCase twelveNamesCase() {
  VantleCase row{.name = "indexes reach two digits", .args = {"list"}};
  row.out = "Found 12 services:\n";
  Calls calls;
  std::vector<std::string> requests = {"list"};
  std::vector<std::string> args = {"--descriptor", "demo.IMany"};
  int index = 0;
  for (const std::string& name : twelveNames()) {
    row.out += std::to_string(index++) + "\t" + name + ": [demo.IMany]\n";
    calls.push_back(queryCall(name));
    requests.push_back("lookup " + name);
    args.push_back(name);
  }
  row.hosts = {{.args = args, .calls = calls}};
  row.registryRequests = requests;
  return row;
}

std::vector<VantleCase> listCases() {
  return {
      {.name = "empty registry",
       .args = {"list"},
       .out = "Found 0 services:\n",
       .registryRequests = Calls{"list"}},
      {.name = "one name",
       .args = {"list"},
       .out = "Found 1 services:\n0\techo: [demo.IEcho]\n",
       .hosts = {{.args = {"echo"}, .calls = Calls{queryCall("echo")}}},
       .registryRequests = Calls{"list", "lookup echo"}},
      // Lines follow the registry's order, one lookup and one query per name, one at a time.
      {.name = "several hosts",
       .args = {"list"},
       .out = "Found 3 services:\n"
              "0\taudio.policy: [demo.media.IAudioPolicyService]\n"
              "1\tdisplay: [demo.display.IDisplayManager]\n"
              "2\tpower: [demo.os.IPowerManager]\n",
       .hosts = {{.args = {"--descriptor", "demo.display.IDisplayManager", "display"},
                  .calls = Calls{queryCall("display")}},
                 {.args = {"--descriptor", "demo.os.IPowerManager", "power"},
                  .calls = Calls{queryCall("power")}},
                 {.args = {"--descriptor", "demo.media.IAudioPolicyService", "audio.policy"},
                  .calls = Calls{queryCall("audio.policy")}}},
       .registryRequests = Calls{"list", "lookup audio.policy", "lookup display", "lookup power"}},
      twelveNamesCase(),
      // Every way to have no descriptor ends the line with empty brackets, without a message.
      {.name = "query fails negative",
       .args = {"list"},
       .out = "Found 1 services:\n0\tbad: []\n",
       .hosts = {{.args = {"--query-status", "-5", "bad"}, .calls = Calls{queryCall("bad")}}}},
      {.name = "query fails positive",
       .args = {"list"},
       .out = "Found 2 services:\n0\tbad: []\n1\techo: [demo.IEcho]\n",
       .hosts = {{.args = {"--query-status", "3", "bad"}}, {.args = {"echo"}}}},
      {.name = "empty descriptor",
       .args = {"list"},
       .out = "Found 1 services:\n0\tblank: []\n",
       .hosts = {{.args = {"--descriptor", "", "blank"}, .calls = Calls{queryCall("blank")}}}},
      // The host dies on the first query: that query fails, and the next name's lookup finds
      // nothing, so its line has empty brackets too and no query is sent for it.
      {.name = "object gone before its lookup",
       .args = {"list"},
       .out = "Found 3 services:\n0\talpha: []\n1\tbeta: []\n2\techo: [demo.IEcho]\n",
       .hosts = {{.args = {"--exit-on-query", "alpha", "beta"}},
                 {.args = {"echo"}, .calls = Calls{queryCall("echo")}}},
       .registryRequests = Calls{"list", "lookup alpha", "lookup beta", "lookup echo"}},
      // Names and descriptors are shown as UTF-8; text that was not valid UTF-8 shows U+FFFD.
      {.name = "names and descriptors beyond ascii",
       .args = {"list"},
       .out = "Found 2 services:\n"
              "0\tcaf\xC3\xA9: [demo.\xE2\x82\xAC.\xF0\x9F\x98\x80]\n"
              "1\tz\xF0\x9F\x98\x80: [bad\xEF\xBF\xBD]\n",
       .hosts = {{.args = {"--descriptor", "demo.\xE2\x82\xAC.\xF0\x9F\x98\x80", "caf\xC3\xA9"}},
                 {.args = {"--descriptor", "bad\xFF", "z\xF0\x9F\x98\x80"}}}},
      {.name = "descriptor with spaces and brackets",
       .args = {"list"},
       .out = "Found 1 services:\n0\tx: [a ]\t[b]\n",
       .hosts = {{.args = {"--descriptor", "a ]\t[b", "x"}}}},
      // Words after list change nothing.
      {.name = "list with more words",
       .args = {"list", "extra", "-h", ""},
       .out = "Found 1 services:\n0\techo: [demo.IEcho]\n",
       .hosts = {{.args = {"echo"}, .calls = Calls{queryCall("echo")}}},
       .registryRequests = Calls{"list", "lookup echo"}},
  };
}

std::vector<VantleCase> checkCases() {
  return {
      {.name = "found",
       .args = {"check", "echo"},
       .out = "Service echo: found\n",
       .hosts = {{.args = {"echo"}, .calls = Calls{}}},
       .registryRequests = Calls{"lookup echo"}},
      {.name = "not found",
       .args = {"check", "nothing"},
       .out = "Service nothing: not found\n",
       .hosts = {{.args = {"echo"}}},
       .registryRequests = Calls{"lookup nothing"}},
      // check never asks the object: a failing descriptor query does not matter.
      {.name = "found without a descriptor",
       .args = {"check", "bad"},
       .out = "Service bad: found\n",
       .hosts = {{.args = {"--query-status", "-5", "bad"}, .calls = Calls{}}}},
      {.name = "no name",
       .args = {"check"},
       .out = kUsage,
       .err = "vantle: No service specified for check\n",
       .status = 10,
       .hosts = {{.args = {"echo"}}},
       .registryRequests = Calls{}},
      {.name = "only the first word is looked up",
       .args = {"check", "echo", "other", "-h"},
       .out = "Service echo: found\n",
       .hosts = {{.args = {"echo"}}, {.args = {"other"}}},
       .registryRequests = Calls{"lookup echo"}},
      {.name = "option-like name",
       .args = {"check", "-h"},
       .out = "Service -h: not found\n",
       .registryRequests = Calls{"lookup -h"}},
      {.name = "empty name",
       .args = {"check", ""},
       .out = "Service : not found\n",
       .registryRequests = Calls{"lookup "}},
      // The word is written as typed, not as the string the lookup used.
      {.name = "odd bytes echoed",
       .args = {"check", "\xFF\xFE x\t\xC3"},
       .out = "Service \xFF\xFE x\t\xC3: not found\n"},
      {.name = "utf-8 name found",
       .args = {"check", "caf\xC3\xA9"},
       .out = "Service caf\xC3\xA9: found\n",
       .hosts = {{.args = {"caf\xC3\xA9"}}},
       .registryRequests = Calls{"lookup caf\xC3\xA9"}},
      {.name = "case-sensitive name",
       .args = {"check", "Echo"},
       .out = "Service Echo: not found\n",
       .hosts = {{.args = {"echo"}}}},
  };
}

class VantleListTest : public testing::TestWithParam<VantleCase> {};
TEST_P(VantleListTest, Runs) { runCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Registries, VantleListTest, testing::ValuesIn(listCases()), rowName);

class VantleCheckTest : public testing::TestWithParam<VantleCase> {};
TEST_P(VantleCheckTest, Runs) { runCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Names, VantleCheckTest, testing::ValuesIn(checkCases()), rowName);

}  // namespace
}  // namespace vantle::e2e
