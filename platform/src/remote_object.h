// RemoteObject: the client's reference to an object in another process, reached through the
// connected socket that a lookup handed out. One call at a time, synchronous: the request goes
// out in one sendmsg and the reply is read straight into the caller's reply parcel.
#pragma once

#include <cstdint>

#include "unique_fd.h"
#include "vantle/ibinder.h"

namespace vantle {

class RemoteObject : public IBinder {
 public:
  RemoteObject(UniqueFd socket, uint32_t handle);

  // kTooBig for a request over kMaxParcelSize (nothing is sent); kDeadObject once the host is
  // gone, for this call and every later one; kBadValue when the host's reply breaks the limits
  // (the connection is then closed). Otherwise the host's status, with the reply it wrote.
  status_t invoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags = 0) override;

 private:
  // Reads one invoke-reply into *reply: kOk with the host's status in *hostStatus, kDeadObject
  // when the connection ended, kBadValue when the reply broke the limits.
  status_t receiveReply(Parcel* reply, status_t* hostStatus);

  UniqueFd socket_;  // closed when the object is dead
  uint32_t handle_;
};

}  // namespace vantle
