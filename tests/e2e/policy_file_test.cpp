// The policy file as the daemon and its administrator meet it: paths that are no policy file
// (a FIFO, /dev/zero, a directory, a file over 1 MiB) refused at once at start, and
// `registryd --check-policy FILE` and `registryd --policy FILE --reload PID` beside a running
// daemon. What the rules grant to other uids is in multi_user_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "proc_info.h"
#include "registry_fixture.h"
#include "run_program.h"

namespace vantle::policy_file {
namespace {

using std::string_literals::operator""s;

using test::Daemons;
using test::ProgramResult;

constexpr std::chrono::milliseconds kWait{10000};

ProgramResult registryd(const std::vector<std::string>& args) {
  return test::runProgram(test::programPath("registryd"), args, kWait);
}

class PolicyFileTest : public test::RegistryFixture {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantle-policy-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    daemons_.stopAll();
    std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(PolicyFileTest, APathThatIsNoPolicyFileStopsTheStartAtOnce) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = write("large", std::string(4 << 20, '#'));
  const std::string zero = dir_ + "/zero";  // a link to /dev/zero is followed, and refused too
  std::filesystem::create_symlink("/dev/zero", zero);
  struct Row {
    std::string path;
    std::string message;
  };
  const Row rows[] = {
      {fifo, fifo + ": not a regular file"},  {"/dev/zero", "/dev/zero: not a regular file"},
      {zero, zero + ": not a regular file"},  {dir_, dir_ + ": not a regular file"},
      {large, large + ": larger than 1 MiB"},
  };
  for (const Row& row : rows) {
    for (const bool background : {true, false}) {
      SCOPED_TRACE(row.path + (background ? " --background" : ""));
      std::vector<std::string> args = {"--policy", row.path};
      if (background) {
        args.push_back("--background");
      }
      const auto started = std::chrono::steady_clock::now();
      const ProgramResult result = registryd(args);
      EXPECT_TRUE(result.exited) << "signal " << result.signal;
      EXPECT_EQ(result.exitStatus, 2);
      EXPECT_EQ(result.err, "registryd: " + row.message + "\n");
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      EXPECT_TRUE(test::childrenRunning(test::programPath("registryd")).empty());
      EXPECT_EQ(test::runProgram(test::programPath("vantle"), {"list"}).exitStatus, 20);
    }
  }
}

TEST_F(PolicyFileTest, CheckPolicySaysWhatAFileGrantsOrItsFirstFault) {
  const std::string good = write("good",
                                 "# the demos for 1001, but demo.power stays root's\n"
                                 "own demo.* 1001   # a comment after the words\n"
                                 "own demo.power root\n"
                                 "own sensors.* no-such-user.vantle 1002 1001\n");
  const ProgramResult check = registryd({"--check-policy", good});
  EXPECT_EQ(check.exitStatus, 0);
  EXPECT_EQ(check.out, good +
                           ": 3 rules\n"
                           "  demo.power: uid 0\n"
                           "  sensors.*: uid 1001 1002\n"
                           "  demo.*: uid 1001\n");
  EXPECT_EQ(check.err,
            "registryd: " + good + ":4: unknown user \"no-such-user.vantle\", skipped\n");

  const std::string bad = write("bad", "own demo.* 1001\nown \x1b]0;title\x07 1001\n");
  struct Row {
    std::string path;
    std::string err;
  };
  const Row rows[] = {
      {bad, bad + ":2: bad pattern \"\\x1b]0;title\\x07\""},
      {write("nul", "own demo.* root\0junk\n"s), dir_ + "/nul:1: NUL byte in \"root\\x00junk\""},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {dir_ + "/missing", dir_ + "/missing: cannot read: No such file or directory"},
  };
  for (const Row& row : rows) {
    const ProgramResult result = registryd({"--check-policy", row.path});
    EXPECT_EQ(result.exitStatus, 2) << row.path;
    EXPECT_EQ(result.out, "") << row.path;
    EXPECT_EQ(result.err, "registryd: " + row.err + "\n") << row.path;
  }
  const ProgramResult empty = registryd({"--check-policy", write("empty", "# nothing\n")});
  EXPECT_EQ(empty.exitStatus, 0);
  EXPECT_EQ(empty.out, dir_ + "/empty: 0 rules\n");
}

// The soft limit on open files of a process, from /proc/PID/limits; empty when unknown.
std::string openFileLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return "";
}

TEST_F(PolicyFileTest, ReloadChecksTheFileAndSignalsTheDaemonOnlyWhenItIsGood) {
  const std::string policy = write("registry.policy", "own demo.* 1001\n");
  startRegistry(/*verbose=*/false, {"--policy", policy});
  // The start line tells the rules, the endpoint and the limit in effect.
  const std::optional<std::string> started = Daemons::nextLogLine(registry_);
  ASSERT_TRUE(started.has_value());
  const std::string limit = openFileLimit(registry_->pid);
  ASSERT_FALSE(limit.empty());
  EXPECT_TRUE(started->starts_with("registryd: started: 1 rule from " + policy +
                                   ", endpoint /run/vantle/registry bound, open-file limit " +
                                   limit + " ("))
      << *started;

  const std::string pid = std::to_string(registry_->pid);
  write("registry.policy", "own demo.* 1001\nown power 1002\n");
  ProgramResult reload = registryd({"--policy", policy, "--reload", pid});
  EXPECT_EQ(reload.exitStatus, 0) << reload.err;
  EXPECT_EQ(reload.out + reload.err, "");
  EXPECT_EQ(Daemons::nextLogLine(registry_),
            "registryd: policy reloaded from " + policy + ": 2 rules");

  // A bad file: the command fails and the daemon hears nothing, so its rules stay; checking a
  // file touches no daemon either.
  write("registry.policy", "own demo.* 1001\nallow power 1002\n");
  reload = registryd({"--policy", policy, "--reload", pid});
  EXPECT_EQ(reload.exitStatus, 2);
  EXPECT_EQ(reload.err, "registryd: " + policy + ":2: unknown word \"allow\"\n");
  EXPECT_EQ(registryd({"--check-policy", policy}).exitStatus, 2);
  std::filesystem::remove(policy);
  ASSERT_EQ(::mkfifo(policy.c_str(), 0600), 0);
  EXPECT_EQ(registryd({"--policy", policy, "--reload", pid}).exitStatus, 2);
  std::filesystem::remove(policy);
  write("registry.policy", "own power 1002 # the only rule\n");
  reload = registryd({"--policy", policy, "--reload", pid});
  EXPECT_EQ(reload.exitStatus, 0) << reload.err;
  EXPECT_EQ(Daemons::nextLogLine(registry_),
            "registryd: policy reloaded from " + policy + ": 1 rule");
  EXPECT_TRUE(registry_->running());

  // A process that is gone: a pid just freed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  reload = registryd({"--policy", policy, "--reload", std::to_string(child)});
  EXPECT_EQ(reload.exitStatus, 1);
  EXPECT_EQ(reload.err,
            "registryd: cannot signal " + std::to_string(child) + ": No such process\n");
}

}  // namespace
}  // namespace vantle::policy_file
