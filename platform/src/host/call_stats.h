// What a host counts of the calls it serves, kept from its start: per object the calls, the
// replies by status, the calls whose caller closed before its reply, the bytes, a histogram of
// handler time and the calls and errors of each caller uid. Only the loop's thread touches them
// (calls run on handler threads are counted when their reply is queued), so no lock is taken.
// stats_reply.h has how they cross to a permitted caller.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "vantle/status.h"

namespace vantle {

// Handler time in buckets by powers of two: bucket 0 holds what took under 1 µs, bucket i
// (1 to 25) what took from 2^(i-1) µs up to 2^i µs, the last what took 2^25 µs (33.55 s) or
// more.
class LatencyHistogram {
 public:
  static constexpr size_t kBucketCount = 27;
  static constexpr size_t kLastBound = kBucketCount - 2;  // the bound of bucket 25 is 2^25 µs

  using Micros = std::chrono::microseconds;

  static size_t bucketOf(std::chrono::nanoseconds time);
  // The upper bound of bucket; the last has none and gives the largest bound there is.
  static Micros upperBound(size_t bucket);

  void add(std::chrono::nanoseconds time);
  // A histogram read off the wire.
  void set(const std::array<uint64_t, kBucketCount>& counts, Micros max);

  const std::array<uint64_t, kBucketCount>& counts() const { return counts_; }
  uint64_t total() const;
  Micros max() const { return max_; }
  // The time under which percent of the calls took, as the upper bound of the bucket where
  // they reach it, never more than the longest call; zero with no calls. percent is 1 to 100.
  Micros percentile(unsigned percent) const;

 private:
  std::array<uint64_t, kBucketCount> counts_{};
  Micros max_{0};
};

// The calls and errors (replies other than 0, and calls whose caller closed first) of one caller.
struct CallerCounts {
  uint64_t calls = 0;
  uint64_t errors = 0;
};

// The uid under which the callers past kMaxCallerUids of an object are counted together: no
// process runs as it.
inline constexpr uint32_t kOtherCallersUid = UINT32_MAX;
inline constexpr size_t kMaxCallerUids = 256;

// The status under which the replies past kMaxReplyStatuses distinct statuses of an object are
// counted together: a handler may return what its caller chose.
inline constexpr status_t kOtherStatuses = INT32_MIN;
inline constexpr size_t kMaxReplyStatuses = 64;

struct ObjectStats {
  // One call answered: its reply queued with status, or (closed) its caller gone first.
  void record(uint32_t uid, status_t status, bool closed, uint64_t requestBytes,
              uint64_t replyBytes, std::chrono::nanoseconds time);

  uint64_t calls = 0;
  uint64_t closedBeforeReply = 0;        // the caller closed before the reply was queued
  uint64_t bytesReceived = 0;            // request payloads
  uint64_t bytesSent = 0;                // reply payloads
  std::map<status_t, uint64_t> replies;  // by status, at most kMaxReplyStatuses + 1
  LatencyHistogram handlerTime;
  std::map<uint32_t, CallerCounts> callers;  // by uid, at most kMaxCallerUids + 1 of them
};

}  // namespace vantle
