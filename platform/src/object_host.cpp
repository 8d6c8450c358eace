// The host's event loop. One epoll set watches the registry connection (new clients), the stop
// descriptor and every served channel, the host's end of a channel to one client, which carries
//
//   invoke        kind 9,  handle, code = call code, flags, length, request bytes (<= 1 MiB)
//   invoke-reply  kind 10, handle, code = status,    0,     length, reply bytes   (<= 1 MiB)
//
// Each served channel has its own small read-ahead buffer (a MessageReader, which checks each
// header); a request's payload is read straight into its Parcel, whose buffer grows with the
// bytes that arrive (never with the length a header announces), and a reply leaves from its Parcel
// through the channel's MessageWriter. While a reply is only partly sent the channel is not read
// (one call at a time per channel), and a client that breaks the format loses its channel and
// nothing else.
//
//   claim         kind 11, handle, 0, 0, 8, uint64 tag                                 (no reply)
//
// A channel serves the handles the registry granted on it: the one in the new-client message
// that brought the channel, and every handle whose tag the client has shown in a claim
// (handle_tag.h: only the registry and this host know the channel's key, so only a client
// that looked the handle up can have its tag). An invoke for any other handle gets -1 and an
// empty reply; a claim with a wrong tag grants nothing.
//
// No caller uid other than 0 and the host's own can make the host hold much on its behalf: at
// most kMaxChannelsPerUid served channels (a new one beyond them replaces that uid's oldest idle
// channel, or is closed when none is idle) and kMaxBufferedPerUid bytes of requests being read
// and replies not yet sent (the channel whose request or reply would pass it is closed). So one
// user's flood costs that user's own channels, never the others' calls.
//
// When the registry connection ends, the loop keeps serving its channels and connects again
// with a growing wait (the epoll timeout), then registers its names again (object_host.h).
#include "vantle/object_host.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "handle_tag.h"
#include "local_names.h"
#include "message_reader.h"
#include "message_writer.h"
#include "registry_connection.h"
#include "service_manager_state.h"
#include "socket_io.h"
#include "unique_fd.h"
#include "wire.h"

namespace vantle {
namespace {

// Bytes read ahead per channel: a header and a small request arrive in one receive.
constexpr size_t kReadAhead = 4096;
// Room for the first read of a request's payload past the read-ahead; each later read may take
// as much again as has arrived.
constexpr size_t kFirstRequestRoom = 4096;
constexpr int kMaxEvents = 64;
// A parcel buffer grown past this by a large call is given back once the call is over, so that
// an idle channel does not keep a megabyte.
constexpr size_t kKeptParcelCapacity = 64 * 1024;
// epoll tokens; those of served channels follow.
constexpr uint64_t kRegistryToken = 0;
constexpr uint64_t kStopToken = 1;
constexpr uint64_t kFirstChannelToken = 2;
// What one caller uid other than 0 and the host's own may make the host hold.
constexpr size_t kMaxChannelsPerUid = 64;
constexpr size_t kMaxBufferedPerUid = size_t{16} * 1024 * 1024;

// Every client holds a descriptor here: the default soft limit of 1,024 would cap them.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}
// The waits before the attempts to reach a registry again: the first, and the most.
constexpr std::chrono::milliseconds kFirstReconnectWait{2};
constexpr std::chrono::milliseconds kMaxReconnectWait{1000};
// The status of a call whose handler threw.
constexpr status_t kHandlerFailedStatus = kPermissionDenied;

using Clock = std::chrono::steady_clock;

void emptyParcel(Parcel* parcel) {
  if (parcel->dataCapacity() > kKeptParcelCapacity) {
    *parcel = Parcel();
  } else {
    parcel->clear();
  }
}

}  // namespace

struct ObjectHost::Loop {
  struct ServedChannel {
    UniqueFd socket;
    std::unordered_set<uint32_t> granted;  // the handles the registry granted on it
    TagKey key;                            // the channel's key for claims, if it has one
    bool hasKey = false;
    CallerInfo caller;
    uint32_t events = 0;  // what epoll watches for it
    // Input: the read-ahead, then the request being assembled.
    MessageReader reader{kChannelRequests, kReadAhead, false};
    bool haveHeader = false;
    wire::Header header;
    Parcel request;
    size_t requestHave = 0;
    // Output: the reply being sent, its payload straight from its Parcel.
    bool writing = false;
    MessageWriter writer;
    Parcel reply;
    size_t charged = 0;  // bytes counted against its caller's budget
  };

  // What one caller uid holds in this host: its channels by token (oldest first), their bytes.
  struct CallerBudget {
    std::set<uint64_t> channels;
    size_t buffered = 0;
  };

  sp<ServiceManager> serviceManager;
  RegistryConnection* registry = nullptr;  // owned by serviceManager
  std::map<uint32_t, sp<LocalObject>> objects;
  // The names to register again after a registry loss, by handle; a refused one leaves.
  std::map<uint32_t, String16> names;
  bool exitOnRegistryLoss = false;
  std::function<void(const HostEvent&)> onEvent;
  // While the registry is away: when the next attempt is due, and the wait after it.
  bool reconnecting = false;
  Clock::time_point reconnectAt;
  std::chrono::milliseconds reconnectWait = kFirstReconnectWait;
  uint32_t nextHandle = 1;  // 0 is the registry's
  std::map<uint64_t, std::unique_ptr<ServedChannel>> channels;
  uint64_t nextToken = kFirstChannelToken;
  UniqueFd epoll;
  bool quit = false;
  const uid_t ownUid = ::geteuid();
  std::unordered_map<uint32_t, CallerBudget> budgets;  // callers other than 0 and ownUid

  bool budgeted(uint32_t uid) const { return uid != 0 && uid != ownUid; }

  // Counts what the channel holds now against its caller's budget: the buffer of a request
  // being read, the parcel of a reply not yet sent. False when that takes the caller over it.
  bool recharge(ServedChannel& channel) {
    if (!budgeted(channel.caller.uid)) {
      return true;
    }
    const size_t now = (channel.haveHeader ? channel.request.dataCapacity() : 0) +
                       (channel.writing ? channel.reply.dataCapacity() : 0);
    CallerBudget& budget = budgets[channel.caller.uid];
    budget.buffered = budget.buffered - channel.charged + now;
    const bool grew = now > channel.charged;
    channel.charged = now;
    return !grew || budget.buffered <= kMaxBufferedPerUid;
  }

  // Closes a served channel and takes it off its caller's budget.
  void drop(std::map<uint64_t, std::unique_ptr<ServedChannel>>::iterator it) {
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
  bool makeRoom(uint32_t uid) {
    auto found = budgets.find(uid);
    if (!budgeted(uid) || found == budgets.end() ||
        found->second.channels.size() < kMaxChannelsPerUid) {
      return true;
    }
    for (uint64_t token : found->second.channels) {
      auto it = channels.find(token);
      if (it != channels.end() && !it->second->haveHeader && !it->second->writing) {
        drop(it);
        return true;
      }
    }
    return false;
  }

  bool watch(uint64_t token, int fd, uint32_t events, int op) {
    if (!epoll) {
      return true;  // registered when run() starts
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    return ::epoll_ctl(epoll.get(), op, fd, &event) == 0;
  }

  bool setEvents(uint64_t token, ServedChannel& channel, uint32_t events) {
    if (channel.events == events) {
      return true;
    }
    channel.events = events;
    return watch(token, channel.socket.get(), events, EPOLL_CTL_MOD);
  }

  void acceptNewClients() {
    RegistryMessage message;
    while (registry->takeNewClient(&message)) {
      // A grant whose descriptor never arrived (this process was out of them) has no channel.
      if (!message.fd) {
        continue;
      }
      // A handle this host never published, or a socket it cannot use: the descriptor closes.
      if (objects.count(message.header.handle) == 0) {
        continue;
      }
      if (setNonBlocking(message.fd.get()) != kOk) {
        continue;
      }
      auto channel = std::make_unique<ServedChannel>();
      channel->socket = std::move(message.fd);
      channel->granted.insert(message.header.handle);
      const uint8_t* p = message.payload.data();
      channel->caller.uid = wire::loadUint32(p);
      channel->caller.gid = wire::loadUint32(p + 4);
      channel->caller.pid = static_cast<int32_t>(wire::loadUint32(p + 8));
      if (message.payload.size() == wire::kNewClientPayloadSize) {
        channel->key = TagKey{wire::loadUint64(p + 12), wire::loadUint64(p + 20)};
        channel->hasKey = true;
      }
      channel->events = EPOLLIN;
      if (!makeRoom(channel->caller.uid)) {
        continue;
      }
      const uint64_t token = nextToken++;
      if (!watch(token, channel->socket.get(), EPOLLIN, EPOLL_CTL_ADD)) {
        continue;
      }
      if (budgeted(channel->caller.uid)) {
        budgets[channel->caller.uid].channels.insert(token);
      }
      channels.emplace(token, std::move(channel));
    }
  }

  // Reads and answers what the client has sent on the channel, until it has nothing more or a
  // reply waits to be sent. False when the channel must be dropped.
  bool readChannel(uint64_t token, ServedChannel& channel) {
    bool drained = false;
    while (!channel.writing && !quit) {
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
        MessageReader::Received received;
        if (channel.reader.receive(channel.socket.get(), MSG_DONTWAIT, &received) != kOk) {
          return false;
        }
        if (received.bytes == 0) {
          return true;
        }
        drained = received.drained;
        continue;
      }
      if (channel.requestHave == channel.header.length) {
        if (!answer(token, channel)) {
          return false;
        }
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
      drained = got < want;
    }
    return true;
  }

  // Starts the request whose header the reader just took, with the payload bytes read ahead.
  static void startRequest(ServedChannel& channel) {
    channel.haveHeader = true;
    std::vector<uint8_t>& bytes = channel.request.mutableBytes();
    bytes.resize(std::min(channel.reader.buffered(), size_t{channel.header.length}));
    channel.requestHave = channel.reader.takeBuffered(bytes.data(), bytes.size());
  }

  // A claim that is complete in channel.request: the handle is granted when the tag is its tag
  // under the channel's key. No reply either way.
  void takeClaim(ServedChannel& channel) {
    channel.haveHeader = false;
    const uint32_t handle = channel.header.handle;
    const uint64_t tag = wire::loadUint64(channel.request.data());
    channel.request.clear();
    recharge(channel);
    if (!channel.hasKey || objects.count(handle) == 0) {
      return;
    }
    if (tag == handleTag(channel.key, handle)) {
      channel.granted.insert(handle);
    }
  }

  // Runs the call that is complete in channel.request and starts sending its reply.
  bool answer(uint64_t token, ServedChannel& channel) {
    if (channel.header.kind == static_cast<uint32_t>(wire::Kind::kClaim)) {
      takeClaim(channel);
      return true;
    }
    channel.haveHeader = false;
    channel.reply.clear();
    status_t status = kPermissionDenied;
    const auto found = objects.find(channel.header.handle);
    if (found != objects.end() && channel.granted.count(channel.header.handle) != 0) {
      const sp<LocalObject> object = found->second;
      status = dispatchCaught(channel.header.handle, *object, channel);
    }
    emptyParcel(&channel.request);
    if (quit) {
      return true;  // the reply is not sent: the host is going away
    }
    if (channel.reply.dataSize() > kMaxParcelSize) {
      channel.reply.clear();
      status = kTooBig;
    } else if (channel.reply.dataSize() % 4 != 0) {
      channel.reply.clear();
      status = kBadValue;
    }
    wire::Header header;
    header.kind = static_cast<uint32_t>(wire::Kind::kInvokeReply);
    header.handle = channel.header.handle;
    header.code = static_cast<uint32_t>(status);
    header.length = static_cast<uint32_t>(channel.reply.dataSize());
    channel.writer.queueBorrowed(header, channel.reply.data());
    channel.writing = true;
    return flush(token, channel);
  }

  // The handler's answer; what it throws fails that one call only.
  status_t dispatchCaught(uint32_t handle, LocalObject& object, ServedChannel& channel) {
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
    HostEvent event;
    event.kind = HostEvent::Kind::kHandlerFailed;
    event.name = nameOf(handle);
    event.what = std::move(what);
    report(event);
    return kHandlerFailedStatus;
  }

  String16 nameOf(uint32_t handle) const {
    const auto found = names.find(handle);
    return found == names.end() ? String16() : found->second;
  }

  void report(const HostEvent& event) const {
    if (onEvent) {
      onEvent(event);
    }
  }

  // Sends what is left of the reply; false when the client is gone.
  bool flush(uint64_t token, ServedChannel& channel) {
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

  void serveChannel(uint64_t token, uint32_t events) {
    const auto found = channels.find(token);
    if (found == channels.end()) {
      return;  // dropped earlier in this round
    }
    ServedChannel& channel = *found->second;
    bool keep = true;
    if (channel.writing) {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
        keep = flush(token, channel);
      }
      // A finished reply may leave whole requests in the read-ahead: serve them now, since
      // epoll will not report bytes that were already read.
      if (keep && !channel.writing) {
        keep = readChannel(token, channel);
      }
    } else {
      keep = readChannel(token, channel);
    }
    if (!keep) {
      drop(found);
    }
  }

  status_t startWatching(int stopFd) {
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
      return -errno;
    }
    if (!registry->closed() && !watch(kRegistryToken, registry->fd(), EPOLLIN, EPOLL_CTL_ADD)) {
      return -errno;
    }
    if (stopFd >= 0 && !watch(kStopToken, stopFd, EPOLLIN, EPOLL_CTL_ADD)) {
      return -errno;
    }
    for (auto& [token, channel] : channels) {
      if (!watch(token, channel->socket.get(), channel->events, EPOLL_CTL_ADD)) {
        return -errno;
      }
    }
    return kOk;
  }

  void registryLost() {
    reconnecting = true;
    reconnectWait = kFirstReconnectWait;
    scheduleReconnect();
    HostEvent event;
    event.kind = HostEvent::Kind::kRegistryLost;
    report(event);
  }

  void scheduleReconnect() {
    reconnectAt = Clock::now() + reconnectWait;
    reconnectWait = std::min(reconnectWait * 2, kMaxReconnectWait);
  }

  // One attempt: a new registry connection, then every name again. A registry that goes again
  // meanwhile only makes the next attempt start over.
  void reconnect() {
    UniqueFd socket;
    if (connectToTrustedRegistry(&socket) != kOk) {
      scheduleReconnect();
      return;
    }
    serviceManager->state().replaceRegistry(
        std::make_unique<RegistryConnection>(std::move(socket)));
    registry = serviceManager->state().registry.get();
    if (!watch(kRegistryToken, registry->fd(), EPOLLIN, EPOLL_CTL_ADD)) {
      registry->close();
      scheduleReconnect();
      return;
    }
    size_t again = 0;
    for (auto it = names.begin(); it != names.end();) {
      const status_t status = serviceManager->addService(it->second, it->first);
      if (status == kDeadObject) {
        scheduleReconnect();
        return;
      }
      if (status == kOk) {
        ++again;
        ++it;
        continue;
      }
      HostEvent event;
      event.kind = HostEvent::Kind::kNameRefused;
      event.name = it->second;
      event.status = status;
      removeLocalName(it->second);
      it = names.erase(it);
      report(event);
    }
    reconnecting = false;
    HostEvent event;
    event.kind = HostEvent::Kind::kRegistryBack;
    event.count = again;
    report(event);
  }

  // The epoll timeout: none while the registry is there, else until the next attempt.
  int waitTimeout() const {
    if (!reconnecting) {
      return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(reconnectAt - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  }

  // What the state of the registry connection asks before the loop waits: false when run()
  // must end with kDeadObject.
  bool tendRegistry() {
    if (!reconnecting && registry->closed()) {
      if (exitOnRegistryLoss) {
        return false;
      }
      registryLost();
    }
    if (reconnecting && Clock::now() >= reconnectAt) {
      reconnect();
    }
    return true;
  }

  status_t run(int stopFd) {
    if (registry->closed() && exitOnRegistryLoss) {
      return kDeadObject;
    }
    const status_t started = startWatching(stopFd);
    if (started != kOk) {
      return started;
    }
    epoll_event events[kMaxEvents];
    for (;;) {
      // A registry request made meanwhile may have closed the registry connection (its socket is
      // then out of the epoll set) or queued new clients that arrived with its reply.
      if (!tendRegistry()) {
        return kDeadObject;
      }
      acceptNewClients();
      if (quit) {
        return kOk;
      }
      const int n = ::epoll_wait(epoll.get(), events, kMaxEvents, waitTimeout());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return -errno;
      }
      for (int i = 0; i < n && !quit; ++i) {
        const uint64_t token = events[i].data.u64;
        if (token == kStopToken) {
          return kOk;
        }
        if (token == kRegistryToken) {
          // A failure closes the connection; the top of the loop sees it.
          if (registry->receiveAvailable() == kOk) {
            acceptNewClients();
          }
          continue;
        }
        serveChannel(token, events[i].events);
      }
    }
  }
};

ObjectHost::ObjectHost(sp<ServiceManager> serviceManager) : loop_(std::make_unique<Loop>()) {
  loop_->registry = serviceManager->state().registry.get();
  loop_->serviceManager = std::move(serviceManager);
}

ObjectHost::~ObjectHost() {
  for (const auto& [handle, name] : loop_->names) {
    removeLocalName(name);
  }
}

status_t ObjectHost::publish(const String16& name, const sp<LocalObject>& object) {
  if (object == nullptr) {
    return kBadValue;
  }
  const uint32_t handle = loop_->nextHandle++;
  loop_->objects.emplace(handle, object);
  const status_t status = loop_->serviceManager->addService(name, handle);
  if (status != kOk) {
    loop_->objects.erase(handle);
    return status;
  }
  loop_->names.emplace(handle, name);
  addLocalName(name, object);
  return status;
}

status_t ObjectHost::run(int stopFd) {
  raiseOpenFileLimit();
  loop_->quit = false;
  const status_t status = loop_->run(stopFd);
  loop_->epoll.reset();
  return status;
}

void ObjectHost::quit() { loop_->quit = true; }

void ObjectHost::setExitOnRegistryLoss(bool exit) { loop_->exitOnRegistryLoss = exit; }

void ObjectHost::setEventHandler(std::function<void(const HostEvent&)> handler) {
  loop_->onEvent = std::move(handler);
}

}  // namespace vantle
