// The host's served channels: its end of a channel to each client, with the handles granted on
// it, the request being read and the reply being sent, and what each caller uid holds in them
// against its budget. The loop (object_host.cpp) hands them new clients from the registry and
// the events epoll reports on their sockets; served_channel.cpp has the bytes they carry.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/registry_connection.h"
#include "host/call_pool.h"
#include "host/host_state.h"
#include "vantle/local_object.h"
#include "vantle/parcel.h"
#include "vantle/status.h"
#include "wire/descriptor_closer.h"
#include "wire/handle_tag.h"
#include "wire/message_reader.h"
#include "wire/message_writer.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle {

// Bytes read ahead per channel: a header and a small request arrive in one receive.
constexpr size_t kReadAhead = 4096;

struct ServedChannel {
  ServedChannel() = default;
  ServedChannel(const ServedChannel&) = delete;
  ServedChannel& operator=(const ServedChannel&) = delete;
  // What the client left unread in the socket may hold descriptors: closeConnection.
  ~ServedChannel() { closeConnection(std::move(socket), reader.sender()); }

  UniqueFd socket;
  std::unordered_set<uint32_t> granted;  // the handles the registry granted on it
  TagKey key;                            // the channel's key for claims, if it has one
  bool hasKey = false;
  CallerInfo caller;
  uint32_t events = 0;  // what epoll watches for it
  // Input: the read-ahead, then the request being assembled.
  MessageReader reader{wire::End::kServedChannel, kReadAhead, false};
  bool haveHeader = false;
  wire::Header header;
  Parcel request;
  size_t requestHave = 0;
  // Output: the reply being sent, its payload straight from its Parcel.
  bool writing = false;
  MessageWriter writer;
  Parcel reply;
  size_t charged = 0;  // bytes counted against its caller's budget
  uint64_t round = 0;  // the loop's last round that served it
  // Its call runs on a handler thread: the channel is not read until its reply is queued.
  bool calling = false;
};

// What one caller uid holds in this host: its channels by token (oldest first), their bytes.
struct CallerBudget {
  std::set<uint64_t> channels;
  size_t buffered = 0;
};

struct ServedChannels {
  explicit ServedChannels(HostState& state) : host(state) {}

  // Takes the new clients the registry connection has queued, each on a channel of its own.
  void acceptNewClients(RegistryConnection* registry);
  // Serves what epoll reported for the channel of token; a channel that fails is dropped. A
  // channel gets one turn per round, of at most kMessagesPerTurn messages and kBytesPerTurn
  // bytes, and the channels of one caller uid at most kMessagesPerUidRound messages in all; a
  // channel that has more to do, or whose uid has had its share, is served in the next round,
  // before what epoll reports then.
  void serveChannel(uint64_t token, uint32_t events);
  // A new round of the loop: the channels left over from the last one are served first.
  void serveRound();
  // Whether channels have work left for the next round (the loop then does not wait).
  bool hasWorkLeft() const { return !nextRound.empty(); }
  // Queues the replies of the calls the handler threads have finished.
  void finishCalls();
  // After the handler threads stopped: the channels whose calls never finished are closed.
  void dropCalling();

  // The steps, each described where it is defined (served_channel.cpp).
  bool budgeted(uint32_t uid) const { return uid != 0 && uid != ownUid; }
  bool recharge(ServedChannel& channel);
  void drop(std::map<uint64_t, std::unique_ptr<ServedChannel>>::iterator it);
  bool makeRoom(uint32_t uid);
  bool setEvents(uint64_t token, ServedChannel& channel, uint32_t events);
  bool readChannel(uint64_t token, ServedChannel& channel, bool* more);
  size_t* shareOf(uint32_t uid);
  static void startRequest(ServedChannel& channel);
  // Grants the claimed handle; false, and the channel is dropped, for a claim that grants nothing.
  bool takeClaim(ServedChannel& channel);
  bool answer(uint64_t token, ServedChannel& channel);
  status_t dispatchCaught(uint32_t handle, LocalObject& object, ServedChannel& channel);
  bool startCall(uint64_t token, ServedChannel& channel, const sp<LocalObject>& object);
  bool sendReply(uint64_t token, ServedChannel& channel, status_t status);
  void reportFailure(uint32_t handle, std::string what);
  bool flush(uint64_t token, ServedChannel& channel);

  HostState& host;
  CallPool* pool = nullptr;  // while run() serves with handler threads
  std::map<uint64_t, std::unique_ptr<ServedChannel>> channels;
  uint64_t nextToken = kFirstChannelToken;
  const uid_t ownUid = ::geteuid();
  std::unordered_map<uint32_t, CallerBudget> budgets;  // callers other than 0 and ownUid
  // The round of the loop, the channels with work left for the next one (in the order they
  // are to be served) and the messages each caller uid has had answered in this one.
  uint64_t round = 0;
  std::vector<uint64_t> nextRound;
  std::vector<uint64_t> thisRound;
  std::vector<std::pair<uint32_t, size_t>> uidShares;
};

}  // namespace vantle
