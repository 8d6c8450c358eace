// The counters of a host's calls: the histogram's buckets and percentiles, and one call recorded.
#include "host/call_stats.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>

namespace vantle {

size_t LatencyHistogram::bucketOf(std::chrono::nanoseconds time) {
  const auto micros = std::chrono::duration_cast<Micros>(time).count();
  if (micros < 1) {
    return 0;
  }
  // 1 µs is bucket 1, 2 and 3 µs bucket 2, and so on: one more than the highest bit set.
  const auto width = static_cast<size_t>(std::bit_width(static_cast<uint64_t>(micros)));
  return std::min(width, kBucketCount - 1);
}

LatencyHistogram::Micros LatencyHistogram::upperBound(size_t bucket) {
  assert(bucket < kBucketCount);
  if (bucket > kLastBound) {
    return Micros::max();
  }
  return Micros(int64_t{1} << bucket);
}

void LatencyHistogram::add(std::chrono::nanoseconds time) {
  ++counts_[bucketOf(time)];
  max_ = std::max(max_, std::chrono::duration_cast<Micros>(time));
}

void LatencyHistogram::set(const std::array<uint64_t, kBucketCount>& counts, Micros max) {
  counts_ = counts;
  max_ = max;
}

uint64_t LatencyHistogram::total() const {
  uint64_t sum = 0;
  for (const uint64_t count : counts_) {
    sum += count;
  }
  return sum;
}

LatencyHistogram::Micros LatencyHistogram::percentile(unsigned percent) const {
  assert(percent >= 1 && percent <= 100);
  const uint64_t total = this->total();
  if (total == 0) {
    return Micros(0);
  }
  // The rank of the call that reaches percent, rounded up: 1 of 1 call, 99 of 100, 10 of 10.
  const uint64_t rank = (total / 100) * percent + ((total % 100) * percent + 99) / 100;
  uint64_t seen = 0;
  for (size_t bucket = 0; bucket < kBucketCount; ++bucket) {
    seen += counts_[bucket];
    if (seen >= rank) {
      return std::min(upperBound(bucket), max_);
    }
  }
  return max_;
}

void ObjectStats::record(uint32_t uid, status_t status, bool closed, uint64_t requestBytes,
                         uint64_t replyBytes, std::chrono::nanoseconds time) {
  ++calls;
  bytesReceived += requestBytes;
  if (closed) {
    ++closedBeforeReply;
  } else {
    auto found = replies.find(status);
    if (found == replies.end()) {
      const bool room = replies.size() < kMaxReplyStatuses;
      found = replies.try_emplace(room ? status : kOtherStatuses).first;
    }
    ++found->second;
    bytesSent += replyBytes;
  }
  handlerTime.add(time);
  auto found = callers.find(uid);
  if (found == callers.end()) {
    // A peer chooses how many uids call; past the cap they share one row.
    const bool room = callers.size() < kMaxCallerUids;
    found = callers.try_emplace(room ? uid : kOtherCallersUid).first;
  }
  ++found->second.calls;
  if (closed || status != kOk) {
    ++found->second.errors;
  }
}

}  // namespace vantle
