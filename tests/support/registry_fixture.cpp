// The shared set-up of the end-to-end tests of the live platform: a registry per test and the
// service-hosts it asks for.
#include "registry_fixture.h"

namespace vantle::test {

void RegistryFixture::SetUp() { startRegistry(); }

void RegistryFixture::startRegistry(bool verbose, const std::vector<std::string>& extra) {
  registry_ = daemons_.startRegistry(verbose, extra);
  ASSERT_NE(registry_, nullptr);
  ASSERT_NE(registry_->pid, registry_->launcherPid);
}

int RegistryFixture::stopRegistry(int signalNumber) {
  Daemons::signal(registry_, signalNumber);
  if (!Daemons::waitForExit(registry_)) {
    Daemons::stop(registry_);
    return -1;
  }
  return registry_->exitStatus();
}

Daemon* RegistryFixture::serviceHost(const std::vector<std::string>& args) {
  Daemon* daemon = daemons_.startServiceHost(args);
  EXPECT_EQ(daemon->launchStatus, 0) << Daemons::log(*daemon);
  EXPECT_GT(daemon->pid, 0);
  return daemon;
}

}  // namespace vantle::test
