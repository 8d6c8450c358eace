// The service manager's client against a fake registry on the other end of a socket pair:
// the requests it writes, listings in parts, lookups with and without a connection, new
// clients that arrive while a reply is awaited, registry messages that break the protocol, and
// a registry or a host that misses its deadline. The fake registry's answers are written before
// each request, so one thread plays both sides.
#include "vantle/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/registry_client.h"
#include "client/service_manager_state.h"
#include "proc_info.h"
#include "raw_peer.h"
#include "wire/message_payloads.h"
#include "wire/socket_io.h"
#include "wire/wire.h"

namespace vantle {
namespace {

// A read that waits longer than this fails instead of hanging the test.
constexpr std::chrono::seconds kWaitLimit{5};

// The client, the queue where it passes on what answers none of its requests (a host's, when
// forHost), and the fake registry's end.
struct Fake {
  sp<ServiceManager> serviceManager;
  RegistryClient* connection = nullptr;
  std::unique_ptr<std::deque<RegistryMessage>> forHost =
      std::make_unique<std::deque<RegistryMessage>>();
  UniqueFd registry;

  bool takeForHost(RegistryMessage* out) const {
    if (forHost->empty()) {
      return false;
    }
    *out = std::move(forHost->front());
    forHost->pop_front();
    return true;
  }
};

Fake connect(bool forHost = true) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  test::setSocketTimeouts(fds[0], kWaitLimit);
  auto connection = std::make_unique<RegistryClient>(UniqueFd(fds[0]));
  Fake fake;
  fake.connection = connection.get();
  if (forHost) {
    fake.connection->setHostQueue(fake.forHost.get());
  }
  fake.serviceManager = makeServiceManager(std::move(connection));
  fake.registry = UniqueFd(fds[1]);
  return fake;
}

std::vector<uint8_t> message(wire::Kind kind, uint32_t handle, uint32_t code, uint32_t flags,
                             const Parcel& payload) {
  return test::messageBytes(kind, handle, test::bytesOf(payload),
                            test::HeaderFields().withCode(code).withFlags(flags));
}

void write(int fd, const std::vector<uint8_t>& bytes, int passFd = -1) {
  const iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  ASSERT_EQ(sendAll(fd, &iov, 1, passFd), kOk);
}

std::vector<uint8_t> pending(int fd) {
  std::vector<uint8_t> bytes(1 << 17);
  const ssize_t n = receiveMessage(fd, bytes.data(), bytes.size(), nullptr, MSG_DONTWAIT);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

Parcel listPart(const std::vector<const char*>& names) {
  Parcel part;
  EXPECT_EQ(part.writeInt32(static_cast<int32_t>(names.size())), kOk);
  for (const char* name : names) {
    EXPECT_EQ(part.writeString16(String16(name)), kOk);
  }
  return part;
}

Parcel newClientPayload(uint32_t uid, uint32_t gid, int32_t pid) {
  Parcel payload;
  EXPECT_EQ(payload.writeInt32(static_cast<int32_t>(uid)), kOk);
  EXPECT_EQ(payload.writeInt32(static_cast<int32_t>(gid)), kOk);
  EXPECT_EQ(payload.writeInt32(pid), kOk);
  return payload;
}

UniqueFd socketEnd(UniqueFd* other) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  *other = UniqueFd(fds[1]);
  return UniqueFd(fds[0]);
}

TEST(ServiceManagerTest, ListsEveryPartInOrder) {
  Fake fake = connect();
  write(fake.registry.get(),
        message(wire::Kind::kListPart, 0, 0, wire::kListPartMore, listPart({"a", "b"})));
  write(fake.registry.get(),
        message(wire::Kind::kListPart, 0, 0, wire::kListPartMore, listPart({})));
  write(fake.registry.get(), message(wire::Kind::kListPart, 0, 0, 0, listPart({"c"})));
  const Vector<String16> names = fake.serviceManager->listNames();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], String16("a"));
  EXPECT_EQ(names[1], String16("b"));
  EXPECT_EQ(names[2], String16("c"));
  EXPECT_EQ(pending(fake.registry.get()), message(wire::Kind::kList, 0, 0, 0, Parcel()));
}

// A listing's part of exactly 64 KiB (the list-part limit docs/wire-format.md gives) is read
// whole; one a word larger closes the connection.
TEST(ServiceManagerTest, TakesAListPartOfExactlyItsLimitAndNoMore) {
  constexpr size_t kListPartLimit = 64 * 1024;
  // The count, then one-unit names of 8 bytes each, and at the limit one of 12 bytes.
  Parcel atLimit;
  EXPECT_EQ(atLimit.writeInt32(8191), kOk);
  for (int i = 0; i < 8190; ++i) {
    EXPECT_EQ(atLimit.writeString16(String16("a")), kOk);
  }
  EXPECT_EQ(atLimit.writeString16(String16("abc")), kOk);
  Parcel overLimit;
  EXPECT_EQ(overLimit.writeInt32(8192), kOk);
  for (int i = 0; i < 8192; ++i) {
    EXPECT_EQ(overLimit.writeString16(String16("a")), kOk);
  }
  ASSERT_EQ(atLimit.dataSize(), kListPartLimit);
  ASSERT_EQ(overLimit.dataSize(), kListPartLimit + 4);

  Fake taken = connect();
  write(taken.registry.get(), message(wire::Kind::kListPart, 0, 0, 0, atLimit));
  const Vector<String16> names = taken.serviceManager->listNames();
  EXPECT_EQ(names.size(), 8191u);
  EXPECT_FALSE(taken.connection->closed());

  Fake refused = connect();
  write(refused.registry.get(), message(wire::Kind::kListPart, 0, 0, 0, overLimit));
  EXPECT_TRUE(refused.serviceManager->listNames().isEmpty());
  EXPECT_TRUE(refused.connection->closed());
}

TEST(ServiceManagerTest, LookupGivesAnObjectOnlyWithAConnection) {
  Fake fake = connect();
  Parcel name;
  EXPECT_EQ(name.writeString16(String16("svc")), kOk);
  // Not registered.
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 0, static_cast<uint32_t>(kNameNotFound), 0, Parcel()));
  EXPECT_EQ(fake.serviceManager->lookup(String16("svc")), nullptr);
  EXPECT_EQ(pending(fake.registry.get()), message(wire::Kind::kLookup, 0, 0, 0, name));
  // Found, with the object's connection.
  UniqueFd hostEnd;
  UniqueFd clientEnd = socketEnd(&hostEnd);
  write(fake.registry.get(), message(wire::Kind::kLookupReply, 5, 0, 0, Parcel()), clientEnd.get());
  clientEnd.reset();
  sp<IBinder> object = fake.serviceManager->lookup(String16("svc"));
  ASSERT_NE(object, nullptr);
  // Releasing the reference closes the connection: the host sees the end.
  object.clear();
  uint8_t byte;
  EXPECT_EQ(::recv(hostEnd.get(), &byte, 1, MSG_DONTWAIT), 0);
}

// The payload of a lookup-reply that found the name: the channel and the handle's tag.
Parcel foundPayload(uint32_t channel, uint64_t tag) {
  Parcel payload;
  EXPECT_EQ(payload.writeInt32(static_cast<int32_t>(channel)), kOk);
  EXPECT_EQ(payload.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(tag))), kOk);
  EXPECT_EQ(payload.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(tag >> 32))), kOk);
  return payload;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> lookupOf(const char* name, uint32_t flags) {
  Parcel item;
  EXPECT_EQ(item.writeString16(String16(name)), kOk);
  return message(wire::Kind::kLookup, 0, 0, flags, item);
}

// What a call sends the host: a claim first when the object's tag is due.
std::vector<uint8_t> invokeOf(uint32_t handle, uint32_t code) {
  return message(wire::Kind::kInvoke, handle, code, 0, Parcel());
}

std::vector<uint8_t> claimOf(uint32_t handle, uint64_t tag) {
  Parcel payload;
  EXPECT_EQ(payload.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(tag))), kOk);
  EXPECT_EQ(payload.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(tag >> 32))), kOk);
  return message(wire::Kind::kClaim, handle, 0, 0, payload);
}

std::vector<uint8_t> emptyReply(uint32_t handle) {
  return message(wire::Kind::kInvokeReply, handle, 0, 0, Parcel());
}

TEST(ServiceManagerTest, ObjectsOfOneHostShareItsConnectionAndShowTheirTagsOnce) {
  Fake fake = connect();
  UniqueFd hostEnd;
  UniqueFd clientEnd = socketEnd(&hostEnd);
  test::setSocketTimeouts(hostEnd.get(), kWaitLimit);
  // The first object comes with a new connection, numbered 7.
  write(fake.registry.get(), message(wire::Kind::kLookupReply, 5, 0, 0, foundPayload(7, 0x55)),
        clientEnd.get());
  clientEnd.reset();
  sp<IBinder> first = fake.serviceManager->lookup(String16("first"));
  ASSERT_NE(first, nullptr);
  // The second is on connection 7 too: no descriptor, only its tag.
  const uint64_t tag = 0x1122334455667788ULL;
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 6, 0, wire::kLookupSharedChannel, foundPayload(7, tag)));
  sp<IBinder> second = fake.serviceManager->lookup(String16("second"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(pending(fake.registry.get()), concat(lookupOf("first", 0), lookupOf("second", 0)));

  // The second's first call shows its tag, in front of the call; later calls do not, nor do
  // the first object's, which came with the connection.
  const Parcel empty;
  for (int i = 0; i < 2; ++i) {
    write(hostEnd.get(), emptyReply(6));
    EXPECT_EQ(second->invoke(1, empty, nullptr), kOk);
    EXPECT_EQ(pending(hostEnd.get()),
              i == 0 ? concat(claimOf(6, tag), invokeOf(6, 1)) : invokeOf(6, 1));
  }
  write(hostEnd.get(), emptyReply(5));
  EXPECT_EQ(first->invoke(2, empty, nullptr), kOk);
  EXPECT_EQ(pending(hostEnd.get()), invokeOf(5, 2));

  // Released, the objects leave the connection open; it closes with the service manager.
  first.clear();
  second.clear();
  uint8_t byte;
  EXPECT_EQ(::recv(hostEnd.get(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  fake.serviceManager.clear();
  EXPECT_EQ(::recv(hostEnd.get(), &byte, 1, MSG_DONTWAIT), 0);
}

TEST(ServiceManagerTest, AChannelNotHeldIsAskedForAgainAndADeadOneIsForgotten) {
  Fake fake = connect();
  // A reply that names a connection this side never got: asked again, for a new one.
  UniqueFd hostEnd;
  UniqueFd clientEnd = socketEnd(&hostEnd);
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 5, 0, wire::kLookupSharedChannel, foundPayload(9, 1)));
  write(fake.registry.get(), message(wire::Kind::kLookupReply, 5, 0, 0, foundPayload(3, 2)),
        clientEnd.get());
  clientEnd.reset();
  sp<IBinder> object = fake.serviceManager->lookup(String16("svc"));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(pending(fake.registry.get()),
            concat(lookupOf("svc", 0), lookupOf("svc", wire::kLookupNewChannel)));

  // The host goes: the connection is dead, and so is the next object that the registry places
  // on it (the registry has not seen the host go yet), without another request.
  hostEnd.reset();
  EXPECT_EQ(object->invoke(1, Parcel(), nullptr), kDeadObject);
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 6, 0, wire::kLookupSharedChannel, foundPayload(3, 4)));
  sp<IBinder> late = fake.serviceManager->lookup(String16("late"));
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->invoke(1, Parcel(), nullptr), kDeadObject);
  EXPECT_EQ(pending(fake.registry.get()), lookupOf("late", 0));
  // Forgotten since: a reply naming it again is asked again, for a new connection.
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 6, 0, wire::kLookupSharedChannel, foundPayload(3, 4)));
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 0, static_cast<uint32_t>(kNameNotFound), 0, Parcel()));
  EXPECT_EQ(fake.serviceManager->lookup(String16("late")), nullptr);
  EXPECT_EQ(pending(fake.registry.get()),
            concat(lookupOf("late", 0), lookupOf("late", wire::kLookupNewChannel)));
}

TEST(ServiceManagerTest, NamesTooLongForARequestAreNotAskedFor) {
  Fake fake = connect();
  EXPECT_EQ(fake.serviceManager->lookup(String16(std::u16string(32766, u'x'))), nullptr);
  EXPECT_EQ(fake.serviceManager->addService(String16(std::u16string(40000, u'x')), 1), kBadValue);
  EXPECT_TRUE(pending(fake.registry.get()).empty());
  // The longest name that fits is asked for.
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 0, static_cast<uint32_t>(kNameNotFound), 0, Parcel()));
  EXPECT_EQ(fake.serviceManager->lookup(String16(std::u16string(32765, u'x'))), nullptr);
  EXPECT_EQ(pending(fake.registry.get()).size(), wire::kHeaderSize + 64 * 1024);
}

// What arrives before the reply and answers no request of this client (a new client, the
// answer to a request of the host's own, a name dropped) goes to the host's queue in the order
// it came; the reply is the status-reply that names the request's handle.
TEST(ServiceManagerTest, MessagesArrivingBeforeAReplyArePassedOnInOrder) {
  Fake fake = connect();
  UniqueFd hostSide;
  UniqueFd otherSide;
  hostSide = socketEnd(&otherSide);
  write(fake.registry.get(),
        message(wire::Kind::kNewClient, 7, 0, 0, newClientPayload(1000, 100, 4242)),
        hostSide.get());
  hostSide.reset();
  write(fake.registry.get(), message(wire::Kind::kStatusReply, 3, 0, 0, Parcel()));
  write(fake.registry.get(),
        message(wire::Kind::kNameDropped, 3, static_cast<uint32_t>(kPermissionDenied), 0,
                wire::encodeName(String16("first"))));
  write(fake.registry.get(), message(wire::Kind::kStatusReply, 8, 0, 0, Parcel()));
  EXPECT_EQ(fake.serviceManager->addService(String16("second"), 8), kOk);

  RegistryMessage passed;
  ASSERT_TRUE(fake.takeForHost(&passed));
  EXPECT_TRUE(passed.header.is(wire::Kind::kNewClient));
  EXPECT_EQ(passed.header.handle, 7u);
  EXPECT_TRUE(passed.fd);
  EXPECT_EQ(passed.payload.size(), 12u);
  ASSERT_TRUE(fake.takeForHost(&passed));
  EXPECT_TRUE(passed.header.is(wire::Kind::kStatusReply));
  EXPECT_EQ(passed.header.handle, 3u);
  ASSERT_TRUE(fake.takeForHost(&passed));
  EXPECT_TRUE(passed.header.is(wire::Kind::kNameDropped));
  EXPECT_FALSE(fake.takeForHost(&passed));
}

// A process that hosts nothing: the messages meant for a host are dropped (their descriptors
// closed), and a status-reply to a request it never made breaks the protocol.
TEST(ServiceManagerTest, WithoutAHostMessagesForOneAreDroppedAndStrayAnswersRefused) {
  const int before = test::countOpenFds(::getpid());
  {
    Fake fake = connect(/*forHost=*/false);
    UniqueFd otherSide;
    UniqueFd hostSide = socketEnd(&otherSide);
    write(fake.registry.get(),
          message(wire::Kind::kNewClient, 7, 0, 0, newClientPayload(1000, 100, 4242)),
          hostSide.get());
    hostSide.reset();
    otherSide.reset();
    write(fake.registry.get(), message(wire::Kind::kStatusReply, 8, 0, 0, Parcel()));
    EXPECT_EQ(fake.serviceManager->addService(String16("second"), 8), kOk);
    EXPECT_EQ(test::countOpenFds(::getpid()), before + 2);  // the pair of the fake connection

    write(fake.registry.get(), message(wire::Kind::kStatusReply, 3, 0, 0, Parcel()));
    EXPECT_EQ(fake.serviceManager->addService(String16("third"), 9), kDeadObject);
    EXPECT_TRUE(fake.connection->closed());
  }
  EXPECT_EQ(test::countOpenFds(::getpid()), before);
}

TEST(ServiceManagerTest, RegistryMessagesThatBreakTheProtocolCloseTheConnection) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    bool attachFd;
  };
  Parcel word;
  EXPECT_EQ(word.writeInt32(0), kOk);
  const Row rows[] = {
      {"unknown kind", message(static_cast<wire::Kind>(42), 0, 0, 0, Parcel()), false},
      {"an invoke", message(wire::Kind::kInvoke, 0, 0, 0, Parcel()), false},
      {"another reply than asked", message(wire::Kind::kLookupReply, 0, 0, 0, Parcel()), true},
      {"payload on a status-reply", message(wire::Kind::kStatusReply, 0, 0, 0, word), false},
      {"short new-client", message(wire::Kind::kNewClient, 1, 0, 0, word), true},
  };
  const int before = test::countOpenFds(::getpid());
  for (const Row& row : rows) {
    Fake fake = connect();
    UniqueFd other;
    UniqueFd attached = row.attachFd ? socketEnd(&other) : UniqueFd();
    write(fake.registry.get(), row.bytes, attached.get());
    attached.reset();
    other.reset();
    EXPECT_NE(fake.serviceManager->addService(String16("x"), 1), kOk) << row.what;
    EXPECT_TRUE(fake.connection->closed()) << row.what;
    EXPECT_EQ(fake.serviceManager->addService(String16("x"), 1), kDeadObject) << row.what;
    EXPECT_TRUE(fake.serviceManager->listNames().isEmpty()) << row.what;
    EXPECT_EQ(fake.serviceManager->lookup(String16("x")), nullptr) << row.what;
  }
  EXPECT_EQ(test::countOpenFds(::getpid()), before);
}

// A message whose descriptor did not arrive (the process was out of descriptors, so the kernel
// dropped it) is taken without one, and the connection goes on: a host that runs out must not
// lose its names.
TEST(ServiceManagerTest, AMessageWhoseDescriptorDidNotArriveComesWithoutOne) {
  Fake fake = connect();
  write(fake.registry.get(), message(wire::Kind::kNewClient, 1, 0, 0, newClientPayload(0, 0, 1)));
  write(fake.registry.get(), message(wire::Kind::kLookupReply, 5, 0, 0, Parcel()));
  EXPECT_EQ(fake.serviceManager->lookup(String16("svc")), nullptr);
  RegistryMessage client;
  ASSERT_TRUE(fake.takeForHost(&client));
  EXPECT_FALSE(client.fd);
  EXPECT_FALSE(fake.connection->closed());
  write(fake.registry.get(), message(wire::Kind::kStatusReply, 1, 0, 0, Parcel()));
  EXPECT_EQ(fake.serviceManager->addService(String16("x"), 1), kOk);
}

TEST(ServiceManagerTest, StrayDescriptorsAreClosed) {
  const int before = test::countOpenFds(::getpid());
  Fake fake = connect();
  UniqueFd other;
  UniqueFd stray = socketEnd(&other);
  write(fake.registry.get(), message(wire::Kind::kStatusReply, 1, 0, 0, Parcel()), stray.get());
  stray.reset();
  other.reset();
  EXPECT_EQ(fake.serviceManager->addService(String16("x"), 1), kOk);
  EXPECT_EQ(test::countOpenFds(::getpid()), before + 2);  // the pair of the fake connection
}

TEST(ServiceManagerTest, ARegistryThatGoesIsReported) {
  Fake fake = connect();
  fake.registry.reset();
  EXPECT_EQ(fake.serviceManager->addService(String16("x"), 1), kDeadObject);
  EXPECT_EQ(fake.serviceManager->removeService(String16("x")), kDeadObject);
  EXPECT_TRUE(fake.serviceManager->listNames().isEmpty());
  EXPECT_EQ(fake.serviceManager->lookup(String16("x")), nullptr);
}

// The status forms keep apart what the null and empty forms fold together: a name that is not
// registered, a registry that refused to make the connection, a registry that is gone.
TEST(ServiceManagerTest, TheStatusFormsTellANameNotFoundFromALostRegistry) {
  Fake fake = connect();
  sp<IBinder> object = sp<IBinder>();
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 0, static_cast<uint32_t>(kNameNotFound), 0, Parcel()));
  EXPECT_EQ(fake.serviceManager->lookup(String16("svc"), &object), kNameNotFound);
  EXPECT_EQ(object, nullptr);
  // Registered, on a host that cannot take this client now: an object that says so when called.
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 0, static_cast<uint32_t>(kTryAgain), 0, Parcel()));
  EXPECT_EQ(fake.serviceManager->lookup(String16("svc"), &object), kOk);
  ASSERT_NE(object, nullptr);
  Parcel request;
  ASSERT_EQ(request.writeInt32(1), kOk);
  Parcel reply;
  ASSERT_EQ(reply.writeInt32(2), kOk);
  EXPECT_EQ(object->invoke(1, request, &reply), kTryAgain);
  EXPECT_EQ(reply.dataSize(), 0u);
  EXPECT_EQ(
      object->invoke(kDescriptorQueryCode, Parcel(), &reply, 0, std::chrono::milliseconds(60)),
      kTryAgain);
  object.clear();
  std::vector<uint8_t> asked = pending(fake.registry.get());
  EXPECT_EQ(asked.size(), 2 * lookupOf("svc", 0).size());  // the two lookups, nothing else
  // A registry that answered with the very status of a lost registry is no lost registry.
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 0, static_cast<uint32_t>(kDeadObject), 0, Parcel()));
  EXPECT_EQ(fake.serviceManager->lookup(String16("svc"), &object), kBadValue);
  Vector<String16> names;
  write(fake.registry.get(), message(wire::Kind::kListPart, 0, 0, 0, listPart({})));
  EXPECT_EQ(fake.serviceManager->listNames(&names), kOk);
  EXPECT_TRUE(names.isEmpty());
  EXPECT_FALSE(fake.connection->closed());

  // A listing cut off after its first part: the names that came, and the loss.
  write(fake.registry.get(),
        message(wire::Kind::kListPart, 0, 0, wire::kListPartMore, listPart({"a", "b"})));
  // The registry says no more after that part (it still takes the request).
  ASSERT_EQ(::shutdown(fake.registry.get(), SHUT_WR), 0);
  EXPECT_EQ(fake.serviceManager->listNames(&names), kDeadObject);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(fake.serviceManager->listNames(&names), kDeadObject);
  EXPECT_TRUE(names.isEmpty());
  EXPECT_EQ(fake.serviceManager->lookup(String16("svc"), &object), kDeadObject);
  EXPECT_EQ(object, nullptr);
}

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kShortTimeout{60};

// Each request's way to the registry, as a row: the operation and the status it gave.
struct Request {
  const char* what;
  status_t (*run)(ServiceManager& serviceManager);
};

const Request kRequests[] = {
    {"listNames",
     [](ServiceManager& serviceManager) {
       Vector<String16> names;
       return serviceManager.listNames(&names);
     }},
    {"lookup",
     [](ServiceManager& serviceManager) {
       sp<IBinder> object;
       return serviceManager.lookup(String16("svc"), &object);
     }},
    {"addService",
     [](ServiceManager& serviceManager) { return serviceManager.addService(String16("svc"), 1); }},
    {"removeService",
     [](ServiceManager& serviceManager) { return serviceManager.removeService(String16("svc")); }},
};

TEST(ServiceManagerTest, ARegistryThatMissesTheDeadlineIsGivenUpOn) {
  struct Row {
    const char* what;
    std::vector<uint8_t> before;  // what the registry answers in time
  };
  const std::vector<uint8_t> firstPart =
      message(wire::Kind::kListPart, 0, 0, wire::kListPartMore, listPart({"a", "b"}));
  const Row rows[] = {
      {"no answer", {}},
      {"half a header", std::vector<uint8_t>(12)},
      {"a part without all its names",
       std::vector<uint8_t>(firstPart.begin(), firstPart.end() - 4)},
  };
  for (const Request& request : kRequests) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(request.what) + ", " + row.what);
      Fake fake = connect();
      fake.serviceManager->setTimeout(kShortTimeout);
      if (!row.before.empty()) {
        write(fake.registry.get(), row.before);
      }
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(request.run(*fake.serviceManager), kTimedOut);
      EXPECT_GE(Clock::now() - start, kShortTimeout) << "ended early";
      EXPECT_TRUE(fake.connection->closed());
      pending(fake.registry.get());  // the request
      uint8_t byte;
      EXPECT_EQ(::recv(fake.registry.get(), &byte, 1, MSG_DONTWAIT), 0) << "not closed";
      // Every later request fails at once, unsent.
      fake.serviceManager->setTimeout(std::chrono::seconds(10));
      for (const Request& later : kRequests) {
        EXPECT_EQ(later.run(*fake.serviceManager), kTimedOut) << later.what;
      }
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "a later request waited";
    }
  }
}

TEST(ServiceManagerTest, AListingThatGoesOnPartAfterPartStillEndsAtItsDeadline) {
  Fake fake = connect();
  fake.serviceManager->setTimeout(std::chrono::milliseconds(200));
  std::atomic<bool> stop{false};
  // A part every 20 ms, each saying that more follow: every wait is short, the listing never
  // ends.
  std::thread registry([&] {
    const std::vector<uint8_t> part =
        message(wire::Kind::kListPart, 0, 0, wire::kListPartMore, listPart({"a"}));
    while (!stop && ::send(fake.registry.get(), part.data(), part.size(), MSG_NOSIGNAL) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const Clock::time_point start = Clock::now();
  Vector<String16> names;
  EXPECT_EQ(fake.serviceManager->listNames(&names), kTimedOut);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  stop = true;
  registry.join();
}

TEST(ServiceManagerTest, AHostThatMissesTheCallDeadlineCostsItOnceForAllItsObjects) {
  Fake fake = connect();
  fake.serviceManager->setCallTimeout(kShortTimeout);
  UniqueFd hostEnd;
  UniqueFd clientEnd = socketEnd(&hostEnd);
  write(fake.registry.get(), message(wire::Kind::kLookupReply, 5, 0, 0, foundPayload(7, 1)),
        clientEnd.get());
  clientEnd.reset();
  sp<IBinder> first = fake.serviceManager->lookup(String16("first"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pending(fake.registry.get()), lookupOf("first", 0));
  // The host never answers: the call ends at the service manager's call deadline.
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(first->invoke(1, Parcel(), nullptr), kTimedOut);
  EXPECT_GE(Clock::now() - start, kShortTimeout);
  pending(hostEnd.get());
  uint8_t byte;
  EXPECT_EQ(::recv(hostEnd.get(), &byte, 1, MSG_DONTWAIT), 0) << "not closed";

  // Later objects of that host come on the channel given up on, as the registry names it:
  // their calls fail at once, and no new connection is asked for, for as many as there are.
  fake.serviceManager->setCallTimeout(std::chrono::seconds(10));
  const Clock::time_point later = Clock::now();
  for (uint32_t handle = 6; handle < 26; ++handle) {
    write(fake.registry.get(), message(wire::Kind::kLookupReply, handle, 0,
                                       wire::kLookupSharedChannel, foundPayload(7, handle)));
    sp<IBinder> object = fake.serviceManager->lookup(String16("later"));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->invoke(1, Parcel(), nullptr), kTimedOut);
    EXPECT_EQ(pending(fake.registry.get()), lookupOf("later", 0));
  }
  EXPECT_LT(Clock::now() - later, std::chrono::seconds(5));

  // A new connection to another host replaces nothing: the one given up on is still known.
  UniqueFd otherHost;
  UniqueFd otherClient = socketEnd(&otherHost);
  write(fake.registry.get(), message(wire::Kind::kLookupReply, 3, 0, 0, foundPayload(8, 1)),
        otherClient.get());
  otherClient.reset();
  ASSERT_NE(fake.serviceManager->lookup(String16("other")), nullptr);
  pending(fake.registry.get());
  write(fake.registry.get(),
        message(wire::Kind::kLookupReply, 30, 0, wire::kLookupSharedChannel, foundPayload(7, 30)));
  sp<IBinder> last = fake.serviceManager->lookup(String16("last"));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->invoke(1, Parcel(), nullptr), kTimedOut);
  EXPECT_EQ(pending(fake.registry.get()), lookupOf("last", 0));
}

}  // namespace
}  // namespace vantle
