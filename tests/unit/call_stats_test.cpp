// The host's call counters: which bucket a handler time falls in, the percentiles read off the
// buckets (never past the longest call), one call recorded, and the cap on caller uids.
#include "host/call_stats.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantle {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Micros = LatencyHistogram::Micros;

TEST(LatencyHistogramTest, EachTimeFallsInThePowerOfTwoAboveIt) {
  const struct {
    nanoseconds time;
    size_t bucket;
  } rows[] = {
      {nanoseconds(0), 0},
      {nanoseconds(999), 0},
      {microseconds(1), 1},
      {nanoseconds(1999), 1},
      {microseconds(2), 2},
      {microseconds(3), 2},
      {microseconds(4), 3},
      {microseconds(1023), 10},
      {microseconds(1024), 11},
      {microseconds(300000), 19},
      {microseconds((1 << 25) - 1), 25},
      {microseconds(1 << 25), 26},
      {seconds(3600), 26},
      {nanoseconds::max(), 26},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LatencyHistogram::bucketOf(row.time), row.bucket) << row.time.count() << " ns";
    if (row.bucket <= LatencyHistogram::kLastBound) {
      EXPECT_LT(std::chrono::duration_cast<Micros>(row.time),
                LatencyHistogram::upperBound(row.bucket));
    }
  }
  EXPECT_EQ(LatencyHistogram::upperBound(0), microseconds(1));
  EXPECT_EQ(LatencyHistogram::upperBound(25), microseconds(33554432));  // 33.55 s
}

TEST(LatencyHistogramTest, PercentilesAreTheBoundOfTheBucketThatReachesThemCappedAtTheMax) {
  const struct {
    const char* what;
    std::vector<Micros> times;
    Micros p50, p90, p99, max;
  } rows[] = {
      {"no calls", {}, Micros(0), Micros(0), Micros(0), Micros(0)},
      {"one call", {Micros(5)}, Micros(5), Micros(5), Micros(5), Micros(5)},
      {"under 1 us", {Micros(0), Micros(0)}, Micros(0), Micros(0), Micros(0), Micros(0)},
      // 9 fast and 1 slow: the 90th percentile is the 9th call, the 99th the 10th.
      {"one slow of ten",
       {Micros(3), Micros(3), Micros(3), Micros(3), Micros(3), Micros(3), Micros(3), Micros(3),
        Micros(3), Micros(300000)},
       Micros(4),
       Micros(4),
       Micros(300000),
       Micros(300000)},
      // All in one bucket: its bound, 16 us, would overstate every one of them.
      {"all alike", std::vector<Micros>(50, Micros(10)), Micros(10), Micros(10), Micros(10),
       Micros(10)},
      {"past the last bound",
       {Micros(1), Micros(int64_t{40} * 1000 * 1000)},
       Micros(2),
       Micros(40000000),
       Micros(40000000),
       Micros(40000000)},
  };
  for (const auto& row : rows) {
    LatencyHistogram histogram;
    for (const Micros time : row.times) {
      histogram.add(time);
    }
    EXPECT_EQ(histogram.total(), row.times.size()) << row.what;
    EXPECT_EQ(histogram.percentile(50), row.p50) << row.what;
    EXPECT_EQ(histogram.percentile(90), row.p90) << row.what;
    EXPECT_EQ(histogram.percentile(99), row.p99) << row.what;
    EXPECT_EQ(histogram.max(), row.max) << row.what;
  }
  LatencyHistogram halves;
  for (int i = 0; i < 50; ++i) {
    halves.add(Micros(10));
    halves.add(Micros(100));
  }
  // 50 of 100 at 10 us, 50 at 100 us: the 50th call is still in the lower bucket.
  EXPECT_EQ(halves.percentile(50), Micros(16));
  EXPECT_EQ(halves.percentile(51), Micros(100));  // 128, capped at the longest call
  EXPECT_EQ(halves.percentile(100), Micros(100));
}

TEST(ObjectStatsTest, ARecordCountsItsStatusBytesTimeAndCaller) {
  ObjectStats stats;
  stats.record(1000, kOk, false, 8, 12, microseconds(5));
  stats.record(1000, kBadValue, false, 4, 0, microseconds(5));
  stats.record(0, kOk, true, 16, 99, microseconds(700));  // never answered: no reply bytes
  EXPECT_EQ(stats.calls, 3u);
  EXPECT_EQ(stats.closedBeforeReply, 1u);
  EXPECT_EQ(stats.bytesReceived, 28u);
  EXPECT_EQ(stats.bytesSent, 12u);
  EXPECT_EQ(stats.replies, (std::map<status_t, uint64_t>{{kBadValue, 1}, {kOk, 1}}));
  EXPECT_EQ(stats.handlerTime.counts()[3], 2u);
  EXPECT_EQ(stats.handlerTime.counts()[10], 1u);
  ASSERT_EQ(stats.callers.size(), 2u);
  EXPECT_EQ(stats.callers[1000].calls, 2u);
  EXPECT_EQ(stats.callers[1000].errors, 1u);
  EXPECT_EQ(stats.callers[0].calls, 1u);
  EXPECT_EQ(stats.callers[0].errors, 1u);
}

// However many uids call, an object keeps kMaxCallerUids rows and one for the rest.
TEST(ObjectStatsTest, CallersPastTheCapShareOneRow) {
  ObjectStats stats;
  for (uint32_t uid = 0; uid < kMaxCallerUids + 100; ++uid) {
    stats.record(uid, kOk, false, 0, 0, microseconds(1));
  }
  stats.record(3, kOk, false, 0, 0, microseconds(1));  // one already counted keeps its row
  EXPECT_EQ(stats.callers.size(), kMaxCallerUids + 1);
  EXPECT_EQ(stats.callers[kOtherCallersUid].calls, 100u);
  EXPECT_EQ(stats.callers[3].calls, 2u);
}

// Statuses are the handler's to choose, possibly from the request: past kMaxReplyStatuses
// distinct ones they share one row.
TEST(ObjectStatsTest, StatusesPastTheCapShareOneRow) {
  ObjectStats stats;
  for (status_t status = 0; status < static_cast<status_t>(kMaxReplyStatuses) + 10; ++status) {
    stats.record(1, -status, false, 0, 0, microseconds(1));
  }
  stats.record(1, -5, false, 0, 0, microseconds(1));
  EXPECT_EQ(stats.replies.size(), kMaxReplyStatuses + 1);
  EXPECT_EQ(stats.replies[kOtherStatuses], 10u);
  EXPECT_EQ(stats.replies[-5], 2u);
  EXPECT_EQ(stats.calls, kMaxReplyStatuses + 11);
}

}  // namespace
}  // namespace vantle
