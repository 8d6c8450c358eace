// The deadline of one remote operation, and the long-wait hook a program may set (timeouts.h).
#include "client/deadline.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace vantle {
namespace {

std::atomic<LongWaitHook> longWaitHook{nullptr};

// Rounding up keeps 0.2 ms from reading as no time left; a moment already past gives zero.
Timeout roundedUp(Deadline::Clock::duration duration) {
  return std::max(Timeout::zero(), std::chrono::ceil<Timeout>(duration));
}

}  // namespace

void setLongWaitHook(LongWaitHook hook) { longWaitHook.store(hook); }

// A negative timeout ends at now, so such a deadline has passed at once.
Deadline::Deadline(Timeout timeout, Clock::time_point now)
    : start_(now), end_(now + std::clamp(timeout, Timeout::zero(), kLongestTimeout)) {}

Timeout Deadline::left(Clock::time_point now) const { return roundedUp(end_ - now); }

int Deadline::socketFlags(Clock::time_point now) const {
  return end_ - now < kLongWait ? MSG_DONTWAIT : 0;
}

Timeout Deadline::nextPoll(Clock::time_point now) const {
  Timeout slice = left(now);
  if (!hookDone_ && longWaitHook.load() != nullptr) {
    slice = std::min(slice, roundedUp(start_ + kLongWait - now));
  }
  // A due hook that tendLongWait() has not run yet makes the slice zero; 1 ms keeps the poll from
  // spinning.
  return slice == Timeout::zero() && !passed(now) ? Timeout(1) : slice;
}

void Deadline::tendLongWait(Clock::time_point now) {
  if (hookDone_ || now - start_ < kLongWait) {
    return;
  }
  // Set even when no hook is installed, so one installed later does not run for this operation.
  hookDone_ = true;
  if (const LongWaitHook hook = longWaitHook.load()) {
    hook();
  }
}

}  // namespace vantle
