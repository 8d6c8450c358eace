// call end to end: the checks before anything is looked up, the existence gate (never a call
// with the user's code to a service without a descriptor), the request the service receives
// (its echo is the printed reply), the encoder's errors with the call still made and the usage
// text last, call codes read as numbers, and failed calls that leave stdout and the status alone
// but are named on stderr.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantle_case.h"

namespace vantle::e2e {
namespace {

using Calls = std::vector<std::string>;

// The usual row: "call echo CODE WORDS..." against the default echo service, checking that the
// service got exactly the descriptor query and then the call with the code and the request.
VantleCase echoCall(std::string name, std::vector<std::string> words, const Request& request,
                    uint32_t code = 1) {
  VantleCase row{.name = std::move(name), .args = {"call", "echo", std::to_string(code)}};
  row.args.insert(row.args.end(), words.begin(), words.end());
  row.out = result(request);
  row.hosts = {
      {.args = {"echo"}, .calls = Calls{queryCall("echo"), codeCall("echo", code, request)}}};
  row.registryRequests = Calls{"lookup echo"};
  return row;
}

// The same after an encoder error: its message, the call with what was written, then usage.
VantleCase echoCallFails(std::string name, std::vector<std::string> words, const Request& request,
                         const std::string& message) {
  VantleCase row = echoCall(std::move(name), std::move(words), request);
  row.out += kUsage;
  row.err = message + "\n";
  row.status = 10;
  return row;
}

// A row whose code word is given as typed, with the code the service must see.
VantleCase codeWord(std::string name, const std::string& word, uint32_t code) {
  VantleCase row = echoCall(std::move(name), {}, Request(), code);
  row.args[2] = word;
  return row;
}

// A service that must be reported as absent: only the descriptor query reaches it.
VantleCase absentService(std::string name, std::vector<std::string> hostArgs) {
  hostArgs.push_back("svc");
  return {.name = std::move(name),
          .args = {"call", "svc", "7", "i32", "1"},
          .err = "vantle: Service svc does not exist\n",
          .status = 10,
          .hosts = {{.args = hostArgs, .calls = Calls{queryCall("svc")}}},
          .registryRequests = Calls{"lookup svc"}};
}

// Words of 120,000 bytes: five of them as strings make a request over the 1 MiB limit.
std::vector<std::string> oversizedWords() {
  std::vector<std::string> words;
  for (int i = 0; i < 5; ++i) {
    words.push_back("s16");
    words.push_back(std::string(120000, 'a'));
  }
  return words;
}

std::vector<VantleCase> callCases() {
  const std::string noInteger = "vantle: no integer supplied for 'i32'";
  const std::string noString = "vantle: no string supplied for 's16'";
  VantleCase failedCall =
      echoCall("failed call is named on stderr", {"i32", "5"}, Request().i32(5));
  failedCall.hosts[0].args = {"--call-status", "-3", "echo"};
  failedCall.err = "vantle: call returned status -3\n";
  VantleCase positiveStatus = echoCall("positive call status", {}, Request());
  positiveStatus.hosts[0].args = {"--call-status", "5", "echo"};
  positiveStatus.err = "vantle: call returned status 5\n";
  VantleCase failedAfterError = echoCallFails("failed call after an encoder error",
                                              {"s16", "x", "i32"}, Request().s16("x"), noInteger);
  failedAfterError.hosts[0].args = {"--call-status", "-3", "echo"};
  failedAfterError.err += "vantle: call returned status -3\n";

  return {
      // Missing words: nothing is looked up.
      {.name = "no service word",
       .args = {"call"},
       .out = kUsage,
       .err = "vantle: No service specified for call\n",
       .status = 10,
       .hosts = {{.args = {"echo"}, .calls = Calls{}}},
       .registryRequests = Calls{}},
      {.name = "no code word for a registered service",
       .args = {"call", "echo"},
       .out = kUsage,
       .err = "vantle: No code specified for call\n",
       .status = 10,
       .hosts = {{.args = {"echo"}, .calls = Calls{}}},
       .registryRequests = Calls{}},
      {.name = "no code word for an unknown service",
       .args = {"call", "nothing"},
       .out = kUsage,
       .err = "vantle: No code specified for call\n",
       .status = 10,
       .registryRequests = Calls{}},
      // The existence gate.
      {.name = "not registered",
       .args = {"call", "nothing", "1", "i32", "5"},
       .err = "vantle: Service nothing does not exist\n",
       .status = 10,
       .hosts = {{.args = {"echo"}, .calls = Calls{}}},
       .registryRequests = Calls{"lookup nothing"}},
      {.name = "not registered word echoed",
       .args = {"call", "\xFF x\t", "1"},
       .err = "vantle: Service \xFF x\t does not exist\n",
       .status = 10},
      {.name = "not registered before a bad argument",
       .args = {"call", "nothing", "1", "bogus"},
       .err = "vantle: Service nothing does not exist\n",
       .status = 10},
      absentService("query fails negative", {"--query-status", "-5"}),
      absentService("query fails positive", {"--query-status", "9"}),
      absentService("empty descriptor", {"--descriptor", ""}),
      {.name = "host dies on the query",
       .args = {"call", "svc", "7"},
       .err = "vantle: Service svc does not exist\n",
       .status = 10,
       .hosts = {{.args = {"--exit-on-query", "svc"}}},
       .registryRequests = Calls{"lookup svc"}},
      // The request: the token for the service's own descriptor, then the items.
      echoCall("token alone", {}, Request()),
      [] {
        VantleCase row = echoCall("token for the reported descriptor", {"i32", "2"},
                                  Request("demo.os.IPowerManager").i32(2));
        row.hosts[0].args = {"--descriptor", "demo.os.IPowerManager", "echo"};
        return row;
      }(),
      echoCall("negative integer is no option", {"i32", "-5"}, Request().i32(-5)),
      echoCall("integers read as numbers", {"i32", "12abc", "i32", "x", "i32", "4294967295"},
               Request().i32(12).i32(0).i32(-1)),
      echoCall("strings", {"s16", "hello", "s16", "", "s16", "-h"},
               Request().s16("hello").s16("").s16("-h")),
      echoCall("string beyond ascii", {"s16", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF"},
               Request().s16("caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF")),
      echoCall("null objects", {"null", "null"}, Request().null().null()),
      echoCall("mixed", {"i32", "1", "null", "s16", "two", "i32", "-3"},
               Request().i32(1).null().s16("two").i32(-3)),
      echoCall("intent",
               {"s16", "hi", "intent", "component=C", "launchFlags=3", "action=A", "extra=1", "i32",
                "5"},
               Request().s16("hi").intent("A", nullptr, nullptr, 3, "C")),
      echoCall("intent alone", {"intent"}, Request().intent(nullptr, nullptr, nullptr, 0, nullptr)),
      echoCall("intent keys split at equals signs",
               {"intent", "=data==x=y", "type=t", "type", "categories=a,b"},
               Request().intent(nullptr, "x", nullptr, 0, nullptr)),
      // Codes are read as numbers and travel as unsigned 32-bit values.
      codeWord("code letters", "abc", 0),
      codeWord("code digits then letters", "12abc", 12),
      codeWord("code leading white space", " \t7", 7),
      codeWord("code empty", "", 0),
      codeWord("code hex", "0x10", 0),
      codeWord("code negative", "-1", 0xFFFFFFFF),
      codeWord("code past 32 bits", "4294967297", 1),
      codeWord("code past 64 bits", "99999999999999999999", 0xFFFFFFFF),
      // Encoder errors: the call is made with the items before the bad word, usage comes last.
      echoCallFails("i32 without its integer", {"i32"}, Request(), noInteger),
      echoCallFails("string then i32 without its integer", {"s16", "x", "i32"}, Request().s16("x"),
                    noInteger),
      echoCallFails("s16 without its string", {"i32", "1", "s16"}, Request().i32(1), noString),
      echoCallFails("capitalised keyword", {"I32", "5"}, Request(), "vantle: unknown option I32"),
      echoCallFails("empty word as keyword", {"null", "", "i32", "1"}, Request().null(),
                    "vantle: unknown option "),
      echoCallFails("intent ended by an equals sign", {"intent", "action=A", "=", "i32", "5"},
                    Request().intent("A", nullptr, nullptr, 0, nullptr),
                    "vantle: unknown option ="),
      // A failed call: the same output and status, and one more line on stderr.
      failedCall,
      positiveStatus,
      failedAfterError,
      // The descriptor query's code with a token in the request is refused by the service.
      {.name = "descriptor query code with a token",
       .args = {"call", "echo", std::to_string(kDescriptorQueryCode)},
       .out = emptyResult(),
       .err = "vantle: call returned status -22\n",
       .hosts = {{.args = {"echo"},
                  .calls = Calls{queryCall("echo"),
                                 codeCall("echo", kDescriptorQueryCode, Request())}}}},
      // A request over the size limit is refused before it is sent.
      [&] {
        VantleCase row{.name = "request over the size limit", .args = {"call", "echo", "1"}};
        for (const std::string& word : oversizedWords()) {
          row.args.push_back(word);
        }
        row.out = emptyResult();
        row.err = "vantle: call returned status -7\n";
        row.hosts = {{.args = {"echo"}, .calls = Calls{queryCall("echo")}}};
        return row;
      }(),
      // An option before call stops everything.
      {.name = "h before call",
       .args = {"-h", "call", "echo", "1"},
       .out = kUsage,
       .hosts = {{.args = {"echo"}, .calls = Calls{}}},
       .registryRequests = Calls{}},
  };
}

class VantleCallTest : public testing::TestWithParam<VantleCase> {};
TEST_P(VantleCallTest, Runs) { runCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Calls, VantleCallTest, testing::ValuesIn(callCases()), rowName);

}  // namespace
}  // namespace vantle::e2e
