// The client side of the registry (the service manager): list the registered names and look one
// up. Every operation is one synchronous round trip on the connection that defaultServiceManager
// opened, bounded by a deadline (timeouts.h); the client starts no thread and reads no file,
// variable or setting. The first lookup of an object on a host connects this process to that
// host; every later lookup of an object on the same host reaches it through that connection,
// which stays open for as long as the service manager lives.
#pragma once

#include <cstdint>
#include <memory>

#include "vantle/ibinder.h"
#include "vantle/ref_counted.h"
#include "vantle/status.h"
#include "vantle/string16.h"
#include "vantle/timeouts.h"
#include "vantle/vector.h"

namespace vantle {

class ServiceManager : public RefCounted {
 public:
  // The deadline of each request to the registry (listNames, lookup, addService,
  // removeService): the whole answer must have come within timeout. kDefaultTimeout until set.
  // A request that misses it fails with kTimedOut, and so does every later one: the registry
  // is given up on and its connection closed (timeouts.h).
  void setTimeout(Timeout timeout);
  // The deadline of each call on the objects that later lookups give, unless the call sets one
  // of its own (IBinder::invoke with a timeout). kDefaultTimeout until set. A host that misses
  // it is given up on for as long as this service manager lives: every later call on any
  // object of it, those of later lookups included, fails at once with kTimedOut.
  void setCallTimeout(Timeout timeout);

  // Every registered name, sorted by code units, into *out: kOk; kDeadObject when the
  // registry cannot be asked (gone, refused the connection, died while answering or broke the
  // protocol); kTimedOut when it did not answer in time. *out then holds the names of the parts
  // that had arrived.
  [[nodiscard]] status_t listNames(Vector<String16>* out);
  // The same, for callers that need not tell an empty registry from a lost one: empty then.
  Vector<String16> listNames();
  // The object registered under the name into *out: kOk; kNameNotFound when no object is
  // registered under it (*out null); kDeadObject when the registry cannot be asked; kTimedOut
  // when it did not answer in time; another negative status when the registry could not hand
  // out a connection to the host (the -errno of a failed socketpair) or its answer gave none that
  // works (kBadValue). A name whose host cannot take this client now (too many new clients it
  // has not read yet, a stopped host say) is registered all the same: kOk, with an object whose
  // every call fails at once with kTryAgain and sends nothing; looking the name up again asks
  // for a connection again. Never waits for the name to appear. The object of a host given up on is
  // given all the same, and its calls fail at once with kTimedOut. Releasing the object does not
  // close the connection to its host: the service manager keeps it for the next lookup of an
  // object there. A name that an ObjectHost of this very process registered gives its
  // LocalObject, whose invoke calls the handler directly on the caller's thread (so that a
  // handler may call its own host's objects, itself included), without asking the registry.
  [[nodiscard]] status_t lookup(const String16& name, sp<IBinder>* out);
  // The same, null for every failure.
  sp<IBinder> lookup(const String16& name);
  // A lookup that waits for the name to be registered, up to timeout, without polling: it
  // watches the name (vantle/name_watch.h) and looks it up once it is there. kOk with *out;
  // kTimedOut with *out null when the name was not registered within timeout; another status
  // as lookup gives it, or kDeadObject when the registry went while it waited.
  [[nodiscard]] status_t lookupWhenRegistered(const String16& name, Timeout timeout,
                                              sp<IBinder>* out);

  // Host side: registers the name for the object that this process serves under the handle
  // (not 0). Returns the registry's status: kOk, kAlreadyExists when another host holds the
  // name, kLookalikeName when the name reads as one another uid holds or is granted (its
  // confusable skeleton is the same), kBadValue for an invalid name, kPermissionDenied past the
  // per-user cap, kDeadObject when the registry is gone, kTimedOut when it did not answer in
  // time.
  [[nodiscard]] status_t addService(const String16& name, uint32_t handle);
  // Host side: withdraws a name this connection registered. The registry's status.
  [[nodiscard]] status_t removeService(const String16& name);

  // The library's own state of one registry connection; only the library knows its type, so
  // only the library (defaultServiceManager) makes a service manager, and only the library
  // reaches the state (through ServiceManagerAccess, which it alone defines).
  struct State;
  explicit ServiceManager(std::unique_ptr<State> state);
  ~ServiceManager() override;

 private:
  friend struct ServiceManagerAccess;

  // Releasing the last sp<> closes the registry connection, and the registry then withdraws
  // every name registered through it.
  std::unique_ptr<State> state_;
};

// Connects to the registry of this network namespace. Null when no registry answers, or when the
// registry's process belongs to a uid that is neither 0 nor this process's effective uid.
sp<ServiceManager> defaultServiceManager();

}  // namespace vantle
