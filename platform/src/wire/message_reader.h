// MessageReader: the receiving half of the framing every connection of the platform uses. It
// buffers what a stream socket delivers, checks each header against the table of kinds for its
// end (wire::accepts) before a byte of the payload is looked at, and hands each message the
// descriptor that came with the message's first byte. What a payload means is for the end that
// takes it (message_payloads.h).
//
// A descriptor rides on the first byte of its message, so by the time a message is whole in the
// buffer its descriptor has arrived, with the receive that brought the message's first byte;
// the kernel ends that receive within the message. A descriptor that never came (the sender's
// kernel refused it, this process was out of them, or the control data was cut off) leaves its
// message without one, never with the next message's, even when both arrive in one receive. When
// the buffer runs empty, every descriptor still held belonged to no message. A descriptor that
// no message takes goes to the closer (descriptor_closer.h), charged to the reader's sender:
// this thread never closes one a peer sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantle/status.h"
#include "wire/descriptor_closer.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle {

// One whole message. payload points into the reader's buffer and stays valid until the reader
// next receives or is cleared.
struct Frame {
  wire::Header header;
  const uint8_t* payload = nullptr;
  UniqueFd fd;
};

class MessageReader {
 public:
  // end: the end of the connection this reader is, which decides the kinds it takes.
  // capacity: the most bytes the buffer holds, at least a header; a message larger than that is
  // only taken header first (nextHeader). keepFds: whether descriptors are kept for the messages
  // that carry one (wire::carriesDescriptor) or closed on receipt.
  MessageReader(wire::End end, size_t capacity, bool keepFds);
  // The descriptors still held go to the closer.
  ~MessageReader() { dropFds(fds_.size()); }
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Who is at the other end, for the bound on its descriptors waiting to be closed: past it,
  // receive gives kDeadObject.
  void setSender(const DescriptorSender& sender) { sender_ = sender; }
  const DescriptorSender& sender() const { return sender_; }

  struct Received {
    size_t bytes = 0;      // 0 when the socket had nothing (it would block)
    bool drained = false;  // fewer bytes came than there was room for
  };
  // One receive of as much as the buffer has room for; an empty buffer offers kFirstRoom bytes
  // and doubles each time a receive fills it, up to capacity. scratch, when given, is a buffer of
  // at least capacity bytes that many readers share: the bytes land there and only what arrived is
  // kept, so that an idle reader holds no full-sized buffer. kOk, or kDeadObject at the end of
  // the stream or on a socket error.
  [[nodiscard]] status_t receive(int fd, int flags, Received* out,
                                 std::vector<uint8_t>* scratch = nullptr);
  // Like a receive, but straight into the caller's memory, past the buffer (which must be
  // empty): a large payload goes where it belongs without a copy. kOk with the bytes in *got (0:
  // it would block), or kDeadObject.
  [[nodiscard]] status_t receiveInto(int fd, uint8_t* into, size_t length, int flags, size_t* got);

  // Takes the message at the front. kOk with *complete false while more bytes are needed;
  // kBadValue for a header this side does not accept, or a message larger than the buffer.
  [[nodiscard]] status_t next(Frame* out, bool* complete);
  // Takes only the header at the front once it is whole and accepted; its payload follows in
  // takeBuffered and receiveInto.
  [[nodiscard]] status_t nextHeader(wire::Header* out, bool* ready);
  // Moves up to max buffered bytes to out; the count.
  size_t takeBuffered(uint8_t* out, size_t max);
  // The header at the front, unchecked, when it is whole.
  [[nodiscard]] bool peekHeader(wire::Header* out) const;

  size_t buffered() const { return end_ - start_; }
  // Whether a whole message (by its announced length) waits in the buffer.
  bool hasWholeMessage() const;
  // Frees a buffer grown large once nothing is left in it; the payloads taken are then gone.
  void trim();
  // Frees the buffer once nothing is left in it, however small: for a reader among many idle
  // ones (the registry's peers), which then holds no memory between messages.
  void freeIfEmpty();
  // The bytes of memory the buffer holds, filled or not.
  size_t heldBytes() const { return allocated_; }
  // The bytes at the end of the buffer that are not yet a whole message: what is left after every
  // whole message in it, by their announced lengths.
  size_t unfinishedBytes() const;
  // Gives back the room of a buffer that holds less than half of it, keeping its bytes; the
  // payloads taken are then gone.
  void shrinkToFit();
  // Drops what is buffered and every descriptor held.
  void clear();

 private:
  void compact();
  void consume(size_t bytes);
  // The descriptor of the message of this many bytes at the front, if it came.
  UniqueFd takeFd(size_t size);
  // Hands the descriptors no message took to the closer.
  void dropFds(size_t from);

  // A descriptor and the stream bytes [from, to) of the receive it came with.
  struct ReceivedFd {
    uint64_t from = 0;
    uint64_t to = 0;
    UniqueFd fd;
  };

  wire::End side_;
  size_t capacity_;
  bool keepFds_;
  DescriptorSender sender_;
  bool pastBound_ = false;  // the sender went past its bound of pending closes
  // Makes the buffer at least size bytes, keeping what it holds. Not zero-filled: only bytes that
  // arrived are ever read.
  void grow(size_t size);

  // Bytes received and not yet taken: [start_, end_) of in_, whose first byte is byte base_ of
  // the stream. in_ holds allocated_ bytes and grows with what arrives, never to more than twice
  // what it holds nor past capacity_.
  std::unique_ptr<uint8_t[]> in_;
  size_t allocated_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t base_ = 0;
  // Descriptors in the order they came; those before fdsTaken_ are gone. A vector, not a deque:
  // a reader that never sees a descriptor (the registry has thousands) allocates nothing.
  std::vector<ReceivedFd> fds_;
  size_t fdsTaken_ = 0;
};

}  // namespace vantle
