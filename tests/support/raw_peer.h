// A peer made of plain socket calls, for the tests that speak the wire format themselves (the
// registry, hostile and security tests, and the unit tests on a socket pair): one send of every
// byte with descriptors riding on the first, one exact receive that keeps every descriptor that
// arrives, and a connection to the registry or an object built on them. Plain sendmsg and
// recvmsg on a blocking socket, so that a test sees replies, descriptors and closes exactly as
// any peer does; every wait is bounded by the socket's own timeouts (setSocketTimeouts).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "message_bytes.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::test {

// One message as a peer receives it, with the descriptors that came with it.
struct Message {
  wire::Header header;
  std::vector<uint8_t> payload;
  std::vector<UniqueFd> fds;

  int32_t code() const { return static_cast<int32_t>(header.code); }
};

// How long a raw peer waits for any one send or receive.
inline constexpr std::chrono::seconds kRawPeerTimeout{10};

// Sets the socket's receive and send timeouts, so that nothing waits on it for ever.
void setSocketTimeouts(int fd, std::chrono::seconds timeout);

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

// A connected stream socket: to the registry, or an object connection a lookup handed out.
// Receives and sends time out (kRawPeerTimeout), so no test hangs on a daemon that misbehaves.
class RawPeer {
 public:
  // Connects to the registry's endpoint; a failure to connect fails the test.
  RawPeer();
  // Takes a socket that is already connected (an object connection), made blocking.
  explicit RawPeer(UniqueFd socket);

  int fd() const { return fd_.get(); }
  bool connected() const { return fd_.valid(); }
  void close() { fd_.reset(); }
  UniqueFd take() { return std::move(fd_); }
  // Who the kernel says is at the other end.
  ucred peerCredentials() const;

  // Sends every byte, passFds riding on the first one. False when the peer stopped taking them
  // (it closed, or a send timed out).
  bool sendBytes(const std::vector<uint8_t>& bytes, const std::vector<int>& passFds = {}) {
    return sendRawBytes(fd_.get(), bytes, passFds);
  }
  // One message of the kind, with the payload and the other header fields.
  bool send(wire::Kind kind, uint32_t handle, const std::vector<uint8_t>& payload = {},
            const HeaderFields& fields = {}) {
    return sendBytes(messageBytes(kind, handle, payload, fields));
  }
  // Sends without waiting, as far as the socket takes it: the bytes taken.
  size_t sendWithoutWaiting(const uint8_t* data, size_t size);

  // The next message, or nothing at the end of the stream, after the timeout, or when its
  // header announces more than any daemon sends.
  std::optional<Message> receive();

  // Whether the other side closes this connection within the timeout; whatever it still sends
  // before that is read and dropped.
  bool closedByPeer() { return waitForRawClose(fd_.get()); }

 private:
  UniqueFd fd_;
};

// A lookup over a fresh registry connection: the object connection and its handle, or an
// invalid descriptor when the name is not found.
UniqueFd lookupConnection(std::u16string_view name, uint32_t* handle);

}  // namespace vantle::test
