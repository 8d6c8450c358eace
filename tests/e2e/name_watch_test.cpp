// The service writers' side of the watch, end to end against hosts of root's and of another
// uid: the waiting lookup for a name that appears after 200 ms and for one that never does;
// NameWatch's registrations and removals of a pattern through its pollable descriptor; and the
// notice of a host's end when the host is killed, when the name is removed, and none after it
// is cancelled. Each case has its namespaces and registry (e2e_main.cpp).
#include "vantle/name_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "message_bytes.h"
#include "paths.h"
#include "policy_file.h"
#include "raw_peer.h"
#include "vantle/service_manager.h"
#include "wire/wire.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using test::Daemon;
using test::Daemons;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOtherUid = 65534;
constexpr Timeout kEventWait{5000};  // catches a freeze, not a slow machine

int32_t change(test::RawPeer& peer, wire::Kind kind, std::u16string_view name) {
  EXPECT_TRUE(peer.send(kind, 1, test::nameItem(name)));
  const auto reply = peer.receive();
  return reply ? reply->code() : -1;
}

class NameWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    policy_.write("own demo.* " + std::to_string(kOtherUid) + "\n");
    registry_ = daemons_.startRegistry(true, {"--policy", policy_.path()});
  }
  void TearDown() override { daemons_.stopAll(); }

  Daemons daemons_;
  Daemon* registry_ = nullptr;
  test::PolicyFile policy_{"/tmp/vantle-name-watch-XXXXXX", std::filesystem::perms(0755)};
};

TEST_F(NameWatchTest, LookupWhenRegisteredReturnsOnceTheNameIsRegisteredOrAfterItsTimeout) {
  ASSERT_NE(registry_, nullptr);
  sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);

  const Clock::time_point start = Clock::now();
  std::thread later([this] {
    std::this_thread::sleep_for(200ms);
    daemons_.startServiceHost({"late.one"});
  });
  sp<IBinder> found;
  const status_t status = manager->lookupWhenRegistered(String16("late.one"), kEventWait, &found);
  const auto waited = Clock::now() - start;
  later.join();
  EXPECT_EQ(status, kOk);
  EXPECT_NE(found, nullptr);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, kEventWait);

  // Registered already: at once.
  EXPECT_EQ(manager->lookupWhenRegistered(String16("late.one"), Timeout{0}, &found), kOk);
  EXPECT_NE(found, nullptr);

  const Clock::time_point before = Clock::now();
  EXPECT_EQ(manager->lookupWhenRegistered(String16("never.one"), Timeout{300}, &found), kTimedOut);
  const auto gaveUp = Clock::now() - before;
  EXPECT_EQ(found, nullptr);
  EXPECT_GE(gaveUp, 300ms);
  EXPECT_LT(gaveUp, kEventWait);
}

TEST_F(NameWatchTest, TellsOfChangesAndOfAHostsEndOnceUnlessCancelled) {
  if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_NE(registry_, nullptr);
  sp<NameWatch> watch;
  ASSERT_EQ(NameWatch::start(String16("demo.*"), kEventWait, &watch), kOk);
  // Waits on the descriptor, as a host's loop would, then takes what came.
  const auto nextEvent = [&](NameWatch::Event* event) {
    if (watch->next(event, Timeout{0}) == kOk) {
      return true;
    }
    pollfd waiter{watch->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiter, 1, static_cast<int>(kEventWait.count())), 1);
    return watch->next(event, kEventWait) == kOk;
  };

  Daemon* other = daemons_.startThroughSetpriv(kOtherUid, test::programPath("service-host"),
                                               {"--background", "demo.other"});
  ASSERT_EQ(other->launchStatus, 0) << Daemons::log(*other);
  test::RawPeer root;
  ASSERT_EQ(change(root, wire::Kind::kAdd, u"root.kept"), kOk);
  ASSERT_EQ(change(root, wire::Kind::kAdd, u"root.cancelled"), kOk);

  NameWatch::Event event;
  ASSERT_TRUE(nextEvent(&event));
  EXPECT_EQ(event.change, NameWatch::Change::kRegistered);
  EXPECT_EQ(event.name.view(), u"demo.other");
  EXPECT_EQ(event.uid, kOtherUid);
  EXPECT_EQ(event.pid, other->pid);

  uint64_t killed = 0;
  uint64_t removed = 0;
  uint64_t cancelled = 0;
  uint64_t absent = 0;
  ASSERT_EQ(watch->watchEnd(String16("demo.other"), &killed), kOk);
  ASSERT_EQ(watch->watchEnd(String16("root.kept"), &removed), kOk);
  ASSERT_EQ(watch->watchEnd(String16("root.cancelled"), &cancelled), kOk);
  EXPECT_EQ(watch->cancelEnd(cancelled), kOk);
  EXPECT_EQ(watch->cancelEnd(cancelled), kNameNotFound);
  // A name not registered when asked is told at once.
  ASSERT_EQ(watch->watchEnd(String16("root.absent"), &absent), kOk);
  ASSERT_TRUE(nextEvent(&event));
  EXPECT_EQ(event.change, NameWatch::Change::kEnded);
  EXPECT_EQ(event.notice, absent);

  // The host killed: the pattern's removal and the notice.
  Daemons::signal(other, SIGKILL);
  ASSERT_TRUE(nextEvent(&event));
  EXPECT_EQ(event.change, NameWatch::Change::kEnded);
  EXPECT_EQ(event.notice, killed);
  EXPECT_EQ(event.pid, other->pid);
  ASSERT_TRUE(nextEvent(&event));
  EXPECT_EQ(event.change, NameWatch::Change::kRemoved);
  EXPECT_EQ(event.name.view(), u"demo.other");

  // The name removed: only the notice, the name being outside the pattern; and the cancelled
  // one never comes.
  ASSERT_EQ(change(root, wire::Kind::kRemove, u"root.cancelled"), kOk);
  ASSERT_EQ(change(root, wire::Kind::kRemove, u"root.kept"), kOk);
  ASSERT_TRUE(nextEvent(&event));
  EXPECT_EQ(event.change, NameWatch::Change::kEnded);
  EXPECT_EQ(event.notice, removed);
  EXPECT_EQ(event.name.view(), u"root.kept");
  EXPECT_EQ(watch->next(&event, Timeout{300}), kTimedOut) << static_cast<int>(event.change);

  // The registry gone: the notice still waiting is told as uncertain, once, then the end.
  uint64_t last = 0;
  ASSERT_EQ(change(root, wire::Kind::kAdd, u"root.last"), kOk);
  ASSERT_EQ(watch->watchEnd(String16("root.last"), &last), kOk);
  Daemons::stop(registry_);
  ASSERT_EQ(watch->next(&event, kEventWait), kOk);
  EXPECT_EQ(event.change, NameWatch::Change::kEndUncertain);
  EXPECT_EQ(event.notice, last);
  EXPECT_EQ(watch->next(&event, kEventWait), kDeadObject);
}

}  // namespace
}  // namespace vantle
