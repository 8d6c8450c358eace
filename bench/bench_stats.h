// Small statistics for the benchmarks: a monotonic clock in microseconds and the median of a
// series. Medians, because a run on a shared machine has outliers in one direction only.
#pragma once

#include <vector>

namespace vantle::bench {

// Microseconds on the monotonic clock.
double nowMicros();

// The median of the values (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> values);

}  // namespace vantle::bench
