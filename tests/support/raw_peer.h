// What the end-to-end tests' raw peers (registry_peer.h, hostile_peer.h) share: a message as a
// peer receives it, the bytes of a name, a send of every byte with descriptors riding on the
// first, and an exact receive that keeps every descriptor that arrives. Plain sendmsg and
// recvmsg on a blocking socket, so that a test sees replies, descriptors and closes exactly as
// any peer does, and the close of a connection; waits are bounded by the socket's own timeouts
// (setRawTimeouts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "unique_fd.h"
#include "wire.h"

namespace vantle::test {

// One message as a peer receives it, with the descriptors that came with it.
struct Message {
  wire::Header header;
  std::vector<uint8_t> payload;
  std::vector<UniqueFd> fds;

  int32_t code() const { return static_cast<int32_t>(header.code); }
};

// The bytes of one string item.
std::vector<uint8_t> nameItem(std::u16string_view name);

// Sets the socket's receive and send timeouts, so that no raw peer waits for ever.
void setRawTimeouts(int fd, int seconds);

// Sends every byte, passFds riding as SCM_RIGHTS on the first sendmsg (which goes out even when
// bytes is empty). EINTR is retried; false when the peer stopped taking them (it closed, or a
// send timed out).
bool sendRawBytes(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& passFds);

// Receives exactly length bytes, appending to *fds every descriptor that came with them
// (close-on-exec). EINTR is retried; false at the end of the stream or after the timeout.
bool receiveRawExact(int fd, uint8_t* data, size_t length, std::vector<UniqueFd>* fds);

// Reads and drops whatever comes until the peer closes: true at the end of the stream (or a
// reset), false when the receive timed out first.
bool waitForRawClose(int fd);

}  // namespace vantle::test
