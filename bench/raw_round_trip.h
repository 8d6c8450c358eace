// The limits the transport is measured against: request/response round trips between processes
// over a Unix socket pair, with nothing on top of the two system calls per side. A forked child
// answers each message with one of the same size, or, in the descriptor mode, with the message
// and one end of a new socket pair attached (what a first contact with a host adds at least).
// Two peers can be driven alternately by one client, as `vantle list` alternates between the
// registry and a host.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vantle::bench {

// SOCK_SEQPACKET keeps message bounds; SOCK_STREAM is what the platform's connections use.
// kStreamLoop is SOCK_STREAM with a peer that waits in epoll_wait and then reads without
// blocking, as an event loop serving many connections must: the floor of the daemons' design.
enum class RawKind { kSeqpacket, kStream, kStreamLoop };

class RawPeer {
 public:
  // Forks the answering child. maxSize: the largest message that will be sent.
  explicit RawPeer(size_t maxSize, RawKind kind = RawKind::kSeqpacket);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool ok() const { return child_ > 0; }

  // Runs `count` round trips of `size` bytes each way and returns the mean microseconds of one;
  // a negative value when the peer failed. With passFd, each answer carries a new descriptor,
  // which is received and closed.
  double roundTrips(size_t size, int count, bool passFd);

  // One round trip of `size` bytes (request[0] says whether a descriptor is wanted); false when
  // the peer failed or answered short.
  bool roundTrip(const char* request, char* answer, size_t size);

  size_t maxSize() const { return maxSize_; }

 private:
  int socket_ = -1;
  pid_t child_ = -1;
  size_t maxSize_;
};

// `count` round trips of `size` bytes, taking turns between the two peers (one client, two
// partner processes), and the mean microseconds of one; negative when a peer failed.
double alternatingRoundTrips(RawPeer& first, RawPeer& second, size_t size, int count);

}  // namespace vantle::bench
