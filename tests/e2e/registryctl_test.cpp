// registryctl end to end: its command line, and `ping` of a live host, of a stopped one and of
// a name that is not registered, in text and in JSON (parsed here and checked key by key), each
// bounded as vantle's queries are. Each case has its namespaces and registry (e2e_main.cpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "registry_fixture.h"
#include "run_program.h"

namespace vantle {
namespace {

using test::Daemon;
using test::Daemons;
using test::ProgramResult;
using Clock = std::chrono::steady_clock;

// Runs registryctl as a separate program and judges it only by its exit status, standard output
// and standard error. Each case prepares the registry or a host through the fixture first, by
// stopping the registry, or by starting a host and in some cases signalling it, and then runs the
// program to its end. The statuses keep the outcomes apart: 0 for success, 10 for refused words or
// a ping that got no answer, 20 for a registry that cannot be reached.
ProgramResult registryctl(const std::vector<std::string>& args) {
  return test::runProgram(test::programPath("registryctl"), args);
}

class RegistryctlTest : public test::RegistryFixture {};

TEST_F(RegistryctlTest, TheCommandLineAnswersWithoutTheRegistryAndRefusesWhatItLacks) {
  // With the registry gone, a command that tried to connect would end with 20, so the 0 and 10
  // expected below show that help, version and word checks are settled first. The last loop needs
  // it stopped too.
  stopRegistry(SIGTERM);  // none of these asks it
  const ProgramResult help = registryctl({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // A search limited to position 0 makes this a prefix check: the text after the usage line may
  // change freely.
  EXPECT_EQ(help.out.rfind("Usage: registryctl [--json] list | status NAME | rules | explain USER "
                           "NAME\n",
                           0),
            0u)
      << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(registryctl({"-h"}).out, help.out);
  const ProgramResult version = registryctl({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("registryctl [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  // The two -3 rows differ only in `--`: after it -3 is a plain word and reaches the COUNT check,
  // without it -3 is taken as an option. In the last row the escape byte must come back as the
  // four characters \x1b, not raw.
  const struct {
    std::vector<std::string> args;
    std::string err;  // its first line
  } refused[] = {
      {{}, "Usage: registryctl [--json] list | status NAME | rules | explain USER NAME"},
      {{"--bogus"}, "registryctl: unknown option --bogus"},
      {{"frobnicate"}, "registryctl: unknown command frobnicate"},
      {{"list", "x"}, "registryctl: list takes no words"},
      {{"status"}, "registryctl: status needs a NAME"},
      {{"status", "a", "b"}, "registryctl: status takes one NAME"},
      {{"rules", "x"}, "registryctl: rules takes no words"},
      {{"explain", "root"}, "registryctl: explain needs a USER and a NAME"},
      {{"usage", "a", "b"}, "registryctl: usage takes at most a USER"},
      {{"ping"}, "registryctl: ping needs a NAME"},
      {{"ping", "a", "1", "2"}, "registryctl: ping takes a NAME and at most a COUNT"},
      {{"ping", "a", "0"}, "registryctl: COUNT must be a number from 1 to 100000: 0"},
      {{"ping", "a", "--", "-3"}, "registryctl: COUNT must be a number from 1 to 100000: -3"},
      {{"ping", "a", "-3"}, "registryctl: unknown option -3"},  // options count anywhere
      {{"ping", "a", "x\x1b"}, "registryctl: COUNT must be a number from 1 to 100000: x\\x1b"},
  };
  for (const auto& c : refused) {
    const ProgramResult result = registryctl(c.args);
    EXPECT_EQ(result.exitStatus, 10) << c.err;
    // Only the first line is compared, so more help may follow it. Without a newline, find gives
    // npos and the whole text is compared.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.err);
    EXPECT_EQ(result.out, "") << c.err;
  }
  // These are well formed, so they pass the word checks and fail only at the connection, with 20
  // instead of 10.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ping", "a"}, {"list"}, {"status", "a"}, {"rules"}, {"explain", "0", "a"}, {"usage"}}) {
    const ProgramResult noRegistry = registryctl(args);
    EXPECT_EQ(noRegistry.exitStatus, 20) << args[0];
    EXPECT_EQ(noRegistry.err, "registryctl: cannot reach the registry\n") << args[0];
    EXPECT_EQ(noRegistry.out, "") << args[0];
  }
}

TEST_F(RegistryctlTest, PingTimesEachQueryOfALiveHost) {
  serviceHost({"--descriptor", "demo.IEcho", "pinged"});
  const ProgramResult text = registryctl({"ping", "pinged", "3"});
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const std::string time = "[0-9]+\\.[0-9]{3}";
  // regex_match must cover the whole output, so an extra line, a missing one or a changed order
  // fails.
  EXPECT_TRUE(std::regex_match(
      text.out, std::regex("seq=1 time=" + time + " ms \\[demo\\.IEcho\\]\n" + "seq=2 time=" +
                           time + " ms \\[demo\\.IEcho\\]\n" + "seq=3 time=" + time +
                           " ms \\[demo\\.IEcho\\]\n" + "--- pinged: 3 sent, 3 answered, min " +
                           time + " ms, median " + time + " ms, max " + time + " ms\n")))
      << text.out;
  // Four queries unless told.
  const ProgramResult byDefault = registryctl({"ping", "pinged"});
  EXPECT_EQ(byDefault.exitStatus, 0) << byDefault.err;
  // The leading newline ties seq=4 to the start of a line; the summary's count then rules out a
  // fifth query.
  EXPECT_NE(byDefault.out.find("\nseq=4 time="), std::string::npos) << byDefault.out;
  EXPECT_NE(byDefault.out.find("\n--- pinged: 4 sent, 4 answered, min "), std::string::npos);

  const ProgramResult json = registryctl({"--json", "ping", "pinged", "2"});
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  const nlohmann::json document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["name"], "pinged");
  EXPECT_EQ(document["sent"], 2);
  EXPECT_EQ(document["answered"], 2);
  // Fatal on a mismatch, because the loop below indexes both entries.
  ASSERT_EQ(document["queries"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const nlohmann::json& query = document["queries"][i];
    EXPECT_EQ(query["seq"], i + 1);
    EXPECT_EQ(query["outcome"], "answered");
    EXPECT_EQ(query["status"], 0);
    EXPECT_EQ(query["descriptor"], "demo.IEcho");
    EXPECT_GT(query["time_ms"].get<double>(), 0.0);
    // Equality is allowed, as the slowest or fastest query is itself the bound.
    EXPECT_LE(document["min_ms"].get<double>(), query["time_ms"].get<double>());
    EXPECT_GE(document["max_ms"].get<double>(), query["time_ms"].get<double>());
  }
  EXPECT_LE(document["min_ms"].get<double>(), document["median_ms"].get<double>());
  EXPECT_LE(document["median_ms"].get<double>(), document["max_ms"].get<double>());
  // Options count after the command word too.
  EXPECT_EQ(nlohmann::json::parse(registryctl({"ping", "pinged", "1", "--json"}).out)["sent"], 1);
}

// A descriptor is any text its host chose: the lines show it in the terminal form, so that it
// neither acts on a terminal nor breaks a line, and JSON gives it whole.
TEST_F(RegistryctlTest, PingShowsAHostileDescriptorEscapedAndJsonGivesItWhole) {
  // An escape sequence that clears a terminal, a newline, and U+202E, which reverses the direction
  // of the text after it.
  const std::string descriptor = "x\x1b[2J\ny\u202e";
  serviceHost({"--descriptor", descriptor, "hostile"});
  const ProgramResult text = registryctl({"ping", "hostile", "1"});
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  // Cuts the first line down to what follows " ms ". In "seq=1 time=0.123 ms [x" that mark is at
  // 16, so the text from 20 on, the bracket, is left.
  EXPECT_EQ(text.out.substr(0, text.out.find('\n')).substr(text.out.find(" ms ") + 4),
            "[x\\x1b[2J\\x0ay\\u{202e}]")
      << text.out;
  // One query line and one summary; a raw newline from the descriptor would make three.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << text.out;
  const ProgramResult json = registryctl({"--json", "ping", "hostile", "1"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["queries"][0]["descriptor"], descriptor) << json.out;
}

// A host that is stopped (SIGSTOP) costs one query deadline, then the ping ends: the host is
// given up on. Without the deadline it would wait for as long as the host stays stopped.
TEST_F(RegistryctlTest, PingOfAStoppedHostEndsAtItsDeadline) {
  Daemon* host = serviceHost({"stopped"});
  Daemons::signal(host, SIGSTOP);
  for (const bool json : {false, true}) {
    // Five are asked for so that giving up after the first shows: five waits of at least a second
    // each would also break the five second bound below.
    std::vector<std::string> args = {"ping", "stopped", "5"};
    if (json) {
      args.insert(args.begin(), "--json");
    }
    const Clock::time_point start = Clock::now();
    const ProgramResult result = registryctl(args);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(result.exitStatus, 10) << result.err;
    // A timeout is a result, told on standard output; only the exit status marks the failure.
    EXPECT_EQ(result.err, "");
    if (!json) {
      // The pattern accepts 1000.000 to 1999.999 ms, so giving up early fails as well as late.
      // With no answers the summary has no times.
      EXPECT_TRUE(
          std::regex_match(result.out, std::regex("seq=1 timed out after 1[0-9]{3}\\.[0-9]{3} ms\n"
                                                  "--- stopped: 1 sent, 0 answered\n")))
          << result.out;
      continue;
    }
    const nlohmann::json document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document["sent"], 1);
    EXPECT_EQ(document["answered"], 0);
    EXPECT_EQ(document["queries"][0]["outcome"], "timed-out");
    EXPECT_EQ(document["queries"][0]["status"], -110);
    // Without an answer the descriptor key is left out, while min_ms stays and is null.
    EXPECT_FALSE(document["queries"][0].contains("descriptor"));
    EXPECT_TRUE(document["min_ms"].is_null());
  }
  // A stopped process acts on no signal but SIGKILL until it is continued.
  Daemons::signal(host, SIGCONT);
}

TEST_F(RegistryctlTest, PingOfANameNotRegisteredOrOfAHostThatWentSaysSo) {
  Daemon* host = serviceHost({"leaving"});
  // SIGKILL cannot be caught, so the host has no chance to remove its own name.
  Daemons::signal(host, SIGKILL);
  // The signal only starts the end of the process; pinging before it has exited could still find
  // the name.
  ASSERT_TRUE(Daemons::waitForExit(host));
  for (const char* name : {"never.there", "leaving"}) {
    const ProgramResult result = registryctl({"ping", name});
    EXPECT_EQ(result.exitStatus, 10) << name;
    EXPECT_EQ(result.err, std::string("registryctl: ") + name + " is not registered\n");
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace vantle
