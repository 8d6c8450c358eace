// The tool's deadlines. Like everything else about the tool they are fixed: it has no option and
// reads no setting. A party that misses one is given up on for the rest of the run (the
// library's rule, vantle/timeouts.h), so that one host that does not answer costs a listing one
// deadline however many names it holds.
#pragma once

#include "vantle/status.h"
#include "vantle/timeouts.h"

namespace vantle {

// A request to the registry (the listing, a lookup) and the call that `call` sends: the
// convention of message-bus tools.
inline constexpr Timeout kRegistryTimeout{25000};
inline constexpr Timeout kCallTimeout{25000};

// The descriptor query of `list` and `call`: the first host that misses it costs at most
// kFirstQueryTimeout, each later one of the same run kLaterQueryTimeout, so that one host that
// does not answer adds under 1 s to a listing and 16 of them under 3 s in all.
inline constexpr Timeout kFirstQueryTimeout{900};
inline constexpr Timeout kLaterQueryTimeout{100};

// The deadline of the next descriptor query of a run.
class QueryDeadline {
 public:
  Timeout next() const { return missed_ ? kLaterQueryTimeout : kFirstQueryTimeout; }
  // Takes the status a query ended with: a missed deadline shortens every later one.
  void record(status_t status) { missed_ = missed_ || status == kTimedOut; }

 private:
  bool missed_ = false;
};

}  // namespace vantle
