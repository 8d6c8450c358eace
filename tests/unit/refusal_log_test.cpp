// The registry's refusal lines on a clock of the test's: the first refusal of a name to a uid in
// full, the rest counted once a minute while they go on, a quiet minute forgetting the name,
// every count written at the end, and the counts of one uid bounded whatever names it tries.
#include "refusal_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::registry {
namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;

class RefusalLogTest : public testing::Test {
 protected:
  // A refusal at t seconds of the test's clock; the line written now, if any.
  std::string refuse(uint32_t uid, pid_t pid, std::u16string_view name, int t) {
    return log_.refused(uid, uid == 0, pid, name, "first " + std::to_string(uid), at(t));
  }
  static RefusalLog::Clock::time_point at(int t) {
    return RefusalLog::Clock::time_point() + seconds(t);
  }

  RefusalLog log_;
};

TEST_F(RefusalLogTest, TheFirstRefusalInFullThenACountEachMinute) {
  EXPECT_EQ(refuse(1000, 233, u"demo.power", 0), "first 1000");
  for (int t = 1; t <= 57; ++t) {
    EXPECT_EQ(refuse(1000, 233 + t, u"demo.power", t), "") << t;
  }
  // Another uid and another name are firsts of their own.
  EXPECT_EQ(refuse(1001, 300, u"demo.power", 2), "first 1001");
  EXPECT_EQ(refuse(1000, 301, u"demo.echo", 3), "first 1000");
  EXPECT_EQ(log_.due(at(59)), Lines{});
  EXPECT_EQ(log_.nextDue(), at(60));
  EXPECT_EQ(log_.due(at(60)),
            Lines{"registryd: refused demo.power to uid 1000 (pid 290) 57 more times in the last "
                  "minute"});
  // The next minute counts on; the names refused once only are forgotten after theirs.
  EXPECT_EQ(refuse(1000, 400, u"demo.power", 70), "");
  EXPECT_EQ(log_.due(at(63)), Lines{});
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(refuse(1000, 401, u"demo.echo", 64), "first 1000");
  EXPECT_EQ(log_.due(at(120)),
            Lines{"registryd: refused demo.power to uid 1000 (pid 400) 1 more time in the last "
                  "minute"});
  // A quiet minute: the next refusal is written in full again.
  EXPECT_EQ(log_.due(at(180)), Lines{});
  EXPECT_EQ(refuse(1000, 500, u"demo.power", 181), "first 1000");
  EXPECT_EQ(refuse(1000, 501, u"demo.power", 182), "");
  // At the end every count left is written, and nothing waits any more.
  EXPECT_EQ(log_.flush(),
            Lines{"registryd: refused demo.power to uid 1000 (pid 501) 1 more time in the last "
                  "minute"});
  EXPECT_EQ(log_.nextDue(), std::nullopt);
}

TEST_F(RefusalLogTest, AUidThatTriesManyNamesHoldsAFewCountsAndTheRestTogether) {
  for (size_t i = 0; i < RefusalLog::kNamesPerUid; ++i) {
    EXPECT_EQ(refuse(1000, 7, u"n" + std::u16string(i + 1, u'x'), 0), "first 1000") << i;
  }
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(refuse(1000, 8, u"m" + std::u16string(static_cast<size_t>(i % 200) + 1, u'y'), 1),
              "");
  }
  EXPECT_EQ(log_.size(), RefusalLog::kNamesPerUid + 1);
  // Other uids keep their own share, root too.
  EXPECT_EQ(refuse(1001, 9, u"m.y", 2), "first 1001");
  EXPECT_EQ(refuse(0, 10, u"m.y", 2), "first 0");
  EXPECT_EQ(log_.due(at(61)),
            Lines{"registryd: refused other names to uid 1000 (pid 8) 1000 times in the last "
                  "minute"});
  // A name and its count with a space are fields of their own.
  EXPECT_EQ(refuse(1002, 11, u"a b", 100), "first 1002");
  EXPECT_EQ(refuse(1002, 12, u"a b", 101), "");
  EXPECT_EQ(
      log_.flush(),
      Lines{"registryd: refused \"a b\" to uid 1002 (pid 12) 1 more time in the last minute"});
}

}  // namespace
}  // namespace vantle::registry
