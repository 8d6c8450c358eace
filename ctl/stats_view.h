// The views of `registryctl stats [NAME...]` and `registryctl holders NAME` over what the hosts
// answered to the runtime's queries (host/stats_reply.h): plain values in, a table or JSON out.
//
// stats:   NAME STATE CALLS ERRORS IN OUT P50 P90 P99 MAX CALLERS, one row per name;
//          JSON: {"names": [{"name", "state", "status", "calls", "errors", "replies",
//          "closed_before_reply", "bytes_received", "bytes_sent", "latency_us", "histogram",
//          "callers"}]}, the counters null unless the state is "answered".
// holders: UID USER PID PROCESS SINCE CALLS ERRORS OBJECTS, one row per channel;
//          JSON: {"name", "channels", "holders": [{"uid", "user", "pid", "process", "since",
//          "calls", "errors", "objects"}]}.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/call_stats.h"
#include "host/stats_reply.h"
#include "output_form.h"
#include "vantle/status.h"

namespace vantle::ctl {

// How a host answered a query for one name.
enum class HostAnswer {
  kAnswered,
  kNotRegistered,  // the registry has no such name
  kNoAnswer,       // the host missed the deadline
  kGone,           // the host's process has gone
  kRefused,        // this uid may not see: permission denied
  kFailed,         // another status, or a reply that does not read as one
};

// The word of the state column and the JSON "state".
const char* answerWord(HostAnswer answer);
// The answer a query's status (or a lookup's) stands for; kFailed for kOk whose reply did not read.
HostAnswer answerOf(status_t status);

struct NameStats {
  std::u16string name;
  HostAnswer answer = HostAnswer::kFailed;
  status_t status = kOk;  // of the lookup or of the query
  ObjectStats stats;      // when answered
};

// The user name of a uid, or its number (process_facts.h); a seam for the tests.
using UserOf = std::function<std::string(uint32_t uid)>;

// The number of callers the text form shows, those with the most calls first.
inline constexpr size_t kTopCallers = 3;

// A handler time as text: "512us", "1.0ms", "2.10s".
std::string latencyText(LatencyHistogram::Micros time);

Table statsTable(const std::vector<NameStats>& rows, const UserOf& userOf);
Json statsJson(const std::vector<NameStats>& rows, const UserOf& userOf);

// One row of the holders table with what the program found of its process.
struct HolderView {
  wire::HolderRow row;
  std::string user;
  std::string process;
};

Table holdersTable(const std::vector<HolderView>& rows);
Json holdersJson(std::u16string_view name, uint32_t channels, const std::vector<HolderView>& rows);

}  // namespace vantle::ctl
