// Deadline: the time one remote operation of the client side may take (vantle/timeouts.h). It
// is made when the operation starts and consulted only when the operation has to wait: the
// sockets' own timeouts of kLongWait end a blocking call that waits longer, and from then on the
// operation polls for what is left, after running the long-wait hook once.
#pragma once

#include <chrono>

#include "vantle/status.h"
#include "vantle/timeouts.h"

namespace vantle {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Timeout timeout, Clock::time_point now = Clock::now());

  bool passed(Clock::time_point now = Clock::now()) const { return now >= end_; }
  // What is left, rounded up to whole milliseconds; zero once the deadline has passed.
  Timeout left(Clock::time_point now = Clock::now()) const;

  // The flags for the next socket call: MSG_DONTWAIT when less than kLongWait is left, so that
  // a blocking call (which may wait that long) cannot overrun the deadline; else none.
  int socketFlags(Clock::time_point now = Clock::now()) const;

  // How long the next poll may wait: while the long-wait hook is due to run, only up to the
  // moment the wait counts as long; then what is left. At least 1 ms while time is left.
  Timeout nextPoll(Clock::time_point now = Clock::now()) const;

  // Runs the long-wait hook, once, when the operation has waited kLongWait.
  void tendLongWait(Clock::time_point now = Clock::now());

 private:
  Clock::time_point start_;
  Clock::time_point end_;
  bool hookDone_ = false;
};

// The status of a wait that got no answer: kTimedOut when its deadline passed, else kDeadObject
// (the peer cannot be asked), whatever the failure under it was.
[[nodiscard]] inline status_t unanswered(status_t status) {
  return status == kTimedOut ? kTimedOut : kDeadObject;
}

}  // namespace vantle
