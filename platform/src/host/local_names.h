// The names this process's hosts hold in the registry, with their objects, for the whole
// process: a lookup of one of them from this process (through any service manager) gets the
// object itself, whose invoke calls its handler directly. A handler of a single-threaded host
// that called its own host through a channel would wait on itself for good.
#pragma once

#include "vantle/local_object.h"
#include "vantle/ref_counted.h"
#include "vantle/string16.h"

namespace vantle {

// The name is now registered for the object by this process.
void addLocalName(const String16& name, const sp<LocalObject>& object);
// The name is no longer this process's (withdrawn, or refused after a registry restart).
void removeLocalName(const String16& name);
// The object this process registered under the name, else null.
sp<LocalObject> findLocalName(const String16& name);

}  // namespace vantle
