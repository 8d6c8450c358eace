// NameWatch: being told of names as they come and go, without polling. A watch is a
// connection of its own to the registry, which tells it of every registration and removal of
// the names its pattern matches; its descriptor becomes readable when something has come, so
// that it sits in a host's loop (poll, epoll) as well as in a plain client, and next() takes
// one event. It starts no thread and calls nothing back.
//
// It also carries notices of a host's end: a holder of an object looked up under a name asks
// watchEnd(name) and is told once, through the same next(), when that name stops being
// registered (its host removed it, exited or was killed, or a policy reload took it away), or
// cancels the notice with cancelEnd(). The contract:
//   - Events and notices are delivered only by next(), on the thread that calls it; a NameWatch
//     is used by one thread at a time.
//   - Each notice is delivered exactly once, unless cancelled first; after cancelEnd() returns,
//     it is never delivered.
//   - When the watch falls behind by more than the registry queues for it, events are missed:
//     next() then gives one kMissed event with their number, and every notice still waiting is
//     delivered with kEndUncertain (the name may or may not have gone: look it up again).
//   - When the registry goes (it stopped, or restarts), every notice still waiting is delivered
//     with kEndUncertain, and then next() fails with kDeadObject: the watch is over, and a new
//     one is made once a registry answers again.
#pragma once

#include <cstdint>
#include <memory>

#include "vantle/ref_counted.h"
#include "vantle/status.h"
#include "vantle/string16.h"
#include "vantle/timeouts.h"

namespace vantle {

class NameWatch : public RefCounted {
 public:
  enum class Change : uint8_t {
    kRegistered,    // the name was registered
    kRemoved,       // it is no longer registered: removed, its host gone, or dropped by a reload
    kMissed,        // missed: events that the watch fell too far behind to be told of
    kEnded,         // a notice of watchEnd: the name it was asked for is no longer registered
    kEndUncertain,  // a notice of watchEnd whose name may have gone unseen (see above)
  };
  struct Event {
    Change change = Change::kRegistered;
    String16 name;        // empty for kMissed
    uint32_t uid = 0;     // the host's, as the kernel reported it
    int32_t pid = 0;      // the host's
    uint64_t count = 0;   // for kMissed: how many
    uint64_t notice = 0;  // for kEnded and kEndUncertain: the number watchEnd gave
  };

  // Starts a watch of pattern: a whole name, or a prefix and one `*` at its end (`*` alone or
  // an empty pattern: every name). kOk with *out; kBadValue for a pattern that is not one;
  // kDeadObject when no trusted registry answers; kTimedOut when it did not in time.
  [[nodiscard]] static status_t start(const String16& pattern, Timeout timeout, sp<NameWatch>* out);

  // Readable when next() may have something; never read or written by the caller. One read
  // may bring several events, so take them with next() until kTimedOut before waiting on it.
  int fd() const;

  // The next event or notice, waiting up to wait for it (0: only what has come). kOk with
  // *out; kTimedOut when none came; kDeadObject once the registry has gone and every notice was
  // delivered.
  [[nodiscard]] status_t next(Event* out, Timeout wait = Timeout{0});

  // Asks to be told once when name stops being registered; *notice gets the notice's number
  // (never 0). A name not registered now is told at the next next(). kDeadObject when the
  // watch is over.
  [[nodiscard]] status_t watchEnd(const String16& name, uint64_t* notice);
  // Withdraws a notice not yet delivered: kOk; kNameNotFound when there is none of that number.
  [[nodiscard]] status_t cancelEnd(uint64_t notice);

  struct State;
  explicit NameWatch(std::unique_ptr<State> state);
  ~NameWatch() override;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantle
