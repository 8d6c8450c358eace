// The framing's writer. A message that carries a descriptor starts a send of its own, which
// passes the descriptor with its first byte; bytes before it never go in the same send.
#include "wire/message_writer.h"

#include <sys/uio.h>

#include <cassert>
#include <cstring>
#include <utility>

#include "wire/descriptor_closer.h"
#include "wire/socket_io.h"

namespace vantle {
namespace {

// A queue keeps buffers up to this size once they empty; larger ones are freed.
constexpr size_t kKeptCapacity = 4096;

}  // namespace

void MessageWriter::queue(const wire::Header& header, const uint8_t* payload, UniqueFd fd) {
  // Bytes queued behind a borrowed payload would be sent before the rest of it.
  assert(borrowedSize_ == 0);
  assert(header.length == 0 || payload != nullptr);
  const size_t start = out_.size();
  out_.resize(start + wire::kHeaderSize + header.length);
  wire::encodeHeader(header, out_.data() + start);
  if (header.length > 0) {
    std::memcpy(out_.data() + start + wire::kHeaderSize, payload, header.length);
  }
  if (fd) {
    const uint64_t streamStart = outBase_ + start;
    fds_.push_back(
        QueuedFd{streamStart, streamStart + wire::kHeaderSize + header.length, std::move(fd)});
  }
}

void MessageWriter::queueBorrowed(const wire::Header& header, const uint8_t* payload) {
  // One borrowed payload at a time: the writer keeps one pointer to it.
  assert(borrowedSize_ == 0);
  assert(header.length == 0 || payload != nullptr);
  const size_t start = out_.size();
  out_.resize(start + wire::kHeaderSize);
  wire::encodeHeader(header, out_.data() + start);
  borrowed_ = payload;
  borrowedSize_ = header.length;
  borrowedSent_ = 0;
}

status_t MessageWriter::flush(int fd, int flags) {
  while (outSent_ < out_.size()) {
    const uint64_t position = outBase_ + outSent_;
    uint64_t end = outBase_ + out_.size();
    int passFd = -1;
    if (fdsSent_ < fds_.size()) {
      QueuedFd& next = fds_[fdsSent_];
      if (next.start == position) {
        passFd = next.fd.get();
        end = next.end;
      } else {
        end = next.start;
      }
    }
    iovec iov[2] = {{out_.data() + outSent_, static_cast<size_t>(end - position)}, {}};
    size_t count = 1;
    // The header of a borrowed message and its payload leave together.
    if (passFd < 0 && end == outBase_ + out_.size() && borrowedSize_ > 0) {
      iov[count++] = {const_cast<uint8_t*>(borrowed_), borrowedSize_};
    }
    const ssize_t n = sendMessage(fd, iov, count, passFd, flags);
    if (n == -EAGAIN || n == -EWOULDBLOCK || n == 0) {
      trim();
      return kOk;
    }
    if (n == -ETOOMANYREFS && passFd >= 0) {
      refuseDescriptor();
      continue;
    }
    if (n < 0) {
      return static_cast<status_t>(n);
    }
    if (passFd >= 0) {
      // It went with the first byte; the rest of its message may follow in later sends.
      fds_[fdsSent_].fd.reset();
      ++fdsSent_;
    }
    const auto sent = static_cast<size_t>(n);
    const size_t fromOut = std::min(sent, out_.size() - outSent_);
    outSent_ += fromOut;
    borrowedSent_ += sent - fromOut;
  }
  const status_t status = flushBorrowed(fd, flags);
  trim();
  return status;
}

// What is left of a borrowed payload once the bytes before it have gone.
status_t MessageWriter::flushBorrowed(int fd, int flags) {
  while (borrowedSent_ < borrowedSize_) {
    iovec iov{const_cast<uint8_t*>(borrowed_) + borrowedSent_, borrowedSize_ - borrowedSent_};
    const ssize_t n = sendMessage(fd, &iov, 1, -1, flags);
    if (n == -EAGAIN || n == -EWOULDBLOCK || n == 0) {
      return kOk;
    }
    if (n < 0) {
      return static_cast<status_t>(n);
    }
    borrowedSent_ += static_cast<size_t>(n);
  }
  return kOk;
}

// The kernel passes no more descriptors while too many that this process sent wait unread at
// their receivers (its cap on descriptors in flight, which privilege lifts). The message then
// goes without its own rather than the connection being lost; the policy may rewrite its header
// to tell the receiver.
void MessageWriter::refuseDescriptor() {
  QueuedFd& next = fds_[fdsSent_];
  closeConnection(std::move(next.fd), {});
  ++fdsSent_;
  ++fdsRefused_;
  if (onRefused_ == nullptr) {
    return;
  }
  // Nothing of the message has been sent: it starts at the first unsent byte.
  uint8_t* bytes = out_.data() + (next.start - outBase_);
  wire::Header header = wire::decodeHeader(bytes);
  onRefused_(&header);
  wire::encodeHeader(header, bytes);
}

void MessageWriter::trim() {
  if (outSent_ == out_.size() && borrowedSent_ == borrowedSize_) {
    outBase_ += out_.size() + borrowedSize_;
    out_.clear();
    outSent_ = 0;
    borrowed_ = nullptr;
    borrowedSize_ = borrowedSent_ = 0;
    if (out_.capacity() > kKeptCapacity) {
      std::vector<uint8_t>().swap(out_);
    }
  } else if (outSent_ >= kKeptCapacity && borrowedSize_ == 0) {
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(outSent_));
    outBase_ += outSent_;
    outSent_ = 0;
  }
  if (fdsSent_ == fds_.size()) {
    fds_.clear();
    fdsSent_ = 0;
  }
}

void MessageWriter::clear() {
  outBase_ += out_.size() + borrowedSize_;
  std::vector<uint8_t>().swap(out_);
  outSent_ = 0;
  borrowed_ = nullptr;
  borrowedSize_ = borrowedSent_ = 0;
  for (; fdsSent_ < fds_.size(); ++fdsSent_) {
    closeConnection(std::move(fds_[fdsSent_].fd), {});
  }
  fds_.clear();
  fdsSent_ = 0;
}

}  // namespace vantle
