// Cases for descriptor_leak_listener_test, which runs them one at a time in a child, built
// with each test main: the listener must fail the ones that leave a descriptor open and pass
// the others. Never registered as tests of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Descriptors the probe holds from before any test starts, as a test main's own would be, one
// for each case that changes one, so that the cases also stand in one run.
const int kClosedByATest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
const int kPointedElsewhereByATest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

TEST(Probe, ClosesWhatItOpens) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(Probe, LeavesAPipeOpen) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
}

TEST(Probe, LeavesOneEndOpen) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
}

// Closing a descriptor that was open before the test is no leak.
TEST(Probe, ClosesADescriptorItFoundOpen) {
  ASSERT_GE(kClosedByATest, 0);
  ::close(kClosedByATest);
}

// The same number pointing elsewhere at the end is a descriptor the test made.
TEST(Probe, PointsADescriptorItFoundOpenElsewhere) {
  ASSERT_GE(kPointedElsewhereByATest, 0);
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::dup3(ends[0], kPointedElsewhereByATest, O_CLOEXEC), kPointedElsewhereByATest);
  ::close(ends[0]);
  ::close(ends[1]);
}

// What a fixture opens in SetUp and closes in TearDown is inside the test, and no leak.
class ProbeFixture : public testing::Test {
 protected:
  void SetUp() override { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  void TearDown() override { ::close(fd_); }
  int fd_ = -1;
};

TEST_F(ProbeFixture, HoldsADescriptorForItsLengthOnly) { EXPECT_GE(fd_, 0); }

}  // namespace
