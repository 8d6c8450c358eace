// IBinder: a counted reference to an object that may live in another process. invoke sends one
// call and waits for its reply. The remote side (an object reached through a connection handed
// out by the registry) and the local side (an object a host publishes) both implement it.
#pragma once

#include <cstdint>

#include "vantle/parcel.h"
#include "vantle/ref_counted.h"
#include "vantle/status.h"

namespace vantle {

// The call code that asks an object for its interface descriptor: "_NTF", first character high.
inline constexpr uint32_t kDescriptorQueryCode =
    (uint32_t{'_'} << 24) | (uint32_t{'N'} << 16) | (uint32_t{'T'} << 8) | uint32_t{'F'};
static_assert(kDescriptorQueryCode == 0x5F4E5446);

class IBinder : public RefCounted {
 public:
  // Sends one call with the code and the request and fills *reply with what the object wrote.
  // Returns 0, a transport status (status.h), or the object's own status unchanged.
  virtual status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t flags = 0) = 0;

 protected:
  IBinder() = default;
};

}  // namespace vantle
