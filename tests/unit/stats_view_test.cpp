// The views of `registryctl stats` and `holders`: the text of a handler time, a row of each
// state, the callers ranked by calls, and hostile names kept to one line.
#include "stats_view.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantle::ctl {
namespace {

using Micros = LatencyHistogram::Micros;

// Passed to both views as the uid-to-name lookup, so the expected rows do not depend on the
// machine's user database.
std::string userOf(uint32_t uid) { return uid == 0 ? "root" : std::to_string(uid); }

// Milliseconds keep one decimal and seconds two, rounded: 1950us reads 2.0ms. 999949us is just low
// enough to stay 999.9ms instead of rounding to 1000.0ms.
TEST(StatsViewTest, HandlerTimesReadInTheirUnit) {
  const struct {
    int64_t micros;
    const char* text;
  } rows[] = {
      {0, "0us"},         {999, "999us"},       {1000, "1.0ms"},      {1024, "1.0ms"},
      {1950, "2.0ms"},    {524288, "524.3ms"},  {999949, "999.9ms"},  {1000000, "1.00s"},
      {1048576, "1.05s"}, {33554432, "33.55s"}, {40000000, "40.00s"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(latencyText(Micros(row.micros)), row.text) << row.micros;
  }
}

TEST(StatsViewTest, ARowPerNameWithItsStateAndTheTopCallers) {
  NameStats answered;
  answered.name = u"demo\x1b";
  answered.answer = HostAnswer::kAnswered;
  // Seven calls of 3us, with uid 9's the one failure; the order is mixed so that the ranking
  // cannot come from the order of recording.
  for (uint32_t uid : {7u, 7u, 7u, 0u, 0u, 9u, 5u}) {
    answered.stats.record(uid, uid == 9 ? kBadValue : kOk, false, 4, 8, Micros(3));
  }
  // The eighth call counts as an error despite kOk, because its third argument marks it closed.
  // Bytes come to 8*4 = 32 in and 7*8 + 0 = 56 out.
  answered.stats.record(7, kOk, true, 4, 0, Micros(300));
  NameStats refused;
  refused.name = u"other";
  refused.answer = answerOf(kPermissionDenied);
  refused.status = kPermissionDenied;
  const Table table = statsTable({answered, refused}, userOf);
  ASSERT_EQ(table.rows.size(), 2u);
  // The 3us calls read as 4us, while 300us stays exact. Uids 5 and 9 tie at one call; 5 takes the
  // third and last place.
  EXPECT_EQ(table.rows[0],
            (std::vector<std::string>{"demo\\x1b", "answered", "8", "-22:1,closed:1", "32", "56",
                                      "4us", "300us", "300us", "300us", "7:4/1,root:2/0,5:1/0"}));
  EXPECT_EQ(table.rows[1], (std::vector<std::string>{"other", "refused", "-", "-", "-", "-", "-",
                                                     "-", "-", "-", "-"}));
  const Json json = statsJson({answered, refused}, userOf);
  // JSON keeps the raw escape byte that the table spells out, and lists all four callers.
  EXPECT_EQ(json["names"][0]["name"], "demo\x1b");
  EXPECT_EQ(json["names"][0]["errors"], 2);
  EXPECT_EQ(json["names"][0]["callers"][0]["uid"], 7);
  EXPECT_EQ(json["names"][0]["callers"].size(), 4u);
  EXPECT_EQ(json["names"][1]["state"], "refused");
  EXPECT_EQ(json["names"][1]["status"], -1);
  EXPECT_TRUE(json["names"][1]["calls"].is_null());
}

TEST(StatsViewTest, StatusesStandForTheirAnswers) {
  const struct {
    status_t status;
    const char* word;
  } rows[] = {{kOk, "answered"},     {kNameNotFound, "not-registered"}, {kTimedOut, "no-answer"},
              {kDeadObject, "gone"}, {kPermissionDenied, "refused"},    {kTryAgain, "failed"},
              {kBadValue, "failed"}};
  for (const auto& row : rows) {
    EXPECT_STREQ(answerWord(answerOf(row.status)), row.word) << row.status;
  }
}

}  // namespace
}  // namespace vantle::ctl
