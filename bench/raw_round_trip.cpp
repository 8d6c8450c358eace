// The raw round trips of raw_round_trip.h. The first byte of every request says which answer is
// wanted: 0 an echo, 1 an echo with a new descriptor attached.
#include "raw_round_trip.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bench_stats.h"
#include "control_message.h"

namespace vantle::bench {
namespace {

// Measures request and answer round trips between this process and a forked child over a Unix
// socket pair. The RawPeer constructor forks the child, which stays in a receive and send loop,
// and the parent keeps the other end of the pair. A round trip sends one request and then collects
// bytes until the answer is as long as the request. The timed functions reuse their buffers and
// read the clock only before and after the whole series.
ssize_t sendWithFd(int socket, const void* data, size_t size, int fd) {
  iovec iov{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  test::DescriptorControl<1> control;
  // With a negative fd the count is 0, which is how roundTrip sends its plain requests.
  control.attachDescriptors(&message, &fd, fd >= 0 ? 1 : 0);
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Receives one message, or on a stream what is there of it; a descriptor that came with it is
// closed at once.
ssize_t receiveClosingFd(int socket, void* data, size_t size) {
  iovec iov{data, size};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  test::DescriptorControl<1> control;
  control.receiveInto(&message);
  ssize_t n;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  test::forEachReceivedDescriptor(&message, [](int fd) { ::close(fd); });
  return n;
}

// Receives exactly `size` bytes: a stream may hand a message over in pieces.
bool receiveWhole(int socket, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = receiveClosingFd(socket, data + got, size - got);
    // Zero means that the peer has closed its end, so an answer cut off in the middle counts as a
    // failure.
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Waits until the socket is readable, as an event loop does; false when the wait failed.
bool waitReadable(int epoll) {
  epoll_event event{};
  int ready;
  do {
    ready = ::epoll_wait(epoll, &event, 1, -1);
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

// Leaves only through _exit, so the forked child never returns into the code of the parent's
// callers, and neither runs exit handlers nor flushes stdio buffers copied by the fork.
[[noreturn]] void answerForever(int socket, size_t maxSize, bool loop) {
  std::vector<char> buffer(maxSize);
  const int epoll = loop ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
  if (loop) {
    epoll_event event{};
    event.events = EPOLLIN;
    if (epoll < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &event) != 0) {
      ::_exit(1);
    }
  }
  for (;;) {
    if (loop && !waitReadable(epoll)) {
      ::_exit(1);
    }
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), loop ? MSG_DONTWAIT : 0);
    if (n <= 0) {
      ::_exit(0);
    }
    int fd = -1;
    int pair[2] = {-1, -1};
    if (buffer[0] == 1 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      fd = pair[0];
    }
    const ssize_t sent = sendWithFd(socket, buffer.data(), static_cast<size_t>(n), fd);
    // A sent descriptor has its own reference in the message, so both local ends can go. Kept
    // open, two more per answer would soon reach the child's descriptor limit.
    if (pair[0] >= 0) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
    if (sent < 0) {
      ::_exit(1);
    }
  }
}

}  // namespace

// The size is raised to at least 1 because the child looks at buffer[0]. If the socket pair or the
// fork fails, child_ stays -1, and ok() reports it.
RawPeer::RawPeer(size_t maxSize, RawKind kind) : maxSize_(maxSize < 1 ? 1 : maxSize) {
  int pair[2];
  const int type = kind == RawKind::kSeqpacket ? SOCK_SEQPACKET : SOCK_STREAM;
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) {
    return;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  if (child == 0) {
    ::close(pair[0]);
    answerForever(pair[1], maxSize_, kind == RawKind::kStreamLoop);
  }
  ::close(pair[1]);
  socket_ = pair[0];
  child_ = child;
}

// Closes before waiting, since the child sits in a receive until the last copy of this end is
// closed. A peer forked later inherits such a copy, so peers alive together must be destroyed in
// reverse order of construction.
RawPeer::~RawPeer() {
  if (socket_ >= 0) {
    ::close(socket_);  // the child sees the end and exits
  }
  if (child_ > 0) {
    int status;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool RawPeer::roundTrip(const char* request, char* answer, size_t size) {
  // A longer request would be cut to the child's buffer on SOCK_SEQPACKET, and the parent would
  // wait for the rest of the answer without end.
  if (!ok() || size < 1 || size > maxSize_) {
    return false;
  }
  if (sendWithFd(socket_, request, size, -1) != static_cast<ssize_t>(size)) {
    return false;
  }
  return receiveWhole(socket_, answer, size);
}

double RawPeer::roundTrips(size_t size, int count, bool passFd) {
  if (!ok() || size < 1 || size > maxSize_ || count < 1) {
    return -1;
  }
  std::vector<char> request(size, 0x5a);
  std::vector<char> answer(size);
  request[0] = passFd ? 1 : 0;
  const double start = nowMicros();
  for (int i = 0; i < count; ++i) {
    if (!roundTrip(request.data(), answer.data(), size)) {
      return -1;
    }
  }
  return (nowMicros() - start) / count;
}

double alternatingRoundTrips(RawPeer& first, RawPeer& second, size_t size, int count) {
  if (size < 1 || size > first.maxSize() || size > second.maxSize() || count < 1) {
    return -1;
  }
  std::vector<char> request(size, 0x5a);
  std::vector<char> answer(size);
  request[0] = 0;
  RawPeer* peers[2] = {&first, &second};
  const double start = nowMicros();
  for (int i = 0; i < count; ++i) {
    // Even turns go to the first peer and odd ones to the second: a count of 3 runs first, second,
    // first.
    if (!peers[i & 1]->roundTrip(request.data(), answer.data(), size)) {
      return -1;
    }
  }
  return (nowMicros() - start) / count;
}

}  // namespace vantle::bench
