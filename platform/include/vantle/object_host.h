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
  status_t publish(const String16& name, const sp<LocalObject>& object);

  // Serves until stopFd (a descriptor the caller owns, for example a signalfd; -1 for none)
  // becomes readable or quit() is called, and, under setExitOnRegistryLoss(true), until the
  // registry connection is lost. See above.
  status_t run(int stopFd);

  // Called from a handler: run() returns kOk as soon as the handler returns, and the reply of
  // that call is not sent.
  void quit();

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
