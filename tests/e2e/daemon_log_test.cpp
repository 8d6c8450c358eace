// The daemons' logs never hold up serving: a registry whose log pipe nobody reads still answers
// at once (and, once the log is read, says how many lines it dropped), and a host whose log
// reader goes keeps serving instead of dying of SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "child_process.h"
#include "daemons.h"
#include "paths.h"
#include "poll_until.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "wire/unique_fd.h"

namespace vantle {
namespace {

using test::Daemons;

// Hang guard of every wait in this file; far above what each step takes.
constexpr std::chrono::milliseconds kWait{10000};

struct Pipe {
  UniqueFd reader;
  UniqueFd writer;
};

Pipe makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the pipe holds now, without waiting.
std::string readAvailable(int fd) {
  std::string text;
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::fcntl(fd, F_SETFL, flags);
  return text;
}

// A daemon in the foreground with its standard error on a pipe; SIGTERM and a reap at the end.
class Foreground {
 public:
  Foreground(const std::string& program, const std::vector<std::string>& args, int err) {
    test::LaunchOptions options;
    options.err = err;
    options.ignoreSigpipe = false;  // as a shell starts it
    pid_ = test::launchProgram(test::programPath(program), args, options);
    EXPECT_GT(pid_, 0);
  }
  ~Foreground() { stop(); }
  bool running() {
    if (reaped_) {
      return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  int stop() {
    if (!reaped_ && pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!test::waitForChild(pid_, kWait, &status_)) {
        ::kill(pid_, SIGKILL);
        test::waitForChild(pid_, kWait, &status_);
      }
      reaped_ = true;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

bool registryAnswers() { return defaultServiceManager() != nullptr; }

// Whether text holds the line "registryd: N log lines dropped" with N at least 1.
bool hasDroppedCount(const std::string& text) {
  const std::string prefix = "\nregistryd: ";
  const std::string suffix = " log lines dropped\n";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t digits = at + prefix.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    if (end > digits && text[digits] != '0' && text.compare(end, suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

TEST(DaemonLogTest, ARegistryWhoseLogNobodyReadsAnswersAtOnce) {
  Pipe log = makePipe();
  Foreground registry("registryd", {"--verbose"}, log.writer.get());
  log.writer.reset();
  ASSERT_TRUE(test::pollUntil(registryAnswers, kWait));
  Daemons daemons;
  test::Daemon* host = daemons.startServiceHost({"power"});
  ASSERT_TRUE(host->running());

  // About 200 KB of lookup lines, several times what the pipe holds.
  sp<ServiceManager> serviceManager = defaultServiceManager();
  ASSERT_NE(serviceManager, nullptr);
  for (int i = 0; i < 15000; ++i) {
    sp<IBinder> object;
    ASSERT_EQ(serviceManager->lookup(String16("absent"), &object), kNameNotFound) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  const test::ProgramResult check =
      test::runProgram(test::programPath("vantle"), {"check", "power"}, kWait);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(check.out, "Service power: found\n");
  EXPECT_EQ(check.exitStatus, 0);
  EXPECT_LT(took, std::chrono::seconds(2));

  // Read now, the log drains and ends with the count of what it could not keep.
  std::string text;
  EXPECT_TRUE(test::pollUntil(
      [&] {
        text += readAvailable(log.reader.get());
        return hasDroppedCount(text);
      },
      kWait))
      << text.substr(text.size() > 500 ? text.size() - 500 : 0);
  EXPECT_EQ(registry.stop(), 0);
}

TEST(DaemonLogTest, AHostWhoseLogReaderGoesServesOn) {
  Foreground registry("registryd", {}, test::LaunchOptions::kDevNull);
  ASSERT_TRUE(test::pollUntil(registryAnswers, kWait));
  Pipe log = makePipe();
  Foreground host("service-host", {"--verbose", "echo.logged"}, log.writer.get());
  log.writer.reset();
  sp<ServiceManager> serviceManager = defaultServiceManager();
  ASSERT_NE(serviceManager, nullptr);
  sp<IBinder> object;
  ASSERT_TRUE(test::pollUntil(
      [&] { return serviceManager->lookup(String16("echo.logged"), &object) == kOk; }, kWait));

  // As `| head -1`: the first line is read, then the reader goes.
  Parcel request;
  EXPECT_EQ(request.writeInt32(7), kOk);
  Parcel reply;
  ASSERT_EQ(object->invoke(1, request, &reply), kOk);
  std::string first;
  ASSERT_TRUE(test::pollUntil(
      [&] {
        first += readAvailable(log.reader.get());
        return first.find('\n') != std::string::npos;
      },
      kWait));
  EXPECT_EQ(first.rfind("service-host: call echo.logged uid=", 0), 0U) << first;
  log.reader.reset();

  for (int i = 0; i < 3; ++i) {
    Parcel again;
    ASSERT_EQ(object->invoke(1, request, &again), kOk) << i;
    EXPECT_EQ(again.dataSize(), request.dataSize());
  }
  EXPECT_TRUE(host.running());
  sp<IBinder> found;
  EXPECT_EQ(defaultServiceManager()->lookup(String16("echo.logged"), &found), kOk);
  EXPECT_EQ(host.stop(), 0);
}

TEST(DaemonLogTest, RefusalsAreInTheDefaultLogOnceAndThenCountedAndLookupsNameTheAsker) {
  Pipe log = makePipe();
  Foreground registry("registryd", {}, log.writer.get());
  log.writer.reset();
  ASSERT_TRUE(test::pollUntil(registryAnswers, kWait));
  Daemons daemons;
  ASSERT_TRUE(daemons.startServiceHost({"power"})->running());
  sp<ServiceManager> serviceManager = defaultServiceManager();
  ASSERT_NE(serviceManager, nullptr);
  const std::string me =
      " uid=" + std::to_string(::getuid()) + " pid=" + std::to_string(::getpid());
  const std::string first = "add power" + me + " refused: name already registered\n";
  // Without --verbose, the first refusal is written at once, the four after it only counted.
  std::string text;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(serviceManager->addService(String16("power"), 1), kAlreadyExists) << i;
  }
  EXPECT_TRUE(test::pollUntil(
      [&] {
        text += readAvailable(log.reader.get());
        return text.find(first) != std::string::npos;
      },
      kWait))
      << text;
  sp<IBinder> object;
  EXPECT_EQ(serviceManager->lookup(String16("power"), &object), kOk);
  // The count is written when its minute ends, or, as here, when the daemon stops.
  EXPECT_EQ(registry.stop(), 0);
  text += readAvailable(log.reader.get());
  EXPECT_EQ(text.find(first), text.rfind(first)) << text;
  EXPECT_NE(text.find("\nregistryd: refused power to uid " + std::to_string(::getuid()) + " (pid " +
                      std::to_string(::getpid()) + ") 4 more times in the last minute\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("lookup "), std::string::npos) << text;

  // With --verbose a lookup says who asked.
  Pipe verbose = makePipe();
  Foreground loud("registryd", {"--verbose"}, verbose.writer.get());
  verbose.writer.reset();
  ASSERT_TRUE(test::pollUntil(registryAnswers, kWait));
  EXPECT_EQ(defaultServiceManager()->lookup(String16("absent"), &object), kNameNotFound);
  std::string loudText;
  EXPECT_TRUE(test::pollUntil(
      [&] {
        loudText += readAvailable(verbose.reader.get());
        return loudText.find("\nlookup absent" + me + "\n") != std::string::npos;
      },
      kWait))
      << loudText;
  EXPECT_EQ(loud.stop(), 0);
}

}  // namespace
}  // namespace vantle
