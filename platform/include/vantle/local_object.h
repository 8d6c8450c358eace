// LocalObject: the side of an object that a host process implements. The transport hands each
// call to dispatch() with the caller's identity as the kernel reported it to the registry; the
// descriptor query goes to onDescriptorQuery, every other code to onInvoke.
#pragma once

#include <cstdint>
#include <utility>

#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/status.h"
#include "vantle/string16.h"

namespace vantle {

// Who made a call: the process that looked the object up, as the kernel reported it for the
// registry connection the lookup went through (SO_PEERCRED: the process that opened it, as it
// was when it connected). Every call on the connection the lookup made carries it: a process
// that hands that connection on (passes the descriptor, or forks) is still this caller, whoever
// sends the call. Check the uid before anything privileged; the pid only names a process for a
// log, and may be reused once it ends. CallerInfo is the caller; SO_PEERCRED asked on the
// channel itself is not: the registry made the socket pair, so both its ends show the
// registry's process.
struct CallerInfo {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

class LocalObject : public IBinder {
 public:
  const String16& descriptor() const { return descriptor_; }

  // A call from this very process; the caller is this process. The handler runs on the
  // caller's thread, so there is no deadline to keep: the invoke that takes a timeout is the same.
  using IBinder::invoke;
  [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                uint32_t flags = 0) override;

  // One call from a caller: the reply is emptied, then the code goes to its handler. Returns
  // the handler's status.
  [[nodiscard]] status_t dispatch(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags, const CallerInfo& caller);

 protected:
  explicit LocalObject(String16 descriptor) : descriptor_(std::move(descriptor)) {}

  // Every code but the descriptor query. The default answers kUnsupported with an empty reply.
  [[nodiscard]] virtual status_t onInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                                          uint32_t flags, const CallerInfo& caller);
  // The descriptor query. The default: an empty request gets the descriptor as one String16
  // item and kOk; any other request gets kBadValue and an empty reply.
  [[nodiscard]] virtual status_t onDescriptorQuery(const Parcel& request, Parcel* reply,
                                                   const CallerInfo& caller);

 private:
  String16 descriptor_;
};

}  // namespace vantle
