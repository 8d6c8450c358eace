// The fixture of registryd's end-to-end tests (registry_daemon_test.cpp,
// registry_protocol_test.cpp): each test starts the real daemon itself, when and as it needs
// it, in the test's own namespaces, and it must end cleanly; and a policy file of the test's
// own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "daemons.h"
#include "policy_file.h"
#include "proc_info.h"
#include "registry_fixture.h"
#include "registry_peer.h"

namespace vantle::registry_e2e {

// Each test starts the registry itself, when and as it needs it, and it must end cleanly.
class RegistryTest : public test::RegistryFixture {
 protected:
  void SetUp() override { (void)::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    if (registry_ != nullptr && registry_->running()) {
      EXPECT_EQ(stopRegistry(SIGTERM), 0);
    }
  }

  // Starts `registryd --background`; once the command has returned 0 the daemon must accept
  // connections, and the pid it tells through SO_PEERCRED is that of the daemon it left.
  void startDaemon(bool verbose = false, const std::vector<std::string>& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(startRegistry(verbose, extra));
    RawPeer probe;
    EXPECT_EQ(probe.peerCredentials().pid, registry_->pid);
    // Its first line, verbose or not, says what it serves with.
    const std::optional<std::string> started = test::Daemons::nextLogLine(registry_);
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->starts_with("registryd: started: ")) << *started;
  }

  // Reads the next log lines, which must be these.
  void expectLog(const std::vector<std::string>& lines) {
    for (const std::string& expected : lines) {
      std::optional<std::string> line = test::Daemons::nextLogLine(registry_);
      ASSERT_TRUE(line.has_value()) << "no log line, expected: " << expected;
      EXPECT_EQ(*line, expected);
    }
  }

  pid_t daemonPid() const { return registry_->pid; }

  int daemonFdCount() const { return test::countOpenFds(daemonPid()); }
};

using test::PolicyFile;

}  // namespace vantle::registry_e2e
