// Hostile peers against the live registry: a raw-socket attacker (hostile_peer.h) does one thing
// a peer may do on purpose or by accident to registryd, while a service-host holds two names
// (hostile_target.h), and then every case ends with the same checks: the daemons still serve
// everyone else, no name of the host is lost, and their descriptors and the registry's memory
// are back where they were. Each case is one row of the table at the end, so that each runs,
// fails and is timed on its own. A fake registry at the end feeds the host's side of its
// registry connection what the kernel does when a descriptor is cut off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "client/registry_client.h"
#include "host/host_registry_connection.h"
#include "hostile_target.h"

namespace vantle::hostile {
namespace {

// ---- Attacks on the registry ------------------------------------------------------------

void garbageBytes(Target&) {
  std::mt19937 random(4);  // a fixed seed: the same bytes on every run
  std::vector<uint8_t> noise(4096);
  for (uint8_t& byte : noise) {
    byte = static_cast<uint8_t>(random());
  }
  const std::string text = "lookup hostile.a\nlist\n";
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"random bytes", noise},
      {"all ones", std::vector<uint8_t>(4096, 0xFF)},
      {"all zeros", std::vector<uint8_t>(4096, 0)},
      {"text commands", std::vector<uint8_t>(text.begin(), text.end())},
      {"a valid lookup, then noise", concat(lookupRequest(kFirstName), noise)},
  };
  for (const Row& row : rows) {
    RawPeer peer;
    peer.sendBytes(row.bytes);  // the registry may close before it has taken everything
    EXPECT_TRUE(peer.closedByPeer()) << row.what;
  }
}

void truncatedMessages(Target& target) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"list", registryRequest(wire::Kind::kList, {})},
      {"lookup", lookupRequest(kFirstName)},
      {"add", registryRequest(wire::Kind::kAdd, nameItem(u"hostile.stray"), 5)},
      {"remove", registryRequest(wire::Kind::kRemove, nameItem(kFirstName))},
  };
  for (const Row& row : rows) {
    // Every cut, each on its own connection that then says it will send no more.
    for (size_t cut = 1; cut < row.bytes.size(); ++cut) {
      RawPeer peer;
      ASSERT_TRUE(peer.sendBytes(prefix(row.bytes, cut)));
      ::shutdown(peer.fd(), SHUT_WR);
      EXPECT_TRUE(peer.closedByPeer()) << row.what << " cut at " << cut;
    }
  }
  // Every cut of a lookup held open at once: the registry waits for the rest of each without
  // holding up anyone else.
  const std::vector<uint8_t> lookup = lookupRequest(kFirstName);
  std::vector<RawPeer> held(lookup.size() - 1);
  for (size_t cut = 1; cut < lookup.size(); ++cut) {
    ASSERT_TRUE(held[cut - 1].sendBytes(prefix(lookup, cut)));
  }
  target.expectServed();
}

void lengthsPastTheData(Target& target) {
  // Headers that promise more than comes, held open while others are served.
  RawPeer shortLookup;
  ASSERT_TRUE(shortLookup.sendBytes(
      concat(messageBytes(wire::Kind::kLookup, 0, {}, HeaderFields().withLength(64)),
             words({4, 0x00610061}))));
  RawPeer shortAdd;
  ASSERT_TRUE(shortAdd.sendBytes(concat(
      messageBytes(
          wire::Kind::kAdd, 3, {},
          HeaderFields().withLength(static_cast<uint32_t>(wire::kMaxRegistryRequestPayload))),
      std::vector<uint8_t>(100, 0x41))));
  target.expectServed();
  for (RawPeer* peer : {&shortLookup, &shortAdd}) {
    ::shutdown(peer->fd(), SHUT_WR);
    EXPECT_TRUE(peer->closedByPeer());
  }

  // String items whose counts point past their payload, or that are otherwise malformed: each
  // request is answered -22 (an absent string reads as the empty name, which is never
  // registered) and the connection goes on.
  struct Row {
    const char* what;
    std::vector<uint8_t> payload;
    int32_t lookupStatus;
  };
  const Row rows[] = {
      {"no payload", {}, kBadValue},
      {"length past the end", words({1000, 0x00680068}), kBadValue},
      {"length just past the end", words({2, 0x00690068}), kBadValue},
      {"length INT32_MAX", words({0x7FFFFFFF, 0}), kBadValue},
      {"length -2", words({0xFFFFFFFE, 0}), kBadValue},
      {"length INT32_MIN", words({0x80000000, 0}), kBadValue},
      {"no terminator", words({2, 0x00690068, 0x00210021}), kBadValue},
      {"absent string", words({0xFFFFFFFF}), kNameNotFound},
  };
  RawPeer peer;
  for (const Row& row : rows) {
    for (wire::Kind kind : {wire::Kind::kLookup, wire::Kind::kAdd, wire::Kind::kRemove}) {
      ASSERT_TRUE(peer.sendBytes(registryRequest(kind, row.payload, 7)));
      std::optional<Message> reply = peer.receive();
      ASSERT_TRUE(reply.has_value()) << row.what << ": the connection was dropped";
      const int32_t expected = kind == wire::Kind::kLookup ? row.lookupStatus : kBadValue;
      EXPECT_EQ(reply->code(), expected) << row.what << ", kind " << static_cast<int>(kind);
      EXPECT_TRUE(reply->fds.empty()) << row.what;
    }
  }
}

void oversizedMessages(Target&) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"lookup of 1 MiB + 4, all of it sent",
       messageBytes(wire::Kind::kLookup, 0, std::vector<uint8_t>(kMaxParcelSize + 4, 0x61))},
      {"add one word over its limit",
       messageBytes(wire::Kind::kAdd, 1,
                    std::vector<uint8_t>(wire::kMaxRegistryRequestPayload + 4, 0x61))},
      {"list with a 1 MiB payload",
       messageBytes(wire::Kind::kList, 0, std::vector<uint8_t>(kMaxParcelSize, 0))},
  };
  for (const Row& row : rows) {
    RawPeer peer;
    peer.sendBytes(row.bytes);  // cut short when the registry closes, as it should
    EXPECT_TRUE(peer.closedByPeer()) << row.what;
  }
  // Right at the limit: a lookup of the longest name a request holds is answered (no name
  // that long is ever registered).
  const size_t longest = (wire::kMaxRegistryRequestPayload - 4) / 2 - 1;
  const std::vector<uint8_t> item = nameItem(std::u16string(longest, u'n'));
  ASSERT_EQ(item.size(), wire::kMaxRegistryRequestPayload);
  RawPeer peer;
  ASSERT_TRUE(peer.sendBytes(registryRequest(wire::Kind::kLookup, item)));
  std::optional<Message> reply = peer.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kNameNotFound);
}

void unexpectedDescriptors(Target&) {
  // The registry's sockets refuse descriptors in the kernel: each send that attaches some fails
  // and leaves nothing (sendToRefusingSocket), and its bytes then go alone and are answered as
  // ever. The same 250 pipe ends are offered again and again: no copy of any may stay.
  WatchedFds watched(250);
  const std::vector<int>& fds = watched.readEnds();
  RawPeer peer;
  // Several sends with hundreds each, on lookups that find the host's name (each for a new
  // connection): every answer carries exactly one descriptor, its own.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sendToRefusingSocket(peer, newConnectionLookupRequest(kFirstName), fds));
  }
  for (int i = 0; i < 4; ++i) {
    std::optional<Message> reply = peer.receive();
    ASSERT_TRUE(reply.has_value()) << "lookup " << i;
    EXPECT_EQ(reply->code(), kOk);
    EXPECT_EQ(reply->fds.size(), 1u);
  }
  // One lookup in single bytes, each byte with ten descriptors.
  const std::vector<uint8_t> lookup = lookupRequest(kMissingName);
  const std::vector<int> ten(fds.begin(), fds.begin() + 10);
  for (uint8_t byte : lookup) {
    ASSERT_TRUE(sendToRefusingSocket(peer, {byte}, ten));
  }
  std::optional<Message> reply = peer.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kNameNotFound);
  EXPECT_TRUE(reply->fds.empty());
  // Five on a list.
  ASSERT_TRUE(sendToRefusingSocket(peer, registryRequest(wire::Kind::kList, {}),
                                   std::vector<int>(fds.begin(), fds.begin() + 5)));
  reply = peer.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kListPart));
  EXPECT_TRUE(reply->fds.empty());

  // A connection to the registry itself, offered to the registry: once this copy is closed, the
  // connection's last end is gone and the registry must see it hang up.
  {
    RawPeer inner;
    const int innerFd = inner.take().release();
    ASSERT_TRUE(sendToRefusingSocket(peer, lookupRequest(kMissingName), {innerFd}));
    ::close(innerFd);
    reply = peer.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code(), kNameNotFound);
  }
  // Descriptors on garbage: the connection goes.
  RawPeer garbage;
  sendToRefusingSocket(garbage, std::vector<uint8_t>(64, 0xEE), fds);
  EXPECT_TRUE(garbage.closedByPeer());

  watched.closeReadEnds();
  EXPECT_TRUE(waitUntil([&] { return watched.stillOpen() == 0; }))
      << watched.stillOpen() << " descriptors sent to the registry are still open";
}

void twoThousandConnections(Target& target) {
  constexpr size_t kConnections = 2000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kConnections + 256) {
    GTEST_SKIP() << "the hard open-file limit (" << limit.rlim_cur
                 << ") is too low to hold 2,000 connections";
  }
  std::vector<RawPeer> peers(kConnections);
  for (const RawPeer& peer : peers) {
    ASSERT_TRUE(peer.connected());
  }
  EXPECT_TRUE(waitUntil([&] {
    return test::countOpenFds(target.registryPid()) ==
           target.registryFds + static_cast<int>(kConnections);
  })) << "registryd holds "
      << test::countOpenFds(target.registryPid()) << " descriptors";
  // Every one of them is served, while all are held.
  const std::vector<uint8_t> lookup = lookupRequest(kMissingName);
  for (RawPeer& peer : peers) {
    ASSERT_TRUE(peer.sendBytes(lookup));
  }
  for (RawPeer& peer : peers) {
    std::optional<Message> reply = peer.receive();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->code(), kNameNotFound);
  }
  target.expectServed();
  target.expectMemoryBounded("while 2,000 connections are held");
}

void neverReadsReplies(Target& target) {
  // Lookups that each hand out a connection, listings and misses, far more than the registry
  // queues for one peer; the flooder reads none of the answers.
  const std::vector<uint8_t> round =
      concat(concat(lookupRequest(kFirstName), registryRequest(wire::Kind::kList, {})),
             lookupRequest(kMissingName));
  const std::vector<uint8_t> flood = repeat(round, 20000);
  RawPeer flooder;
  const size_t sent = flooder.sendWithoutWaiting(flood.data(), flood.size());
  ASSERT_LT(sent, flood.size()) << "the registry read everything: nothing was held back";
  target.expectServed();
  // What the registry holds for the flooder stays bounded: a few queued answers and their
  // descriptors, not one per request.
  EXPECT_LE(test::countOpenFds(target.registryPid()), target.registryFds + 1 + 64);
  target.expectMemoryBounded("while the flooder is held");
}

void heldLookups(Target& target) {
  // One client looks the host's name up far more often than the host may open descriptors,
  // reads every answer and keeps every connection. The host runs out of descriptors; it must
  // go on serving and keep its names, and get back to normal when the client lets go.
  constexpr size_t kLookups = 3 * kHostOpenFileLimit / 2;
  RawPeer client;
  std::vector<UniqueFd> held;
  for (size_t i = 0; i < kLookups; ++i) {
    ASSERT_TRUE(client.sendBytes(newConnectionLookupRequest(kFirstName))) << i;
    std::optional<Message> reply = client.receive();
    ASSERT_TRUE(reply.has_value()) << "lookup " << i;
    for (UniqueFd& fd : reply->fds) {
      held.push_back(std::move(fd));
    }
  }
  ASSERT_TRUE(stillRunning(target.hostPid())) << Daemons::log(*target.host);
  held.clear();
  client.close();
}

// Clients that each send hundreds of lookups of the host's name at once, then read every
// answer and close the connection it brought; every code is one of `allowed`. Each lookup asks
// for a new connection, so the registry makes a grant for the host per lookup, faster than the
// host takes them.
void storm(const Target& target, size_t clientCount, size_t lookups,
           const std::vector<int32_t>& allowed, size_t* refused) {
  // With the registry's open-file limit at the usual 1,024, the descriptors it has sent and its
  // peers have not read yet pass the kernel's cap on descriptors in flight, which holds wherever
  // the registry runs without privilege (a user namespace, a container): the kernel then
  // refuses to pass one more, and the registry must not take that for a broken connection.
  const rlimit usual{kHostOpenFileLimit, kHostOpenFileLimit};
  ASSERT_EQ(::prlimit(target.registryPid(), RLIMIT_NOFILE, &usual, nullptr), 0);
  const std::vector<uint8_t> batch = repeat(newConnectionLookupRequest(kFirstName), lookups);
  std::vector<RawPeer> clients(clientCount);
  for (RawPeer& client : clients) {
    ASSERT_TRUE(client.sendBytes(batch));
  }
  // Nothing is read until more answers wait unread than the registry may have descriptors in
  // flight.
  const size_t waiting =
      (kHostOpenFileLimit + 100) * (wire::kHeaderSize + wire::kLookupFoundPayloadSize);
  EXPECT_TRUE(waitUntil([&] {
    size_t unread = 0;
    for (const RawPeer& client : clients) {
      int bytes = 0;
      if (::ioctl(client.fd(), FIONREAD, &bytes) == 0) unread += static_cast<size_t>(bytes);
    }
    return unread >= waiting;
  }));
  for (RawPeer& client : clients) {
    for (size_t i = 0; i < lookups; ++i) {
      std::optional<Message> reply = client.receive();
      ASSERT_TRUE(reply.has_value()) << "answer " << i;
      ASSERT_NE(std::find(allowed.begin(), allowed.end(), reply->code()), allowed.end())
          << "answer " << i << ": " << reply->code();
      if (reply->code() != kOk) {
        ++*refused;
      }
    }
  }
}

// Whether the host has caught up with its grants: a lookup of its name is granted again.
bool hostCaughtUp() {
  return waitUntil([] {
    uint32_t handle = 0;
    return lookupConnection(kFirstName, &handle).valid();
  });
}

void lookupStorm(Target& target) {
  size_t refused = 0;
  storm(target, 16, 500, {kOk, -EAGAIN}, &refused);
  EXPECT_TRUE(hostCaughtUp());
}

void lookupStormWhileTheHostIsPaused(Target& target) {
  // The host reads none of its grants meanwhile: the registry refuses lookups of its names once
  // it has too many unread (-EAGAIN) rather than dropping it, and they work again once the host
  // has caught up.
  struct Pause {
    pid_t pid;
    explicit Pause(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    ~Pause() { ::kill(pid, SIGCONT); }
  };
  size_t refused = 0;
  {
    Pause pause(target.hostPid());
    storm(target, 4, 500, {kOk, -EAGAIN}, &refused);
  }
  EXPECT_GT(refused, 0u) << "every lookup was granted while the host read nothing";
  EXPECT_TRUE(hostCaughtUp()) << "the host's name stays refused after it resumed";
}

void churn(Target&) {
  // Connections that close at once, after a request whose answer they never read, or before
  // the request is whole.
  const std::vector<uint8_t> lookup = lookupRequest(kFirstName);
  const std::vector<uint8_t> list = registryRequest(wire::Kind::kList, {});
  for (int i = 0; i < 5000; ++i) {
    RawPeer peer;
    ASSERT_TRUE(peer.connected()) << i;
    switch (i % 4) {
      case 1:
        peer.sendBytes(lookup);
        break;
      case 2:
        peer.sendBytes(list);
        break;
      case 3:
        peer.sendBytes(prefix(lookup, 30));
        break;
      default:
        break;
    }
  }
}

void controlCharacterNames(Target& target) {
  struct Row {
    std::u16string name;
    std::string logged;  // how the registry writes it
  };
  const Row rows[] = {
      {u"evil\u001B[31m", "evil\\x1b[31m"}, {u"two\nlines", "two\\x0alines"},
      {u"bell\u0007", "bell\\x07"},         {u"c1\u009Bx", "c1\\u009bx"},
      {u"del\u007F", "del\\x7f"},           {std::u16string(u"nul\0x", 5), "nul\\x00x"},
      {u"\rcarriage", "\\x0dcarriage"},
  };
  RawPeer peer;
  for (const Row& row : rows) {
    ASSERT_TRUE(peer.sendBytes(registryRequest(wire::Kind::kAdd, nameItem(row.name), 9)));
    std::optional<Message> reply = peer.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code(), kBadValue) << row.logged;
    ASSERT_TRUE(peer.sendBytes(lookupRequest(row.name)));
    reply = peer.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code(), kNameNotFound) << row.logged;
    EXPECT_TRUE(reply->fds.empty());
    EXPECT_TRUE(Daemons::waitForLogLine(
        *target.registry, "add " + row.logged + " uid=" + std::to_string(::getuid()) +
                              " pid=" + std::to_string(::getpid()) + " refused: invalid name"));
    EXPECT_TRUE(Daemons::waitForLogLineStart(*target.registry, "lookup " + row.logged + " uid="));
  }
  const std::string log = Daemons::log(*target.registry);
  for (char control : {'\x1b', '\x07', '\x7f', '\r', '\0'}) {
    EXPECT_EQ(log.find(control), std::string::npos)
        << "raw control character " << int{control} << " in the log";
  }
}

void secondHostTakesAHeldName(Target& target) {
  RawPeer stranger;
  for (const char16_t* name : {kFirstName, kSecondName}) {
    for (uint32_t handle : {1u, 2u, 0xFFFFFFFFu}) {
      ASSERT_TRUE(stranger.sendBytes(registryRequest(wire::Kind::kAdd, nameItem(name), handle)));
      std::optional<Message> reply = stranger.receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->code(), kAlreadyExists);
    }
    // Nor can it take the name away from its host.
    ASSERT_TRUE(stranger.sendBytes(registryRequest(wire::Kind::kRemove, nameItem(name))));
    std::optional<Message> reply = stranger.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code(), kPermissionDenied);
  }
  // A whole second host process asking for one of them is refused and leaves nothing.
  Daemon* second = target.daemons.startServiceHost({"hostile.c", "hostile.b"});
  EXPECT_EQ(second->launchStatus, 1) << Daemons::log(*second);
}

// ---- A registry that cuts off a descriptor --------------------------------------------

// The host's side of its registry connection, fed by a fake registry over a socket pair: the
// first new-client message's first bytes come with five descriptors, of which it takes the
// first and the others, which belong to no message, go to the closer; its last bytes come
// apart from them, and the next new-client comes with its own descriptor. Neither may take the
// other's descriptor: that would serve one caller's connection as another object's, with
// another caller's identity.
TEST(HostileRegistryTest, AMessageTakesOnlyTheDescriptorOfItsFirstByte) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  RawPeer registry{UniqueFd(ends[0])};
  RegistryClient client{UniqueFd(ends[1])};
  HostRegistryConnection host;
  host.attach(&client);
  const std::vector<uint8_t> credentials = words({1000, 1000, 4242});
  const std::vector<uint8_t> first = messageBytes(wire::Kind::kNewClient, 1, credentials);
  const std::vector<uint8_t> second = messageBytes(wire::Kind::kNewClient, 2, credentials);
  WatchedFds stray(5);
  WatchedFds own(1);
  ASSERT_TRUE(registry.sendBytes(prefix(first, 10), stray.readEnds()));
  ASSERT_TRUE(registry.sendBytes(std::vector<uint8_t>(first.begin() + 10, first.end())));
  ASSERT_TRUE(registry.sendBytes(second, own.readEnds()));
  struct stat firstSent {};
  ASSERT_EQ(::fstat(stray.readEnds()[0], &firstSent), 0);
  stray.closeReadEnds();
  struct stat sent {};
  ASSERT_EQ(::fstat(own.readEnds()[0], &sent), 0);

  // Both messages are read, as the host's loop reads them: once per wake-up, each time the
  // socket is readable.
  std::vector<RegistryMessage> messages;
  for (int round = 0; round < 4 && messages.size() < 2; ++round) {
    ASSERT_EQ(host.receiveAvailable(), kOk);
    for (RegistryMessage message; host.take(&message);) {
      messages.push_back(std::move(message));
    }
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].header.handle, 1u);
  ASSERT_TRUE(messages[0].fd.valid());
  struct stat firstGot {};
  ASSERT_EQ(::fstat(messages[0].fd.get(), &firstGot), 0);
  EXPECT_EQ(firstGot.st_ino, firstSent.st_ino);
  EXPECT_EQ(messages[1].header.handle, 2u);
  ASSERT_TRUE(messages[1].fd.valid());
  struct stat got {};
  ASSERT_EQ(::fstat(messages[1].fd.get(), &got), 0);
  EXPECT_EQ(got.st_ino, sent.st_ino);
  EXPECT_TRUE(waitUntil([&] { return stray.stillOpen() == 1; })) << stray.stillOpen();
  messages[0].fd.reset();
  EXPECT_EQ(stray.stillOpen(), 0u);
}

const HostileCase kCases[] = {
    {"GarbageBytes", garbageBytes},
    {"TruncatedMessages", truncatedMessages},
    {"LengthsPastTheData", lengthsPastTheData},
    {"OversizedMessages", oversizedMessages},
    {"UnexpectedDescriptors", unexpectedDescriptors},
    {"TwoThousandConnections", twoThousandConnections},
    {"NeverReadsReplies", neverReadsReplies},
    {"HeldLookups", heldLookups},
    {"LookupStorm", lookupStorm},
    {"LookupStormWhileTheHostIsPaused", lookupStormWhileTheHostIsPaused},
    {"ConnectCloseChurn", churn},
    {"ControlCharacterNames", controlCharacterNames},
    {"SecondHostTakesAHeldName", secondHostTakesAHeldName},
};

TEST_P(HostileTest, DaemonsRecover) { attackAndCheck(); }

INSTANTIATE_TEST_SUITE_P(Attacks, HostileTest, testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace vantle::hostile
