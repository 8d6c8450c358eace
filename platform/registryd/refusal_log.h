// The registry's lines for the adds it refuses, written whether verbose or not and limited per
// uid: the first refusal of a name to a uid in full, then, once a minute while the refusals go
// on, one line of how many more there were:
//
//   add NAME uid=U pid=P refused: REASON[: DETAIL][ (policy FILE:LINE)]
//   registryd: refused NAME to uid U (pid P) N more times in the last minute
//
// A host that retries a refused name every second thus costs the log one line a minute. Pure
// logic: the time of each call is given, so that a test can run minutes in no time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "budget/uid_ledger.h"

namespace vantle::registry {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::minutes(1);
  // The names whose refusals one uid has counted at once, the rest counted together; and for
  // all unprivileged uids and the privileged ones, so that the counts stay small whatever
  // peers send.
  static constexpr size_t kNamesPerUid = 16;
  static constexpr size_t kNames = 4096;

  RefusalLog();

  // A refusal of name to uid (pid asked). Returns the line to write now, the first line given,
  // when it is the first of that name to that uid since the last quiet minute; "" when it is
  // counted for the minute's line instead.
  std::string refused(uint32_t uid, bool privileged, pid_t pid, std::u16string_view name,
                      std::string firstLine, Clock::time_point now);

  // The lines of the minutes that ended by now, and the names that had a quiet one forgotten.
  std::vector<std::string> due(Clock::time_point now);
  // When due() next has something to do; nullopt when nothing is counted. Kept, not searched:
  // the loop asks on every round.
  std::optional<Clock::time_point> nextDue() const { return next_; }
  // The counts not yet written, at the end: the daemon stops.
  std::vector<std::string> flush();

  size_t size() const { return counts_.size(); }

 private:
  // One name refused to one uid; `others` counts the uid's refusals of names past its share.
  struct Key {
    uint32_t uid = 0;
    bool others = false;
    std::u16string name;
    auto operator<=>(const Key&) const = default;
  };
  struct Count {
    Clock::time_point since;  // the start of its minute
    size_t more = 0;          // refusals after the first in this minute
    pid_t pid = 0;            // of the last refusal
    LedgerCharge charge;      // its place in the uid's share
  };

  static std::string countLine(const Key& key, const Count& count);
  // Takes the end of a minute that started at since into next_.
  void startedAt(Clock::time_point since);

  UidLedger ledger_;
  std::map<Key, Count> counts_;
  std::optional<Clock::time_point> next_;  // the earliest end of a count's minute
};

}  // namespace vantle::registry
