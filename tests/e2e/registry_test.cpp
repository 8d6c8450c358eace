// registryd end to end: the real daemon, started by each test in the test's own network
// namespace and stopped at its end, driven over raw sockets that write the registry's messages
// byte for byte (docs/wire-format.md), so that every reply, descriptor and log line it gives is
// seen exactly as a peer sees it. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "registry_limits.h"
#include "unique_fd.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "wire.h"

extern char** environ;

namespace vantle {
namespace {

constexpr int kTimeoutMs = 10'000;
const std::string kRegistryd = std::string(VANTLE_BIN_DIR) + "/registryd";

// ---- Processes --------------------------------------------------------------------------

// Starts the program with stdin and stdout on /dev/null and stderr on stderrFd.
pid_t spawn(const std::vector<std::string>& args, int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << std::strerror(error);
  return error == 0 ? pid : -1;
}

// Waits for a child (or an orphan this process reaps) to end; its wait status, or -1 when it
// did not end in time (it is then killed).
int waitForExit(pid_t pid) {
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
    if (errno != EINTR) return -1;
  }
  return status;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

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
      if (::poll(&ready, 1, kTimeoutMs) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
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
      if (n <= 0) break;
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
std::pair<int, std::string> runRegistryd(std::vector<std::string> args) {
  args.insert(args.begin(), kRegistryd);
  StderrPipe err;
  const pid_t pid = spawn(args, err.write.get());
  err.write.reset();
  LineReader reader(std::move(err.read));
  std::string text = reader.rest();
  return {exitCode(waitForExit(pid)), text};
}

// ---- Messages ---------------------------------------------------------------------------

struct Message {
  wire::Header header;
  std::vector<uint8_t> payload;
  std::vector<UniqueFd> fds;

  int32_t code() const { return static_cast<int32_t>(header.code); }
};

std::vector<uint8_t> nameItem(std::u16string_view name) {
  Parcel parcel;
  parcel.writeString16(String16(name.data(), name.size()));
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

std::vector<uint8_t> encode(wire::Kind kind, uint32_t handle, const std::vector<uint8_t>& payload) {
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
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, wire::kRegistrySocketName.data(),
                wire::kRegistrySocketName.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + wire::kRegistrySocketName.size());
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
    EXPECT_TRUE(connected_) << std::strerror(errno);
    timeval timeout{kTimeoutMs / 1000, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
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
    size_t sent = 0;
    while (sent < bytes.size()) {
      iovec iov{const_cast<uint8_t*>(bytes.data()) + sent, bytes.size() - sent};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      std::vector<char> control;
      if (sent == 0 && !passFds.empty()) {
        control.resize(CMSG_SPACE(sizeof(int) * passFds.size()));
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        if (c == nullptr) return false;
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * passFds.size());
        std::memcpy(CMSG_DATA(c), passFds.data(), sizeof(int) * passFds.size());
      }
      const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  bool send(wire::Kind kind, uint32_t handle, const std::vector<uint8_t>& payload = {}) {
    return sendBytes(encode(kind, handle, payload));
  }

  // The next message, or nothing at the end of the stream or after the timeout.
  std::optional<Message> receive() {
    Message message;
    uint8_t header[wire::kHeaderSize];
    if (!receiveExact(header, sizeof header, &message.fds)) return std::nullopt;
    message.header = wire::decodeHeader(header);
    message.payload.resize(message.header.length);
    if (!receiveExact(message.payload.data(), message.payload.size(), &message.fds)) {
      return std::nullopt;
    }
    return message;
  }

  // Whether the registry closes this connection (end of stream or reset) within the timeout.
  bool closedByPeer() {
    for (;;) {
      char byte;
      const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;  // timed out
    }
  }

 private:
  bool receiveExact(uint8_t* data, size_t length, std::vector<UniqueFd>* fds) {
    size_t have = 0;
    while (have < length) {
      iovec iov{data + have, length - have};
      union {
        char bytes[CMSG_SPACE(sizeof(int) * 4)];
        cmsghdr align;
      } control{};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control.bytes;
      message.msg_controllen = sizeof control.bytes;
      const ssize_t n = ::recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds->emplace_back(fd);
        }
      }
      have += static_cast<size_t>(n);
    }
    return true;
  }

  UniqueFd fd_;
  bool connected_ = false;
};

int32_t add(RawClient& host, std::u16string_view name, uint32_t handle) {
  if (!host.send(wire::Kind::kAdd, handle, nameItem(name))) return INT32_MIN;
  std::optional<Message> reply = host.receive();
  if (!reply) return INT32_MIN;
  EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kStatusReply));
  EXPECT_EQ(reply->header.handle, handle);
  return reply->code();
}

int32_t remove(RawClient& host, std::u16string_view name) {
  if (!host.send(wire::Kind::kRemove, 0, nameItem(name))) return INT32_MIN;
  std::optional<Message> reply = host.receive();
  if (!reply) return INT32_MIN;
  EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kStatusReply));
  return reply->code();
}

std::optional<Message> lookup(RawClient& client, std::u16string_view name) {
  if (!client.send(wire::Kind::kLookup, 0, nameItem(name))) return std::nullopt;
  std::optional<Message> reply = client.receive();
  if (reply) {
    EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kLookupReply));
  }
  return reply;
}

// The names of one list-part, checking its shape on the way.
std::vector<std::u16string> partNames(const Message& part) {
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
std::vector<std::u16string> readListing(RawClient& client, size_t* parts = nullptr) {
  std::vector<std::u16string> names;
  size_t count = 0;
  for (;;) {
    std::optional<Message> part = client.receive();
    if (!part) {
      ADD_FAILURE() << "listing cut off after " << names.size() << " names";
      break;
    }
    ++count;
    for (std::u16string& name : partNames(*part)) names.push_back(std::move(name));
    if ((part->header.flags & wire::kListPartMore) == 0) break;
  }
  if (parts != nullptr) *parts = count;
  return names;
}

std::vector<std::u16string> list(RawClient& client) {
  if (!client.send(wire::Kind::kList, 0)) return {};
  return readListing(client);
}

std::u16string numbered(std::u16string prefix, size_t i) {
  for (char c : std::to_string(i)) prefix.push_back(static_cast<char16_t>(c));
  return prefix;
}

// ---- The daemon -------------------------------------------------------------------------

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The daemon of --background is orphaned when its parent exits; as subreaper this process
    // gets it back and can wait for its exit status.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::signal(SIGPIPE, SIG_IGN);
  }

  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      EXPECT_EQ(exitCode(waitForExit(daemon_)), 0);
    }
  }

  // Starts `registryd --background`; once the command has returned 0 the daemon must accept
  // connections, and it tells its pid through SO_PEERCRED. With verbose, log_ reads its log
  // (the daemon waits for a full pipe to be read, so only tests that read it ask for it).
  void startDaemon(bool verbose = false) {
    StderrPipe err;
    std::vector<std::string> args = {kRegistryd, "--background"};
    if (verbose) args.push_back("--verbose");
    const pid_t command = spawn(args, err.write.get());
    err.write.reset();
    ASSERT_EQ(exitCode(waitForExit(command)), 0);
    log_ = LineReader(std::move(err.read));
    RawClient probe;
    daemon_ = probe.peer().pid;
    ASSERT_GT(daemon_, 0);
    ASSERT_NE(daemon_, command);
  }

  // Reads log lines until `line`, failing on any other line first.
  void expectLog(const std::vector<std::string>& lines) {
    for (const std::string& expected : lines) {
      std::optional<std::string> line = log_.next();
      ASSERT_TRUE(line.has_value()) << "no log line, expected: " << expected;
      EXPECT_EQ(*line, expected);
    }
  }

  // Stops the daemon with the signal and gives its exit code.
  int stopDaemon(int signal) {
    ::kill(daemon_, signal);
    const int code = exitCode(waitForExit(daemon_));
    daemon_ = -1;
    return code;
  }

  size_t daemonFdCount() const {
    const std::filesystem::path fds = "/proc/" + std::to_string(daemon_) + "/fd";
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(fds),
                                             std::filesystem::directory_iterator()));
  }

  pid_t daemon_ = -1;
  LineReader log_;
};

TEST_F(RegistryTest, RefusesToStartTwice) {
  startDaemon();
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"--background"}}) {
    auto [code, err] = runRegistryd(args);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "registryd: a registry is already running\n");
  }
  // The first one is untouched.
  RawClient client;
  EXPECT_TRUE(list(client).empty());
}

TEST_F(RegistryTest, UnknownOptionsGiveUsage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--verbose", "list"},
        std::vector<std::string>{"-v"}}) {
    auto [code, err] = runRegistryd(args);
    EXPECT_EQ(code, 2) << args.back();
    EXPECT_EQ(err, "usage: registryd [--background] [--verbose]\n") << args.back();
  }
}

TEST_F(RegistryTest, BackgroundIsReadyAtOnceAndStopsCleanlyOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    startDaemon();
    RawClient client;
    ASSERT_TRUE(client.send(wire::Kind::kList, 0));
    std::optional<Message> part = client.receive();
    ASSERT_TRUE(part.has_value());
    EXPECT_TRUE(partNames(*part).empty());
    EXPECT_EQ(part->header.flags, 0u);
    EXPECT_EQ(stopDaemon(signal), 0) << strsignal(signal);
  }
}

TEST_F(RegistryTest, RaisesItsOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  startDaemon();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // "Max open files  SOFT  HARD  files"
  std::ifstream limits("/proc/" + std::to_string(daemon_) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(saved.rlim_max)) << line;
  EXPECT_EQ(hard, std::to_string(saved.rlim_max)) << line;
}

TEST_F(RegistryTest, AnswersAddAndRemoveWithTheTableStatus) {
  startDaemon();
  RawClient host;
  RawClient other;
  EXPECT_EQ(add(host, u"svc", 1), kOk);
  EXPECT_EQ(add(other, u"svc", 2), kAlreadyExists);
  EXPECT_EQ(add(host, u"svc", 3), kAlreadyExists);
  EXPECT_EQ(add(host, u"bad\u001B", 4), kBadValue);
  EXPECT_EQ(add(host, u"zero-handle", 0), kBadValue);
  EXPECT_EQ(remove(other, u"svc"), kPermissionDenied);
  EXPECT_EQ(remove(other, u"unknown"), -ENOENT);

  // A string item that runs past its payload is a bad value, not a reason to hang up.
  std::vector<uint8_t> cut = nameItem(u"svc");
  cut[0] = 200;
  ASSERT_TRUE(host.send(wire::Kind::kAdd, 5, cut));
  std::optional<Message> reply = host.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kBadValue);
  ASSERT_TRUE(other.send(wire::Kind::kLookup, 0, cut));
  reply = other.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kBadValue);
  EXPECT_TRUE(reply->fds.empty());

  EXPECT_EQ(remove(host, u"svc"), kOk);
  EXPECT_EQ(add(other, u"svc", 2), kOk);
}

TEST_F(RegistryTest, LookupConnectsTheCallerToTheHost) {
  startDaemon();
  RawClient host;
  ASSERT_EQ(add(host, u"demo.echo", 42), kOk);
  RawClient client;
  std::optional<Message> reply = lookup(client, u"demo.echo");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kOk);
  EXPECT_EQ(reply->header.handle, 42u);
  ASSERT_EQ(reply->fds.size(), 1u);

  std::optional<Message> grant = host.receive();
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->header.kind, static_cast<uint32_t>(wire::Kind::kNewClient));
  EXPECT_EQ(grant->header.handle, 42u);
  ASSERT_EQ(grant->payload.size(), wire::kNewClientPayloadSize);
  ASSERT_EQ(grant->fds.size(), 1u);
  Parcel credentials;
  credentials.setData(grant->payload.data(), grant->payload.size());
  int32_t uid = -1, gid = -1, pid = -1;
  credentials.readInt32(&uid);
  credentials.readInt32(&gid);
  credentials.readInt32(&pid);
  EXPECT_EQ(static_cast<uid_t>(uid), ::getuid());
  EXPECT_EQ(static_cast<gid_t>(gid), ::getgid());
  EXPECT_EQ(pid, ::getpid());

  // The two ends are one connection, both ways.
  ASSERT_EQ(::write(reply->fds[0].get(), "ping", 4), 4);
  char text[4];
  ASSERT_EQ(::read(grant->fds[0].get(), text, 4), 4);
  EXPECT_EQ(std::string(text, 4), "ping");
  ASSERT_EQ(::write(grant->fds[0].get(), "pong", 4), 4);
  ASSERT_EQ(::read(reply->fds[0].get(), text, 4), 4);
  EXPECT_EQ(std::string(text, 4), "pong");

  reply = lookup(client, u"demo.other");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), wire::kNameNotFound);
  EXPECT_TRUE(reply->fds.empty());
}

TEST_F(RegistryTest, LogsOneLinePerRequest) {
  startDaemon(/*verbose=*/true);
  RawClient host;
  RawClient client;
  ASSERT_EQ(add(host, u"svc", 1), kOk);
  ASSERT_EQ(add(host, u"caf\u00E9", 2), kOk);
  ASSERT_EQ(add(host, u"bad\u0007", 3), kBadValue);
  list(client);
  lookup(client, u"svc");
  // A peer's name can hold anything; the log gets escapes, never the control characters.
  lookup(client, u"\u001B[2J\\\u009B\xD800x");
  ASSERT_EQ(remove(client, u"svc"), kPermissionDenied);
  ASSERT_TRUE(host.receive().has_value());  // the grant of the lookup
  ASSERT_EQ(remove(host, u"caf\u00E9"), kOk);
  host.close();
  expectLog({"add svc", "add caf\xC3\xA9", "add bad\\x07", "list", "lookup svc",
             "lookup \\x1b[2J\\\\\\u009b\xEF\xBF\xBDx", "remove svc", "remove caf\xC3\xA9",
             // The host's exit takes its last name.
             "remove svc"});
  lookup(client, u"svc");
  expectLog({"lookup svc"});
}

TEST_F(RegistryTest, ListsNamesByCodeUnits) {
  startDaemon();
  RawClient host;
  const std::u16string added[] = {u"\uFFFF", u"\U0001F600", u"\u00E9", u"a", u"B"};
  uint32_t handle = 1;
  for (const std::u16string& name : added) ASSERT_EQ(add(host, name, handle++), kOk);
  RawClient client;
  // By code point U+FFFF would come before U+1F600; by code unit 0xD83D comes first.
  EXPECT_EQ(list(client),
            (std::vector<std::u16string>{u"B", u"a", u"\u00E9", u"\U0001F600", u"\uFFFF"}));
}

TEST_F(RegistryTest, LargeListingArrivesCompleteWhileNamesChange) {
  startDaemon();
  constexpr size_t kNames = 3000;
  RawClient host;
  std::vector<std::u16string> names;
  for (size_t i = 0; i < kNames; ++i) {
    std::u16string name = numbered(u"n", i);
    name.resize(200, u'x');
    names.push_back(name);
    ASSERT_EQ(add(host, name, static_cast<uint32_t>(i + 1)), kOk);
  }
  std::sort(names.begin(), names.end());

  // One client asks and does not read yet; others list and change names meanwhile.
  RawClient slow;
  ASSERT_TRUE(slow.send(wire::Kind::kList, 0));
  RawClient quick;
  size_t parts = 0;
  ASSERT_TRUE(quick.send(wire::Kind::kList, 0));
  EXPECT_EQ(readListing(quick, &parts), names);
  EXPECT_GT(parts, 10u);
  ASSERT_EQ(add(host, u"zzz.late", 9999), kOk);
  ASSERT_EQ(remove(host, names.back()), kOk);

  std::vector<std::u16string> seen = readListing(slow);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // Names that stayed all the time are all there.
  EXPECT_TRUE(std::includes(seen.begin(), seen.end(), names.begin(), names.end() - 1));
}

TEST_F(RegistryTest, FloodingClientDoesNotHoldUpOthers) {
  startDaemon();
  // Far more requests than the registry queues for one connection: it stops reading this one.
  constexpr uint32_t kRequests = 60'000;
  constexpr uint32_t kListAfter = 100;
  RawClient flooder;
  ASSERT_EQ(add(flooder, u"flood", 1), kOk);
  std::vector<uint8_t> flood;
  for (uint32_t handle = 2; handle <= kRequests; ++handle) {
    std::vector<uint8_t> request = encode(wire::Kind::kAdd, handle, nameItem(u"flood"));
    flood.insert(flood.end(), request.begin(), request.end());
    if (handle == kListAfter) {
      std::vector<uint8_t> listRequest = encode(wire::Kind::kList, 0, {});
      flood.insert(flood.end(), listRequest.begin(), listRequest.end());
    }
  }
  size_t sent = 0;
  for (;;) {
    const ssize_t n =
        ::send(flooder.fd(), flood.data() + sent, flood.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ASSERT_LT(sent, flood.size()) << "the registry read everything: nothing was held back";

  RawClient other;
  ASSERT_EQ(add(other, u"other", 7), kOk);
  EXPECT_EQ(list(other), (std::vector<std::u16string>{u"flood", u"other"}));
  std::optional<Message> found = lookup(other, u"flood");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->code(), kOk);

  // The flooder was held, not dropped: every answer comes, in the order asked.
  uint32_t expected = 2;
  bool listed = false;
  int grants = 0;
  while (expected <= kRequests) {
    const short events = sent < flood.size() ? POLLIN | POLLOUT : POLLIN;
    pollfd ready{flooder.fd(), events, 0};
    ASSERT_EQ(::poll(&ready, 1, kTimeoutMs), 1) << "stuck at answer " << expected;
    if ((ready.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(flooder.fd(), flood.data() + sent, flood.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
    if ((ready.revents & POLLIN) == 0) continue;
    std::optional<Message> reply = flooder.receive();
    ASSERT_TRUE(reply.has_value()) << "dropped at answer " << expected;
    if (reply->header.kind == static_cast<uint32_t>(wire::Kind::kNewClient)) {
      ++grants;  // the other client's lookup, queued among the answers
      continue;
    }
    if (expected == kListAfter + 1 && !listed) {
      EXPECT_EQ(partNames(*reply), (std::vector<std::u16string>{u"flood"}));
      listed = true;
      continue;
    }
    ASSERT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kStatusReply));
    ASSERT_EQ(reply->header.handle, expected);
    ASSERT_EQ(reply->code(), kAlreadyExists);
    ++expected;
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(grants, 1);
}

TEST_F(RegistryTest, HostThatDoesNotReadKeepsItsNames) {
  startDaemon();
  RawClient host;
  ASSERT_EQ(add(host, u"slow", 5), kOk);
  RawClient client;
  // New clients pile up for a host that reads none of them; past the cap lookups fail, but
  // the host is not dropped.
  size_t granted = 0;
  int32_t refused = kOk;
  for (size_t i = 0; i < 10'000 && refused == kOk; ++i) {
    std::optional<Message> reply = lookup(client, u"slow");
    ASSERT_TRUE(reply.has_value()) << i;
    refused = reply->code();
    if (refused == kOk) ++granted;
  }
  EXPECT_EQ(refused, -EAGAIN);
  EXPECT_GE(granted, registry::kMaxHostFds);
  EXPECT_EQ(list(client), std::vector<std::u16string>{u"slow"});

  for (size_t i = 0; i < granted; ++i) {
    std::optional<Message> grant = host.receive();
    ASSERT_TRUE(grant.has_value()) << i;
    ASSERT_EQ(grant->header.kind, static_cast<uint32_t>(wire::Kind::kNewClient));
    ASSERT_EQ(grant->fds.size(), 1u);
  }
  std::optional<Message> reply = lookup(client, u"slow");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kOk);
}

TEST_F(RegistryTest, BrokenMessagesCloseOnlyTheirConnection) {
  startDaemon();
  RawClient host;
  ASSERT_EQ(add(host, u"keep", 1), kOk);
  RawClient bystander;

  auto header = [](uint32_t kind, uint32_t length) {
    wire::Header h;
    h.kind = kind;
    h.length = length;
    std::vector<uint8_t> bytes(wire::kHeaderSize);
    wire::encodeHeader(h, bytes.data());
    return bytes;
  };
  struct BrokenCase {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const BrokenCase cases[] = {
      {"garbage", std::vector<uint8_t>(wire::kHeaderSize, 0xFF)},
      {"unknown kind", header(99, 0)},
      {"kind 0", header(0, 0)},
      {"a reply kind from a peer", header(static_cast<uint32_t>(wire::Kind::kStatusReply), 0)},
      {"new-client from a peer", header(static_cast<uint32_t>(wire::Kind::kNewClient), 12)},
      {"invoke to the registry", header(static_cast<uint32_t>(wire::Kind::kInvoke), 0)},
      {"lookup over the payload limit",
       header(static_cast<uint32_t>(wire::Kind::kLookup),
              static_cast<uint32_t>(wire::kMaxRegistryRequestPayload + 4))},
      {"length 4 GiB - 1", header(static_cast<uint32_t>(wire::Kind::kAdd), 0xFFFFFFFF)},
      {"list with a payload", header(static_cast<uint32_t>(wire::Kind::kList), 4)},
      {"length not a multiple of 4", header(static_cast<uint32_t>(wire::Kind::kLookup), 6)},
  };
  for (const BrokenCase& row : cases) {
    RawClient broken;
    ASSERT_TRUE(broken.sendBytes(row.bytes)) << row.what;
    EXPECT_TRUE(broken.closedByPeer()) << row.what;
    std::optional<Message> reply = lookup(bystander, u"keep");
    ASSERT_TRUE(reply.has_value()) << row.what;
    EXPECT_EQ(reply->code(), kOk) << row.what;
    ASSERT_TRUE(host.receive().has_value()) << row.what;  // the grant of that lookup
  }
}

TEST_F(RegistryTest, ClosesEveryDescriptorItIsSent) {
  startDaemon();
  RawClient client;
  ASSERT_TRUE(lookup(client, u"warm-up").has_value());
  const size_t baseline = daemonFdCount();

  // Each row sends the read ends of pipes with a message; once the registry has closed them,
  // writing to the other ends fails with EPIPE.
  struct FdCase {
    const char* what;
    std::vector<uint8_t> message;
    size_t fds;
    bool closesConnection;
  };
  const FdCase cases[] = {
      {"one with a lookup", encode(wire::Kind::kLookup, 0, nameItem(u"x")), 1, false},
      {"three with a list", encode(wire::Kind::kList, 0, {}), 3, false},
      {"more than a receive takes", encode(wire::Kind::kLookup, 0, nameItem(u"x")), 8, false},
      {"one with garbage", std::vector<uint8_t>(wire::kHeaderSize, 0xEE), 1, true},
  };
  for (const FdCase& row : cases) {
    RawClient sender;
    std::vector<UniqueFd> writeEnds;
    std::vector<int> readEnds;
    for (size_t i = 0; i < row.fds; ++i) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      readEnds.push_back(ends[0]);
      writeEnds.emplace_back(ends[1]);
    }
    ASSERT_TRUE(sender.sendBytes(row.message, readEnds)) << row.what;
    for (int fd : readEnds) ::close(fd);
    if (!row.closesConnection) {
      std::optional<Message> reply = sender.receive();
      ASSERT_TRUE(reply.has_value()) << row.what;
      EXPECT_TRUE(reply->fds.empty()) << row.what;
      // Garbage makes the registry close the connection itself, so that its end is gone
      // when the count below is taken.
      ASSERT_TRUE(sender.sendBytes(std::vector<uint8_t>(wire::kHeaderSize, 0xEE)));
    }
    EXPECT_TRUE(sender.closedByPeer()) << row.what;
    for (const UniqueFd& writeEnd : writeEnds) {
      EXPECT_EQ(::write(writeEnd.get(), "x", 1), -1) << row.what;
      EXPECT_EQ(errno, EPIPE) << row.what;
    }
  }
  EXPECT_EQ(daemonFdCount(), baseline);
}

TEST_F(RegistryTest, LookupRightAfterTheHostDiedFindsNothing) {
  startDaemon();
  RawClient client;
  for (int round = 0; round < 100; ++round) {
    RawClient host;
    ASSERT_EQ(add(host, u"gone", static_cast<uint32_t>(round + 1)), kOk);
    host.close();
    std::optional<Message> reply = lookup(client, u"gone");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->code(), wire::kNameNotFound) << "round " << round;
    ASSERT_TRUE(reply->fds.empty());
  }
}

TEST_F(RegistryTest, LookupThatMeetsTheHangUpInOneRoundFindsNothing) {
  startDaemon();
  // Other connections keep the registry busy, so that the lookup, begun before the host
  // closes and finished after, is read in the same round of events as the host's hang-up,
  // and before it: then only asking the kernel about the host keeps the name from being
  // handed out.
  std::vector<uint8_t> busyWork;
  while (busyWork.size() < wire::kMaxRegistryRequestPayload) {
    std::vector<uint8_t> request = encode(wire::Kind::kLookup, 0, nameItem(u"busy"));
    busyWork.insert(busyWork.end(), request.begin(), request.end());
  }
  const std::vector<uint8_t> request = encode(wire::Kind::kLookup, 0, nameItem(u"gone"));
  const std::vector<uint8_t> head(request.begin(), request.begin() + 4);
  const std::vector<uint8_t> tail(request.begin() + 4, request.end());
  for (int round = 0; round < 20; ++round) {
    RawClient host;
    ASSERT_EQ(add(host, u"gone", static_cast<uint32_t>(round + 1)), kOk);
    // Every connection is taken in (a round trip each) before the race, so that the registry
    // watches all of them when it starts.
    std::vector<RawClient> busy(40);
    RawClient client;
    for (RawClient* connection : {&host, &client}) ASSERT_TRUE(lookup(*connection, u"warm"));
    for (RawClient& connection : busy) ASSERT_TRUE(lookup(connection, u"warm"));
    for (RawClient& connection : busy) {
      ASSERT_EQ(::send(connection.fd(), busyWork.data(), busyWork.size(), MSG_DONTWAIT),
                static_cast<ssize_t>(busyWork.size()));
    }
    ASSERT_TRUE(client.sendBytes(head));
    host.close();
    ASSERT_TRUE(client.sendBytes(tail));
    std::optional<Message> reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->code(), wire::kNameNotFound) << "round " << round;
    ASSERT_TRUE(reply->fds.empty());
  }
}

TEST_F(RegistryTest, LookupAfterTheHostWasKilledFindsNothing) {
  startDaemon();
  RawClient client;
  // A host process killed outright.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RawClient host;
    const char ok = add(host, u"killed", 1) == kOk ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::optional<Message> reply = lookup(client, u"killed");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), wire::kNameNotFound);
}

TEST_F(RegistryTest, HoldsTenThousandLongNamesInUnderEightMiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides the daemon's";
#endif
  startDaemon();
  RawClient host;
  for (size_t i = 0; i < 10'000; ++i) {
    std::u16string name = numbered(u"svc.", i);
    name.resize(wire::kMaxNameUnits, u'x');
    ASSERT_EQ(add(host, name, static_cast<uint32_t>(i + 1)), kOk) << i;
  }
  RawClient client;
  EXPECT_EQ(list(client).size(), 10'000u);
  std::ifstream status("/proc/" + std::to_string(daemon_) + "/status");
  std::string line;
  while (std::getline(status, line) && line.rfind("VmRSS:", 0) != 0) {
  }
  ASSERT_FALSE(line.empty());
  const size_t rssKiB = std::stoul(line.substr(6));
  EXPECT_LT(rssKiB, 8u * 1024u);
}

}  // namespace
}  // namespace vantle
