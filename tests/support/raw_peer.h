// The socket calls of the end-to-end tests' raw peers (registry_peer.h, hostile_peer.h): a
// send of every byte with descriptors riding on the first, and an exact receive that keeps
// every descriptor that arrives. Plain sendmsg and recvmsg on a blocking socket, so that a test
// sees replies, descriptors and closes exactly as any peer does; waits are bounded by the
// socket's own timeouts (setRawTimeouts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unique_fd.h"

namespace vantle::test {

// Sets the socket's receive and send timeouts, so that no raw peer waits for ever.
void setRawTimeouts(int fd, int seconds);

// Sends every byte, passFds riding as SCM_RIGHTS on the first sendmsg (which goes out even when
// bytes is empty). EINTR is retried; false when the peer stopped taking them (it closed, or a
// send timed out).
bool sendRawBytes(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& passFds);

// Receives exactly length bytes, appending to *fds every descriptor that came with them
// (close-on-exec). EINTR is retried; false at the end of the stream or after the timeout.
bool receiveRawExact(int fd, uint8_t* data, size_t length, std::vector<UniqueFd>* fds);

}  // namespace vantle::test
