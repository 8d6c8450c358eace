// ObjectHost: serves local objects to other processes. It publishes each object under a name on
// a service manager connection, takes the connections that the registry hands it for every
// lookup (with the caller's uid, gid and pid), and answers the calls on them in one
// single-threaded event loop on non-blocking sockets.
//
// A caller uid other than 0 and the host's own makes the host hold at most 64 channels and
// 16 MiB of requests being read and replies not yet sent: past 64 a new channel replaces that
// uid's oldest idle one (or is closed when none is idle), and a channel whose request or unsent
// reply would take its uid past 16 MiB is closed. run() raises the process's soft open-file
// limit to its hard limit, since every client holds a descriptor here.
//
// run() ends in one of three ways:
//   kOk         the stop descriptor became readable, or a handler called quit();
//   kDeadObject the registry connection is lost (the registry died or was restarted): the
//               names are gone with it, so a host program should report it and exit;
//   another negative errno when the loop itself failed (epoll).
#pragma once

#include <cstdint>
#include <memory>

#include "vantle/local_object.h"
#include "vantle/ref_counted.h"
#include "vantle/service_manager.h"
#include "vantle/status.h"
#include "vantle/string16.h"

namespace vantle {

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
  // becomes readable, quit() is called, or the registry connection is lost. See above.
  status_t run(int stopFd);

  // Called from a handler: run() returns kOk as soon as the handler returns, and the reply of
  // that call is not sent.
  void quit();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace vantle
