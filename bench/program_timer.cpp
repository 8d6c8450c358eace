// program_timer: runs programs interleaved and reports, for each, the median wall time of one
// run (spawn to reaped), the fastest run, and the largest peak resident memory the kernel
// reported for it. It also measures the raw round trip of raw_round_trip.h in every round, so
// that an ideal built from it comes from the same run as the programs it is compared with.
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
// with the raw round trip as the case "raw_rtt" (its memory column 0). Programs get /dev/null as
// standard input and output; their standard error goes to the timer's.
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
  std::vector<double> rawTimes;
  for (int round = 0; round < rounds; ++round) {
    const double rawTime = raw.roundTrips(kRawSize, rawCount, false);
    if (rawTime > 0) rawTimes.push_back(rawTime);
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
  std::printf("raw_rtt %.2f %.2f 0 %zu 0\n", median(rawTimes),
              rawTimes.empty() ? 0.0 : *std::min_element(rawTimes.begin(), rawTimes.end()),
              rawTimes.size());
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
