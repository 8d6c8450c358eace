// A registry peer made of plain socket calls, for the end-to-end tests of registryd: it writes
// the registry's messages byte for byte (docs/wire-format.md) and sees replies, descriptors and
// closes exactly as any peer does, plus the few process helpers those tests need. Every wait
// is bounded by kTimeoutMs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "socket_io.h"
#include "unique_fd.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "wire.h"

extern char** environ;

namespace vantle::registry_e2e {

inline constexpr int kTimeoutMs = 10'000;
inline const std::string kRegistryd = std::string(VANTLE_BIN_DIR) + "/registryd";

// ---- Processes --------------------------------------------------------------------------

// Starts the program with stdin and stdout on /dev/null and stderr on stderrFd.
inline pid_t spawn(const std::vector<std::string>& args, int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << std::strerror(error);
  return error == 0 ? pid : -1;
}

// Waits for a child (or an orphan this process reaps) to end; its wait status, or -1 when it
// did not end in time (it is then killed).
inline int waitForExit(pid_t pid) {
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process) {
    pollfd ready{process.get(), POLLIN, 0};
    if (::poll(&ready, 1, kTimeoutMs) != 1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

inline int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Lines from a pipe, each within the timeout.
class LineReader {
 public:
  LineReader() = default;
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  std::optional<std::string> next() {
    for (;;) {
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, kTimeoutMs) != 1) {
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Everything up to the end of the stream.
  std::string rest() {
    std::string all = std::move(buffer_);
    buffer_.clear();
    char chunk[4096];
    pollfd ready{fd_.get(), POLLIN, 0};
    while (::poll(&ready, 1, kTimeoutMs) == 1) {
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      all.append(chunk, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  UniqueFd fd_;
  std::string buffer_;
};

// A pipe whose write end a child gets as stderr; the reader stays here.
struct StderrPipe {
  UniqueFd read;
  UniqueFd write;
  StderrPipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

// Runs registryd with args to its end; its exit code and what it wrote to stderr.
inline std::pair<int, std::string> runRegistryd(std::vector<std::string> args) {
  args.insert(args.begin(), kRegistryd);
  StderrPipe err;
  const pid_t pid = spawn(args, err.write.get());
  err.write.reset();
  LineReader reader(std::move(err.read));
  std::string text = reader.rest();
  return {exitCode(waitForExit(pid)), text};
}

// ---- Messages ---------------------------------------------------------------------------

using test::Message;
using test::nameItem;

inline std::vector<uint8_t> encode(wire::Kind kind, uint32_t handle,
                                   const std::vector<uint8_t>& payload) {
  wire::Header header;
  header.kind = static_cast<uint32_t>(kind);
  header.handle = handle;
  header.length = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> bytes(wire::kHeaderSize);
  wire::encodeHeader(header, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// A registry connection made of plain socket calls. Receives time out, so no test hangs.
class RawClient {
 public:
  RawClient() {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    socklen_t length;
    registryAddress(&address, &length);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
    EXPECT_TRUE(connected_) << std::strerror(errno);
    test::setRawTimeouts(fd_.get(), kTimeoutMs / 1000);
  }

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  ucred peer() const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length);
    return credentials;
  }

  // Sends every byte; passFds ride on the first.
  bool sendBytes(const std::vector<uint8_t>& bytes, const std::vector<int>& passFds = {}) {
    return test::sendRawBytes(fd_.get(), bytes, passFds);
  }

  bool send(wire::Kind kind, uint32_t handle, const std::vector<uint8_t>& payload = {}) {
    return sendBytes(encode(kind, handle, payload));
  }

  // The next message, or nothing at the end of the stream or after the timeout.
  std::optional<Message> receive() {
    Message message;
    uint8_t header[wire::kHeaderSize];
    if (!receiveExact(header, sizeof header, &message.fds)) {
      return std::nullopt;
    }
    message.header = wire::decodeHeader(header);
    message.payload.resize(message.header.length);
    if (!receiveExact(message.payload.data(), message.payload.size(), &message.fds)) {
      return std::nullopt;
    }
    return message;
  }

  // Whether the registry closes this connection (end of stream or reset) within the timeout.
  bool closedByPeer() { return test::waitForRawClose(fd_.get()); }

 private:
  bool receiveExact(uint8_t* data, size_t length, std::vector<UniqueFd>* fds) {
    return test::receiveRawExact(fd_.get(), data, length, fds);
  }

  UniqueFd fd_;
  bool connected_ = false;
};

inline int32_t add(RawClient& host, std::u16string_view name, uint32_t handle) {
  if (!host.send(wire::Kind::kAdd, handle, nameItem(name))) {
    return INT32_MIN;
  }
  std::optional<Message> reply = host.receive();
  if (!reply) {
    return INT32_MIN;
  }
  EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kStatusReply));
  EXPECT_EQ(reply->header.handle, handle);
  return reply->code();
}

inline int32_t remove(RawClient& host, std::u16string_view name) {
  if (!host.send(wire::Kind::kRemove, 0, nameItem(name))) {
    return INT32_MIN;
  }
  std::optional<Message> reply = host.receive();
  if (!reply) {
    return INT32_MIN;
  }
  EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kStatusReply));
  return reply->code();
}

// flags: wire::kLookupNewChannel asks for a new connection even when the client holds one to
// the host, so that the host gets a new-client for every such lookup.
inline std::optional<Message> lookup(RawClient& client, std::u16string_view name,
                                     uint32_t flags = 0) {
  std::vector<uint8_t> request = encode(wire::Kind::kLookup, 0, nameItem(name));
  wire::storeUint32(request.data() + 12, flags);  // the header's flags field
  if (!client.sendBytes(request)) {
    return std::nullopt;
  }
  std::optional<Message> reply = client.receive();
  if (reply) {
    EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kLookupReply));
  }
  return reply;
}

// The names of one list-part, checking its shape on the way.
inline std::vector<std::u16string> partNames(const Message& part) {
  EXPECT_EQ(part.header.kind, static_cast<uint32_t>(wire::Kind::kListPart));
  EXPECT_LE(part.payload.size(), wire::kMaxListPartPayload);
  EXPECT_TRUE(part.fds.empty());
  Parcel parcel;
  parcel.setData(part.payload.data(), part.payload.size());
  int32_t count = -1;
  EXPECT_EQ(parcel.readInt32(&count), kOk);
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    EXPECT_EQ(parcel.readString16(&name), kOk);
    names.emplace_back(name.view());
  }
  EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
  return names;
}

// Reads the parts of one listing already asked for; *parts counts them.
inline std::vector<std::u16string> readListing(RawClient& client, size_t* parts = nullptr) {
  std::vector<std::u16string> names;
  size_t count = 0;
  for (;;) {
    std::optional<Message> part = client.receive();
    if (!part) {
      ADD_FAILURE() << "listing cut off after " << names.size() << " names";
      break;
    }
    ++count;
    for (std::u16string& name : partNames(*part)) {
      names.push_back(std::move(name));
    }
    if ((part->header.flags & wire::kListPartMore) == 0) {
      break;
    }
  }
  if (parts != nullptr) {
    *parts = count;
  }
  return names;
}

inline std::vector<std::u16string> list(RawClient& client) {
  if (!client.send(wire::Kind::kList, 0)) {
    return {};
  }
  return readListing(client);
}

inline std::u16string numbered(std::u16string prefix, size_t i) {
  for (char c : std::to_string(i)) {
    prefix.push_back(static_cast<char16_t>(c));
  }
  return prefix;
}

}  // namespace vantle::registry_e2e
