// Peer: the registry's record of one process connected to it, a client, a host or both. It holds
// the peer's credentials as the kernel reported them and the account they are charged under, its
// framing (requests in, answers and new-client messages out), the state of a listing in parts,
// the channels the registry made between it and hosts, and its charges to the registry's budgets,
// which it gives back all at once when it closes.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "budget/uid_ledger.h"
#include "budget/uid_owners.h"
#include "registry_limits.h"
#include "registry_table.h"
#include "wire/handle_tag.h"
#include "wire/message_reader.h"
#include "wire/message_writer.h"
#include "wire/unique_fd.h"

namespace vantle::registry {

// A channel the registry made between a client and a host: its number and the key of its
// handle tags, which only the host and the registry know.
struct HeldChannel {
  uint32_t channel = 0;
  TagKey key;
};

// A lookup-reply whose descriptor the kernel would not pass tells the caller to ask again; a
// new-client goes on without one, which its host skips.
void refuseLookupReply(wire::Header* header);

// What one peer holds of the registry's per-account budgets (registry_budgets.h).
struct PeerCharges {
  LedgerCharge connection;
  // Descriptors queued or passed to it that it may not have read yet (charged only when it is not
  // privileged); 0 again once its queue and its socket's send queue are empty.
  LedgerCharge unreadFds;
  // The bytes of a request not yet whole at the end of its buffer.
  LedgerCharge partialBytes;
};

struct Peer {
  ConnectionId id = 0;
  UniqueFd socket;
  ucred credentials{};
  UidAccount account;  // its uid's, as attributed when it connected
  MessageReader in{wire::End::kRegistry, kReadChunk, false};
  MessageWriter out{refuseLookupReply};
  // A listing in parts: its next part starts after listCursor (or at the first name), or for
  // the rules at the rule rulesCursor.
  enum class Listing : uint8_t { kNames, kOwners, kRules };
  bool listing = false;
  Listing listingOf = Listing::kNames;
  size_t rulesCursor = 0;
  bool listFromStart = false;
  std::u16string listCursor;
  uint32_t events = 0;  // the epoll interest registered
  // Closed: off the loop, its names and charges gone. It stays in memory until the round ends,
  // so that a handler that closed it (or the peer it serves) goes on safely: nothing more is
  // read from it or queued to it.
  bool closed = false;
  // As a client: the channel it holds to each host it has reached, by the host's peer id.
  std::unordered_map<ConnectionId, HeldChannel> channels;
  // As a host: whether some client holds a channel to it (so that its close clears them).
  bool reached = false;
  // Its turn ended with whole requests left; it is served again in the next round.
  bool leftOver = false;
  PeerCharges charges;
  // As a watcher: it takes an event for each change to a name its pattern matches (all when
  // empty; a prefix when watchPrefix), and counts those its full queue had no room for.
  bool watching = false;
  bool watchPrefix = false;
  std::u16string watchPattern;
  uint64_t watchLost = 0;
  size_t unreadReplies = 0;  // of charges.unreadFds, the ends of channels it asked for as a client
  // As a host: of those, the new clients of each unprivileged caller account, so that no one
  // user can fill the host's share (kMaxHostFdsPerCaller); made with the first of them.
  std::unique_ptr<UidLedger> newClients;

  bool privileged() const { return account.privileged; }
  size_t unreadFds() const { return charges.unreadFds.amount(); }

  // Its requests wait while a listing goes on or its answers are not read.
  bool blocked() const {
    return listing || out.queuedBytes() >= kOutHighWater || out.queuedFds() >= kOutFdHighWater;
  }
  // Past the caps the peer is not reading, and is dropped.
  bool overQueued() const {
    return out.queuedBytes() > kMaxOutBytes || out.queuedFds() > kMaxOutFds;
  }
};

}  // namespace vantle::registry
