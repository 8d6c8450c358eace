// A daemon whose standard error it cannot open again as a description of its own: a pipe that
// root made, the stderr of a service-host running as another uid (through setpriv). Its log then
// writes only when the pipe is writable, and never more than that promises, so a reader that
// takes a little of a full pipe holds up no call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "daemons.h"
#include "paths.h"
#include "poll_until.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "wire/unique_fd.h"

namespace vantle {
namespace {

using test::Daemons;

constexpr uid_t kHostUid = 1001;
// Hang guard of the waits; far above what each step takes.
constexpr std::chrono::milliseconds kWait{10000};
// A call that waits on the host's log would wait until the reader drains the pipe: never, here.
constexpr Timeout kCallBound{5000};

// Everything the pipe holds now, without waiting; at most max bytes.
std::string readAvailable(int fd, size_t max = SIZE_MAX) {
  std::string text;
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  while (text.size() < max) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max - text.size()));
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::fcntl(fd, F_SETFL, flags);
  return text;
}

class LogFallbackTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    char pattern[] = "/tmp/vantle-log-fallback-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/registry.policy") << "own logged " << kHostUid << "\n";
    ASSERT_NE(daemons_.startRegistry(false, {"--policy", dir_ + "/registry.policy"}), nullptr);
  }

  void TearDown() override {
    if (host_ > 0) {
      ::kill(host_, SIGTERM);
      int status = 0;
      if (!test::waitForChild(host_, kWait, &status)) {
        ::kill(host_, SIGKILL);
        test::waitForChild(host_, kWait, &status);
      }
    }
    daemons_.stopAll();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  Daemons daemons_;
  std::string dir_;
  pid_t host_ = -1;
};

TEST_F(LogFallbackTest, AHostWhoseLogPipeItCannotReopenAnswersWhileTheReaderTakesLittle) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // Root's pipe, mode 0600: uid 1001 cannot open /proc/self/fd/2 of it.
  test::LaunchOptions options;
  options.err = writer.get();
  host_ = test::launchProgram(
      test::kSetprivPath,
      test::asUid(kHostUid, test::programPathFor(test::programPath("service-host"), kHostUid),
                  {"--verbose", "logged"}),
      options);
  ASSERT_GT(host_, 0);
  writer.reset();

  sp<ServiceManager> serviceManager = defaultServiceManager();
  ASSERT_NE(serviceManager, nullptr);
  serviceManager->setCallTimeout(kCallBound);
  sp<IBinder> object;
  ASSERT_TRUE(test::pollUntil(
      [&] { return serviceManager->lookup(String16("logged"), &object) == kOk; }, kWait));

  Parcel request;
  ASSERT_EQ(request.writeInt32(7), kOk);
  // About 400 KB of call lines: the pipe fills, then the backlog, then lines are dropped.
  for (int i = 0; i < 6000; ++i) {
    Parcel reply;
    ASSERT_EQ(object->invoke(1, request, &reply), kOk) << "call " << i;
  }
  // A reader that takes one page makes the pipe writable again, with room for that page only.
  const std::string page = readAvailable(reader.get(), 4096);
  EXPECT_EQ(page.size(), 4096U);
  EXPECT_EQ(page.rfind("service-host: call logged uid=0 ", 0), 0U) << page.substr(0, 200);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    Parcel reply;
    ASSERT_EQ(object->invoke(1, request, &reply), kOk) << "call " << i << " after the read";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // Read to the end, the log gives the backlog and then the count of what it could not keep.
  std::string text;
  EXPECT_TRUE(test::pollUntil(
      [&] {
        text += readAvailable(reader.get());
        return text.find(" log lines dropped\n") != std::string::npos;
      },
      kWait))
      << text.substr(text.size() > 500 ? text.size() - 500 : 0);
}

}  // namespace
}  // namespace vantle
