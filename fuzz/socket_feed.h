// How the socket fuzz targets turn one input into what a peer sends: a run of chunks, each one
// sendmsg of some bytes with some descriptors attached, on one of two channels. Descriptors are
// made fresh for each chunk and our copies closed once sent, so every descriptor left open
// afterwards is one the code under test kept.
//
//   input   := chunk*
//   chunk   := uint8 control, uint16 length (little-endian), length bytes (fewer at the end)
//   control := bit 0 the channel, bits 1-3 how many descriptors ride on the chunk (0 to 7, more
//              than a receiver makes room for), bits 4-5 what they are (a pipe, a socket,
//              /dev/null or an eventfd)
//
// Also here: what the targets that play the registry share (namespaces of their own,
// where they listen on its endpoint), and the reading of what comes back on a socket.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "control_message.h"
#include "fuzz_targets.h"
#include "private_endpoint.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::fuzz {

// Repeats a system call that a signal interrupted. libFuzzer's timer interrupts blocking calls
// every few seconds, and poll is never restarted by the kernel.
template <typename Call>
auto retryOnSignal(Call&& call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) {
      return result;
    }
  }
}

struct Chunk {
  unsigned channel = 0;
  size_t fdCount = 0;
  unsigned fdKind = 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

inline constexpr size_t kChunkHeaderSize = 1 + 2;  // control, length

inline std::vector<Chunk> splitChunks(const uint8_t* data, size_t size) {
  std::vector<Chunk> chunks;
  size_t at = 0;
  while (size - at >= kChunkHeaderSize) {
    Chunk chunk;
    const uint8_t control = data[at];
    chunk.channel = control & 1u;
    chunk.fdCount = (control >> 1) & 7u;
    chunk.fdKind = (control >> 4) & 3u;
    const size_t length = data[at + 1] | (size_t{data[at + 2]} << 8);
    at += kChunkHeaderSize;
    chunk.size = std::min(length, size - at);
    chunk.bytes = data + at;
    at += chunk.size;
    chunks.push_back(chunk);
  }
  return chunks;
}

// A new descriptor of the chunk's kind. (Never the sending socket itself: a socket in flight on
// its own connection keeps that connection open after we close it, until the receiver reads.)
inline UniqueFd makeDescriptor(unsigned kind) {
  int ends[2];
  switch (kind) {
    case 0:
      check(::pipe2(ends, O_CLOEXEC) == 0, "pipe2");
      ::close(ends[1]);
      return UniqueFd(ends[0]);
    case 1:
      check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
      ::close(ends[1]);
      return UniqueFd(ends[0]);
    case 2:
      return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    default:
      return UniqueFd(::eventfd(0, EFD_CLOEXEC));
  }
}

// Sends the chunk's bytes with its descriptors in one sendmsg that does not wait, and adds the
// bytes that went to *sent when given. Returns false when not all of them could go (the peer
// closed the socket, or it is full).
inline bool sendChunk(int sender, const Chunk& chunk, size_t* sent = nullptr) {
  if (chunk.size == 0) {
    return true;  // a stream socket carries no descriptors without a byte
  }
  std::vector<UniqueFd> owned;
  std::vector<int> fds;
  for (size_t i = 0; i < chunk.fdCount; ++i) {
    UniqueFd fd = makeDescriptor(chunk.fdKind);
    check(fd.valid(), "making a descriptor to send");
    fds.push_back(fd.get());
    owned.push_back(std::move(fd));
  }
  iovec iov{const_cast<uint8_t*>(chunk.bytes), chunk.size};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  test::DescriptorControl<7> control;
  check(control.attachDescriptors(&message, fds.data(), fds.size()), "at most 7 descriptors");
  for (;;) {
    const ssize_t n = ::sendmsg(sender, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      if (sent != nullptr) {
        *sent += static_cast<size_t>(n);
      }
      return static_cast<size_t>(n) == chunk.size;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// Writes text to a file that takes it in one write (the files of /proc/self).
inline bool writeWhole(const char* path, const std::string& text) {
  const UniqueFd file(::open(path, O_WRONLY | O_CLOEXEC));
  return file && ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Network and mount namespaces of our own with a /run/vantle of their own, so that the
// registry's fixed endpoint is ours to listen on: for the targets that play the registry to the
// real client side. Root may make them directly; anyone else needs a user namespace, which
// takes a process that has not started a thread yet.
inline UniqueFd listenOnOwnRegistryEndpoint() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    check(::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0,
          "unshare: namespaces of our own (as root, or before any thread starts)");
    // This uid as the namespace's root: an unmapped one may make no file, and the folder of
    // our own needs one.
    check(writeWhole("/proc/self/setgroups", "deny") &&
              writeWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
              writeWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"),
          "mapping this uid to the user namespace's root");
  }
  const std::string failed = test::mountPrivateRegistryDirectory();
  check(failed.empty(), failed.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address;
  socklen_t length;
  registryAddress(&address, &length);
  check(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            ::listen(listener.get(), 4) == 0,
        "listening on the registry endpoint");
  return listener;
}

// Takes the connection that the code under test made to our registry endpoint.
inline UniqueFd acceptRegistryConnection(int listener) {
  UniqueFd accepted(
      retryOnSignal([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
  check(accepted.valid(), "accepting the connection to our registry endpoint");
  return accepted;
}

// Takes and closes every connection waiting on our registry endpoint, without waiting. A host
// that lost its registry connection connects again on its own; left waiting, such a connection
// would be the one the next input takes for its own, with nobody on the other end.
inline void closePendingRegistryConnections(int listener) {
  for (;;) {
    pollfd pending{listener, POLLIN, 0};
    if (retryOnSignal([&] { return ::poll(&pending, 1, 0); }) <= 0) {
      return;
    }
    const UniqueFd accepted(
        retryOnSignal([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
    check(accepted.valid(), "accepting a connection waiting on our registry endpoint");
  }
}

// The listener on that endpoint, made once per process.
inline int ownRegistryListener() {
  static const UniqueFd listener = listenOnOwnRegistryEndpoint();
  return listener.get();
}

// Sends one message whole, with fd (or none for -1) on its first byte; the socket must take it.
inline void sendWholeMessage(int socket, const wire::Header& header, const uint8_t* payload,
                             int fd) {
  std::vector<uint8_t> bytes(wire::kHeaderSize + header.length);
  wire::encodeHeader(header, bytes.data());
  if (header.length > 0) {
    std::memcpy(bytes.data() + wire::kHeaderSize, payload, header.length);
  }
  iovec iov{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  test::DescriptorControl<1> control;
  control.attachDescriptors(&message, &fd, fd >= 0 ? 1 : 0);
  check(retryOnSignal([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); }) ==
            static_cast<ssize_t>(bytes.size()),
        "sending a message to the host");
}

// What the code under test sent back on one socket: the bytes not yet taken as messages, and
// how many descriptors came with them (closed on receipt).
class ReceivedStream {
 public:
  // Reads whatever has arrived, without waiting. True when anything did; *closed is set once
  // the other side has closed.
  bool drain(int socket, bool* closed) {
    bool any = false;
    for (;;) {
      uint8_t buffer[16 * 1024];
      iovec iov{buffer, sizeof buffer};
      test::DescriptorControl<16> control;
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      control.receiveInto(&message);
      const ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return any;
      }
      if (n <= 0) {
        *closed = true;
        return any;
      }
      any = true;
      test::forEachReceivedDescriptor(&message, [this](int fd) {
        ::close(fd);
        ++descriptors_;
      });
      check((message.msg_flags & MSG_CTRUNC) == 0, "no more than 16 descriptors in one read");
      bytes_.insert(bytes_.end(), buffer, buffer + n);
    }
  }

  // Takes the next complete message (header and payload); false when none is complete yet. The
  // header must name a kind of the protocol and keep to its payload limit.
  bool next(wire::Header* header, std::vector<uint8_t>* payload) {
    const size_t available = bytes_.size() - taken_;
    if (available < wire::kHeaderSize) {
      return false;
    }
    *header = wire::decodeHeader(bytes_.data() + taken_);
    const wire::KindInfo* kind = wire::kindInfo(header->kind);
    check(kind != nullptr && wire::accepts(*header, kind->takenBy),
          "a message sent back keeps to its kind's limits");
    if (available - wire::kHeaderSize < header->length) {
      return false;
    }
    const uint8_t* start = bytes_.data() + taken_ + wire::kHeaderSize;
    payload->assign(start, start + header->length);
    taken_ += wire::kHeaderSize + header->length;
    return true;
  }

  size_t descriptors() const { return descriptors_; }
  // Bytes received that do not make a whole message yet.
  size_t pending() const { return bytes_.size() - taken_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t taken_ = 0;
  size_t descriptors_ = 0;
};

// The number of descriptors this process has open.
inline size_t countOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  check(dir != nullptr, "opendir /proc/self/fd");
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  return count - 1;  // the directory's own
}

}  // namespace vantle::fuzz
