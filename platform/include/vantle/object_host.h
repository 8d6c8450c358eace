// ObjectHost: serves local objects to other processes. It publishes each object under a name on
// a service manager connection, takes the connections that the registry hands it for every
// lookup (with the caller's uid, gid and pid), and answers the calls on them in one
// single-threaded event loop on non-blocking sockets.
//
// When the registry connection is lost (the registry ended, crashed or was restarted), run()
// by default goes on serving the channels clients already hold, since those go straight to the
// host, and connects again: first after 2 ms, then after twice as long each time, at most 1 s
// apart (an epoll timeout: the loop serves meanwhile, never spins). Once connected it registers
// every name it published again. A name the new registry refuses (another host took it
// meanwhile: kAlreadyExists; the policy no longer grants it or a cap is reached:
// kPermissionDenied) is reported once as a HostEvent (kNameRefused) and asked for again with
// the same growing wait, for good: when its holder goes or the policy grants it again, the host
// has it back within a second (kNameBack). Meanwhile its object still answers the references
// clients hold, and a lookup of the name from this process goes to the registry like any other.
// None of this ever waits for the registry inside the loop: connecting does not wait for room
// in the registry's queue (as under socket activation while no daemon accepts), and the adds
// are sent without waiting for their answers, which the loop takes as they come, so the
// channels are served and the stop descriptor is seen throughout. With
// setExitOnRegistryLoss(true) the loss ends run() with kDeadObject instead, as before.
//
// A handler that throws ends neither the loop nor the host: that one call is answered with
// kPermissionDenied and an empty reply, the exception is reported as a HostEvent, and the loop
// serves on. The library itself never prints; the program reports events as it sees fit.
//
// Threads. By default (setThreads(1)) every handler runs on run()'s thread, one call at a time,
// so a handler needs no lock, and a slow one holds up every other caller of the host. With
// setThreads(n), n > 1, run()'s thread still does all the serving (sockets, budgets, the
// registry link, reconnects, the events, setOutput) and answers the descriptor query itself, so
// that the query never waits for another call's handler; every other call runs on one of n
// handler threads:
//   - Calls on different channels (different clients, or one client's separate registry
//     connections) may run at the same time, to the same object or to different ones. The calls
//     of one channel run one at a time and are answered in the order they came: the channel is
//     not read while its call runs.
//   - So onInvoke must be safe to run on several threads at once, and beside onDescriptorQuery
//     (on run()'s thread), for everything they share; onDescriptorQuery must not wait, since it
//     holds up the loop.
//   - A handler that throws fails its own call only, as above; the event is reported on run()'s
//     thread. A handler that calls an object of its own process runs that object's handler
//     directly on its own thread (no other thread is needed, so it cannot wait on itself).
//   - The service manager given to the host belongs to run()'s thread: a handler that looks up
//     or calls other services makes its own (defaultServiceManager()), since a ServiceManager
//     and the references it gives are for one thread at a time.
//   - quit() may be called from a handler thread. run() returns once the handlers in progress
//     have returned; calls still waiting for a thread are not answered (their channels close).
//   - The threads take the calls waiting for them per caller uid in turn, one call of each uid
//     at a time, not in the order they came; a caller uid other than 0 and the host's own runs
//     at most n - 1 calls at once, so that one thread is left to the others.
//   - The budgets below count a call's request until its reply has gone, whichever thread runs
//     it. publish() and the setters are for run()'s thread, before or between runs.
//
// A caller uid other than 0 and the host's own makes the host hold at most
// kMaxChannelsPerCaller channels and kMaxBufferedPerCaller bytes of requests being read and
// replies not yet sent: past the first a new channel replaces that uid's oldest idle one (or is
// closed when none is idle), and a channel whose request or unsent reply would take its uid past
// the second is closed. run() raises the process's soft open-file
// limit to its hard limit, since every client holds a descriptor here.
//
// run() ends in one of three ways:
//   kOk         the stop descriptor became readable, or a handler called quit();
//   kDeadObject the registry connection is lost and setExitOnRegistryLoss(true) was asked: the
//               names are gone with it;
//   another negative errno when the loop itself failed (epoll).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vantle/local_object.h"
#include "vantle/ref_counted.h"
#include "vantle/service_manager.h"
#include "vantle/status.h"
#include "vantle/string16.h"

namespace vantle {

// What one caller uid other than 0 and the host's own may make a host hold: served channels,
// and bytes of requests being read and replies not yet sent.
inline constexpr size_t kMaxChannelsPerCaller = 64;
inline constexpr size_t kMaxBufferedPerCaller = size_t{16} * 1024 * 1024;

// What the host tells its program while it serves.
struct HostEvent {
  enum class Kind {
    kRegistryLost,  // the registry connection ended; the host is connecting again
    kRegistryBack,  // connected again; count: the names registered again
    // while connecting again, the endpoint is held by a process this host does not trust: what
    // says who ("the registry endpoint is held by uid U (pid P), which is not trusted"); once
    // until the registry is back
    kRegistryUntrusted,
    kNameRefused,  // name is not (or no longer) this host's: status is the registry's answer
    // the registry dropped name on a reload, as its policy no longer grants it (status): the
    // host asks for it again as for a refused name
    kNameDropped,
    kNameBack,       // name, refused before, is this host's again
    kHandlerFailed,  // a handler of name threw: what is the exception's text
  };
  Kind kind = Kind::kRegistryLost;
  String16 name;
  status_t status = kOk;
  std::string what;
  size_t count = 0;
};

class ObjectHost {
 public:
  explicit ObjectHost(sp<ServiceManager> serviceManager);
  ObjectHost(const ObjectHost&) = delete;
  ObjectHost& operator=(const ObjectHost&) = delete;
  // Closes every served channel; the registry connection closes with the service manager.
  ~ObjectHost();

  // Registers the object under the name and serves it from then on. Returns the registry's
  // status (kAlreadyExists, kBadValue, kPermissionDenied, kDeadObject, ...); on failure nothing
  // is kept.
  [[nodiscard]] status_t publish(const String16& name, const sp<LocalObject>& object);

  // Serves until stopFd (a descriptor the caller owns, for example a signalfd; -1 for none)
  // becomes readable or quit() is called, and, under setExitOnRegistryLoss(true), until the
  // registry connection is lost. See above.
  [[nodiscard]] status_t run(int stopFd);

  // Called from a handler (on any thread): run() returns kOk as soon as the handler returns,
  // and the reply of that call is not sent.
  void quit();

  // The threads that run handlers from the next run() on; 1, the default, runs every handler
  // on run()'s thread, 0 counts as 1. See "Threads" above. Call it before run(), not during.
  // Starts the threads now, all or none: kOk, or the negative errno of the failure (-EAGAIN
  // when the system makes no more threads), which leaves the host with 1.
  [[nodiscard]] status_t setThreads(size_t threads);

  // Whether the loss of the registry ends run() (true) or is outlived (false, the default).
  void setExitOnRegistryLoss(bool exit);
  // Called from run() for each event, on run()'s thread; none by default.
  void setEventHandler(std::function<void(const HostEvent&)> handler);
  // A descriptor the program writes to without waiting, such as its log: whenever pending()
  // is true before the loop waits, the loop also wakes when fd becomes writable and calls
  // writable(), both on run()'s thread. fd -1 for none (the default).
  void setOutput(int fd, std::function<bool()> pending, std::function<void()> writable);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace vantle
