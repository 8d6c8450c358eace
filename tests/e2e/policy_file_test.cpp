// The policy file as the daemon and its administrator meet it: paths that are no policy file
// (a FIFO, /dev/zero, a directory, a file over 1 MiB) refused at once at start, and
// `registryd --check-policy FILE` and `registryd --policy FILE --reload PID` beside a running
// daemon; a file of 1 MiB checked and reloaded while the registry answers; and with a state
// directory a bad file met with the last good rules, and `registryd --print-rules`. What the
// rules grant to other uids is in multi_user_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Runs registryd as a command on policy files made for each case and compares its exit status,
// output and error text word for word. The fixture gives every case a temporary directory. A case
// writes its files there, passes their paths to registryd(), and expects 0 for a good file and 2
// for a refused one. The reload case also keeps a daemon running and reads its log line by line,
// so its steps build on each other and must stay in order.
constexpr std::chrono::milliseconds kWait{10000};

ProgramResult registryd(const std::vector<std::string>& args) {
  return test::runProgram(test::programPath("registryd"), args, kWait);
}

class PolicyFileTest : public test::RegistryFixture {
 protected:
  // Replaces the base fixture's set-up without calling it, so no registry is started here; the
  // reload case calls startRegistry itself, with its policy.
  void SetUp() override {
    char pattern[] = "/tmp/vantle-policy-file-XXXXXX";
    // mkdtemp rewrites the X's in place, so the pattern has to be a writable array, not a pointer
    // to a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Daemons end before the directory goes, since one may have been started on a policy file
    // inside it.
    daemons_.stopAll();
    std::filesystem::remove_all(dir_);
  }

  // Writing a name again replaces the old text under the same path, which the reload case relies
  // on. The stream is a temporary, closed at the end of its statement, so the text is in the file
  // before the path is returned.
  std::string write(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(PolicyFileTest, APathThatIsNoPolicyFileStopsTheStartAtOnce) {
  const std::string fifo = dir_ + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 4 MiB of '#' is one long comment, so only the size can be the reason for refusing it.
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
      // A start that waited on the FIFO or went on reading /dev/zero would overrun these two
      // seconds, well inside the ten of kWait.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      // Nothing may remain of the failed start, neither a background process nor a registry that a
      // client could list.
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
  // The rules are not listed in file order: demo.power, third in the file, comes first. The uids
  // are sorted, 1002 1001 becoming 1001 1002, and the unknown user is only a warning, so the
  // status stays 0.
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
  // The s suffix keeps the bytes after the embedded NUL; a plain literal would end at "root" and
  // make a valid rule.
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
      // The label itself contains spaces, so it is cut off first; the next word is the soft limit,
      // kept as text because it can also be "unlimited".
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

// A policy of `own x UID` lines up to the file's largest size: about 88,000 rules for one
// pattern, where a parse of quadratic time would show.
std::string largePolicy(uint32_t firstUid) {
  std::string text;
  for (uint32_t uid = firstUid;; ++uid) {
    const std::string line = "own x " + std::to_string(uid) + "\n";
    if (text.size() + line.size() > (size_t{1} << 20)) {
      return text;
    }
    text += line;
  }
}

TEST_F(PolicyFileTest, ALargePolicyIsCheckedAndReloadedWhileTheRegistryAnswers) {
  const std::string text = largePolicy(100000);
  const std::string policy = write("registry.policy", text);
  const std::string rules = std::to_string(std::count(text.begin(), text.end(), '\n')) + " rules";
  auto started = std::chrono::steady_clock::now();
  const ProgramResult check = registryd({"--check-policy", policy});
  EXPECT_EQ(check.exitStatus, 0) << check.err;
  // Generous bounds that catch a parse of quadratic time (20 s and more on this file).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  startRegistry(/*verbose=*/false, {"--policy", policy});
  ASSERT_TRUE(Daemons::nextLogLine(registry_).value_or("").starts_with(
      "registryd: started: " + rules + " from " + policy));
  write("registry.policy", largePolicy(200000));
  started = std::chrono::steady_clock::now();
  Daemons::signal(registry_, SIGHUP);
  const ProgramResult answer = test::runProgram(test::programPath("vantle"), {"check", "power"});
  EXPECT_EQ(answer.out, "Service power: not found\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(Daemons::nextLogLine(registry_),
            "registryd: policy reloaded from " + policy + ": " + rules);
}

TEST_F(PolicyFileTest, WithAStateDirectoryABadFileStartsOnTheLastGoodRules) {
  const std::string state = dir_ + "/state";
  std::filesystem::create_directory(state);
  const std::string policy = write("registry.policy", "own demo.* 1001\nown \"a b\" 1002\n");
  const std::vector<std::string> args = {"--policy", policy, "--state-dir", state};
  startRegistry(/*verbose=*/false, args);
  EXPECT_TRUE(Daemons::nextLogLine(registry_).value_or("").starts_with(
      "registryd: started: 2 rules from " + policy + ", endpoint "));
  const std::string pid = std::to_string(registry_->pid);
  ProgramResult print = registryd({"--print-rules", "--state-dir", state});
  EXPECT_EQ(print.exitStatus, 0) << print.err;
  EXPECT_TRUE(print.out.starts_with("registryd (pid " + pid + ") serves 2 rules from " + policy +
                                    ", read "))
      << print.out;
  EXPECT_TRUE(print.out.ends_with("\n  " + policy + ":1: own demo.* 1001\n  " + policy +
                                  ":2: own \"a b\" 1002\n"))
      << print.out;
  ASSERT_EQ(stopRegistry(SIGTERM), 0);
  print = registryd({"--print-rules", "--state-dir", state});
  EXPECT_EQ(print.exitStatus, 1);
  EXPECT_EQ(print.err, "registryd: no registry serves the rules of " + state + "/rules: pid " +
                           pid + " is not running\n");

  // A slip in the file: the registry starts on the copy and says so, at the start and on a
  // reload; --print-rules shows both.
  write("registry.policy", "own demo.* 1001\nown a\\ b 1002\n");
  const std::string fault = policy + ":2: stray backslash in \"a\\\\\"";
  startRegistry(/*verbose=*/false, args);
  const std::string loud = "registryd: " + fault + "; serving the last good rules of ";
  EXPECT_TRUE(Daemons::nextLogLine(registry_).value_or("").starts_with(loud));
  EXPECT_TRUE(Daemons::nextLogLine(registry_).value_or("").starts_with(
      "registryd: started: 2 rules from the last good copy " + state + "/last-good.policy of "));
  Daemons::signal(registry_, SIGHUP);
  EXPECT_TRUE(Daemons::nextLogLine(registry_).value_or("").starts_with(loud));
  // The service manager's reload is refused before the daemon hears of it, as loudly.
  const ProgramResult reload = registryd(
      {"--policy", policy, "--state-dir", state, "--reload", std::to_string(registry_->pid)});
  EXPECT_EQ(reload.exitStatus, 2);
  EXPECT_TRUE(reload.err.starts_with(loud)) << reload.err;
  print = registryd({"--print-rules", "--state-dir", state});
  EXPECT_EQ(print.exitStatus, 0) << print.err;
  EXPECT_NE(print.out.find("\n  not taken: " + fault + "\n"), std::string::npos) << print.out;
  EXPECT_TRUE(print.out.ends_with("\n  " + policy + " now: " + fault + "\n")) << print.out;
  ASSERT_EQ(stopRegistry(SIGTERM), 0);

  // With no copy, only root's rules.
  std::filesystem::remove(state + "/last-good.policy");
  startRegistry(/*verbose=*/false, args);
  EXPECT_EQ(Daemons::nextLogLine(registry_),
            "registryd: " + fault + "; serving the rules that grant only root: no last good copy");
  EXPECT_TRUE(Daemons::nextLogLine(registry_).value_or("").starts_with(
      "registryd: started: no rules but root's: no last good copy, endpoint"));
}

}  // namespace
}  // namespace vantle::policy_file
