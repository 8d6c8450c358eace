// What the parts of an ObjectHost's loop share: the objects it publishes and the names they are
// registered under, its registry connection, the program's event handler, the epoll set that
// watches the registry connection, the stop descriptor and every served channel, and whether
// the loop is to end. The served channels (served_channel.h) and the registry link
// (host_registry_link.h) each hold a reference to it; the loop (object_host.cpp) owns it.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "host/host_registry_connection.h"
#include "vantle/local_object.h"
#include "vantle/object_host.h"
#include "vantle/ref_counted.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "wire/unique_fd.h"

namespace vantle {

// epoll tokens; those of served channels follow.
constexpr uint64_t kRegistryToken = 0;
constexpr uint64_t kStopToken = 1;
constexpr uint64_t kOutputToken = 2;
constexpr uint64_t kWakeToken = 3;      // the handler threads' answers
constexpr uint64_t kTapTimerToken = 4;  // a held monitor query is due
constexpr uint64_t kFirstChannelToken = 5;

struct HostState {
  // Watches fd under token, or changes what is watched (op); true before run() made the epoll
  // set, which then takes every descriptor at once.
  [[nodiscard]] bool watch(uint64_t token, int fd, uint32_t events, int op);
  // The name the object of handle is registered under; empty once it was refused.
  String16 nameOf(uint32_t handle) const;
  // Tells the program, when it asked to be told.
  void report(const HostEvent& event) const;

  sp<ServiceManager> serviceManager;
  // The host's link over the connection of serviceManager's client, declared after it so that
  // it lets go of the client first.
  HostRegistryConnection registry;
  uint32_t registryEvents = EPOLLIN;  // what epoll watches on it
  std::map<uint32_t, sp<LocalObject>> objects;
  // The names published, by handle, registered again after a registry loss; those the
  // registry holds for another are asked for again (host_registry_link.h).
  std::map<uint32_t, String16> names;
  std::function<void(const HostEvent&)> onEvent;
  // The program's output descriptor (ObjectHost::setOutput), and whether epoll watches it.
  int outputFd = -1;
  std::function<bool()> outputPending;
  std::function<void()> outputWritable;
  bool watchingOutput = false;
  UniqueFd epoll;
  // Set by quit(), which a handler thread may call.
  std::atomic<bool> quit{false};
};

}  // namespace vantle
