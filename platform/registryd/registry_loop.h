// What the files of the registry's loop share: its epoll tokens and the sizes of its rounds.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "registry_table.h"

namespace vantle::registry {

// epoll tokens below the first peer id.
inline constexpr uint64_t kListenerToken = 0;
inline constexpr uint64_t kSignalToken = 1;
inline constexpr uint64_t kLogToken = 2;
inline constexpr uint64_t kWatchedToken = 3;
inline constexpr ConnectionId kFirstPeerId = 4;

inline constexpr int kMaxEvents = 64;
// Peers taken per wake-up of the listener, so that a burst of them does not hold up the
// requests of those already open.
inline constexpr int kAcceptBatch = 64;
// Requests answered per account per round, over all its peers, and so per peer per turn: a
// buffer full of small requests, or a user with many connections, holds up another user's
// requests by one short round. Small, since a round is as long as the busiest accounts' shares.
inline constexpr size_t kRequestsPerAccountRound = 16;

// A peer's hang-up; the listener and the signal descriptor never report one that matters.
inline bool hungUp(const epoll_event& event) {
  return event.data.u64 >= kFirstPeerId && (event.events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
}

// The wall clock in milliseconds since the epoch: when a name was registered.
inline int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vantle::registry
