// RegistryConnection: one process's connection to the registry, the part of the service manager
// that moves bytes. It sends requests, reads replies in the order the registry answers them, and
// keeps apart the new-client messages that the registry sends a host at any moment: those are
// queued for the host's loop, even when they arrive while a reply is awaited. Every wait for a
// reply has a deadline (vantle/timeouts.h); a registry that misses one is given up on.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "client/deadline.h"
#include "vantle/status.h"
#include "wire/message_reader.h"
#include "wire/message_writer.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle {

// One message from the registry, checked against the limits of its kind.
struct RegistryMessage {
  wire::Header header;
  std::vector<uint8_t> payload;
  // The descriptor a lookup-reply (new channel) or a new-client carries, if it came.
  UniqueFd fd;
};

// Connects to the registry of this network namespace and checks who made its endpoint: the
// kernel shows a client the process that called listen() on it. Only an endpoint of uid 0 or of
// this process's effective uid is believed, since another unprivileged user's could hand out
// anything; root that hands its endpoint to a daemon of another uid (socket activation) has
// chosen that daemon. kOk, the connect's negative errno, or kPermissionDenied. Without wait, a
// registry whose queue of new connections is full gives -EAGAIN at once instead of a wait; the
// socket made is blocking either way. With a deadline (and wait), that wait lasts until the
// deadline, else kTimedOut (connectToRegistry).
[[nodiscard]] status_t connectToTrustedRegistry(UniqueFd* out, bool wait = true,
                                                Deadline* deadline = nullptr);

// Whether a client of this process believes an endpoint made by peer.
bool isTrustedRegistry(const ucred& peer);

// Who holds the registry's endpoint, as a client sees it, for a refusal's message: kOk with
// the kernel's record of the process that listens there, or the connect's negative errno
// (-ECONNREFUSED when the name is bound but nobody listens, -EAGAIN when its queue is full).
// Never waits.
[[nodiscard]] status_t registryEndpointHolder(ucred* out);

// "the registry endpoint is held by uid U (pid P), which is not trusted"; without the pid when
// the kernel could not name one in this process's pid namespace.
std::string untrustedRegistryText(const ucred& peer);

class RegistryConnection {
 public:
  // Gives the socket its wait slices (setWaitSlice); one that cannot be bounded so is closed.
  explicit RegistryConnection(UniqueFd socket);

  int fd() const { return socket_.get(); }
  // Once the registry has gone, broken the protocol or missed a deadline, the socket is closed
  // and every later operation fails: with kTimedOut after a missed deadline, else kDeadObject.
  [[nodiscard]] bool closed() const { return !socket_; }

  // Sends one request and waits for its answer, the next message that is not a new-client,
  // until the deadline: kTimedOut when it passes first, which closes the connection.
  // flags go in the request's header.
  // A reply of another kind than expectedKind is a protocol fault: the connection is closed.
  [[nodiscard]] status_t request(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                                 size_t length, wire::Kind expectedKind, RegistryMessage* reply,
                                 Deadline* deadline, uint32_t flags = 0);
  // Waits for the next message that is not a new-client (the further parts of a listing).
  [[nodiscard]] status_t receiveReply(wire::Kind expectedKind, RegistryMessage* reply,
                                      Deadline* deadline);

  // For a host's loop: reads what has arrived without waiting and queues the complete
  // new-client messages. kOk, or kDeadObject once the registry is gone.
  [[nodiscard]] status_t receiveAvailable();
  // Takes the oldest queued new-client message; false when there is none.
  [[nodiscard]] bool takeNewClient(RegistryMessage* out);
  bool hasNewClients() const { return !newClients_.empty(); }
  // Takes the oldest queued name-dropped message (queued as new clients are); false when none.
  [[nodiscard]] bool takeDroppedName(RegistryMessage* out);

  // For a host's loop, requests whose answers are not waited for: send queues one and sends as
  // far as the socket takes it without waiting, flushQueued sends more once it has room. The
  // answers come in the order of the requests: receiveAvailable (or a request() made meanwhile,
  // which first waits for them) reads them, and takeAnswer hands them out. kOk, or kDeadObject
  // once the registry is gone.
  [[nodiscard]] status_t send(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                              size_t length);
  [[nodiscard]] status_t flushQueued();
  bool hasQueued() const { return writer_.queuedBytes() > 0; }
  [[nodiscard]] bool takeAnswer(RegistryMessage* out);

  // Gives up the connection: the socket closes and every later operation fails with status.
  void close(status_t status = kDeadObject);

 private:
  // One receive into the buffer; with a deadline it waits until then for bytes, without one
  // (nullptr) it takes only what has arrived.
  [[nodiscard]] status_t fill(Deadline* deadline, bool* drained);
  // Sends what the writer holds, until the deadline.
  [[nodiscard]] status_t flushWriter(Deadline* deadline);
  // Takes one complete message out of the buffer. kOk with *complete false when more bytes are
  // needed; kBadValue for a message that breaks the protocol, which closes the connection.
  [[nodiscard]] status_t parse(RegistryMessage* out, bool* complete);
  // Reads until a complete message that is not a new-client is in *out (*got true), queueing
  // the new-clients met on the way; with a deadline it waits for more bytes until then, and
  // without one (nullptr) *got stays false once the socket has nothing more. kBadValue for a
  // message that breaks the protocol, kDeadObject once the registry is gone, kTimedOut when the
  // deadline passed; each closes the connection.
  [[nodiscard]] status_t nextOtherThanNewClient(Deadline* deadline, RegistryMessage* out,
                                                bool* got);
  // Takes the complete new-client messages that arrived in the same receive as a reply into
  // the queue: the socket has nothing more to say about them, so a loop that waits for it to
  // become readable would not see them.
  void queueBufferedNewClients();
  // Queues a message for the host: a new client or a name dropped.
  void keepForHost(RegistryMessage message);

  UniqueFd socket_;
  status_t closedStatus_ = kDeadObject;  // what an operation on the closed connection gets
  MessageReader reader_;
  MessageWriter writer_;
  std::deque<RegistryMessage> newClients_;
  std::deque<RegistryMessage> droppedNames_;
  // Answers still to come to send(), and those that came.
  size_t awaited_ = 0;
  std::deque<RegistryMessage> answers_;
};

}  // namespace vantle
