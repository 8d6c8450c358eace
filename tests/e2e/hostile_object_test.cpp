// Hostile peers against the host's object connections: each case gets a connection the way a
// client does (a real lookup at the registry), then writes to it what no client library would:
// garbage, every truncation of a call, claims of the wrong size, handles it was not granted,
// hundreds of descriptors, calls whose replies it never reads, headers that announce a megabyte
// and send nothing more. Then the checks of hostile_target.h: the host still serves everyone
// else and is back to its descriptors.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <random>
#include <string>
#include <vector>

#include "hostile_target.h"

namespace vantle::hostile {
namespace {

// ---- Attacks on the host's object connections -------------------------------------------

void objectGarbage(Target&) {
  std::mt19937 random(7);
  std::vector<uint8_t> noise(8192);
  for (uint8_t& byte : noise) {
    byte = static_cast<uint8_t>(random());
  }
  uint32_t handle = 0;
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Row> rows = {
      {"random bytes", noise},
      {"all ones", std::vector<uint8_t>(64, 0xFF)},
      {"a registry lookup", lookupRequest(kFirstName)},
      {"a reply kind", messageBytes(wire::Kind::kInvokeReply, 1)},
      {"a claim of one word", messageBytes(wire::Kind::kClaim, 2, words({1}))},
      {"a claim of three words", messageBytes(wire::Kind::kClaim, 2, words({1, 2, 3}))},
      {"a claim announcing 1 MiB",
       messageBytes(wire::Kind::kClaim, 2, {}, HeaderFields().withLength(kMaxParcelSize))},
      {"over 1 MiB, all of it sent",
       messageBytes(wire::Kind::kInvoke, 1, std::vector<uint8_t>(kMaxParcelSize + 4, 1),
                    HeaderFields().withCode(kEchoCode))},
  };
  for (const Row& row : rows) {
    RawPeer object(lookupConnection(kFirstName, &handle));
    ASSERT_TRUE(object.connected()) << row.what;
    object.sendBytes(row.bytes);
    EXPECT_TRUE(object.closedByPeer()) << row.what;
  }
}

void objectTruncations(Target&) {
  uint32_t handle = 0;
  RawPeer probe(lookupConnection(kFirstName, &handle));
  ASSERT_TRUE(probe.connected());
  const std::vector<uint8_t> call = invokeRequest(handle, words({1, 2, 3}));
  for (size_t cut = 1; cut < call.size(); ++cut) {
    uint32_t unused = 0;
    RawPeer object(lookupConnection(kFirstName, &unused));
    ASSERT_TRUE(object.connected());
    ASSERT_TRUE(object.sendBytes(prefix(call, cut)));
    ::shutdown(object.fd(), SHUT_WR);
    EXPECT_TRUE(object.closedByPeer()) << "cut at " << cut;
  }
  // Handles the connection was not granted for are refused, and it goes on.
  for (uint32_t other : {0u, handle + 1, 0xFFFFFFFFu}) {
    ASSERT_TRUE(probe.sendBytes(invokeRequest(other, words({5}))));
    std::optional<Message> reply = probe.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code(), kPermissionDenied) << "handle " << other;
    EXPECT_TRUE(reply->payload.empty()) << "handle " << other;
  }
  ASSERT_TRUE(probe.sendBytes(invokeRequest(handle, words({5}))));
  std::optional<Message> reply = probe.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kOk);
  EXPECT_EQ(reply->payload, words({5}));
}

void objectDescriptors(Target&) {
  WatchedFds watched(250);
  uint32_t handle = 0;
  RawPeer object(lookupConnection(kFirstName, &handle));
  ASSERT_TRUE(object.connected());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sendToRefusingSocket(object, invokeRequest(handle, words({uint32_t(i)})),
                                     watched.readEnds()));
  }
  for (int i = 0; i < 4; ++i) {
    std::optional<Message> reply = object.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code(), kOk);
    EXPECT_EQ(reply->payload, words({uint32_t(i)}));
    EXPECT_TRUE(reply->fds.empty());
  }
  watched.closeReadEnds();
  EXPECT_TRUE(waitUntil([&] { return watched.stillOpen() == 0; }))
      << watched.stillOpen() << " descriptors sent to the host are still open";
}

void objectNeverReadsReplies(Target& target) {
  uint32_t handle = 0;
  RawPeer flooder(lookupConnection(kFirstName, &handle));
  ASSERT_TRUE(flooder.connected());
  const std::vector<uint8_t> flood =
      repeat(invokeRequest(handle, std::vector<uint8_t>(size_t{64} * 1024, 0x5A)), 256);
  const size_t sent = flooder.sendWithoutWaiting(flood.data(), flood.size());
  ASSERT_LT(sent, flood.size()) << "the host read everything: nothing was held back";
  target.expectServed();
}

void objectHeadersAlone(Target& target) {
  // Connections that each announce a full-size request and send nothing more, held open
  // together: the host holds what they sent, not what they announced.
  constexpr size_t kConnections = 200;
  const long before = residentKiB(target.hostPid());
  std::vector<RawPeer> peers;
  for (size_t i = 0; i < kConnections; ++i) {
    uint32_t handle = 0;
    peers.emplace_back(lookupConnection(kFirstName, &handle));
    ASSERT_TRUE(peers.back().sendBytes(
        messageBytes(wire::Kind::kInvoke, handle, words({1, 2}),
                     HeaderFields().withCode(kEchoCode).withLength(kMaxParcelSize))));
  }
  target.expectServed();
  if (kMemoryIsMeasurable) {
    // A tenth of a megabyte each would already be 20 MiB.
    EXPECT_LE(residentKiB(target.hostPid()), before + long{16} * 1024)
        << "service-host resident memory with " << kConnections << " announced requests held";
  }
}

const HostileCase kCases[] = {
    {"ObjectGarbage", objectGarbage},
    {"ObjectTruncations", objectTruncations},
    {"ObjectDescriptors", objectDescriptors},
    {"ObjectNeverReadsReplies", objectNeverReadsReplies},
    {"ObjectHeadersAlone", objectHeadersAlone},
};

TEST_P(HostileTest, HostRecovers) { attackAndCheck(); }

INSTANTIATE_TEST_SUITE_P(ObjectAttacks, HostileTest, testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace vantle::hostile
