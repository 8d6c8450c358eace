// The fixture of the tests that watch what hosts of two uids count and copy (host_stats_test,
// monitor_test): a registry whose policy gives demo.* to nobody, nobody's echo host with
// handler threads (demo.echo, demo.other, descriptor demo.IEcho), root's slow host served on its
// loop, the test's own service manager and calls through it, and nobody's relays. Runs as root
// in the test's private namespaces; it skips where other uids are out of reach.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "policy_file.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle::test {

inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kStranger = 65533;  // neither root nor any host's uid

inline Parcel int32Request(int32_t value) {
  Parcel request;
  EXPECT_EQ(request.writeInt32(value), kOk);
  return request;
}

class EchoAndSlowHosts : public testing::Test {
 protected:
  // tag names the test's folder (dir_, of mode perms), which holds the policy file; the slow
  // host answers each call after slowMillis, under slowNames.
  EchoAndSlowHosts(const std::string& tag, std::filesystem::perms perms, int slowMillis,
                   std::vector<std::string> slowNames)
      : policy_("/tmp/vantle-" + tag + "-XXXXXX", perms),
        dir_(policy_.dir()),
        slowMillis_(slowMillis),
        slowNames_(std::move(slowNames)) {}

  void SetUp() override {
    if (const std::string why = whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_FALSE(dir_.empty());
    policy_.write("own demo.* nobody\n");
    startRegistry();
    echo_ = daemons_.startThroughSetpriv(kNobody, programPath("service-host"),
                                         {"--background", "--threads", "4", "--descriptor",
                                          "demo.IEcho", "demo.echo", "demo.other"});
    ASSERT_EQ(echo_->launchStatus, 0) << Daemons::log(*echo_);
    std::vector<std::string> slowArgs = {"--slow-reply", std::to_string(slowMillis_)};
    slowArgs.insert(slowArgs.end(), slowNames_.begin(), slowNames_.end());
    slow_ = daemons_.startBackground(programPath("fault_host"), slowArgs);
    ASSERT_EQ(slow_->launchStatus, 0) << Daemons::log(*slow_);
    serviceManager_ = defaultServiceManager();
    ASSERT_NE(serviceManager_, nullptr);
  }

  void TearDown() override { daemons_.stopAll(); }

  // The registry, not verbose, under the policy file.
  void startRegistry() {
    registry_ = daemons_.startRegistry(false, {"--policy", policy_.path()});
    ASSERT_NE(registry_, nullptr);
  }

  sp<IBinder> lookUp(const std::string& name) {
    sp<IBinder> object = serviceManager_->lookup(String16(name.c_str()));
    EXPECT_NE(object, nullptr) << name;
    return object;
  }

  // Calls code on name with request and expects status.
  void call(const std::string& name, uint32_t code, const Parcel& request, status_t status) {
    const sp<IBinder> object = lookUp(name);
    ASSERT_NE(object, nullptr);
    Parcel reply;
    EXPECT_EQ(object->invoke(code, request, &reply), status) << name << " code " << code;
  }

  // A relay of nobody's under name that calls target, with a call deadline of its own.
  Daemon* relay(const std::string& target, int millis, const std::string& name) {
    Daemon* daemon = daemons_.startThroughSetpriv(
        kNobody, programPath("fault_host"), {"--relay", target, std::to_string(millis), name});
    EXPECT_EQ(daemon->launchStatus, 0) << Daemons::log(*daemon);
    return daemon;
  }

  Daemons daemons_;
  const PolicyFile policy_;
  const std::string dir_;
  Daemon* registry_ = nullptr;
  Daemon* echo_ = nullptr;
  Daemon* slow_ = nullptr;
  sp<ServiceManager> serviceManager_;

 private:
  const int slowMillis_;
  const std::vector<std::string> slowNames_;
};

}  // namespace vantle::test
