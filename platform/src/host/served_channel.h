// The host's served channels: its end of a channel to each client, with the handles granted on
// it, the request being read and the reply being sent, and what each caller uid holds in them
// against its budget. The loop (object_host.cpp) hands them new clients from the registry and
// the events epoll reports on their sockets; served_channel.cpp has the bytes they carry and
// served_call.cpp the calls they bring.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "budget/uid_ledger.h"
#include "budget/uid_owners.h"
#include "client/registry_connection.h"
#include "host/call_pool.h"
#include "host/call_stats.h"
#include "host/call_tap.h"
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
  UidAccount account;   // the caller's uid, or the user whose uids it is one of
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
  // Its charges to its caller account's budgets: itself, and the bytes of its request and reply.
  LedgerCharge open;
  LedgerCharge buffered;
  uint64_t round = 0;  // the loop's last round that served it
  // Its call runs on a handler thread: the channel is not read until its reply is queued.
  bool calling = false;
  bool held = false;  // a monitor's query waits for its batch
  // What the holders query shows of it: when the host took it, and its calls answered.
  uint64_t sinceMillis = 0;
  uint64_t calls = 0;
  uint64_t errors = 0;
  // The call being answered, for its object's counters when its reply is queued.
  uint64_t requestBytes = 0;
  std::chrono::nanoseconds handlerTime{0};
  // The bytes of its request, kept while a monitor that wants them is attached.
  std::vector<uint8_t> tappedRequest;
  // A monitor: the records of the calls it watches, and since when its query is held (held
  // above), until a batch is due or kTapHoldTime passes; the channel is not read meanwhile.
  std::unique_ptr<CallTap> tap;
  std::chrono::steady_clock::time_point heldSince;
};

// The messages the channels of one caller account have answered in one round of the loop, at
// most (served_channel.cpp has the turn of one channel).
inline constexpr size_t kMessagesPerUidRound = 8;

struct ServedChannels {
  explicit ServedChannels(HostState& state) : host(state) {}

  // Takes a new client from the registry (a new-client message) on a channel of its own.
  void acceptNewClient(RegistryMessage message);
  // Serves what epoll reported for the channel of token; a channel that fails is dropped. A
  // channel gets one turn per round, of at most kMessagesPerTurn messages and kBytesPerTurn
  // bytes, and the channels of one caller account at most kMessagesPerUidRound messages in all;
  // a channel that has more to do, or whose account has had its share, is served in the next round,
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
  [[nodiscard]] bool recharge(ServedChannel& channel);
  void drop(std::map<uint64_t, std::unique_ptr<ServedChannel>>::iterator it);
  [[nodiscard]] bool makeRoom(UidAccount account);
  [[nodiscard]] bool setEvents(uint64_t token, ServedChannel& channel, uint32_t events);
  [[nodiscard]] bool readChannel(uint64_t token, ServedChannel& channel, bool* more);
  static void startRequest(ServedChannel& channel);
  // Grants the claimed handle; false, and the channel is dropped, for a claim that grants nothing.
  [[nodiscard]] bool takeClaim(ServedChannel& channel);
  [[nodiscard]] bool answer(uint64_t token, ServedChannel& channel);
  [[nodiscard]] status_t dispatchCaught(uint32_t handle, LocalObject& object,
                                        ServedChannel& channel);
  [[nodiscard]] bool startCall(uint64_t token, ServedChannel& channel,
                               const sp<LocalObject>& object);
  [[nodiscard]] bool sendReply(uint64_t token, ServedChannel& channel, status_t status,
                               bool counted);
  void reportFailure(uint32_t handle, std::string what);
  // The runtime's own queries (kStatsQueryCode, kHoldersQueryCode), answered on the loop's
  // thread to uid 0 and the host's own.
  [[nodiscard]] status_t answerQuery(ServedChannel& channel);
  // Counts one call of the object of handle, answered with status or (closed) never answered.
  void countCall(uint32_t handle, uint32_t uid, status_t status, bool closed, uint64_t requestBytes,
                 uint64_t replyBytes, std::chrono::nanoseconds time);
  [[nodiscard]] bool flush(uint64_t token, ServedChannel& channel);

  // The monitor tap (served_call.cpp). The query: attaches the tap, or answers with its records,
  // or holds the reply (false when held: nothing is sent now).
  [[nodiscard]] bool answerMonitor(uint64_t token, ServedChannel& channel);
  // Copies the record of one answered call to every tap that watches its object.
  void tapCall(uint32_t handle, const CallerInfo& caller, uint32_t code, uint32_t flags,
               status_t status, bool closed, uint64_t requestBytes, uint64_t replyBytes,
               std::chrono::nanoseconds time, const std::vector<uint8_t>& request,
               const std::vector<uint8_t>& reply);
  // Whether a tap wants the bytes of the calls of the object of handle.
  bool tapWantsBytes(uint32_t handle) const;
  // Answers the held queries whose batch is due (CallTap::due) or that have waited kTapHoldTime.
  void releaseHeld();
  // When the next held query is due (now or earlier when one is due already); nullopt when
  // none is held.
  std::optional<std::chrono::steady_clock::time_point> heldDueAt() const;

  // The channels that are monitors, and those whose query is held; while there are none, a call
  // pays one test of it.
  std::set<uint64_t> tapTokens;
  std::set<uint64_t> heldTokens;

  HostState& host;
  CallPool* pool = nullptr;  // while run() serves with handler threads
  // Who owns which uids, read when the host starts; callers 0 and the host's own are privileged,
  // and held by no cap.
  const UidOwners owners = UidOwners::load(::geteuid());
  const uint32_t ownUid = static_cast<uint32_t>(::geteuid());
  // The counters of each object called, by handle, kept from the host's start.
  std::unordered_map<uint32_t, ObjectStats> stats;
  // Declared before the channels, whose charges they hold.
  UidLedger channelBudget{{kMaxChannelsPerCaller, SIZE_MAX, SIZE_MAX}};
  UidLedger bufferBudget{{kMaxBufferedPerCaller, SIZE_MAX, SIZE_MAX}};
  std::map<uint64_t, std::unique_ptr<ServedChannel>> channels;  // by token, the oldest first
  uint64_t nextToken = kFirstChannelToken;
  // The round of the loop, the channels with work left for the next one (in the order they
  // are to be served) and the messages each caller uid has had answered in this one.
  uint64_t round = 0;
  std::vector<uint64_t> nextRound;
  std::vector<uint64_t> thisRound;
  UidLedger roundShares{{kMessagesPerUidRound, SIZE_MAX, 0}};  // charged unprivileged alike
};

}  // namespace vantle
