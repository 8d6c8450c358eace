// A descriptor whose close blocks, sent where no descriptor belongs: a TCP socket whose far end
// never reads, its send queue full, set to linger for a day, so that the close that drops its
// last reference waits out the linger. uid 1000 attaches it to a request to the registry, to a
// call to root's host (one thread and four), or, as a host, to its reply to root's call; each
// time root's list, check and call answer within their usual time and the daemon under attack
// ends on SIGTERM at once. Each case runs with the programs as built, whose sockets refuse
// descriptors in the kernel (the sender gets EPERM), and with the tests' build of them that acts
// as on a kernel that cannot (bin/descriptor-fallback/): there the descriptor arrives, and the
// closer holds it until its far end goes. Then the bound of descriptors waiting to be closed: a
// sender past it loses its connection and gets no new one until they are closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "daemons.h"
#include "lingering_socket.h"
#include "paths.h"
#include "poll_until.h"
#include "proc_info.h"
#include "raw_peer.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "wire/descriptor_closer.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::lingering {
namespace {

using std::chrono_literals::operator""s;
using test::Daemon;
using test::Daemons;
using test::FarEnd;
using test::lingeringSocket;
using test::Message;
using test::messageBytes;
using test::RawPeer;

constexpr uid_t kAttackerUid = 1000;
constexpr char kRootName[] = "linger.root";
constexpr char16_t kRootName16[] = u"linger.root";
constexpr char kAttackerName[] = "linger.attacker";
constexpr char16_t kAttackerName16[] = u"linger.attacker";
// Where the fault froze the tools for 25 s and more; they answer well within this.
constexpr auto kToolBound = 5s;
constexpr auto kChildTimeout = std::chrono::milliseconds(30000);

// What an attacker child reports as its exit status.
enum Outcome : int {
  kDelivered = 0,  // the descriptor went, and the request was answered all the same
  kRefused = 10,   // the kernel refused the descriptor (EPERM)
  kNoAnswer = 11,  // it went, and no answer came
  kNoSetUp = 12,   // the attack could not be made
  // It went, but the receiver closed its copy before this side did, so that this side's close,
  // not the receiver's, was the one that lingers.
  kOwnCopyLast = 13,
};

// Closes the sender's copy without waiting here: a copy that did not go is the last one, and its
// close would linger. One that went is closed on a thread of its own, since the receiver may
// have closed its copy first; that close then lingers until the process ends. Whether the close
// ended at once, and so the receiver holds the last copy.
bool dropOwnCopy(UniqueFd socket, bool went) {
  if (!went) {
    const linger none{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &none, sizeof none);
    socket.reset();
    return false;
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::thread([fd = socket.release(), closed] {
    ::close(fd);
    closed->store(true);
  }).detach();
  return test::pollUntil([&] { return closed->load(); }, std::chrono::milliseconds(1000));
}

// One message with the descriptor on its first byte: 0 once it went whole, else the errno.
int sendWithDescriptor(int socket, const std::vector<uint8_t>& bytes, int fd) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  const ssize_t sent = sendMessage(socket, &iov, 1, fd);
  if (sent < 0) {
    return static_cast<int>(-sent);
  }
  return static_cast<size_t>(sent) == bytes.size() ? 0 : EMSGSIZE;
}

// Sends a fresh lingering socket with the message, then drops this side's copy: the outcome.
int sendLingering(int socket, const std::vector<uint8_t>& bytes, uint16_t port) {
  UniqueFd lingering = lingeringSocket(port);
  if (!lingering) {
    return kNoSetUp;
  }
  const int error = sendWithDescriptor(socket, bytes, lingering.get());
  const bool receiverHoldsIt = dropOwnCopy(std::move(lingering), error == 0);
  if (error == EPERM) {
    return kRefused;
  }
  if (error != 0) {
    return kNoSetUp;
  }
  return receiverHoldsIt ? kDelivered : kOwnCopyLast;
}

// Sends a lingering socket with the request and takes the answer, again while the receiver
// closed its copy before this side did, until the receiver's close is the one that lingers: the
// outcome.
int sendLingeringUntilHeld(RawPeer& peer, const std::vector<uint8_t>& request, uint16_t port) {
  // Which close comes last is a race this side loses more often on a loaded machine (a
  // sanitizer build beside other builds lost five in a row): a lost try costs a second at most.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int sent = sendLingering(peer.fd(), request, port);
    if (sent != kDelivered && sent != kOwnCopyLast) {
      return sent;
    }
    if (!peer.receive()) {
      return kNoAnswer;
    }
    if (sent == kDelivered) {
      return kDelivered;
    }
  }
  return kOwnCopyLast;
}

// Runs body in a child that has taken uid for real; the child's pid.
pid_t startAs(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(test::becomeUid(uid) ? body() : kNoSetUp);
  }
  return pid;
}

// Runs body in a child of uid to its end: its exit status, or -1.
int runAs(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = startAs(uid, body);
  int status = 0;
  if (pid < 0 || !test::waitForChild(pid, kChildTimeout, &status)) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      test::waitForChild(pid, kChildTimeout, &status);
    }
    return -1;
  }
  return test::exitStatusOf(status);
}

std::vector<uint8_t> listRequest() { return messageBytes(wire::Kind::kList, 0); }

std::vector<uint8_t> queryRequest(uint32_t handle) {
  return messageBytes(wire::Kind::kInvoke, handle, {},
                      test::HeaderFields().withCode(kDescriptorQueryCode));
}

// A host of the attacker's own, made of socket calls: it registers the name, takes the
// channels the registry hands it and answers every call on them with the descriptor query's
// answer, a fresh lingering socket attached. It tells the test on report: 'u' once it serves,
// then for each answer 'd' when the descriptor went with it, 'r' when the kernel refused it
// (the answer then goes without).
[[noreturn]] void serveLingeringReplies(uint16_t port, int report) {
  RawPeer registry;
  if (!registry.send(wire::Kind::kAdd, 1, test::nameItem(kAttackerName16))) {
    ::_exit(kNoSetUp);
  }
  const std::optional<Message> added = registry.receive();
  if (!added || added->code() != 0 || ::write(report, "u", 1) != 1) {
    ::_exit(kNoSetUp);
  }
  Parcel answer;
  if (answer.writeString16(String16("linger.IAttacker")) != kOk) {
    ::_exit(kNoSetUp);
  }
  const std::vector<uint8_t> answerBytes = test::bytesOf(answer);
  std::vector<UniqueFd> channels;
  for (;;) {
    std::vector<pollfd> waits{{registry.fd(), POLLIN, 0}};
    for (const UniqueFd& channel : channels) {
      waits.push_back({channel.get(), POLLIN, 0});
    }
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      continue;
    }
    if (waits[0].revents != 0) {
      std::optional<Message> message = registry.receive();
      if (!message) {
        ::_exit(0);
      }
      if (message->header.is(wire::Kind::kNewClient) && !message->fds.empty()) {
        channels.push_back(std::move(message->fds[0]));
      }
    }
    for (size_t i = 1; i < waits.size(); ++i) {
      if (waits[i].revents == 0) {
        continue;
      }
      const int channel = channels[i - 1].get();
      uint8_t header[wire::kHeaderSize];
      std::vector<UniqueFd> ignored;
      if (!test::receiveRawExact(channel, header, sizeof header, &ignored)) {
        channels[i - 1].reset();
        continue;
      }
      const wire::Header call = wire::decodeHeader(header);
      std::vector<uint8_t> payload(call.length);
      if (call.length > 0 &&
          !test::receiveRawExact(channel, payload.data(), call.length, &ignored)) {
        channels[i - 1].reset();
        continue;
      }
      if (!call.is(wire::Kind::kInvoke)) {
        continue;  // a claim has no answer
      }
      const std::vector<uint8_t> reply =
          messageBytes(wire::Kind::kInvokeReply, call.handle, answerBytes);
      const int outcome = sendLingering(channel, reply, port);
      if (outcome == kRefused) {
        static_cast<void>(test::sendRawBytes(channel, reply, {}));
      }
      const bool went = outcome == kDelivered || outcome == kOwnCopyLast;
      if (::write(report, went ? "d" : "r", 1) != 1) {
        ::_exit(kNoSetUp);
      }
    }
    std::erase_if(channels, [](const UniqueFd& channel) { return !channel.valid(); });
  }
}

enum class Target { kRegistry, kHostOneThread, kHostFourThreads, kReply };

struct Case {
  const char* name;
  Target target;
  bool fallback;  // the tests' build, which acts as on a kernel that cannot refuse descriptors
};

std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// The test's own namespaces, the registry with a policy that grants uid 1000 its name, and
// root's host; the programs of the case's build.
class LingeringTarget {
 public:
  explicit LingeringTarget(bool fallback) : fallback_(fallback) {}
  ~LingeringTarget() {
    daemons_.stopAll();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  // False, with a test failure, when the set-up failed.
  bool start(std::optional<int> hostThreads) {
    if (!test::bringUpLoopback()) {
      ADD_FAILURE() << "cannot bring the loopback up";
      return false;
    }
    char pattern[] = "/tmp/vantle-lingering-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return false;
    }
    dir_ = pattern;
    const std::string policy = dir_ + "/registry.policy";
    std::ofstream(policy) << "own " << kAttackerName << " " << kAttackerUid << "\n";
    registry_ = daemons_.startBackground(program("registryd"),
                                         {"--background", "--verbose", "--policy", policy});
    if (registry_->launchStatus != 0) {
      ADD_FAILURE() << Daemons::log(*registry_);
      return false;
    }
    if (!hostThreads) {
      return true;
    }
    std::vector<std::string> args = {"--background", "--verbose"};
    if (*hostThreads > 1) {
      args.insert(args.end(), {"--threads", std::to_string(*hostThreads)});
    }
    args.emplace_back(kRootName);
    host_ = daemons_.startBackground(program("service-host"), args);
    if (host_->launchStatus != 0) {
      ADD_FAILURE() << Daemons::log(*host_);
      return false;
    }
    return true;
  }

  std::string program(const char* name) const {
    return fallback_ ? test::descriptorFallbackPath(name) : test::programPath(name);
  }

  // root's vantle with args: it must succeed within kToolBound.
  void expectToolAnswers(const std::vector<std::string>& args, const std::string& wanted) const {
    const auto started = std::chrono::steady_clock::now();
    const test::ProgramResult result = test::runProgram(program("vantle"), args, 4 * kToolBound);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exitStatus, 0) << args[0] << ": " << result.err;
    EXPECT_LT(took, kToolBound) << args[0];
    EXPECT_NE(result.out.find(wanted), std::string::npos) << args[0] << ": " << result.out;
  }

  Daemons& daemons() { return daemons_; }
  Daemon* registry() const { return registry_; }
  Daemon* host() const { return host_; }

 private:
  bool fallback_;
  Daemons daemons_;
  Daemon* registry_ = nullptr;
  Daemon* host_ = nullptr;
  std::string dir_;
};

class LingeringDescriptorTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

// The threads of the process. A close that lingers has taken its descriptor out of the table
// already; the closer thread that makes it is what shows.
int countThreads(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// The descriptors the daemon holds, once two readings 50 ms apart agree.
int settledFds(pid_t pid) {
  int last = test::countOpenFds(pid);
  for (int i = 0; i < 40; ++i) {
    ::poll(nullptr, 0, 50);
    const int now = test::countOpenFds(pid);
    if (now == last) {
      return now;
    }
    last = now;
  }
  return last;
}

TEST_P(LingeringDescriptorTest, RootsToolsAnswerAndTheDaemonStops) {
  const Case& row = GetParam();
  LingeringTarget target(row.fallback);
  const bool toHost =
      row.target == Target::kHostOneThread || row.target == Target::kHostFourThreads;
  std::optional<int> threads;
  if (row.target != Target::kReply) {
    threads = row.target == Target::kHostFourThreads ? 4 : 1;
  }
  ASSERT_TRUE(target.start(threads));
  FarEnd farEnd;
  ASSERT_TRUE(farEnd.valid());
  const uint16_t port = farEnd.port();

  // The victim among the daemons, and what it holds before.
  Daemon* victim = toHost ? target.host() : target.registry();
  const int before = settledFds(victim->pid);
  const int threadsBefore = countThreads(victim->pid);

  const char* name = kRootName;
  int reportEnd = -1;
  UniqueFd report;
  pid_t attackingHost = -1;
  if (row.target == Target::kReply) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    report.reset(ends[0]);
    reportEnd = ends[1];
    attackingHost = startAs(kAttackerUid, [&]() -> int { serveLingeringReplies(port, reportEnd); });
    ::close(reportEnd);
    ASSERT_GT(attackingHost, 0);
    char ready = 0;
    ASSERT_EQ(::read(report.get(), &ready, 1), 1);
    ASSERT_EQ(ready, 'u');
    name = kAttackerName;
  } else {
    const int outcome = runAs(kAttackerUid, [&] {
      if (row.target == Target::kRegistry) {
        RawPeer peer;
        return sendLingeringUntilHeld(peer, listRequest(), port);
      }
      uint32_t handle = 0;
      RawPeer channel(test::lookupConnection(kRootName16, &handle));
      if (!channel.connected()) {
        return static_cast<int>(kNoSetUp);
      }
      return sendLingeringUntilHeld(channel, queryRequest(handle), port);
    });
    // Refused by the kernel; or taken, answered, and closed by the closer thread, which stays
    // while the close lingers. Nothing else stays open.
    EXPECT_EQ(outcome, row.fallback ? kDelivered : kRefused);
    const int closer = row.fallback ? 1 : 0;
    EXPECT_TRUE(
        test::pollUntil([&] { return settledFds(victim->pid) == before; }, test::kDaemonTimeout))
        << test::countOpenFds(victim->pid) << " open, " << before << " before";
    EXPECT_EQ(countThreads(victim->pid), threadsBefore + closer);
  }

  target.expectToolAnswers({"list"}, name);
  target.expectToolAnswers({"check", name}, ": found");
  target.expectToolAnswers({"call", name, "7", "i32", "5"}, "");

  if (row.target == Target::kReply) {
    // Every answer the tools had (list's query, call's query and call) went with its
    // descriptor, or was refused it, as the build is.
    ::kill(attackingHost, SIGKILL);
    int status = 0;
    test::waitForChild(attackingHost, kChildTimeout, &status);
    std::string answers;
    char byte = 0;
    while (::read(report.get(), &byte, 1) == 1) {
      answers += byte;
    }
    EXPECT_GE(answers.size(), 2u);
    EXPECT_EQ(answers, std::string(answers.size(), row.fallback ? 'd' : 'r'));
  }
  // A loop that no close holds up takes SIGTERM at once, lingering descriptor or not.
  Daemons::signal(victim, SIGTERM);
  EXPECT_TRUE(Daemons::waitForExit(victim, kToolBound)) << Daemons::log(*victim);
}

const Case kCases[] = {
    {"ToTheRegistry", Target::kRegistry, false},
    {"ToTheRegistryWithoutKernelRefusal", Target::kRegistry, true},
    {"ToAHostOfOneThread", Target::kHostOneThread, false},
    {"ToAHostOfOneThreadWithoutKernelRefusal", Target::kHostOneThread, true},
    {"ToAHostOfFourThreads", Target::kHostFourThreads, false},
    {"ToAHostOfFourThreadsWithoutKernelRefusal", Target::kHostFourThreads, true},
    {"InAHostsReply", Target::kReply, false},
    {"InAHostsReplyWithoutKernelRefusal", Target::kReply, true},
};

INSTANTIATE_TEST_SUITE_P(Attacks, LingeringDescriptorTest, testing::ValuesIn(kCases), caseName);

// Without the kernel's refusal: a sender whose descriptors wait to be closed up to its bound
// loses the connection that sends one more (the registry's connection, or the channel to a
// host), and the registry takes no new connection of it, while root is served; once the closes
// are done, the daemon holds what it held before and the sender is served again.
struct BoundCase {
  const char* name;
  bool toHost;
};

std::string boundCaseName(const testing::TestParamInfo<BoundCase>& info) { return info.param.name; }

class PendingClosesTest : public testing::TestWithParam<BoundCase> {
 protected:
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

// A connection of the attacker's to the daemon under test, and the request it is answered on.
struct AttackerConnection {
  explicit AttackerConnection(bool toHost) {
    if (!toHost) {
      peer = RawPeer();
      request = listRequest();
      return;
    }
    uint32_t handle = 0;
    peer = RawPeer(test::lookupConnection(kRootName16, &handle));
    request = queryRequest(handle);
  }
  RawPeer peer{UniqueFd()};
  std::vector<uint8_t> request;
};

TEST_P(PendingClosesTest, ASenderPastItsBoundIsClosedUntilItsDescriptorsAreClosed) {
  const bool toHost = GetParam().toHost;
  LingeringTarget target(/*fallback=*/true);
  ASSERT_TRUE(target.start(1));
  FarEnd farEnd;
  ASSERT_TRUE(farEnd.valid());
  const uint16_t port = farEnd.port();
  const pid_t victim = toHost ? target.host()->pid : target.registry()->pid;
  const int before = settledFds(victim);
  const int threadsBefore = countThreads(victim);

  // The lingering socket holds the closer; pipes queue behind it, one per request, up to the
  // bound; the one past it closes the connection (and waits to be closed as well).
  constexpr int kPastBound = 20;
  constexpr int kClosedEarly = 21;
  constexpr int kTakenAgain = 22;
  const int outcome = runAs(kAttackerUid, [&] {
    AttackerConnection attacker(toHost);
    RawPeer& peer = attacker.peer;
    if (!peer.connected() || sendLingeringUntilHeld(peer, attacker.request, port) != kDelivered) {
      return static_cast<int>(kNoAnswer);
    }
    for (size_t i = 1; i <= kMaxPendingClosesPerSender; ++i) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        return static_cast<int>(kNoSetUp);
      }
      const int error = sendWithDescriptor(peer.fd(), attacker.request, ends[0]);
      ::close(ends[0]);
      ::close(ends[1]);
      if (error != 0) {
        return static_cast<int>(kNoSetUp);
      }
      if (i == kMaxPendingClosesPerSender) {
        return peer.closedByPeer() ? kPastBound : kNoAnswer;
      }
      if (!peer.receive()) {
        return kClosedEarly;
      }
    }
    return static_cast<int>(kNoSetUp);
  });
  ASSERT_EQ(outcome, kPastBound);
  if (!toHost) {
    const int refused = runAs(kAttackerUid, [] {
      RawPeer again;
      return again.closedByPeer() ? 0 : kTakenAgain;
    });
    EXPECT_EQ(refused, 0) << "a new connection was taken past the bound";
  }
  // The pipes wait (the one past the bound too); the lingering socket is out of the table, its
  // close in the closer thread.
  EXPECT_EQ(settledFds(victim), before + static_cast<int>(kMaxPendingClosesPerSender));
  EXPECT_EQ(countThreads(victim), threadsBefore + 1);
  target.expectToolAnswers({"call", kRootName, "7", "i32", "5"}, "");

  // The far end goes, the lingering close ends, and the closer gets through the rest.
  farEnd.release();
  EXPECT_TRUE(test::pollUntil(
      [&] { return test::countOpenFds(victim) == before && countThreads(victim) == threadsBefore; },
      test::kDaemonTimeout))
      << test::countOpenFds(victim) << " open, " << before << " before";
  const int served = runAs(kAttackerUid, [&] {
    AttackerConnection attacker(toHost);
    return attacker.peer.sendBytes(attacker.request) && attacker.peer.receive() ? 0 : kNoAnswer;
  });
  EXPECT_EQ(served, 0);
}

const BoundCase kBoundCases[] = {
    {"TheRegistry", false},
    {"AHost", true},
};

INSTANTIATE_TEST_SUITE_P(Senders, PendingClosesTest, testing::ValuesIn(kBoundCases), boundCaseName);

}  // namespace
}  // namespace vantle::lingering
