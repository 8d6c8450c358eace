// Load: many clients doing lookup-and-call cycles against many names at once while a host comes
// and goes, with registryd and service-host as they run in use. Four steady hosts publish 25
// names each, "svc-H-NN", with the descriptor "load.IHostH", so that an answer from the wrong
// host shows in its descriptor; a fifth host publishes "churn-NN" and is started and stopped
// (SIGTERM and SIGKILL in turn) for as long as the clients run. Each client is a process of its
// own with its own registry connection; every cycle looks a name up, checks its descriptor,
// sends a random integer and string and checks the echo, then drops the reference. Now and
// then a client lists the names and checks that every steady one is there.
//
// The test asserts correctness and bounds only: no wrong answer, no steady name ever missing,
// the registry's descriptors within what the clients can hold at once and back to where they
// started afterwards, its memory under a cap. The figures (cycles per second, the registry's
// peak RSS and descriptors) are printed and recorded as test properties; docs/reliability.md
// gives the method and the figures measured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "e2e_constants.h"
#include "paths.h"
#include "poll_until.h"
#include "proc_info.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle {
namespace {

constexpr int kCyclesPerClient = 2000;
constexpr int kSteadyHosts = 4;
constexpr int kNamesPerHost = 25;
// One cycle in this many goes to the churning host's names, one in kListEvery lists.
constexpr int kChurnEvery = 8;
constexpr int kListEvery = 100;
// How long the churning host serves, and how long it stays away, per round.
constexpr std::chrono::milliseconds kChurnUp{30};
constexpr std::chrono::milliseconds kChurnDown{10};
// Hang guard for the whole run of the clients.
constexpr std::chrono::seconds kRunGuard{300};
// Cap on the registry's peak resident memory, well above what it needs here (about 2 MiB) and
// far below what a leak per cycle or per connection would take over 64,000 cycles.
constexpr long kMaxRegistryRssKiB = 8 * 1024;

std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string steadyName(int host, int index) {
  return "svc-" + std::to_string(host) + "-" + twoDigits(index);
}
std::string churnName(int index) { return "churn-" + twoDigits(index); }
std::string steadyDescriptor(int host) { return "load.IHost" + std::to_string(host); }
constexpr char kChurnDescriptor[] = "load.IChurn";

// What one client saw; sent to the test over a pipe in one write.
struct ClientCounts {
  uint64_t cycles = 0;
  uint64_t wrong = 0;        // an answer other than the one the name's object gives
  uint64_t lost = 0;         // a steady name not found by a lookup or missing from a listing
  uint64_t churnMissed = 0;  // a churning name absent, or its host gone during the cycle
  uint64_t lists = 0;
  uint64_t connected = 0;  // 1 once the client had its registry connection
};
static_assert(sizeof(ClientCounts) < PIPE_BUF, "one atomic write per client");

// One lookup-and-call cycle. For a churning name, absence and a host that died during the
// cycle are expected; for a steady name they are faults.
void runCycle(ServiceManager& serviceManager, std::mt19937& random, int client, int cycle,
              ClientCounts* counts) {
  const bool churn = random() % kChurnEvery == 0;
  const int host = static_cast<int>(random() % kSteadyHosts);
  const int index = static_cast<int>(random() % kNamesPerHost);
  const std::string name = churn ? churnName(index) : steadyName(host, index);
  const std::string descriptor = churn ? kChurnDescriptor : steadyDescriptor(host);

  const sp<IBinder> object = serviceManager.lookup(String16(name.c_str()));
  if (object == nullptr) {
    ++(churn ? counts->churnMissed : counts->lost);
    return;
  }
  Parcel reply;
  status_t status = object->invoke(kDescriptorQueryCode, Parcel(), &reply);
  if (churn && status == kDeadObject) {
    ++counts->churnMissed;
    return;
  }
  if (status != kOk || reply.readString16() != String16(descriptor.c_str())) {
    ++counts->wrong;
    return;
  }
  Parcel request;
  EXPECT_EQ(request.writeInt32(static_cast<int32_t>(random())), kOk);
  std::string text = "client " + std::to_string(client) + " cycle " + std::to_string(cycle) + " ";
  text.append(random() % 40, static_cast<char>('a' + random() % 26));
  EXPECT_EQ(request.writeString16(String16(text.c_str())), kOk);
  status = object->invoke(kEchoCode, request, &reply);
  if (churn && status == kDeadObject) {
    ++counts->churnMissed;
    return;
  }
  if (status != kOk || reply.dataSize() != request.dataSize() ||
      !std::equal(request.data(), request.data() + request.dataSize(), reply.data())) {
    ++counts->wrong;
  }
}

// Every steady name must be in a listing, whatever the churning host is doing.
void checkListing(ServiceManager& serviceManager, ClientCounts* counts) {
  const Vector<String16> names = serviceManager.listNames();
  std::set<std::u16string> present;
  for (const String16& name : names) {
    present.emplace(name.view());
  }
  for (int host = 0; host < kSteadyHosts; ++host) {
    for (int index = 0; index < kNamesPerHost; ++index) {
      if (present.count(std::u16string(String16(steadyName(host, index).c_str()).view())) == 0) {
        ++counts->lost;
      }
    }
  }
  ++counts->lists;
}

// The body of a client process: waits for the start, runs its cycles, reports, exits.
[[noreturn]] void clientMain(int client, int startFd, int resultFd) {
  char go;
  while (::read(startFd, &go, 1) < 0 && errno == EINTR) {
  }
  ClientCounts counts;
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager != nullptr) {
    counts.connected = 1;
    std::mt19937 random(static_cast<uint32_t>(client) * 7919u + 1u);
    for (int cycle = 0; cycle < kCyclesPerClient; ++cycle) {
      runCycle(*serviceManager, random, client, cycle, &counts);
      if (cycle % kListEvery == 0) {
        checkListing(*serviceManager, &counts);
      }
      ++counts.cycles;
    }
  }
  serviceManager.clear();
  const ssize_t written = ::write(resultFd, &counts, sizeof counts);
  ::_exit(written == static_cast<ssize_t>(sizeof counts) ? 0 : 1);
}

// Peaks of the registry's descriptors and memory over the samples taken.
struct RegistrySamples {
  pid_t pid = -1;
  int peakFds = 0;
  long peakRssKiB = 0;
  long hwmKiB = 0;
  int count = 0;

  void take() {
    peakFds = std::max(peakFds, test::countOpenFds(pid));
    peakRssKiB = std::max(peakRssKiB, test::statusKiB(pid, "VmRSS"));
    hwmKiB = std::max(hwmKiB, test::statusKiB(pid, "VmHWM"));
    ++count;
  }
};

// threads: the host's handler threads, so that both ways of serving are under the load.
std::vector<std::string> hostArgs(const std::string& descriptor, std::vector<std::string> names,
                                  int threads = 1) {
  std::vector<std::string> args = {"--background", "--descriptor", descriptor, "--threads",
                                   std::to_string(threads)};
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

TEST(LoadTest, ManyClientsGetOnlyRightAnswersWhileAHostComesAndGoes) {
  Daemons daemons;
  // Without --verbose: the daemons as they run in use, not writing a log line per request.
  const std::string registryd = test::programPath("registryd");
  const std::string serviceHost = test::programPath("service-host");
  Daemon* registry = daemons.startBackground(registryd, {"--background"});
  ASSERT_EQ(registry->launchStatus, 0) << Daemons::log(*registry);
  ASSERT_GT(registry->pid, 0);
  std::vector<Daemon*> steadyHosts;
  for (int host = 0; host < kSteadyHosts; ++host) {
    std::vector<std::string> names;
    names.reserve(kNamesPerHost);
    for (int index = 0; index < kNamesPerHost; ++index) {
      names.push_back(steadyName(host, index));
    }
    Daemon* daemon = daemons.startBackground(
        serviceHost, hostArgs(steadyDescriptor(host), names, host % 2 == 0 ? 1 : 4));
    ASSERT_EQ(daemon->launchStatus, 0) << Daemons::log(*daemon);
    steadyHosts.push_back(daemon);
  }
  std::vector<std::string> churnNames;
  churnNames.reserve(kNamesPerHost);
  for (int index = 0; index < kNamesPerHost; ++index) {
    churnNames.push_back(churnName(index));
  }
  const std::vector<std::string> churnArgs = hostArgs(kChurnDescriptor, churnNames, 4);

  // The test's own connection and one reference per steady host, held to the end: once a host
  // has answered on it, it is serving, and what it holds then is what it must hold again once
  // the clients are gone. The same goes for the registry.
  sp<ServiceManager> serviceManager = defaultServiceManager();
  ASSERT_NE(serviceManager, nullptr);
  std::vector<sp<IBinder>> held;
  std::vector<int> hostFds;
  for (int host = 0; host < kSteadyHosts; ++host) {
    held.push_back(serviceManager->lookup(String16(steadyName(host, 0).c_str())));
    ASSERT_NE(held.back(), nullptr);
    Parcel reply;
    ASSERT_EQ(held.back()->invoke(kDescriptorQueryCode, Parcel(), &reply), kOk);
    hostFds.push_back(test::countOpenFds(steadyHosts[static_cast<size_t>(host)]->pid));
  }
  RegistrySamples samples;
  samples.pid = registry->pid;
  const int baselineFds = test::countOpenFds(registry->pid);
  samples.take();

  int startPipe[2];
  int resultPipe[2];
  ASSERT_EQ(::pipe2(startPipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(resultPipe, O_CLOEXEC), 0);
  std::vector<pid_t> clients;
  for (int client = 0; client < kClients; ++client) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(startPipe[1]);
      ::close(resultPipe[0]);
      clientMain(client, startPipe[0], resultPipe[1]);
    }
    if (pid < 0) {
      break;  // the clients started so far still run, and are counted short
    }
    clients.push_back(pid);
  }
  EXPECT_EQ(clients.size(), size_t{kClients});
  ::close(startPipe[0]);
  ::close(resultPipe[1]);

  // Closing the start pipe releases every client at once.
  const Clock::time_point start = Clock::now();
  ::close(startPipe[1]);
  int churnRounds = 0;
  int running = static_cast<int>(clients.size());
  std::vector<int> clientStatus(clients.size(), -1);
  while (running > 0 && Clock::now() - start < kRunGuard) {
    Daemon* churn = daemons.startBackground(serviceHost, churnArgs);
    EXPECT_EQ(churn->launchStatus, 0) << Daemons::log(*churn);
    std::this_thread::sleep_for(kChurnUp);
    samples.take();
    // In turn a clean stop, whose names the host withdraws, and a crash.
    if (churnRounds++ % 2 == 0) {
      Daemons::stop(churn);
    } else {
      Daemons::signal(churn, SIGKILL);
      Daemons::waitForExit(churn);
    }
    std::this_thread::sleep_for(kChurnDown);
    samples.take();
    for (size_t client = 0; client < clients.size(); ++client) {
      if (clientStatus[client] != -1) {
        continue;
      }
      int status = 0;
      if (::waitpid(clients[client], &status, WNOHANG) == clients[client]) {
        clientStatus[client] = status;
        --running;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (size_t client = 0; client < clients.size(); ++client) {
    if (clientStatus[client] != -1) {
      continue;
    }
    ADD_FAILURE() << "client " << client << " still running after the guard";
    ::kill(clients[client], SIGKILL);
    ::waitpid(clients[client], &clientStatus[client], 0);
  }

  ClientCounts total;
  ClientCounts counts;
  int reports = 0;
  while (::read(resultPipe[0], &counts, sizeof counts) == static_cast<ssize_t>(sizeof counts)) {
    ++reports;
    total.cycles += counts.cycles;
    total.wrong += counts.wrong;
    total.lost += counts.lost;
    total.churnMissed += counts.churnMissed;
    total.lists += counts.lists;
    total.connected += counts.connected;
  }
  ::close(resultPipe[0]);
  for (int status : clientStatus) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(reports, kClients);
  EXPECT_EQ(total.connected, uint64_t{kClients});
  EXPECT_EQ(total.cycles, uint64_t{kClients} * kCyclesPerClient);
  EXPECT_EQ(total.wrong, 0u);
  EXPECT_EQ(total.lost, 0u);
  EXPECT_GT(churnRounds, 1);

  // Each client holds one registry connection and, during a lookup, the two ends of the new
  // connection until they are sent; the churning host has one connection and may overlap its
  // successor. Anything past that is a descriptor the registry kept.
  const int fdBound = baselineFds + kClients * 3 + 2 + 8;
  EXPECT_LE(samples.peakFds, fdBound);
  // Once the clients and the churning host are gone, the registry and the steady hosts are
  // back where they started, and the registry holds every steady name and none of the
  // churning host's.
  EXPECT_TRUE(test::pollUntil([&] { return test::countOpenFds(registry->pid) == baselineFds; },
                              std::chrono::milliseconds(10000)))
      << test::countOpenFds(registry->pid) << " descriptors, " << baselineFds << " before";
  for (size_t host = 0; host < steadyHosts.size(); ++host) {
    const pid_t pid = steadyHosts[host]->pid;
    EXPECT_TRUE(steadyHosts[host]->running());
    EXPECT_TRUE(test::pollUntil([&] { return test::countOpenFds(pid) == hostFds[host]; },
                                std::chrono::milliseconds(10000)))
        << "host " << host << ": " << test::countOpenFds(pid) << " descriptors, " << hostFds[host]
        << " before";
  }
  ClientCounts afterwards;
  checkListing(*serviceManager, &afterwards);
  EXPECT_EQ(afterwards.lost, 0u);
  EXPECT_EQ(serviceManager->listNames().size(), size_t{kSteadyHosts * kNamesPerHost});
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own memory would hide the daemon's.
  EXPECT_LE(samples.hwmKiB, kMaxRegistryRssKiB);
#endif

  const double perSecond = static_cast<double>(total.cycles) / seconds;
  std::cout << "load: " << total.cycles << " cycles by " << kClients << " clients in " << seconds
            << " s: " << static_cast<long>(perSecond) << " cycles/s; " << churnRounds
            << " churn rounds, " << total.churnMissed << " churning names missed; registry peak "
            << samples.peakFds << " descriptors (" << baselineFds << " at rest, bound " << fdBound
            << "), peak RSS " << samples.peakRssKiB << " KiB, VmHWM " << samples.hwmKiB
            << " KiB over " << samples.count << " samples\n";
  testing::Test::RecordProperty("cycles_per_second", static_cast<int>(perSecond));
  testing::Test::RecordProperty("registry_peak_fds", samples.peakFds);
  testing::Test::RecordProperty("registry_rest_fds", baselineFds);
  testing::Test::RecordProperty("registry_peak_rss_kib", static_cast<int>(samples.peakRssKiB));
  testing::Test::RecordProperty("registry_vmhwm_kib", static_cast<int>(samples.hwmKiB));
}

}  // namespace
}  // namespace vantle
