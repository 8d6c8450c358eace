// monitor_bench: what a monitor tap costs the calls of a host's other callers. Needs a running
// registry and a service-host echo object under NAME, run as root or as the host's own user.
//
//   monitor_bench [--rounds R] [--count K] [--pid HOSTPID] NAME
//
// Each round: K echo calls of 16 B with no monitor ("none"); K calls with a monitor attached on
// a service manager of its own whose thread reads every batch ("reading"); K calls with a
// monitor attached that never reads ("idle"); the three take turns at going first. The monitors
// go (their channels close) at the end of their case. Output: the median over the rounds of the
// mean microseconds per call in each case, and the median of each round's ratio to its "none";
// with --pid, the host's resident memory (VmRSS) before the first round and after the last idle
// case.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "host/call_tap.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle::bench {
namespace {

constexpr uint32_t kEchoCode = 1;

long residentKb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

Parcel monitorRequest() {
  Parcel request;
  if (request.writeInt32(0) != kOk) std::abort();
  return request;
}

// A monitor of name on a service manager of its own: attached, and read by a thread when asked.
struct Monitor {
  sp<ServiceManager> manager;
  sp<IBinder> object;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> batches{0};
  std::thread reader;

  bool attach(const String16& name) {
    manager = defaultServiceManager();
    if (manager == nullptr) return false;
    object = manager->lookup(name);
    Parcel reply;
    return object != nullptr && object->invoke(kMonitorQueryCode, monitorRequest(), &reply) == kOk;
  }
  void read() {
    reader = std::thread([this] {
      const Parcel request = monitorRequest();
      while (!stop.load()) {
        Parcel reply;
        if (object->invoke(kMonitorQueryCode, request, &reply) != kOk) return;
        wire::TapBatch batch;
        if (wire::decodeTapBatch(wire::Bytes(reply.data(), reply.dataSize()), &batch)) {
          records += batch.records.size();
          batches += batch.records.empty() ? 0 : 1;
        }
      }
    });
  }
  ~Monitor() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
};

double callMany(IBinder& object, int count) {
  Parcel request;
  for (int i = 0; i < 4; ++i) {
    if (request.writeInt32(i) != kOk) std::abort();
  }
  Parcel reply;
  const double start = nowMicros();
  for (int i = 0; i < count; ++i) {
    if (object.invoke(kEchoCode, request, &reply) != kOk) return -1;
  }
  return (nowMicros() - start) / count;
}

int run(int argc, char** argv) {
  int rounds = 9;
  int count = 20000;
  std::string pid;
  const char* name = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--pid") == 0 && i + 1 < argc) {
      pid = argv[++i];
    } else {
      name = argv[i];
    }
  }
  if (name == nullptr || rounds < 1 || count < 1) {
    std::fprintf(stderr, "usage: monitor_bench [--rounds R] [--count K] [--pid HOSTPID] NAME\n");
    return 2;
  }
  const String16 target(name);
  const sp<ServiceManager> manager = defaultServiceManager();
  const sp<IBinder> object = manager != nullptr ? manager->lookup(target) : nullptr;
  if (object == nullptr) {
    std::fprintf(stderr, "monitor_bench: cannot look %s up\n", name);
    return 1;
  }
  const long before = pid.empty() ? -1 : residentKb(pid);
  std::vector<double> none, reading, idle;
  uint64_t seen = 0;
  uint64_t batches = 0;
  long after = -1;
  const auto noMonitor = [&] { none.push_back(callMany(*object, count)); };
  const auto readingMonitor = [&] {
    Monitor monitor;
    if (!monitor.attach(target)) std::abort();
    monitor.read();
    reading.push_back(callMany(*object, count));
    // One more call ends the reader's held query; the reader stops after it.
    monitor.stop = true;
    static_cast<void>(callMany(*object, 1));
    monitor.reader.join();
    seen += monitor.records;
    batches += monitor.batches;
  };
  const auto idleMonitor = [&] {
    Monitor monitor;
    if (!monitor.attach(target)) std::abort();
    idle.push_back(callMany(*object, count));
    if (!pid.empty()) after = residentKb(pid);
  };
  // The cases take turns at going first, so that no case gains from its place in the round.
  const std::function<void()> cases[] = {noMonitor, readingMonitor, idleMonitor};
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      cases[(round + i) % 3]();
    }
  }
  for (const std::vector<double>* values : {&none, &reading, &idle}) {
    for (const double value : *values) {
      if (value < 0) {
        std::fprintf(stderr, "monitor_bench: a call failed\n");
        return 1;
      }
    }
  }
  // Each case against the calls without a monitor of its own round, which ran next to it.
  const auto ratio = [&](const std::vector<double>& values) {
    std::vector<double> ratios;
    for (size_t i = 0; i < values.size(); ++i) ratios.push_back(values[i] / none[i]);
    return median(ratios);
  };
  const double base = median(none);
  std::printf("none     %8.2f us/call\n", base);
  std::printf("reading  %8.2f us/call  %.3f  (records read: %llu of %llu calls, in %llu batches)\n",
              median(reading), ratio(reading), static_cast<unsigned long long>(seen),
              static_cast<unsigned long long>(rounds) * static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(batches));
  std::printf("idle     %8.2f us/call  %.3f\n", median(idle), ratio(idle));
  if (!pid.empty()) {
    std::printf("host VmRSS %ld kB before, %ld kB with an idle monitor after %d calls\n", before,
                after, count);
  }
  return 0;
}

}  // namespace
}  // namespace vantle::bench

int main(int argc, char** argv) { return vantle::bench::run(argc, argv); }
