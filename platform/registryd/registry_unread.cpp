// Descriptors the registry has passed that their receivers have not read. The kernel counts
// every one in flight against the registry's open-file limit and passes no more past it, for
// anyone; so a peer that never reads must not be able to pile them up. Each unprivileged peer
// counts what was queued to it since its socket was last seen drained, and its uid and all
// unprivileged peers together are capped too (registry_limits.h). A count is settled lazily,
// when a cap is reached: a peer whose queue here and whose socket's send queue are both empty
// has read everything it was given.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "registry_limits.h"
#include "registry_server.h"

namespace vantle::registry {

bool RegistryServer::mayPass(Peer& peer, bool asHost) {
  settleUnread(peer);
  if (peer.privileged) {
    return true;
  }
  // A host that is also a client has a share for each role, so that new clients it has not
  // read yet never fail its own lookups.
  if (asHost ? peer.unreadFds - peer.unreadReplies >= kMaxHostFds
             : peer.unreadReplies >= kMaxUnreadFdsPerConnection) {
    return false;
  }
  const uint32_t uid = peer.credentials.uid;
  auto overUid = [&] {
    auto it = unreadPerUid_.find(uid);
    return it != unreadPerUid_.end() && it->second >= kMaxUnreadFdsPerUid;
  };
  for (int pass = 0; pass < 2; ++pass) {
    const bool uidFull = overUid();
    const bool allFull = unreadFds_ >= kMaxUnreadFds;
    if (!uidFull && !allFull) {
      return true;
    }
    if (pass == 1) {
      break;
    }
    for (auto& [id, other] : peers_) {
      if (other->unreadFds > 0 && (allFull || other->credentials.uid == uid)) {
        settleUnread(*other);
      }
    }
  }
  return false;
}

void RegistryServer::countUnread(Peer& peer, bool asHost) {
  if (peer.privileged) {
    return;
  }
  ++peer.unreadFds;
  if (!asHost) {
    ++peer.unreadReplies;
  }
  ++unreadPerUid_[peer.credentials.uid];
  ++unreadFds_;
}

void RegistryServer::settleUnread(Peer& peer) {
  if ((peer.unreadFds == 0 && peer.unreadFromUid.empty()) || peer.out.queuedFds() > 0) {
    return;
  }
  int unsent = 0;
  if (::ioctl(peer.socket.get(), SIOCOUTQ, &unsent) != 0 || unsent != 0) {
    return;
  }
  forgetUnread(peer);
}

void RegistryServer::forgetUnread(Peer& peer) {
  peer.unreadFromUid.clear();
  if (peer.unreadFds == 0) {
    return;
  }
  auto it = unreadPerUid_.find(peer.credentials.uid);
  if (it != unreadPerUid_.end()) {
    it->second -= peer.unreadFds;
    if (it->second == 0) {
      unreadPerUid_.erase(it);
    }
  }
  unreadFds_ -= peer.unreadFds;
  peer.unreadFds = 0;
  peer.unreadReplies = 0;
}

}  // namespace vantle::registry
