// The host runtime's counters and table of holders, end to end: hosts of two uids (root and
// nobody) serve a known mix of calls from callers of both, and `registryctl stats` and
// `registryctl holders` must show exactly that mix, in text and in JSON (parsed here and checked
// key by key); a uid that is neither 0 nor the host's own is refused, and a host that does not
// answer costs one deadline and holds up no other. The test runs as root in its private
// namespaces; the other uids act through setpriv.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemons.h"
#include "echo_and_slow_hosts.h"
#include "paths.h"
#include "poll_until.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle {
namespace {

using nlohmann::json;
using test::Daemon;
using test::Daemons;
using test::int32Request;
using test::kNobody;
using test::kStranger;
using test::ProgramResult;
using Clock = std::chrono::steady_clock;

constexpr int kSlowMillis = 300;
// The bucket of a 300 ms handler: from 2^18 us (262 ms) up to 2^19 us (524 ms).
constexpr size_t kSlowBucket = 19;

// registryctl as uid: root directly, another uid through setpriv.
ProgramResult registryctlAs(uid_t uid, const std::vector<std::string>& args) {
  return test::runProgramAs(uid, "registryctl", args);
}

json statsOf(const json& document, const std::string& name) {
  for (const json& entry : document["names"]) {
    if (entry["name"] == name) {
      return entry;
    }
  }
  ADD_FAILURE() << "no " << name << " in " << document.dump();
  return json();
}

std::vector<std::string> tabFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

class HostStatsTest : public test::EchoAndSlowHosts {
 protected:
  HostStatsTest()
      : EchoAndSlowHosts("host-stats", std::filesystem::perms::owner_all, kSlowMillis,
                         {"slow", "slow.other"}) {}

  // The mix: on nobody's demo.echo, 5 echoes of 4 bytes and 2 malformed descriptor queries
  // (-22) from root, one descriptor query (a 28-byte reply) from root and one echo relayed by
  // nobody; on root's slow, 2 slow calls of root's, one of root's on slow.other, and one of
  // nobody's relay that gives up after 100 ms, so that the reply finds its caller gone.
  void makeTheMix() {
    for (int i = 0; i < 5; ++i) {
      call("demo.echo", 1, int32Request(i), kOk);
    }
    for (int i = 0; i < 2; ++i) {
      call("demo.echo", kDescriptorQueryCode, int32Request(i), kBadValue);
    }
    call("demo.echo", kDescriptorQueryCode, Parcel(), kOk);
    relayToEcho_ = relay("demo.echo", 5000, "demo.relay");
    Parcel relayed;
    ASSERT_EQ(lookUp("demo.relay")->invoke(1, int32Request(9), &relayed), kOk);
    int32_t status = -1;
    ASSERT_EQ(relayed.readInt32(&status), kOk);
    ASSERT_EQ(status, kOk);
    call("slow", 2, Parcel(), kOk);
    call("slow", 2, Parcel(), kOk);
    call("slow.other", 2, Parcel(), kOk);
    relay("slow", 100, "demo.impatient");
    Parcel gaveUp;
    ASSERT_EQ(lookUp("demo.impatient")->invoke(3, int32Request(1), &gaveUp), kOk);
    ASSERT_EQ(gaveUp.readInt32(&status), kOk);
    ASSERT_EQ(status, kTimedOut);
  }

  Daemon* relayToEcho_ = nullptr;
};

TEST_F(HostStatsTest, TheCountersMatchAKnownMixOfCallsExactly) {
  makeTheMix();
  // The slow host counts the impatient call once its handler has returned.
  json document;
  ASSERT_TRUE(test::pollUntil(
      [&] {
        const ProgramResult result = registryctlAs(0, {"--json", "stats", "slow"});
        document = json::parse(result.out);
        return document["names"][0]["closed_before_reply"] == 1;
      },
      std::chrono::seconds(5)))
      << document.dump();
  const ProgramResult result =
      registryctlAs(0, {"--json", "stats", "demo.echo", "slow", "slow.other", "demo.other"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  ASSERT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  document = json::parse(result.out);
  ASSERT_EQ(document["names"].size(), 4u);

  const json echo = statsOf(document, "demo.echo");
  EXPECT_EQ(echo["state"], "answered");
  EXPECT_EQ(echo["status"], 0);
  EXPECT_EQ(echo["calls"], 9);
  EXPECT_EQ(echo["errors"], 2);
  EXPECT_EQ(echo["replies"], json::parse(R"([{"status":-22,"count":2},{"status":0,"count":7}])"));
  EXPECT_EQ(echo["closed_before_reply"], 0);
  EXPECT_EQ(echo["bytes_received"], 5 * 4 + 2 * 4 + 0 + 4);
  EXPECT_EQ(echo["bytes_sent"], 5 * 4 + 0 + 28 + 4);
  EXPECT_EQ(echo["callers"], json::parse(R"([{"uid":0,"user":"root","calls":8,"errors":2},
                                              {"uid":65534,"user":"nobody","calls":1,"errors":0}])"));
  // Every echo took well under the slow bucket; the buckets hold the nine calls.
  ASSERT_EQ(echo["histogram"].size(), 27u);
  uint64_t fast = 0;
  for (size_t bucket = 0; bucket < 27; ++bucket) {
    const json& entry = echo["histogram"][bucket];
    EXPECT_EQ(entry["below_us"], bucket < 26 ? json(uint64_t{1} << bucket) : json()) << bucket;
    if (bucket < kSlowBucket - 2) {
      fast += entry["count"].get<uint64_t>();
    }
  }
  EXPECT_EQ(fast, 9u) << echo["histogram"].dump();
  const json& echoTime = echo["latency_us"];
  EXPECT_LE(echoTime["p50"], echoTime["p90"]);
  EXPECT_LE(echoTime["p90"], echoTime["p99"]);
  EXPECT_LE(echoTime["p99"], echoTime["max"]);

  const json slow = statsOf(document, "slow");
  EXPECT_EQ(slow["calls"], 3);
  EXPECT_EQ(slow["errors"], 1);
  EXPECT_EQ(slow["replies"], json::parse(R"([{"status":0,"count":2}])"));
  EXPECT_EQ(slow["closed_before_reply"], 1);
  EXPECT_EQ(slow["bytes_received"], 4);
  EXPECT_EQ(slow["bytes_sent"], 0);
  EXPECT_EQ(slow["callers"], json::parse(R"([{"uid":0,"user":"root","calls":2,"errors":0},
                                              {"uid":65534,"user":"nobody","calls":1,"errors":1}])"));
  for (size_t bucket = 0; bucket < 27; ++bucket) {
    EXPECT_EQ(slow["histogram"][bucket]["count"], bucket == kSlowBucket ? 3 : 0) << bucket;
  }
  // One bucket holds them all: every percentile is the longest call.
  const json& slowTime = slow["latency_us"];
  EXPECT_GE(slowTime["max"], kSlowMillis * 1000);
  EXPECT_LT(slowTime["max"], 1 << kSlowBucket);
  for (const char* key : {"p50", "p90", "p99"}) {
    EXPECT_EQ(slowTime[key], slowTime["max"]) << key;
  }

  EXPECT_EQ(statsOf(document, "slow.other")["calls"], 1);
  const json other = statsOf(document, "demo.other");  // published, never called
  EXPECT_EQ(other["calls"], 0);
  EXPECT_EQ(other["replies"], json::array());
  EXPECT_EQ(other["latency_us"], json::parse(R"({"p50":0,"p90":0,"p99":0,"max":0})"));

  // The text form: one tab-separated line per name through a pipe.
  const ProgramResult text = registryctlAs(0, {"stats", "demo.echo", "slow"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  const std::string echoLine = text.out.substr(0, text.out.find('\n'));
  const std::vector<std::string> fields = tabFields(echoLine);
  ASSERT_EQ(fields.size(), 11u) << echoLine;
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 6),
            (std::vector<std::string>{"demo.echo", "answered", "9", "-22:2", "32", "52"}));
  EXPECT_TRUE(echoLine.ends_with("\troot:8/2,nobody:1/0")) << echoLine;
  EXPECT_NE(text.out.find("\nslow\tanswered\t3\tclosed:1\t4\t0\t"), std::string::npos) << text.out;
}

TEST_F(HostStatsTest, HoldersShowEachClientAndDropOneThatGoes) {
  makeTheMix();
  const auto holders = [&] {
    const ProgramResult result = registryctlAs(0, {"--json", "holders", "demo.echo"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return json::parse(result.out);
  };
  json document = holders();
  EXPECT_EQ(document["name"], "demo.echo");
  // The test's own channel, the relay's and that of the registryctl asking, oldest first. The
  // relay connected before it went to the background, so its channel shows the pid it had
  // then, the launcher's.
  ASSERT_EQ(document["channels"], 3) << document.dump();
  ASSERT_EQ(document["holders"].size(), 3u);
  const json& mine = document["holders"][0];
  EXPECT_EQ(mine["uid"], 0);
  EXPECT_EQ(mine["user"], "root");
  EXPECT_EQ(mine["pid"], ::getpid());
  EXPECT_EQ(mine["calls"], 8);
  EXPECT_EQ(mine["errors"], 2);
  EXPECT_EQ(mine["objects"], json::parse(R"(["demo.echo"])"));
  EXPECT_TRUE(mine["since"].get<std::string>().ends_with("Z"));
  const json& relayRow = document["holders"][1];
  EXPECT_EQ(relayRow["uid"], kNobody);
  EXPECT_EQ(relayRow["user"], "nobody");
  EXPECT_EQ(relayRow["pid"], relayToEcho_->launcherPid);
  EXPECT_EQ(relayRow["calls"], 1);
  EXPECT_EQ(relayRow["errors"], 0);
  EXPECT_EQ(relayRow["objects"], json::parse(R"(["demo.echo"])"));
  const json& asking = document["holders"][2];
  EXPECT_EQ(asking["uid"], 0);
  EXPECT_EQ(asking["process"], "registryctl");
  EXPECT_EQ(asking["calls"], 0);  // the runtime's queries are not counted

  // A claim on the same channel shows as a second object of the test's row.
  call("demo.other", 1, Parcel(), kOk);
  document = holders();
  EXPECT_EQ(document["holders"][0]["objects"], json::parse(R"(["demo.echo","demo.other"])"));

  // The relay goes: its row goes with its channel.
  Daemons::stop(relayToEcho_);
  ASSERT_TRUE(test::pollUntil([&] { return holders()["channels"] == 2; }, std::chrono::seconds(5)));
  document = holders();
  ASSERT_EQ(document["holders"].size(), 2u);
  EXPECT_EQ(document["holders"][0]["pid"], ::getpid());
  EXPECT_EQ(document["holders"][1]["process"], "registryctl");

  // Text: UID USER PID PROCESS SINCE CALLS ERRORS OBJECTS.
  const ProgramResult text = registryctlAs(0, {"holders", "demo.echo"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("0\troot\t" + std::to_string(::getpid()) + "\t")) << text.out;
  const std::string mineLine = text.out.substr(0, text.out.find('\n'));
  EXPECT_TRUE(mineLine.ends_with("\t9\t2\tdemo.echo,demo.other")) << text.out;
}

// Root and the host's own uid may see; a stranger is refused by each host, and nobody by
// root's host.
TEST_F(HostStatsTest, OnlyRootAndTheHostsOwnUidMaySee) {
  call("demo.echo", 1, Parcel(), kOk);
  const struct {
    uid_t uid;
    const char* echoState;
    const char* slowState;
  } rows[] = {
      {0, "answered", "answered"},
      {kNobody, "answered", "refused"},
      {kStranger, "refused", "refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("uid " + std::to_string(row.uid));
    const ProgramResult result = registryctlAs(row.uid, {"--json", "stats", "demo.echo", "slow"});
    const json document = json::parse(result.out);
    const json echo = statsOf(document, "demo.echo");
    const json slow = statsOf(document, "slow");
    EXPECT_EQ(echo["state"], row.echoState);
    EXPECT_EQ(slow["state"], row.slowState);
    EXPECT_EQ(result.exitStatus, std::string(row.slowState) == "answered" ? 0 : 10);
    if (slow["state"] == "refused") {
      EXPECT_EQ(slow["status"], -1);
      EXPECT_TRUE(slow["calls"].is_null());
      EXPECT_TRUE(slow["callers"].is_null());
    }
  }
  const ProgramResult refused = registryctlAs(kStranger, {"holders", "demo.echo"});
  EXPECT_EQ(refused.exitStatus, 10);
  EXPECT_EQ(refused.err,
            "registryctl: the host of demo.echo shows its holders only to root and its own user\n");
  EXPECT_EQ(refused.out, "");
  // The refused queries were not counted as calls.
  const json document = json::parse(registryctlAs(0, {"--json", "stats", "demo.echo"}).out);
  EXPECT_EQ(document["names"][0]["calls"], 1);
}

// A stopped host costs one deadline (2 s) and the others are answered meanwhile; a name that is
// not registered says so. Without names, stats asks for every registered name.
TEST_F(HostStatsTest, AHostThatDoesNotAnswerHoldsUpNoOther) {
  Daemons::signal(slow_, SIGSTOP);
  const Clock::time_point start = Clock::now();
  const ProgramResult result = registryctlAs(
      0, {"--json", "stats", "slow", "demo.echo", "slow.other", "never.there", "demo.other"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.exitStatus, 10);
  const json document = json::parse(result.out);
  EXPECT_EQ(statsOf(document, "slow")["state"], "no-answer");
  EXPECT_EQ(statsOf(document, "slow")["status"], -110);
  EXPECT_EQ(statsOf(document, "slow.other")["state"], "no-answer");
  EXPECT_EQ(statsOf(document, "demo.echo")["state"], "answered");
  EXPECT_EQ(statsOf(document, "demo.other")["state"], "answered");
  EXPECT_EQ(statsOf(document, "never.there")["state"], "not-registered");
  Daemons::signal(slow_, SIGCONT);

  const ProgramResult every = registryctlAs(0, {"stats"});
  EXPECT_EQ(every.exitStatus, 0) << every.err;
  EXPECT_EQ(every.out.substr(0, every.out.find('\t')), "demo.echo");
  EXPECT_EQ(std::count(every.out.begin(), every.out.end(), '\n'), 4) << every.out;
}

}  // namespace
}  // namespace vantle
