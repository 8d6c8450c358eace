// A host shares its time between its channels and its caller uids: uid 1001 looks root's
// `power` up on 32 registry connections and writes descriptor queries back to back on every
// channel while another process of it reads the replies; meanwhile uid 1002's calls to the same
// host are answered within one round of the flood, and its listing of the host's names costs
// about what it costs on a quiet host. And the registry shares its time between accounts: uid
// 1001 keeps 16 new-channel lookups in flight on each of 256 registry connections while uid
// 1002's `vantle call`, `check` and `list` answer about as fast as on a quiet registry. The
// figures are printed; the bounds are generous.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "daemons.h"
#include "message_bytes.h"
#include "paths.h"
#include "poll_until.h"
#include "proc_info.h"
#include "raw_peer.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "wire/unique_fd.h"

namespace vantle {
namespace {

using Clock = std::chrono::steady_clock;
using test::Daemons;

constexpr uid_t kFlooder = 1001;
constexpr uid_t kVictim = 1002;
constexpr int kFloodChannels = 32;
constexpr size_t kQueriesPerBurst = 8192;
constexpr std::chrono::milliseconds kWait{10000};
const char* const kNames[] = {"power",   "display", "location", "audio.policy",
                              "sensors", "storage", "network",  "input"};

// What the victim measured, in microseconds: its slowest call (lookup, descriptor query and
// call of `power`) and its median listing (every name looked up and asked for its descriptor).
struct Timing {
  int64_t slowestCall = -1;
  int64_t medianList = -1;
  int64_t wrong = -1;
};

int64_t microsecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// One listing as `vantle list` makes it: the names, then a lookup and a descriptor query each.
bool listOnce(ServiceManager& sm) {
  Vector<String16> names;
  if (sm.listNames(&names) != kOk || names.size() != std::size(kNames)) {
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    sp<IBinder> object;
    if (sm.lookup(names[i], &object) != kOk) {
      return false;
    }
    Parcel request;
    Parcel reply;
    String16 descriptor;
    if (object->invoke(kDescriptorQueryCode, request, &reply) != kOk ||
        reply.readString16(&descriptor) != kOk || descriptor != String16("fair.IHost")) {
      return false;
    }
  }
  return true;
}

// Runs as the victim uid in a child, and gives what it measured.
Timing measureAsVictim() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Timing timing;
    // A victim that cannot take its uid measured nothing: that counts as wrong.
    timing.wrong = test::becomeUid(kVictim) ? 0 : 1;
    if (timing.wrong == 0) {
      sp<ServiceManager> sm = defaultServiceManager();
      for (int i = 0; i < 20 && sm != nullptr; ++i) {
        const auto start = Clock::now();
        sp<IBinder> power;
        Parcel request;
        EXPECT_EQ(request.writeInt32(i), kOk);
        Parcel reply;
        Parcel query;
        Parcel descriptor;
        const bool right = sm->lookup(String16("power"), &power) == kOk &&
                           power->invoke(kDescriptorQueryCode, query, &descriptor) == kOk &&
                           power->invoke(1, request, &reply) == kOk &&
                           reply.dataSize() == request.dataSize();
        timing.slowestCall = std::max(timing.slowestCall, microsecondsSince(start));
        timing.wrong += right ? 0 : 1;
      }
      std::vector<int64_t> lists;
      for (int i = 0; i < 15 && sm != nullptr; ++i) {
        const auto start = Clock::now();
        timing.wrong += listOnce(*sm) ? 0 : 1;
        lists.push_back(microsecondsSince(start));
      }
      std::sort(lists.begin(), lists.end());
      timing.medianList = lists.empty() ? -1 : lists[lists.size() / 2];
    }
    const ssize_t written = ::write(fds[1], &timing, sizeof timing);
    ::_exit(written == sizeof timing ? 0 : 1);
  }
  ::close(fds[1]);
  Timing timing;
  const UniqueFd reader(fds[0]);
  EXPECT_EQ(::read(reader.get(), &timing, sizeof timing), static_cast<ssize_t>(sizeof timing));
  int status = 0;
  EXPECT_TRUE(test::waitForChild(pid, kWait * 3, &status));
  return timing;
}

// The flood, as the flooder uid: the channels, then a process that only reads their replies
// and one that only writes queries to them, for as long as it runs.
pid_t startFlood() {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  // A group of its own, so that the test ends the writer and the reader at once.
  ::setpgid(0, 0);
  if (!test::becomeUid(kFlooder)) {
    ::_exit(1);
  }
  std::vector<UniqueFd> channels;
  uint32_t handle = 0;
  for (int i = 0; i < kFloodChannels; ++i) {
    UniqueFd channel = test::lookupConnection(u"power", &handle);
    if (!channel) {
      ::_exit(1);
    }
    channels.push_back(std::move(channel));
  }
  if (::fork() == 0) {
    // The reader: takes whatever comes on every channel.
    std::vector<pollfd> watched;
    watched.reserve(channels.size());
    for (const UniqueFd& channel : channels) {
      watched.push_back({channel.get(), POLLIN, 0});
    }
    std::vector<uint8_t> sink(1 << 16);
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        continue;
      }
      for (const pollfd& each : watched) {
        if ((each.revents & POLLIN) != 0 && ::recv(each.fd, sink.data(), sink.size(), 0) <= 0) {
          ::_exit(0);
        }
      }
    }
  }
  // The writers, one thread per channel: bursts of queries back to back, for good.
  std::vector<uint8_t> burst;
  const std::vector<uint8_t> query = test::messageBytes(
      wire::Kind::kInvoke, handle, {}, test::HeaderFields().withCode(kDescriptorQueryCode));
  for (size_t i = 0; i < kQueriesPerBurst; ++i) {
    burst.insert(burst.end(), query.begin(), query.end());
  }
  std::vector<std::thread> writers;
  writers.reserve(channels.size());
  for (const UniqueFd& channel : channels) {
    writers.emplace_back([fd = channel.get(), &burst] {
      while (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) > 0) {
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  ::_exit(0);
}

TEST(FairServingTest, AFloodFromOneUidHoldsUpAnotherUidsCallsByOneRound) {
  if (::geteuid() != 0 || test::inUserNamespace()) {
    GTEST_SKIP() << "needs real root outside a user namespace, to act as uids " << kFlooder
                 << " and " << kVictim << ": other uids exist only there";
  }
  Daemons daemons;
  ASSERT_NE(daemons.startRegistry(false), nullptr);
  std::vector<std::string> args = {"--descriptor", "fair.IHost"};
  args.insert(args.end(), std::begin(kNames), std::end(kNames));
  test::Daemon* host = daemons.startBackground(test::programPath("service-host"), [&] {
    std::vector<std::string> all = {"--background"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }());
  ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);

  const Timing quiet = measureAsVictim();
  const pid_t flood = startFlood();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Timing flooded = measureAsVictim();
  ::kill(-flood, SIGKILL);
  ::kill(flood, SIGKILL);
  int status = 0;
  test::waitForChild(flood, kWait, &status);
  std::printf(
      "fair serving: slowest call %lld us quiet, %lld us under the flood; median list "
      "%lld us quiet, %lld us under the flood\n",
      static_cast<long long>(quiet.slowestCall), static_cast<long long>(flooded.slowestCall),
      static_cast<long long>(quiet.medianList), static_cast<long long>(flooded.medianList));
  EXPECT_EQ(quiet.wrong, 0);
  EXPECT_EQ(flooded.wrong, 0);
  ASSERT_GT(quiet.medianList, 0);
  // The figures are some 10 times smaller; the bounds leave room for a loaded machine.
  EXPECT_LT(flooded.slowestCall, 500 * 1000);
  EXPECT_LT(flooded.medianList, 4 * quiet.medianList + 100 * 1000);
  EXPECT_TRUE(host->running());
}

// The registry flood, as the flooder uid: 256 registry connections (one user's cap), each with
// 16 lookups of `power` in flight (each asking for a new channel, or plain ones, which after the
// first share one), every reply read (its descriptor closed) and followed by another lookup, for
// as long as it runs.
constexpr int kRegistryFloodConnections = 256;
constexpr int kLookupsInFlight = 16;
pid_t startRegistryFlood(bool newChannels) {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  if (!test::becomeUid(kFlooder)) {
    ::_exit(1);
  }
  const std::vector<uint8_t> lookup =
      test::messageBytes(wire::Kind::kLookup, wire::kRegistryHandle, test::nameItem(u"power"),
                         test::HeaderFields().withFlags(newChannels ? wire::kLookupNewChannel : 0));
  std::vector<uint8_t> burst;
  for (int i = 0; i < kLookupsInFlight; ++i) {
    burst.insert(burst.end(), lookup.begin(), lookup.end());
  }
  std::vector<test::RawPeer> peers(kRegistryFloodConnections);
  std::vector<pollfd> watched;
  for (test::RawPeer& peer : peers) {
    if (!peer.sendBytes(burst)) {
      ::_exit(1);
    }
    watched.push_back({peer.fd(), POLLIN, 0});
  }
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      continue;
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      // Each reply, its descriptor closed with it, makes room for one more lookup.
      if (!peers[i].receive() || !peers[i].sendBytes(lookup)) {
        ::_exit(1);
      }
    }
  }
}

// The victim's commands as the victim uid, each its median over some runs, in microseconds.
struct CommandTimes {
  int64_t call = -1;
  int64_t check = -1;
  int64_t list = -1;
  int failed = 0;
};

int64_t medianRun(const std::vector<std::string>& args, int runs, int* failed) {
  const std::vector<std::string> words = test::asUid(kVictim, test::programPath("vantle"), args);
  std::vector<int64_t> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const test::ProgramResult result = test::runProgram(test::kSetprivPath, words);
    times.push_back(microsecondsSince(start));
    *failed += result.exitStatus == 0 ? 0 : 1;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

CommandTimes timeVictimCommands() {
  CommandTimes times;
  times.call = medianRun({"call", "power", "1", "i32", "7"}, 15, &times.failed);
  times.check = medianRun({"check", "power"}, 15, &times.failed);
  times.list = medianRun({"list"}, 9, &times.failed);
  return times;
}

TEST(FairServingTest, ARegistryFloodFromOneUidHoldsUpAnotherUidsCommandsByLittle) {
  if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Daemons daemons;
  ASSERT_NE(daemons.startRegistry(false), nullptr);
  std::vector<std::string> args = {"--background", "--descriptor", "fair.IHost"};
  args.insert(args.end(), std::begin(kNames), std::end(kNames));
  test::Daemon* host = daemons.startBackground(test::programPath("service-host"), args);
  ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);

  const CommandTimes quiet = timeVictimCommands();
  for (const bool newChannels : {true, false}) {
    SCOPED_TRACE(newChannels ? "new-channel lookups" : "plain lookups");
    const pid_t flood = startRegistryFlood(newChannels);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const CommandTimes flooded = timeVictimCommands();
    const bool floodRan = ::waitpid(flood, nullptr, WNOHANG) == 0;
    ::kill(flood, SIGKILL);
    int status = 0;
    test::waitForChild(flood, kWait, &status);
    std::printf(
        "registry turns (%s): median call %lld us quiet, %lld us under the flood; check %lld, "
        "%lld us; list of %zu names %lld, %lld us\n",
        newChannels ? "new channels" : "plain", static_cast<long long>(quiet.call),
        static_cast<long long>(flooded.call), static_cast<long long>(quiet.check),
        static_cast<long long>(flooded.check), std::size(kNames),
        static_cast<long long>(quiet.list), static_cast<long long>(flooded.list));
    EXPECT_TRUE(floodRan) << "the flood ended early";
    EXPECT_EQ(flooded.failed, 0);
    // Some milliseconds apart on an idle machine; the bounds leave room for a loaded one, and
    // still catch a registry that serves connections in turn rather than accounts (there a
    // call took some 30 times its quiet time, a listing some 100 times).
    EXPECT_LT(flooded.call, quiet.call + 40 * 1000);
    EXPECT_LT(flooded.check, quiet.check + 40 * 1000);
    EXPECT_LT(flooded.list, 3 * quiet.list + 60 * 1000);
  }
  EXPECT_EQ(quiet.failed, 0);
  EXPECT_TRUE(host->running());
}

}  // namespace
}  // namespace vantle
