// The few operations on what the parts of a host's loop share (host_state.h).
#include "host/host_state.h"

#include <sys/epoll.h>

namespace vantle {

bool HostState::watch(uint64_t token, int fd, uint32_t events, int op) {
  if (!epoll) {
    return true;  // registered when run() starts
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(epoll.get(), op, fd, &event) == 0;
}

String16 HostState::nameOf(uint32_t handle) const {
  const auto found = names.find(handle);
  return found == names.end() ? String16() : found->second;
}

void HostState::report(const HostEvent& event) const {
  if (onEvent) {
    onEvent(event);
  }
}

}  // namespace vantle
