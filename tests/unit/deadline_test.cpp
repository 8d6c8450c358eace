// The deadline of one remote operation on a clock the test moves by hand: what is left, when a
// blocking socket call may still be made, how long each poll may wait, and the long-wait hook,
// which runs once per operation and only once the wait has come to kLongWait.
#include "client/deadline.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

namespace vantle {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const Deadline::Clock::time_point kStart = Deadline::Clock::now();

int hookRuns = 0;
void countHookRun() { ++hookRuns; }

// Sets the hook for one test and takes it away again.
class HookSet {
 public:
  HookSet() {
    hookRuns = 0;
    setLongWaitHook(countHookRun);
  }
  HookSet(const HookSet&) = delete;
  HookSet& operator=(const HookSet&) = delete;
  ~HookSet() { setLongWaitHook(nullptr); }
};

TEST(DeadlineTest, TellsWhatIsLeftRoundedUpAndWhenItHasPassed) {
  struct Row {
    milliseconds timeout;
    microseconds elapsed;
    milliseconds left;
    bool passed;
  };
  const Row rows[] = {
      {milliseconds(100), microseconds(0), milliseconds(100), false},
      {milliseconds(100), microseconds(99'001), milliseconds(1), false},
      {milliseconds(100), microseconds(100'000), milliseconds(0), true},
      {milliseconds(100), microseconds(5'000'000), milliseconds(0), true},
      // Nothing is waited for: only what is there already can be taken.
      {milliseconds(0), microseconds(0), milliseconds(0), true},
      {milliseconds(-5), microseconds(0), milliseconds(0), true},
      // Far past any clock's end: it counts as the longest deadline instead of wrapping around.
      {milliseconds::max(), microseconds(0), kLongestTimeout, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.timeout.count() << " ms after " << row.elapsed.count() << " us");
    const Deadline deadline(row.timeout, kStart);
    EXPECT_EQ(deadline.left(kStart + row.elapsed), row.left);
    EXPECT_EQ(deadline.passed(kStart + row.elapsed), row.passed);
  }
}

TEST(DeadlineTest, ABlockingSocketCallIsMadeOnlyWhileItCannotOverrunTheDeadline) {
  // A blocking call may wait kLongWait (the sockets' own timeouts): with less left, the call
  // must not block.
  const Deadline deadline(milliseconds(1000), kStart);
  EXPECT_EQ(deadline.socketFlags(kStart), 0);
  EXPECT_EQ(deadline.socketFlags(kStart + milliseconds(1000) - kLongWait), 0);
  EXPECT_EQ(deadline.socketFlags(kStart + milliseconds(1000) - kLongWait + microseconds(1)),
            MSG_DONTWAIT);
  EXPECT_EQ(deadline.socketFlags(kStart + milliseconds(2000)), MSG_DONTWAIT);
  // A deadline shorter than kLongWait never blocks.
  EXPECT_EQ(Deadline(kLongWait / 2, kStart).socketFlags(kStart), MSG_DONTWAIT);
}

TEST(DeadlineTest, PollsWaitForWhatIsLeftAndNeverSpin) {
  const Deadline deadline(milliseconds(500), kStart);
  EXPECT_EQ(deadline.nextPoll(kStart + milliseconds(100)), milliseconds(400));
  // Less than a millisecond left still waits one, rather than polling without a wait.
  EXPECT_EQ(deadline.nextPoll(kStart + microseconds(499'900)), milliseconds(1));
  EXPECT_EQ(deadline.nextPoll(kStart + milliseconds(500)), milliseconds(0));
}

TEST(DeadlineTest, TheLongWaitHookRunsOnceWhenTheWaitComesToCountAsLong) {
  const HookSet hook;
  Deadline deadline(milliseconds(500), kStart);
  // Before the wait counts as long, a poll waits only up to that moment, so that the hook is
  // not late.
  EXPECT_EQ(deadline.nextPoll(kStart + milliseconds(5)), kLongWait - milliseconds(5));
  deadline.tendLongWait(kStart + kLongWait - microseconds(1));
  EXPECT_EQ(hookRuns, 0);
  deadline.tendLongWait(kStart + kLongWait);
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(deadline.nextPoll(kStart + kLongWait), milliseconds(500) - kLongWait);
  deadline.tendLongWait(kStart + milliseconds(400));
  EXPECT_EQ(hookRuns, 1);

  // Each operation has its own.
  Deadline next(milliseconds(500), kStart);
  next.tendLongWait(kStart + milliseconds(300));
  EXPECT_EQ(hookRuns, 2);
}

TEST(DeadlineTest, WithoutAHookPollsNeedNotStopAtTheLongWait) {
  hookRuns = 0;
  Deadline deadline(milliseconds(500), kStart);
  EXPECT_EQ(deadline.nextPoll(kStart + milliseconds(5)), milliseconds(495));
  deadline.tendLongWait(kStart + milliseconds(100));
  EXPECT_EQ(hookRuns, 0);
}

}  // namespace
}  // namespace vantle
