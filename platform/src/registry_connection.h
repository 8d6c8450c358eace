// RegistryConnection: one process's connection to the registry, the part of the service manager
// that moves bytes. It sends requests, reads replies in the order the registry answers them, and
// keeps apart the new-client messages that the registry sends a host at any moment: those are
// queued for the host's loop, even when they arrive while a reply is awaited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "unique_fd.h"
#include "vantle/status.h"
#include "wire.h"

namespace vantle {

// One message from the registry, checked against the limits of its kind.
struct RegistryMessage {
  wire::Header header;
  std::vector<uint8_t> payload;
  UniqueFd
      fd;  // the descriptor a lookup-reply (new connection) or a new-client carries, if it came
};

class RegistryConnection {
 public:
  explicit RegistryConnection(UniqueFd socket);

  int fd() const { return socket_.get(); }
  // Once the registry has gone or broken the protocol, the socket is closed and every later
  // operation fails with kDeadObject.
  bool closed() const { return !socket_; }

  // Sends one request and waits for its answer, the next message that is not a new-client.
  // flags go in the request's header.
  // A reply of another kind than expectedKind is a protocol fault: the connection is closed.
  status_t request(wire::Kind kind, uint32_t handle, const uint8_t* payload, size_t length,
                   wire::Kind expectedKind, RegistryMessage* reply, uint32_t flags = 0);
  // Waits for the next message that is not a new-client (the further parts of a listing).
  status_t receiveReply(wire::Kind expectedKind, RegistryMessage* reply);

  // For a host's loop: reads what has arrived without waiting and queues the complete
  // new-client messages. kOk, or kDeadObject once the registry is gone.
  status_t receiveAvailable();
  // Takes the oldest queued new-client message; false when there is none.
  bool takeNewClient(RegistryMessage* out);
  bool hasNewClients() const { return !newClients_.empty(); }

 private:
  // One receive into the buffer; wait says whether it may block.
  status_t fill(bool wait, bool* drained);
  // Takes one complete message out of the buffer. kOk with *complete false when more bytes are
  // needed; kBadValue for a message that breaks the protocol.
  status_t parse(RegistryMessage* out, bool* complete);
  void close();
  // Takes the complete new-client messages that arrived in the same receive as a reply into
  // the queue: the socket has nothing more to say about them, so a loop that waits for it to
  // become readable would not see them.
  void queueBufferedNewClients();

  UniqueFd socket_;
  // A descriptor and the stream bytes [from, to) of the receive it came with.
  struct ReceivedFd {
    uint64_t from = 0;
    uint64_t to = 0;
    UniqueFd fd;
  };

  // Bytes received and not yet taken: [start_, end_) of in_, whose first byte is byte base_ of
  // the stream.
  std::vector<uint8_t> in_;
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t base_ = 0;
  // Descriptors in the order they arrived; a message that carries one takes the one that came
  // with its first byte.
  std::deque<ReceivedFd> fds_;
  std::deque<RegistryMessage> newClients_;
};

}  // namespace vantle
