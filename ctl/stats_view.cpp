// The stats and holders views: a host's counters read off for a person or a script.
#include "stats_view.h"

#include <algorithm>
#include <utility>

namespace vantle::ctl {
namespace {

// The order must match the P50, P90 and P99 headings, since statsTable fills those columns from
// this list. statsObject names its percentiles itself, so a change here does not reach the JSON.
constexpr unsigned kPercentiles[] = {50, 90, 99};

// Counts every call without a kOk reply: 10 calls with 7 such replies give 3, whatever became of
// the other three. The subtraction is unsigned, so it relies on the kOk count not exceeding calls.
uint64_t errorsOf(const ObjectStats& stats) {
  const auto ok = stats.replies.find(kOk);
  return stats.calls - (ok != stats.replies.end() ? ok->second : 0);
}

// "-22:3,-110:1,closed:2", or "-" when every reply was 0.
std::string errorsText(const ObjectStats& stats) {
  std::string text;
  for (const auto& [status, count] : stats.replies) {
    if (status != kOk) {
      text += (text.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(count);
    }
  }
  if (stats.closedBeforeReply != 0) {
    // The explicit std::string is needed because the separator and "closed:" are both plain
    // character pointers, which cannot be added. These calls have no status to print, so a word
    // stands in its place, after the numbered entries.
    text += (text.empty() ? "" : ",") + std::string("closed:") +
            std::to_string(stats.closedBeforeReply);
  }
  return text.empty() ? "-" : text;
}

// The callers, those with the most calls first, then by uid.
std::vector<std::pair<uint32_t, CallerCounts>> rankedCallers(const ObjectStats& stats) {
  std::vector<std::pair<uint32_t, CallerCounts>> callers(stats.callers.begin(),
                                                         stats.callers.end());
  // The stable sort leaves callers with equal calls in the order stats.callers gave them; the
  // order by uid rests on that, as the comparison looks at calls alone.
  std::stable_sort(callers.begin(), callers.end(),
                   [](const auto& a, const auto& b) { return a.second.calls > b.second.calls; });
  return callers;
}

// kOtherCallersUid stands for no single user, so it has to be caught before userOf is asked to
// name it.
std::string callerName(uint32_t uid, const UserOf& userOf) {
  return uid == kOtherCallersUid ? "others" : fieldText(userOf(uid));
}

// "alice:12/1,bob:3/0": calls/errors of the top callers.
std::string callersText(const ObjectStats& stats, const UserOf& userOf) {
  std::string text;
  const auto callers = rankedCallers(stats);
  // The "others" entry is ranked like the rest, so it can take one of the kTopCallers places.
  for (size_t i = 0; i < callers.size() && i < kTopCallers; ++i) {
    text += (i == 0 ? "" : ",") + callerName(callers[i].first, userOf) + ":" +
            std::to_string(callers[i].second.calls) + "/" +
            std::to_string(callers[i].second.errors);
  }
  return text.empty() ? "-" : text;
}

// Sets every key whatever the answer, so that a script finds the same keys in each row; status
// stays a number even when the counters are null.
Json statsObject(const NameStats& row, const UserOf& userOf) {
  Json object;
  object["name"] = jsonText(row.name);
  object["state"] = answerWord(row.answer);
  object["status"] = row.status;
  const bool answered = row.answer == HostAnswer::kAnswered;
  const ObjectStats& stats = row.stats;
  const auto counter = [&](uint64_t value) { return answered ? Json(value) : Json(nullptr); };
  object["calls"] = counter(stats.calls);
  object["errors"] = counter(errorsOf(stats));
  object["replies"] = nullptr;
  object["closed_before_reply"] = counter(stats.closedBeforeReply);
  object["bytes_received"] = counter(stats.bytesReceived);
  object["bytes_sent"] = counter(stats.bytesSent);
  object["latency_us"] = nullptr;
  object["histogram"] = nullptr;
  object["callers"] = nullptr;
  // Without an answer row.stats was never filled, so the nulls set above must stand rather than
  // zeros that would read as measurements.
  if (!answered) {
    return object;
  }
  object["replies"] = Json::array();
  for (const auto& [status, count] : stats.replies) {
    object["replies"].push_back({{"status", status}, {"count", count}});
  }
  const LatencyHistogram& time = stats.handlerTime;
  // Written even when calls is 0, where the table shows "-" instead.
  object["latency_us"] = {{"p50", time.percentile(50).count()},
                          {"p90", time.percentile(90).count()},
                          {"p99", time.percentile(99).count()},
                          {"max", time.max().count()}};
  object["histogram"] = Json::array();
  for (size_t bucket = 0; bucket < LatencyHistogram::kBucketCount; ++bucket) {
    // Buckets past kLastBound have no upper bound: below_us is null there, and upperBound is not
    // called for them.
    const bool bounded = bucket <= LatencyHistogram::kLastBound;
    object["histogram"].push_back(
        {{"below_us", bounded ? Json(LatencyHistogram::upperBound(bucket).count()) : Json()},
         {"count", time.counts()[bucket]}});
  }
  object["callers"] = Json::array();
  // Lists all the callers, not just the top few of the text form. The "others" entry has a null
  // uid, so that a script cannot take the marker for a real one.
  for (const auto& [uid, counts] : rankedCallers(stats)) {
    object["callers"].push_back(
        {{"uid", uid == kOtherCallersUid ? Json() : Json(uid)},
         {"user", uid == kOtherCallersUid ? Json("others") : Json(userOf(uid))},
         {"calls", counts.calls},
         {"errors", counts.errors}});
  }
  return object;
}

}  // namespace

const char* answerWord(HostAnswer answer) {
  switch (answer) {
    case HostAnswer::kAnswered:
      return "answered";
    case HostAnswer::kNotRegistered:
      return "not-registered";
    case HostAnswer::kNoAnswer:
      return "no-answer";
    case HostAnswer::kGone:
      return "gone";
    case HostAnswer::kRefused:
      return "refused";
    case HostAnswer::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets a
  // compiler warn when a new one is not handled.
  return "failed";
}

// kOk says only that a reply came, not that it reads: statsCommand decodes it afterwards and
// changes the answer to kFailed itself when that does not work.
HostAnswer answerOf(status_t status) {
  switch (status) {
    case kOk:
      return HostAnswer::kAnswered;
    case kNameNotFound:
      return HostAnswer::kNotRegistered;
    case kTimedOut:
      return HostAnswer::kNoAnswer;
    case kDeadObject:
      return HostAnswer::kGone;
    case kPermissionDenied:
      return HostAnswer::kRefused;
    default:
      return HostAnswer::kFailed;
  }
}

std::string latencyText(LatencyHistogram::Micros time) {
  const int64_t micros = time.count();
  if (micros < 1000) {
    return std::to_string(micros) + "us";
  }
  // Rounded to the last digit shown.
  if (micros < 1000 * 1000) {
    // Adding half the divisor before the integer division rounds to the nearest tenth: 1049 gives
    // 10 and "1.0ms", 1050 gives 11 and "1.1ms".
    const int64_t tenths = (micros + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "ms";
  }
  const int64_t hundredths = (micros + 5000) / 10000;
  const int64_t cents = hundredths % 100;
  // The extra zero keeps two decimals: 2049000 microseconds give 205 hundredths, so 5 cents, and
  // must read "2.05s", not "2.5s".
  return std::to_string(hundredths / 100) + (cents < 10 ? ".0" : ".") + std::to_string(cents) + "s";
}

Table statsTable(const std::vector<NameStats>& rows, const UserOf& userOf) {
  Table table;
  table.header = {"NAME", "STATE", "CALLS", "ERRORS", "IN",     "OUT",
                  "P50",  "P90",   "P99",   "MAX",    "CALLERS"};
  for (const NameStats& row : rows) {
    std::vector<std::string> cells = {fieldText(row.name), answerWord(row.answer)};
    if (row.answer != HostAnswer::kAnswered) {
      // Fills the nine columns after NAME and STATE, so that the row is as wide as the header. An
      // answered row has to reach the same eleven cells through the pushes below.
      cells.resize(table.header.size(), "-");
      table.rows.push_back(std::move(cells));
      continue;
    }
    const ObjectStats& stats = row.stats;
    cells.push_back(std::to_string(stats.calls));
    cells.push_back(errorsText(stats));
    cells.push_back(std::to_string(stats.bytesReceived));
    cells.push_back(std::to_string(stats.bytesSent));
    for (const unsigned percent : kPercentiles) {
      // With no calls there is no handler time to report, so a dash is shown rather than a latency
      // nobody measured.
      cells.push_back(stats.calls == 0 ? "-" : latencyText(stats.handlerTime.percentile(percent)));
    }
    cells.push_back(stats.calls == 0 ? "-" : latencyText(stats.handlerTime.max()));
    cells.push_back(callersText(stats, userOf));
    table.rows.push_back(std::move(cells));
  }
  return table;
}

Json statsJson(const std::vector<NameStats>& rows, const UserOf& userOf) {
  Json names = Json::array();
  for (const NameStats& row : rows) {
    names.push_back(statsObject(row, userOf));
  }
  return Json{{"names", std::move(names)}};
}

Table holdersTable(const std::vector<HolderView>& rows) {
  Table table;
  table.header = {"UID", "USER", "PID", "PROCESS", "SINCE", "CALLS", "ERRORS", "OBJECTS"};
  for (const HolderView& view : rows) {
    const wire::HolderRow& row = view.row;
    std::string objects;
    for (const std::u16string& name : row.objects) {
      objects += (objects.empty() ? "" : ",") + fieldText(name);
    }
    // The cells must keep the order of the header. sinceMillis is taken as milliseconds from the
    // WallClock epoch.
    table.rows.push_back({std::to_string(row.uid), fieldText(view.user), std::to_string(row.pid),
                          fieldText(view.process),
                          rfc3339Utc(WallClock::time_point(
                              std::chrono::milliseconds(static_cast<int64_t>(row.sinceMillis)))),
                          std::to_string(row.calls), std::to_string(row.errors),
                          objects.empty() ? "-" : objects});
  }
  return table;
}

// channels is written as the caller passes it, not counted from rows.
Json holdersJson(std::u16string_view name, uint32_t channels, const std::vector<HolderView>& rows) {
  Json holders = Json::array();
  for (const HolderView& view : rows) {
    const wire::HolderRow& row = view.row;
    Json objects = Json::array();
    for (const std::u16string& object : row.objects) {
      // Object names are UTF-16 and need jsonText, while user and process are already narrow
      // strings and go in directly.
      objects.push_back(jsonText(object));
    }
    holders.push_back({{"uid", row.uid},
                       {"user", view.user},
                       {"pid", row.pid},
                       {"process", view.process},
                       {"since", rfc3339Utc(WallClock::time_point(std::chrono::milliseconds(
                                                static_cast<int64_t>(row.sinceMillis))),
                                            true)},
                       {"calls", row.calls},
                       {"errors", row.errors},
                       {"objects", std::move(objects)}});
  }
  return Json{{"name", jsonText(name)}, {"channels", channels}, {"holders", std::move(holders)}};
}

}  // namespace vantle::ctl
