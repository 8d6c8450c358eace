// The summary and the two forms of `registryctl ping`'s report, and the reading of COUNT.
#include "ping_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ping_command.h"

namespace vantle::ctl {
namespace {

using std::chrono::microseconds;

// Sets neither outcome nor status, so the defaults of PingQuery have to mean an answered query
// with status 0. JsonHasEveryKey prints such a query as "answered" with status 0.
PingQuery answered(uint32_t sequence, int64_t micros) {
  PingQuery query;
  query.sequence = sequence;
  query.time = microseconds(micros);
  query.descriptor = u"demo.IEcho";
  return query;
}

// Sets no descriptor: the JSON form of such a query leaves the key out instead of giving an empty
// one. The time is still set, because the line of a timed-out query prints it.
PingQuery unanswered(uint32_t sequence, QueryOutcome outcome, status_t status, int64_t micros) {
  PingQuery query;
  query.sequence = sequence;
  query.outcome = outcome;
  query.status = status;
  query.time = microseconds(micros);
  return query;
}

TEST(PingReportTest, TheSummaryTakesOnlyAnsweredQueries) {
  const struct {
    std::vector<PingQuery> queries;
    size_t answered;
    int64_t least, median, greatest;
  } cases[] = {
      {{answered(1, 300), answered(2, 100), answered(3, 200)}, 3, 100, 200, 300},
      {{answered(1, 400), answered(2, 100), answered(3, 300), answered(4, 200)}, 4, 100, 250, 400},
      {{answered(1, 7)}, 1, 7, 7, 7},
      {{answered(1, 50), unanswered(2, QueryOutcome::kTimedOut, kTimedOut, 1000000)},
       1,
       50,
       50,
       50},
      {{unanswered(1, QueryOutcome::kHostGone, kDeadObject, 20)}, 0, 0, 0, 0},
      {{}, 0, 0, 0, 0},
  };
  // The queries come in unsorted, so the order statistics can't rely on arrival order. An even
  // count takes the mean of the two middle times: 100, 200, 300, 400 gives (200 + 300) / 2 = 250.
  // The timed-out query's 1000000 must not reach the greatest time, which stays 50.
  for (const auto& c : cases) {
    const PingSummary summary = summarise(c.queries);
    // Sent counts queries of every outcome, so it may exceed answered; with no answered query the
    // three times are 0.
    EXPECT_EQ(summary.sent, c.queries.size());
    EXPECT_EQ(summary.answered, c.answered);
    EXPECT_EQ(summary.least.count(), c.least);
    EXPECT_EQ(summary.median.count(), c.median);
    EXPECT_EQ(summary.greatest.count(), c.greatest);
  }
}

TEST(PingReportTest, LinesSayHowEachQueryEnded) {
  // ESC ] 0 ; t BEL is the terminal sequence that sets a window title. The line must spell its
  // control bytes as \x1b and \x07, so that printing a descriptor can't drive the terminal.
  PingQuery hostile = answered(5, 999);
  hostile.descriptor = u"x\x1b]0;t\a";
  const struct {
    PingQuery query;
    std::string line;
  } cases[] = {
      {answered(1, 142), "seq=1 time=0.142 ms [demo.IEcho]\n"},
      {answered(2, 12345678), "seq=2 time=12345.678 ms [demo.IEcho]\n"},
      {unanswered(3, QueryOutcome::kTimedOut, kTimedOut, 1000123),
       "seq=3 timed out after 1000.123 ms\n"},
      {unanswered(4, QueryOutcome::kHostGone, kDeadObject, 10), "seq=4 host gone\n"},
      {unanswered(6, QueryOutcome::kFailed, -22, 10), "seq=6 failed: status -22\n"},
      {hostile, "seq=5 time=0.999 ms [x\\x1b]0;t\\x07]\n"},
  };
  for (const auto& c : cases) {
    // Microseconds become milliseconds with three decimals: 142 gives 0.142 and 12345678 gives
    // 12345.678. The host-gone and failed lines drop the time they were given.
    EXPECT_EQ(queryLine(c.query), c.line);
  }
  const std::vector<PingQuery> two = {answered(1, 100), answered(2, 300)};
  EXPECT_EQ(summaryLine(u"demo", summarise(two)),
            "--- demo: 2 sent, 2 answered, min 0.100 ms, median 0.200 ms, max 0.300 ms\n");
  // With nothing answered the line ends after the counts, so the zeros of the summary are not
  // shown as if they were measured.
  const std::vector<PingQuery> none = {unanswered(1, QueryOutcome::kHostGone, kDeadObject, 1)};
  EXPECT_EQ(summaryLine(u"demo", summarise(none)), "--- demo: 1 sent, 0 answered\n");
}

TEST(PingReportTest, JsonHasEveryKey) {
  const std::vector<PingQuery> queries = {
      answered(1, 1500), unanswered(2, QueryOutcome::kTimedOut, kTimedOut, 1000000)};
  // The whole text is compared, so the order of the keys is part of the format, not only their
  // values. The timed-out query has its own time_ms of 1000.0, yet min, median and max all come
  // from the one answer, 1500 microseconds or 1.5 ms.
  EXPECT_EQ(jsonLine(pingJson(u"a\"b", queries, summarise(queries))),
            "{\"name\":\"a\\\"b\",\"queries\":["
            "{\"seq\":1,\"outcome\":\"answered\",\"status\":0,\"time_ms\":1.5,"
            "\"descriptor\":\"demo.IEcho\"},"
            "{\"seq\":2,\"outcome\":\"timed-out\",\"status\":-110,\"time_ms\":1000.0}],"
            "\"sent\":2,\"answered\":1,\"min_ms\":1.5,\"median_ms\":1.5,\"max_ms\":1.5}\n");
  const std::vector<PingQuery> none = {unanswered(1, QueryOutcome::kHostGone, kDeadObject, 1)};
  const Json json = pingJson(u"x", none, summarise(none));
  // The summary holds 0 here, but the JSON must say null, so that a reader can tell no answer from
  // a time of zero.
  EXPECT_TRUE(json["min_ms"].is_null());
  EXPECT_TRUE(json["median_ms"].is_null());
  EXPECT_TRUE(json["max_ms"].is_null());
  EXPECT_EQ(json["queries"][0]["outcome"], "host-gone");
  EXPECT_FALSE(json["queries"][0].contains("descriptor"));
}

TEST(PingReportTest, CountIsAPlainNumberInRange) {
  const struct {
    const char* word;
    std::optional<uint32_t> count;
  } cases[] = {
      {"1", 1},
      {"4", 4},
      {"100000", 100000},
      {"0100", 100},
      {"0", std::nullopt},
      {"100001", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+3", std::nullopt},
      {"3x", std::nullopt},
      {" 3", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // The accepted range is 1 to 100000. A leading zero does not mean octal: "0100" is 100, not 64.
  // The twenty-digit word is larger than 64 bits can hold and has to be refused, not wrapped into
  // the range.
  for (const auto& c : cases) {
    EXPECT_EQ(readPingCount(c.word), c.count) << c.word;
  }
}

}  // namespace
}  // namespace vantle::ctl
