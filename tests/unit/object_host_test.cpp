// The host loop in a child process, with a fake registry on a socket pair: replies the host must
// refuse to send (over 1 MiB, not whole words), the caller's identity from the new-client
// message, quit() ending run() without a reply, run()'s status when the registry goes, handlers
// that throw, handlers that call their own host's objects, and the registry's messages taken in
// the order they came.
#include "vantle/object_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "client/registry_client.h"
#include "client/remote_object.h"
#include "client/service_manager_state.h"
#include "message_bytes.h"
#include "raw_peer.h"
#include "wire/message_payloads.h"
#include "wire/socket_io.h"
#include "wire/wire.h"

namespace vantle {
namespace {

constexpr uint32_t kHandle = 1;

enum Code : uint32_t {
  kOversizedReply = 1,
  kRaggedReply = 2,
  kWhoIsCalling = 3,
  kFullReply = 4,
  kQuit = 5,
  kThrow = 6,
  kThrowOther = 7,
  kFailures = 8,  // the handler failures reported so far, and the last one's name and text
  kCallOwn = 9,   // looks up "test" and "sibling" and calls both
};

// What the host reported of its handlers' failures.
struct Failures {
  int count = 0;
  HostEvent last;
};

class TestObject : public LocalObject {
 public:
  explicit TestObject(const char* descriptor = "test.IObject")
      : LocalObject(String16(descriptor)) {}
  ObjectHost* host = nullptr;
  ServiceManager* serviceManager = nullptr;
  Failures* failures = nullptr;

 protected:
  status_t onInvoke(uint32_t code, const Parcel&, Parcel* reply, uint32_t,
                    const CallerInfo& caller) override {
    switch (code) {
      case kOversizedReply:
        reply->mutableBytes().resize(kMaxParcelSize + 4);
        return kOk;
      case kRaggedReply:
        reply->mutableBytes().resize(3);
        return kOk;
      case kWhoIsCalling:
        EXPECT_EQ(reply->writeInt32(static_cast<int32_t>(caller.uid)), kOk);
        EXPECT_EQ(reply->writeInt32(static_cast<int32_t>(caller.gid)), kOk);
        EXPECT_EQ(reply->writeInt32(caller.pid), kOk);
        return 5;
      case kFullReply:
        reply->mutableBytes().assign(kMaxParcelSize, 0xA5);
        return kOk;
      case kQuit:
        host->quit();
        return kOk;
      case kThrow:
        EXPECT_EQ(reply->writeInt32(1), kOk);
        throw std::runtime_error("broken \x1b handler");
      case kThrowOther:
        throw 42;
      case kFailures:
        EXPECT_EQ(reply->writeInt32(failures->count), kOk);
        EXPECT_EQ(reply->writeString16(failures->last.name), kOk);
        EXPECT_EQ(
            reply->writeString16(String16(failures->last.what.c_str(), failures->last.what.size())),
            kOk);
        return kOk;
      case kCallOwn:
        return callOwn(reply);
      default:
        return kUnsupported;
    }
  }

 private:
  // The descriptors of both objects, asked through lookups from inside the handler, and the
  // caller this object sees on a call to itself.
  status_t callOwn(Parcel* reply) {
    for (const char* name : {"sibling", "test"}) {
      sp<IBinder> object = serviceManager->lookup(String16(name));
      if (object == nullptr) {
        return kBadValue;
      }
      Parcel descriptor;
      const status_t status = object->invoke(kDescriptorQueryCode, Parcel(), &descriptor);
      if (status != kOk) {
        return status;
      }
      EXPECT_EQ(reply->writeString16(descriptor.readString16()), kOk);
    }
    Parcel who;
    const status_t status =
        serviceManager->lookup(String16("test"))->invoke(kWhoIsCalling, Parcel(), &who);
    int32_t uid = -1, gid = -1, pid = -1;
    EXPECT_EQ(who.readInt32(&uid), kOk);
    EXPECT_EQ(who.readInt32(&gid), kOk);
    EXPECT_EQ(who.readInt32(&pid), kOk);
    EXPECT_EQ(reply->writeInt32(status), kOk);
    EXPECT_EQ(reply->writeInt32(pid), kOk);
    return kOk;
  }
};

void write(int fd, wire::Kind kind, uint32_t handle, const Parcel& payload, int passFd) {
  const std::vector<uint8_t> bytes = test::messageBytes(kind, handle, test::bytesOf(payload));
  const iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  ASSERT_EQ(sendAll(fd, &iov, 1, passFd), kOk);
}

// A host serving one TestObject in a child process, and a client's reference to it.
struct ForkedHost {
  pid_t pid = -1;
  UniqueFd registry;  // the fake registry's end
  sp<IBinder> object;

  // The child's exit status: 0 when run() gave kOk, 1 for kDeadObject, 2 otherwise.
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

ForkedHost startHost() {
  ForkedHost forked;
  int registryPair[2];
  int objectPair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, registryPair), 0);
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, objectPair), 0);
  forked.registry = UniqueFd(registryPair[1]);
  UniqueFd hostEnd(objectPair[1]);
  test::setSocketTimeouts(objectPair[0], std::chrono::seconds(10));

  // The registry's answers to the two adds, then the grant of a connection to the object.
  write(forked.registry.get(), wire::Kind::kStatusReply, kHandle, Parcel(), -1);
  write(forked.registry.get(), wire::Kind::kStatusReply, kHandle + 1, Parcel(), -1);
  Parcel credentials;
  EXPECT_EQ(credentials.writeInt32(1234), kOk);
  EXPECT_EQ(credentials.writeInt32(567), kOk);
  EXPECT_EQ(credentials.writeInt32(890), kOk);
  write(forked.registry.get(), wire::Kind::kNewClient, kHandle, credentials, hostEnd.get());
  hostEnd.reset();

  forked.pid = ::fork();
  if (forked.pid == 0) {
    ::close(objectPair[0]);
    forked.registry.reset();
    sp<ServiceManager> serviceManager =
        makeServiceManager(std::make_unique<RegistryClient>(UniqueFd(registryPair[0])));
    ObjectHost host(serviceManager);
    host.setExitOnRegistryLoss(true);
    Failures failures;
    host.setEventHandler([&failures](const HostEvent& event) {
      if (event.kind == HostEvent::Kind::kHandlerFailed) {
        ++failures.count;
        failures.last = event;
      }
    });
    sp<TestObject> object = sp<TestObject>::make();
    object->host = &host;
    object->serviceManager = serviceManager.get();
    object->failures = &failures;
    if (host.publish(String16("test"), object) != kOk ||
        host.publish(String16("sibling"), sp<TestObject>::make("test.ISibling")) != kOk) {
      ::_exit(3);
    }
    const status_t status = host.run(-1);
    ::_exit(status == kOk ? 0 : status == kDeadObject ? 1 : 2);
  }
  ::close(registryPair[0]);
  forked.object = sp<RemoteObject>::make(UniqueFd(objectPair[0]), kHandle);
  return forked;
}

TEST(ObjectHostTest, RefusesRepliesItMustNotSendAndKnowsTheCaller) {
  ForkedHost forked = startHost();
  Parcel reply;
  EXPECT_EQ(forked.object->invoke(kOversizedReply, Parcel(), &reply), kTooBig);
  EXPECT_EQ(reply.dataSize(), 0u);
  EXPECT_EQ(forked.object->invoke(kRaggedReply, Parcel(), &reply), kBadValue);
  EXPECT_EQ(reply.dataSize(), 0u);
  EXPECT_EQ(forked.object->invoke(kFullReply, Parcel(), &reply), kOk);
  EXPECT_EQ(reply.dataSize(), kMaxParcelSize);
  EXPECT_EQ(forked.object->invoke(kWhoIsCalling, Parcel(), &reply), 5);
  int32_t uid = 0, gid = 0, pid = 0;
  EXPECT_EQ(reply.readInt32(&uid), kOk);
  EXPECT_EQ(reply.readInt32(&gid), kOk);
  EXPECT_EQ(reply.readInt32(&pid), kOk);
  EXPECT_EQ(uid, 1234);
  EXPECT_EQ(gid, 567);
  EXPECT_EQ(pid, 890);
  // The descriptor query is answered by the object's default.
  EXPECT_EQ(forked.object->invoke(kDescriptorQueryCode, Parcel(), &reply), kOk);
  EXPECT_EQ(reply.readString16(), String16("test.IObject"));

  // The registry goes: run() reports it.
  forked.registry.reset();
  EXPECT_EQ(forked.wait(), 1);
}

TEST(ObjectHostTest, AThrowingHandlerFailsItsCallOnlyAndIsReported) {
  ForkedHost forked = startHost();
  Parcel reply;
  const struct {
    uint32_t code;
    const char* what;
  } rows[] = {{kThrow, "broken \x1b handler"}, {kThrowOther, "an exception of unknown type"}};
  int failures = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(forked.object->invoke(row.code, Parcel(), &reply), kPermissionDenied) << row.what;
    EXPECT_EQ(reply.dataSize(), 0u) << row.what;
    // The host serves on, and has told its program once per failure.
    ASSERT_EQ(forked.object->invoke(kFailures, Parcel(), &reply), kOk) << row.what;
    int32_t count = 0;
    EXPECT_EQ(reply.readInt32(&count), kOk);
    EXPECT_EQ(count, ++failures);
    EXPECT_EQ(reply.readString16(), String16("test"));
    EXPECT_EQ(reply.readString16(), String16(row.what));
  }
  forked.registry.reset();
  EXPECT_EQ(forked.wait(), 1);
}

TEST(ObjectHostTest, AHandlerCallsItsOwnHostsObjectsDirectly) {
  ForkedHost forked = startHost();
  Parcel reply;
  // A lookup through the registry would deadlock the single-threaded host, or time out on the
  // fake registry, which answers no lookup.
  ASSERT_EQ(forked.object->invoke(kCallOwn, Parcel(), &reply), kOk);
  EXPECT_EQ(reply.readString16(), String16("test.ISibling"));
  EXPECT_EQ(reply.readString16(), String16("test.IObject"));
  int32_t status = 0, pid = 0;
  EXPECT_EQ(reply.readInt32(&status), kOk);
  EXPECT_EQ(reply.readInt32(&pid), kOk);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(pid, forked.pid);  // the caller of a direct call is the host itself
  forked.registry.reset();
  EXPECT_EQ(forked.wait(), 1);
}

TEST(ObjectHostTest, QuitEndsTheLoopWithoutAReply) {
  ForkedHost forked = startHost();
  Parcel reply;
  EXPECT_EQ(forked.object->invoke(kQuit, Parcel(), &reply), kDeadObject);
  EXPECT_EQ(forked.wait(), 0);
}

// The registry answers an add of a name and drops it again (a policy reload in between), and
// both messages wait unread at the host. The drop is the later word: the name is lost and asked
// for again at once, not taken as registered.
TEST(ObjectHostTest, AnAnswerAndALaterDropOfTheSameNameAreTakenInTheirOrder) {
  ForkedHost forked = startHost();
  test::RawPeer registry(std::move(forked.registry));
  const std::vector<uint8_t> name = test::bytesOf(wire::encodeName(String16("test")));
  const std::vector<uint8_t> drop =
      test::messageBytes(wire::Kind::kNameDropped, kHandle, name,
                         test::HeaderFields().withCode(static_cast<uint32_t>(kPermissionDenied)));
  // The adds of the two publishes, answered before the host started.
  for (const uint32_t handle : {kHandle, kHandle + 1}) {
    const std::optional<test::Message> add = registry.receive();
    ASSERT_TRUE(add.has_value());
    EXPECT_TRUE(add->header.is(wire::Kind::kAdd));
    EXPECT_EQ(add->header.handle, handle);
  }
  // A drop: the host asks for the name again.
  ASSERT_TRUE(registry.sendBytes(drop));
  std::optional<test::Message> add = registry.receive();
  ASSERT_TRUE(add.has_value());
  EXPECT_TRUE(add->header.is(wire::Kind::kAdd));
  EXPECT_EQ(add->payload, name);
  // Granted, and dropped again, in one write.
  std::vector<uint8_t> both = test::messageBytes(wire::Kind::kStatusReply, kHandle);
  both.insert(both.end(), drop.begin(), drop.end());
  ASSERT_TRUE(registry.sendBytes(both));
  const auto start = std::chrono::steady_clock::now();
  add = registry.receive();
  ASSERT_TRUE(add.has_value()) << "the dropped name was never asked for again";
  EXPECT_TRUE(add->header.is(wire::Kind::kAdd));
  EXPECT_EQ(add->header.handle, kHandle);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Granted again: the host has it and serves on.
  ASSERT_TRUE(registry.send(wire::Kind::kStatusReply, kHandle));
  Parcel reply;
  EXPECT_EQ(forked.object->invoke(kDescriptorQueryCode, Parcel(), &reply), kOk);
  registry.close();
  EXPECT_EQ(forked.wait(), 1);
}

}  // namespace
}  // namespace vantle
