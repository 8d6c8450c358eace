// The calls on the host's served channels (served_channel.h): a claim that grants a handle, a
// call run on the loop's thread or handed to a handler thread, and its reply, sent from its
// Parcel through the channel's MessageWriter. What a handler throws fails that one call only.
#include <sys/epoll.h>

#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "host/served_channel.h"
#include "wire/message_payloads.h"

namespace vantle {
namespace {

// A parcel buffer grown past this by a large call is given back once the call is over, so that
// an idle channel does not keep a megabyte.
constexpr size_t kKeptParcelCapacity = 64 * 1024;
// The status of a call whose handler threw.
constexpr status_t kHandlerFailedStatus = kPermissionDenied;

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
  if (found != host.objects.end() && channel.granted.count(channel.header.handle) != 0) {
    // With handler threads every call but the descriptor query goes to one of them, so that
    // the query never waits for another call's handler.
    if (pool != nullptr && channel.header.code != kDescriptorQueryCode) {
      return startCall(token, channel, found->second);
    }
    const sp<LocalObject> object = found->second;
    status = dispatchCaught(channel.header.handle, *object, channel);
  }
  emptyParcel(&channel.request);
  if (host.quit) {
    return true;  // the reply is not sent: the host is going away
  }
  return sendReply(token, channel, status);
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
      continue;  // the client went meanwhile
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
    if (!sendReply(call.token, channel, status)) {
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

// Starts sending the reply of the call just answered, once it is checked.
bool ServedChannels::sendReply(uint64_t token, ServedChannel& channel, status_t status) {
  // A reply that may not cross goes empty, with the reason as its status.
  const status_t fits = wire::checkParcelPayload(channel.reply.dataSize());
  if (fits != kOk) {
    channel.reply.clear();
    status = fits;
  }
  channel.writer.queueBorrowed(
      wire::invokeReplyHeader(channel.header.handle, status, channel.reply.dataSize()),
      channel.reply.data());
  channel.writing = true;
  return flush(token, channel);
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
