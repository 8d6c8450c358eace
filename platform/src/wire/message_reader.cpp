// The framing's reader (docs/wire-format.md). The header is checked against the table of kinds
// before the payload is read, so a peer cannot make a reader hold more than the kind it
// announces allows, and the buffer grows only with the bytes that arrive.
#include "wire/message_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <utility>

#include "wire/socket_io.h"

namespace vantle {
namespace {

// What a receive into an empty buffer is offered: a small message arrives whole, and a reader
// holds no more than this until more comes.
constexpr size_t kFirstRoom = 4096;
// A buffer grown past this is freed by trim() once it runs empty.
constexpr size_t kKeptCapacity = kFirstRoom;

bool wouldBlock(ssize_t n) { return n == -EAGAIN || n == -EWOULDBLOCK; }

}  // namespace

MessageReader::MessageReader(wire::End end, size_t capacity, bool keepFds)
    : side_(end), capacity_(capacity), keepFds_(keepFds) {}

void MessageReader::compact() {
  if (start_ == 0) {
    return;
  }
  std::memmove(in_.get(), in_.get() + start_, end_ - start_);
  base_ += start_;
  end_ -= start_;
  start_ = 0;
}

status_t MessageReader::receive(int fd, int flags, Received* out, std::vector<uint8_t>* scratch) {
  *out = Received{};
  compact();
  size_t room = capacity_ - end_;
  uint8_t* into = nullptr;
  if (scratch != nullptr) {
    if (scratch->size() < room) {
      scratch->resize(capacity_);
    }
    into = scratch->data();
  } else {
    // The buffer grows with the bytes that arrive, not with the largest message it may take.
    if (end_ == allocated_) {
      grow(std::min(capacity_, std::max(kFirstRoom, 2 * allocated_)));
    }
    room = allocated_ - end_;
    into = in_.get() + end_;
  }
  if (pastBound_) {
    return kDeadObject;
  }
  std::vector<UniqueFd> received;
  const ssize_t n = receiveMessage(fd, into, room, keepFds_ ? &received : nullptr, flags, sender_);
  if (wouldBlock(n)) {
    out->drained = true;
    return kOk;
  }
  if (n <= 0) {
    return kDeadObject;
  }
  const auto got = static_cast<size_t>(n);
  if (scratch != nullptr) {
    grow(std::max(end_ + got, std::min(capacity_, 2 * allocated_)));
    std::memcpy(in_.get() + end_, scratch->data(), got);
  }
  const uint64_t from = base_ + end_;
  end_ += got;
  for (UniqueFd& passed : received) {
    fds_.push_back(ReceivedFd{from, base_ + end_, std::move(passed)});
  }
  out->bytes = got;
  out->drained = got < room;
  return kOk;
}

status_t MessageReader::receiveInto(int fd, uint8_t* into, size_t length, int flags, size_t* got) {
  // Bytes that come now follow those buffered: taking them first would reorder the stream.
  assert(buffered() == 0);
  *got = 0;
  if (pastBound_) {
    return kDeadObject;
  }
  const ssize_t n = receiveMessage(fd, into, length, nullptr, flags, sender_);
  if (wouldBlock(n)) {
    return kOk;
  }
  if (n <= 0) {
    return kDeadObject;
  }
  *got = static_cast<size_t>(n);
  base_ += *got;
  return kOk;
}

bool MessageReader::peekHeader(wire::Header* out) const {
  if (buffered() < wire::kHeaderSize) {
    return false;
  }
  *out = wire::decodeHeader(in_.get() + start_);
  return true;
}

bool MessageReader::hasWholeMessage() const {
  wire::Header header;
  return peekHeader(&header) && buffered() - wire::kHeaderSize >= header.length;
}

status_t MessageReader::nextHeader(wire::Header* out, bool* ready) {
  *ready = false;
  wire::Header header;
  if (!peekHeader(&header)) {
    return kOk;
  }
  if (!wire::accepts(header, side_)) {
    return kBadValue;
  }
  consume(wire::kHeaderSize);
  *out = header;
  *ready = true;
  return kOk;
}

status_t MessageReader::next(Frame* out, bool* complete) {
  *complete = false;
  wire::Header header;
  if (!peekHeader(&header)) {
    return kOk;
  }
  if (!wire::accepts(header, side_) || wire::kHeaderSize + header.length > capacity_) {
    return kBadValue;
  }
  if (header.length > buffered() - wire::kHeaderSize) {
    return kOk;
  }
  out->fd = keepFds_ && wire::carriesDescriptor(header) ? takeFd(wire::kHeaderSize + header.length)
                                                        : UniqueFd();
  out->header = header;
  out->payload = in_.get() + start_ + wire::kHeaderSize;
  consume(wire::kHeaderSize + header.length);
  *complete = true;
  return kOk;
}

size_t MessageReader::takeBuffered(uint8_t* out, size_t max) {
  const size_t take = std::min(max, buffered());
  // An empty take may have no buffer behind it, and memcpy must not be given a null pointer.
  if (take > 0) {
    std::memcpy(out, in_.get() + start_, take);
  }
  consume(take);
  return take;
}

UniqueFd MessageReader::takeFd(size_t size) {
  // Descriptors of receives that ended before this message belonged to none. The message's own
  // came with the receive that holds its first byte, or did not come at all; and since the
  // descriptor's send starts at its message and the kernel ends a receive right after the bytes
  // sent with a descriptor, no other message starts after its own in that receive. A message
  // followed by another in the same receive (its own descriptor was refused or lost) leaves the
  // descriptor to the later one.
  const uint64_t at = base_ + start_;
  size_t belongedToNone = fdsTaken_;
  while (belongedToNone < fds_.size() && fds_[belongedToNone].to <= at) {
    ++belongedToNone;
  }
  dropFds(belongedToNone);
  if (fdsTaken_ == fds_.size()) {
    return UniqueFd();
  }
  const ReceivedFd& next = fds_[fdsTaken_];
  if (next.from > at || at + size < next.to) {
    return UniqueFd();
  }
  return std::move(fds_[fdsTaken_++].fd);
}

void MessageReader::consume(size_t bytes) {
  assert(bytes <= buffered());
  start_ += bytes;
  if (start_ != end_) {
    return;
  }
  // The payload of the message just taken stays readable until the next receive: the buffer
  // is only rewound, never freed, while it may still be pointed into.
  base_ += start_;
  start_ = end_ = 0;
  dropFds(fds_.size());
  fds_.clear();
  fdsTaken_ = 0;
}

void MessageReader::dropFds(size_t to) {
  for (; fdsTaken_ < to; ++fdsTaken_) {
    if (!closeElsewhere(std::move(fds_[fdsTaken_].fd), sender_)) {
      pastBound_ = true;
    }
  }
}

void MessageReader::trim() {
  if (allocated_ > kKeptCapacity) {
    freeIfEmpty();
  }
}

size_t MessageReader::unfinishedBytes() const {
  size_t at = start_;
  while (end_ - at >= wire::kHeaderSize) {
    const size_t length = wire::decodeHeader(in_.get() + at).length;
    if (length > end_ - at - wire::kHeaderSize) {
      break;
    }
    at += wire::kHeaderSize + length;
  }
  return end_ - at;
}

void MessageReader::shrinkToFit() {
  const size_t held = buffered();
  if (held == 0 || allocated_ / 2 <= held) {
    return;
  }
  auto kept = std::make_unique_for_overwrite<uint8_t[]>(held);
  std::memcpy(kept.get(), in_.get() + start_, held);
  in_ = std::move(kept);
  allocated_ = held;
  base_ += start_;
  end_ = held;
  start_ = 0;
}

void MessageReader::freeIfEmpty() {
  if (end_ == start_) {
    in_.reset();
    allocated_ = 0;
  }
}

void MessageReader::clear() {
  base_ += end_;
  start_ = end_ = 0;
  dropFds(fds_.size());
  fds_.clear();
  fdsTaken_ = 0;
  pastBound_ = false;  // what was past its bound went with what was dropped
  // The storage stays until the reader goes: a payload being handled when its connection is
  // closed stays readable.
}

void MessageReader::grow(size_t size) {
  if (size <= allocated_) {
    return;
  }
  // Only the bytes not yet taken move: the buffer is compacted before every receive.
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(size);
  if (end_ > start_) {
    std::memcpy(grown.get() + start_, in_.get() + start_, end_ - start_);
  }
  in_ = std::move(grown);
  allocated_ = size;
}

}  // namespace vantle
