// watch_bench: how soon a change reaches a watcher, and how soon the waiting lookup returns.
// Needs a running registry whose policy lets the user running it own "bench.watch.*" (root
// always may). Over R rounds, one connection of this process registers and then removes a
// name with add and remove requests, while
//   event    a watching connection (client/registry_watch.h) waits for the registration's
//            event: from just before the add is sent to the event read
//   wait     ServiceManager::lookupWhenRegistered, waiting on a thread of its own since before the
//            add, returns the object: from just before the add is sent to its return
//
//   watch_bench [--rounds R]
//
// Output: a line per case with its median, 99th percentile and largest time in ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "client/deadline.h"
#include "client/registry_client.h"
#include "client/registry_connection.h"
#include "client/registry_watch.h"
#include "vantle/service_manager.h"
#include "wire/message_payloads.h"

namespace vantle::bench {
namespace {

// One add or remove on the changer's connection: its status.
status_t change(RegistryClient* client, wire::Kind kind, const String16& name) {
  const Parcel payload = wire::encodeName(name);
  Deadline deadline(kDefaultTimeout);
  RegistryMessage reply;
  const status_t status =
      client->request(kind, kind == wire::Kind::kAdd ? 1 : 0, payload.data(), payload.dataSize(),
                      wire::Kind::kStatusReply, &reply, &deadline);
  return status != kOk ? status : wire::statusOf(reply.header);
}

void report(const char* what, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const size_t p99 = std::min(micros.size() - 1, micros.size() * 99 / 100);
  std::printf("%-6s median %.3f ms  p99 %.3f ms  max %.3f ms  (%zu rounds)\n", what,
              median(micros) / 1000.0, micros[p99] / 1000.0, micros.back() / 1000.0, micros.size());
}

int run(int rounds) {
  UniqueFd socket;
  if (connectToTrustedRegistry(&socket) != kOk) {
    std::fprintf(stderr, "watch_bench: no registry\n");
    return 1;
  }
  RegistryClient changer(std::move(socket));
  std::unique_ptr<RegistryWatch> watch;
  if (RegistryWatch::start(String16("bench.watch.*"), kDefaultTimeout, &watch) != kOk) {
    std::fprintf(stderr, "watch_bench: the registry takes no watch\n");
    return 1;
  }
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    std::fprintf(stderr, "watch_bench: no service manager\n");
    return 1;
  }
  std::vector<double> events;
  std::vector<double> waits;
  for (int round = 0; round < rounds; ++round) {
    const String16 name(("bench.watch." + std::to_string(round)).c_str());
    // The event.
    double start = nowMicros();
    if (change(&changer, wire::Kind::kAdd, name) != kOk) {
      std::fprintf(stderr, "watch_bench: cannot register bench.watch.*\n");
      return 1;
    }
    wire::WatchEventPayload event;
    if (watch->next(&event, kDefaultTimeout) != kOk ||
        event.kind != wire::WatchEventKind::kRegistered) {
      std::fprintf(stderr, "watch_bench: no event\n");
      return 1;
    }
    events.push_back(nowMicros() - start);
    static_cast<void>(change(&changer, wire::Kind::kRemove, name));
    if (watch->next(&event, kDefaultTimeout) != kOk) {
      return 1;
    }

    // The waiting lookup, waiting before the add.
    const String16 waited((std::string("bench.watch.wait.") + std::to_string(round)).c_str());
    double returned = 0;
    status_t found = kTimedOut;
    std::thread waiter([&] {
      sp<IBinder> object;
      found = manager->lookupWhenRegistered(waited, Timeout{5000}, &object);
      returned = nowMicros();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    start = nowMicros();
    static_cast<void>(change(&changer, wire::Kind::kAdd, waited));
    waiter.join();
    if (found != kOk) {
      std::fprintf(stderr, "watch_bench: lookupWhenRegistered: status %d\n", found);
      return 1;
    }
    waits.push_back(returned - start);
    static_cast<void>(change(&changer, wire::Kind::kRemove, waited));
    while (watch->next(&event, Timeout{0}) == kOk) {
    }
  }
  report("event", events);
  report("wait", waits);
  return 0;
}

}  // namespace
}  // namespace vantle::bench

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: watch_bench [--rounds R]\n");
      return 2;
    }
  }
  return vantle::bench::run(std::max(rounds, 1));
}
