// The registry's event loop: accepting peers, reading their requests through each peer's
// MessageReader, and sending through its MessageWriter as far as the socket takes it. The
// requests themselves are handled in registry_requests.cpp.
//
// A header that the table of kinds (wire.h) does not let the registry take closes the peer
// before its payload is read (docs/wire-format.md). Descriptors a peer sends are closed on
// receipt: the registry never expects one.
#include "registry_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "change_log.h"
#include "registry_limits.h"
#include "text/display_text.h"
#include "wire/descriptor_closer.h"
#include "wire/message_payloads.h"
#include "wire/socket_io.h"

namespace vantle::registry {
namespace {

// epoll tokens below the first peer id.
constexpr uint64_t kListenerToken = 0;
constexpr uint64_t kSignalToken = 1;
constexpr uint64_t kLogToken = 2;
constexpr ConnectionId kFirstPeerId = 3;

constexpr int kMaxEvents = 64;
// Peers taken per wake-up of the listener, so that a burst of them does not hold up the
// requests of those already open.
constexpr int kAcceptBatch = 64;
// Requests answered per peer per turn: one peer's buffer full of small requests waits for the
// next round after these, so that the other peers' requests of this round come first.
constexpr size_t kRequestsPerTurn = 64;

// A peer's hang-up; the listener and the signal descriptor never report one that matters.
bool hungUp(const epoll_event& event) {
  return event.data.u64 >= kFirstPeerId && (event.events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
}

}  // namespace

RegistryServer::RegistryServer(UniqueFd listener, LogSink log)
    : listener_(std::move(listener)),
      log_(std::move(log)),
      ownership_(::geteuid()),
      table_(::geteuid()),
      nextId_(kFirstPeerId),
      readBuffer_(kReadChunk) {}

RegistryServer::~RegistryServer() = default;

status_t RegistryServer::init() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  if (::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    return -errno;
  }
  signals_.reset(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    return -errno;
  }
  // Peers send requests, never descriptors: the kernel refuses them on every connection taken
  // in (they inherit it), and where it cannot, they go to the closer.
  static_cast<void>(refuseDescriptors(listener_.get()));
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
    // Peers with requests left over from the last round are served without waiting.
    const int count = ::epoll_wait(epoll_.get(), events, kMaxEvents, nextRound_.empty() ? -1 : 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    // Hang-ups first. A peer that hung up is gone: nothing it still sent is answered, and its
    // names go before any request of this round is read, so that none of them hands it out.
    for (int i = 0; i < count; ++i) {
      if (Peer* peer = hungUp(events[i]) ? find(events[i].data.u64) : nullptr) {
        close(*peer);
      }
    }
    serveLeftOver();
    for (int i = 0; i < count; ++i) {
      const uint64_t token = events[i].data.u64;
      if (hungUp(events[i])) {
        continue;
      }
      if (token == kSignalToken) {
        signalfd_siginfo info;
        if (::read(signals_.get(), &info, sizeof info) != sizeof info) {
          continue;
        }
        if (info.ssi_signo != SIGHUP) {
          return kOk;
        }
        if (onHangUp_) {
          onHangUp_();
        }
      } else if (token == kLogToken) {
        logWriter_->flush();
      } else if (token == kListenerToken) {
        acceptPeers();
      } else if (Peer* peer = find(token)) {
        serveEvent(*peer, events[i].events);
      }
    }
    closed_.clear();
    returnFreedMemory();
    tendLog();
  }
}

void RegistryServer::tendLog() {
  if (logWriter_ == nullptr) {
    return;
  }
  const bool wanted = logWriter_->backlogged();
  if (wanted == watchingLog_) {
    return;
  }
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.u64 = kLogToken;
  // A log that cannot be watched is written whenever the loop comes round, as before.
  if (::epoll_ctl(epoll_.get(), wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, logWriter_->fd(), &event) ==
      0) {
    watchingLog_ = wanted;
  }
}

void RegistryServer::acceptPeers() {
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
  closeConnection(
      UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)), {});
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void RegistryServer::acceptOne(UniqueFd socket) {
  ucred credentials{};
  if (!peerCredentials(socket.get(), &credentials)) {
    closeConnection(std::move(socket), {});
    return;
  }
  // Over a cap the connection is closed at once: the peer sees it and can tell. The privileged
  // uids count against a reserve of their own, which no other user can fill. A uid whose
  // descriptors sent unasked wait to be closed up to its bound gets no new connection either.
  const bool privileged = table_.privileged(credentials.uid);
  const DescriptorSender sender{credentials.uid, privileged};
  auto known = peersPerUid_.find(credentials.uid);
  const size_t ofUid = known == peersPerUid_.end() ? 0 : known->second;
  if ((privileged ? privilegedPeers_ >= kReservedConnections
                  : peers_.size() - privilegedPeers_ >= kMaxConnections ||
                        ofUid >= kMaxConnectionsPerUid) ||
      !closerHasRoomFor(sender)) {
    closeConnection(std::move(socket), sender);
    return;
  }

  // A connection made before the listener refused descriptors did not inherit it.
  static_cast<void>(refuseDescriptors(socket.get()));
  auto peer = std::make_unique<Peer>();
  peer->id = nextId_++;
  peer->socket = std::move(socket);
  peer->credentials = credentials;
  peer->privileged = privileged;
  peer->in.setSender(sender);
  peer->events = EPOLLIN | EPOLLRDHUP;
  epoll_event event{};
  event.events = peer->events;
  event.data.u64 = peer->id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, peer->socket.get(), &event) != 0) {
    closeConnection(std::move(peer->socket), sender);
    return;
  }
  ++peersPerUid_[credentials.uid];
  privilegedPeers_ += privileged ? 1 : 0;
  peers_.emplace(peer->id, std::move(peer));
}

void RegistryServer::serveEvent(Peer& peer, uint32_t events) {
  // A request that cannot be served for want of memory costs its peer the connection, not the
  // registry: everyone else's names and requests go on.
  try {
    onEvent(peer, events);
  } catch (const std::bad_alloc&) {
    if (log_) {
      log_("registryd: out of memory: a peer's request dropped with its connection");
    }
    close(peer);
  }
}

void RegistryServer::onEvent(Peer& peer, uint32_t events) {
  if ((events & EPOLLIN) != 0) {
    onReadable(peer);
  }
  if ((events & EPOLLOUT) != 0 && !peer.closed) {
    pump(peer);
  }
}

void RegistryServer::onReadable(Peer& peer) {
  // A peer that became blocked earlier in this round (new clients queued to it), or whose turn
  // ended with requests left, waits with the rest; otherwise its buffer holds less than one
  // whole request, so there is room.
  if (peer.blocked() || peer.leftOver) {
    updateInterest(peer);
    return;
  }
  MessageReader::Received received;
  if (peer.in.receive(peer.socket.get(), 0, &received, &readBuffer_) != kOk) {
    close(peer);
    return;
  }
  if (received.bytes == 0) {
    return;
  }
  pump(peer);
}

void RegistryServer::serveLeftOver() {
  thisRound_.swap(nextRound_);
  nextRound_.clear();
  for (const ConnectionId id : thisRound_) {
    if (Peer* peer = find(id)) {
      peer->leftOver = false;
      serveEvent(*peer, EPOLLOUT);  // what pumps it, out of memory handled
    }
  }
}

bool RegistryServer::pump(Peer& peer) {
  for (;;) {
    if (!serve(peer) || !flush(peer)) {
      return false;
    }
    if (peer.listing && peer.out.queuedBytes() == 0) {
      if (!queueListPart(peer)) {
        return false;
      }
      continue;
    }
    if (!peer.blocked() && !peer.leftOver && peer.in.hasWholeMessage()) {
      continue;
    }
    break;
  }
  updateInterest(peer);
  return true;
}

bool RegistryServer::serve(Peer& peer) {
  for (size_t served = 0; !peer.blocked(); ++served) {
    if (served == kRequestsPerTurn) {
      // Its turn is over: the rest waits for the next round.
      if (!peer.leftOver) {
        peer.leftOver = true;
        nextRound_.push_back(peer.id);
      }
      break;
    }
    Frame request;
    bool complete = false;
    if (peer.in.next(&request, &complete) != kOk) {
      close(peer);
      return false;
    }
    if (!complete) {
      break;
    }
    if (!handle(peer, request.header, request.payload)) {
      return false;
    }
  }
  peer.in.freeIfEmpty();
  // Bytes just received and not yet a whole request are counted here, once what was whole is
  // served: a peer past its share of them is dropped before it can send more.
  if (!chargePartial(peer)) {
    close(peer);
    return false;
  }
  return true;
}

bool RegistryServer::queue(Peer& peer, const wire::Header& header, const uint8_t* payload,
                           UniqueFd fd) {
  peer.out.queue(header, payload, std::move(fd));
  if (peer.overQueued()) {
    close(peer);
    return false;
  }
  return true;
}

bool RegistryServer::flush(Peer& peer) {
  if (peer.out.flush(peer.socket.get()) != kOk) {
    close(peer);
    return false;
  }
  return true;
}

bool RegistryServer::isOpen(const Peer& peer) {
  pollfd probe{peer.socket.get(), POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&probe, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    return false;
  }
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void RegistryServer::updateInterest(Peer& peer) {
  if (peer.closed) {
    return;
  }
  // Hang-ups are always watched, also while the peer's requests wait.
  uint32_t events = EPOLLRDHUP;
  if (!peer.blocked() && !peer.leftOver) {
    events |= EPOLLIN;
  }
  if (peer.out.queuedBytes() > 0) {
    events |= EPOLLOUT;
  }
  if (events == peer.events) {
    return;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = peer.id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, peer.socket.get(), &event) != 0) {
    close(peer);
    return;
  }
  peer.events = events;
}

void RegistryServer::close(Peer& peer) {
  if (peer.closed) {
    return;
  }
  peer.closed = true;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, peer.socket.get(), nullptr);
  for (const std::u16string& name : table_.removeConnection(peer.id)) {
    logChange("remove", name, peer.credentials, kOk);
  }
  // A host's ids are never reused, but its clients' channels to it go with it all the same.
  if (peer.reached) {
    for (auto& [id, other] : peers_) {
      other->channels.erase(peer.id);
    }
  }
  forgetUnread(peer);
  privilegedPeers_ -= peer.privileged ? 1 : 0;
  closeConnection(std::move(peer.socket), peer.in.sender());
  peer.out.clear();  // closes the host ends of lookups it never read
  peer.in.clear();
  static_cast<void>(chargePartial(peer));  // its share back; the buffer goes with the peer
  if (auto it = peersPerUid_.find(peer.credentials.uid); it != peersPerUid_.end()) {
    if (--it->second == 0) {
      peersPerUid_.erase(it);
    }
  }
  auto it = peers_.find(peer.id);
  if (it != peers_.end()) {
    closed_.push_back(std::move(it->second));
    peers_.erase(it);
  }
}

Peer* RegistryServer::find(ConnectionId id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

void RegistryServer::log(std::string_view verb, std::u16string_view name) {
  if (!log_) {
    return;
  }
  std::string line(verb);
  if (verb != "list") {
    line += ' ';
    line += logText(name);
  }
  log_(line);
}

size_t RegistryServer::setPolicy(RegistryPolicy policy) {
  ownership_.replaceRules(std::move(policy));
  const std::vector<RemovedName> dropped =
      table_.removeUnless([this](std::u16string_view name, const NameOwner& owner) {
        return ownership_.check(owner.uid, name) == kOk;
      });
  for (const RemovedName& gone : dropped) {
    Peer* host = find(gone.owner.connection);
    ucred holder{};
    holder.uid = gone.owner.uid;
    if (host != nullptr) {
      holder = host->credentials;
    }
    notice(changeLogLine("remove", gone.name, holder, kOk) + " reason=policy");
    if (host != nullptr && !host->closed) {
      tellDropped(*host, gone);
    }
  }
  return dropped.size();
}

// The host learns that its name went, so that it can ask for it again; a host that does not read
// its messages is dropped by the caps, as for any message.
void RegistryServer::tellDropped(Peer& host, const RemovedName& gone) {
  const Parcel payload = wire::encodeName(String16(std::u16string(gone.name)));
  if (queue(host,
            wire::header(wire::Kind::kNameDropped, gone.owner.handle,
                         wire::statusCode(kPermissionDenied), 0,
                         static_cast<uint32_t>(payload.dataSize())),
            payload.data()) &&
      flush(host)) {
    updateInterest(host);
  }
}

void RegistryServer::notice(const std::string& line) {
  if (logWriter_ != nullptr) {
    logWriter_->line(line);
  } else if (log_) {
    log_(line);
  }
}

void RegistryServer::logChange(std::string_view verb, std::u16string_view name, const ucred& peer,
                               status_t status) {
  if (log_) {
    log_(changeLogLine(verb, name, peer, status));
  }
}

}  // namespace vantle::registry
