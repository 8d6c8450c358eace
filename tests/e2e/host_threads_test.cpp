// A host that serves with handler threads (ObjectHost::setThreads), in a child process of the
// test with a real registry: a call in a slow handler holds up no other channel's calls nor any
// descriptor query; one channel's calls are answered in the order they came even when their
// handlers would finish out of order; a handler that throws fails its own call only; a handler
// that calls its own process's objects gets them; quit() from a handler thread ends run(); and
// `service-host --threads` serves the same way.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "daemons.h"
#include "message_bytes.h"
#include "paths.h"
#include "poll_until.h"
#include "raw_peer.h"
#include "registry_fixture.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/local_object.h"
#include "vantle/object_host.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWait{10000};
constexpr size_t kThreads = 4;

enum Code : uint32_t {
  kSleep = 1,     // sleeps the request's int32 milliseconds, answers it
  kEcho = 2,      // the request's bytes
  kThrow = 3,     // throws
  kCallOwn = 4,   // looks "threads.fast" up through a service manager of its own and echoes 9
  kQuit = 5,      // quit()
  kJitter = 6,    // sleeps 7 - (value % 7) ms, then answers value: later calls finish first
  kFailures = 7,  // the handler failures the host reported so far
};

std::atomic<int> failures{0};

// The parcel's first item as an int32, read from a copy (reads move a parcel's cursor).
int32_t firstInt(const Parcel& parcel) {
  Parcel copy;
  copy.setData(parcel.data(), parcel.dataSize());
  int32_t value = -1;
  EXPECT_EQ(copy.readInt32(&value), kOk);
  return value;
}

class ThreadedObject : public LocalObject {
 public:
  explicit ThreadedObject(ObjectHost* host)
      : LocalObject(String16("threads.IObject")), host_(host) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t,
                    const CallerInfo&) override {
    int32_t value = 0;
    switch (code) {
      case kSleep:
        value = firstInt(request);
        std::this_thread::sleep_for(std::chrono::milliseconds(value));
        return reply->writeInt32(value);
      case kEcho:
        reply->setData(request.data(), request.dataSize());
        return kOk;
      case kThrow:
        throw std::runtime_error("thrown on a handler thread");
      case kCallOwn:
        return callOwn(reply);
      case kQuit:
        host_->quit();
        return kOk;
      case kJitter:
        value = firstInt(request);
        std::this_thread::sleep_for(std::chrono::milliseconds(7 - value % 7));
        return reply->writeInt32(value);
      case kFailures:
        return reply->writeInt32(failures.load());
      default:
        return kUnsupported;
    }
  }

 private:
  static status_t callOwn(Parcel* reply) {
    sp<ServiceManager> own = defaultServiceManager();
    if (own == nullptr) {
      return kDeadObject;
    }
    sp<IBinder> fast = own->lookup(String16("threads.fast"));
    if (fast == nullptr) {
      return kNameNotFound;
    }
    Parcel request;
    EXPECT_EQ(request.writeInt32(9), kOk);
    return fast->invoke(kEcho, request, reply);
  }

  ObjectHost* host_;
};

// The host in a child: "threads.slow" and "threads.fast", kThreads handler threads, until a
// handler quits. Exits 0 after run() returned kOk.
pid_t startThreadedHost() {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  sp<ServiceManager> sm = defaultServiceManager();
  if (sm == nullptr) {
    ::_exit(2);
  }
  ObjectHost host(sm);
  for (const char* name : {"threads.slow", "threads.fast"}) {
    if (host.publish(String16(name), sp<ThreadedObject>::make(&host)) != kOk) {
      ::_exit(3);
    }
  }
  if (host.setThreads(kThreads) != kOk) {
    ::_exit(4);
  }
  host.setEventHandler([](const HostEvent& event) {
    if (event.kind == HostEvent::Kind::kHandlerFailed) {
      ++failures;
    }
  });
  ::_exit(host.run(-1) == kOk ? 0 : 1);
}

Parcel intParcel(int32_t value) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInt32(value), kOk);
  return parcel;
}

// Each client a registry connection of its own, so each gets a channel of its own to the host.
sp<IBinder> lookUp(const char* name) {
  sp<ServiceManager> sm = defaultServiceManager();
  return sm == nullptr ? nullptr : sm->lookup(String16(name));
}

class HostThreadsTest : public test::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    host_ = startThreadedHost();
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(test::pollUntil([] { return lookUp("threads.fast") != nullptr; }, kWait));
  }
  void TearDown() override {
    if (host_ > 0) {
      ::kill(host_, SIGKILL);
      int status = 0;
      test::waitForChild(host_, kWait, &status);
    }
  }
  // Ends the host through a handler thread; its exit status.
  int quitHost() {
    sp<IBinder> object = lookUp("threads.fast");
    Parcel reply;
    if (object != nullptr) {
      object->invoke(kQuit, Parcel(), &reply);  // never answered: the host goes
    }
    int status = 0;
    const bool ended = test::waitForChild(host_, kWait, &status);
    host_ = -1;
    return ended ? test::exitStatusOf(status) : -1;
  }

  pid_t host_ = -1;
};

// A sleeper of its own: a client with its own channel, in a handler for ms milliseconds.
std::thread sleepFor(int32_t ms) {
  return std::thread([ms] {
    sp<IBinder> slow = lookUp("threads.slow");
    Parcel reply;
    EXPECT_EQ(slow == nullptr ? kDeadObject : slow->invoke(kSleep, intParcel(ms), &reply), kOk);
    EXPECT_EQ(firstInt(reply), ms);
  });
}

int64_t microsecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

TEST_F(HostThreadsTest, ASlowHandlerHoldsUpNoOtherChannelNorTheDescriptorQuery) {
  // All handler threads but one sleep: other clients' calls, to the other object and to the
  // very object whose handlers sleep, take the free one.
  std::vector<std::thread> sleepers;
  for (size_t i = 0; i + 1 < kThreads; ++i) {
    sleepers.push_back(sleepFor(1000));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int64_t slowestCall = 0;
  for (const char* name : {"threads.fast", "threads.slow"}) {
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      sp<IBinder> other = lookUp(name);
      ASSERT_NE(other, nullptr);
      Parcel reply;
      ASSERT_EQ(other->invoke(kEcho, intParcel(i), &reply), kOk);
      EXPECT_EQ(firstInt(reply), i);
      slowestCall = std::max(slowestCall, microsecondsSince(start));
    }
  }
  // Now every handler thread sleeps: the descriptor query, answered by the loop, still comes.
  sleepers.push_back(sleepFor(500));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int64_t slowestQuery = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    sp<IBinder> other = lookUp("threads.slow");
    ASSERT_NE(other, nullptr);
    Parcel descriptor;
    ASSERT_EQ(other->invoke(kDescriptorQueryCode, Parcel(), &descriptor), kOk);
    EXPECT_EQ(descriptor.readString16(), String16("threads.IObject"));
    slowestQuery = std::max(slowestQuery, microsecondsSince(start));
  }
  std::printf(
      "host threads: slowest other call %lld us, slowest descriptor query %lld us, while "
      "handlers slept\n",
      static_cast<long long>(slowestCall), static_cast<long long>(slowestQuery));
  // The figures are well under 10 ms; the bounds leave room for a loaded machine.
  EXPECT_LT(slowestCall, 300 * 1000);
  EXPECT_LT(slowestQuery, 300 * 1000);
  for (std::thread& sleeper : sleepers) {
    sleeper.join();
  }
  EXPECT_EQ(quitHost(), 0);
}

TEST_F(HostThreadsTest, OneChannelsCallsAreAnsweredInOrder) {
  uint32_t handle = 0;
  test::RawPeer channel(test::lookupConnection(u"threads.slow", &handle));
  ASSERT_TRUE(channel.connected());
  constexpr int kCalls = 40;
  std::vector<uint8_t> calls;
  for (int i = 0; i < kCalls; ++i) {
    const std::vector<uint8_t> one =
        test::messageBytes(wire::Kind::kInvoke, handle, test::words({uint32_t(i)}),
                           test::HeaderFields().withCode(kJitter));
    calls.insert(calls.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(channel.sendBytes(calls));
  for (int i = 0; i < kCalls; ++i) {
    std::optional<test::Message> reply = channel.receive();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->code(), kOk) << i;
    EXPECT_EQ(reply->payload, test::words({uint32_t(i)})) << i;
  }
  EXPECT_EQ(quitHost(), 0);
}

TEST_F(HostThreadsTest, AThrowingHandlerFailsItsCallOnlyAndOwnObjectsAreCalledDirectly) {
  sp<IBinder> object = lookUp("threads.slow");
  ASSERT_NE(object, nullptr);
  Parcel failed;
  EXPECT_EQ(failed.writeInt32(1), kOk);
  EXPECT_EQ(object->invoke(kThrow, Parcel(), &failed), kPermissionDenied);
  EXPECT_EQ(failed.dataSize(), 0U);
  Parcel count;
  ASSERT_EQ(object->invoke(kFailures, Parcel(), &count), kOk);
  EXPECT_EQ(firstInt(count), 1);
  // Several at once: each handler calls "threads.fast" of its own process directly.
  std::vector<std::thread> callers;
  callers.reserve(8);
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&right] {
      sp<IBinder> own = lookUp("threads.slow");
      Parcel reply;
      if (own != nullptr && own->invoke(kCallOwn, Parcel(), &reply) == kOk &&
          firstInt(reply) == 9) {
        ++right;
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(quitHost(), 0);
}

TEST_F(HostThreadsTest, ServiceHostServesWithThreads) {
  daemons_.startServiceHost({"--threads", "4", "--descriptor", "threads.IEcho", "threads.echo"});
  sp<IBinder> echo = lookUp("threads.echo");
  ASSERT_NE(echo, nullptr);
  std::vector<std::thread> callers;
  callers.reserve(8);
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&right, i] {
      sp<IBinder> object = lookUp("threads.echo");
      for (int j = 0; j < 50 && object != nullptr; ++j) {
        const Parcel request = intParcel(i * 1000 + j);
        Parcel reply;
        if (object->invoke(1, request, &reply) == kOk && firstInt(reply) == i * 1000 + j) {
          ++right;
        }
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(right.load(), 8 * 50);
  EXPECT_EQ(quitHost(), 0);
}

// Runs body in a child process as uid (its own gid, no supplementary groups); its exit status is
// what body returns, 100 + errno when the uid could not be taken.
pid_t forkAs(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    ::_exit(100 + errno);
  }
  ::_exit(body());
}

// The slowest of five echo calls of a new client of uid to "threads.fast", in microseconds,
// written to fd; the child's exit status is 0 when every call was answered right.
pid_t timeEchoAs(uid_t uid, int fd) {
  return forkAs(uid, [fd] {
    sp<IBinder> fast = lookUp("threads.fast");
    if (fast == nullptr) {
      return 2;
    }
    int64_t slowest = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      Parcel reply;
      if (fast->invoke(kEcho, intParcel(i), &reply) != kOk || firstInt(reply) != i) {
        return 3;
      }
      slowest = std::max(slowest, microsecondsSince(start));
    }
    return ::write(fd, &slowest, sizeof slowest) == sizeof slowest ? 0 : 4;
  });
}

// The slowest echo call of a client of uid, in microseconds; -1 when it failed.
int64_t slowestEchoAs(uid_t uid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t child = timeEchoAs(uid, fds[1]);
  ::close(fds[1]);
  int64_t slowest = -1;
  int status = 0;
  const bool ended = child > 0 && test::waitForChild(child, kWait, &status);
  if (!ended || test::exitStatusOf(status) != 0 ||
      ::read(fds[0], &slowest, sizeof slowest) != sizeof slowest) {
    slowest = -1;
  }
  ::close(fds[0]);
  return slowest;
}

TEST_F(HostThreadsTest, AFloodOfSlowCallsFromOneUidHoldsUpNoOtherUidsCall) {
  if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  constexpr uid_t kFlooder = 2911;
  constexpr uid_t kOther = 2912;
  constexpr int kChannels = 64;
  const int64_t quiet = slowestEchoAs(kOther);
  ASSERT_GT(quiet, 0);
  // The flooder: a channel of its own on each of 64 registry connections, each calling a
  // handler that sleeps 200 ms, again and again, until it is killed. It tells the test once
  // every channel has its first call out.
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t flooder = forkAs(kFlooder, [fd = started[1]] {
    std::atomic<int> ready{0};
    std::vector<std::thread> channels;
    channels.reserve(kChannels);
    for (int i = 0; i < kChannels; ++i) {
      channels.emplace_back([&ready, fd] {
        sp<IBinder> slow = lookUp("threads.slow");
        if (++ready == kChannels && ::write(fd, "x", 1) != 1) {
          ::_exit(5);
        }
        for (;;) {
          Parcel reply;
          if (slow == nullptr || slow->invoke(kSleep, intParcel(200), &reply) != kOk) {
            ::_exit(6);
          }
        }
      });
    }
    for (std::thread& channel : channels) {
      channel.join();
    }
    return 0;
  });
  ::close(started[1]);
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  ::close(started[0]);
  // The flood has every handler thread it may hold by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t flooded = slowestEchoAs(kOther);
  ::kill(flooder, SIGKILL);
  int status = 0;
  test::waitForChild(flooder, kWait, &status);
  std::printf("host threads: uid %u's slowest echo %lld us quiet, %lld us under uid %u's flood\n",
              kOther, static_cast<long long>(quiet), static_cast<long long>(flooded), kFlooder);
  ASSERT_GT(flooded, 0);
  // Within a few milliseconds of quiet on an idle machine; taken first come, the call waited
  // behind the whole flood, over 3 s. The bound leaves room for a loaded machine.
  EXPECT_LT(flooded, quiet + 1000 * 1000);
  EXPECT_EQ(quitHost(), 0);
}

// As another uid, where RLIMIT_NPROC holds (root is not held to it), with room for 8 threads.
class ThreadLimitTest : public test::RegistryFixture {
 protected:
  static constexpr uid_t kUid = 2921;
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    char pattern[] = "/tmp/vantle-thread-limit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string policy = dir_ + "/registry.policy";
    std::ofstream(policy) << "own limited.* " << kUid << "\n";
    startRegistry(true, {"--policy", policy});
  }
  void TearDown() override {
    daemons_.stopAll();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  std::string dir_;
};

TEST_F(ThreadLimitTest, ThreadsThatCannotAllBeMadeFailTheStartAndLeaveNoneRunning) {
  // The library: a status, and none of the threads it made is left.
  const pid_t child = forkAs(kUid, [] {
    const rlimit eight{8, 8};
    if (::setrlimit(RLIMIT_NPROC, &eight) != 0) {
      return 2;
    }
    sp<ServiceManager> sm = defaultServiceManager();
    if (sm == nullptr) {
      return 3;
    }
    ObjectHost host(sm);
    const auto tasks = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                           std::filesystem::directory_iterator());
    };
    const auto before = tasks();
    if (host.setThreads(32) != -EAGAIN) {
      return 4;
    }
    if (tasks() != before) {
      return 5;
    }
    // With room for them, the threads come.
    return host.setThreads(4) == kOk ? 0 : 6;
  });
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_TRUE(test::waitForChild(child, kWait, &status));
  EXPECT_EQ(test::exitStatusOf(status), 0);

  // service-host says so and exits 1, without serving.
  const test::ProgramResult run = test::runProgram(
      test::kSetprivPath,
      test::asUid(kUid, "/usr/bin/prlimit",
                  {"--nproc=8", test::programPathFor(test::programPath("service-host"), kUid),
                   "--threads", "32", "limited.echo"}));
  EXPECT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_EQ(run.err, "service-host: cannot start 32 threads: Resource temporarily unavailable\n");
}

}  // namespace
}  // namespace vantle
