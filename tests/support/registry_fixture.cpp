// The shared set-up of the end-to-end tests of the live platform: a registry per test and the
// service-hosts it asks for.
#include "registry_fixture.h"

namespace vantle::test {

void RegistryFixture::SetUp() {
  registry_ = daemons_.startRegistry();
  ASSERT_NE(registry_, nullptr);
}

Daemon* RegistryFixture::serviceHost(const std::vector<std::string>& args) {
  Daemon* daemon = daemons_.startServiceHost(args);
  EXPECT_EQ(daemon->launchStatus, 0) << Daemons::log(*daemon);
  EXPECT_GT(daemon->pid, 0);
  return daemon;
}

}  // namespace vantle::test
