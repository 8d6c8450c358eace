// The registry's event loop. Requests on a registry connection (docs/wire-format.md):
//
//   list    -> list-part*        parts of at most 64 KiB, the next one only once the previous
//                                one has left the queue; flags bit 0: more parts follow
//   lookup  -> lookup-reply      code 0, the channel and the handle's tag: on a caller's first
//                                lookup of a host with one end of a new socket pair (the other
//                                end and the channel's key go to the host in a new-client
//                                message); on later ones for the channel it holds already.
//                                -ENOENT when not found, -EAGAIN when the host has kMaxHostFds
//                                new clients unread
//   add     -> status-reply      the table's status
//   remove  -> status-reply      the table's status
//
// Every message is a 20-byte header and a payload; a header with a kind the registry does not
// take, or a length over the kind's limit, closes the connection before its payload is read.
// Descriptors a peer sends are closed on receipt: the registry never expects one.
#include "registry_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstring>

#include "byte_codec.h"
#include "log_name.h"
#include "registry_limits.h"
#include "socket_io.h"
#include "vantle/parcel.h"

namespace vantle::registry {
namespace {

// epoll tokens below the first connection id.
constexpr uint64_t kListenerToken = 0;
constexpr uint64_t kSignalToken = 1;
constexpr ConnectionId kFirstConnectionId = 2;

constexpr int kMaxEvents = 64;
// Connections taken per wake-up of the listener, so that a burst of them does not hold up
// the requests of those already open.
constexpr int kAcceptBatch = 64;
// A connection keeps buffers up to this size after they empty; larger ones are freed.
constexpr size_t kKeptBufferCapacity = 4096;

constexpr size_t kListCountSize = codec::kInt32ItemSize;  // int32 count before the names

bool isRequestKind(uint32_t kind) {
  switch (static_cast<wire::Kind>(kind)) {
    case wire::Kind::kList:
    case wire::Kind::kLookup:
    case wire::Kind::kAdd:
    case wire::Kind::kRemove:
      return true;
    default:
      return false;
  }
}

void releaseIfLarge(std::vector<uint8_t>* buffer) {
  if (buffer->empty() && buffer->capacity() > kKeptBufferCapacity) {
    std::vector<uint8_t>().swap(*buffer);
  }
}

// Reads the one string of a lookup, add or remove payload.
status_t readName(const uint8_t* payload, uint32_t length, String16* name) {
  Parcel parcel;
  parcel.setData(payload, length);
  return parcel.readString16(name);
}

}  // namespace

RegistryServer::RegistryServer(UniqueFd listener, LogSink log)
    : listener_(std::move(listener)),
      log_(std::move(log)),
      nextId_(kFirstConnectionId),
      readBuffer_(kReadChunk) {}

RegistryServer::~RegistryServer() = default;

status_t RegistryServer::init() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    return -errno;
  }
  signals_.reset(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    return -errno;
  }
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) {
    return -errno;
  }
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (auto [fd, token] :
       {std::pair{listener_.get(), kListenerToken}, std::pair{signals_.get(), kSignalToken}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = token;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      return -errno;
    }
  }
  return kOk;
}

status_t RegistryServer::run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    const int count = ::epoll_wait(epoll_.get(), events, kMaxEvents, -1);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == kSignalToken) {
        signalfd_siginfo info;
        if (::read(signals_.get(), &info, sizeof info) == sizeof info) {
          return kOk;
        }
      } else if (token == kListenerToken) {
        acceptConnections();
      } else if (Connection* connection = find(token)) {
        onEvent(*connection, events[i].events);
      }
    }
    closed_.clear();
  }
}

void RegistryServer::acceptConnections() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      acceptOne(UniqueFd(fd));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    if (errno == EMFILE || errno == ENFILE) {
      shedConnection();
    }
    return;
  }
}

void RegistryServer::shedConnection() {
  spare_.reset();
  UniqueFd refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  refused.reset();
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void RegistryServer::acceptOne(UniqueFd socket) {
  ucred peer{};
  if (!peerCredentials(socket.get(), &peer)) {
    return;
  }
  // Over a cap the connection is closed at once: the peer sees it and can tell.
  if (connections_.size() >= kMaxConnections) {
    return;
  }
  auto known = connectionsPerUid_.find(peer.uid);
  const size_t ofUid = known == connectionsPerUid_.end() ? 0 : known->second;
  if (peer.uid != 0 && ofUid >= kMaxConnectionsPerUid) {
    return;
  }

  auto connection = std::make_unique<Connection>();
  connection->id = nextId_++;
  connection->socket = std::move(socket);
  connection->peer = peer;
  connection->events = EPOLLIN | EPOLLRDHUP;
  epoll_event event{};
  event.events = connection->events;
  event.data.u64 = connection->id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->socket.get(), &event) != 0) {
    return;
  }
  ++connectionsPerUid_[peer.uid];
  connections_.emplace(connection->id, std::move(connection));
}

void RegistryServer::onEvent(Connection& connection, uint32_t events) {
  // A peer that hung up is gone: nothing it still sent can be answered, and its names go now.
  if ((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
    close(connection);
    return;
  }
  if ((events & EPOLLIN) != 0) {
    onReadable(connection);
  }
  if ((events & EPOLLOUT) != 0 && !connection.closed) {
    pump(connection);
  }
}

void RegistryServer::onReadable(Connection& connection) {
  // A connection that became blocked earlier in this round (new clients queued to it) waits
  // with the rest; otherwise its buffer holds less than one whole request, so there is room.
  if (blocked(connection)) {
    updateInterest(connection);
    return;
  }
  const size_t room = kReadChunk - connection.in.size();
  // Descriptors that come with the bytes are closed right away (null list).
  const ssize_t n = receiveMessage(connection.socket.get(), readBuffer_.data(), room, nullptr);
  if (n == -EAGAIN || n == -EWOULDBLOCK) {
    return;
  }
  if (n <= 0) {
    close(connection);
    return;
  }
  connection.in.insert(connection.in.end(), readBuffer_.data(),
                       readBuffer_.data() + static_cast<size_t>(n));
  pump(connection);
}

bool RegistryServer::pump(Connection& connection) {
  for (;;) {
    if (!serve(connection) || !flush(connection)) {
      return false;
    }
    if (connection.listing && queuedBytes(connection) == 0) {
      if (!queueListPart(connection)) {
        return false;
      }
      continue;
    }
    if (!blocked(connection) && hasWholeMessage(connection)) {
      continue;
    }
    break;
  }
  updateInterest(connection);
  return true;
}

bool RegistryServer::serve(Connection& connection) {
  std::vector<uint8_t>& in = connection.in;
  size_t position = 0;
  bool open = true;
  while (!blocked(connection) && in.size() - position >= wire::kHeaderSize) {
    const wire::Header header = wire::decodeHeader(in.data() + position);
    bool unknownKind = false;
    const size_t limit = wire::maxPayload(header.kind, &unknownKind);
    if (unknownKind || !isRequestKind(header.kind) || header.length > limit ||
        header.length % 4 != 0) {
      close(connection);
      return false;
    }
    if (in.size() - position - wire::kHeaderSize < header.length) {
      break;
    }
    open = handle(connection, header, in.data() + position + wire::kHeaderSize);
    if (!open) {
      return false;
    }
    position += wire::kHeaderSize + header.length;
  }
  in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(position));
  releaseIfLarge(&in);
  return open;
}

bool RegistryServer::handle(Connection& connection, const wire::Header& header,
                            const uint8_t* payload) {
  switch (static_cast<wire::Kind>(header.kind)) {
    case wire::Kind::kList:
      return handleList(connection);
    case wire::Kind::kLookup:
      return handleLookup(connection, header, payload);
    default:
      return handleChange(connection, header, payload);
  }
}

bool RegistryServer::handleList(Connection& connection) {
  log("list", {});
  connection.listing = true;
  connection.listFromStart = true;
  connection.listCursor.clear();
  return queueListPart(connection);
}

bool RegistryServer::queueListPart(Connection& connection) {
  // The names first, then the count before them.
  std::vector<std::u16string> names;
  size_t size = kListCountSize;
  const bool more =
      table_.list(connection.listFromStart, connection.listCursor, [&](const std::u16string& name) {
        const auto item = static_cast<size_t>(codec::stringItemSize(name.size()));
        if (item > wire::kMaxListPartPayload - size) {
          return false;
        }
        size += item;
        names.push_back(name);
        return true;
      });
  connection.listFromStart = false;
  connection.listing = more;
  if (!more) {
    connection.listCursor = std::u16string();
  } else if (!names.empty()) {
    connection.listCursor = names.back();
  }
  Parcel part;
  part.writeInt32(static_cast<int32_t>(names.size()));
  for (std::u16string& name : names) {
    part.writeString16(String16(std::move(name)));
  }

  wire::Header header;
  header.kind = static_cast<uint32_t>(wire::Kind::kListPart);
  header.flags = more ? wire::kListPartMore : 0;
  header.length = static_cast<uint32_t>(part.dataSize());
  return queue(connection, header, part.data());
}

bool RegistryServer::handleLookup(Connection& connection, const wire::Header& header,
                                  const uint8_t* payload) {
  String16 name;
  const status_t read = readName(payload, header.length, &name);
  log("lookup", name.view());
  const NameOwner* owner = read == kOk ? table_.lookup(name.view()) : nullptr;
  const uint32_t handle = owner != nullptr ? owner->handle : 0;
  Connection* host = owner != nullptr ? find(owner->connection) : nullptr;
  // A host that has gone but whose hang-up the loop has not seen yet must not be handed out:
  // it goes now, with its names, and the name is not found.
  if (host != nullptr && !isOpen(*host)) {
    close(*host);
    host = nullptr;
  }
  // The caller itself may have been the host that went.
  if (connection.closed) {
    return false;
  }
  wire::Header reply;
  reply.kind = static_cast<uint32_t>(wire::Kind::kLookupReply);
  if (read != kOk || host == nullptr) {
    reply.code = static_cast<uint32_t>(read != kOk ? kBadValue : wire::kNameNotFound);
    return queue(connection, reply, nullptr);
  }
  // A caller that holds a channel to this host already reaches the object through it, with the
  // handle's tag under the channel's key as the proof the host checks: the host needs to hear
  // nothing from the registry for it.
  uint8_t found[wire::kLookupFoundPayloadSize];
  const auto known = connection.channels.find(host->id);
  if ((header.flags & wire::kLookupNewChannel) == 0 && known != connection.channels.end()) {
    wire::storeUint32(found, known->second.channel);
    wire::storeUint64(found + 4, handleTag(known->second.key, handle));
    reply.handle = handle;
    reply.flags = wire::kLookupSharedChannel;
    reply.length = sizeof found;
    return queue(connection, reply, found);
  }
  UniqueFd clientEnd;
  HeldChannel held;
  const status_t status = grant(connection, *host, handle, &clientEnd, &held);
  if (connection.closed) {
    return false;
  }
  reply.handle = status == kOk ? handle : 0;
  reply.code = static_cast<uint32_t>(status);
  // Without a key the channel still serves this one object; it is only never shared.
  if (status == kOk && held.channel != wire::kNoChannel) {
    host->reached = true;
    connection.channels[host->id] = held;
    wire::storeUint32(found, held.channel);
    wire::storeUint64(found + 4, handleTag(held.key, handle));
    reply.length = sizeof found;
  }
  return queue(connection, reply, found, std::move(clientEnd));
}

status_t RegistryServer::grant(const Connection& caller, Connection& host, uint32_t handle,
                               UniqueFd* callerEnd, HeldChannel* held) {
  if (queuedFds(host) >= kMaxHostFds) {
    return -EAGAIN;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return -errno;
  }
  UniqueFd hostEnd(ends[0]);
  UniqueFd clientEnd(ends[1]);

  const bool keyed = makeTagKey(&held->key);
  if (keyed) {
    held->channel = nextChannel_++;
    if (nextChannel_ == wire::kNoChannel) {
      nextChannel_ = 1;
    }
  }

  // The caller as the kernel reported it: uint32 uid, uint32 gid, int32 pid; then the key.
  uint8_t newClientBytes[wire::kNewClientPayloadSize];
  wire::storeUint32(newClientBytes, caller.peer.uid);
  wire::storeUint32(newClientBytes + 4, caller.peer.gid);
  wire::storeUint32(newClientBytes + 8, static_cast<uint32_t>(caller.peer.pid));
  wire::storeUint64(newClientBytes + 12, held->key.k0);
  wire::storeUint64(newClientBytes + 20, held->key.k1);
  wire::Header newClient;
  newClient.kind = static_cast<uint32_t>(wire::Kind::kNewClient);
  newClient.handle = handle;
  newClient.length = static_cast<uint32_t>(keyed ? wire::kNewClientPayloadSize
                                                 : wire::kNewClientKeylessPayloadSize);
  const size_t refusedBefore = host.fdsRefused;
  if (queue(host, newClient, newClientBytes, std::move(hostEnd)) && flush(host)) {
    updateInterest(host);
  }
  // A host whose socket broke just now is dropped, and the caller's end would lead nowhere.
  if (host.closed) {
    return wire::kNameNotFound;
  }
  // Nor does it when the host's end could not be passed: the caller may ask again.
  if (host.fdsRefused != refusedBefore) {
    return -EAGAIN;
  }
  *callerEnd = std::move(clientEnd);
  return kOk;
}

bool RegistryServer::handleChange(Connection& connection, const wire::Header& header,
                                  const uint8_t* payload) {
  const bool adding = header.kind == static_cast<uint32_t>(wire::Kind::kAdd);
  String16 name;
  status_t status = readName(payload, header.length, &name);
  if (status == kOk && adding) {
    // A holder that has gone but whose hang-up the loop has not seen yet gives the name up now
    // (and its log line comes first): a name is free the moment its host's connection closes.
    const NameOwner* owner = table_.lookup(name.view());
    Connection* holder = owner != nullptr ? find(owner->connection) : nullptr;
    if (holder != nullptr && holder != &connection && !isOpen(*holder)) {
      close(*holder);
    }
  }
  log(adding ? "add" : "remove", name.view());
  if (status == kOk) {
    if (adding) {
      // Handle 0 is the registry itself; an object needs another.
      status = header.handle == wire::kRegistryHandle
                   ? kBadValue
                   : table_.add(name.view(),
                                NameOwner{connection.id, header.handle, connection.peer.uid});
    } else {
      status = table_.remove(name.view(), connection.id);
    }
  }
  wire::Header reply;
  reply.kind = static_cast<uint32_t>(wire::Kind::kStatusReply);
  reply.handle = header.handle;
  reply.code = static_cast<uint32_t>(status);
  return queue(connection, reply, nullptr);
}

bool RegistryServer::queue(Connection& connection, const wire::Header& header,
                           const uint8_t* payload, UniqueFd fd) {
  std::vector<uint8_t>& out = connection.out;
  const size_t start = out.size();
  out.resize(start + wire::kHeaderSize + header.length);
  wire::encodeHeader(header, out.data() + start);
  if (header.length > 0) {
    std::memcpy(out.data() + start + wire::kHeaderSize, payload, header.length);
  }
  if (fd) {
    const uint64_t streamStart = connection.outBase + start;
    connection.fds.push_back(
        QueuedFd{streamStart, streamStart + wire::kHeaderSize + header.length, std::move(fd)});
  }
  if (queuedBytes(connection) > kMaxOutBytes || queuedFds(connection) > kMaxOutFds) {
    close(connection);
    return false;
  }
  return true;
}

bool RegistryServer::flush(Connection& connection) {
  std::vector<uint8_t>& out = connection.out;
  while (connection.outSent < out.size()) {
    const uint64_t position = connection.outBase + connection.outSent;
    uint64_t end = connection.outBase + out.size();
    int passFd = -1;
    if (connection.fdsSent < connection.fds.size()) {
      QueuedFd& next = connection.fds[connection.fdsSent];
      if (next.start == position) {
        passFd = next.fd.get();
        end = next.end;
      } else {
        end = next.start;
      }
    }
    iovec iov{out.data() + connection.outSent, static_cast<size_t>(end - position)};
    const ssize_t n = sendMessage(connection.socket.get(), &iov, 1, passFd);
    if (n == -EAGAIN || n == -EWOULDBLOCK || n == 0) {
      break;
    }
    if (n == -ETOOMANYREFS && passFd >= 0) {
      refuseDescriptor(connection);
      continue;
    }
    if (n < 0) {
      close(connection);
      return false;
    }
    if (passFd >= 0) {
      // It went with the first byte; the rest of its message may follow in later sends.
      connection.fds[connection.fdsSent].fd.reset();
      ++connection.fdsSent;
    }
    connection.outSent += static_cast<size_t>(n);
  }
  if (connection.outSent == out.size()) {
    connection.outBase += out.size();
    out.clear();
    connection.outSent = 0;
    releaseIfLarge(&out);
  } else if (connection.outSent >= kKeptBufferCapacity) {
    out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(connection.outSent));
    connection.outBase += connection.outSent;
    connection.outSent = 0;
  }
  if (connection.fdsSent == connection.fds.size()) {
    connection.fds.clear();
    connection.fdsSent = 0;
  }
  return true;
}

// The kernel passes no more descriptors while too many that this daemon sent wait unread at
// their receivers (its cap on descriptors in flight, which privilege lifts). The message then
// goes without its own rather than the connection being lost: a lookup-reply tells the caller
// -EAGAIN instead, and a new-client reaches its host without one, which the host skips.
void RegistryServer::refuseDescriptor(Connection& connection) {
  QueuedFd& next = connection.fds[connection.fdsSent];
  next.fd.reset();
  ++connection.fdsSent;
  ++connection.fdsRefused;
  // Nothing of the message has been sent: it starts at the first unsent byte.
  uint8_t* bytes = connection.out.data() + (next.start - connection.outBase);
  wire::Header header = wire::decodeHeader(bytes);
  if (header.kind == static_cast<uint32_t>(wire::Kind::kLookupReply)) {
    header.code = static_cast<uint32_t>(-EAGAIN);
    header.handle = 0;
    wire::encodeHeader(header, bytes);
  }
}

bool RegistryServer::isOpen(const Connection& connection) {
  pollfd probe{connection.socket.get(), POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&probe, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    return false;
  }
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

bool RegistryServer::blocked(const Connection& connection) {
  return connection.listing || queuedBytes(connection) >= kOutHighWater ||
         queuedFds(connection) >= kOutFdHighWater;
}

bool RegistryServer::hasWholeMessage(const Connection& connection) {
  const std::vector<uint8_t>& in = connection.in;
  if (in.size() < wire::kHeaderSize) {
    return false;
  }
  return in.size() - wire::kHeaderSize >= wire::decodeHeader(in.data()).length;
}

size_t RegistryServer::queuedBytes(const Connection& connection) {
  return connection.out.size() - connection.outSent;
}

size_t RegistryServer::queuedFds(const Connection& connection) {
  return connection.fds.size() - connection.fdsSent;
}

void RegistryServer::updateInterest(Connection& connection) {
  if (connection.closed) {
    return;
  }
  // Hang-ups are always watched, also while the connection's requests wait.
  uint32_t events = EPOLLRDHUP;
  if (!blocked(connection)) {
    events |= EPOLLIN;
  }
  if (queuedBytes(connection) > 0) {
    events |= EPOLLOUT;
  }
  if (events == connection.events) {
    return;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = connection.id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.socket.get(), &event) != 0) {
    close(connection);
    return;
  }
  connection.events = events;
}

void RegistryServer::close(Connection& connection) {
  if (connection.closed) {
    return;
  }
  connection.closed = true;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.socket.get(), nullptr);
  for (const std::u16string& name : table_.removeConnection(connection.id)) {
    log("remove", name);
  }
  // A host's ids are never reused, but its clients' channels to it go with it all the same.
  if (connection.reached) {
    for (auto& [id, other] : connections_) {
      other->channels.erase(connection.id);
    }
  }
  connection.socket.reset();
  connection.fds.clear();  // closes the host ends of lookups it never read
  connection.out.clear();
  connection.in.clear();
  if (auto it = connectionsPerUid_.find(connection.peer.uid); it != connectionsPerUid_.end()) {
    if (--it->second == 0) {
      connectionsPerUid_.erase(it);
    }
  }
  auto it = connections_.find(connection.id);
  if (it != connections_.end()) {
    closed_.push_back(std::move(it->second));
    connections_.erase(it);
  }
}

RegistryServer::Connection* RegistryServer::find(ConnectionId id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void RegistryServer::log(std::string_view verb, std::u16string_view name) {
  if (!log_) {
    return;
  }
  std::string line(verb);
  if (verb != "list") {
    line += ' ';
    line += logName(name);
  }
  log_(line);
}

}  // namespace vantle::registry
