// The descriptor-leak check that the unit and end-to-end test mains run around every test: the
// descriptors the process holds when a test starts are taken from /proc/self/fd, and any
// descriptor open when it ends that was not open (or pointed elsewhere) at its start fails the
// test, with its number and what it points to.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vantle::test {

// Descriptor number to what /proc/self/fd says it points to ("pipe:[1234]", a path).
using OpenDescriptors = std::map<int, std::string>;

// The descriptors this process holds open, the one that reads them left out.
OpenDescriptors openDescriptors();

// The descriptors of after that before did not hold, or held pointing elsewhere, one line each:
// "descriptor 7 (pipe:[1234])".
std::string leakedDescriptors(const OpenDescriptors& before, const OpenDescriptors& after);

class DescriptorLeakListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& test) override;
  void OnTestEnd(const testing::TestInfo& test) override;

 private:
  OpenDescriptors atStart_;
};

// Adds the listener to GoogleTest's; call after InitGoogleTest and before RUN_ALL_TESTS.
void checkEveryTestForDescriptorLeaks();

}  // namespace vantle::test
