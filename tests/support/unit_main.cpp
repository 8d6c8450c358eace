// main() of the unit tests: GoogleTest's, with every test checked for descriptors it leaves
// open.
#include <gtest/gtest.h>

#include "descriptor_leak_listener.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vantle::test::checkEveryTestForDescriptorLeaks();
  return RUN_ALL_TESTS();
}
