// owners_bench: what `registryctl list` costs over many names, and what of it is the registry's
// own time. Needs a running registry, which it fills itself: HOSTS child processes each
// register NAMES / HOSTS names (as the user running it, so root for 10,000), then it measures,
// interleaved over R rounds:
//   owners     the owners request through RegistryAdmin in this process: one request, its
//              parts, decoded (wall time per listing, median over the rounds)
//   registry   the registry's CPU time (user + system, /proc/PID/stat) per owners request over
//              the same listings: its own time for the answer
//   program    `registryctl list` run as a program with its output to /dev/null: exec, the
//              request and the facts read from /proc and /etc/passwd, median wall time
//
//   owners_bench [--rounds R] [--names N] [--hosts H] REGISTRYCTL
//
// Output: the parts and bytes of one answer, then a line per case with its median in ms.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "client/registry_admin.h"
#include "client/registry_connection.h"
#include "vantle/local_object.h"
#include "vantle/object_host.h"
#include "vantle/service_manager.h"

namespace vantle::bench {
namespace {

// The registry's pid, as the kernel reports the peer of a connection to it.
pid_t registryPid() {
  UniqueFd socket;
  if (connectToTrustedRegistry(&socket) != kOk) return -1;
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  return peer.pid;
}

// User and system time of a process, in milliseconds.
double cpuMillis(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[1024];
  const ssize_t size = ::read(fd, buffer, sizeof(buffer) - 1);
  ::close(fd);
  if (size <= 0) return -1;
  const std::string text(buffer, static_cast<size_t>(size));
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Quiet : public LocalObject {
 public:
  Quiet() : LocalObject(String16("bench.IQuiet")) {}
};

// A child that registers its names and serves until killed.
pid_t startHost(int host, int names) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char byte = 0;
    const bool ok = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return ok ? pid : -1;
  }
  ::close(ready[0]);
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) ::_exit(1);
  ObjectHost objectHost(serviceManager);
  for (int i = 0; i < names; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "bench.owners.host%02d.name%05d", host, i);
    if (objectHost.publish(String16(name), sp<Quiet>::make()) != kOk) ::_exit(2);
  }
  if (::write(ready[1], "r", 1) != 1) ::_exit(3);
  int never[2];  // the stop descriptor nobody writes: the child ends by SIGKILL
  if (::pipe(never) != 0) ::_exit(4);
  ::_exit(objectHost.run(never[0]) == kOk ? 0 : 5);
}

double runProgram(const std::string& path) {
  const double start = nowMicros();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(path.c_str(), path.c_str(), "list", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (nowMicros() - start) / 1000.0;
}

int run(int argc, char** argv) {
  int rounds = 20;
  int names = 10000;
  int hosts = 16;
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    if (std::strcmp(argv[arg], "--rounds") == 0) rounds = std::atoi(argv[arg + 1]);
    if (std::strcmp(argv[arg], "--names") == 0) names = std::atoi(argv[arg + 1]);
    if (std::strcmp(argv[arg], "--hosts") == 0) hosts = std::atoi(argv[arg + 1]);
  }
  if (arg + 1 != argc || rounds < 1 || names < hosts || hosts < 1) {
    std::fprintf(stderr, "usage: owners_bench [--rounds R] [--names N] [--hosts H] REGISTRYCTL\n");
    return 2;
  }
  const std::string registryctl = argv[arg];
  const pid_t registry = registryPid();
  if (registry <= 0) {
    std::fprintf(stderr, "owners_bench: no registry\n");
    return 1;
  }
  std::vector<pid_t> children;
  for (int host = 0; host < hosts; ++host) {
    const pid_t child = startHost(host, names / hosts);
    if (child <= 0) {
      std::fprintf(stderr, "owners_bench: host %d did not register its names\n", host);
      return 1;
    }
    children.push_back(child);
  }
  std::unique_ptr<RegistryAdmin> admin;
  if (RegistryAdmin::connect(kDefaultTimeout, &admin) != kOk) return 1;
  std::vector<wire::OwnerEntry> owners;
  if (admin->owners(&owners) != kOk) return 1;
  size_t bytes = 4;
  for (const wire::OwnerEntry& owner : owners) bytes += wire::ownerEntrySize(owner.name.size());
  std::printf("names %zu over %d hosts, one request, about %zu parts, %zu bytes\n", owners.size(),
              hosts, (bytes + wire::kMaxListPartPayload - 1) / wire::kMaxListPartPayload, bytes);

  constexpr int kListingsPerRound = 50;
  std::vector<double> wall;
  std::vector<double> registryTime;
  std::vector<double> program;
  for (int round = 0; round < rounds; ++round) {
    const double cpuBefore = cpuMillis(registry);
    const double start = nowMicros();
    for (int i = 0; i < kListingsPerRound; ++i) {
      if (admin->owners(&owners) != kOk) return 1;
    }
    wall.push_back((nowMicros() - start) / 1000.0 / kListingsPerRound);
    registryTime.push_back((cpuMillis(registry) - cpuBefore) / kListingsPerRound);
    const double ms = runProgram(registryctl);
    if (ms < 0) return 1;
    program.push_back(ms);
  }
  std::printf("owners   %8.2f ms  (median of %d rounds of %d listings)\n", median(wall), rounds,
              kListingsPerRound);
  std::printf("registry %8.2f ms  (its CPU time per listing, clock ticks of %ld Hz)\n",
              median(registryTime), ::sysconf(_SC_CLK_TCK));
  std::printf("program  %8.2f ms  (registryctl list, median of %d)\n", median(program), rounds);
  for (const pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}

}  // namespace
}  // namespace vantle::bench

int main(int argc, char** argv) { return vantle::bench::run(argc, argv); }
