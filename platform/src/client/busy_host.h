// BusyHostReference: what a lookup gives for a registered name whose host the registry could not
// hand this client a connection to now: the host has too many new clients it has not read yet
// (it is stopped, or slow), or descriptors could not be passed. The name exists, so the lookup
// gives this reference rather than none; every call on it fails at once with kTryAgain and an
// empty reply, and sends nothing. A later lookup of the name asks for a connection again.
#pragma once

#include <cstdint>

#include "vantle/ibinder.h"

namespace vantle {

class BusyHostReference : public IBinder {
 public:
  [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                uint32_t flags = 0) override;
  [[nodiscard]] status_t invoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags,
                                Timeout timeout) override;
};

// Whether the object is a BusyHostReference: a registered name that could not be reached now.
[[nodiscard]] bool isBusyHostReference(const sp<IBinder>& object);

}  // namespace vantle
