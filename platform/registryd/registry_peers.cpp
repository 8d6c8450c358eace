// Peers coming and going: accepting them within the connection caps of their accounts, and
// closing them, which gives back in one step what they held. Who owns which uids is read here
// too, since it decides the account a new peer is charged under.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "registry_loop.h"
#include "registry_server.h"
#include "wire/descriptor_closer.h"
#include "wire/socket_io.h"

namespace vantle::registry {

void RegistryServer::readOwners() {
  if (owners_.stale()) {
    owners_ = UidOwners::load(::geteuid());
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
  auto peer = std::make_unique<Peer>();
  peer->account = owners_.attribute(credentials.uid);
  peer->charges = budgets_.chargesFor(peer->account);
  const DescriptorSender sender{peer->account.account, peer->account.privileged};
  // Over a cap the connection is closed at once: the peer sees it and can tell. The privileged
  // uids count against a reserve of their own, which no other user can fill. An account whose
  // descriptors sent unasked wait to be closed up to its bound gets no new connection either.
  if (!closerHasRoomFor(sender) || !peer->charges.connection.add(1)) {
    closeConnection(std::move(socket), sender);
    return;
  }
  // A connection made before the listener refused descriptors did not inherit it.
  static_cast<void>(refuseDescriptors(socket.get()));
  peer->id = nextId_++;
  peer->socket = std::move(socket);
  peer->credentials = credentials;
  peer->in.setSender(sender);
  peer->events = EPOLLIN | EPOLLRDHUP;
  epoll_event event{};
  event.events = peer->events;
  event.data.u64 = peer->id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, peer->socket.get(), &event) != 0) {
    closeConnection(std::move(peer->socket), sender);
    return;
  }
  peers_.emplace(peer->id, std::move(peer));
}

void RegistryServer::close(Peer& peer) {
  if (peer.closed) {
    return;
  }
  peer.closed = true;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, peer.socket.get(), nullptr);
  for (const std::u16string& name : table_.removeConnection(peer.id)) {
    logChange("remove", name, peer.credentials, kOk);
    tellWatchers(wire::WatchEventKind::kHostLost, name, peer.credentials.uid, peer.credentials.pid);
  }
  // A host's ids are never reused, but its clients' channels to it go with it all the same.
  if (peer.reached) {
    for (auto& [id, other] : peers_) {
      other->channels.erase(peer.id);
    }
  }
  // Every budget back at once; the buffers go with the record.
  forgetUnread(peer);
  peer.charges = PeerCharges();
  freedSinceReturn_ += peer.in.heldBytes();
  closeConnection(std::move(peer.socket), peer.in.sender());
  peer.out.clear();  // closes the host ends of lookups it never read
  peer.in.clear();
  auto it = peers_.find(peer.id);
  if (it != peers_.end()) {
    closed_.push_back(std::move(it->second));
    peers_.erase(it);
  }
}

}  // namespace vantle::registry
