// MessageWriter: the sending half of the framing. It queues whole messages, sends them as far
// as a non-blocking socket takes them, and keeps a descriptor riding on the first byte of the
// message it belongs to: the bytes up to that message go in sends of their own, and the
// message's first send carries the descriptor, so that the receiver (MessageReader) ties it to
// the right message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantle/status.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle {

class MessageWriter {
 public:
  // Rewrites the header of a message whose descriptor the kernel would not pass, which then
  // goes without it. May be null: the message goes unchanged.
  using RefusalPolicy = void (*)(wire::Header* header);
  explicit MessageWriter(RefusalPolicy onRefused = nullptr) : onRefused_(onRefused) {}
  ~MessageWriter() { clear(); }
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  // Queues one message, its payload copied (header.length bytes), fd riding on it.
  void queue(const wire::Header& header, const uint8_t* payload, UniqueFd fd = UniqueFd());
  // Queues one message without copying its payload, which must stay as it is until the queue is
  // empty; nothing may be queued after it until then. It carries no descriptor.
  void queueBorrowed(const wire::Header& header, const uint8_t* payload);

  // Sends queued bytes until the socket would block or the queue is empty; flags may add
  // MSG_DONTWAIT for a blocking socket. kOk, or the socket's -errno (the connection is broken). A
  // descriptor that the kernel refuses to pass (too many in flight) is dropped and counted, and
  // its message goes without it.
  [[nodiscard]] status_t flush(int fd, int flags = 0);

  size_t queuedBytes() const { return out_.size() - outSent_ + borrowedSize_ - borrowedSent_; }
  size_t queuedFds() const { return fds_.size() - fdsSent_; }
  // Descriptors refused so far, ever.
  size_t refusedFds() const { return fdsRefused_; }
  // Drops everything queued; the descriptors not yet sent close (as connections whose peer may
  // have written descriptors into them: closeConnection).
  void clear();

 private:
  // A queued descriptor: it rides on stream byte start, the first of its message, which ends at
  // end. Offsets count every byte ever queued.
  struct QueuedFd {
    uint64_t start = 0;
    uint64_t end = 0;
    UniqueFd fd;
  };

  [[nodiscard]] status_t flushBorrowed(int fd, int flags);
  void refuseDescriptor();
  void trim();

  RefusalPolicy onRefused_;
  std::vector<uint8_t> out_;  // queued bytes; out_[0] is byte outBase_ of the stream
  uint64_t outBase_ = 0;
  size_t outSent_ = 0;  // bytes of out_ already sent
  // A borrowed payload follows the bytes of out_.
  const uint8_t* borrowed_ = nullptr;
  size_t borrowedSize_ = 0;
  size_t borrowedSent_ = 0;
  std::vector<QueuedFd> fds_;
  size_t fdsSent_ = 0;
  size_t fdsRefused_ = 0;
};

}  // namespace vantle
