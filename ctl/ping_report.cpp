// The summary and the two forms of a ping's report.
#include "ping_report.h"

#include <algorithm>
#include <cstdio>

namespace vantle::ctl {
namespace {

// Reduces the finished queries of a ping to a summary and renders both as text or JSON. The
// summary is computed once from the whole list and then passed to summaryLine or pingJson, while
// queryLine needs a single query and so can be printed as the ping goes on. Times stay whole
// microseconds until they are rendered, and the answered count decides whether the three summary
// times are shown at all.
const char* outcomeKey(QueryOutcome outcome) {
  switch (outcome) {
    case QueryOutcome::kAnswered:
      return "answered";
    case QueryOutcome::kTimedOut:
      return "timed-out";
    case QueryOutcome::kHostGone:
      return "host-gone";
    case QueryOutcome::kFailed:
      return "failed";
  }
  return "failed";
}

// RoundTrip counts microseconds; dividing by a double keeps the fraction, so 142 becomes 0.142.
double milliseconds(RoundTrip time) { return static_cast<double>(time.count()) / 1000.0; }

}  // namespace

std::string millisecondsText(RoundTrip time) {
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof text, "%.3f", milliseconds(time)));
  return text;
}

PingSummary summarise(const std::vector<PingQuery>& queries) {
  PingSummary summary;
  summary.sent = queries.size();
  std::vector<RoundTrip> times;
  for (const PingQuery& query : queries) {
    if (query.outcome == QueryOutcome::kAnswered) {
      times.push_back(query.time);
    }
  }
  summary.answered = times.size();
  // With no answered query the times stay zero, and front() and back() below are never reached on
  // an empty vector.
  if (times.empty()) {
    return summary;
  }
  // Least, greatest and median are all read by position, so they depend on this sort.
  std::sort(times.begin(), times.end());
  summary.least = times.front();
  summary.greatest = times.back();
  const size_t middle = times.size() / 2;
  // For 77, 81, 90 and 142 microseconds middle is 2, so the median is (81 + 90) / 2 = 85: the
  // division is in whole microseconds and drops the half.
  summary.median = times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
  return summary;
}

std::string queryLine(const PingQuery& query) {
  std::string line = "seq=" + std::to_string(query.sequence) + " ";
  switch (query.outcome) {
    case QueryOutcome::kAnswered:
      line += "time=" + millisecondsText(query.time) + " ms [" + fieldText(query.descriptor) + "]";
      break;
    case QueryOutcome::kTimedOut:
      line += "timed out after " + millisecondsText(query.time) + " ms";
      break;
    case QueryOutcome::kHostGone:
      line += "host gone";
      break;
    case QueryOutcome::kFailed:
      line += "failed: status " + std::to_string(query.status);
      break;
  }
  return line + "\n";
}

std::string summaryLine(std::u16string_view name, const PingSummary& summary) {
  std::string line = "--- " + fieldText(name) + ": " + std::to_string(summary.sent) + " sent, " +
                     std::to_string(summary.answered) + " answered";
  if (summary.answered > 0) {
    line += ", min " + millisecondsText(summary.least) + " ms, median " +
            millisecondsText(summary.median) + " ms, max " + millisecondsText(summary.greatest) +
            " ms";
  }
  return line + "\n";
}

Json pingJson(std::u16string_view name, const std::vector<PingQuery>& queries,
              const PingSummary& summary) {
  Json list = Json::array();
  for (const PingQuery& query : queries) {
    // Status and time are written for unanswered queries too; only the descriptor depends on the
    // outcome.
    Json item = {{"seq", query.sequence},
                 {"outcome", outcomeKey(query.outcome)},
                 {"status", query.status},
                 {"time_ms", milliseconds(query.time)}};
    if (query.outcome == QueryOutcome::kAnswered) {
      item["descriptor"] = jsonText(query.descriptor);
    }
    list.push_back(std::move(item));
  }
  // Zero in the summary can mean that nothing was measured, so the answered count, not the value,
  // selects null.
  const auto time = [&](RoundTrip value) {
    return summary.answered > 0 ? Json(milliseconds(value)) : Json(nullptr);
  };
  return Json{{"name", jsonText(name)},
              {"queries", std::move(list)},
              {"sent", summary.sent},
              {"answered", summary.answered},
              {"min_ms", time(summary.least)},
              {"median_ms", time(summary.median)},
              {"max_ms", time(summary.greatest)}};
}

}  // namespace vantle::ctl
