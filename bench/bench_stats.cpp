// The clock and the median of bench_stats.h.
#include "bench_stats.h"

#include <algorithm>
#include <ctime>

namespace vantle::bench {

// Supplies timestamps whose differences give elapsed time, and finds a median by partial selection
// instead of a full sort.
double nowMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  // The smaller values now stand before the middle, so their maximum is the other half: 4, 1, 3, 2
  // gives (2 + 3) / 2 = 2.5.
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<long>(middle));
  return (lower + upper) / 2;
}

}  // namespace vantle::bench
