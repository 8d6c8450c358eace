// The calls on the host's served channels (served_channel.h): a claim that grants a handle, a
// call run on the loop's thread or handed to a handler thread, and its reply, sent from its
// Parcel through the channel's MessageWriter. What a handler throws fails that one call only.
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/served_channel.h"
#include "host/stats_reply.h"
#include "wire/byte_codec.h"
#include "wire/message_payloads.h"

namespace vantle {
namespace {

// A parcel buffer grown past this by a large call is given back once the call is over, so that
// an idle channel does not keep a megabyte.
constexpr size_t kKeptParcelCapacity = 64 * 1024;
// The status of a call whose handler threw.
constexpr status_t kHandlerFailedStatus = kPermissionDenied;

// The bytes of a parcel a monitor is given: kTapBytesLimit of them at most.
std::vector<uint8_t> tapCopy(const Parcel& parcel) {
  const size_t size = std::min(parcel.dataSize(), kTapBytesLimit);
  return std::vector<uint8_t>(parcel.data(), parcel.data() + size);
}

void emptyParcel(Parcel* parcel) {
  if (parcel->dataCapacity() > kKeptParcelCapacity) {
    *parcel = Parcel();
  } else {
    parcel->clear();
  }
}

}  // namespace

// A claim that is complete in channel.request: the handle is granted when the tag is its tag
// under the channel's key. No reply either way. False for any other claim: only the registry
// and this host know the key, so a client that shows a wrong tag is guessing, and the channel
// closes before it can guess again.
bool ServedChannels::takeClaim(ServedChannel& channel) {
  channel.haveHeader = false;
  const uint32_t handle = channel.header.handle;
  uint64_t tag = 0;
  const bool read =
      wire::decodeClaim(wire::Bytes(channel.request.data(), channel.request.dataSize()), &tag);
  channel.request.clear();
  if (!recharge(channel) || !read || !channel.hasKey || host.objects.count(handle) == 0 ||
      tag != handleTag(channel.key, handle)) {
    return false;
  }
  channel.granted.insert(handle);
  return true;
}

// Runs the call that is complete in channel.request and starts sending its reply.
bool ServedChannels::answer(uint64_t token, ServedChannel& channel) {
  if (channel.header.is(wire::Kind::kClaim)) {
    return takeClaim(channel);
  }
  channel.haveHeader = false;
  channel.reply.clear();
  status_t status = kPermissionDenied;
  const auto found = host.objects.find(channel.header.handle);
  channel.requestBytes = channel.request.dataSize();
  channel.handlerTime = std::chrono::nanoseconds(0);
  bool counted = false;
  if (found != host.objects.end() && channel.granted.count(channel.header.handle) != 0) {
    const uint32_t code = channel.header.code;
    if (code == kMonitorQueryCode) {
      return answerMonitor(token, channel);
    }
    if (code == kStatsQueryCode || code == kHoldersQueryCode) {
      status = answerQuery(channel);
    } else if (pool != nullptr && code != kDescriptorQueryCode) {
      // With handler threads every call but the descriptor query goes to one of them, so that
      // the query never waits for another call's handler.
      return startCall(token, channel, found->second);
    } else {
      const sp<LocalObject> object = found->second;
      const auto start = std::chrono::steady_clock::now();
      status = dispatchCaught(channel.header.handle, *object, channel);
      channel.handlerTime = std::chrono::steady_clock::now() - start;
      counted = true;
      if (!tapTokens.empty() && tapWantsBytes(channel.header.handle)) {
        channel.tappedRequest = tapCopy(channel.request);
      }
    }
  }
  emptyParcel(&channel.request);
  if (host.quit) {
    return true;  // the reply is not sent: the host is going away
  }
  return sendReply(token, channel, status, counted);
}

status_t ServedChannels::answerQuery(ServedChannel& channel) {
  if (channel.caller.uid != 0 && channel.caller.uid != ownUid) {
    return kPermissionDenied;
  }
  if (channel.request.dataSize() != 0) {
    return kBadValue;
  }
  if (channel.header.code == kStatsQueryCode) {
    const auto found = stats.find(channel.header.handle);
    return wire::encodeStats(found != stats.end() ? found->second : ObjectStats(), &channel.reply);
  }
  wire::HoldersReply holders;
  holders.channels = static_cast<uint32_t>(channels.size());
  for (const auto& [token, each] : channels) {
    wire::HolderRow row;
    row.uid = each->caller.uid;
    row.pid = each->caller.pid;
    row.sinceMillis = each->sinceMillis;
    row.calls = each->calls;
    row.errors = each->errors;
    // By handle, so that a row reads the same from one query to the next.
    const std::set<uint32_t> granted(each->granted.begin(), each->granted.end());
    for (const uint32_t handle : granted) {
      row.objects.emplace_back(host.nameOf(handle).view());
    }
    holders.rows.push_back(std::move(row));
  }
  return wire::encodeHolders(holders, &channel.reply);
}

void ServedChannels::countCall(uint32_t handle, uint32_t uid, status_t status, bool closed,
                               uint64_t requestBytes, uint64_t replyBytes,
                               std::chrono::nanoseconds time) {
  stats[handle].record(uid, status, closed, requestBytes, replyBytes, time);
}

// The monitor query (docs/wire-format.md): its request is one int32 item, the flags. The first
// makes the channel a monitor of the object it was sent to and is answered with an empty batch;
// each later one is answered with the records queued since, or held until a batch is due.
bool ServedChannels::answerMonitor(uint64_t token, ServedChannel& channel) {
  status_t status = kOk;
  uint32_t flags = 0;
  if (channel.caller.uid != 0 && channel.caller.uid != ownUid) {
    status = kPermissionDenied;
  } else if (channel.request.dataSize() != sizeof(uint32_t)) {
    status = kBadValue;
  } else {
    flags = codec::loadUint32(channel.request.data());
    if ((flags & ~kTapWantsBytes) != 0 ||
        (channel.tap && channel.tap->handle() != channel.header.handle)) {
      status = kBadValue;  // a channel monitors one object
    }
  }
  emptyParcel(&channel.request);
  if (host.quit) {
    return true;
  }
  if (status == kOk && !channel.tap) {
    channel.tap = std::make_unique<CallTap>(
        channel.header.handle, std::u16string(host.nameOf(channel.header.handle).view()),
        (flags & kTapWantsBytes) != 0);
    tapTokens.insert(token);
    status = channel.tap->take(&channel.reply);
  } else if (status == kOk && channel.tap->due(std::chrono::steady_clock::now())) {
    status = channel.tap->take(&channel.reply);
  } else if (status == kOk) {
    // Held also when records wait that are not yet due: a monitor that asks again as soon as
    // it has read would otherwise be sent a batch of a record or two per query.
    channel.held = true;
    channel.heldSince = std::chrono::steady_clock::now();
    heldTokens.insert(token);
    return setEvents(token, channel, 0);
  }
  return sendReply(token, channel, status, false);
}

bool ServedChannels::tapWantsBytes(uint32_t handle) const {
  for (const uint64_t token : tapTokens) {
    const CallTap& tap = *channels.at(token)->tap;
    if (tap.handle() == handle && tap.wantsBytes()) {
      return true;
    }
  }
  return false;
}

void ServedChannels::tapCall(uint32_t handle, const CallerInfo& caller, uint32_t code,
                             uint32_t flags, status_t status, bool closed, uint64_t requestBytes,
                             uint64_t replyBytes, std::chrono::nanoseconds time,
                             const std::vector<uint8_t>& request,
                             const std::vector<uint8_t>& reply) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  for (const uint64_t token : tapTokens) {
    CallTap& tap = *channels.at(token)->tap;
    if (tap.handle() != handle) {
      continue;
    }
    // A call whose request was taken before this tap asked for bytes began before the tap was
    // there: it is none of the tap's calls, rather than one that claims bytes it lacks.
    if (tap.wantsBytes() && request.empty() && requestBytes != 0) {
      continue;
    }
    CallRecord record;
    record.endNanos =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    record.handlerNanos = static_cast<uint64_t>(time.count());
    record.uid = caller.uid;
    record.pid = static_cast<int32_t>(caller.pid);
    record.code = code;
    record.flags = flags;
    record.status = status;
    record.closed = closed;
    record.requestSize = requestBytes;
    record.replySize = replyBytes;
    record.hasBytes = tap.wantsBytes();
    if (record.hasBytes) {
      record.request = request;
      record.reply = reply;
    }
    tap.push(std::move(record));
  }
}

void ServedChannels::releaseHeld() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = heldTokens.begin(); it != heldTokens.end();) {
    const uint64_t token = *it;
    const auto found = channels.find(token);
    ServedChannel& channel = *found->second;
    if (!channel.tap->due(now) && now - channel.heldSince < kTapHoldTime) {
      ++it;
      continue;
    }
    it = heldTokens.erase(it);
    channel.held = false;
    channel.reply.clear();
    const status_t status = channel.tap->take(&channel.reply);
    if (!sendReply(token, channel, status, false)) {
      drop(found);
    }
  }
}

std::optional<std::chrono::steady_clock::time_point> ServedChannels::heldDueAt() const {
  if (heldTokens.empty()) {
    return std::nullopt;
  }
  const auto now = std::chrono::steady_clock::now();
  auto first = std::chrono::steady_clock::time_point::max();
  for (const uint64_t token : heldTokens) {
    const ServedChannel& channel = *channels.at(token);
    if (channel.tap->due(now)) {
      return now;
    }
    // Its batch when its first record has waited, at the latest its hold's end.
    const auto dueAt = channel.tap->empty() ? channel.heldSince + kTapHoldTime
                                            : std::min(channel.heldSince + kTapHoldTime,
                                                       channel.tap->since() + kTapBatchWait);
    first = std::min(first, dueAt);
  }
  return first;
}

// Hands the call to a handler thread; the channel is not read meanwhile, and epoll watches it
// only for a hang-up. What the request holds stays counted against its caller until the reply
// has gone.
bool ServedChannels::startCall(uint64_t token, ServedChannel& channel,
                               const sp<LocalObject>& object) {
  PooledCall call;
  call.token = token;
  call.handle = channel.header.handle;
  call.code = channel.header.code;
  call.flags = channel.header.flags;
  call.caller = channel.caller;
  call.account = channel.account.account;
  call.object = object;
  call.requestBytes = channel.request.dataSize();
  call.keepRequest = !tapTokens.empty() && tapWantsBytes(call.handle);
  call.request = std::move(channel.request);
  channel.request = Parcel();
  channel.calling = true;
  pool->submit(std::move(call));
  return setEvents(token, channel, 0);
}

void ServedChannels::finishCalls() {
  for (PooledCall& call : pool->takeDone()) {
    const auto found = channels.find(call.token);
    if (found == channels.end() || !found->second->calling) {
      // The client went meanwhile: a deadline missed, most often.
      countCall(call.handle, call.caller.uid, call.status, true, call.requestBytes, 0,
                call.handlerTime);
      if (!tapTokens.empty()) {
        tapCall(call.handle, call.caller, call.code, call.flags, call.status, true,
                call.requestBytes, 0, call.handlerTime,
                call.keepRequest ? tapCopy(call.request) : std::vector<uint8_t>(), {});
      }
      continue;
    }
    ServedChannel& channel = *found->second;
    channel.calling = false;
    channel.reply = std::move(call.reply);
    status_t status = call.status;
    if (call.threw) {
      channel.reply.clear();
      status = kHandlerFailedStatus;
      reportFailure(call.handle, std::move(call.what));
    }
    if (host.quit) {
      continue;  // the reply is not sent: the host is going away
    }
    channel.requestBytes = call.requestBytes;
    channel.handlerTime = call.handlerTime;
    if (call.keepRequest) {
      channel.tappedRequest = tapCopy(call.request);
    }
    if (!sendReply(call.token, channel, status, true)) {
      drop(found);
      continue;
    }
    // Requests read ahead while it was in progress wait in its buffer: its next turn.
    nextRound.push_back(call.token);
  }
}

void ServedChannels::dropCalling() {
  for (auto it = channels.begin(); it != channels.end();) {
    auto next = std::next(it);
    if (it->second->calling) {
      drop(it);
    }
    it = next;
  }
}

// Starts sending the reply of the call just answered, once it is checked, and counts the call
// (counted: a call of the object's own, not the runtime's query or a refusal). A reply that
// finds its client gone counts as a call whose caller closed first.
bool ServedChannels::sendReply(uint64_t token, ServedChannel& channel, status_t status,
                               bool counted) {
  // A reply that may not cross goes empty, with the reason as its status.
  const status_t fits = wire::checkParcelPayload(channel.reply.dataSize());
  if (fits != kOk) {
    channel.reply.clear();
    status = fits;
  }
  const uint64_t replyBytes = channel.reply.dataSize();
  // The reply's bytes are copied before they go: the writer empties the parcel once it is sent.
  const bool tapping = counted && !tapTokens.empty();
  std::vector<uint8_t> tappedReply;
  if (tapping && tapWantsBytes(channel.header.handle)) {
    tappedReply = tapCopy(channel.reply);
  }
  channel.writer.queueBorrowed(
      wire::invokeReplyHeader(channel.header.handle, status, channel.reply.dataSize()),
      channel.reply.data());
  channel.writing = true;
  const bool sent = flush(token, channel);
  if (counted) {
    ++channel.calls;
    channel.errors += !sent || status != kOk ? 1 : 0;
    countCall(channel.header.handle, channel.caller.uid, status, !sent, channel.requestBytes,
              replyBytes, channel.handlerTime);
    if (tapping) {
      tapCall(channel.header.handle, channel.caller, channel.header.code, channel.header.flags,
              status, !sent, channel.requestBytes, replyBytes, channel.handlerTime,
              channel.tappedRequest, tappedReply);
      channel.tappedRequest.clear();
    }
  }
  return sent;
}

// The handler's answer; what it throws fails that one call only.
status_t ServedChannels::dispatchCaught(uint32_t handle, LocalObject& object,
                                        ServedChannel& channel) {
  std::string what;
  try {
    return object.dispatch(channel.header.code, channel.request, &channel.reply,
                           channel.header.flags, channel.caller);
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
    what = "an exception of unknown type";
  }
  channel.reply.clear();
  reportFailure(handle, std::move(what));
  return kHandlerFailedStatus;
}

void ServedChannels::reportFailure(uint32_t handle, std::string what) {
  HostEvent event;
  event.kind = HostEvent::Kind::kHandlerFailed;
  event.name = host.nameOf(handle);
  event.what = std::move(what);
  host.report(event);
}

// Sends what is left of the reply; false when the client is gone.
bool ServedChannels::flush(uint64_t token, ServedChannel& channel) {
  if (channel.writer.flush(channel.socket.get()) != kOk) {
    return false;
  }
  if (channel.writer.queuedBytes() > 0) {
    return recharge(channel) && setEvents(token, channel, EPOLLOUT);
  }
  channel.writing = false;
  emptyParcel(&channel.reply);
  return recharge(channel) && setEvents(token, channel, EPOLLIN);
}

}  // namespace vantle
