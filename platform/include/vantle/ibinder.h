// IBinder: a counted reference to an object that may live in another process. invoke sends one
// call and waits for its reply, at most until the call's deadline (timeouts.h). The remote side
// (an object reached through a connection handed out by the registry) and the local side (an
// object a host publishes) both implement it.
#pragma once

#include <cstdint>

#include "vantle/parcel.h"
#include "vantle/ref_counted.h"
#include "vantle/status.h"
#include "vantle/timeouts.h"

namespace vantle {

// The call code that asks an object for its interface descriptor: "_NTF", first character high.
inline constexpr uint32_t kDescriptorQueryCode =
    (uint32_t{'_'} << 24) | (uint32_t{'N'} << 16) | (uint32_t{'T'} << 8) | uint32_t{'F'};
static_assert(kDescriptorQueryCode == 0x5F4E5446);
// The codes the host runtime answers itself, for every object, to uid 0 and the host's own uid
// (docs/wire-format.md): the object's counters of calls ("_STS") and the host's table of the
// channels that hold its objects ("_HLD"). A handler never sees them.
inline constexpr uint32_t kStatsQueryCode =
    (uint32_t{'_'} << 24) | (uint32_t{'S'} << 16) | (uint32_t{'T'} << 8) | uint32_t{'S'};
inline constexpr uint32_t kHoldersQueryCode =
    (uint32_t{'_'} << 24) | (uint32_t{'H'} << 16) | (uint32_t{'L'} << 8) | uint32_t{'D'};
static_assert(kStatsQueryCode == 0x5F535453 && kHoldersQueryCode == 0x5F484C44);
// The code that makes the channel it is sent on a monitor of the object's calls ("_MON"), and
// then takes the records of the calls answered since (docs/wire-format.md); answered like the two
// above.
inline constexpr uint32_t kMonitorQueryCode =
    (uint32_t{'_'} << 24) | (uint32_t{'M'} << 16) | (uint32_t{'O'} << 8) | uint32_t{'N'};
static_assert(kMonitorQueryCode == 0x5F4D4F4E);

class IBinder : public RefCounted {
 public:
  // Sends one call with the code and the request and fills *reply with what the object wrote.
  // Returns 0, a transport status (status.h), or the object's own status unchanged. A remote
  // object waits for the reply at most the call timeout of the service manager whose lookup
  // gave it (kDefaultTimeout unless ServiceManager::setCallTimeout chose another); past it the
  // call ends with kTimedOut and an empty reply, and the object's host is given up on
  // (timeouts.h).
  [[nodiscard]] virtual status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                        uint32_t flags = 0) = 0;
  // The same with a deadline of this call's own: the reply must come within timeout. An object
  // of this process runs its handler on the caller's thread and has no deadline to keep, which
  // is what this default does.
  [[nodiscard]] virtual status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                        uint32_t flags, Timeout /*timeout*/) {
    return invoke(code, request, reply, flags);
  }

 protected:
  IBinder() = default;
};

}  // namespace vantle
