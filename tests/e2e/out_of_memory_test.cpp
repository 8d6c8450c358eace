// Memory that runs out: `vantle` under an address-space limit too small for a call whose
// request and reply are near the 1 MiB limit says so and exits 10, instead of aborting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths.h"
#include "registry_fixture.h"
#include "run_program.h"

namespace vantle {
namespace {

class OutOfMemoryTest : public test::RegistryFixture {};

TEST_F(OutOfMemoryTest, TheToolReportsMemoryThatRanOutAndExits10) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#else
  serviceHost({"big"});
  // Four strings of 120,000 units: a request of 960 KB, echoed back, whose dump is 4 MB.
  const std::string word(120000, 'd');
  std::vector<std::string> args = {"--as=2500000", test::programPath("vantle"), "call", "big", "1"};
  for (int i = 0; i < 4; ++i) {
    args.push_back("s16");
    args.push_back(word);
  }
  const test::ProgramResult limited = test::runProgram("/usr/bin/prlimit", args);
  EXPECT_TRUE(limited.exited) << "signal " << limited.signal;
  EXPECT_EQ(limited.exitStatus, 10);
  EXPECT_EQ(limited.err, "vantle: out of memory\n");
  // Without the limit the same call goes through.
  args.erase(args.begin());
  const std::vector<std::string> unlimited(args.begin() + 1, args.end());
  const test::ProgramResult whole = test::runProgram(test::programPath("vantle"), unlimited);
  EXPECT_EQ(whole.exitStatus, 0);
  EXPECT_EQ(whole.err, "");
#endif
}

}  // namespace
}  // namespace vantle
