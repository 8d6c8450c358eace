// RegistryWatch: a connection to the registry that watches names (docs/wire-format.md, watch):
// after start() it takes an event for each registration, removal, drop by a reload, refusal and
// host lost of the names its pattern matches, in the order the registry saw them. Its socket is
// pollable (fd()); take() reads what has come without waiting, next() waits for one event up to
// a timeout. A reader that falls behind misses events, and is told how many in one kLost event.
#pragma once

#include <memory>

#include "client/registry_client.h"
#include "vantle/status.h"
#include "vantle/string16.h"
#include "vantle/timeouts.h"
#include "wire/message_payloads.h"

namespace vantle {

class RegistryWatch {
 public:
  // Connects to the trusted registry and asks to watch pattern (empty: every name; a whole
  // name; or a prefix and `*`), waiting up to timeout for the registry's yes. kOk; kBadValue
  // for a pattern the registry does not take; the connect's status otherwise.
  [[nodiscard]] static status_t start(const String16& pattern, Timeout timeout,
                                      std::unique_ptr<RegistryWatch>* out);

  // Readable when an event may have come (or the registry went); take() then says which.
  int fd() const { return client_.connection().fd(); }
  // One event that has come, without waiting: kOk with *got set when there was one. kDeadObject
  // once the registry is gone, kBadValue when it broke the protocol; the watch is then over.
  [[nodiscard]] status_t take(wire::WatchEventPayload* event, bool* got);
  // The next event, waiting up to wait for it: kOk, kTimedOut (the watch goes on), or as take().
  [[nodiscard]] status_t next(wire::WatchEventPayload* event, Timeout wait);

 private:
  explicit RegistryWatch(UniqueFd socket) : client_(std::move(socket)) {}

  mutable RegistryClient client_;
};

}  // namespace vantle
