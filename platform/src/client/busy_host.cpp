// The reference to a registered name whose host could not take this client now (busy_host.h).
#include "client/busy_host.h"

namespace vantle {

status_t BusyHostReference::invoke(uint32_t /*code*/, const Parcel& /*request*/, Parcel* reply,
                                   uint32_t /*flags*/) {
  reply->clear();
  return kTryAgain;
}

status_t BusyHostReference::invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                   uint32_t flags, Timeout /*timeout*/) {
  return invoke(code, request, reply, flags);
}

bool isBusyHostReference(const sp<IBinder>& object) {
  return dynamic_cast<const BusyHostReference*>(object.get()) != nullptr;
}

}  // namespace vantle
