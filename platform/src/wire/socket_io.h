// The socket calls of the transport, in one place: sending a message with one sendmsg (and at
// most one descriptor riding on its first byte), receiving with close-on-exec descriptors, the
// client's bounded waits, addressing and connecting to the registry's endpoint (its path) and
// asking the kernel who the peer is. EINTR is retried here and nowhere else; sends never raise
// SIGPIPE.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cstddef>
#include <vector>

#include "client/deadline.h"
#include "vantle/status.h"
#include "wire/descriptor_closer.h"
#include "wire/unique_fd.h"

namespace vantle {

// Descriptors one receive makes room for: as many as the kernel passes with one send (its
// SCM_MAX_FD). The protocol sends at most one per message, but the kernel closes what does not
// fit in the receiving thread, where a peer's descriptor may block it.
inline constexpr size_t kMaxFdsPerReceive = 253;

// One sendmsg of the vectors, with MSG_NOSIGNAL. passFd (-1 for none) travels as SCM_RIGHTS on
// the first byte. Returns the bytes sent, which may be fewer than offered on a non-blocking
// socket, or -errno (-EAGAIN when nothing could be sent). flags may add MSG_DONTWAIT.
ssize_t sendMessage(int fd, const iovec* iov, size_t iovCount, int passFd, int flags = 0);

// One recvmsg into the vectors, descriptors close-on-exec. Descriptors received are appended to
// *fds, or go to the closer (descriptor_closer.h), charged to sender, when fds is null; all of
// them go there when the control data arrived cut off. Returns the bytes received, 0 at the end
// of the stream, or -errno: -EDQUOT, the bytes lost, once the sender is past its bound of
// descriptors waiting to be closed. flags may add MSG_DONTWAIT for one non-blocking read of a
// blocking socket.
ssize_t receiveMessage(int fd, const iovec* iov, size_t iovCount, std::vector<UniqueFd>* fds,
                       int flags = 0, const DescriptorSender& sender = {});
ssize_t receiveMessage(int fd, void* data, size_t length, std::vector<UniqueFd>* fds, int flags = 0,
                       const DescriptorSender& sender = {});

// Blocking helpers for the client side. sendAll sends every byte of up to kMaxSendVectors
// vectors (passFd with the first one). receiveExact reads exactly length bytes (descriptors as
// receiveMessage takes them). Both return
// kOk, kDeadObject when the peer is gone (end of stream, EPIPE, ECONNRESET), kTimedOut when the
// deadline (may be null: none) passed first, or another -errno (kBadValue for too many vectors).
inline constexpr size_t kMaxSendVectors = 4;
[[nodiscard]] status_t sendAll(int fd, const iovec* iov, size_t iovCount, int passFd,
                               Deadline* deadline = nullptr);
[[nodiscard]] status_t receiveExact(int fd, void* data, size_t length, std::vector<UniqueFd>* fds,
                                    Deadline* deadline = nullptr,
                                    const DescriptorSender& sender = {});

// Gives a client's socket its receive and send timeouts of kLongWait (timeouts.h), once, so
// that no blocking call on it waits longer: an operation that needs more waits in awaitSocket,
// under its deadline.
[[nodiscard]] status_t setWaitSlice(int fd);

// Waits until the socket is ready for events (POLLIN, POLLOUT), running the long-wait hook when
// the wait comes to count as long. kOk once it is ready (or has hung up: the next call tells),
// kTimedOut once the deadline has passed (null: waits for as long as it takes), or -errno.
[[nodiscard]] status_t awaitSocket(int fd, short events, Deadline* deadline);

// The registry's endpoint (wire::kRegistrySocketPath) as an address for bind or connect, and its
// length.
void registryAddress(sockaddr_un* address, socklen_t* length);

// Connects a new close-on-exec stream socket to the registry's endpoint. -ECONNREFUSED (or
// -ENOENT) when no registry listens there. A nonBlocking socket is left so, and gives -EAGAIN
// at once where a blocking one would wait for room in the registry's queue of connections. With
// a deadline, a blocking socket gets its wait slices first, and that wait lasts until the
// deadline (else kTimedOut); without one, as long as it takes.
[[nodiscard]] status_t connectToRegistry(UniqueFd* out, bool nonBlocking = false,
                                         Deadline* deadline = nullptr);

// The kernel's record of the peer (SO_PEERCRED), taken when the connection was made.
[[nodiscard]] bool peerCredentials(int fd, ucred* out);

// Sets (or with false clears) O_NONBLOCK.
[[nodiscard]] status_t setNonBlocking(int fd, bool nonBlocking = true);

}  // namespace vantle
