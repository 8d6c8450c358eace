// RegistryFixture: the set-up the end-to-end tests of the live platform share. Each test gets
// a registry of its own before it starts, and starts the service-hosts it needs through one
// helper that insists each one launched and registered. Tests that start the registry
// themselves (with other limits, more than once, or not at all) override SetUp and call
// startRegistry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemons.h"

namespace vantle::test {

class RegistryFixture : public testing::Test {
 protected:
  // Starts the registry, verbose; the test fails at once when it does not come up.
  void SetUp() override;

  // Starts `registryd --background`, verbose or not, as registry_: a process of its own, left
  // by the command.
  void startRegistry(bool verbose = true, const std::vector<std::string>& extra = {});
  // Ends the registry with the signal; its exit status, -1 when it did not exit by itself.
  int stopRegistry(int signalNumber);

  // Starts a service-host that must register; its pid is known afterwards.
  Daemon* serviceHost(const std::vector<std::string>& args);

  Daemons daemons_;
  Daemon* registry_ = nullptr;
};

}  // namespace vantle::test
