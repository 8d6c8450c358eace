// The client side of the registry (the service manager): list the registered names and look one
// up. Every operation is one synchronous round trip on the connection that defaultServiceManager
// opened; the client starts no thread and reads no file, variable or setting.
#pragma once

#include "vantle/ibinder.h"
#include "vantle/ref_counted.h"
#include "vantle/status.h"
#include "vantle/string16.h"
#include "vantle/vector.h"

namespace vantle {

class ServiceManager : public RefCounted {
 public:
  // Every registered name, sorted by code units; empty when the registry cannot be asked.
  Vector<String16> listNames();
  // The object registered under the name, else null. Never waits for the name to appear.
  sp<IBinder> lookup(const String16& name);

  // (Host-side operations and the internals are added by the transport.)
};

// Connects to the registry of this network namespace. Null when no registry answers, or when the
// registry's process belongs to a uid that is neither 0 nor this process's effective uid.
sp<ServiceManager> defaultServiceManager();

}  // namespace vantle
