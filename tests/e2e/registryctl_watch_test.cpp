// The watch, end to end against hosts of root's and of another uid under a policy file:
// `registryctl watch` (run as the other uid: open to every user) sees a registration, a
// refusal with the rule that decided, a removal, a drop by a reload and a host killed with -9,
// in that order, in JSON parsed key by key and in text; it ends with status 0 on SIGINT and
// SIGTERM. A watcher that never reads holds up nobody, and once it reads is told in one event
// how many it missed. Each case has its namespaces and registry (e2e_main.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemons.h"
#include "message_bytes.h"
#include "paths.h"
#include "policy_file.h"
#include "raw_peer.h"
#include "run_program.h"
#include "vantle/status.h"
#include "wire/message_payloads.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using test::Daemon;
using test::Daemons;

constexpr uid_t kOtherUid = 65534;
// Generous: it catches a watch that waits for something, not a slow machine.
constexpr std::chrono::milliseconds kEventWait{5000};

class RegistryctlWatchTest : public testing::Test {
 protected:
  void TearDown() override { daemons_.stopAll(); }

  void startRegistry(const std::string& policy) {
    policy_.write(policy);
    registry_ = daemons_.startRegistry(true, {"--policy", policy_.path()});
    ASSERT_NE(registry_, nullptr);
  }

  static std::vector<std::string> asOther(const std::vector<std::string>& args) {
    return test::asUid(kOtherUid, test::programPathFor(test::programPath("registryctl"), kOtherUid),
                       args);
  }

  // One add or remove of a name by a peer of this (root) process; the registry's status.
  static int32_t change(test::RawPeer& peer, wire::Kind kind, std::u16string_view name) {
    EXPECT_TRUE(peer.send(kind, 1, test::nameItem(name)));
    const auto reply = peer.receive();
    return reply ? reply->code() : -1;
  }

  Daemons daemons_;
  Daemon* registry_ = nullptr;
  test::PolicyFile policy_{"/tmp/vantle-watch-XXXXXX", std::filesystem::perms(0755)};
};

struct ExpectedEvent {
  std::string event;
  std::string name;
  uid_t uid;
  pid_t pid;  // 0: not checked (a host that did not start)
};

TEST_F(RegistryctlWatchTest, SeesEachChangeInOrder) {
  if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_NO_FATAL_FAILURE(
      startRegistry("own demo.* " + std::to_string(kOtherUid) + "\nown root.* 0\n"));
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = json ? asOther({"--json", "watch"}) : asOther({"watch"});
    test::ProgramRun watch(test::kSetprivPath, args);
    ASSERT_TRUE(Daemons::waitForLogLine(*registry_, "watch", json ? 1 : 2))
        << Daemons::log(*registry_);
    const std::string a = json ? "demo.a" : "demo.c";
    const std::string b = json ? "demo.b" : "demo.d";
    Daemon* host = daemons_.startThroughSetpriv(kOtherUid, test::programPath("service-host"),
                                                {"--background", a, b});
    ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);
    Daemon* refused = daemons_.startThroughSetpriv(kOtherUid, test::programPath("service-host"),
                                                   {"--background", "root.x"});
    EXPECT_NE(refused->launchStatus, 0);
    test::RawPeer root;
    EXPECT_EQ(change(root, wire::Kind::kAdd, u"root.own"), kOk);
    EXPECT_EQ(change(root, wire::Kind::kRemove, u"root.own"), kOk);
    // The reload keeps the first name and no longer grants the second.
    policy_.write("own " + a + " " + std::to_string(kOtherUid) + "\nown root.* 0\n");
    Daemons::signal(registry_, SIGHUP);
    const std::vector<ExpectedEvent> expected = {
        {"registered", a, kOtherUid, host->pid}, {"registered", b, kOtherUid, host->pid},
        {"refused", "root.x", kOtherUid, 0},     {"registered", "root.own", 0, ::getpid()},
        {"removed", "root.own", 0, ::getpid()},  {"dropped", b, kOtherUid, host->pid},
        {"host-lost", a, kOtherUid, host->pid},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].event + " " + expected[i].name);
      if (expected[i].event == "host-lost") {
        Daemons::signal(host, SIGKILL);
      }
      // Once its name is dropped the host asks for it again, and is refused as often as its
      // retries come round: those refusals are true events, in no fixed place among the rest.
      const std::string retried =
          json ? "\"event\":\"refused\",\"name\":\"" + b + "\"" : " refused " + b + " ";
      std::string line = watch.readLine(kEventWait);
      while (i > 5 && line.find(retried) != std::string::npos) {
        line = watch.readLine(kEventWait);
      }
      ASSERT_FALSE(line.empty()) << "no event";
      ASSERT_EQ(line.back(), '\n') << line;
      if (json) {
        const nlohmann::json event = nlohmann::json::parse(line);
        EXPECT_EQ(event["event"], expected[i].event);
        EXPECT_EQ(event["name"], expected[i].name);
        EXPECT_EQ(event["uid"], expected[i].uid);
        if (expected[i].pid != 0) {
          EXPECT_EQ(event["pid"], expected[i].pid);
        } else {
          EXPECT_GT(event["pid"].get<int>(), 0);
        }
        ASSERT_TRUE(event["time"].is_string());
        EXPECT_EQ(event["time"].get<std::string>().size(), 24u) << event["time"];
        EXPECT_EQ(event.contains("rule"), expected[i].event == "refused") << line;
        if (expected[i].event == "refused") {
          EXPECT_EQ(event["rule"], policy_.path() + ":2");
        }
      } else {
        // TIME EVENT NAME uid=UID pid=PID [rule=FILE:LINE]
        std::string fields = line.substr(line.find(' ') + 1);
        std::string want = expected[i].event + " " + expected[i].name +
                           " uid=" + std::to_string(expected[i].uid) + " pid=";
        EXPECT_EQ(fields.substr(0, want.size()), want) << line;
        if (expected[i].event == "refused") {
          EXPECT_NE(fields.find(" rule=" + policy_.path() + ":2\n"), std::string::npos) << line;
        }
      }
    }
    // Put back for the next form: the first rule grants every demo name again.
    policy_.write("own demo.* " + std::to_string(kOtherUid) + "\nown root.* 0\n");
    Daemons::signal(registry_, SIGHUP);
    ASSERT_TRUE(Daemons::waitForLogLine(
        *registry_, "registryd: policy reloaded from " + policy_.path() + ": 2 rules",
        json ? 1 : 2))
        << Daemons::log(*registry_);
    ASSERT_EQ(::kill(watch.pid(), json ? SIGTERM : SIGINT), 0);
    const test::ProgramResult ended = watch.finish(kEventWait);
    EXPECT_TRUE(ended.exited) << ended.err;
    EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  }
}

TEST_F(RegistryctlWatchTest, PatternAndWordsAreChecked) {
  ASSERT_NO_FATAL_FAILURE(startRegistry("own root.* 0\n"));
  // Only the names the pattern matches.
  test::ProgramRun watch(test::programPath("registryctl"), {"--json", "watch", "root.b*"});
  ASSERT_TRUE(Daemons::waitForLogLine(*registry_, "watch root.b*")) << Daemons::log(*registry_);
  test::RawPeer root;
  EXPECT_EQ(change(root, wire::Kind::kAdd, u"root.a"), kOk);
  EXPECT_EQ(change(root, wire::Kind::kAdd, u"root.bc"), kOk);
  const nlohmann::json event = nlohmann::json::parse(watch.readLine(kEventWait));
  EXPECT_EQ(event["name"], "root.bc");
  ASSERT_EQ(::kill(watch.pid(), SIGTERM), 0);
  EXPECT_EQ(watch.finish(kEventWait).exitStatus, 0);

  struct Case {
    std::vector<std::string> words;
    int status;
  };
  const Case cases[] = {
      {{"watch", "a*b"}, 10},  // a `*` only at the end
      {{"watch", "a", "b"}, 10},
      {{"watch", ""}, 10},
  };
  for (const Case& each : cases) {
    const test::ProgramResult run = test::runProgram(test::programPath("registryctl"), each.words);
    EXPECT_EQ(run.exitStatus, each.status) << each.words.back() << ": " << run.err;
    EXPECT_EQ(run.err.rfind("registryctl: ", 0), 0u) << run.err;
  }
}

TEST_F(RegistryctlWatchTest, EndsWhenItsReaderGoes) {
  ASSERT_NO_FATAL_FAILURE(startRegistry("own root.* 0\n"));
  // As under a shell that ignores SIGPIPE: the write fails, and the run ends with the error.
  test::ProgramRun watch(test::programPath("registryctl"), {"watch"}, test::Output::kClosedPipe,
                         true);
  ASSERT_TRUE(Daemons::waitForLogLine(*registry_, "watch")) << Daemons::log(*registry_);
  test::RawPeer root;
  EXPECT_EQ(change(root, wire::Kind::kAdd, u"root.a"), kOk);
  const test::ProgramResult ended = watch.finish(kEventWait);
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 10) << ended.err;
  EXPECT_EQ(ended.err, "registryctl: write error on standard output\n");
}

TEST_F(RegistryctlWatchTest, AWatcherThatDoesNotReadHoldsUpNobody) {
  ASSERT_NO_FATAL_FAILURE(startRegistry("own root.* 0\n"));
  test::RawPeer watcher;
  ASSERT_TRUE(watcher.send(wire::Kind::kWatch, wire::kRegistryHandle));
  const auto yes = watcher.receive();
  ASSERT_TRUE(yes && yes->header.is(wire::Kind::kStatusReply) && yes->code() == kOk);

  // Far more events than the socket and the watcher's queue hold, while it reads none: every
  // change is still answered at once.
  constexpr int kChanges = 4000;
  test::RawPeer root;
  for (int i = 0; i < kChanges; ++i) {
    ASSERT_EQ(change(root, wire::Kind::kAdd, u"root.churn"), kOk) << i;
    ASSERT_EQ(change(root, wire::Kind::kRemove, u"root.churn"), kOk) << i;
  }
  uint32_t handle = 0;
  EXPECT_FALSE(test::lookupConnection(u"root.none", &handle).valid());

  // Now it reads: the events that fit, in order, then one that counts the rest; then the next
  // change comes as it happens.
  uint64_t seen = 0;
  uint64_t lost = 0;
  int lostEvents = 0;
  bool added = false;
  for (bool more = true; more;) {
    if (seen + lost == 2 * kChanges && !added) {
      EXPECT_EQ(change(root, wire::Kind::kAdd, u"root.after"), kOk);
      added = true;
    }
    const auto message = watcher.receive();
    ASSERT_TRUE(message) << "seen " << seen << " lost " << lost;
    ASSERT_TRUE(message->header.is(wire::Kind::kWatchEvent));
    wire::WatchEventPayload event;
    ASSERT_TRUE(wire::decodeWatchEvent(wire::Bytes(message->payload), &event));
    if (event.kind == wire::WatchEventKind::kLost) {
      ++lostEvents;
      lost += event.count;
      continue;
    }
    if (event.name == u"root.after") {
      EXPECT_EQ(event.kind, wire::WatchEventKind::kRegistered);
      more = false;
      continue;
    }
    ASSERT_EQ(lostEvents, 0) << "an event after the count";
    // Registrations and removals alternate, from the first.
    EXPECT_EQ(event.kind,
              seen % 2 == 0 ? wire::WatchEventKind::kRegistered : wire::WatchEventKind::kRemoved);
    ++seen;
  }
  EXPECT_EQ(lostEvents, 1);
  EXPECT_GT(lost, 0u);
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(seen + lost, 2u * kChanges);
}

}  // namespace
}  // namespace vantle
