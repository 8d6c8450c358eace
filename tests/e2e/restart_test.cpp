// A registry restart under load: registryd killed with SIGKILL and started again, round after
// round, under four service-hosts holding 1,000 names and 32 clients that call the references
// they hold in a loop. Every name must be listed again after each restart, no call on a held
// reference may fail, and every answer must be the echo of its request. How long the names take
// to come back after the new registry accepts is printed and recorded (median and worst), not
// asserted; bench/registry_restart.sh runs 20 rounds for docs/reliability.md.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_fleet.h"
#include "daemons.h"
#include "e2e_constants.h"
#include "paths.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "wire/unique_fd.h"

namespace vantle {
namespace {

using test::ClientCounts;

constexpr int kHosts = 4;
constexpr int kNamesPerHost = 250;
constexpr int kHeldPerClient = 8;
// Hang guard for the names to come back after one restart.
constexpr std::chrono::seconds kBackGuard{10};
enum Count : size_t { kCalls, kFailed, kWrong, kConnected };

std::string nameOf(int host, int index) {
  std::string digits = std::to_string(index);
  digits.insert(0, 3 - digits.size(), '0');
  return "r-" + std::to_string(host) + "-" + digits;
}
std::string descriptorOf(int host) { return "restart.IHost" + std::to_string(host); }

int rounds() {
  const char* value = std::getenv("VANTLE_RESTART_ROUNDS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 3;
}

// The single int32 a reply holds, or a value no request sends.
int64_t onlyInt32(Parcel& reply) {
  int32_t value = 0;
  return reply.dataSize() == 4 && reply.readInt32(&value) == kOk ? value : INT64_MIN;
}

bool echoes(IBinder& object, int32_t value) {
  Parcel request;
  EXPECT_EQ(request.writeInt32(value), kOk);
  Parcel reply;
  return object.invoke(kEchoCode, request, &reply) == kOk && onlyInt32(reply) == value;
}

// The write end of a pipe on which each client says, once it holds its references (or gave
// up), that the registry may be killed: a lookup that a kill catches is not a held call.
int heldFd = -1;

void tellHeld() {
  const char byte = 1;
  const ssize_t written = ::write(heldFd, &byte, 1);
  static_cast<void>(written);  // the test's wait is bounded: a lost byte only times it out
}

// Waits until every client has said so, within the guard.
bool allHold(int readFd, int clients) {
  const Clock::time_point deadline = Clock::now() + kBackGuard;
  int told = 0;
  while (told < clients && Clock::now() < deadline) {
    pollfd ready{readFd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      continue;
    }
    char bytes[64];
    const ssize_t n = ::read(readFd, bytes, sizeof bytes);
    if (n <= 0) {
      return false;
    }
    told += static_cast<int>(n);
  }
  return told == clients;
}

ClientCounts callHeldReferences(int client, int stopFd) {
  ClientCounts counts{};
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    tellHeld();
    return counts;
  }
  counts[kConnected] = 1;
  std::mt19937 random(static_cast<uint32_t>(client) + 1u);
  std::vector<sp<IBinder>> held;
  for (int i = 0; i < kHeldPerClient; ++i) {
    const int host = static_cast<int>(random() % kHosts);
    held.push_back(serviceManager->lookup(
        String16(nameOf(host, static_cast<int>(random() % kNamesPerHost)).c_str())));
    if (held.back() == nullptr) {
      ++counts[kFailed];
      tellHeld();
      return counts;
    }
  }
  tellHeld();
  while (!test::stopAsked(stopFd)) {
    for (const sp<IBinder>& object : held) {
      const int32_t value = static_cast<int32_t>(random());
      Parcel request;
      EXPECT_EQ(request.writeInt32(value), kOk);
      Parcel reply;
      const status_t status = object->invoke(kEchoCode, request, &reply);
      ++counts[kCalls];
      if (status != kOk) {
        ++counts[kFailed];
      } else if (onlyInt32(reply) != value) {
        ++counts[kWrong];
      }
    }
  }
  return counts;
}

std::vector<std::string> allNames() {
  std::vector<std::string> names;
  for (int host = 0; host < kHosts; ++host) {
    for (int index = 0; index < kNamesPerHost; ++index) {
      names.push_back(nameOf(host, index));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool listsAll(const std::vector<std::string>& expected) {
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    return false;
  }
  const Vector<String16> names = serviceManager->listNames();
  if (names.size() != expected.size()) {
    return false;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (names[i] != String16(expected[i].c_str())) {
      return false;
    }
  }
  return true;
}

TEST(RestartTest, HostsRegisterEveryNameAgainWhileHeldReferencesKeepAnswering) {
  Daemons daemons;
  Daemon* registry = daemons.startRegistry(false);
  ASSERT_NE(registry, nullptr);
  const std::string serviceHost = test::programPath("service-host");
  for (int host = 0; host < kHosts; ++host) {
    std::vector<std::string> args = {"--background", "--descriptor", descriptorOf(host)};
    for (int index = 0; index < kNamesPerHost; ++index) {
      args.push_back(nameOf(host, index));
    }
    Daemon* daemon = daemons.startBackground(serviceHost, args);
    ASSERT_EQ(daemon->launchStatus, 0) << Daemons::log(*daemon);
  }
  const std::vector<std::string> expected = allNames();
  ASSERT_TRUE(listsAll(expected));

  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  const UniqueFd heldRead(held[0]);
  const UniqueFd heldWrite(held[1]);
  heldFd = heldWrite.get();
  test::ClientFleet fleet;
  ASSERT_TRUE(fleet.start(kClients, callHeldReferences));
  ASSERT_TRUE(allHold(heldRead.get(), kClients));
  std::vector<double> backMs;
  for (int round = 0; round < rounds(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // calls in a steady state too
    Daemons::signal(registry, SIGKILL);
    ASSERT_TRUE(Daemons::waitForExit(registry));
    // startRegistry returns once the new registry accepts.
    registry = daemons.startRegistry(false);
    ASSERT_NE(registry, nullptr);
    const Clock::time_point accepting = Clock::now();
    while (!listsAll(expected)) {
      ASSERT_LT(Clock::now() - accepting, kBackGuard) << "round " << round;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    backMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - accepting).count());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ClientCounts total{};
  EXPECT_TRUE(fleet.finish(&total));

  // Every name reaches its own host's object.
  sp<ServiceManager> serviceManager = defaultServiceManager();
  ASSERT_NE(serviceManager, nullptr);
  for (int host = 0; host < kHosts; ++host) {
    for (int index = 0; index < kNamesPerHost; ++index) {
      sp<IBinder> object = serviceManager->lookup(String16(nameOf(host, index).c_str()));
      ASSERT_NE(object, nullptr) << nameOf(host, index);
      Parcel reply;
      ASSERT_EQ(object->invoke(kDescriptorQueryCode, Parcel(), &reply), kOk);
      EXPECT_EQ(reply.readString16(), String16(descriptorOf(host).c_str())) << nameOf(host, index);
      EXPECT_TRUE(echoes(*object, index));
    }
  }

  EXPECT_EQ(total[kConnected], uint64_t{kClients});
  EXPECT_GT(total[kCalls], 0u);
  EXPECT_EQ(total[kFailed], 0u);
  EXPECT_EQ(total[kWrong], 0u);
  std::sort(backMs.begin(), backMs.end());
  const double median = backMs[backMs.size() / 2];
  const double worst = backMs.back();
  std::cout << "restart: rounds=" << backMs.size() << " names_back_ms median=" << median
            << " worst=" << worst << " held_calls=" << total[kCalls] << " failed=" << total[kFailed]
            << " wrong=" << total[kWrong] << "\n";
  testing::Test::RecordProperty("names_back_median_ms", std::to_string(median));
  testing::Test::RecordProperty("names_back_worst_ms", std::to_string(worst));
  testing::Test::RecordProperty("held_calls", std::to_string(total[kCalls]));
}

}  // namespace
}  // namespace vantle
