// LocalObject's dispatch and its default answers.
#include "vantle/local_object.h"

#include <unistd.h>

namespace vantle {

status_t LocalObject::invoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags) {
  Parcel scratch;
  // The effective ids, as the kernel reports a peer's.
  CallerInfo self;
  self.uid = static_cast<uint32_t>(::geteuid());
  self.gid = static_cast<uint32_t>(::getegid());
  self.pid = static_cast<int32_t>(::getpid());
  return dispatch(code, request, reply != nullptr ? reply : &scratch, flags, self);
}

status_t LocalObject::dispatch(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags,
                               const CallerInfo& caller) {
  reply->clear();
  if (code == kDescriptorQueryCode) {
    return onDescriptorQuery(request, reply, caller);
  }
  return onInvoke(code, request, reply, flags, caller);
}

status_t LocalObject::onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t, const CallerInfo&) {
  return kUnsupported;
}

status_t LocalObject::onDescriptorQuery(const Parcel& request, Parcel* reply, const CallerInfo&) {
  if (request.dataSize() != 0) {
    return kBadValue;
  }
  return reply->writeString16(descriptor_);
}

}  // namespace vantle
