// RegistryConnection: the bytes of one process's connection to the registry, and how a process
// makes one and decides whether to believe it. The connection holds the socket and frames what
// crosses it: requests queued and sent, messages from the registry checked against the limits of
// their kind and taken whole. It waits for nothing itself; its two users decide how to wait: the
// blocking request/reply client of the tool and of service writers (registry_client.h), and a
// host's asynchronous link (host/host_registry_connection.h), which share one connection when a
// host also makes requests of its own.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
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
[[nodiscard]] bool isTrustedRegistry(const ucred& peer);

// Who holds the registry's endpoint, as a client sees it, for a refusal's message: kOk with
// the kernel's record of the process that listens there, or the connect's negative errno
// (-ECONNREFUSED when the name is bound but nobody listens, -EAGAIN when its queue is full).
// Never waits.
[[nodiscard]] status_t registryEndpointHolder(ucred* out);

// "the registry endpoint is held by uid U (pid P), which is not trusted"; without the pid when
// the kernel could not name one in this process's pid namespace.
std::string untrustedRegistryText(const ucred& peer);

// The messages the registry sends a host at any moment, not as answers.
[[nodiscard]] bool isUnasked(const wire::Header& header);

class RegistryConnection {
 public:
  // Gives the socket its wait slices (setWaitSlice); one that cannot be bounded so is closed.
  explicit RegistryConnection(UniqueFd socket);

  int fd() const { return socket_.get(); }
  // Once the registry has gone, broken the protocol or missed a deadline, the socket is closed
  // and every later operation fails: with kTimedOut after a missed deadline, else kDeadObject.
  [[nodiscard]] bool closed() const { return !socket_; }
  [[nodiscard]] status_t closedStatus() const { return closedStatus_; }
  // Gives up the connection: the socket closes and every later operation fails with status.
  void close(status_t status = kDeadObject);

  // One receive into the buffer, with flags (MSG_DONTWAIT to take only what has arrived). kOk,
  // or kDeadObject once the registry is gone, which closes the connection.
  [[nodiscard]] status_t receive(int flags, MessageReader::Received* out);
  // Takes one complete message out of the buffer. kOk with *complete false when more bytes are
  // needed; kBadValue for a message that breaks the protocol, which closes the connection.
  [[nodiscard]] status_t next(RegistryMessage* out, bool* complete);
  // The header of the message at the front of the buffer, if one is there.
  [[nodiscard]] bool peekHeader(wire::Header* out) const { return reader_.peekHeader(out); }
  // A buffer that a large message grew goes, once nothing is left in it.
  void trim() { reader_.trim(); }

  // Queues one request: kTooBig over the request limit, else kOk (nothing is sent yet).
  [[nodiscard]] status_t queue(wire::Kind kind, uint32_t handle, const uint8_t* payload,
                               size_t length, uint32_t flags = 0);
  // Sends what is queued as far as the socket takes it, with flags (MSG_DONTWAIT: without
  // waiting for room). kOk, or kDeadObject once the registry is gone, which closes it.
  [[nodiscard]] status_t flush(int flags);
  size_t queuedBytes() const { return writer_.queuedBytes(); }

 private:
  UniqueFd socket_;
  status_t closedStatus_ = kDeadObject;  // what an operation on the closed connection gets
  MessageReader reader_;
  MessageWriter writer_;
};

}  // namespace vantle
