// The registry's answers to list, lookup, add and remove, as each peer's reader hands the
// requests over (docs/wire-format.md has the messages and their statuses). A lookup makes a
// channel between the caller and the host on the caller's first lookup of that host, and names
// the channel it holds on later ones; the caps on descriptors that would be passed unread are
// in registry_unread.cpp, the policy that grants names in registry_policy.h. An answer is queued
// to the peer's writer; a listing's next part only once the previous one has left the queue
// (registry_server.cpp pumps it).
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "change_log.h"
#include "registry_limits.h"
#include "registry_loop.h"
#include "registry_server.h"
#include "vantle/parcel.h"
#include "wire/descriptor_closer.h"
#include "wire/message_payloads.h"

namespace vantle::registry {
namespace {

// Reads the name of a lookup, add or remove.
[[nodiscard]] status_t readName(const wire::Header& header, const uint8_t* payload,
                                String16* name) {
  return wire::decodeName(wire::Bytes(payload, header.length), name) ? kOk : kBadValue;
}

}  // namespace

void RegistryServer::handle(Peer& peer, const wire::Header& header, const uint8_t* payload) {
  // The reader took only the kinds the registry accepts: list, lookup, add and remove, and the
  // administrator's requests.
  if (header.is(wire::Kind::kList)) {
    handleList(peer);
  } else if (header.is(wire::Kind::kLookup)) {
    handleLookup(peer, header, payload);
  } else if (header.is(wire::Kind::kOwners)) {
    handleOwners(peer, header, payload);
  } else if (header.is(wire::Kind::kRules)) {
    handleRules(peer);
  } else if (header.is(wire::Kind::kExplain)) {
    handleExplain(peer, header, payload);
  } else if (header.is(wire::Kind::kUsage)) {
    handleUsage(peer);
  } else if (header.is(wire::Kind::kWatch)) {
    handleWatch(peer, header, payload);
  } else {
    handleChange(peer, header, payload);
  }
}

void RegistryServer::handleList(Peer& peer) {
  log("list", {});
  peer.listing = true;
  peer.listingOf = Peer::Listing::kNames;
  peer.listFromStart = true;
  peer.listCursor.clear();
  queueListPart(peer);
}

void RegistryServer::queueListPart(Peer& peer) {
  if (peer.listingOf == Peer::Listing::kOwners) {
    queueOwnersPart(peer);
    return;
  }
  if (peer.listingOf == Peer::Listing::kRules) {
    queueRulesPart(peer);
    return;
  }
  // The names first, then the count before them.
  std::vector<std::u16string> names;
  size_t size = wire::kListPartCountSize;
  const bool more =
      table_.list(peer.listFromStart, peer.listCursor, [&](const std::u16string& name) {
        const size_t item = wire::listedNameSize(name.size());
        if (item > wire::kMaxListPartPayload - size) {
          return false;
        }
        size += item;
        names.push_back(name);
        return true;
      });
  peer.listFromStart = false;
  peer.listing = more;
  if (!more) {
    peer.listCursor = std::u16string();
  } else if (!names.empty()) {
    peer.listCursor = names.back();
  }
  const Parcel part = wire::encodeListPart(names);
  queue(peer,
        wire::header(wire::Kind::kListPart, wire::kRegistryHandle, 0,
                     more ? wire::kListPartMore : 0, static_cast<uint32_t>(part.dataSize())),
        part.data());
}

void RegistryServer::handleLookup(Peer& peer, const wire::Header& header, const uint8_t* payload) {
  String16 name;
  const status_t read = readName(header, payload, &name);
  logChange("lookup", name.view(), peer.credentials, kOk);
  const NameOwner* owner = read == kOk ? table_.lookup(name.view()) : nullptr;
  const uint32_t handle = owner != nullptr ? owner->handle : 0;
  Peer* host = owner != nullptr ? find(owner->connection) : nullptr;
  // A host that has gone but whose hang-up the loop has not seen yet (it came after this round's
  // events were taken) must not be handed out: it goes now, with its names, and the name is not
  // found. Without this, a caller that already holds a channel to it would get a tag. The
  // caller may itself be that host: closed, it takes no answer.
  if (host != nullptr && !isOpen(*host)) {
    close(*host);
    host = nullptr;
  }
  wire::Header reply = wire::header(wire::Kind::kLookupReply);
  if (read != kOk || host == nullptr) {
    reply.code = wire::statusCode(read != kOk ? kBadValue : kNameNotFound);
    queue(peer, reply, nullptr);
    return;
  }
  // A caller that holds a channel to this host already reaches the object through it, with the
  // handle's tag under the channel's key as the proof the host checks: the host needs to hear
  // nothing from the registry for it.
  const auto known = peer.channels.find(host->id);
  if ((header.flags & wire::kLookupNewChannel) == 0 && known != peer.channels.end()) {
    const auto found =
        wire::encodeLookupFound({known->second.channel, handleTag(known->second.key, handle)});
    reply.handle = handle;
    reply.flags = wire::kLookupSharedChannel;
    reply.length = found.size;
    queue(peer, reply, found.data());
    return;
  }
  UniqueFd clientEnd;
  HeldChannel held;
  const status_t status = grant(peer, *host, handle, &clientEnd, &held);
  reply.handle = status == kOk ? handle : 0;
  reply.code = wire::statusCode(status);
  // Without a key the channel still serves this one object; it is only never shared.
  const auto found = wire::encodeLookupFound({held.channel, handleTag(held.key, handle)});
  if (status == kOk && held.channel != wire::kNoChannel) {
    host->reached = true;
    peer.channels[host->id] = held;
    reply.length = found.size;
  }
  queue(peer, reply, found.data(), std::move(clientEnd));
}

status_t RegistryServer::grant(Peer& caller, Peer& host, uint32_t handle, UniqueFd* callerEnd,
                               HeldChannel* held) {
  // A host and its caller of one account pass it two descriptors.
  const bool oneAccount =
      !host.privileged() && !caller.privileged() && host.account.account == caller.account.account;
  if (host.out.queuedFds() >= kMaxHostFds || !mayPass(host, /*asHost=*/true, 1) ||
      !mayPass(caller, /*asHost=*/false, oneAccount ? 2 : 1)) {
    return kTryAgain;
  }
  if (!caller.privileged()) {
    if (!host.newClients) {
      host.newClients = std::make_unique<UidLedger>(
          UidLedger::Caps{kMaxHostFdsPerCaller, kMaxHostFds, kMaxHostFds});
    }
    if (!host.newClients->fits(caller.account.account, false, 1)) {
      return kTryAgain;
    }
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return -errno;
  }
  UniqueFd hostEnd(ends[0]);
  UniqueFd clientEnd(ends[1]);
  // A channel carries calls and replies, never descriptors: both ends refuse them before
  // either is handed out.
  static_cast<void>(refuseDescriptors(hostEnd.get()));
  static_cast<void>(refuseDescriptors(clientEnd.get()));

  const bool keyed = makeTagKey(&held->key);
  if (keyed) {
    held->channel = nextChannel_++;
    if (nextChannel_ == wire::kNoChannel) {
      nextChannel_ = 1;
    }
  }

  // The caller as the kernel reported it, then the key.
  const auto newClient = wire::encodeNewClient(
      {caller.credentials.uid, caller.credentials.gid, caller.credentials.pid, keyed, held->key});
  const size_t refusedBefore = host.out.refusedFds();
  queue(host, wire::header(wire::Kind::kNewClient, handle, 0, 0, newClient.size), newClient.data(),
        std::move(hostEnd));
  flush(host);
  updateInterest(host);
  // A host whose socket broke just now is dropped, and the caller's end would lead nowhere.
  if (host.closed) {
    return kNameNotFound;
  }
  // Nor does it when the host's end could not be passed: the caller may ask again.
  if (host.out.refusedFds() != refusedBefore) {
    return kTryAgain;
  }
  countUnread(host, /*asHost=*/true);
  if (!caller.privileged()) {
    static_cast<void>(host.newClients->charge(caller.account.account, false, 1));
  }
  countUnread(caller, /*asHost=*/false);  // the caller's end goes in the lookup-reply
  *callerEnd = std::move(clientEnd);
  return kOk;
}

void RegistryServer::handleChange(Peer& peer, const wire::Header& header, const uint8_t* payload) {
  const bool adding = header.is(wire::Kind::kAdd);
  String16 name;
  status_t status = readName(header, payload, &name);
  if (status == kOk && adding) {
    // A holder that has gone but whose hang-up the loop has not seen yet gives the name up now
    // (and its log line comes first): a name is free the moment its host's connection closes.
    const NameOwner* owner = table_.lookup(name.view());
    Peer* holder = owner != nullptr ? find(owner->connection) : nullptr;
    if (holder != nullptr && holder != &peer && !isOpen(*holder)) {
      close(*holder);
    }
  }
  LookalikeOf clash;
  std::string rule;                    // the policy line that decided a refusal, when one did
  const PolicyRule* denied = nullptr;  // the rule of a refusal by the rules (its line for watchers)
  if (status == kOk) {
    if (adding) {
      // Handle 0 is the registry itself; an object needs another.
      status = header.handle == wire::kRegistryHandle
                   ? kBadValue
                   : ownership_.check(peer.credentials.uid, name.view());
      if (status == kPermissionDenied) {
        denied = ownership_.rules().decidingRule(peer.credentials.uid, name.view());
        rule = denied != nullptr ? ownership_.rules().whereRead(*denied) : std::string();
      }
      if (status == kOk) {
        const NameOwner owner{peer.id, header.handle, peer.credentials.uid, peer.credentials.pid,
                              wallClockMs()};
        // Nor may it read as a name another uid holds, or one the policy grants another uid.
        const std::u16string skeleton = lookalikeSkeleton(name.view());
        status =
            lookalikeGrants_.clash(peer.credentials.uid, name.view(), skeleton, &clash)
                ? kLookalikeName
                : table_.add(name.view(), owner, peer.account, skeletonDigest(skeleton), &clash);
      }
      if (status == kLookalikeName && clash.granted) {
        rule = ownership_.decidingLine(clash.uids.empty() ? 0 : clash.uids.front(), clash.name);
      }
    } else {
      status = table_.remove(name.view(), peer.id);
    }
  }
  const std::string detail = status == kLookalikeName ? lookalikeText(clash) : std::string();
  if (adding && status != kOk) {
    logRefusal(peer, name.view(),
               changeLogLine("add", name.view(), peer.credentials, status, detail) +
                   (rule.empty() ? "" : " (policy " + rule + ")"));
  } else {
    logChange(adding ? "add" : "remove", name.view(), peer.credentials, status, detail);
  }
  if (wire::isValidName(name.view())) {
    const int32_t pid = peer.credentials.pid;
    if (status == kOk) {
      tellWatchers(adding ? wire::WatchEventKind::kRegistered : wire::WatchEventKind::kRemoved,
                   name.view(), peer.credentials.uid, pid);
    } else if (adding) {
      // A refusal by the rules names the line that decided; any other (taken, over a budget,
      // a lookalike) names none.
      tellWatchers(wire::WatchEventKind::kRefused, name.view(), peer.credentials.uid, pid,
                   denied != nullptr ? static_cast<uint32_t>(denied->line) : 0);
    }
  }
  queue(peer, wire::header(wire::Kind::kStatusReply, header.handle, wire::statusCode(status)),
        nullptr);
}

// The kernel passes no more descriptors while too many that this daemon sent wait unread at
// their receivers (its cap on descriptors in flight, which privilege lifts). The message then
// goes without its own rather than the peer being lost: a lookup-reply tells the caller kTryAgain
// instead, and a new-client reaches its host without one, which the host skips.
void refuseLookupReply(wire::Header* header) {
  if (header->is(wire::Kind::kLookupReply)) {
    header->code = wire::statusCode(kTryAgain);
    header->handle = 0;
  }
}

}  // namespace vantle::registry
