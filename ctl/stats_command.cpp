// The stats and holders commands: the lookups one after another (each a request to the
// registry), then the queries of the hosts on threads of their own, so that the deadline a
// stopped host runs out is paid once, not once per name behind it.
#include "stats_command.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/stats_reply.h"
#include "process_facts.h"
#include "stats_view.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace vantle::ctl {
namespace {

struct Query {
  String16 name;
  sp<IBinder> object;     // null when the lookup failed
  status_t status = kOk;  // of the lookup, then of the query
  Parcel reply;
};

void print(const std::string& text) {
  aout.write(text.data(), text.size());
  aout.flush();
}

// Looks every name up; the registry's own failure ends the command (its exit status), else 0.
int lookUp(std::vector<Query>* queries, const CtlRun& run) {
  for (Query& query : *queries) {
    query.status = run.serviceManager->lookup(query.name, &query.object);
    if (const int failed = registryFailure(query.status); failed != kStatusOk) {
      return failed;
    }
  }
  return kStatusOk;
}

// Asks each looked-up object's host with code, up to kMaxParallelQueries at once. A thread that
// cannot be made leaves its share to those that were, the calling thread at least.
void askAll(std::vector<Query>* queries, uint32_t code) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < queries->size();) {
      Query& query = (*queries)[i];
      if (query.object != nullptr && query.status == kOk) {
        query.status = query.object->invoke(code, Parcel(), &query.reply, 0, kHostQueryTimeout);
      }
    }
  };
  std::vector<std::thread> threads;
  const size_t wanted = std::min(queries->size(), kMaxParallelQueries);
  for (size_t i = 1; i < wanted; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& thread : threads) {
    thread.join();
  }
}

std::string userText(uint32_t uid) { return userName(static_cast<uid_t>(uid)); }

}  // namespace

bool checkStatsWords(int wordCount, char** words) {
  for (int i = 0; i < wordCount; ++i) {
    if (words[i][0] == '\0') {
      complain("a NAME cannot be empty");
      return false;
    }
  }
  return true;
}

int statsCommand(int wordCount, char** words, const CtlRun& run) {
  std::vector<Query> queries;
  if (wordCount == 0) {
    Vector<String16> names;
    const status_t listed = run.serviceManager->listNames(&names);
    if (const int failed = registryFailure(listed); failed != kStatusOk) {
      return failed;
    }
    for (const String16& name : names) {
      queries.push_back(Query{name, nullptr, kOk, Parcel()});
    }
  }
  for (int i = 0; i < wordCount; ++i) {
    queries.push_back(Query{String16(words[i]), nullptr, kOk, Parcel()});
  }
  if (const int failed = lookUp(&queries, run); failed != kStatusOk) {
    return failed;
  }
  askAll(&queries, kStatsQueryCode);
  std::vector<NameStats> rows;
  bool allAnswered = true;
  for (Query& query : queries) {
    NameStats row;
    row.name = std::u16string(query.name.view());
    row.status = query.status;
    row.answer = answerOf(query.status);
    if (row.answer == HostAnswer::kAnswered &&
        !wire::decodeStats(wire::Bytes(query.reply.data(), query.reply.dataSize()), &row.stats)) {
      row.answer = HostAnswer::kFailed;
    }
    allAnswered = allAnswered && row.answer == HostAnswer::kAnswered;
    rows.push_back(std::move(row));
  }
  print(run.json ? jsonLine(statsJson(rows, userText))
                 : renderTable(statsTable(rows, userText), run.form));
  return allAnswered ? kStatusOk : kStatusError;
}

bool checkHoldersWords(int wordCount, char** words) {
  if (wordCount != 1 || words[0][0] == '\0') {
    complain(wordCount == 1 ? "a NAME cannot be empty" : "holders takes one NAME");
    return false;
  }
  return true;
}

int holdersCommand(int /*wordCount*/, char** words, const CtlRun& run) {
  std::vector<Query> queries;
  queries.push_back(Query{String16(words[0]), nullptr, kOk, Parcel()});
  if (const int failed = lookUp(&queries, run); failed != kStatusOk) {
    return failed;
  }
  askAll(&queries, kHoldersQueryCode);
  const Query& query = queries.front();
  const std::string name = fieldText(query.name.view());
  wire::HoldersReply holders;
  switch (answerOf(query.status)) {
    case HostAnswer::kAnswered:
      if (wire::decodeHolders(wire::Bytes(query.reply.data(), query.reply.dataSize()), &holders)) {
        break;
      }
      complain("the host of " + name + " answered what does not read as its holders");
      return kStatusError;
    case HostAnswer::kNotRegistered:
      complain(name + " is not registered");
      return kStatusError;
    case HostAnswer::kNoAnswer:
      complain("the host of " + name + " did not answer");
      return kStatusError;
    case HostAnswer::kGone:
      complain("the host of " + name + " has gone");
      return kStatusError;
    case HostAnswer::kRefused:
      complain("the host of " + name + " shows its holders only to root and its own user");
      return kStatusError;
    case HostAnswer::kFailed:
      complain("cannot ask the host of " + name + ": status " + std::to_string(query.status));
      return kStatusError;
  }
  std::vector<HolderView> rows;
  for (const wire::HolderRow& row : holders.rows) {
    rows.push_back(HolderView{row, userText(row.uid), processName(static_cast<pid_t>(row.pid))});
  }
  print(run.json ? jsonLine(holdersJson(query.name.view(), holders.channels, rows))
                 : renderTable(holdersTable(rows), run.form));
  return kStatusOk;
}

}  // namespace vantle::ctl
