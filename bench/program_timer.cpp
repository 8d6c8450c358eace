// program_timer: runs programs interleaved and reports, for each, the median wall time of one
// run (spawn to reaped), the fastest run, and the largest peak resident memory the kernel
// reported for it. It also measures the raw round trips of raw_round_trip.h in every round, so
// that a limit built from them comes from the same run as the programs it is compared with.
//
//   program_timer [--rounds R] [--raw-count K] CASEFILE
//
// CASEFILE has one case a line, words split at blanks, '#' lines ignored:
//
//   LABEL REPEAT PROGRAM [ARG...]
//
// Every round runs each case REPEAT times, starting at a different case each round, so that a
// slow spell of the machine spreads over all of them. Output, one line per case:
//
//   LABEL MEDIAN_US MIN_US MAX_RSS_KIB RUNS FAILURES
//
// followed by the raw round trips as cases with a memory column of 0, each the median over the
// rounds of the mean of K in a row (16 B each way):
//   raw_rtt          two processes, SOCK_SEQPACKET
//   alt_rtt          one client taking turns between two peer processes, SOCK_SEQPACKET
//   alt_stream_rtt   the same over SOCK_STREAM, the platform's socket type
//   raw_fd_rtt       two processes, SOCK_SEQPACKET, a new socket passed with every answer
// Programs get /dev/null as standard input and output; their standard error goes to the timer's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "raw_round_trip.h"

extern char** environ;

namespace vantle::bench {
namespace {

constexpr int kMaxRounds = 1000;
constexpr int kMaxRepeat = 10000;
constexpr size_t kRawSize = 16;

struct Case {
  std::string label;
  int repeat = 1;
  std::vector<std::string> argv;
  std::vector<double> times;
  long maxRssKib = 0;
  int failures = 0;
};

// A raw round trip measured in every round: the mean microseconds of `count` in a row.
struct RawCase {
  const char* label;
  std::function<double(int count)> run;
  std::vector<double> means;
};

bool readCases(const char* path, std::vector<Case>* cases) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Case item;
    if (!(words >> item.label) || item.label[0] == '#') continue;
    if (!(words >> item.repeat) || item.repeat < 1 || item.repeat > kMaxRepeat) return false;
    std::string word;
    while (words >> word) item.argv.push_back(word);
    if (item.argv.empty()) return false;
    cases->push_back(std::move(item));
  }
  return !cases->empty();
}

// One run of the case: spawn, wait, and the time and memory of it. False when it failed.
bool runOnce(Case& item, double* micros) {
  std::vector<char*> argv;
  for (std::string& word : item.argv) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const double start = nowMicros();
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) return false;
  }
  *micros = nowMicros() - start;
  item.maxRssKib = std::max(item.maxRssKib, usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int usage() {
  std::fputs("usage: program_timer [--rounds R] [--raw-count K] CASEFILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int rawCount = 2000;
  int index = 1;
  for (; index + 1 < argc && argv[index][0] == '-'; index += 2) {
    const int value = std::atoi(argv[index + 1]);
    if (std::strcmp(argv[index], "--rounds") == 0 && value >= 1 && value <= kMaxRounds) {
      rounds = value;
    } else if (std::strcmp(argv[index], "--raw-count") == 0 && value >= 1) {
      rawCount = value;
    } else {
      return usage();
    }
  }
  if (index + 1 != argc) return usage();
  std::vector<Case> cases;
  if (!readCases(argv[index], &cases)) {
    std::fprintf(stderr, "program_timer: cannot read the cases in %s\n", argv[index]);
    return 2;
  }
  RawPeer raw(kRawSize);
  RawPeer other(kRawSize);
  RawPeer stream(kRawSize, RawKind::kStream);
  RawPeer otherStream(kRawSize, RawKind::kStream);
  std::vector<RawCase> rawCases = {
      {"raw_rtt", [&](int n) { return raw.roundTrips(kRawSize, n, false); }, {}},
      {"alt_rtt", [&](int n) { return alternatingRoundTrips(raw, other, kRawSize, n); }, {}},
      {"alt_stream_rtt",
       [&](int n) { return alternatingRoundTrips(stream, otherStream, kRawSize, n); },
       {}},
      {"raw_fd_rtt", [&](int n) { return raw.roundTrips(kRawSize, n, true); }, {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (RawCase& item : rawCases) {
      const double mean = item.run(rawCount);
      if (mean > 0) item.means.push_back(mean);
    }
    for (size_t k = 0; k < cases.size(); ++k) {
      Case& item = cases[(k + static_cast<size_t>(round)) % cases.size()];
      for (int r = 0; r < item.repeat; ++r) {
        double micros = 0;
        if (runOnce(item, &micros)) {
          item.times.push_back(micros);
        } else {
          ++item.failures;
        }
      }
    }
  }
  for (const RawCase& item : rawCases) {
    std::printf("%s %.2f %.2f 0 %zu %d\n", item.label, median(item.means),
                item.means.empty() ? 0.0 : *std::min_element(item.means.begin(), item.means.end()),
                item.means.size(), rounds - static_cast<int>(item.means.size()));
  }
  for (const Case& item : cases) {
    const double fastest =
        item.times.empty() ? 0.0 : *std::min_element(item.times.begin(), item.times.end());
    std::printf("%s %.2f %.2f %ld %zu %d\n", item.label.c_str(), median(item.times), fastest,
                item.maxRssKib, item.times.size(), item.failures);
  }
  return 0;
}

}  // namespace vantle::bench

int main(int argc, char** argv) { return vantle::bench::main(argc, argv); }
