// The watch (docs/wire-format.md): a peer that asks is answered with a status-reply, and from
// then on takes a watch-event for each registration, removal, drop by a reload, refusal and host
// lost of a name its pattern matches. Open to every peer: the same facts are in the owners
// listing and in /proc. A watcher that does not read never holds up the loop nor is dropped for
// it: its events wait in its queue up to kMaxWatchQueuedBytes, past which they are only counted,
// and once its queue is empty again it is told how many it missed in one event.
#include <string>

#include "registry_limits.h"
#include "registry_loop.h"
#include "registry_server.h"
#include "vantle/parcel.h"
#include "vantle/unicode.h"

namespace vantle::registry {
namespace {

// A pattern as the policy writes them: a whole name, or a prefix and one `*` at its end (`*`
// alone is every name). Empty is every name too.
[[nodiscard]] bool readPattern(std::u16string_view pattern, std::u16string* text, bool* prefix) {
  if (pattern.empty()) {
    text->clear();
    *prefix = true;
    return true;
  }
  const bool isPrefix = pattern.back() == u'*';
  const std::u16string_view body = isPrefix ? pattern.substr(0, pattern.size() - 1) : pattern;
  if (body.find(u'*') != std::u16string_view::npos) {
    return false;
  }
  // A prefix is part of a name; a whole name is one the registry takes.
  if (!body.empty() && !wire::isValidName(body)) {
    return false;
  }
  if (!isPrefix && body.empty()) {
    return false;
  }
  *text = std::u16string(body);
  *prefix = isPrefix;
  return true;
}

bool matches(const Peer& watcher, std::u16string_view name) {
  if (watcher.watchPrefix) {
    return name.substr(0, watcher.watchPattern.size()) == watcher.watchPattern;
  }
  return name == watcher.watchPattern;
}

}  // namespace

void RegistryServer::handleWatch(Peer& peer, const wire::Header& header, const uint8_t* payload) {
  String16 pattern;
  bool read = header.length == 0 || wire::decodeName(wire::Bytes(payload, header.length), &pattern);
  read = read && pattern.size() <= wire::kMaxWatchPatternUnits &&
         readPattern(pattern.view(), &peer.watchPattern, &peer.watchPrefix);
  if (header.length == 0) {
    logVerb("watch");
  } else {
    log("watch", pattern.view());
  }
  // A second watch on one connection changes its pattern; it is still one watcher.
  if (read && !peer.watching) {
    peer.watching = true;
    watchers_.push_back(peer.id);
  }
  queue(peer,
        wire::header(wire::Kind::kStatusReply, wire::kRegistryHandle,
                     wire::statusCode(read ? kOk : kBadValue)),
        nullptr);
}

void RegistryServer::tellWatchers(wire::WatchEventKind kind, std::u16string_view name, uint32_t uid,
                                  int32_t pid, uint32_t ruleLine) {
  if (watchers_.empty()) {
    return;
  }
  wire::WatchEventPayload event;
  event.kind = kind;
  event.uid = uid;
  event.pid = pid;
  event.timeMs = wallClockMs();
  event.name = std::u16string(name);
  event.ruleLine = ruleLine;
  if (ruleLine != 0) {
    event.ruleFile = utf8ToUtf16(served_.readFrom.substr(0, wire::kMaxPolicyPathBytes));
  }
  const Parcel payload = wire::encodeWatchEvent(event);
  const wire::Header header = wire::header(wire::Kind::kWatchEvent, wire::kRegistryHandle, 0, 0,
                                           static_cast<uint32_t>(payload.dataSize()));
  // The list is not changed while it is walked: a watcher closed on the way (its socket broke)
  // stays in it, closed, until the round ends.
  for (const ConnectionId id : watchers_) {
    Peer* watcher = find(id);
    if (watcher == nullptr || watcher->closed || !matches(*watcher, name)) {
      continue;
    }
    // Behind missed events, or without room: counted, so that the order of what it does get
    // stays true and the count comes where the gap is.
    if (watcher->watchLost > 0 ||
        watcher->out.queuedBytes() + wire::kHeaderSize + payload.dataSize() >
            kMaxWatchQueuedBytes) {
      ++watcher->watchLost;
      continue;
    }
    queue(*watcher, header, payload.data());
    flush(*watcher);
    updateInterest(*watcher);
  }
}

void RegistryServer::tellLost(Peer& watcher) {
  wire::WatchEventPayload event;
  event.kind = wire::WatchEventKind::kLost;
  event.timeMs = wallClockMs();
  event.count = watcher.watchLost;
  watcher.watchLost = 0;
  const Parcel payload = wire::encodeWatchEvent(event);
  queue(watcher,
        wire::header(wire::Kind::kWatchEvent, wire::kRegistryHandle, 0, 0,
                     static_cast<uint32_t>(payload.dataSize())),
        payload.data());
}

}  // namespace vantle::registry
