// Serving peers in turn: reading their requests through each peer's MessageReader, handing them
// to the handlers (registry_requests.cpp), and sending through its MessageWriter as far as the
// socket takes it. All the peers of one account share kRequestsPerAccountRound requests in a
// round, so that neither a full buffer nor many connections hold up another user's requests by
// more than a round. A peer left with requests
// is served again in the next round; the peers that had no turn in a round go first in the next.
//
// A header that the table of kinds (wire.h) does not let the registry take closes the peer
// before its payload is read (docs/wire-format.md). Descriptors a peer sends are closed on
// receipt: the registry never expects one.
#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <new>
#include <vector>

#include "registry_loop.h"
#include "registry_server.h"

namespace vantle::registry {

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
  if ((events & EPOLLOUT) != 0) {
    pump(peer);
  }
}

void RegistryServer::onReadable(Peer& peer) {
  // A peer that became blocked earlier in this round (new clients queued to it), or whose turn
  // ended with requests left, waits with the rest; otherwise its buffer holds less than one
  // whole request, so there is room.
  if (peer.closed) {
    return;
  }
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
  turns_.emplace(UidLedger::Caps{kRequestsPerAccountRound, SIZE_MAX, SIZE_MAX});
  thisRound_.swap(nextRound_);
  nextRound_.clear();
  for (const ConnectionId id : thisRound_) {
    if (Peer* peer = find(id)) {
      peer->leftOver = false;
      serveEvent(*peer, EPOLLOUT);  // what pumps it, out of memory handled
    }
  }
}

void RegistryServer::endRound() {
  nextRound_.insert(nextRound_.end(), servedWithMore_.begin(), servedWithMore_.end());
  servedWithMore_.clear();
  std::erase_if(watchers_, [this](ConnectionId id) { return find(id) == nullptr; });
  closed_.clear();
}

void RegistryServer::pump(Peer& peer) {
  while (!peer.closed) {
    serve(peer);
    flush(peer);
    if (peer.closed) {
      return;
    }
    if (peer.listing && peer.out.queuedBytes() == 0) {
      queueListPart(peer);
      continue;
    }
    if (peer.watchLost > 0 && peer.out.queuedBytes() == 0) {
      tellLost(peer);
      continue;
    }
    if (!peer.blocked() && !peer.leftOver && peer.in.hasWholeMessage()) {
      continue;
    }
    break;
  }
  updateInterest(peer);
}

void RegistryServer::serve(Peer& peer) {
  // Turns are shared by every account alike, the privileged ones too: the reserve is of
  // budgets, not of the loop's time.
  const uint32_t account = peer.account.account;
  size_t served = 0;
  while (!peer.closed && !peer.blocked()) {
    if (peer.in.hasWholeMessage() && !turns_->fits(account, false, 1)) {
      // Its account's share of the round is over: the rest waits.
      if (!peer.leftOver) {
        peer.leftOver = true;
        (served > 0 ? servedWithMore_ : nextRound_).push_back(peer.id);
      }
      break;
    }
    Frame request;
    bool complete = false;
    if (peer.in.next(&request, &complete) != kOk) {
      close(peer);
      return;
    }
    if (!complete) {
      break;
    }
    static_cast<void>(turns_->charge(account, false, 1));
    ++served;
    handle(peer, request.header, request.payload);
  }
  if (peer.closed) {
    return;
  }
  peer.in.freeIfEmpty();
  // Bytes just received and not yet a whole request are charged here, once what was whole is
  // served: a peer past its account's share of them is dropped before it can send more.
  if (!chargePartial(peer)) {
    close(peer);
  }
}

void RegistryServer::queue(Peer& peer, const wire::Header& header, const uint8_t* payload,
                           UniqueFd fd) {
  if (peer.closed) {
    return;
  }
  peer.out.queue(header, payload, std::move(fd));
  if (peer.overQueued()) {
    close(peer);
  }
}

void RegistryServer::flush(Peer& peer) {
  if (!peer.closed && peer.out.flush(peer.socket.get()) != kOk) {
    close(peer);
  }
}

bool RegistryServer::isOpen(const Peer& peer) {
  if (peer.closed) {
    return false;
  }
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

}  // namespace vantle::registry
