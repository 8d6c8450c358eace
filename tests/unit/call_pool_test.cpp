// The host's handler threads (host/call_pool.h) on their own, with handlers that wait at a gate
// the test opens: which account's call a free thread takes next, how many calls one account
// runs at once, and the end of a run.
#include "host/call_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "vantle/local_object.h"
#include "vantle/string16.h"

namespace vantle {
namespace {

constexpr uid_t kOwnUid = 500;
constexpr std::chrono::seconds kWait{5};

// Records the uid of each call it runs, in order, and holds every call until the gate opens.
class GatedObject : public LocalObject {
 public:
  GatedObject() : LocalObject(String16("test.IGated")) {}

  void open() {
    const std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until count calls have started; false after kWait.
  bool started(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kWait, [&] { return order_.size() >= count; });
  }
  std::vector<uint32_t> order() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return order_;
  }

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t, const CallerInfo& caller) override {
    std::unique_lock<std::mutex> hold(mutex_);
    order_.push_back(caller.uid);
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
    return kOk;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<uint32_t> order_;
};

PooledCall callOf(uint32_t uid, const sp<GatedObject>& object) {
  PooledCall call;
  call.caller.uid = uid;
  call.account = uid;
  call.object = object;
  return call;
}

// Takes answers until count have come; false after kWait.
bool answers(CallPool& pool, size_t count) {
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (got < count && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{pool.wakeFd(), POLLIN, 0};
    ::poll(&ready, 1, 100);
    got += pool.takeDone().size();
  }
  return got == count;
}

TEST(CallPoolTest, AFreeThreadTakesTheAccountsInTurn) {
  std::unique_ptr<CallPool> pool;
  ASSERT_EQ(CallPool::start(1, kOwnUid, &pool), kOk);
  auto object = sp<GatedObject>::make();
  // 1001's first call holds the one thread while the others queue: four more of 1001's, then
  // one each of 1002 and 1003.
  pool->submit(callOf(1001, object));
  ASSERT_TRUE(object->started(1));
  for (int i = 0; i < 4; ++i) {
    pool->submit(callOf(1001, object));
  }
  pool->submit(callOf(1002, object));
  pool->submit(callOf(1003, object));
  object->open();
  ASSERT_TRUE(answers(*pool, 7));
  EXPECT_EQ(object->order(), (std::vector<uint32_t>{1001, 1001, 1002, 1003, 1001, 1001, 1001}));
}

TEST(CallPoolTest, AnAccountLeavesOneThreadToTheOthersUnlessItIsPrivileged) {
  const struct {
    uint32_t uid;
    size_t running;  // of its 5 calls on 3 threads, at once
  } rows[] = {{1001, 2}, {0, 3}, {kOwnUid, 3}};
  for (const auto& row : rows) {
    std::unique_ptr<CallPool> pool;
    ASSERT_EQ(CallPool::start(3, kOwnUid, &pool), kOk);
    auto object = sp<GatedObject>::make();
    for (int i = 0; i < 5; ++i) {
      pool->submit(callOf(row.uid, object));
    }
    ASSERT_TRUE(object->started(row.running)) << row.uid;
    // Another uid's call takes a thread at once when one is left.
    pool->submit(callOf(2002, object));
    if (row.running < 3) {
      ASSERT_TRUE(object->started(row.running + 1)) << row.uid;
      EXPECT_EQ(object->order().back(), 2002u) << row.uid;
    }
    EXPECT_EQ(object->order().size(), row.running + (row.running < 3 ? 1 : 0)) << row.uid;
    object->open();
    ASSERT_TRUE(answers(*pool, 6)) << row.uid;
  }
}

TEST(CallPoolTest, CancelWaitsForTheCallsInProgressDropsTheirAnswersAndKeepsTheThreads) {
  std::unique_ptr<CallPool> pool;
  ASSERT_EQ(CallPool::start(2, kOwnUid, &pool), kOk);
  auto held = sp<GatedObject>::make();
  pool->submit(callOf(0, held));
  pool->submit(callOf(0, held));
  ASSERT_TRUE(held->started(2));
  held->open();
  pool->cancel();
  EXPECT_TRUE(pool->takeDone().empty());
  // The threads serve the next run.
  auto next = sp<GatedObject>::make();
  next->open();
  pool->submit(callOf(0, next));
  ASSERT_TRUE(answers(*pool, 1));
  EXPECT_EQ(next->order().size(), 1u);
}

}  // namespace
}  // namespace vantle
