// How long the client side of the platform waits for another process. Every remote operation has
// a deadline: a call on a remote object (IBinder::invoke) and a request to the registry (the
// service manager's listNames, lookup, addService and removeService). It is kDefaultTimeout
// unless the caller chose another: for one call (the invoke that takes a timeout), for the calls
// on the objects that a service manager's later lookups give (ServiceManager::setCallTimeout),
// or for a service manager's requests to the registry (ServiceManager::setTimeout). A handler of
// an ObjectHost that calls other services is a client like any other and keeps the same
// deadlines.
//
// An operation that misses its deadline ends with kTimedOut and no reply, and the party that
// missed it is given up on for as long as the service manager lives: its connection is closed,
// so that a late answer can never be read as the answer to a later call, and every later
// operation on it fails at once with kTimedOut. For a host that is every call on any object of
// it, those that later lookups give included; for the registry, every later request. A new
// service manager (defaultServiceManager()) asks afresh.
//
// The bound costs nothing while peers answer: each socket gets a receive and a send timeout of
// kLongWait once, when it is made, and only an operation that has waited that long looks at the
// clock and polls for the rest of its time.
#pragma once

#include <chrono>

namespace vantle {

using Timeout = std::chrono::milliseconds;

// The deadline of every remote operation whose caller chose none: 25 s, the convention of
// message-bus tools.
inline constexpr Timeout kDefaultTimeout{25000};

// The longest deadline, 2^31 - 1 ms (24.8 days): a longer timeout counts as this one, and a
// negative one as zero (only an answer that is there already is taken).
inline constexpr Timeout kLongestTimeout{2147483647};

// How long an operation waits before its wait counts as long (the hook below).
inline constexpr Timeout kLongWait{20};

// Runs on the waiting thread, at most once per operation, once the operation has waited
// kLongWait without its answer: a program flushes the output it buffered there, so that none of
// it is lost when the user gives up on the wait. The hook must not make remote calls. Null (the
// default) for none.
using LongWaitHook = void (*)();
void setLongWaitHook(LongWaitHook hook);

}  // namespace vantle
