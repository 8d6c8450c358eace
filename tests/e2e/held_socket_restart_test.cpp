// A registry restarted under socket activation: the test holds the listening endpoint, as a
// service manager does, and the daemon is gone for 2 s before the next one takes the same
// socket. A host's attempt to connect meanwhile lands in the socket's queue and its adds wait
// there unanswered; the host must go on serving the references clients hold, answer SIGTERM at
// once, and have its names listed again once the next daemon accepts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "daemons.h"
#include "paths.h"
#include "poll_until.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle {
namespace {

using Clock = std::chrono::steady_clock;
using test::Daemons;

constexpr std::chrono::milliseconds kWait{10000};
constexpr std::chrono::milliseconds kAway{2000};

// The endpoint, bound and listening in this process for the whole test.
UniqueFd holdEndpoint() {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::unlink(wire::kRegistrySocketPath);  // an earlier test's, in the sandbox's own folder
  sockaddr_un address;
  socklen_t length;
  registryAddress(&address, &length);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(socket.get(), 128), 0);
  return socket;
}

// registryd in the foreground with the endpoint handed over as descriptor 3.
pid_t startActivated(int endpoint) {
  const std::string program = test::programPath("registryd");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // dup2 onto itself keeps close-on-exec, so descriptor 3 may need it cleared by hand.
    if ((endpoint == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(endpoint, 3)) < 0) {
      ::_exit(test::kCannotExecStatus);
    }
    char listenPid[32];
    static_cast<void>(
        std::snprintf(listenPid, sizeof listenPid, "LISTEN_PID=%d", static_cast<int>(::getpid())));
    char listenFds[] = "LISTEN_FDS=1";
    char* env[] = {listenPid, listenFds, nullptr};
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, env);
    ::_exit(test::kCannotExecStatus);
  }
  return pid;
}

void endRegistry(pid_t pid, int signalNumber) {
  ::kill(pid, signalNumber);
  int status = 0;
  ASSERT_TRUE(test::waitForChild(pid, kWait, &status));
}

bool listed(const char* name) {
  sp<ServiceManager> sm = defaultServiceManager();
  sp<IBinder> object;
  return sm != nullptr && sm->lookup(String16(name), &object) == kOk;
}

// Calls the held reference every 2 ms from a thread of its own, keeping the slowest answer.
class Caller {
 public:
  explicit Caller(sp<IBinder> object) : object_(std::move(object)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Caller() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::chrono::microseconds slowest() const { return std::chrono::microseconds(slowest_); }
  int failed() const { return failed_; }
  int calls() const { return calls_; }

 private:
  void loop() {
    Parcel request;
    EXPECT_EQ(request.writeInt32(1234), kOk);
    while (!stop_) {
      Parcel reply;
      const auto start = Clock::now();
      const status_t status = object_->invoke(1, request, &reply);
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      slowest_ = std::max<int64_t>(slowest_, took);
      if (status != kOk || reply.dataSize() != request.dataSize()) {
        ++failed_;
      }
      ++calls_;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  sp<IBinder> object_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> slowest_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> calls_{0};
};

TEST(HeldSocketRestartTest, HeldReferencesAnswerAndSigtermEndsTheHostWhileTheRegistryIsAway) {
  const UniqueFd endpoint = holdEndpoint();
  pid_t registry = startActivated(endpoint.get());
  ASSERT_GT(registry, 0);
  Daemons daemons;
  test::Daemon* host = daemons.startServiceHost({"held.echo", "held.other"});
  ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  sp<IBinder> held;
  ASSERT_EQ(sm->lookup(String16("held.echo"), &held), kOk);

  // Away for 2 s, then back on the same socket.
  Caller caller(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  endRegistry(registry, SIGKILL);
  std::this_thread::sleep_for(kAway);
  const auto back = Clock::now();
  registry = startActivated(endpoint.get());
  ASSERT_TRUE(test::pollUntil([] { return listed("held.other"); }, kWait));
  const auto relisted = Clock::now() - back;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  caller.finish();
  std::printf(
      "held socket restart: %d calls, slowest %lld us, names listed %lld ms after the "
      "registry came back\n",
      caller.calls(), static_cast<long long>(caller.slowest().count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(relisted).count()));
  EXPECT_EQ(caller.failed(), 0);
  EXPECT_GT(caller.calls(), 200);
  // The figure is well under 20 ms; the bound leaves room for a loaded machine.
  EXPECT_LT(caller.slowest(), std::chrono::milliseconds(500));

  // Away again: SIGTERM ends the host at once, although its adds wait in the queue.
  endRegistry(registry, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto signalled = Clock::now();
  Daemons::signal(host, SIGTERM);
  ASSERT_TRUE(Daemons::waitForExit(host, kWait));
  EXPECT_LT(Clock::now() - signalled, std::chrono::milliseconds(500));
  EXPECT_EQ(host->exitStatus(), 0);
}

}  // namespace
}  // namespace vantle
