// Requests not yet whole: what a peer that sends half a request makes the registry hold. Each
// peer's buffer is counted while it holds bytes not yet served, against its uid's share and the
// total of the unprivileged uids, or against the reserve of the privileged ones
// (registry_limits.h), and the peer whose buffer would take one past it is closed. A request that
// arrives whole is served in the round it came, before anything is counted, and the buffer is
// freed once empty. Buffers freed with their peers go back to the system, so that a flood leaves
// no resident memory behind it.
#include <malloc.h>

#include "registry_limits.h"
#include "registry_server.h"

namespace vantle::registry {
namespace {

// Freed buffer memory that makes it worth handing free pages back to the system.
constexpr size_t kReturnFreedAfter = size_t{1} * 1024 * 1024;

}  // namespace

bool RegistryServer::chargePartial(Peer& peer) {
  const size_t now = peer.in.buffered() > 0 ? peer.in.heldBytes() : 0;
  if (now == peer.partialBytes) {
    return true;
  }
  const bool grew = now > peer.partialBytes;
  if (!grew) {
    freedSinceReturn_ += peer.partialBytes - now;
  }
  bool within = true;
  if (peer.privileged) {
    privilegedPartialBytes_ = privilegedPartialBytes_ - peer.partialBytes + now;
    within = privilegedPartialBytes_ <= kReservedPartialBytes;
  } else {
    size_t& ofUid = partialPerUid_[peer.credentials.uid];
    ofUid = ofUid - peer.partialBytes + now;
    partialBytes_ = partialBytes_ - peer.partialBytes + now;
    within = ofUid <= kMaxPartialBytesPerUid && partialBytes_ <= kMaxPartialBytes;
    if (ofUid == 0) {
      partialPerUid_.erase(peer.credentials.uid);
    }
  }
  peer.partialBytes = now;
  return !grew || within;
}

void RegistryServer::returnFreedMemory() {
  if (freedSinceReturn_ < kReturnFreedAfter) {
    return;
  }
  freedSinceReturn_ = 0;
#ifdef __GLIBC__
  // The allocator keeps freed blocks for reuse; these were the flood's, so the pages go back.
  static_cast<void>(::malloc_trim(0));
#endif
}

}  // namespace vantle::registry
