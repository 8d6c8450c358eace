// The host's event loop. One epoll set watches the registry connection (new clients), the stop
// descriptor and every client connection. A client connection carries
//
//   invoke        kind 9,  handle, code = call code, flags, length, request bytes (<= 1 MiB)
//   invoke-reply  kind 10, handle, code = status,    0,     length, reply bytes   (<= 1 MiB)
//
// Each connection has its own small read-ahead buffer (a MessageReader, which checks each
// header); a request's payload is read straight
// into its Parcel, whose buffer grows with the bytes that arrive (never with the length a header
// announces), and a reply leaves from its Parcel through the connection's MessageWriter. While a
// reply is only partly sent the connection is not read (one call at a time per connection), and a
// client that breaks the format loses its connection and nothing else.
//
//   claim         kind 11, handle, 0, 0, 8, uint64 tag                                 (no reply)
//
// A connection serves the handles the registry granted on it: the one in the new-client message
// that brought the connection, and every handle whose tag the client has shown in a claim
// (handle_tag.h: only the registry and this host know the connection's key, so only a client
// that looked the handle up can have its tag). An invoke for any other handle gets -1 and an
// empty reply; a claim with a wrong tag grants nothing.
#include "vantle/object_host.h"

#include <sys/epoll.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "handle_tag.h"
#include "message_reader.h"
#include "message_writer.h"
#include "registry_connection.h"
#include "service_manager_state.h"
#include "socket_io.h"
#include "unique_fd.h"
#include "wire.h"

namespace vantle {
namespace {

// Bytes read ahead per connection: a header and a small request arrive in one receive.
constexpr size_t kReadAhead = 4096;
// Room for the first read of a request's payload past the read-ahead; each later read may take
// as much again as has arrived.
constexpr size_t kFirstRequestRoom = 4096;
constexpr int kMaxEvents = 64;
// A parcel buffer grown past this by a large call is given back once the call is over, so that
// an idle connection does not keep a megabyte.
constexpr size_t kKeptParcelCapacity = 64 * 1024;
// epoll tokens; client tokens follow.
constexpr uint64_t kRegistryToken = 0;
constexpr uint64_t kStopToken = 1;
constexpr uint64_t kFirstClientToken = 2;

void emptyParcel(Parcel* parcel) {
  if (parcel->dataCapacity() > kKeptParcelCapacity) {
    *parcel = Parcel();
  } else {
    parcel->clear();
  }
}

}  // namespace

struct ObjectHost::Loop {
  struct Client {
    UniqueFd socket;
    std::unordered_set<uint32_t> granted;  // the handles the registry granted on it
    TagKey key;                            // the connection's key for claims, if it has one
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
  };

  sp<ServiceManager> serviceManager;
  RegistryConnection* registry = nullptr;  // owned by serviceManager
  std::map<uint32_t, sp<LocalObject>> objects;
  uint32_t nextHandle = 1;  // 0 is the registry's
  std::map<uint64_t, std::unique_ptr<Client>> clients;
  uint64_t nextToken = kFirstClientToken;
  UniqueFd epoll;
  bool quit = false;

  bool watch(uint64_t token, int fd, uint32_t events, int op) {
    if (!epoll) {
      return true;  // registered when run() starts
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    return ::epoll_ctl(epoll.get(), op, fd, &event) == 0;
  }

  bool setEvents(uint64_t token, Client& client, uint32_t events) {
    if (client.events == events) {
      return true;
    }
    client.events = events;
    return watch(token, client.socket.get(), events, EPOLL_CTL_MOD);
  }

  void acceptNewClients() {
    RegistryMessage message;
    while (registry->takeNewClient(&message)) {
      // A grant whose descriptor never arrived (this process was out of them) has no client.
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
      auto client = std::make_unique<Client>();
      client->socket = std::move(message.fd);
      client->granted.insert(message.header.handle);
      const uint8_t* p = message.payload.data();
      client->caller.uid = wire::loadUint32(p);
      client->caller.gid = wire::loadUint32(p + 4);
      client->caller.pid = static_cast<int32_t>(wire::loadUint32(p + 8));
      if (message.payload.size() == wire::kNewClientPayloadSize) {
        client->key = TagKey{wire::loadUint64(p + 12), wire::loadUint64(p + 20)};
        client->hasKey = true;
      }
      client->events = EPOLLIN;
      const uint64_t token = nextToken++;
      if (!watch(token, client->socket.get(), EPOLLIN, EPOLL_CTL_ADD)) {
        continue;
      }
      clients.emplace(token, std::move(client));
    }
  }

  // Reads and answers what the client has sent, until it has nothing more or a reply waits to
  // be sent. False when the client must be dropped.
  bool readClient(uint64_t token, Client& client) {
    bool drained = false;
    while (!client.writing && !quit) {
      if (!client.haveHeader) {
        bool ready = false;
        if (client.reader.nextHeader(&client.header, &ready) != kOk) {
          return false;
        }
        if (ready) {
          startRequest(client);
          continue;
        }
        if (drained) {
          return true;
        }
        MessageReader::Received received;
        if (client.reader.receive(client.socket.get(), MSG_DONTWAIT, &received) != kOk) {
          return false;
        }
        if (received.bytes == 0) {
          return true;
        }
        drained = received.drained;
        continue;
      }
      if (client.requestHave == client.header.length) {
        if (!answer(token, client)) {
          return false;
        }
        continue;
      }
      if (drained) {
        return true;
      }
      // The buffer grows with the bytes that arrive, at most doubling ahead of them: a header
      // alone does not make the host hold the megabyte it announces.
      std::vector<uint8_t>& bytes = client.request.mutableBytes();
      const size_t want = std::min(size_t{client.header.length} - client.requestHave,
                                   std::max(kFirstRequestRoom, client.requestHave));
      bytes.resize(client.requestHave + want);
      size_t got = 0;
      if (client.reader.receiveInto(client.socket.get(), bytes.data() + client.requestHave, want,
                                    MSG_DONTWAIT, &got) != kOk) {
        return false;
      }
      if (got == 0) {
        return true;
      }
      client.requestHave += got;
      drained = got < want;
    }
    return true;
  }

  // Starts the request whose header the reader just took, with the payload bytes read ahead.
  static void startRequest(Client& client) {
    client.haveHeader = true;
    std::vector<uint8_t>& bytes = client.request.mutableBytes();
    bytes.resize(std::min(client.reader.buffered(), size_t{client.header.length}));
    client.requestHave = client.reader.takeBuffered(bytes.data(), bytes.size());
  }

  // A claim that is complete in client.request: the handle is granted when the tag is its tag
  // under the connection's key. No reply either way.
  void takeClaim(Client& client) {
    client.haveHeader = false;
    const uint32_t handle = client.header.handle;
    const uint64_t tag = wire::loadUint64(client.request.data());
    client.request.clear();
    if (!client.hasKey || objects.count(handle) == 0) {
      return;
    }
    if (tag == handleTag(client.key, handle)) {
      client.granted.insert(handle);
    }
  }

  // Runs the call that is complete in client.request and starts sending its reply.
  bool answer(uint64_t token, Client& client) {
    if (client.header.kind == static_cast<uint32_t>(wire::Kind::kClaim)) {
      takeClaim(client);
      return true;
    }
    client.haveHeader = false;
    client.reply.clear();
    status_t status = kPermissionDenied;
    const auto found = objects.find(client.header.handle);
    if (found != objects.end() && client.granted.count(client.header.handle) != 0) {
      const sp<LocalObject> object = found->second;
      status = object->dispatch(client.header.code, client.request, &client.reply,
                                client.header.flags, client.caller);
    }
    emptyParcel(&client.request);
    if (quit) {
      return true;  // the reply is not sent: the host is going away
    }
    if (client.reply.dataSize() > kMaxParcelSize) {
      client.reply.clear();
      status = kTooBig;
    } else if (client.reply.dataSize() % 4 != 0) {
      client.reply.clear();
      status = kBadValue;
    }
    wire::Header header;
    header.kind = static_cast<uint32_t>(wire::Kind::kInvokeReply);
    header.handle = client.header.handle;
    header.code = static_cast<uint32_t>(status);
    header.length = static_cast<uint32_t>(client.reply.dataSize());
    client.writer.queueBorrowed(header, client.reply.data());
    client.writing = true;
    return flush(token, client);
  }

  // Sends what is left of the reply; false when the client is gone.
  bool flush(uint64_t token, Client& client) {
    if (client.writer.flush(client.socket.get()) != kOk) {
      return false;
    }
    if (client.writer.queuedBytes() > 0) {
      return setEvents(token, client, EPOLLOUT);
    }
    client.writing = false;
    emptyParcel(&client.reply);
    return setEvents(token, client, EPOLLIN);
  }

  void serveClient(uint64_t token, uint32_t events) {
    const auto found = clients.find(token);
    if (found == clients.end()) {
      return;  // dropped earlier in this round
    }
    Client& client = *found->second;
    bool keep = true;
    if (client.writing) {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
        keep = flush(token, client);
      }
      // A finished reply may leave whole requests in the read-ahead: serve them now, since
      // epoll will not report bytes that were already read.
      if (keep && !client.writing) {
        keep = readClient(token, client);
      }
    } else {
      keep = readClient(token, client);
    }
    if (!keep) {
      clients.erase(found);
    }
  }

  status_t startWatching(int stopFd) {
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
      return -errno;
    }
    if (!watch(kRegistryToken, registry->fd(), EPOLLIN, EPOLL_CTL_ADD)) {
      return -errno;
    }
    if (stopFd >= 0 && !watch(kStopToken, stopFd, EPOLLIN, EPOLL_CTL_ADD)) {
      return -errno;
    }
    for (auto& [token, client] : clients) {
      if (!watch(token, client->socket.get(), client->events, EPOLL_CTL_ADD)) {
        return -errno;
      }
    }
    return kOk;
  }

  status_t run(int stopFd) {
    if (registry->closed()) {
      return kDeadObject;
    }
    const status_t started = startWatching(stopFd);
    if (started != kOk) {
      return started;
    }
    epoll_event events[kMaxEvents];
    for (;;) {
      // A registry request made meanwhile may have closed the connection (its socket is then out
      // of the epoll set) or queued new clients that arrived with its reply.
      if (registry->closed()) {
        return kDeadObject;
      }
      acceptNewClients();
      if (quit) {
        return kOk;
      }
      const int n = ::epoll_wait(epoll.get(), events, kMaxEvents, -1);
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
          if (registry->receiveAvailable() != kOk) {
            return kDeadObject;
          }
          acceptNewClients();
          continue;
        }
        serveClient(token, events[i].events);
      }
    }
  }
};

ObjectHost::ObjectHost(sp<ServiceManager> serviceManager) : loop_(std::make_unique<Loop>()) {
  loop_->registry = serviceManager->state().registry.get();
  loop_->serviceManager = std::move(serviceManager);
}

ObjectHost::~ObjectHost() = default;

status_t ObjectHost::publish(const String16& name, const sp<LocalObject>& object) {
  if (object == nullptr) {
    return kBadValue;
  }
  const uint32_t handle = loop_->nextHandle++;
  loop_->objects.emplace(handle, object);
  const status_t status = loop_->serviceManager->addService(name, handle);
  if (status != kOk) {
    loop_->objects.erase(handle);
  }
  return status;
}

status_t ObjectHost::run(int stopFd) {
  loop_->quit = false;
  const status_t status = loop_->run(stopFd);
  loop_->epoll.reset();
  return status;
}

void ObjectHost::quit() { loop_->quit = true; }

}  // namespace vantle
