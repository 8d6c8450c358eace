// What an end does with a descriptor it did not ask for. Closing a descriptor can block for as
// long as the file's last holder makes it wait (a socket set to linger with unsent data waits out
// its linger in close), so no thread that serves closes one a peer sent. A socket that faces a
// sender this process does not trust refuses descriptors in the kernel where the kernel can
// (refuseDescriptors: SO_PASSRIGHTS off); every descriptor that still arrives unasked goes to the
// closer (closeElsewhere), one thread whose only work is close(), started when there is something
// to close and ended once there is nothing left, so that no process holds it idle and none is
// kept alive by it; a fork's child gets the queue whole and a thread of its own when it needs
// one. What waits for the closer is bounded per sender (a UidLedger), and a sender past its bound
// loses its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/unique_fd.h"

namespace vantle {

// The account of a sender whose uid the receiving end does not know.
inline constexpr uint32_t kUnknownSender = UINT32_MAX;

// Who sent descriptors: the account (the sender's uid) their pending closes are charged to.
struct DescriptorSender {
  uint32_t account = kUnknownSender;
  bool privileged = false;
};

// Descriptors waiting for the closer: for one unprivileged sender, for all of them, and the
// reserve of the privileged ones.
inline constexpr size_t kMaxPendingClosesPerSender = 16;
inline constexpr size_t kMaxPendingCloses = 1024;
inline constexpr size_t kReservedPendingCloses = 256;

// Asks the kernel to refuse every descriptor sent to this socket (on a listener, also to the
// connections it takes in, which inherit it); a sender then gets EPERM. False where the kernel
// cannot, or the process uses the fallback (forceDescriptorFallback): descriptors then arrive and
// go to the closer.
[[nodiscard]] bool refuseDescriptors(int socket);

// Hands the descriptors (emptied) or the descriptor to the closer, charged to sender. They are
// taken whatever the answer: false when the sender is past its bound, and its connection is to
// be closed.
[[nodiscard]] bool closeElsewhere(std::vector<UniqueFd>* fds, const DescriptorSender& sender);
[[nodiscard]] bool closeElsewhere(UniqueFd fd, const DescriptorSender& sender);

// Whether one more descriptor of sender's would be within its bound.
bool closerHasRoomFor(const DescriptorSender& sender);

// Closes a connected socket whose peer may have sent descriptors that are still unread in it:
// the kernel would close those in this thread. A socket that refuses descriptors, or whose
// queue is empty once nothing more can arrive (shut down for reading), is closed here; any
// other goes to the closer.
void closeConnection(UniqueFd socket, const DescriptorSender& sender);

// Descriptors handed to the closer and not yet closed.
size_t pendingCloses();
// Waits until the closer has closed everything it was given, for at most timeout: whether it
// has. For the tests, which count descriptors.
[[nodiscard]] bool waitForPendingCloses(std::chrono::milliseconds timeout);

// Makes this process act (or, with false, no longer act) as on a kernel that cannot refuse
// descriptors: refuseDescriptors does nothing and reports so. Only tests call it: the tests'
// builds of the programs before main, and unit tests around the cases that need it.
void forceDescriptorFallback(bool forced = true);

}  // namespace vantle
