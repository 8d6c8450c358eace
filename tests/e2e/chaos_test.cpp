// Chaos: for a bounded time (VANTLE_CHAOS_SECONDS, default 20) the test kills the registry
// (SIGKILL or SIGTERM) or one of four hosts (SIGKILL) at random and starts it again, while 32
// clients list, look up and call, and call the references they hold. Every answer must be right
// or a clean error: a listing holds only names of the hosts, a descriptor is that of the name's
// host, an echo is its request, and a failure is a missing name, no registry, or a dead object.
// Once the run ends and every host and a registry run, every name must be listed again. The
// figures are printed and recorded; docs/reliability.md has them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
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

namespace vantle {
namespace {

using test::ClientCounts;

constexpr int kHosts = 4;
constexpr int kNamesPerHost = 25;
constexpr size_t kMaxHeld = 4;
enum Count : size_t { kOps, kWrong, kCleanErrors, kLists, kCalls };

std::string nameOf(int host, int index) {
  return "c-" + std::to_string(host) + "-" + (index < 10 ? "0" : "") + std::to_string(index);
}
std::string descriptorText(int host) { return "chaos.IHost" + std::to_string(host); }
String16 descriptorOf(int host) { return String16(descriptorText(host).c_str()); }

std::chrono::seconds runTime() {
  const char* value = std::getenv("VANTLE_CHAOS_SECONDS");
  return std::chrono::seconds(value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 20);
}

// Each name and the host that serves it.
const std::map<std::u16string, int>& hostOfName() {
  static const std::map<std::u16string, int> names = [] {
    std::map<std::u16string, int> all;
    for (int host = 0; host < kHosts; ++host) {
      for (int index = 0; index < kNamesPerHost; ++index) {
        all.emplace(String16(nameOf(host, index).c_str()).view(), host);
      }
    }
    return all;
  }();
  return names;
}

// A listing is right when it holds names of the hosts only, sorted, each once (a registry that
// was lost gives an empty one, which is right too).
bool rightListing(const Vector<String16>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (hostOfName().count(std::u16string(names[i].view())) == 0 ||
        (i > 0 && !(names[i - 1] < names[i]))) {
      return false;
    }
  }
  return true;
}

// One call's outcome: true when right or a clean error (counted), false when wrong.
bool echoRight(IBinder& object, std::mt19937& random, ClientCounts* counts) {
  Parcel request;
  EXPECT_EQ(request.writeInt32(static_cast<int32_t>(random())), kOk);
  EXPECT_EQ(request.writeString16(String16(std::string(random() % 16, 'x').c_str())), kOk);
  Parcel reply;
  const status_t status = object.invoke(kEchoCode, request, &reply);
  ++(*counts)[kCalls];
  if (status == kDeadObject) {
    ++(*counts)[kCleanErrors];
    return true;
  }
  return status == kOk && reply.dataSize() == request.dataSize() &&
         std::equal(request.data(), request.data() + request.dataSize(), reply.data());
}

struct Held {
  sp<IBinder> object;
  int host;
};

// Looks a random name up, checks its descriptor and echo; keeps the reference now and then.
bool lookUpAndCall(ServiceManager& serviceManager, std::mt19937& random, std::vector<Held>* held,
                   ClientCounts* counts, bool* lost) {
  const int host = static_cast<int>(random() % kHosts);
  const sp<IBinder> object = serviceManager.lookup(
      String16(nameOf(host, static_cast<int>(random() % kNamesPerHost)).c_str()));
  if (object == nullptr) {
    ++(*counts)[kCleanErrors];
    *lost = true;  // perhaps the registry went: the next operation connects again
    return true;
  }
  Parcel reply;
  const status_t status = object->invoke(kDescriptorQueryCode, Parcel(), &reply);
  if (status == kDeadObject) {
    ++(*counts)[kCleanErrors];
    return true;
  }
  if (status != kOk || reply.readString16() != descriptorOf(host)) {
    return false;
  }
  if (held->size() < kMaxHeld) {
    held->push_back({object, host});
  }
  return echoRight(*object, random, counts);
}

// Calls the held references; a dead one is dropped.
bool callHeld(std::mt19937& random, std::vector<Held>* held, ClientCounts* counts) {
  for (auto it = held->begin(); it != held->end();) {
    const uint64_t cleanBefore = (*counts)[kCleanErrors];
    if (!echoRight(*it->object, random, counts)) {
      return false;
    }
    it = (*counts)[kCleanErrors] != cleanBefore ? held->erase(it) : std::next(it);
  }
  return true;
}

ClientCounts runClient(int client, int stopFd) {
  ClientCounts counts{};
  std::mt19937 random(static_cast<uint32_t>(client) * 7919u + 3u);
  sp<ServiceManager> serviceManager;
  std::vector<Held> held;
  while (!test::stopAsked(stopFd)) {
    ++counts[kOps];
    if (serviceManager == nullptr) {
      serviceManager = defaultServiceManager();
      if (serviceManager == nullptr) {
        ++counts[kCleanErrors];
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
    }
    bool lost = false;
    bool right = true;
    switch (random() % 4) {
      case 0: {
        const Vector<String16> names = serviceManager->listNames();
        ++counts[kLists];
        right = rightListing(names);
        lost = names.isEmpty();
        break;
      }
      case 1:
        right = callHeld(random, &held, &counts);
        break;
      default:
        right = lookUpAndCall(*serviceManager, random, &held, &counts, &lost);
        break;
    }
    if (!right) {
      ++counts[kWrong];
    }
    if (lost) {
      serviceManager.clear();
    }
  }
  return counts;
}

// The service-host of one host, started again until it has registered (a registry that has not
// yet seen its predecessor's connection close may still hold the names for a moment).
Daemon* startHost(Daemons& daemons, int host) {
  // Half the hosts run their handlers on threads of their own, so both ways are under chaos.
  std::vector<std::string> args = {"--background", "--descriptor", descriptorText(host),
                                   "--threads", host % 2 == 0 ? "1" : "4"};
  for (int index = 0; index < kNamesPerHost; ++index) {
    args.push_back(nameOf(host, index));
  }
  for (int attempt = 0; attempt < 400; ++attempt) {
    Daemon* daemon = daemons.startBackground(test::programPath("service-host"), args);
    if (daemon->launchStatus == 0) {
      return daemon;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

bool listsAll() {
  sp<ServiceManager> serviceManager = defaultServiceManager();
  return serviceManager != nullptr && serviceManager->listNames().size() == hostOfName().size() &&
         rightListing(serviceManager->listNames());
}

TEST(ChaosTest, EveryAnswerIsRightOrACleanErrorAndNoNameStaysLost) {
  Daemons daemons;
  Daemon* registry = daemons.startRegistry(false);
  ASSERT_NE(registry, nullptr);
  std::vector<Daemon*> hosts;
  for (int host = 0; host < kHosts; ++host) {
    hosts.push_back(startHost(daemons, host));
    ASSERT_NE(hosts.back(), nullptr);
  }
  test::ClientFleet fleet;
  ASSERT_TRUE(fleet.start(kClients, runClient));

  std::mt19937 random(20261218u);
  int registryKills = 0;
  int hostKills = 0;
  const Clock::time_point end = Clock::now() + runTime();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
    const std::chrono::milliseconds away(random() % 50);
    if (random() % 2 == 0) {
      Daemons::signal(registry, random() % 2 == 0 ? SIGKILL : SIGTERM);
      ASSERT_TRUE(Daemons::waitForExit(registry));
      std::this_thread::sleep_for(away);
      registry = daemons.startRegistry(false);
      ASSERT_NE(registry, nullptr);
      ++registryKills;
    } else {
      const size_t host = random() % kHosts;
      Daemons::signal(hosts[host], SIGKILL);
      ASSERT_TRUE(Daemons::waitForExit(hosts[host]));
      std::this_thread::sleep_for(away);
      hosts[host] = startHost(daemons, static_cast<int>(host));
      ASSERT_NE(hosts[host], nullptr);
      ++hostKills;
    }
  }
  const Clock::time_point lastFault = Clock::now();
  bool back = false;
  while (!(back = listsAll()) && Clock::now() - lastFault < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double backMs = std::chrono::duration<double, std::milli>(Clock::now() - lastFault).count();
  ClientCounts total{};
  EXPECT_TRUE(fleet.finish(&total));
  EXPECT_TRUE(back) << "names still missing 10 s after the last fault";
  for (Daemon* host : hosts) {
    EXPECT_TRUE(host->running());
  }
  EXPECT_EQ(total[kWrong], 0u);
  EXPECT_GT(total[kCalls], 0u);
  EXPECT_GT(registryKills + hostKills, 0);
  std::cout << "chaos: seconds=" << runTime().count() << " registry_kills=" << registryKills
            << " host_kills=" << hostKills << " ops=" << total[kOps] << " lists=" << total[kLists]
            << " calls=" << total[kCalls] << " clean_errors=" << total[kCleanErrors]
            << " wrong=" << total[kWrong] << " all_back_ms=" << backMs << "\n";
  testing::Test::RecordProperty("ops", std::to_string(total[kOps]));
  testing::Test::RecordProperty("wrong", std::to_string(total[kWrong]));
}

}  // namespace
}  // namespace vantle
