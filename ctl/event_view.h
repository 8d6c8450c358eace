// The view of `registryctl watch [PATTERN]` over the registry's events: one line per event as
// it comes, or one JSON object per line. The command ships once the registry takes the watch
// request; the fields and keys are fixed here.
//
// text:  TIME EVENT NAME uid=UID pid=PID [rule=FILE:LINE] (TIME in RFC 3339 with milliseconds),
//        and for events lost to a full queue "TIME lost count=N";
// JSON:  {"time", "event", "name", "uid", "pid"} with "rule" for a refusal and "count" for
//        "lost"; events: registered, removed, dropped, refused, host-lost, lost.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "output_form.h"

namespace vantle::ctl {

enum class EventKind {
  kRegistered,
  kRemoved,   // by its host, or with its host's connection
  kDropped,   // by a policy reload that no longer grants it
  kRefused,   // an add the registry refused
  kHostLost,  // the host's connection ended without its names being removed first
  kLost,      // events the watcher's queue had no room for
};

struct WatchEvent {
  WallClock::time_point time;
  EventKind kind = EventKind::kRegistered;
  std::u16string name;  // none for kLost
  uid_t uid = 0;
  pid_t pid = 0;
  std::string rule;   // for kRefused: the policy line that decided (FILE:LINE), or empty
  uint64_t lost = 0;  // for kLost
};

// The word of the event in both forms: "registered", ..., "lost".
const char* eventWord(EventKind kind);

std::string eventLine(const WatchEvent& event);
Json eventJson(const WatchEvent& event);

}  // namespace vantle::ctl
