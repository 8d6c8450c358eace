// Descriptors the registry has passed that their receivers have not read. The kernel counts
// every one in flight against the registry's open-file limit and passes no more past it, for
// anyone; so a peer that never reads must not be able to pile them up. Each unprivileged peer
// charges what was queued to it since its socket was last seen drained to its account's ledger,
// which caps the account and all unprivileged peers together too (registry_limits.h). A count is
// settled lazily, when a cap is reached: a peer whose queue here and whose socket's send queue are
// both empty has read everything it was given.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "registry_limits.h"
#include "registry_server.h"

namespace vantle::registry {

bool RegistryServer::mayPass(Peer& peer, bool asHost, size_t more) {
  settleUnread(peer);
  if (peer.privileged()) {
    return true;
  }
  // A host that is also a client has a share for each role, so that new clients it has not
  // read yet never fail its own lookups.
  if (asHost ? peer.unreadFds() - peer.unreadReplies >= kMaxHostFds
             : peer.unreadReplies >= kMaxUnreadFdsPerConnection) {
    return false;
  }
  const UidLedger& unread = budgets_.unreadFds;
  const uint32_t account = peer.account.account;
  for (int pass = 0; pass < 2; ++pass) {
    const bool accountFull = unread.held(account) + more > unread.caps().perAccount;
    const bool allFull = unread.heldByAll() + more > unread.caps().total;
    if (!accountFull && !allFull) {
      return true;
    }
    if (pass == 1) {
      break;
    }
    for (auto& [id, other] : peers_) {
      if (other->unreadFds() > 0 && (allFull || other->account.account == account)) {
        settleUnread(*other);
      }
    }
  }
  return false;
}

void RegistryServer::countUnread(Peer& peer, bool asHost) {
  if (peer.privileged()) {
    return;
  }
  // mayPass saw room for it.
  static_cast<void>(peer.charges.unreadFds.add(1));
  if (!asHost) {
    ++peer.unreadReplies;
  }
}

void RegistryServer::settleUnread(Peer& peer) {
  if ((peer.unreadFds() == 0 && !peer.newClients) || peer.out.queuedFds() > 0) {
    return;
  }
  int unsent = 0;
  if (::ioctl(peer.socket.get(), SIOCOUTQ, &unsent) != 0 || unsent != 0) {
    return;
  }
  forgetUnread(peer);
}

void RegistryServer::forgetUnread(Peer& peer) {
  peer.newClients.reset();
  peer.charges.unreadFds.clear();
  peer.unreadReplies = 0;
}

}  // namespace vantle::registry
