// The ping: one lookup, then the queries, strictly one after another. The first query that is
// not answered ends the run: a host that missed its deadline is given up on (vantle/timeouts.h)
// and one that has gone answers no more, so further queries would only repeat the failure.
#include "ping_command.h"

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "ping_report.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace vantle::ctl {
namespace {

using Clock = std::chrono::steady_clock;

void print(const std::string& text) {
  aout.write(text.data(), text.size());
  // Each round trip is seen as it ends, on a terminal and through a pipe.
  aout.flush();
}

QueryOutcome outcomeOf(status_t status) {
  switch (status) {
    case kOk:
      return QueryOutcome::kAnswered;
    case kTimedOut:
      return QueryOutcome::kTimedOut;
    case kDeadObject:
      return QueryOutcome::kHostGone;
    default:
      return QueryOutcome::kFailed;
  }
}

PingQuery query(IBinder& service, uint32_t sequence) {
  PingQuery result;
  result.sequence = sequence;
  const Parcel request;
  Parcel reply;
  const Clock::time_point start = Clock::now();
  result.status = service.invoke(kDescriptorQueryCode, request, &reply, 0, kPingQueryTimeout);
  result.time = std::chrono::duration_cast<RoundTrip>(Clock::now() - start);
  result.outcome = outcomeOf(result.status);
  if (result.outcome == QueryOutcome::kAnswered) {
    result.descriptor = std::u16string(reply.readString16().view());
  }
  return result;
}

// The lookup's failure, said; kStatusOk when the object was found.
int lookupFailure(status_t status, std::u16string_view name) {
  if (status == kOk) {
    return kStatusOk;
  }
  if (const int failed = registryFailure(status); failed != kStatusOk) {
    return failed;
  }
  if (status == kNameNotFound) {
    complain(fieldText(name) + " is not registered");
  } else {
    complain("cannot reach the host of " + fieldText(name) + ": status " + std::to_string(status));
  }
  return kStatusError;
}

}  // namespace

std::optional<uint32_t> readPingCount(std::string_view word) {
  uint32_t count = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), count);
  if (word.empty() || word[0] == '+' || word[0] == '-' || error != std::errc() ||
      end != word.data() + word.size() || count < 1 || count > kMaxPingCount) {
    return std::nullopt;
  }
  return count;
}

bool checkPingWords(int wordCount, char** words) {
  if (wordCount < 1 || wordCount > 2) {
    complain(wordCount < 1 ? "ping needs a NAME" : "ping takes a NAME and at most a COUNT");
    return false;
  }
  if (wordCount == 2 && !readPingCount(words[1])) {
    complain("COUNT must be a number from 1 to " + std::to_string(kMaxPingCount) + ": " +
             fieldText(std::string_view(words[1])));
    return false;
  }
  return true;
}

int pingCommand(int wordCount, char** words, const CtlRun& run) {
  const uint32_t count = wordCount == 2 ? *readPingCount(words[1]) : kDefaultPingCount;
  const String16 name(words[0]);
  sp<IBinder> service;
  if (const int failed = lookupFailure(run.serviceManager->lookup(name, &service), name.view());
      failed != kStatusOk) {
    return failed;
  }
  std::vector<PingQuery> queries;
  for (uint32_t sequence = 1; sequence <= count; ++sequence) {
    queries.push_back(query(*service, sequence));
    if (!run.json) {
      print(queryLine(queries.back()));
    }
    if (queries.back().outcome != QueryOutcome::kAnswered) {
      break;
    }
  }
  const PingSummary summary = summarise(queries);
  print(run.json ? jsonLine(pingJson(name.view(), queries, summary))
                 : summaryLine(name.view(), summary));
  return summary.answered == count ? kStatusOk : kStatusError;
}

}  // namespace vantle::ctl
