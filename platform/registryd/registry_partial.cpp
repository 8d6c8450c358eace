// Requests not yet whole: what a peer that sends half a request makes the registry hold. Each
// peer's unfinished request, the tail of its buffer after the whole requests in it, is charged to
// its account's share and the total of the unprivileged accounts, or to the reserve of the
// privileged ones (registry_limits.h), and the peer whose charge would take one past it is
// closed. Whole requests are charged nothing, also those left for the peer's next turn: they are
// served in the rounds that follow, and the buffer is freed once empty. A buffer that holds
// nothing whole is charged for all the memory it holds, and gives back what it has beyond twice
// its bytes, so that the charge stays near what was sent. Buffers freed with their peers go back
// to the system, so that a flood leaves no resident memory behind it.
#include <malloc.h>

#include "registry_limits.h"
#include "registry_server.h"

namespace vantle::registry {
namespace {

// Freed buffer memory that makes it worth handing free pages back to the system.
constexpr size_t kReturnFreedAfter = size_t{1} * 1024 * 1024;

}  // namespace

bool RegistryServer::chargePartial(Peer& peer) {
  const size_t unfinished = peer.in.unfinishedBytes();
  size_t now = unfinished;
  if (unfinished > 0 && unfinished == peer.in.buffered()) {
    const size_t before = peer.in.heldBytes();
    peer.in.shrinkToFit();
    freedSinceReturn_ += before - peer.in.heldBytes();
    now = peer.in.heldBytes();
  }
  LedgerCharge& charge = peer.charges.partialBytes;
  if (now < charge.amount()) {
    freedSinceReturn_ += charge.amount() - now;
  }
  return charge.holdExactly(now);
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
