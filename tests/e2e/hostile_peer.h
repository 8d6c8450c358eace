// The attacker's side of the hostile and security tests: the raw peer (raw_peer.h) writing
// registry and object-connection messages byte for byte (docs/wire-format.md), or any bytes at
// all, with as many descriptors as it likes; and the readings of a daemon that show
// whether it got back to where it was (its open descriptors, its resident memory). Every
// receive has a timeout and every wait is bounded, so that no test hangs on a daemon that
// misbehaves.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "poll_until.h"
#include "proc_info.h"
#include "raw_peer.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::hostile {

inline constexpr std::chrono::milliseconds kSettleTimeout{10000};

using test::HeaderFields;
using test::lookupConnection;
using test::Message;
using test::messageBytes;
using test::nameItem;
using test::RawPeer;
using test::words;

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first `size` bytes.
inline std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t size) {
  return std::vector<uint8_t>(bytes.data(), bytes.data() + size);
}

inline std::vector<uint8_t> repeat(const std::vector<uint8_t>& bytes, size_t times) {
  std::vector<uint8_t> out;
  out.reserve(bytes.size() * times);
  for (size_t i = 0; i < times; ++i) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

inline std::vector<uint8_t> registryRequest(wire::Kind kind, const std::vector<uint8_t>& payload,
                                            uint32_t handle = 0) {
  return messageBytes(kind, handle, payload);
}

// Descriptors whose closing can be seen from here: the read ends of pipes go out, the write
// ends stay, and once every copy of a read end is closed a write to its pipe fails with EPIPE.
class WatchedFds {
 public:
  explicit WatchedFds(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
      }
      readEnds_.push_back(ends[0]);
      writeEnds_.emplace_back(ends[1]);
    }
  }
  ~WatchedFds() { closeReadEnds(); }
  WatchedFds(const WatchedFds&) = delete;
  WatchedFds& operator=(const WatchedFds&) = delete;

  const std::vector<int>& readEnds() const { return readEnds_; }
  // Closes this process's copies, once they have been sent.
  void closeReadEnds() {
    for (int fd : readEnds_) {
      ::close(fd);
    }
    readEnds_.clear();
  }
  // How many read ends are still open somewhere.
  size_t stillOpen() const {
    size_t open = 0;
    for (const UniqueFd& end : writeEnds_) {
      if (::write(end.get(), "x", 1) == 1 || errno != EPIPE) {
        ++open;
      }
    }
    return open;
  }

 private:
  std::vector<int> readEnds_;
  std::vector<UniqueFd> writeEnds_;
};

// Sends bytes with descriptors to a daemon's socket, which refuses descriptors in the kernel: the
// send with them fails with EPERM and leaves nothing, and the bytes then go alone. Whether they
// went.
inline bool sendToRefusingSocket(RawPeer& peer, const std::vector<uint8_t>& bytes,
                                 const std::vector<int>& fds) {
  const bool sent = peer.sendBytes(bytes, fds);
  const int error = errno;
  EXPECT_FALSE(sent) << "the descriptors were taken";
  EXPECT_EQ(error, EPERM);
  return !sent && peer.sendBytes(bytes);
}

// What the process holds open, one "fd -> target" per line, for failure messages.
inline std::string openFdList(pid_t pid) {
  std::string out;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    out += entry.path().filename().string() + " -> " +
           std::filesystem::read_symlink(entry.path(), error).string() + "\n";
  }
  return out;
}

// How many sockets the process holds open.
inline int socketCount(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) {
      ++count;
    }
  }
  return count;
}

// The resident memory of a process in KiB (VmRSS), or -1.
inline long residentKiB(pid_t pid) { return test::statusKiB(pid, "VmRSS"); }

// Polls until done() holds or the timeout passes; whether it held.
template <typename Done>
bool waitUntil(Done&& done, std::chrono::milliseconds timeout = kSettleTimeout) {
  return test::pollUntil(std::forward<Done>(done), timeout);
}

// Raises this process's soft open-file limit to its hard limit: the attacks hold thousands.
inline void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vantle::hostile
