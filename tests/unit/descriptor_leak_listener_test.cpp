// The descriptor-leak listener of the test mains, shown on cases that leak and cases that do
// not: each case of descriptor_leak_probe.cpp runs alone in a child, once built with the unit
// main and once with the end-to-end main, and must fail exactly when it leaves a descriptor
// open, naming each one.
#include "descriptor_leak_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "paths.h"
#include "run_program.h"

namespace vantle::test {
namespace {

struct ProbeCase {
  const char* test;
  bool fails;
  int leaked;          // descriptors the failure names
  const char* target;  // what each points to, as /proc/self/fd gives it
};

constexpr ProbeCase kProbeCases[] = {
    {"Probe.ClosesWhatItOpens", false, 0, ""},
    {"Probe.LeavesAPipeOpen", true, 2, "(pipe:["},
    {"Probe.LeavesOneEndOpen", true, 1, "(pipe:["},
    {"Probe.ClosesADescriptorItFoundOpen", false, 0, ""},
    {"Probe.PointsADescriptorItFoundOpenElsewhere", true, 1, "(pipe:["},
    {"ProbeFixture.HoldsADescriptorForItsLengthOnly", false, 0, ""},
};

size_t countOf(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

class DescriptorLeakListenerTest : public testing::TestWithParam<const char*> {};

TEST_P(DescriptorLeakListenerTest, FailsExactlyTheCasesThatLeaveADescriptorOpen) {
  for (const ProbeCase& probe : kProbeCases) {
    SCOPED_TRACE(probe.test);
    const ProgramResult run =
        runProgram(programPath(GetParam()), {std::string("--gtest_filter=") + probe.test});
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.exitStatus, probe.fails ? 1 : 0) << run.out << run.err;
    EXPECT_EQ(countOf(run.out, "[  FAILED  ] " + std::string(probe.test)), probe.fails ? 2U : 0U)
        << run.out;
    EXPECT_EQ(countOf(run.out, "\ndescriptor "), static_cast<size_t>(probe.leaked)) << run.out;
    if (probe.fails) {
      EXPECT_EQ(countOf(run.out, probe.target), static_cast<size_t>(probe.leaked)) << run.out;
    }
  }
}

// Each case in turn, in one run: a leak fails its own case only.
TEST_P(DescriptorLeakListenerTest, FailsOnlyTheCaseThatLeaked) {
  const ProgramResult run = runProgram(programPath(GetParam()), {});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitStatus, 1);
  for (const ProbeCase& probe : kProbeCases) {
    EXPECT_EQ(countOf(run.out, "[  FAILED  ] " + std::string(probe.test)), probe.fails ? 2U : 0U)
        << probe.test << "\n"
        << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Mains, DescriptorLeakListenerTest,
                         testing::Values("descriptor_leak_probe_unit",
                                         "descriptor_leak_probe_e2e"));

TEST(LeakedDescriptorsTest, NamesWhatIsNewOrPointsElsewhere) {
  const OpenDescriptors before = {{0, "/dev/null"}, {3, "pipe:[1]"}, {4, "socket:[2]"}};
  EXPECT_EQ(leakedDescriptors(before, before), "");
  EXPECT_EQ(leakedDescriptors(before, {{0, "/dev/null"}}), "");
  EXPECT_EQ(leakedDescriptors(before, {{0, "/dev/null"}, {3, "pipe:[1]"}, {5, "/tmp/x"}}),
            "descriptor 5 (/tmp/x)\n");
  EXPECT_EQ(leakedDescriptors(before, {{0, "/dev/null"}, {3, "pipe:[9]"}, {4, "socket:[2]"}}),
            "descriptor 3 (pipe:[9])\n");
}

TEST(OpenDescriptorsTest, SeesADescriptorOpenAndThenClosed) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const OpenDescriptors open = openDescriptors();
  ::close(fd);
  ASSERT_EQ(open.count(fd), 1U);
  EXPECT_EQ(open.at(fd), "/dev/null");
  EXPECT_EQ(openDescriptors().count(fd), 0U);
}

}  // namespace
}  // namespace vantle::test
