// A remote object against a fake host on the other end of a socket pair: the bytes of a call,
// the reply landing intact, every way a host's reply can break the limits or vanish, and every
// way it can miss the call's deadline. The fake host's reply is written before the call, so
// that one thread plays both sides, but where the host answers late or trickles: a thread of
// the test does that.
#include "client/remote_object.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "proc_info.h"
#include "raw_peer.h"
#include "wire/descriptor_closer.h"
#include "wire/socket_io.h"
#include "wire/wire.h"

namespace vantle {
namespace {

constexpr uint32_t kHandle = 3;

// A read that waits longer than this fails instead of hanging the test.
constexpr std::chrono::seconds kWaitLimit{5};

struct Pair {
  sp<IBinder> object;
  UniqueFd host;
};

Pair connect() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  test::setSocketTimeouts(fds[0], kWaitLimit);
  Pair pair;
  pair.object = sp<RemoteObject>::make(UniqueFd(fds[0]), kHandle);
  pair.host = UniqueFd(fds[1]);
  return pair;
}

std::vector<uint8_t> message(uint32_t kind, uint32_t handle, uint32_t code, uint32_t length,
                             const std::vector<uint8_t>& payload) {
  return test::messageBytes(static_cast<wire::Kind>(kind), handle, payload,
                            test::HeaderFields().withCode(code).withLength(length));
}

std::vector<uint8_t> reply(status_t status, const std::vector<uint8_t>& payload) {
  return message(static_cast<uint32_t>(wire::Kind::kInvokeReply), kHandle,
                 static_cast<uint32_t>(status), static_cast<uint32_t>(payload.size()), payload);
}

void write(int fd, const std::vector<uint8_t>& bytes, int passFd = -1) {
  const iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  ASSERT_EQ(sendAll(fd, &iov, 1, passFd), kOk);
}

// Everything waiting on the socket, without blocking.
std::vector<uint8_t> pending(int fd) {
  std::vector<uint8_t> bytes(2 * 1024 * 1024);
  const ssize_t n = receiveMessage(fd, bytes.data(), bytes.size(), nullptr, MSG_DONTWAIT);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

Parcel parcelOf(const std::vector<uint8_t>& bytes) {
  Parcel parcel;
  parcel.setData(bytes.data(), bytes.size());
  return parcel;
}

TEST(RemoteObjectTest, SendsOneInvokeAndReturnsTheHostsReplyAndStatus) {
  Pair pair = connect();
  const std::vector<uint8_t> answer = {9, 8, 7, 6, 5, 4, 3, 2};
  write(pair.host.get(), reply(-42, answer));
  const std::vector<uint8_t> request = {1, 2, 3, 4};
  Parcel got;
  EXPECT_EQ(pair.object->invoke(0x10203040, parcelOf(request), &got, 0x11), -42);
  EXPECT_EQ(std::vector<uint8_t>(got.data(), got.data() + got.dataSize()), answer);
  EXPECT_EQ(got.dataPosition(), 0u);

  std::vector<uint8_t> expected = message(9, kHandle, 0x10203040, 4, request);
  expected[12] = 0x11;  // flags
  EXPECT_EQ(pending(pair.host.get()), expected);
  // A host's own status does not end the reference.
  write(pair.host.get(), reply(kBadValue, {}));
  EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kBadValue);
  write(pair.host.get(), reply(kOk, {1, 1, 1, 1}));
  EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kOk);
  EXPECT_EQ(got.dataSize(), 4u);
}

TEST(RemoteObjectTest, RefusesOversizedRequestsWithoutSending) {
  Pair pair = connect();
  Parcel got;
  EXPECT_EQ(got.writeInt32(1), kOk);
  EXPECT_EQ(pair.object->invoke(1, parcelOf(std::vector<uint8_t>(kMaxParcelSize + 4)), &got),
            kTooBig);
  EXPECT_EQ(got.dataSize(), 0u);
  EXPECT_TRUE(pending(pair.host.get()).empty());
  // Still usable afterwards.
  write(pair.host.get(), reply(kOk, {}));
  EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kOk);
}

TEST(RemoteObjectTest, AReplyThatBreaksTheLimitsClosesTheConnection) {
  const uint32_t kReply = static_cast<uint32_t>(wire::Kind::kInvokeReply);
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"invoke instead of reply", message(9, kHandle, 0, 0, {})},
      {"unknown kind", message(77, kHandle, 0, 0, {})},
      {"another handle", message(kReply, kHandle + 1, 0, 0, {})},
      {"over 1 MiB", message(kReply, kHandle, 0, kMaxParcelSize + 4, {0, 0, 0, 0})},
      {"not whole words", message(kReply, kHandle, 0, 2, {1, 2})},
      {"more than announced", message(kReply, kHandle, 0, 4, {1, 2, 3, 4, 5, 6, 7, 8})},
  };
  for (const Row& row : rows) {
    Pair pair = connect();
    write(pair.host.get(), row.bytes);
    Parcel got;
    EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kBadValue) << row.what;
    EXPECT_EQ(got.dataSize(), 0u) << row.what;
    pending(pair.host.get());  // the request
    uint8_t byte;
    EXPECT_EQ(::recv(pair.host.get(), &byte, 1, MSG_DONTWAIT), 0) << row.what << ": not closed";
    EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kDeadObject) << row.what;
  }
}

TEST(RemoteObjectTest, AHostThatGoesLeavesTheObjectDead) {
  struct Row {
    const char* what;
    std::vector<uint8_t> before;  // what the host writes before it closes
  };
  std::vector<uint8_t> cutOff = reply(kOk, std::vector<uint8_t>(64));
  cutOff.resize(cutOff.size() - 8);
  const Row rows[] = {
      {"no reply", {}},
      {"half a header", std::vector<uint8_t>(10)},
      {"cut-off payload", cutOff},
  };
  for (const Row& row : rows) {
    Pair pair = connect();
    if (!row.before.empty()) {
      write(pair.host.get(), row.before);
    }
    ::shutdown(pair.host.get(), SHUT_WR);
    Parcel got;
    EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kDeadObject) << row.what;
    EXPECT_EQ(got.dataSize(), 0u) << row.what;
    pair.host.reset();
    EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kDeadObject) << row.what;
  }
}

// A host's descriptor is refused by the kernel where it can (the host's send fails), and taken
// and closed by the closer thread where it cannot; the reply is the reply either way.
TEST(RemoteObjectTest, ClosesDescriptorsAHostAttachesAndItsSocketWhenReleased) {
  for (const bool kernelRefuses : {true, false}) {
    forceDescriptorFallback(!kernelRefuses);
    const int before = test::countOpenFds(::getpid());
    {
      Pair pair = connect();
      int extra[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, extra), 0);
      const std::vector<uint8_t> answer = reply(kOk, {1, 2, 3, 4});
      const iovec iov{const_cast<uint8_t*>(answer.data()), answer.size()};
      const ssize_t sent = sendMessage(pair.host.get(), &iov, 1, extra[0]);
      ::close(extra[0]);
      ::close(extra[1]);
      if (kernelRefuses) {
        EXPECT_EQ(sent, -EPERM);
        write(pair.host.get(), answer);
      } else {
        EXPECT_EQ(sent, static_cast<ssize_t>(answer.size()));
      }
      Parcel got;
      EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kOk) << kernelRefuses;
      EXPECT_EQ(got.dataSize(), 4u) << kernelRefuses;
      EXPECT_EQ(test::countOpenFds(::getpid()), before + 2) << kernelRefuses;
      pair.object.clear();
      pending(pair.host.get());  // the request
      uint8_t byte;
      EXPECT_EQ(::recv(pair.host.get(), &byte, 1, MSG_DONTWAIT), 0) << "not closed";
    }
    EXPECT_EQ(test::countOpenFds(::getpid()), before);
  }
  forceDescriptorFallback(false);
}

using Clock = std::chrono::steady_clock;

// The deadline of the calls that must miss it.
constexpr std::chrono::milliseconds kShortTimeout{60};

// A blocking read on the host's end: the request, or nothing once the object closed the socket.
std::vector<uint8_t> readRequest(int fd) {
  std::vector<uint8_t> bytes(2 * 1024 * 1024);
  const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// After a missed deadline: the host sees its channel close, and every later call, whatever its
// own deadline, fails at once without a byte sent, even with a whole reply waiting.
void expectGivenUp(Pair& pair, const std::string& what) {
  pending(pair.host.get());  // the request, and what the host wrote that was never read
  uint8_t byte;
  EXPECT_EQ(::recv(pair.host.get(), &byte, 1, MSG_DONTWAIT), 0) << what << ": not closed";
  Parcel got;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kTimedOut) << what;
  EXPECT_EQ(pair.object->invoke(1, Parcel(), &got, 0, std::chrono::seconds(10)), kTimedOut) << what;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << what << ": waited";
  EXPECT_EQ(got.dataSize(), 0u) << what;
}

TEST(RemoteObjectTest, AHostThatMissesTheDeadlineIsGivenUpOn) {
  struct Row {
    const char* what;
    std::vector<uint8_t> before;  // what the host writes of its reply in time
  };
  std::vector<uint8_t> cutOff = reply(kOk, std::vector<uint8_t>(64, 7));
  cutOff.resize(cutOff.size() - 8);
  const Row rows[] = {
      {"no reply", {}},
      {"half a header", std::vector<uint8_t>(10)},
      {"a header without all its payload", cutOff},
  };
  for (const Row& row : rows) {
    Pair pair = connect();
    if (!row.before.empty()) {
      write(pair.host.get(), row.before);
    }
    Parcel got;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(pair.object->invoke(1, Parcel(), &got, 0, kShortTimeout), kTimedOut) << row.what;
    EXPECT_GE(Clock::now() - start, kShortTimeout) << row.what << ": ended early";
    EXPECT_EQ(got.dataSize(), 0u) << row.what;
    // The answer comes late: it finds the channel closed, and is never taken.
    const std::vector<uint8_t> late = reply(kOk, {1, 2, 3, 4});
    EXPECT_EQ(::send(pair.host.get(), late.data(), late.size(), MSG_NOSIGNAL), -1) << row.what;
    expectGivenUp(pair, row.what);
  }
}

TEST(RemoteObjectTest, AnObjectsCallsWithoutADeadlineOfTheirOwnHaveItsCallTimeout) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Pair pair;
  pair.object = sp<RemoteObject>::make(UniqueFd(fds[0]), kHandle, kShortTimeout);
  pair.host = UniqueFd(fds[1]);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(pair.object->invoke(1, Parcel(), nullptr), kTimedOut);
  EXPECT_GE(Clock::now() - start, kShortTimeout);
  expectGivenUp(pair, "call timeout");
}

TEST(RemoteObjectTest, AHostThatTricklesItsReplyCannotStretchTheDeadline) {
  // A byte every 5 ms of a reply that would take 20 s that way, so that every receive brings
  // something and none waits long.
  for (const size_t headerBytes : {size_t{0}, size_t{30}}) {
    SCOPED_TRACE(headerBytes == 0 ? "the header" : "the payload");
    Pair pair = connect();
    std::vector<uint8_t> answer = reply(kOk, std::vector<uint8_t>(4000, 9));
    write(pair.host.get(), std::vector<uint8_t>(answer.data(), answer.data() + headerBytes));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (size_t i = headerBytes; i < answer.size() && !stop; ++i) {
        if (::send(pair.host.get(), &answer[i], 1, MSG_NOSIGNAL) != 1) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(pair.object->invoke(1, Parcel(), nullptr, 0, std::chrono::milliseconds(200)),
              kTimedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    stop = true;
    trickle.join();
    expectGivenUp(pair, "trickle");
  }
}

TEST(RemoteObjectTest, AHostThatTakesNoMoreOfTheRequestMissesTheDeadlineSending) {
  Pair pair = connect();
  // Far more than a socket pair buffers, so the send waits for a host that never reads.
  const Parcel request = parcelOf(std::vector<uint8_t>(kMaxParcelSize, 1));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(pair.object->invoke(1, request, nullptr, 0, kShortTimeout), kTimedOut);
  EXPECT_GE(Clock::now() - start, kShortTimeout);
  // What did arrive is drained, then the close shows.
  while (!pending(pair.host.get()).empty()) {
  }
  expectGivenUp(pair, "unread request");
}

int longWaits = 0;
void countLongWait() { ++longWaits; }

TEST(RemoteObjectTest, AReplyWithinTheDeadlineIsTakenHoweverLateAndALongWaitIsAnnouncedOnce) {
  setLongWaitHook(countLongWait);
  longWaits = 0;
  Pair pair = connect();
  // In time, but well past the moment a wait counts as long, and in two pieces.
  const std::vector<uint8_t> answer = reply(-5, std::vector<uint8_t>(8000, 3));
  std::thread host([&] {
    const std::vector<uint8_t> request = readRequest(pair.host.get());
    std::this_thread::sleep_for(kLongWait * 4);
    write(pair.host.get(), std::vector<uint8_t>(answer.begin(), answer.begin() + 100));
    std::this_thread::sleep_for(kLongWait * 2);
    write(pair.host.get(), std::vector<uint8_t>(answer.begin() + 100, answer.end()));
  });
  Parcel got;
  EXPECT_EQ(pair.object->invoke(1, Parcel(), &got, 0, std::chrono::seconds(10)), -5);
  host.join();
  EXPECT_EQ(std::vector<uint8_t>(got.data(), got.data() + got.dataSize()),
            std::vector<uint8_t>(8000, 3));
  EXPECT_EQ(longWaits, 1);
  // A reply that is there at once makes no wait long.
  write(pair.host.get(), reply(kOk, {}));
  EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kOk);
  EXPECT_EQ(longWaits, 1);
  setLongWaitHook(nullptr);
}

}  // namespace
}  // namespace vantle
