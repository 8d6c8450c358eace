// The platform end to end: the real registryd and service-host, driven through the library in
// this process. Each test runs in its own namespaces (see e2e_main.cpp), with its own registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "e2e_constants.h"
#include "paths.h"
#include "private_endpoint.h"
#include "proc_info.h"
#include "raw_peer.h"
#include "registry_fixture.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "wire/socket_io.h"
#include "wire/wire.h"

namespace vantle {
namespace {

// A request of exactly size bytes (a multiple of 4) with a pattern that shows any shift.
Parcel patternParcel(size_t size) {
  Parcel parcel;
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  }
  parcel.setData(bytes.data(), bytes.size());
  return parcel;
}

bool sameBytes(const Parcel& a, const Parcel& b) {
  return a.dataSize() == b.dataSize() && std::equal(a.data(), a.data() + a.dataSize(), b.data());
}

status_t queryDescriptor(const sp<IBinder>& object, String16* descriptor) {
  Parcel request;
  Parcel reply;
  const status_t status = object->invoke(kDescriptorQueryCode, request, &reply);
  *descriptor = reply.readString16();
  return status;
}

std::vector<std::string> utf8Names(const Vector<String16>& names) {
  std::vector<std::string> out;
  for (const String16& name : names) {
    out.emplace_back(name.view().begin(), name.view().end());
  }
  return out;
}

// Waits, with a bounded poll, until the process holds expected descriptors.
bool waitForFdCount(pid_t pid, int expected) {
  for (int i = 0; i < 2000; ++i) {
    if (test::countOpenFds(pid) == expected) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The threads of this process, from /proc/self/status.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::atoi(line.c_str() + 8);
    }
  }
  return -1;
}

// The set-up most cases open with: the hosts a case starts, then this process's service manager
// and the lookup of a name through it.
class PlatformTest : public test::RegistryFixture {
 protected:
  // This case's service manager, connected at its first use; null, with the case failed, when
  // no registry answers.
  const sp<ServiceManager>& manager() {
    if (manager_ == nullptr) {
      manager_ = defaultServiceManager();
      EXPECT_NE(manager_, nullptr) << "no registry answers";
    }
    return manager_;
  }

  // The object registered under name, looked up through manager(); null when there is none.
  sp<IBinder> lookUp(const char* name) {
    return manager() == nullptr ? nullptr : manager()->lookup(String16(name));
  }

 private:
  sp<ServiceManager> manager_;
};

TEST_F(PlatformTest, ListsSortedNamesAndLooksUpOnlyRegisteredOnes) {
  serviceHost({"zeta", "alpha", "Beta"});
  serviceHost({"mid"});
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(utf8Names(sm->listNames()), (std::vector<std::string>{"Beta", "alpha", "mid", "zeta"}));
  EXPECT_NE(sm->lookup(String16("alpha")), nullptr);
  EXPECT_NE(sm->lookup(String16("mid")), nullptr);
  EXPECT_EQ(sm->lookup(String16("absent")), nullptr);
  EXPECT_EQ(sm->lookup(String16("alph")), nullptr);
  // Longer than any registry request may be: refused without asking, the connection intact.
  EXPECT_EQ(sm->lookup(String16(std::u16string(40000, u'a'))), nullptr);
  EXPECT_NE(sm->lookup(String16("zeta")), nullptr);
  // The client side runs on the caller's thread alone.
  EXPECT_EQ(threadCount(), 1);
}

TEST_F(PlatformTest, EchoesSmallAndFullSizeParcelsAndRefusesLargerOnes) {
  Daemon* echo = serviceHost({"demo.echo"});
  const sp<IBinder> object = lookUp("demo.echo");
  ASSERT_NE(object, nullptr);

  for (size_t size : {size_t{0}, size_t{4}, size_t{4096}, size_t{65536 + 4}, kMaxParcelSize}) {
    const Parcel request = patternParcel(size);
    Parcel reply;
    EXPECT_EQ(object->invoke(kEchoCode, request, &reply), kOk) << size;
    EXPECT_TRUE(sameBytes(request, reply)) << size;
  }
  const int hostFds = test::countOpenFds(echo->pid);
  Parcel reply;
  EXPECT_EQ(reply.writeInt32(99), kOk);
  EXPECT_EQ(object->invoke(kEchoCode, patternParcel(kMaxParcelSize + 4), &reply), kTooBig);
  EXPECT_EQ(reply.dataSize(), 0u);
  // Nothing was sent: the same reference goes on working, and the host holds what it held.
  const Parcel after = patternParcel(64);
  EXPECT_EQ(object->invoke(kEchoCode, after, &reply), kOk);
  EXPECT_TRUE(sameBytes(after, reply));
  EXPECT_EQ(test::countOpenFds(echo->pid), hostFds);
  EXPECT_TRUE(echo->running());
}

TEST_F(PlatformTest, AnswersTheDescriptorQuery) {
  serviceHost({"default"});
  serviceHost({"--descriptor", "org.example.IThing", "custom"});
  serviceHost({"--descriptor", "", "blank"});
  serviceHost({"--query-status", "-5", "refusing"});

  struct Row {
    const char* name;
    status_t status;
    const char* descriptor;
  };
  for (const Row& row :
       {Row{"default", kOk, kDefaultDescriptor}, Row{"custom", kOk, "org.example.IThing"},
        Row{"blank", kOk, ""}, Row{"refusing", -5, ""}}) {
    const sp<IBinder> object = lookUp(row.name);
    ASSERT_NE(object, nullptr) << row.name;
    Parcel reply;
    EXPECT_EQ(object->invoke(kDescriptorQueryCode, Parcel(), &reply), row.status) << row.name;
    if (row.status == kOk) {
      Parcel expected;
      EXPECT_EQ(expected.writeString16(String16(row.descriptor)), kOk);
      EXPECT_TRUE(sameBytes(expected, reply)) << row.name;
    } else {
      EXPECT_EQ(reply.dataSize(), 0u) << row.name;
    }
    // A query that carries anything is malformed.
    Parcel request;
    EXPECT_EQ(request.writeInt32(1), kOk);
    EXPECT_EQ(object->invoke(kDescriptorQueryCode, request, &reply), kBadValue) << row.name;
    EXPECT_EQ(reply.dataSize(), 0u) << row.name;
  }
}

TEST_F(PlatformTest, CallStatusReachesTheCallerWithTheEcho) {
  serviceHost({"--call-status", "-123", "failing"});
  serviceHost({"--call-status", "42", "--query-status", "0", "odd"});
  Parcel request;
  EXPECT_EQ(request.writeInterfaceToken(String16(kDefaultDescriptor)), kOk);
  EXPECT_EQ(request.writeInt32(5), kOk);
  for (const auto& [name, status] : {std::pair{"failing", -123}, std::pair{"odd", 42}}) {
    const sp<IBinder> object = lookUp(name);
    ASSERT_NE(object, nullptr) << name;
    Parcel reply;
    EXPECT_EQ(object->invoke(7, request, &reply), status) << name;
    EXPECT_TRUE(sameBytes(request, reply)) << name;
    String16 descriptor;
    EXPECT_EQ(queryDescriptor(object, &descriptor), kOk);
    EXPECT_EQ(descriptor, String16(kDefaultDescriptor));
  }
}

TEST_F(PlatformTest, ExitOnQueryEndsTheHostWithoutAReply) {
  Daemon* quitter = serviceHost({"--exit-on-query", "quitter", "second"});
  const sp<IBinder> object = lookUp("quitter");
  ASSERT_NE(object, nullptr);
  // Other codes are served as usual.
  const Parcel request = patternParcel(16);
  Parcel reply;
  EXPECT_EQ(object->invoke(kEchoCode, request, &reply), kOk);
  EXPECT_TRUE(sameBytes(request, reply));

  String16 descriptor;
  EXPECT_EQ(queryDescriptor(object, &descriptor), kDeadObject);
  ASSERT_TRUE(Daemons::waitForExit(quitter));
  EXPECT_TRUE(quitter->exited());
  EXPECT_EQ(quitter->exitStatus(), 0);
  EXPECT_EQ(object->invoke(kEchoCode, request, &reply), kDeadObject);
  EXPECT_EQ(lookUp("quitter"), nullptr);
  EXPECT_EQ(lookUp("second"), nullptr);
  EXPECT_TRUE(manager()->listNames().isEmpty());
}

TEST_F(PlatformTest, AHostThatDiesLeavesDeadReferencesAndNoNames) {
  Daemon* doomed = serviceHost({"doomed"});
  serviceHost({"survivor"});
  const sp<IBinder> object = lookUp("doomed");
  ASSERT_NE(object, nullptr);
  Daemons::signal(doomed, SIGKILL);
  ASSERT_TRUE(Daemons::waitForExit(doomed));

  Parcel reply;
  EXPECT_EQ(object->invoke(kEchoCode, patternParcel(8), &reply), kDeadObject);
  EXPECT_EQ(object->invoke(kEchoCode, patternParcel(8), &reply), kDeadObject);
  String16 descriptor;
  EXPECT_EQ(queryDescriptor(object, &descriptor), kDeadObject);
  // The registry makes sure a host is alive before it hands its name out.
  EXPECT_EQ(lookUp("doomed"), nullptr);
  EXPECT_EQ(utf8Names(manager()->listNames()), (std::vector<std::string>{"survivor"}));
  EXPECT_NE(lookUp("survivor"), nullptr);
}

TEST_F(PlatformTest, AHostThatComesBackIsReachedThroughANewConnection) {
  Daemon* first = serviceHost({"again", "other"});
  const sp<IBinder> before = lookUp("again");
  ASSERT_NE(before, nullptr);
  Parcel reply;
  ASSERT_EQ(before->invoke(kEchoCode, patternParcel(8), &reply), kOk);
  Daemons::signal(first, SIGKILL);
  ASSERT_TRUE(Daemons::waitForExit(first));
  EXPECT_EQ(before->invoke(kEchoCode, patternParcel(8), &reply), kDeadObject);

  // The same names from a new host: the dead connection is not reused.
  serviceHost({"again", "other"});
  for (const char* name : {"again", "other", "again"}) {
    const sp<IBinder> after = lookUp(name);
    ASSERT_NE(after, nullptr) << name;
    const Parcel request = patternParcel(12);
    EXPECT_EQ(after->invoke(kEchoCode, request, &reply), kOk) << name;
    EXPECT_TRUE(sameBytes(request, reply)) << name;
  }
  EXPECT_EQ(before->invoke(kEchoCode, patternParcel(8), &reply), kDeadObject);
}

TEST_F(PlatformTest, SigtermAndSigintEndAHostCleanly) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    Daemon* daemon = serviceHost({"leaving"});
    Daemons::signal(daemon, signalNumber);
    ASSERT_TRUE(Daemons::waitForExit(daemon));
    EXPECT_TRUE(daemon->exited()) << signalNumber;
    EXPECT_EQ(daemon->exitStatus(), 0) << signalNumber;
    // The name goes with its host's connection, logged as a remove by the host that served it.
    ASSERT_TRUE(
        Daemons::waitForLogLine(*registry_, "remove leaving uid=" + std::to_string(::getuid()) +
                                                " pid=" + std::to_string(daemon->pid)));
    sp<ServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(sm->lookup(String16("leaving")), nullptr);
  }
}

// `service-host --background` returns once its names are registered, and the pid the registry
// holds for them is that of the process left serving, not of the command that has ended.
TEST_F(PlatformTest, TheRegistryHoldsThePidOfTheProcessThatServes) {
  Daemon* daemon = serviceHost({"served.one", "served.two"});
  ASSERT_GT(daemon->pid, 0);
  ASSERT_NE(daemon->pid, daemon->launcherPid);
  const std::string who =
      " uid=" + std::to_string(::getuid()) + " pid=" + std::to_string(daemon->pid);
  EXPECT_TRUE(Daemons::waitForLogLine(*registry_, "add served.one" + who))
      << Daemons::log(*registry_);
  EXPECT_TRUE(Daemons::waitForLogLine(*registry_, "add served.two" + who))
      << Daemons::log(*registry_);
  std::string comm;
  std::getline(std::ifstream("/proc/" + std::to_string(daemon->pid) + "/comm"), comm);
  EXPECT_EQ(comm, "service-host");
  EXPECT_TRUE(daemon->running());
}

TEST_F(PlatformTest, HostsExitWhenTheRegistryGoesIfAsked) {
  Daemon* daemon = serviceHost({"--exit-on-registry-loss", "orphan"});
  Daemons::stop(registry_);
  ASSERT_TRUE(Daemons::waitForExit(daemon));
  EXPECT_EQ(daemon->exitStatus(), 1);
  EXPECT_NE(Daemons::log(*daemon).find("service-host: registry connection lost\n"),
            std::string::npos)
      << Daemons::log(*daemon);
}

// How many times the log holds the line.
int countLines(const Daemon& daemon, const std::string& line) {
  const std::string log = Daemons::log(daemon);
  int count = 0;
  for (size_t at = log.find(line + "\n"); at != std::string::npos;
       at = log.find(line + "\n", at + 1)) {
    ++count;
  }
  return count;
}

// Waits, with a bounded poll, until a new service manager lists exactly these names.
bool waitForNames(const std::vector<std::string>& expected) {
  for (int i = 0; i < 2000; ++i) {
    sp<ServiceManager> sm = defaultServiceManager();
    if (sm != nullptr && utf8Names(sm->listNames()) == expected) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(PlatformTest, HostsOutliveARegistryRestartAndHaveATakenNameBackWhenItsTakerEnds) {
  Daemon* first = serviceHost({"--descriptor", "host.First", "kept", "taken"});
  const sp<IBinder> held = lookUp("kept");
  ASSERT_NE(held, nullptr);
  const auto expectEcho = [&held](const char* when) {
    const Parcel request = patternParcel(16);
    Parcel reply;
    EXPECT_EQ(held->invoke(kEchoCode, request, &reply), kOk) << when;
    EXPECT_TRUE(sameBytes(request, reply)) << when;
  };
  expectEcho("before");
  stopRegistry(SIGKILL);
  expectEcho("with no registry");
  // Another host takes one of the names while the first cannot register it again.
  Daemons::signal(first, SIGSTOP);
  startRegistry();
  Daemon* second = serviceHost({"--descriptor", "host.Second", "taken"});
  Daemons::signal(first, SIGCONT);
  ASSERT_TRUE(
      Daemons::waitForLogLine(*first, "service-host: registry back, 1 names registered again"))
      << Daemons::log(*first);
  EXPECT_EQ(
      countLines(*first, "service-host: cannot register taken again: name already registered"), 1);
  ASSERT_TRUE(waitForNames({"kept", "taken"}));
  expectEcho("after");
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  for (const auto& [name, descriptor] :
       {std::pair{"kept", "host.First"}, std::pair{"taken", "host.Second"}}) {
    sp<IBinder> object = sm->lookup(String16(name));
    ASSERT_NE(object, nullptr) << name;
    String16 got;
    EXPECT_EQ(queryDescriptor(object, &got), kOk) << name;
    EXPECT_EQ(got, String16(descriptor)) << name;
  }

  // A second restart, which the other host reaches first: the name it holds is still refused
  // to the first, and not reported again.
  Daemons::signal(first, SIGSTOP);
  stopRegistry(SIGTERM);
  startRegistry();
  ASSERT_TRUE(
      Daemons::waitForLogLine(*second, "service-host: registry back, 1 names registered again"))
      << Daemons::log(*second);
  Daemons::signal(first, SIGCONT);
  ASSERT_TRUE(
      Daemons::waitForLogLine(*first, "service-host: registry back, 1 names registered again", 2));
  EXPECT_EQ(
      countLines(*first, "service-host: cannot register taken again: name already registered"), 1);
  EXPECT_TRUE(first->running());
  expectEcho("after the second restart");

  // The taker ends: the first host, which kept asking, has the name again within seconds.
  const auto takerGone = std::chrono::steady_clock::now();
  Daemons::stop(second);
  ASSERT_TRUE(Daemons::waitForLogLine(*first, "service-host: registered taken again"))
      << Daemons::log(*first);
  EXPECT_LT(std::chrono::steady_clock::now() - takerGone, std::chrono::seconds(5));
  const sp<ServiceManager> last = defaultServiceManager();
  ASSERT_NE(last, nullptr);
  sp<IBinder> back = last->lookup(String16("taken"));
  ASSERT_NE(back, nullptr);
  String16 got;
  EXPECT_EQ(queryDescriptor(back, &got), kOk);
  EXPECT_EQ(got, String16("host.First"));
  EXPECT_EQ(
      countLines(*first, "service-host: cannot register taken again: name already registered"), 1);
}

TEST_F(PlatformTest, ANameIsHeldByOneHost) {
  serviceHost({"taken"});
  Daemon* second = daemons_.startServiceHost({"free", "taken"});
  EXPECT_EQ(second->launchStatus, 1);
  EXPECT_EQ(Daemons::log(*second),
            "service-host: cannot register taken: name already registered\n");
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(sm->addService(String16("taken"), 1), kAlreadyExists);
  // The refused host's other name went with it (a lookup has the registry check first).
  EXPECT_EQ(sm->lookup(String16("free")), nullptr);
  EXPECT_EQ(utf8Names(sm->listNames()), (std::vector<std::string>{"taken"}));
}

TEST_F(PlatformTest, InvalidNamesAreRefused) {
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  const std::u16string longest(255, u'n');
  const std::u16string tooLong(256, u'n');
  for (const std::u16string& name :
       {std::u16string(), tooLong, std::u16string(u"a\u0001b"), std::u16string(u"\u007F"),
        std::u16string(u"c1\u0085"), std::u16string(u"lone\xD800"), std::u16string(u"\xDC00"),
        std::u16string(u"nul\0", 4)}) {
    EXPECT_EQ(sm->addService(String16(name), 1), kBadValue) << name.size();
    EXPECT_EQ(sm->lookup(String16(name)), nullptr);
  }
  EXPECT_EQ(sm->addService(String16(longest), 1), kOk);
  EXPECT_EQ(sm->addService(String16(u"pair\xD83D\xDE00"), 2), kOk);

  const test::ProgramResult result =
      test::runProgram(test::programPath("service-host"), {"bad\x01name"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "service-host: cannot register bad\\x01name: invalid name\n");
}

TEST_F(PlatformTest, TheHostLearnsWhoLookedItUp) {
  Daemon* echo = serviceHost({"who"});
  const sp<IBinder> object = lookUp("who");
  ASSERT_NE(object, nullptr);
  Parcel reply;
  ASSERT_EQ(object->invoke(77, patternParcel(12), &reply), kOk);
  const std::string line = "service-host: call who uid=" + std::to_string(::getuid()) +
                           " pid=" + std::to_string(::getpid()) + " code=77 size=12";
  EXPECT_TRUE(Daemons::waitForLogLine(*echo, line)) << Daemons::log(*echo);
}

// A read that waits longer than this fails instead of hanging the test.
constexpr std::chrono::seconds kWaitLimit{5};

// Sends a lookup of the name on a raw registry connection, as the library would.
bool sendLookup(int registry, const char* name) {
  Parcel payload;
  EXPECT_EQ(payload.writeString16(String16(name)), kOk);
  const std::vector<uint8_t> bytes =
      test::messageBytes(wire::Kind::kLookup, 0, test::bytesOf(payload));
  const iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  return sendAll(registry, &iov, 1, -1) == kOk;
}

// A raw connection to an object, as a lookup hands it out, for writing what the library never
// would.
UniqueFd rawLookup(std::u16string_view name, uint32_t* handle) {
  UniqueFd object = test::lookupConnection(name, handle);
  if (object) {
    test::setSocketTimeouts(object.get(), kWaitLimit);
  }
  return object;
}

// The header as given, its length included, then the payload.
void sendRaw(int fd, const wire::Header& header, const std::vector<uint8_t>& payload) {
  const std::vector<uint8_t> bytes = test::messageBytes(
      static_cast<wire::Kind>(header.kind), header.handle, payload,
      test::HeaderFields().withCode(header.code).withFlags(header.flags).withLength(header.length));
  const iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  ASSERT_EQ(sendAll(fd, &iov, 1, -1), kOk);
}

TEST_F(PlatformTest, AConnectionServesOnlyItsHandleAndBadInputClosesOnlyIt) {
  Daemon* echo = serviceHost({"first", "second"});
  const sp<IBinder> keeper = lookUp("second");
  ASSERT_NE(keeper, nullptr);
  // A call answered: the host is in its loop and holds the keeper's connection.
  ASSERT_EQ(keeper->invoke(kEchoCode, Parcel(), nullptr), kOk);
  const int baseline = test::countOpenFds(echo->pid);

  uint32_t handle = 0;
  UniqueFd raw = rawLookup(u"first", &handle);
  ASSERT_TRUE(raw);
  // Another handle than the one granted: -1 and an empty reply, and the connection lives on.
  wire::Header call;
  call.kind = static_cast<uint32_t>(wire::Kind::kInvoke);
  call.handle = handle + 1;
  call.code = kEchoCode;
  call.length = 4;
  sendRaw(raw.get(), call, {1, 2, 3, 4});
  uint8_t encoded[wire::kHeaderSize];
  ASSERT_EQ(receiveExact(raw.get(), encoded, sizeof encoded, nullptr), kOk);
  wire::Header reply = wire::decodeHeader(encoded);
  EXPECT_EQ(reply.kind, static_cast<uint32_t>(wire::Kind::kInvokeReply));
  EXPECT_EQ(static_cast<status_t>(reply.code), kPermissionDenied);
  EXPECT_EQ(reply.length, 0u);

  // Rows of malformed messages, each on a fresh connection that the host must drop.
  struct Row {
    const char* what;
    wire::Header header;
    std::vector<uint8_t> payload;
  };
  const uint32_t invoke = static_cast<uint32_t>(wire::Kind::kInvoke);
  const Row rows[] = {
      {"unknown kind", {99, handle, 1, 0, 0}, {}},
      {"a registry kind", {static_cast<uint32_t>(wire::Kind::kList), handle, 0, 0, 0}, {}},
      {"over 1 MiB announced", {invoke, handle, 1, 0, kMaxParcelSize + 4}, {0, 0, 0, 0}},
      {"length not whole words", {invoke, handle, 1, 0, 3}, {1, 2, 3}},
      {"cut off", {invoke, handle, 1, 0, 64}, {1, 2, 3, 4}},
  };
  for (const Row& row : rows) {
    UniqueFd socket = rawLookup(u"first", &handle);
    ASSERT_TRUE(socket) << row.what;
    sendRaw(socket.get(), row.header, row.payload);
    if (std::string(row.what) == "cut off") {
      ::shutdown(socket.get(), SHUT_WR);
    }
    uint8_t byte;
    // The host answers nothing and closes: the end of the stream.
    EXPECT_EQ(receiveExact(socket.get(), &byte, 1, nullptr), kDeadObject) << row.what;
  }
  raw.reset();
  // Every dropped connection is closed at the host, and the other client is still served.
  EXPECT_TRUE(waitForFdCount(echo->pid, baseline)) << test::countOpenFds(echo->pid);
  const Parcel request = patternParcel(32);
  Parcel answer;
  EXPECT_EQ(keeper->invoke(kEchoCode, request, &answer), kOk);
  EXPECT_TRUE(sameBytes(request, answer));
}

TEST_F(PlatformTest, ObjectsOfAHostShareOneConnectionThatClosesWithTheServiceManager) {
  Daemon* echo = serviceHost({"counted", "second"});
  const int clientBaseline = test::countOpenFds(::getpid());
  int hostWithOne = 0;  // the host's descriptors while this client's connection is open
  auto callEach = [](const std::vector<sp<IBinder>>& objects) {
    for (const sp<IBinder>& object : objects) {
      const Parcel request = patternParcel(8);
      Parcel reply;
      EXPECT_EQ(object->invoke(kEchoCode, request, &reply), kOk);
      EXPECT_TRUE(sameBytes(request, reply));
    }
  };
  {
    sp<ServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    {
      std::vector<sp<IBinder>> objects;
      for (int i = 0; i < 20; ++i) {
        objects.push_back(sm->lookup(String16(i % 2 == 0 ? "counted" : "second")));
        ASSERT_NE(objects.back(), nullptr);
      }
      // Answered calls: the host has taken the connection and is in its loop.
      callEach(objects);
      // The registry connection and one connection to the host, however many objects.
      EXPECT_EQ(test::countOpenFds(::getpid()), clientBaseline + 1 + 1);
      hostWithOne = test::countOpenFds(echo->pid);
      {
        // Another service manager is another connection at the host, one for all its objects.
        sp<ServiceManager> other = defaultServiceManager();
        ASSERT_NE(other, nullptr);
        std::vector<sp<IBinder>> more;
        more.reserve(6);
        for (int i = 0; i < 6; ++i) {
          more.push_back(other->lookup(String16("second")));
        }
        for (const sp<IBinder>& object : more) {
          ASSERT_NE(object, nullptr);
        }
        callEach(more);
        EXPECT_EQ(test::countOpenFds(echo->pid), hostWithOne + 1);
      }
      EXPECT_TRUE(waitForFdCount(echo->pid, hostWithOne)) << test::countOpenFds(echo->pid);
    }
    // Releasing the objects keeps the connection for the next lookup of that host.
    EXPECT_EQ(test::countOpenFds(::getpid()), clientBaseline + 1 + 1);
    sp<IBinder> again = sm->lookup(String16("counted"));
    ASSERT_NE(again, nullptr);
    Parcel reply;
    EXPECT_EQ(again->invoke(kEchoCode, patternParcel(4), &reply), kOk);
    EXPECT_EQ(test::countOpenFds(::getpid()), clientBaseline + 1 + 1);
    EXPECT_EQ(test::countOpenFds(echo->pid), hostWithOne);
  }
  // The service manager's last reference closes both, and the host sees the close.
  EXPECT_EQ(test::countOpenFds(::getpid()), clientBaseline);
  EXPECT_TRUE(waitForFdCount(echo->pid, hostWithOne - 1)) << test::countOpenFds(echo->pid);
}

// One lookup on a raw registry connection: the reply's header, channel, tag and descriptor.
struct RawLookupReply {
  wire::Header header;
  uint32_t channel = wire::kNoChannel;
  uint64_t tag = 0;
  UniqueFd fd;
};

bool rawLookupOn(int registry, const char* name, RawLookupReply* out) {
  if (!sendLookup(registry, name)) {
    return false;
  }
  uint8_t encoded[wire::kHeaderSize];
  std::vector<UniqueFd> fds;
  if (receiveExact(registry, encoded, sizeof encoded, &fds) != kOk) {
    return false;
  }
  out->header = wire::decodeHeader(encoded);
  if (out->header.length == wire::kLookupFoundPayloadSize) {
    uint8_t found[wire::kLookupFoundPayloadSize];
    if (receiveExact(registry, found, sizeof found, &fds) != kOk) {
      return false;
    }
    out->channel = wire::loadUint32(found);
    out->tag = wire::loadUint64(found + 4);
  }
  if (!fds.empty()) {
    out->fd = std::move(fds[0]);
  }
  return true;
}

// A claim of the handle with the tag, as the library sends it before a call.
void sendClaim(int fd, uint32_t handle, uint64_t tag) {
  wire::Header claim;
  claim.kind = static_cast<uint32_t>(wire::Kind::kClaim);
  claim.handle = handle;
  claim.length = wire::kClaimPayloadSize;
  std::vector<uint8_t> bytes(wire::kClaimPayloadSize);
  wire::storeUint64(bytes.data(), tag);
  sendRaw(fd, claim, bytes);
}

// One echo call of the handle on the raw connection: the status and the reply's length.
std::pair<status_t, uint32_t> rawCall(int fd, uint32_t handle) {
  wire::Header invoke;
  invoke.kind = static_cast<uint32_t>(wire::Kind::kInvoke);
  invoke.handle = handle;
  invoke.code = kEchoCode;
  invoke.length = 4;
  sendRaw(fd, invoke, {1, 2, 3, 4});
  uint8_t encoded[wire::kHeaderSize];
  if (receiveExact(fd, encoded, sizeof encoded, nullptr) != kOk) {
    return {kDeadObject, 0};
  }
  const wire::Header reply = wire::decodeHeader(encoded);
  EXPECT_EQ(reply.kind, static_cast<uint32_t>(wire::Kind::kInvokeReply));
  EXPECT_EQ(reply.handle, handle);
  if (reply.length > 0) {
    std::vector<uint8_t> bytes(reply.length);
    EXPECT_EQ(receiveExact(fd, bytes.data(), bytes.size(), nullptr), kOk);
  }
  return {static_cast<status_t>(reply.code), reply.length};
}

TEST_F(PlatformTest, AConnectionServesAHandleOnlyWithTheTagOfItsLookup) {
  serviceHost({"first", "second", "third"});
  UniqueFd registry;
  ASSERT_EQ(connectToRegistry(&registry), kOk);
  RawLookupReply first;
  ASSERT_TRUE(rawLookupOn(registry.get(), "first", &first));
  ASSERT_TRUE(first.fd);
  const int channel = first.fd.get();
  const std::pair granted{kOk, 4u};
  const std::pair refused{kPermissionDenied, 0u};

  // The handle the connection was made for is served; the host's other handles are not.
  EXPECT_EQ(rawCall(channel, first.header.handle), granted);
  RawLookupReply third;
  {
    UniqueFd elsewhere;
    ASSERT_EQ(connectToRegistry(&elsewhere), kOk);
    ASSERT_TRUE(rawLookupOn(elsewhere.get(), "third", &third));
  }
  EXPECT_EQ(rawCall(channel, third.header.handle), refused);

  // Looked up on the same registry connection, the second object comes with its tag for the
  // connection held, and is served once the tag is shown.
  RawLookupReply second;
  ASSERT_TRUE(rawLookupOn(registry.get(), "second", &second));
  EXPECT_FALSE(second.fd);
  EXPECT_NE(second.header.flags & wire::kLookupSharedChannel, 0u);
  EXPECT_EQ(second.channel, first.channel);
  EXPECT_EQ(rawCall(channel, second.header.handle), refused);
  sendClaim(channel, second.header.handle, second.tag);
  EXPECT_EQ(rawCall(channel, second.header.handle), granted);
  EXPECT_EQ(rawCall(channel, second.header.handle), granted);
  // Showing it again changes nothing; the first stays served all along, the third never is.
  sendClaim(channel, second.header.handle, second.tag);
  EXPECT_EQ(rawCall(channel, second.header.handle), granted);
  EXPECT_EQ(rawCall(channel, first.header.handle), granted);
  EXPECT_EQ(rawCall(channel, third.header.handle), refused);
}

TEST_F(PlatformTest, AClaimWithAWrongTagClosesTheChannelAndNoOther) {
  serviceHost({"first", "second", "third"});
  // What each row claims, given the lookups of its own channel (first, then second on the same
  // registry connection) and of third on another registry connection.
  struct Lookups {
    RawLookupReply first;
    RawLookupReply second;
    RawLookupReply third;
  };
  struct Row {
    const char* what;
    uint32_t (*handle)(const Lookups&);
    uint64_t (*tag)(const Lookups&);
  };
  const Row rows[] = {
      {"the tag of another connection", [](const Lookups& l) { return l.third.header.handle; },
       [](const Lookups& l) { return l.third.tag; }},
      {"the tag of another handle", [](const Lookups& l) { return l.third.header.handle; },
       [](const Lookups& l) { return l.second.tag; }},
      {"the tag with one bit changed", [](const Lookups& l) { return l.second.header.handle; },
       [](const Lookups& l) { return l.second.tag ^ 1; }},
      {"the first lookup's tag for the second handle",
       [](const Lookups& l) { return l.second.header.handle; },
       [](const Lookups& l) { return l.first.tag; }},
      {"a handle the host never published", [](const Lookups&) { return uint32_t{999}; },
       [](const Lookups& l) { return l.second.tag; }},
      {"tag 0", [](const Lookups& l) { return l.second.header.handle; },
       [](const Lookups&) { return uint64_t{0}; }},
  };
  for (const Row& row : rows) {
    UniqueFd registry;
    ASSERT_EQ(connectToRegistry(&registry), kOk);
    Lookups lookups;
    ASSERT_TRUE(rawLookupOn(registry.get(), "first", &lookups.first)) << row.what;
    ASSERT_TRUE(rawLookupOn(registry.get(), "second", &lookups.second)) << row.what;
    {
      UniqueFd elsewhere;
      ASSERT_EQ(connectToRegistry(&elsewhere), kOk);
      ASSERT_TRUE(rawLookupOn(elsewhere.get(), "third", &lookups.third)) << row.what;
    }
    ASSERT_TRUE(lookups.first.fd && lookups.third.fd) << row.what;
    const int channel = lookups.first.fd.get();
    sendClaim(channel, row.handle(lookups), row.tag(lookups));
    // A client of the library shows only the tags the registry gave it for that channel: one
    // that shows any other is guessing, and loses the channel before it can guess again.
    test::setSocketTimeouts(channel, test::kRawPeerTimeout);
    EXPECT_TRUE(test::waitForRawClose(channel)) << row.what;
    // The host serves on, the other channel included.
    EXPECT_EQ(rawCall(lookups.third.fd.get(), lookups.third.header.handle), (std::pair{kOk, 4u}))
        << row.what;
  }
}

TEST_F(PlatformTest, AClaimOfTheWrongSizeClosesTheConnection) {
  serviceHost({"first"});
  uint32_t handle = 0;
  UniqueFd socket = rawLookup(u"first", &handle);
  ASSERT_TRUE(socket);
  wire::Header claim;
  claim.kind = static_cast<uint32_t>(wire::Kind::kClaim);
  claim.handle = handle;
  claim.length = 4;
  sendRaw(socket.get(), claim, {1, 2, 3, 4});
  uint8_t byte;
  EXPECT_EQ(receiveExact(socket.get(), &byte, 1, nullptr), kDeadObject);
}

TEST(PlatformTrustTest, NoRegistryGivesNull) { EXPECT_EQ(defaultServiceManager(), nullptr); }

TEST(PlatformTrustTest, ARegistryOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0 || test::inUserNamespace()) {
    GTEST_SKIP() << "needs real root outside a user namespace, to start registryd as uid 65534";
  }
  // Only a folder of its own lets another user make the endpoint at all.
  const test::LentRegistryDirectory lent(65534);
  ASSERT_TRUE(lent.lent());
  Daemons daemons;
  Daemon* registry = daemons.startBackground(test::programPath("registryd"),
                                             {"--background", "--verbose"}, uid_t{65534});
  ASSERT_EQ(registry->launchStatus, 0) << Daemons::log(*registry);
  EXPECT_TRUE(registry->running());
  EXPECT_EQ(defaultServiceManager(), nullptr);
}

}  // namespace
}  // namespace vantle
