// The limit the transport is measured against: a request/response round trip between two
// processes over a SOCK_SEQPACKET socket pair, with nothing on top of the two system calls per
// side. A forked child answers each message with one of the same size, or, in the descriptor
// mode, with the message and one end of a new socket pair attached (what a lookup costs at
// least).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vantle::bench {

class RawPeer {
 public:
  // Forks the answering child. maxSize: the largest message that will be sent.
  explicit RawPeer(size_t maxSize);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool ok() const { return child_ > 0; }

  // Runs `count` round trips of `size` bytes each way and returns the mean microseconds of one;
  // a negative value when the peer failed. With passFd, each answer carries a new descriptor,
  // which is received and closed.
  double roundTrips(size_t size, int count, bool passFd);

 private:
  int socket_ = -1;
  pid_t child_ = -1;
  size_t maxSize_;
};

}  // namespace vantle::bench
