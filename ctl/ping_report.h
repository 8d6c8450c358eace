// What `registryctl ping` found, as plain values, and its text and JSON forms: one line per
// descriptor query and a summary of the round trips (least, median, greatest).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "output_form.h"
#include "vantle/status.h"

namespace vantle::ctl {

using RoundTrip = std::chrono::microseconds;

// How one descriptor query ended.
enum class QueryOutcome {
  kAnswered,  // the host replied with kOk
  kTimedOut,  // no reply by the deadline: the host is given up on
  kHostGone,  // the host's connection closed
  kFailed,    // the host replied with another status
};

struct PingQuery {
  uint32_t sequence = 0;  // from 1
  QueryOutcome outcome = QueryOutcome::kAnswered;
  status_t status = kOk;      // the call's status
  RoundTrip time{0};          // from the call to its end, whichever way it ended
  std::u16string descriptor;  // the reply's, when answered
};

struct PingSummary {
  size_t sent = 0;
  size_t answered = 0;
  // Over the answered queries only; zero when none was answered. The median of an even number
  // is the mean of the two in the middle.
  RoundTrip least{0};
  RoundTrip median{0};
  RoundTrip greatest{0};
};

PingSummary summarise(const std::vector<PingQuery>& queries);

// "seq=1 time=0.142 ms [demo.IEcho]", "seq=2 timed out after 1000.0 ms", "seq=3 host gone",
// "seq=4 failed: status -22", each with its newline; the descriptor in field text.
std::string queryLine(const PingQuery& query);

// "--- demo: 4 sent, 4 answered, min 0.077 ms, median 0.081 ms, max 0.142 ms" and its newline;
// without the times when none was answered.
std::string summaryLine(std::u16string_view name, const PingSummary& summary);

// {"name", "queries": [{"seq", "outcome", "status", "time_ms", "descriptor"}], "sent",
// "answered", "min_ms", "median_ms", "max_ms"}; the three times null when none was answered,
// "descriptor" only for an answered query. Outcomes: "answered", "timed-out", "host-gone",
// "failed".
Json pingJson(std::u16string_view name, const std::vector<PingQuery>& queries,
              const PingSummary& summary);

// A round trip in milliseconds with three decimals: "0.142".
std::string millisecondsText(RoundTrip time);

}  // namespace vantle::ctl
