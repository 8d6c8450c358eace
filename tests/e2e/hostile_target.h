// The target of the hostile tests: a registryd and a service-host with two names, started fresh
// for each case in the test's own namespaces, with what they held before the attack, and the
// checks that follow every attack: a well-behaved client still lists, looks up and calls both
// of the host's names, nothing registered by the host is lost, and the registry's and the host's
// open descriptors and the registry's resident memory are back where they were. The attacks are
// rows of a table (HostileCase) in hostile_test.cpp (on the registry) and hostile_object_test.cpp
// (on the host's object connections).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "daemons.h"
#include "e2e_constants.h"
#include "hostile_peer.h"
#include "paths.h"
#include "proc_info.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle::hostile {

inline constexpr char16_t kFirstName[] = u"hostile.a";
inline constexpr char16_t kSecondName[] = u"hostile.b";
inline constexpr char16_t kMissingName[] = u"hostile.missing";

// How much the registry's resident memory may stay above its level before the attack: what the
// allocator keeps of freed blocks, not a queue that grows with what a peer sends.
inline constexpr long kResidentSlackKiB = long{2} * 1024;

// The open-file limit the host runs with (soft and hard): the usual default, so that the cases that
// make it hold connections meet the same limit wherever the test runs.
inline constexpr rlim_t kHostOpenFileLimit = 1024;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeasurable = false;  // the sanitizer's quarantine keeps freed blocks
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

inline std::vector<uint8_t> lookupRequest(std::u16string_view name) {
  return registryRequest(wire::Kind::kLookup, nameItem(name));
}

// A lookup that asks for a new connection even when the client holds one to the host: each
// such lookup makes the registry hand the host a descriptor.
inline std::vector<uint8_t> newConnectionLookupRequest(std::u16string_view name) {
  return messageBytes(wire::Kind::kLookup, 0, nameItem(name),
                      HeaderFields().withFlags(wire::kLookupNewChannel));
}

inline std::vector<uint8_t> invokeRequest(uint32_t handle, const std::vector<uint8_t>& payload) {
  return messageBytes(wire::Kind::kInvoke, handle, payload, HeaderFields().withCode(kEchoCode));
}

// Whether the process still runs (neither ended nor a zombie), without reaping it.
inline bool stillRunning(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// The daemons under attack and what they held before it.
class Target {
 public:
  Daemons daemons;
  Daemon* registry = nullptr;
  Daemon* host = nullptr;
  int registryFds = -1;
  int hostFds = -1;
  long registryKiB = -1;

  pid_t registryPid() const { return registryPid_; }
  pid_t hostPid() const { return host->pid; }

  void start() {
    ASSERT_NO_FATAL_FAILURE(startRegistry());
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    rlimit forHost = mine;
    forHost.rlim_cur = std::min(kHostOpenFileLimit, mine.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &forHost), 0);
    host = daemons.startServiceHost({"hostile.a", "hostile.b"});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);
    ASSERT_GT(host->pid, 0);
    // The host raises its soft limit to the hard one when it starts serving: both go down to the
    // usual value, so that the cases that exhaust it still do.
    const rlimit usual{kHostOpenFileLimit, kHostOpenFileLimit};
    ASSERT_EQ(::prlimit(host->pid, RLIMIT_NOFILE, &usual, nullptr), 0);
    // One round of everything a client does: the host has set up its loop once it answers
    // (--background returns when the names are registered), and what the registry allocates
    // once is allocated before its memory is read.
    expectServed();
    // At rest the registry's only sockets are its listener and the host's connection, and the
    // host's only socket is its registry connection.
    ASSERT_TRUE(waitUntil([&] { return socketCount(registryPid()) == 2; }))
        << openFdList(registryPid());
    ASSERT_TRUE(waitUntil([&] { return socketCount(hostPid()) == 1; })) << openFdList(hostPid());
    registryFds = test::countOpenFds(registryPid());
    hostFds = test::countOpenFds(hostPid());
    registryKiB = residentKiB(registryPid());
  }

  // The registry runs without the two capabilities that lift the kernel's limits on a process
  // (CAP_SYS_RESOURCE, CAP_SYS_ADMIN), as the registry of an ordinary user does, so that every
  // case meets the same limits whether the test runs as root or not: among them the cap on the
  // descriptors a process has sent that are not received yet.
  void startRegistry() {
    const std::string setpriv = "/usr/bin/setpriv";
    if (::access(setpriv.c_str(), X_OK) == 0) {
      registry = daemons.startBackground(
          setpriv,
          {"--bounding-set=-sys_resource,-sys_admin", "--inh-caps=-sys_resource,-sys_admin",
           test::programPath("registryd"), "--background", "--verbose"});
    }
    if (registry == nullptr || registry->launchStatus != 0) {
      registry = daemons.startRegistry();
      ASSERT_NE(registry, nullptr);
    }
    // Started through setpriv, the daemon is not found by its launcher's name; the kernel
    // names its pid to every peer.
    RawPeer probe;
    registryPid_ = probe.peerCredentials().pid;
    ASSERT_GT(registryPid_, 0);
  }

  // A well-behaved client lists exactly the host's names, looks both up, calls them and gets
  // its request back, and finds nothing under a name nobody registered.
  void expectServed() const {
    sp<ServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr) << "the registry does not answer";
    std::vector<std::u16string> names;
    for (const String16& name : sm->listNames()) {
      names.emplace_back(name.view());
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{kFirstName, kSecondName}));
    EXPECT_EQ(sm->lookup(String16(kMissingName)), nullptr);
    int32_t round = 0;
    for (const char16_t* name : {kFirstName, kSecondName}) {
      sp<IBinder> object = sm->lookup(String16(name));
      ASSERT_NE(object, nullptr) << "lookup failed";
      Parcel request;
      EXPECT_EQ(request.writeInt32(++round), kOk);
      EXPECT_EQ(request.writeString16(String16(name)), kOk);
      Parcel reply;
      ASSERT_EQ(object->invoke(kEchoCode, request, &reply), kOk);
      EXPECT_EQ(std::vector<uint8_t>(reply.data(), reply.data() + reply.dataSize()),
                std::vector<uint8_t>(request.data(), request.data() + request.dataSize()));
    }
  }

  void expectDescriptorsBack() const {
    EXPECT_TRUE(waitUntil([&] { return test::countOpenFds(registryPid()) == registryFds; }))
        << "registryd holds " << test::countOpenFds(registryPid()) << " descriptors, "
        << registryFds << " before";
    EXPECT_TRUE(waitUntil([&] { return test::countOpenFds(hostPid()) == hostFds; }))
        << "service-host holds " << test::countOpenFds(hostPid()) << " descriptors, " << hostFds
        << " before:\n"
        << openFdList(hostPid());
  }

  void expectMemoryBounded(const char* when) const {
    if (!kMemoryIsMeasurable) {
      return;
    }
    const long now = residentKiB(registryPid());
    EXPECT_LE(now, registryKiB + kResidentSlackKiB)
        << "registryd resident memory " << when << ": " << now << " KiB, " << registryKiB
        << " KiB before";
  }

  // The checks that follow every attack.
  void expectRecovered() const {
    ASSERT_TRUE(stillRunning(registryPid())) << "registryd ended: " << Daemons::log(*registry);
    ASSERT_TRUE(stillRunning(hostPid())) << "service-host ended: " << Daemons::log(*host);
    expectServed();
    expectDescriptorsBack();
    expectMemoryBounded("after the attack");
  }

 private:
  pid_t registryPid_ = -1;
};

// One row of a table of attacks.
struct HostileCase {
  const char* name;
  void (*attack)(Target&);
};

// Test names and failure messages show the case by its name.
inline void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.name; }

inline std::string caseName(const testing::TestParamInfo<HostileCase>& row) {
  return row.param.name;
}

// Fresh daemons for each case; the case's test body runs the attack, then the checks.
class HostileTest : public testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));
    raiseOpenFileLimit();
    target_.start();
  }

  void attackAndCheck() {
    GetParam().attack(target_);
    target_.expectRecovered();
  }

  Target target_;
};

}  // namespace vantle::hostile
