// A remote object against a fake host on the other end of a socket pair: the bytes of a call,
// the reply landing intact, and every way a host's reply can break the limits or vanish. The
// fake host's reply is written before the call, so that one thread plays both sides.
#include "remote_object.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "proc_info.h"
#include "raw_peer.h"
#include "socket_io.h"
#include "wire.h"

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
  got.writeInt32(1);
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

TEST(RemoteObjectTest, ClosesDescriptorsAHostAttachesAndItsSocketWhenReleased) {
  const int before = test::countOpenFds(::getpid());
  {
    Pair pair = connect();
    int extra[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, extra), 0);
    write(pair.host.get(), reply(kOk, {1, 2, 3, 4}), extra[0]);
    ::close(extra[0]);
    ::close(extra[1]);
    Parcel got;
    EXPECT_EQ(pair.object->invoke(1, Parcel(), &got), kOk);
    EXPECT_EQ(test::countOpenFds(::getpid()), before + 2);
    pair.object.clear();
    pending(pair.host.get());  // the request
    uint8_t byte;
    EXPECT_EQ(::recv(pair.host.get(), &byte, 1, MSG_DONTWAIT), 0) << "not closed";
  }
  EXPECT_EQ(test::countOpenFds(::getpid()), before);
}

}  // namespace
}  // namespace vantle
