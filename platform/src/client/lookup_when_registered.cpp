// ServiceManager::lookupWhenRegistered (vantle/service_manager.h): the watch first, then the
// lookup, so that a name registered between the two is still seen; then a lookup again each time
// the watch tells of the name (or of events it missed), until the deadline.
#include "client/deadline.h"
#include "client/service_manager_state.h"
#include "vantle/name_watch.h"
#include "vantle/service_manager.h"

namespace vantle {

status_t ServiceManager::lookupWhenRegistered(const String16& name, Timeout timeout,
                                              sp<IBinder>* out) {
  *out = nullptr;
  Deadline deadline(timeout);
  // A name with a `*` in it is no pattern of itself: every name is watched then.
  const bool plain = name.view().find(u'*') == std::u16string_view::npos;
  sp<NameWatch> watch;
  // The watch is asked for under the registry's own deadline, so that a short wait is not cut
  // short by the connect.
  if (const status_t started =
          NameWatch::start(plain ? name : String16(), state_->registryTimeout, &watch);
      started != kOk) {
    return started == kBadValue ? lookup(name, out) : started;
  }
  for (;;) {
    const status_t found = lookup(name, out);
    if (found != kNameNotFound) {
      return found;
    }
    for (bool again = false; !again;) {
      if (deadline.passed()) {
        return kTimedOut;
      }
      NameWatch::Event event;
      const status_t status = watch->next(&event, deadline.left());
      if (status != kOk) {
        return status;
      }
      again = event.change == NameWatch::Change::kMissed ||
              (event.change == NameWatch::Change::kRegistered && event.name.view() == name.view());
    }
  }
}

}  // namespace vantle
