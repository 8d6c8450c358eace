// transport_bench: what a call and a lookup cost through the platform, next to the raw round
// trip that bounds them, measured interleaved in one run so that their ratios hold even on a
// busy machine. Needs a running registry and a service-host echo object under NAME.
//
//   transport_bench [--rounds R] [--count K] NAME
//
// Cases, each run K times in a row per round, in every one of R rounds:
//   raw_16 / raw_4k      SOCK_SEQPACKET ping-pong of 16 B / 4 KiB between two processes
//   raw_stream_16        the same at 16 B over SOCK_STREAM, the platform's socket type
//   raw_loop_16          raw_stream_16 with a peer that waits in epoll_wait before each read, as
//                        a host does: the floor of a call to an event-loop host
//   raw_fd_16            raw_16 with a new socket attached to every answer; raw_fd_16 - raw_16
//                        is what a host's first contact adds to a round trip
//   alt_16               one client taking turns between two peer processes, 16 B, SOCK_SEQPACKET:
//                        the limit of a lookup and descriptor query to two different processes
//   alt_stream_16        alt_16 over SOCK_STREAM
//   alt_loop_16          alt_stream_16 with peers that wait in epoll_wait before each read, as
//                        the daemons do: the floor of an event-loop daemon over stream sockets
//   invoke_empty         invoke with an empty request (the reply is empty too)
//   invoke_16 / _4k      invoke with a 16 B / 4 KiB request, echoed back
//   lookup               lookup of NAME and release of the reference, with the client already
//                        holding a reference to an object of that host
//   list_step            what one line of `vantle list` costs: a lookup, then the descriptor
//                        query on the object it gave; compared with two alt_16
//   list_step_loop       list_step again, compared with two alt_loop_16
// Output: one line per case with the median over the rounds of the mean microseconds per
// operation, and the ratio to its raw counterpart; with --csv, CSV rows instead. A last line,
// fd_extra, is the median over the rounds of raw_fd_16 - raw_16.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "raw_round_trip.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle::bench {
namespace {

constexpr size_t kSmall = 16;
constexpr size_t kLarge = 4096;
constexpr uint32_t kEchoCode = 1;

struct Case {
  const char* label;
  const char* baseline;                  // the raw case it is compared with; null for the raw cases
  int baselineTimes;                     // how many of the baseline it should cost at most
  std::function<double(int count)> run;  // mean microseconds per operation, < 0 on failure
  std::vector<double> means;
};

Parcel requestOfSize(size_t size) {
  Parcel request;
  for (size_t i = 0; i < size / 4; ++i) {
    // A request of the wrong size would measure another case.
    if (request.writeInt32(static_cast<int32_t>(i)) != kOk) std::abort();
  }
  return request;
}

double invokeMany(IBinder& object, const Parcel& request, int count) {
  Parcel reply;
  const double start = nowMicros();
  for (int i = 0; i < count; ++i) {
    if (object.invoke(kEchoCode, request, &reply) != kOk) return -1;
    if (reply.dataSize() != request.dataSize()) return -1;
  }
  return (nowMicros() - start) / count;
}

double lookupMany(ServiceManager& serviceManager, const String16& name, int count) {
  const double start = nowMicros();
  for (int i = 0; i < count; ++i) {
    if (serviceManager.lookup(name) == nullptr) return -1;
  }
  return (nowMicros() - start) / count;
}

double listSteps(ServiceManager& serviceManager, const String16& name, int count) {
  const Parcel empty;
  Parcel reply;
  const double start = nowMicros();
  for (int i = 0; i < count; ++i) {
    const sp<IBinder> object = serviceManager.lookup(name);
    if (object == nullptr || object->invoke(kDescriptorQueryCode, empty, &reply) != kOk) return -1;
  }
  return (nowMicros() - start) / count;
}

int usage() {
  std::fputs("usage: transport_bench [--rounds R] [--count K] [--csv] NAME\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  int count = 500;
  bool csv = false;
  int index = 1;
  while (index < argc && argv[index][0] == '-') {
    if (std::strcmp(argv[index], "--csv") == 0) {
      csv = true;
      ++index;
      continue;
    }
    if (index + 1 >= argc) return usage();
    const int value = std::atoi(argv[index + 1]);
    if (std::strcmp(argv[index], "--rounds") == 0 && value >= 1 && value <= 1000) {
      rounds = value;
    } else if (std::strcmp(argv[index], "--count") == 0 && value >= 1 && value <= 1000000) {
      count = value;
    } else {
      return usage();
    }
    index += 2;
  }
  if (index + 1 != argc) return usage();
  const String16 name(argv[index]);

  const sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    std::fputs("transport_bench: no registry\n", stderr);
    return 1;
  }
  // Held for the whole run: the calls go through it, and the lookups find the client already
  // connected to its host.
  const sp<IBinder> object = serviceManager->lookup(name);
  if (object == nullptr) {
    std::fprintf(stderr, "transport_bench: %s is not registered\n", argv[index]);
    return 1;
  }
  RawPeer raw(kLarge);
  RawPeer other(kSmall);
  RawPeer stream(kSmall, RawKind::kStream);
  RawPeer otherStream(kSmall, RawKind::kStream);
  RawPeer loop(kSmall, RawKind::kStreamLoop);
  RawPeer otherLoop(kSmall, RawKind::kStreamLoop);
  const Parcel empty;
  const Parcel small = requestOfSize(kSmall);
  const Parcel large = requestOfSize(kLarge);
  std::vector<Case> cases = {
      {"raw_16", nullptr, 1, [&](int n) { return raw.roundTrips(kSmall, n, false); }, {}},
      {"raw_4k", nullptr, 1, [&](int n) { return raw.roundTrips(kLarge, n, false); }, {}},
      {"raw_stream_16", nullptr, 1, [&](int n) { return stream.roundTrips(kSmall, n, false); }, {}},
      {"raw_loop_16", nullptr, 1, [&](int n) { return loop.roundTrips(kSmall, n, false); }, {}},
      {"raw_fd_16", nullptr, 1, [&](int n) { return raw.roundTrips(kSmall, n, true); }, {}},
      {"alt_16",
       nullptr,
       1,
       [&](int n) { return alternatingRoundTrips(raw, other, kSmall, n); },
       {}},
      {"alt_stream_16",
       nullptr,
       1,
       [&](int n) { return alternatingRoundTrips(stream, otherStream, kSmall, n); },
       {}},
      {"alt_loop_16",
       nullptr,
       1,
       [&](int n) { return alternatingRoundTrips(loop, otherLoop, kSmall, n); },
       {}},
      {"invoke_empty", "raw_16", 1, [&](int n) { return invokeMany(*object, empty, n); }, {}},
      {"invoke_16", "raw_16", 1, [&](int n) { return invokeMany(*object, small, n); }, {}},
      {"invoke_4k", "raw_4k", 1, [&](int n) { return invokeMany(*object, large, n); }, {}},
      {"lookup", "raw_16", 1, [&](int n) { return lookupMany(*serviceManager, name, n); }, {}},
      {"list_step", "alt_16", 2, [&](int n) { return listSteps(*serviceManager, name, n); }, {}},
      {"list_step_loop",
       "alt_loop_16",
       2,
       [&](int n) { return listSteps(*serviceManager, name, n); },
       {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      Case& item = cases[(k + static_cast<size_t>(round)) % cases.size()];
      const double mean = item.run(count);
      if (mean < 0) {
        std::fprintf(stderr, "transport_bench: %s failed\n", item.label);
        return 1;
      }
      item.means.push_back(mean);
    }
  }
  auto casesOf = [&](const char* label) -> const Case& {
    for (const Case& item : cases) {
      if (std::strcmp(item.label, label) == 0) return item;
    }
    return cases.front();
  };
  if (csv) std::puts("case,median_us,baseline,ratio");
  for (const Case& item : cases) {
    const double value = median(item.means);
    const double base = item.baseline != nullptr
                            ? median(casesOf(item.baseline).means) * item.baselineTimes
                            : value;
    if (csv) {
      std::printf("%s,%.2f,%s,%.3f\n", item.label, value,
                  item.baseline != nullptr ? item.baseline : "", value / base);
    } else {
      std::printf("%-14s %9.2f us", item.label, value);
      if (item.baseline != nullptr) {
        std::printf("   %.2f x %d %s", value / base, item.baselineTimes, item.baseline);
      }
      std::printf("\n");
    }
  }
  // Paired within each round, so that a slow spell does not land on one side only.
  const std::vector<double>& withFd = casesOf("raw_fd_16").means;
  const std::vector<double>& plain = casesOf("raw_16").means;
  std::vector<double> extra;
  for (size_t i = 0; i < withFd.size() && i < plain.size(); ++i) {
    extra.push_back(withFd[i] - plain[i]);
  }
  if (csv) {
    std::printf("fd_extra,%.2f,,\n", median(extra));
  } else {
    std::printf("%-14s %9.2f us\n", "fd_extra", median(extra));
  }
  return 0;
}

}  // namespace vantle::bench

int main(int argc, char** argv) { return vantle::bench::main(argc, argv); }
