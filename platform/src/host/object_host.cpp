// The host's event loop. One epoll set watches the registry connection, the stop descriptor and
// every served channel (served_channel.h); each wake-up hands what it reports to the channels,
// or takes the registry's messages in the order they came: new clients for the channels, the
// answers and the names dropped for the registry link. Before each wait
// the registry link (host_registry_link.h) is asked about a registry that went away: while it is
// away the loop keeps serving its channels and waits no longer than the next attempt to connect.
#include "vantle/object_host.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "client/service_manager_state.h"
#include "host/call_pool.h"
#include "host/host_registry_link.h"
#include "host/host_state.h"
#include "host/local_names.h"
#include "host/served_channel.h"
#include "process/process_start.h"

namespace vantle {
namespace {

constexpr int kMaxEvents = 64;

}  // namespace

struct ObjectHost::Loop : HostState {
  ServedChannels served{*this};
  HostRegistryLink link{*this};
  uint32_t nextHandle = 1;  // 0 is the registry's
  // The handler threads, from setThreads(n), n > 1, on.
  std::unique_ptr<CallPool> pool;
  // Wakes the loop when a held monitor query is due: made when first needed.
  UniqueFd tapTimer;
  bool tapTimerFailed = false;
  std::chrono::steady_clock::time_point tapTimerAt{};  // what it is set for; {}: nothing

  [[nodiscard]] status_t startWatching(int stopFd) {
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
      return -errno;
    }
    registryEvents = EPOLLIN;
    if (!registry.closed() && !watch(kRegistryToken, registry.fd(), EPOLLIN, EPOLL_CTL_ADD)) {
      return -errno;
    }
    if (stopFd >= 0 && !watch(kStopToken, stopFd, EPOLLIN, EPOLL_CTL_ADD)) {
      return -errno;
    }
    if (pool != nullptr && !watch(kWakeToken, pool->wakeFd(), EPOLLIN, EPOLL_CTL_ADD)) {
      return -errno;
    }
    if (tapTimer && !watch(kTapTimerToken, tapTimer.get(), EPOLLIN, EPOLL_CTL_ADD)) {
      return -errno;
    }
    for (auto& [token, channel] : served.channels) {
      if (!watch(token, channel->socket.get(), channel->events, EPOLL_CTL_ADD)) {
        return -errno;
      }
    }
    return kOk;
  }

  // Watches the registry connection for room while adds wait to be sent, and only then.
  void tendRegistryWrites() {
    if (registry.closed()) {
      return;
    }
    const uint32_t wanted = registry.hasQueued() ? EPOLLIN | EPOLLOUT : EPOLLIN;
    if (wanted != registryEvents && watch(kRegistryToken, registry.fd(), wanted, EPOLL_CTL_MOD)) {
      registryEvents = wanted;
    }
  }

  // The wait for the next held monitor query (-1 when none is held, 0 when one is due now).
  // The timer is set only when that time changes, once or twice a batch, and not before every
  // wait: a wait with a timeout arms a kernel timer each time, which a busy host with a reading
  // monitor would pay on every call. Without a timer the wait is the time left, in ms.
  int tendTapTimer() {
    using Clock = std::chrono::steady_clock;
    const std::optional<Clock::time_point> due = served.heldDueAt();
    if (!due) {
      return -1;  // a timer still set only wakes the loop once, for nothing
    }
    const Clock::time_point now = Clock::now();
    if (*due <= now) {
      return 0;
    }
    if (!tapTimer && !tapTimerFailed) {
      tapTimer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
      tapTimerFailed = !tapTimer || !watch(kTapTimerToken, tapTimer.get(), EPOLLIN, EPOLL_CTL_ADD);
    }
    if (tapTimerFailed) {
      return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
    }
    if (*due != tapTimerAt) {
      // steady_clock is CLOCK_MONOTONIC.
      const auto since =
          std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch());
      itimerspec at{};
      at.it_value.tv_sec = static_cast<time_t>(since.count() / 1000000000);
      at.it_value.tv_nsec = static_cast<long>(since.count() % 1000000000);
      if (::timerfd_settime(tapTimer.get(), TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
        return 1;  // try again in a moment
      }
      tapTimerAt = *due;
    }
    return -1;
  }

  void tapTimerFired() {
    uint64_t expiries = 0;
    const ssize_t got = ::read(tapTimer.get(), &expiries, sizeof expiries);
    static_cast<void>(got);  // the expiry count says nothing the loop needs
    tapTimerAt = {};
  }

  // Watches the program's output for room while it has something waiting, and only then.
  void tendOutput() {
    const bool wanted = outputFd >= 0 && outputPending();
    if (wanted != watchingOutput &&
        watch(kOutputToken, outputFd, EPOLLOUT, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL)) {
      watchingOutput = wanted;
    }
  }

  // The registry's messages, in the order they came: each new client on a channel of its own,
  // the rest for the link.
  void takeRegistryMessages() {
    RegistryMessage message;
    while (registry.take(&message)) {
      if (message.header.is(wire::Kind::kNewClient)) {
        served.acceptNewClient(std::move(message));
      } else {
        link.take(message);
      }
    }
  }

  [[nodiscard]] status_t run(int stopFd) {
    if (registry.closed() && link.exitOnRegistryLoss) {
      return kDeadObject;
    }
    const status_t started = startWatching(stopFd);
    if (started != kOk) {
      return started;
    }
    epoll_event events[kMaxEvents];
    for (;;) {
      // A registry request made meanwhile may have closed the registry connection (its socket is
      // then out of the epoll set) or passed on messages that arrived before its reply.
      takeRegistryMessages();
      if (!link.tendRegistry()) {
        return kDeadObject;
      }
      if (quit) {
        return kOk;
      }
      tendOutput();
      tendRegistryWrites();
      served.releaseHeld();
      // Channels with work left from the last round are served without waiting, and a held
      // monitor query is answered when it is due.
      const int linkWait = link.waitTimeout();
      const int heldWait = tendTapTimer();
      const int wait = heldWait < 0   ? linkWait
                       : linkWait < 0 ? heldWait
                                      : std::min(linkWait, heldWait);
      const int n = ::epoll_wait(epoll.get(), events, kMaxEvents, served.hasWorkLeft() ? 0 : wait);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return -errno;
      }
      served.serveRound();
      for (int i = 0; i < n && !quit; ++i) {
        const uint64_t token = events[i].data.u64;
        if (token == kStopToken) {
          return kOk;
        }
        if (token == kOutputToken) {
          outputWritable();
          continue;
        }
        if (token == kWakeToken) {
          served.finishCalls();
          continue;
        }
        if (token == kTapTimerToken) {
          tapTimerFired();  // the top of the loop answers what is due
          continue;
        }
        if (token == kRegistryToken) {
          // A failure closes the connection; the top of the loop sees it.
          if ((events[i].events & EPOLLOUT) != 0) {
            static_cast<void>(registry.flushQueued());
          }
          if ((events[i].events & ~EPOLLOUT) != 0) {
            static_cast<void>(registry.receiveAvailable());
            takeRegistryMessages();
          }
          continue;
        }
        served.serveChannel(token, events[i].events);
      }
    }
  }
};

ObjectHost::ObjectHost(sp<ServiceManager> serviceManager) : loop_(std::make_unique<Loop>()) {
  loop_->registry.attach(ServiceManagerAccess::state(*serviceManager).registry.get());
  loop_->serviceManager = std::move(serviceManager);
}

ObjectHost::~ObjectHost() {
  for (const auto& [handle, name] : loop_->names) {
    removeLocalName(name);
  }
}

status_t ObjectHost::publish(const String16& name, const sp<LocalObject>& object) {
  if (object == nullptr) {
    return kBadValue;
  }
  const uint32_t handle = loop_->nextHandle++;
  loop_->objects.emplace(handle, object);
  const status_t status = loop_->serviceManager->addService(name, handle);
  if (status != kOk) {
    loop_->objects.erase(handle);
    return status;
  }
  loop_->names.emplace(handle, name);
  addLocalName(name, object);
  return status;
}

status_t ObjectHost::run(int stopFd) {
  // Every client holds a descriptor here; a host that cannot raise the limit serves with what
  // it has.
  static_cast<void>(raiseOpenFileLimit());
  loop_->quit = false;
  loop_->served.pool = loop_->pool.get();
  const status_t status = loop_->run(stopFd);
  loop_->epoll.reset();
  loop_->watchingOutput = false;
  if (loop_->pool != nullptr) {
    // The handlers in progress return first; calls that never started are not answered.
    loop_->pool->cancel();
    loop_->served.pool = nullptr;
    loop_->served.dropCalling();
  }
  return status;
}

void ObjectHost::quit() {
  loop_->quit = true;
  // From a handler thread the loop may be waiting: it comes round to see the flag.
  if (loop_->pool != nullptr) {
    loop_->pool->wake();
  }
}

status_t ObjectHost::setThreads(size_t threads) {
  loop_->pool.reset();
  if (threads <= 1) {
    return kOk;
  }
  return CallPool::start(threads, ::geteuid(), &loop_->pool);
}

void ObjectHost::setExitOnRegistryLoss(bool exit) { loop_->link.exitOnRegistryLoss = exit; }

void ObjectHost::setEventHandler(std::function<void(const HostEvent&)> handler) {
  loop_->onEvent = std::move(handler);
}

void ObjectHost::setOutput(int fd, std::function<bool()> pending, std::function<void()> writable) {
  loop_->outputFd = fd;
  loop_->outputPending = std::move(pending);
  loop_->outputWritable = std::move(writable);
}

}  // namespace vantle
