// The host loop in a child process, with a fake registry on a socket pair: replies the host must
// refuse to send (over 1 MiB, not whole words), the caller's identity from the new-client
// message, quit() ending run() without a reply, and run()'s status when the registry goes.
#include "vantle/object_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "raw_peer.h"
#include "registry_connection.h"
#include "remote_object.h"
#include "service_manager_state.h"
#include "socket_io.h"
#include "wire.h"

namespace vantle {
namespace {

constexpr uint32_t kHandle = 1;

enum Code : uint32_t {
  kOversizedReply = 1,
  kRaggedReply = 2,
  kWhoIsCalling = 3,
  kFullReply = 4,
  kQuit = 5,
};

class TestObject : public LocalObject {
 public:
  TestObject() : LocalObject(String16("test.IObject")) {}
  ObjectHost* host = nullptr;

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
        reply->writeInt32(static_cast<int32_t>(caller.uid));
        reply->writeInt32(static_cast<int32_t>(caller.gid));
        reply->writeInt32(caller.pid);
        return 5;
      case kFullReply:
        reply->mutableBytes().assign(kMaxParcelSize, 0xA5);
        return kOk;
      case kQuit:
        host->quit();
        return kOk;
      default:
        return kUnsupported;
    }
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

  // The registry's answer to the add, then the grant of a connection to the object.
  write(forked.registry.get(), wire::Kind::kStatusReply, kHandle, Parcel(), -1);
  Parcel credentials;
  credentials.writeInt32(1234);
  credentials.writeInt32(567);
  credentials.writeInt32(890);
  write(forked.registry.get(), wire::Kind::kNewClient, kHandle, credentials, hostEnd.get());
  hostEnd.reset();

  forked.pid = ::fork();
  if (forked.pid == 0) {
    ::close(objectPair[0]);
    forked.registry.reset();
    sp<ServiceManager> serviceManager =
        makeServiceManager(std::make_unique<RegistryConnection>(UniqueFd(registryPair[0])));
    ObjectHost host(serviceManager);
    sp<TestObject> object = sp<TestObject>::make();
    object->host = &host;
    if (host.publish(String16("test"), object) != kOk) {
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

TEST(ObjectHostTest, QuitEndsTheLoopWithoutAReply) {
  ForkedHost forked = startHost();
  Parcel reply;
  EXPECT_EQ(forked.object->invoke(kQuit, Parcel(), &reply), kDeadObject);
  EXPECT_EQ(forked.wait(), 0);
}

}  // namespace
}  // namespace vantle
