// The refusal lines and their counts per minute (refusal_log.h).
#include "refusal_log.h"

#include "text/display_text.h"

namespace vantle::registry {

RefusalLog::RefusalLog() : ledger_(UidLedger::Caps{kNamesPerUid, kNames, kNames}) {}

std::string RefusalLog::refused(uint32_t uid, bool privileged, pid_t pid, std::u16string_view name,
                                std::string firstLine, Clock::time_point now) {
  Key key{uid, false, std::u16string(name)};
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    LedgerCharge charge(ledger_, uid, privileged);
    startedAt(now);
    if (charge.add(1)) {
      counts_.emplace(std::move(key), Count{now, 0, pid, std::move(charge)});
      return firstLine;
    }
    // Past the uid's share: counted with its other names, never a line of its own.
    key = Key{uid, true, {}};
    it = counts_.try_emplace(std::move(key), Count{now, 0, pid, LedgerCharge()}).first;
  }
  ++it->second.more;
  it->second.pid = pid;
  return "";
}

void RefusalLog::startedAt(Clock::time_point since) {
  if (!next_ || since + kPeriod < *next_) {
    next_ = since + kPeriod;
  }
}

std::string RefusalLog::countLine(const Key& key, const Count& count) {
  const std::string who =
      " to uid " + std::to_string(key.uid) + " (pid " + std::to_string(count.pid) + ") ";
  if (key.others) {
    return "registryd: refused other names" + who + std::to_string(count.more) +
           (count.more == 1 ? " time" : " times") + " in the last minute";
  }
  return "registryd: refused " + logFieldText(key.name) + who + std::to_string(count.more) +
         (count.more == 1 ? " more time" : " more times") + " in the last minute";
}

std::vector<std::string> RefusalLog::due(Clock::time_point now) {
  std::vector<std::string> lines;
  next_.reset();
  for (auto it = counts_.begin(); it != counts_.end();) {
    Count& count = it->second;
    if (now - count.since < kPeriod) {
      startedAt(count.since);
      ++it;
      continue;
    }
    if (count.more == 0) {
      it = counts_.erase(it);  // a quiet minute: the next refusal is a first again
      continue;
    }
    lines.push_back(countLine(it->first, count));
    count.more = 0;
    count.since = now;
    startedAt(now);
    ++it;
  }
  return lines;
}

std::vector<std::string> RefusalLog::flush() {
  std::vector<std::string> lines;
  for (const auto& [key, count] : counts_) {
    if (count.more > 0) {
      lines.push_back(countLine(key, count));
    }
  }
  counts_.clear();
  next_.reset();
  return lines;
}

}  // namespace vantle::registry
