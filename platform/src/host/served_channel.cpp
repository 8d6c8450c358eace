// The host's served channels. A served channel is the host's end of a channel to one client,
// which carries invoke and claim messages in and invoke-reply messages out
// (docs/wire-format.md; message_payloads.h decodes them).
//
// Each served channel has its own small read-ahead buffer (a MessageReader, which checks each
// header); a request's payload is read straight into its Parcel, whose buffer grows with the
// bytes that arrive (never with the length a header announces), and a reply leaves from its Parcel
// through the channel's MessageWriter. While a reply is only partly sent the channel is not read
// (one call at a time per channel), and a client that breaks the format loses its channel and
// nothing else.
//
// A channel serves the handles the registry granted on it: the one in the new-client message
// that brought the channel, and every handle whose tag the client has shown in a claim
// (handle_tag.h: only the registry and this host know the channel's key, so only a client
// that looked the handle up can have its tag). An invoke for any other handle gets
// kPermissionDenied and an empty reply; a claim with a wrong tag closes the channel.
//
// No caller uid other than 0 and the host's own can make the host hold much on its behalf: at
// most kMaxChannelsPerCaller served channels (a new one beyond them replaces that uid's oldest
// idle channel, or is closed when none is idle) and kMaxBufferedPerCaller bytes of requests being
// read and replies not yet sent (the channel whose request or reply would pass it is closed). So
// one user's flood costs that user's own channels, never the others' calls.
#include "host/served_channel.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "wire/message_payloads.h"
#include "wire/socket_io.h"

namespace vantle {
namespace {

// Room for the first read of a request's payload past the read-ahead; each later read may take
// as much again as has arrived.
constexpr size_t kFirstRequestRoom = 4096;
// A parcel buffer grown past this by a large call is given back once the call is over, so that
// an idle channel does not keep a megabyte.
constexpr size_t kKeptParcelCapacity = 64 * 1024;
// The status of a call whose handler threw.
constexpr status_t kHandlerFailedStatus = kPermissionDenied;
// One channel's turn, and one caller uid's share of a round: small enough that a flood on many
// channels of one uid holds another uid's call up by one round of a few dozen messages, large
// enough that a busy channel's replies go out in batches.
constexpr size_t kMessagesPerTurn = 4;
constexpr size_t kBytesPerTurn = size_t{256} * 1024;
constexpr size_t kMessagesPerUidRound = 8;

void emptyParcel(Parcel* parcel) {
  if (parcel->dataCapacity() > kKeptParcelCapacity) {
    *parcel = Parcel();
  } else {
    parcel->clear();
  }
}

}  // namespace

// Counts what the channel holds now against its caller's budget: the buffer of a request
// being read, the parcel of a reply not yet sent. False when that takes the caller over it.
bool ServedChannels::recharge(ServedChannel& channel) {
  if (!budgeted(channel.caller.uid)) {
    return true;
  }
  const size_t now = (channel.haveHeader ? channel.request.dataCapacity() : 0) +
                     (channel.writing ? channel.reply.dataCapacity() : 0);
  CallerBudget& budget = budgets[channel.caller.uid];
  budget.buffered = budget.buffered - channel.charged + now;
  const bool grew = now > channel.charged;
  channel.charged = now;
  return !grew || budget.buffered <= kMaxBufferedPerCaller;
}

// Closes a served channel and takes it off its caller's budget.
void ServedChannels::drop(std::map<uint64_t, std::unique_ptr<ServedChannel>>::iterator it) {
  ServedChannel& channel = *it->second;
  if (auto found = budgets.find(channel.caller.uid); found != budgets.end()) {
    found->second.buffered -= channel.charged;
    found->second.channels.erase(it->first);
    if (found->second.channels.empty()) {
      budgets.erase(found);
    }
  }
  channels.erase(it);
}

// Makes room for one more channel of uid: at its cap, its oldest idle channel goes. False
// when every one of them is busy, and the new channel is refused.
bool ServedChannels::makeRoom(uint32_t uid) {
  auto found = budgets.find(uid);
  if (!budgeted(uid) || found == budgets.end() ||
      found->second.channels.size() < kMaxChannelsPerCaller) {
    return true;
  }
  for (uint64_t token : found->second.channels) {
    auto it = channels.find(token);
    if (it != channels.end() && !it->second->haveHeader && !it->second->writing &&
        !it->second->calling) {
      drop(it);
      return true;
    }
  }
  return false;
}

bool ServedChannels::setEvents(uint64_t token, ServedChannel& channel, uint32_t events) {
  if (channel.events == events) {
    return true;
  }
  channel.events = events;
  return host.watch(token, channel.socket.get(), events, EPOLL_CTL_MOD);
}

void ServedChannels::acceptNewClients(RegistryConnection* registry) {
  RegistryMessage message;
  while (registry->takeNewClient(&message)) {
    // A grant whose descriptor never arrived (this process was out of them) has no channel.
    if (!message.fd) {
      continue;
    }
    // A handle this host never published, or a socket it cannot use: the descriptor closes.
    if (host.objects.count(message.header.handle) == 0) {
      continue;
    }
    if (setNonBlocking(message.fd.get()) != kOk) {
      continue;
    }
    // The reader took only the sizes a new-client may have.
    wire::NewClient client;
    if (!wire::decodeNewClient(message.payload, &client)) {
      continue;
    }
    auto channel = std::make_unique<ServedChannel>();
    channel->socket = std::move(message.fd);
    // The caller may send nothing but bytes; the registry made the socket so, and this says it
    // again for a registry that did not.
    static_cast<void>(refuseDescriptors(channel->socket.get()));
    channel->reader.setSender({client.uid, !budgeted(client.uid)});
    channel->granted.insert(message.header.handle);
    channel->caller.uid = client.uid;
    channel->caller.gid = client.gid;
    channel->caller.pid = client.pid;
    channel->key = client.key;
    channel->hasKey = client.hasKey;
    channel->events = EPOLLIN;
    if (!makeRoom(channel->caller.uid)) {
      continue;
    }
    const uint64_t token = nextToken++;
    if (!host.watch(token, channel->socket.get(), EPOLLIN, EPOLL_CTL_ADD)) {
      continue;
    }
    if (budgeted(channel->caller.uid)) {
      budgets[channel->caller.uid].channels.insert(token);
    }
    channels.emplace(token, std::move(channel));
  }
}

// The messages the uid has had answered in this round.
size_t* ServedChannels::shareOf(uint32_t uid) {
  for (auto& [each, count] : uidShares) {
    if (each == uid) {
      return &count;
    }
  }
  uidShares.emplace_back(uid, 0);
  return &uidShares.back().second;
}

// Reads and answers what the client has sent on the channel, until it has nothing more, a
// reply waits to be sent or its turn is over (*more set: it is served again next round). False
// when the channel must be dropped.
bool ServedChannels::readChannel(uint64_t token, ServedChannel& channel, bool* more) {
  bool drained = false;
  size_t answered = 0;
  size_t received = 0;
  size_t* share = shareOf(channel.caller.uid);
  while (!channel.writing && !channel.calling && !host.quit) {
    if (answered >= kMessagesPerTurn || received >= kBytesPerTurn ||
        *share >= kMessagesPerUidRound) {
      *more = true;
      return true;
    }
    if (!channel.haveHeader) {
      bool ready = false;
      if (channel.reader.nextHeader(&channel.header, &ready) != kOk) {
        return false;
      }
      if (ready) {
        startRequest(channel);
        if (!recharge(channel)) {
          return false;
        }
        continue;
      }
      if (drained) {
        return true;
      }
      MessageReader::Received got;
      if (channel.reader.receive(channel.socket.get(), MSG_DONTWAIT, &got) != kOk) {
        return false;
      }
      if (got.bytes == 0) {
        return true;
      }
      received += got.bytes;
      drained = got.drained;
      continue;
    }
    if (channel.requestHave == channel.header.length) {
      if (!answer(token, channel)) {
        return false;
      }
      ++answered;
      ++*share;
      continue;
    }
    if (drained) {
      return true;
    }
    // The buffer grows with the bytes that arrive, at most doubling ahead of them: a header
    // alone does not make the host hold the megabyte it announces.
    std::vector<uint8_t>& bytes = channel.request.mutableBytes();
    const size_t want = std::min(size_t{channel.header.length} - channel.requestHave,
                                 std::max(kFirstRequestRoom, channel.requestHave));
    bytes.resize(channel.requestHave + want);
    if (!recharge(channel)) {
      return false;
    }
    size_t got = 0;
    if (channel.reader.receiveInto(channel.socket.get(), bytes.data() + channel.requestHave, want,
                                   MSG_DONTWAIT, &got) != kOk) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    channel.requestHave += got;
    received += got;
    drained = got < want;
  }
  return true;
}

// Starts the request whose header the reader just took, with the payload bytes read ahead.
void ServedChannels::startRequest(ServedChannel& channel) {
  channel.haveHeader = true;
  std::vector<uint8_t>& bytes = channel.request.mutableBytes();
  bytes.resize(std::min(channel.reader.buffered(), size_t{channel.header.length}));
  channel.requestHave = channel.reader.takeBuffered(bytes.data(), bytes.size());
}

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
  recharge(channel);
  if (!read || !channel.hasKey || host.objects.count(handle) == 0 ||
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
  recharge(channel);
  return setEvents(token, channel, EPOLLIN);
}

void ServedChannels::serveChannel(uint64_t token, uint32_t events) {
  const auto found = channels.find(token);
  if (found == channels.end()) {
    return;  // dropped earlier in this round
  }
  ServedChannel& channel = *found->second;
  if (channel.calling) {
    // Only a hang-up is watched meanwhile: the client is gone, and so is the call's answer.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
      drop(found);
    }
    return;
  }
  if (channel.round == round) {
    return;  // had its turn in this round, and asked for the next one if it has more
  }
  if (*shareOf(channel.caller.uid) >= kMessagesPerUidRound) {
    nextRound.push_back(token);  // its uid had its share: next round
    return;
  }
  channel.round = round;
  bool keep = true;
  bool more = false;
  if (channel.writing) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
      keep = flush(token, channel);
    }
    // A finished reply may leave whole requests in the read-ahead: serve them now, since
    // epoll will not report bytes that were already read.
    if (keep && !channel.writing) {
      keep = readChannel(token, channel, &more);
    }
  } else {
    keep = readChannel(token, channel, &more);
  }
  if (!keep) {
    drop(found);
  } else if (more) {
    nextRound.push_back(token);
  }
}

void ServedChannels::serveRound() {
  ++round;
  uidShares.clear();
  thisRound.swap(nextRound);
  nextRound.clear();
  for (const uint64_t token : thisRound) {
    serveChannel(token, 0);
  }
}

}  // namespace vantle
