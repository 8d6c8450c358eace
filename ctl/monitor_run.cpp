// The monitor's run (monitor_run.h). The name watch is started before the names are listed or
// looked up, so that a host registering between the two is seen by one or the other. Each
// host's watch looks its name up on a registry connection of its own and lets it go once it has
// the object (the object keeps its channel), so that a run holds one registry connection for
// the name watch and one per lookup in progress, however many hosts it watches. The threads
// block SIGINT, SIGTERM and SIGUSR1; the main thread takes them through a descriptor polled
// beside the name watch's.
#include "monitor_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "ctl_run.h"
#include "output_form.h"
#include "stop_signals.h"
#include "vantle/ibinder.h"
#include "vantle/name_watch.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "wire/unique_fd.h"

namespace vantle::ctl {
namespace {

// The deadline of each monitor query: the host holds it kTapHoldTime when it has no record.
constexpr Timeout kMonitorQueryTimeout = kTapHoldTime + kHostQueryTimeout;
// How often a run that lost the registry tries to watch its names again, and how long a try
// (and a listing of the names after it, or after events missed) may take, so that SIGINT is
// never kept waiting for long.
constexpr std::chrono::milliseconds kRewatchEvery{1000};
constexpr Timeout kRewatchTimeout{1000};

// One watch of name's host: the lookup, then the monitor queries until one fails. Its state is
// told to the sink when it begins and when it ends; quietIfAbsent leaves out a lookup that
// finds nothing (a second look after a watch that ended, which told its end already). The
// status it ended with.
status_t watchHost(const String16& name, const MonitorFilter& filter, MonitorSink* sink,
                   bool quietIfAbsent) {
  const std::u16string text(name.view());
  sp<IBinder> object;
  status_t status = kDeadObject;
  if (sp<ServiceManager> manager = defaultServiceManager(); manager != nullptr) {
    manager->setTimeout(kRegistryTimeout);
    status = manager->lookup(name, &object);
  }
  if (status != kOk) {
    if (!(quietIfAbsent && status == kNameNotFound)) {
      sink->state(text, answerOf(status), status);
    }
    return status;
  }
  Parcel request;
  status = request.writeInt32(filter.bytes ? static_cast<int32_t>(kTapWantsBytes) : 0);
  for (bool attached = false; status == kOk;) {
    Parcel reply;
    status = object->invoke(kMonitorQueryCode, request, &reply, 0, kMonitorQueryTimeout);
    if (status != kOk) {
      break;
    }
    wire::TapBatch batch;
    if (!wire::decodeTapBatch(wire::Bytes(reply.data(), reply.dataSize()), &batch)) {
      sink->state(text, HostAnswer::kFailed, kBadValue);
      return kBadValue;
    }
    if (!attached) {
      attached = true;
      sink->state(text, HostAnswer::kAnswered, kOk);
    }
    sink->records(text, batch, filter);
  }
  sink->state(text, answerOf(status), status);
  return status;
}

// The names a run follows and the watches of their hosts, one thread each.
class Follower {
 public:
  Follower(const std::vector<String16>& asked, const MonitorFilter& filter, MonitorSink* sink)
      : filter_(filter), sink_(sink) {
    for (const String16& name : asked) {
      asked_.emplace(name.view());
    }
  }

  bool followsEvery() const { return asked_.empty(); }
  const std::set<std::u16string>& asked() const { return asked_; }

  // Watches name's host on a thread of its own, when name is one the run follows. A name whose
  // watch runs now is looked up again when that watch ends: the host registered now may be a
  // new one, taking over from one that is going.
  void follow(std::u16string_view name) {
    if (!followsEvery() && asked_.count(std::u16string(name)) == 0) {
      return;
    }
    const std::lock_guard<std::mutex> hold(mutex_);
    Followed& followed = names_[std::u16string(name)];
    followed.refused = false;
    if (followed.watching) {
      followed.again = true;
      return;
    }
    followed.watching = true;
    try {
      std::thread([this, name = String16(std::u16string(name))] { watchLoop(name); }).detach();
    } catch (const std::system_error&) {
      followed.watching = false;
      complain("cannot start a thread for " + fieldText(name));
    }
  }

 private:
  struct Followed {
    bool watching = false;  // a thread watches its host
    bool again = false;     // registered again while watched: look it up once more after
    bool refused = false;   // its last watch was refused
  };

  void watchLoop(const String16& name) {
    const std::u16string key(name.view());
    for (bool again = false;; again = true) {
      const status_t status = watchHost(name, filter_, sink_, again);
      const std::lock_guard<std::mutex> hold(mutex_);
      Followed& followed = names_[key];
      if (followed.again) {
        followed.again = false;
        continue;
      }
      followed.watching = false;
      followed.refused = status == kPermissionDenied;
      if (followed.refused && everyAskedRefused()) {
        ::kill(::getpid(), SIGUSR1);
      }
      return;
    }
  }

  // Whether nothing is left to see now or later: every name asked for was refused.
  bool everyAskedRefused() const {
    if (followsEvery()) {
      return false;
    }
    for (const std::u16string& name : asked_) {
      const auto it = names_.find(name);
      if (it == names_.end() || it->second.watching || !it->second.refused) {
        return false;
      }
    }
    return true;
  }

  const MonitorFilter filter_;
  MonitorSink* const sink_;
  std::set<std::u16string> asked_;
  std::mutex mutex_;
  std::map<std::u16string, Followed> names_;
};

// Follows every name the run wants that is registered now: those asked for, or those listed on
// a registry connection of its own within timeout. kOk, or the status of the listing.
status_t followRegistered(Follower* follower, Timeout timeout) {
  if (!follower->followsEvery()) {
    for (const std::u16string& name : follower->asked()) {
      follower->follow(name);
    }
    return kOk;
  }
  const sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    return kDeadObject;
  }
  manager->setTimeout(timeout);
  Vector<String16> listed;
  if (const status_t status = manager->listNames(&listed); status != kOk) {
    return status;
  }
  for (const String16& name : listed) {
    follower->follow(name.view());
  }
  return kOk;
}

// Takes what the name watch has told: a registration is followed; events missed mean the names
// are listed again. False once the watch is over (the registry went).
bool takeEvents(NameWatch* watch, Follower* follower) {
  NameWatch::Event event;
  for (;;) {
    const status_t status = watch->next(&event);
    if (status == kTimedOut) {
      return true;
    }
    if (status != kOk) {
      return false;
    }
    if (event.change == NameWatch::Change::kRegistered) {
      follower->follow(event.name.view());
    } else if (event.change == NameWatch::Change::kMissed &&
               followRegistered(follower, kRewatchTimeout) != kOk) {
      return false;
    }
  }
}

[[noreturn]] void endRun(MonitorSink* sink, int signal) {
  const bool written = sink->finish();
  // The watches are still in their queries: the run ends here, without waiting for them.
  std::_Exit(!written || signal == SIGUSR1 ? kStatusError : kStatusOk);
}

}  // namespace

int runMonitor(const std::vector<String16>& names, const MonitorFilter& filter,
               const OpenSink& openSink) {
  const UniqueFd signals = takeStopSignals(SIGUSR1);  // SIGUSR1: every NAME was refused
  if (!signals) {
    return kStatusError;
  }
  sp<NameWatch> watch;
  if (const status_t started = NameWatch::start(String16(), kRegistryTimeout, &watch);
      started != kOk) {
    complain(started == kTimedOut ? "the registry did not answer" : "cannot reach the registry");
    return kStatusNoRegistry;
  }
  // Never freed: the run ends in endRun, with the watches still using it.
  MonitorSink* const sink = openSink().release();
  if (sink == nullptr) {
    return kStatusError;
  }
  Follower follower(names, filter, sink);
  if (const int failed = registryFailure(followRegistered(&follower, kRegistryTimeout));
      failed != kStatusOk) {
    return failed;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point rewatchAt;
  for (;;) {
    signalfd_siginfo stop{};
    if (::read(signals.get(), &stop, sizeof stop) == static_cast<ssize_t>(sizeof stop)) {
      endRun(sink, static_cast<int>(stop.ssi_signo));
    }
    if (watch != nullptr && !takeEvents(watch.get(), &follower)) {
      watch = nullptr;
      rewatchAt = Clock::now() + kRewatchEvery;
      complain("lost the registry; new hosts are followed once it answers again");
    }
    if (watch == nullptr && Clock::now() >= rewatchAt) {
      if (NameWatch::start(String16(), kRewatchTimeout, &watch) == kOk &&
          followRegistered(&follower, kRewatchTimeout) == kOk) {
        complain("the registry answers again");
      } else {
        watch = nullptr;
        rewatchAt = Clock::now() + kRewatchEvery;
      }
    }
    pollfd waiters[2] = {{signals.get(), POLLIN, 0},
                         {watch != nullptr ? watch->fd() : -1, POLLIN, 0}};
    const int wait = watch != nullptr ? -1 : static_cast<int>(kRewatchEvery.count());
    if (::poll(waiters, 2, wait) < 0 && errno != EINTR) {
      complain("cannot wait for the registry");
      endRun(sink, SIGUSR1);
    }
  }
}

}  // namespace vantle::ctl
