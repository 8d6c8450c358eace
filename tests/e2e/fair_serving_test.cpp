// A host shares its time between its channels and its caller uids: uid 1001 looks root's
// `power` up on 32 registry connections and writes descriptor queries back to back on every
// channel while another process of it reads the replies; meanwhile uid 1002's calls to the same
// host are answered within one round of the flood, and its listing of the host's names costs
// about what it costs on a quiet host. The figures are printed; the bounds are generous.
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

}  // namespace
}  // namespace vantle
