// One bounded poll for the tests that wait for a daemon to settle: done() is asked every 5 ms
// until it holds or the guard runs out, so that no wait can hang a test.
#pragma once

#include <chrono>
#include <thread>

namespace vantle::test {

// Whether done() held before the guard ran out; it is asked once more at the end.
template <typename Done>
bool pollUntil(Done&& done, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vantle::test
