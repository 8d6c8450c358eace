// registryd's protocol end to end: add, remove, lookup and list as peers see them, the tags of
// later lookups, the log of each request, fairness under a flood, the caps of a uid, broken and
// oversized messages, descriptors sent to it, hosts that die, and its memory for many names.
// The daemon is the real one, started by each test in the test's own namespaces
// (registry_daemon_fixture.h) and driven by raw peers (registry_peer.h) that see every reply,
// descriptor and log line exactly as any peer does. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "paths.h"
#include "poll_until.h"
#include "proc_info.h"
#include "registry_daemon_fixture.h"
#include "registry_limits.h"
#include "registry_peer.h"
#include "vantle/parcel.h"
#include "wire/handle_tag.h"
#include "wire/message_payloads.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::registry_e2e {
namespace {

using test::words;

constexpr int kTimeoutMs = static_cast<int>(
    std::chrono::duration_cast<std::chrono::milliseconds>(test::kRawPeerTimeout).count());

TEST_F(RegistryTest, AnswersAddAndRemoveWithTheTableStatus) {
  startDaemon();
  RawPeer host;
  RawPeer other;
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
  RawPeer host;
  ASSERT_EQ(add(host, u"demo.echo", 42), kOk);
  RawPeer client;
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
  EXPECT_EQ(credentials.readInt32(&uid), kOk);
  EXPECT_EQ(credentials.readInt32(&gid), kOk);
  EXPECT_EQ(credentials.readInt32(&pid), kOk);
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
  EXPECT_EQ(reply->code(), kNameNotFound);
  EXPECT_TRUE(reply->fds.empty());
}

uint32_t channelOf(const Message& reply) {
  if (reply.payload.size() != wire::kLookupFoundPayloadSize) {
    return wire::kNoChannel;
  }
  return wire::loadUint32(reply.payload.data());
}

uint64_t tagOf(const Message& reply) {
  if (reply.payload.size() != wire::kLookupFoundPayloadSize) {
    return 0;
  }
  return wire::loadUint64(reply.payload.data() + 4);
}

// The tag key a new-client message hands the host.
TagKey keyOf(const Message& newClient) {
  if (newClient.payload.size() != wire::kNewClientPayloadSize) {
    return {};
  }
  return TagKey{wire::loadUint64(newClient.payload.data() + 12),
                wire::loadUint64(newClient.payload.data() + 20)};
}

bool nothingWaiting(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 100) == 0;
}

TEST_F(RegistryTest, LaterLookupsOfAHostGiveATagForTheConnectionTheCallerHolds) {
  startDaemon();
  RawPeer host;
  ASSERT_EQ(add(host, u"first", 1), kOk);
  ASSERT_EQ(add(host, u"second", 2), kOk);
  RawPeer other;
  ASSERT_EQ(add(other, u"elsewhere", 9), kOk);
  RawPeer client;

  // The first lookup of the host: a new connection, numbered, and its key for the host alone.
  std::optional<Message> reply = lookup(client, u"first");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kOk);
  EXPECT_EQ(reply->header.flags & wire::kLookupSharedChannel, 0u);
  ASSERT_EQ(reply->fds.size(), 1u);
  const uint32_t channel = channelOf(*reply);
  EXPECT_NE(channel, wire::kNoChannel);
  std::optional<Message> newClient = host.receive();
  ASSERT_TRUE(newClient.has_value());
  EXPECT_EQ(newClient->header.kind, static_cast<uint32_t>(wire::Kind::kNewClient));
  EXPECT_EQ(newClient->header.handle, 1u);
  ASSERT_EQ(newClient->fds.size(), 1u);
  ASSERT_EQ(newClient->payload.size(), wire::kNewClientPayloadSize);
  const TagKey key = keyOf(*newClient);
  EXPECT_EQ(tagOf(*reply), handleTag(key, 1));

  // The next lookup on the same host: no descriptor, the same channel, the handle's tag under
  // the channel's key, and nothing for the host to read.
  reply = lookup(client, u"second");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kOk);
  EXPECT_EQ(reply->header.handle, 2u);
  EXPECT_NE(reply->header.flags & wire::kLookupSharedChannel, 0u);
  EXPECT_TRUE(reply->fds.empty());
  EXPECT_EQ(channelOf(*reply), channel);
  EXPECT_EQ(tagOf(*reply), handleTag(key, 2));
  EXPECT_TRUE(nothingWaiting(host.fd()));

  // Another host is another connection.
  reply = lookup(client, u"elsewhere");
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->fds.size(), 1u);
  EXPECT_NE(channelOf(*reply), channel);
  ASSERT_TRUE(other.receive().has_value());

  // Asked for, a new connection with a new key replaces the one held.
  reply = lookup(client, u"first", wire::kLookupNewChannel);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.flags & wire::kLookupSharedChannel, 0u);
  ASSERT_EQ(reply->fds.size(), 1u);
  const uint32_t renewed = channelOf(*reply);
  EXPECT_NE(renewed, channel);
  newClient = host.receive();
  ASSERT_TRUE(newClient.has_value());
  EXPECT_EQ(newClient->header.kind, static_cast<uint32_t>(wire::Kind::kNewClient));
  const TagKey renewedKey = keyOf(*newClient);
  EXPECT_FALSE(renewedKey.k0 == key.k0 && renewedKey.k1 == key.k1);
  reply = lookup(client, u"second");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(channelOf(*reply), renewed);
  EXPECT_EQ(tagOf(*reply), handleTag(renewedKey, 2));

  // Another client never shares this client's connection.
  RawPeer stranger;
  reply = lookup(stranger, u"second");
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->fds.size(), 1u);
  EXPECT_NE(channelOf(*reply), channel);
  EXPECT_NE(channelOf(*reply), renewed);
}

TEST_F(RegistryTest, LogsOneLinePerRequest) {
  startDaemon(/*verbose=*/true);
  RawPeer host;
  RawPeer client;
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
  // Adds and removes say who asked: both raw peers are this process.
  const std::string me =
      " uid=" + std::to_string(::getuid()) + " pid=" + std::to_string(::getpid());
  expectLog({"add svc" + me, "add caf\xC3\xA9" + me, "add bad\\x07" + me + " refused: invalid name",
             "list", "lookup svc" + me, "lookup \\x1b[2J\\\\\\u009b\xEF\xBF\xBDx" + me,
             "remove svc" + me + " refused: permission denied", "remove caf\xC3\xA9" + me,
             // The host's exit takes its last name.
             "remove svc" + me});
  lookup(client, u"svc");
  expectLog({"lookup svc" + me});
}

TEST_F(RegistryTest, ListsNamesByCodeUnits) {
  startDaemon();
  RawPeer host;
  const std::u16string added[] = {u"\uFFFF", u"\U0001F600", u"\u00E9", u"a", u"B"};
  uint32_t handle = 1;
  for (const std::u16string& name : added) {
    ASSERT_EQ(add(host, name, handle++), kOk);
  }
  RawPeer client;
  // By code point U+FFFF would come before U+1F600; by code unit 0xD83D comes first.
  EXPECT_EQ(list(client),
            (std::vector<std::u16string>{u"B", u"a", u"\u00E9", u"\U0001F600", u"\uFFFF"}));
}

TEST_F(RegistryTest, LargeListingArrivesCompleteWhileNamesChange) {
  startDaemon();
  constexpr size_t kNames = 3000;
  RawPeer host;
  std::vector<std::u16string> names;
  for (size_t i = 0; i < kNames; ++i) {
    std::u16string name = numbered(u"n", i);
    name.resize(200, u'x');
    names.push_back(name);
    ASSERT_EQ(add(host, name, static_cast<uint32_t>(i + 1)), kOk);
  }
  std::sort(names.begin(), names.end());

  // One client asks and does not read yet; others list and change names meanwhile.
  RawPeer slow;
  ASSERT_TRUE(slow.send(wire::Kind::kList, 0));
  RawPeer quick;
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

// The owners of many names come in parts to one request, each name once with its holder's
// credentials, connection and registration order; a peer's next request waits for its last
// part, and a peer that asked and reads late still gets every name that stayed.
TEST_F(RegistryTest, OwnersArriveInPartsWithEachHoldersFacts) {
  startDaemon();
  constexpr size_t kNames = 3000;
  RawPeer host;
  RawPeer otherHost;
  std::vector<std::u16string> names;
  for (size_t i = 0; i < kNames; ++i) {
    // Registered against the order of the names, so that registration order is not theirs.
    std::u16string name = numbered(u"n", kNames - i);
    name.resize(200, u'x');
    names.push_back(name);
    ASSERT_EQ(add(i % 2 == 0 ? host : otherHost, name, static_cast<uint32_t>(i + 1)), kOk);
  }
  RawPeer slow;
  ASSERT_TRUE(slow.send(wire::Kind::kOwners, 0));
  RawPeer quick;
  ASSERT_TRUE(quick.send(wire::Kind::kOwners, 0));
  ASSERT_TRUE(quick.send(wire::Kind::kLookup, 0, nameItem(u"none.such")));
  std::vector<wire::OwnerEntry> owners;
  size_t parts = 0;
  for (;;) {
    std::optional<Message> part = quick.receive();
    ASSERT_TRUE(part.has_value()) << "cut off after " << owners.size();
    ASSERT_EQ(part->header.kind, static_cast<uint32_t>(wire::Kind::kOwnersPart));
    EXPECT_LE(part->payload.size(), wire::kMaxListPartPayload);
    ASSERT_TRUE(wire::decodeOwnersPart(wire::Bytes(part->payload), &owners));
    ++parts;
    if ((part->header.flags & wire::kListPartMore) == 0) {
      break;
    }
  }
  EXPECT_GT(parts, 10u);
  // The lookup asked after the owners is answered after their last part.
  std::optional<Message> reply = quick.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kLookupReply));
  ASSERT_EQ(owners.size(), kNames);
  std::sort(owners.begin(), owners.end(),
            [](const wire::OwnerEntry& a, const wire::OwnerEntry& b) { return a.order < b.order; });
  for (size_t i = 0; i < kNames; ++i) {
    ASSERT_EQ(owners[i].name, names[i]) << i;
    EXPECT_EQ(owners[i].uid, ::getuid());
    EXPECT_EQ(owners[i].pid, ::getpid());
    EXPECT_EQ(owners[i].host, owners[i % 2].host);
  }
  EXPECT_NE(owners[0].host, owners[1].host);
  EXPECT_LE(owners.front().sinceMs, owners.back().sinceMs);

  ASSERT_EQ(remove(host, names.front()), kOk);
  std::vector<wire::OwnerEntry> late;
  for (;;) {
    std::optional<Message> part = slow.receive();
    ASSERT_TRUE(part.has_value());
    ASSERT_TRUE(wire::decodeOwnersPart(wire::Bytes(part->payload), &late));
    if ((part->header.flags & wire::kListPartMore) == 0) {
      break;
    }
  }
  EXPECT_GE(late.size(), kNames - 1);
  EXPECT_LE(late.size(), kNames);

  // One name: its owner alone, or not found.
  ASSERT_TRUE(quick.send(wire::Kind::kOwners, 0, nameItem(names[1])));
  std::optional<Message> one = quick.receive();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->code(), kOk);
  std::vector<wire::OwnerEntry> single;
  ASSERT_TRUE(wire::decodeOwnersPart(wire::Bytes(one->payload), &single));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].host, owners[1].host);
  ASSERT_TRUE(quick.send(wire::Kind::kOwners, 0, nameItem(names.front())));
  one = quick.receive();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->code(), kNameNotFound);
}

TEST_F(RegistryTest, FloodingClientDoesNotHoldUpOthers) {
  startDaemon();
  // Far more requests than the registry queues for one connection: it stops reading this one.
  constexpr uint32_t kRequests = 60'000;
  constexpr uint32_t kListAfter = 100;
  RawPeer flooder;
  ASSERT_EQ(add(flooder, u"flood", 1), kOk);
  std::vector<uint8_t> flood;
  for (uint32_t handle = 2; handle <= kRequests; ++handle) {
    std::vector<uint8_t> request = messageBytes(wire::Kind::kAdd, handle, nameItem(u"flood"));
    flood.insert(flood.end(), request.begin(), request.end());
    if (handle == kListAfter) {
      std::vector<uint8_t> listRequest = messageBytes(wire::Kind::kList, 0);
      flood.insert(flood.end(), listRequest.begin(), listRequest.end());
    }
  }
  size_t sent = 0;
  for (;;) {
    const ssize_t n =
        ::send(flooder.fd(), flood.data() + sent, flood.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<size_t>(n);
  }
  ASSERT_LT(sent, flood.size()) << "the registry read everything: nothing was held back";

  // The flooder is held, not dropped: every answer comes, in the order asked.
  uint32_t expected = 2;
  bool listed = false;
  int grants = 0;
  const auto readAnswersUntil = [&](const auto& done) {
    while (!done()) {
      const short events = sent < flood.size() ? POLLIN | POLLOUT : POLLIN;
      pollfd ready{flooder.fd(), events, 0};
      ASSERT_EQ(::poll(&ready, 1, kTimeoutMs), 1) << "stuck at answer " << expected;
      if ((ready.revents & POLLOUT) != 0) {
        const ssize_t n = ::send(flooder.fd(), flood.data() + sent, flood.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
      }
      if ((ready.revents & POLLIN) == 0) {
        continue;
      }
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
  };
  // Its listing, asked after its first 100 adds, is of the names of that moment; then another
  // client is served at once while tens of thousands of the flooder's requests wait.
  readAnswersUntil([&] { return listed; });
  ASSERT_FALSE(HasFatalFailure());
  RawPeer other;
  ASSERT_EQ(add(other, u"other", 7), kOk);
  EXPECT_EQ(list(other), (std::vector<std::u16string>{u"flood", u"other"}));
  std::optional<Message> found = lookup(other, u"flood");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->code(), kOk);
  readAnswersUntil([&] { return expected > kRequests; });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(listed);
  EXPECT_EQ(grants, 1);
}

TEST_F(RegistryTest, HostThatDoesNotReadKeepsItsNames) {
  startDaemon();
  RawPeer host;
  ASSERT_EQ(add(host, u"slow", 5), kOk);
  RawPeer client;
  // New clients pile up for a host that reads none of them; past the cap lookups fail, but
  // the host is not dropped. Each lookup asks for a new connection, so that each makes one.
  size_t granted = 0;
  int32_t refused = kOk;
  for (size_t i = 0; i < 10'000 && refused == kOk; ++i) {
    std::optional<Message> reply = lookup(client, u"slow", wire::kLookupNewChannel);
    ASSERT_TRUE(reply.has_value()) << i;
    refused = reply->code();
    if (refused == kOk) {
      ++granted;
    }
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

// Runs body in a child process with uid and gid id; its exit code is body's result, or
// kCannotSwitch when the uid cannot be taken here.
constexpr int kCannotSwitch = 100;
int runAs(uid_t id, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!test::becomeUid(id)) {
      ::_exit(kCannotSwitch);
    }
    ::_exit(body());
  }
  int status = -1;
  if (!test::waitForChild(child, test::kDaemonTimeout, &status)) {
    ::kill(child, SIGKILL);
    test::waitForChild(child, test::kDaemonTimeout, &status);
    return -1;
  }
  return test::exitStatusOf(status);
}

bool notFound(RawPeer& client) {
  std::optional<Message> reply = lookup(client, u"none");
  return reply && reply->code() == kNameNotFound;
}

TEST_F(RegistryTest, CapsConnectionsAndNamesOfAnUnprivilegedUid) {
  PolicyFile policy;
  policy.write("own user.* 4242\n");
  startDaemon(/*verbose=*/false, {"--policy", policy.path()});
  const int result = runAs(4242, [] {
    RawPeer host;
    for (size_t i = 0; i < registry::kMaxNamesPerUid; ++i) {
      if (add(host, numbered(u"user.", i), static_cast<uint32_t>(i + 1)) != kOk) {
        return 1;
      }
    }
    if (add(host, u"user.over", 1) != kPermissionDenied) {
      return 2;
    }
    // The host is one of the uid's connections; the one past the cap is closed at once.
    std::vector<RawPeer> connections(registry::kMaxConnectionsPerUid - 1);
    for (RawPeer& connection : connections) {
      if (!notFound(connection)) {
        return 3;
      }
    }
    RawPeer over;
    if (!over.closedByPeer()) {
      return 4;
    }
    // A connection that goes makes room.
    connections.pop_back();
    if (!notFound(host)) {
      return 5;
    }
    RawPeer again;
    return notFound(again) ? 0 : 6;
  });
  if (result == kCannotSwitch) {
    GTEST_SKIP() << "this process cannot take another uid";
  }
  EXPECT_EQ(result, 0);
  // Root is held by none of that uid's caps.
  RawPeer root;
  EXPECT_EQ(add(root, u"user.over", 1), kOk);
  std::vector<RawPeer> connections(registry::kMaxConnectionsPerUid + 1);
  for (RawPeer& connection : connections) {
    ASSERT_TRUE(notFound(connection));
  }
}

// Root's connections count against the privileged reserve, which has a total of its own (the
// unprivileged total is filled by 16 uids in lockout_test.cpp).
TEST_F(RegistryTest, CapsThePrivilegedConnectionsInTotal) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < registry::kReservedConnections + 64) {
    GTEST_SKIP() << "too few descriptors";
  }
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  startDaemon();
  std::vector<RawPeer> connections(registry::kReservedConnections);
  for (RawPeer& connection : connections) {
    ASSERT_TRUE(notFound(connection));
  }
  RawPeer over;
  EXPECT_TRUE(over.closedByPeer());
  connections.pop_back();
  ASSERT_TRUE(notFound(connections.front()));
  RawPeer again;
  EXPECT_TRUE(notFound(again));
}

TEST_F(RegistryTest, BrokenMessagesCloseOnlyTheirConnection) {
  startDaemon();
  RawPeer host;
  ASSERT_EQ(add(host, u"keep", 1), kOk);
  RawPeer bystander;

  auto header = [](uint32_t kind, uint32_t length) {
    return messageBytes(static_cast<wire::Kind>(kind), 0, {}, HeaderFields().withLength(length));
  };
  struct BrokenCase {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const BrokenCase cases[] = {
      {"garbage", std::vector<uint8_t>(wire::kHeaderSize, 0xFF)},
      {"unknown kind", header(99, 0)},
      {"kind 0", header(0, 0)},
      {"kind 12, one past the last", header(12, 0)},
      {"kind 4 Gi - 1", header(0xFFFFFFFF, 0)},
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
    RawPeer broken;
    ASSERT_TRUE(broken.sendBytes(row.bytes)) << row.what;
    EXPECT_TRUE(broken.closedByPeer()) << row.what;
    std::optional<Message> reply = lookup(bystander, u"keep");
    ASSERT_TRUE(reply.has_value()) << row.what;
    EXPECT_EQ(reply->code(), kOk) << row.what;
    // The first lookup connects the bystander to the host; the later ones reuse that
    // connection and send the host nothing.
    if (&row == &cases[0]) {
      ASSERT_TRUE(host.receive().has_value()) << row.what;  // the new-client of that lookup
    } else {
      EXPECT_NE(reply->header.flags & wire::kLookupSharedChannel, 0u) << row.what;
    }
  }
}

// The registry takes a request of exactly its kind's limit (64 KiB of payload for lookup, add
// and remove, as docs/wire-format.md gives it, and none for list) and answers it, and closes
// the connection of one a word larger: the limit it reads by is the one peers are told.
TEST_F(RegistryTest, TakesARequestOfExactlyItsKindsLimitAndNoMore) {
  startDaemon();
  constexpr size_t kRequestLimit = 64 * 1024;
  // A string item of n units takes 4 + 2 (n + 1) bytes, rounded up to a word.
  const std::vector<uint8_t> atLimit = nameItem(std::u16string(kRequestLimit / 2 - 3, u'a'));
  const std::vector<uint8_t> overLimit = nameItem(std::u16string(kRequestLimit / 2 - 1, u'a'));
  ASSERT_EQ(atLimit.size(), kRequestLimit);
  ASSERT_EQ(overLimit.size(), kRequestLimit + 4);
  struct LimitCase {
    const char* what;
    wire::Kind kind;
    uint32_t handle;
    std::vector<uint8_t> atLimit;
    std::vector<uint8_t> overLimit;
    int32_t answer;  // to the request at the limit
  };
  const LimitCase cases[] = {
      // A name that long is read whole: nothing is registered under it, and it is no name to add.
      {"lookup", wire::Kind::kLookup, 0, atLimit, overLimit, kNameNotFound},
      {"add", wire::Kind::kAdd, 1, atLimit, overLimit, kBadValue},
      {"remove", wire::Kind::kRemove, 0, atLimit, overLimit, kBadValue},
      {"list", wire::Kind::kList, 0, {}, words({0}), kOk},
  };
  for (const LimitCase& row : cases) {
    RawPeer taken;
    ASSERT_TRUE(taken.send(row.kind, row.handle, row.atLimit)) << row.what;
    std::optional<Message> reply = taken.receive();
    ASSERT_TRUE(reply.has_value()) << row.what;
    EXPECT_EQ(reply->code(), row.answer) << row.what;
    RawPeer refused;
    // The registry may close the connection at the header, while the rest of the payload is
    // still being sent, so the send may fail; the connection ends without an answer either way.
    static_cast<void>(refused.send(row.kind, row.handle, row.overLimit));
    EXPECT_TRUE(refused.closedByPeer()) << row.what;
  }
}

// The kernel refuses every descriptor sent to the registry (the send fails, and the connection
// serves on); the registry's build that acts as on a kernel that cannot takes them and closes
// them (on its closer thread).
TEST_F(RegistryTest, ClosesEveryDescriptorItIsSent) {
  // Sends descriptors with messages the registry takes, and with garbage.
  const auto expectEveryDescriptorClosed = [&](bool kernelRefuses) {
    RawPeer client;
    ASSERT_TRUE(lookup(client, u"warm-up").has_value());
    const int baseline = daemonFdCount();

    // Each row sends the read ends of pipes with a message; once the registry has closed them,
    // writing to the other ends fails with EPIPE.
    struct FdCase {
      const char* what;
      std::vector<uint8_t> message;
      size_t fds;
      bool closesConnection;
    };
    const FdCase cases[] = {
        {"one with a lookup", messageBytes(wire::Kind::kLookup, 0, nameItem(u"x")), 1, false},
        {"three with a list", messageBytes(wire::Kind::kList, 0), 3, false},
        {"more than a receive takes", messageBytes(wire::Kind::kLookup, 0, nameItem(u"x")), 8,
         false},
        {"one with garbage", std::vector<uint8_t>(wire::kHeaderSize, 0xEE), 1, true},
    };
    for (const FdCase& row : cases) {
      RawPeer sender;
      std::vector<UniqueFd> writeEnds;
      std::vector<int> readEnds;
      for (size_t i = 0; i < row.fds; ++i) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnds.push_back(ends[0]);
        writeEnds.emplace_back(ends[1]);
      }
      const bool sent = sender.sendBytes(row.message, readEnds);
      for (int fd : readEnds) {
        ::close(fd);
      }
      if (kernelRefuses) {
        EXPECT_FALSE(sent) << row.what;
        EXPECT_TRUE(lookup(sender, u"x").has_value()) << row.what;
        continue;
      }
      ASSERT_TRUE(sent) << row.what;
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
        EXPECT_TRUE(
            test::pollUntil([&] { return ::write(writeEnd.get(), "x", 1) == -1 && errno == EPIPE; },
                            test::kDaemonTimeout))
            << row.what;
      }
    }
    EXPECT_TRUE(test::pollUntil([&] { return daemonFdCount() == baseline; }, test::kDaemonTimeout))
        << daemonFdCount() << " open, " << baseline << " before";
  };
  for (const bool kernelRefuses : {true, false}) {
    if (kernelRefuses) {
      startDaemon();
    } else {
      registry_ =
          daemons_.startBackground(test::descriptorFallbackPath("registryd"), {"--background"});
      ASSERT_EQ(registry_->launchStatus, 0) << test::Daemons::log(*registry_);
    }
    expectEveryDescriptorClosed(kernelRefuses);
    EXPECT_EQ(stopRegistry(SIGTERM), 0);
  }
}

TEST_F(RegistryTest, LookupRightAfterTheHostDiedFindsNothing) {
  startDaemon();
  RawPeer client;
  for (int round = 0; round < 100; ++round) {
    RawPeer host;
    ASSERT_EQ(add(host, u"gone", static_cast<uint32_t>(round + 1)), kOk);
    host.close();
    std::optional<Message> reply = lookup(client, u"gone");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->code(), kNameNotFound) << "round " << round;
    ASSERT_TRUE(reply->fds.empty());
  }
}

TEST_F(RegistryTest, LookupThatMeetsTheHangUpInOneRoundFindsNothing) {
  startDaemon();
  // Other connections keep the registry busy, so that the lookup, begun before the host
  // closes and finished after, is read in the same round of events as the host's hang-up,
  // and may come before it in that round: the round's hang-ups are taken first. A caller that
  // holds a channel to the host already would otherwise get only a tag, with nothing sent to
  // the host that could fail.
  std::vector<uint8_t> busyWork;
  while (busyWork.size() < wire::kMaxRegistryRequestPayload) {
    std::vector<uint8_t> request = messageBytes(wire::Kind::kLookup, 0, nameItem(u"busy"));
    busyWork.insert(busyWork.end(), request.begin(), request.end());
  }
  const std::vector<uint8_t> request = messageBytes(wire::Kind::kLookup, 0, nameItem(u"gone"));
  const std::vector<uint8_t> head(request.begin(), request.begin() + 4);
  const std::vector<uint8_t> tail(request.begin() + 4, request.end());
  for (const bool holdsChannel : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      RawPeer host;
      ASSERT_EQ(add(host, u"gone", static_cast<uint32_t>(round + 1)), kOk);
      ASSERT_EQ(add(host, u"held", static_cast<uint32_t>(round + 100)), kOk);
      // Every connection is taken in (a round trip each) before the race, so that the registry
      // watches all of them when it starts.
      std::vector<RawPeer> busy(40);
      RawPeer client;
      ASSERT_TRUE(lookup(host, u"warm"));
      std::optional<Message> held = lookup(client, holdsChannel ? u"held" : u"warm");
      ASSERT_TRUE(held.has_value());
      if (holdsChannel) {
        ASSERT_EQ(held->code(), kOk);
        ASSERT_EQ(held->fds.size(), 1u);
      }
      for (RawPeer& connection : busy) {
        ASSERT_TRUE(lookup(connection, u"warm"));
      }
      for (RawPeer& connection : busy) {
        ASSERT_EQ(::send(connection.fd(), busyWork.data(), busyWork.size(), MSG_DONTWAIT),
                  static_cast<ssize_t>(busyWork.size()));
      }
      ASSERT_TRUE(client.sendBytes(head));
      host.close();
      ASSERT_TRUE(client.sendBytes(tail));
      std::optional<Message> reply = client.receive();
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ(reply->code(), kNameNotFound)
          << "round " << round << (holdsChannel ? ", holding a channel" : "");
      ASSERT_TRUE(reply->fds.empty());
    }
  }
}

TEST_F(RegistryTest, LookupAfterTheHostWasKilledFindsNothing) {
  startDaemon();
  RawPeer client;
  // A host process killed outright.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RawPeer host;
    const char ok = add(host, u"killed", 1) == kOk ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) {
      ::_exit(1);
    }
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
  EXPECT_EQ(reply->code(), kNameNotFound);
}

TEST_F(RegistryTest, HoldsTenThousandLongNamesInUnderEightMiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides the daemon's";
#endif
  startDaemon();
  RawPeer host;
  for (size_t i = 0; i < 10'000; ++i) {
    std::u16string name = numbered(u"svc.", i);
    name.resize(wire::kMaxNameUnits, u'x');
    ASSERT_EQ(add(host, name, static_cast<uint32_t>(i + 1)), kOk) << i;
  }
  RawPeer client;
  EXPECT_EQ(list(client).size(), 10'000u);
  const long rssKiB = test::statusKiB(daemonPid(), "VmRSS");
  ASSERT_GE(rssKiB, 0);
  EXPECT_LT(rssKiB, 8L * 1024L);
}

}  // namespace
}  // namespace vantle::registry_e2e
