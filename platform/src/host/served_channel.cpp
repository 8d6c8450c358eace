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
// No caller account (a uid, or the user whose uids it is one of: uid_owners.h) other than uid 0
// and the host's own can make the host hold much on its behalf: at most kMaxChannelsPerCaller
// served channels (a new one beyond them replaces that account's oldest idle channel, or is
// closed when none is idle) and kMaxBufferedPerCaller bytes of requests being read and replies
// not yet sent (the channel whose request or reply would pass it is closed), each a ledger. So
// one user's flood costs that user's own channels, never the others' calls.
#include "host/served_channel.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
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
// One channel's turn (and, in served_channel.h, one caller account's share of a round): small
// enough that a flood on many channels of one uid holds another uid's call up by one round of a
// few dozen messages, large enough that a busy channel's replies go out in batches.
constexpr size_t kMessagesPerTurn = 4;
constexpr size_t kBytesPerTurn = size_t{256} * 1024;

}  // namespace

// Counts what the channel holds now against its caller's budget: the buffer of a request
// being read, the parcel of a reply not yet sent. False when that takes the caller over it.
bool ServedChannels::recharge(ServedChannel& channel) {
  const size_t now = (channel.haveHeader ? channel.request.dataCapacity() : 0) +
                     (channel.writing ? channel.reply.dataCapacity() : 0);
  return channel.buffered.holdExactly(now);
}

// Closes a served channel; its charges go with it.
void ServedChannels::drop(std::map<uint64_t, std::unique_ptr<ServedChannel>>::iterator it) {
  if (it->second->tap) {
    tapTokens.erase(it->first);
    heldTokens.erase(it->first);
  }
  channels.erase(it);
}

// Makes room for one more channel of the account: at its cap, its oldest idle channel goes.
// False when every one of them is busy, and the new channel is refused.
bool ServedChannels::makeRoom(UidAccount account) {
  if (channelBudget.fits(account.account, account.privileged, 1)) {
    return true;
  }
  for (auto it = channels.begin(); it != channels.end(); ++it) {
    const ServedChannel& channel = *it->second;
    if (channel.account == account && !channel.haveHeader && !channel.writing && !channel.calling) {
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

void ServedChannels::acceptNewClient(RegistryMessage message) {
  // A grant whose descriptor never arrived (this process was out of them) has no channel.
  if (!message.fd) {
    return;
  }
  // A handle this host never published, or a socket it cannot use: the descriptor closes.
  if (host.objects.count(message.header.handle) == 0) {
    return;
  }
  if (setNonBlocking(message.fd.get()) != kOk) {
    return;
  }
  // The reader took only the sizes a new-client may have.
  wire::NewClient client;
  if (!wire::decodeNewClient(message.payload, &client)) {
    return;
  }
  auto channel = std::make_unique<ServedChannel>();
  channel->socket = std::move(message.fd);
  // The caller may send nothing but bytes; the registry made the socket so, and this says it
  // again for a registry that did not.
  static_cast<void>(refuseDescriptors(channel->socket.get()));
  channel->granted.insert(message.header.handle);
  channel->caller.uid = client.uid;
  channel->caller.gid = client.gid;
  channel->caller.pid = client.pid;
  channel->key = client.key;
  channel->hasKey = client.hasKey;
  channel->events = EPOLLIN;
  channel->sinceMillis =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  channel->account = owners.attribute(client.uid);
  channel->reader.setSender({channel->account.account, channel->account.privileged});
  channel->open =
      LedgerCharge(channelBudget, channel->account.account, channel->account.privileged);
  channel->buffered =
      LedgerCharge(bufferBudget, channel->account.account, channel->account.privileged);
  if (!makeRoom(channel->account) || !channel->open.add(1)) {
    return;
  }
  const uint64_t token = nextToken++;
  if (!host.watch(token, channel->socket.get(), EPOLLIN, EPOLL_CTL_ADD)) {
    return;
  }
  channels.emplace(token, std::move(channel));
}

// Reads and answers what the client has sent on the channel, until it has nothing more, a
// reply waits to be sent or its turn is over (*more set: it is served again next round). False
// when the channel must be dropped.
bool ServedChannels::readChannel(uint64_t token, ServedChannel& channel, bool* more) {
  bool drained = false;
  size_t answered = 0;
  size_t received = 0;
  const uint32_t account = channel.account.account;
  while (!channel.writing && !channel.calling && !host.quit) {
    if (answered >= kMessagesPerTurn || received >= kBytesPerTurn ||
        !roundShares.fits(account, false, 1)) {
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
      static_cast<void>(roundShares.charge(account, false, 1));  // fits: checked above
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

void ServedChannels::serveChannel(uint64_t token, uint32_t events) {
  const auto found = channels.find(token);
  if (found == channels.end()) {
    return;  // dropped earlier in this round
  }
  ServedChannel& channel = *found->second;
  if (channel.calling || channel.held) {
    // Only a hang-up is watched meanwhile: the client is gone, and so is the call's answer.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
      drop(found);
    }
    return;
  }
  if (channel.round == round) {
    return;  // had its turn in this round, and asked for the next one if it has more
  }
  if (!roundShares.fits(channel.account.account, false, 1)) {
    nextRound.push_back(token);  // its account had its share: next round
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
  roundShares.clear();
  thisRound.swap(nextRound);
  nextRound.clear();
  for (const uint64_t token : thisRound) {
    serveChannel(token, 0);
  }
}

}  // namespace vantle
