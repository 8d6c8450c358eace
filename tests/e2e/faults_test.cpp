// Faults seen from the tool: hosts that die in the middle of a call, after the lookup or while
// `list` walks the names; a registry killed while the tool waits on it; a service that never
// answers, ended by a signal; standard output that cannot be written (a closed pipe, a full
// disk, a closed descriptor); a host started with standard error closed; the registry
// restarted under running hosts. The real programs run in the test's own
// namespaces (see e2e_main.cpp); each case compares the tool's standard output, standard error
// and exit status byte for byte, and checks that nothing it started is left behind. The test
// acts while the tool runs, so it starts the tool itself, with the output streams it needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "poll_until.h"
#include "proc_info.h"
#include "registry_fixture.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle {
namespace {

using test::Daemon;
using test::Daemons;
using test::Output;
using test::ProgramResult;

// Hang guard of every wait in this file.
constexpr std::chrono::milliseconds kWait{10000};

// Polls until done() holds; false when the guard ran out first.
bool eventually(const std::function<bool()>& done) { return test::pollUntil(done, kWait); }

// Whether the process holds a Unix socket that is connected (state 03 in /proc/net/unix, whose
// columns are Num RefCount Protocol Flags Type St Inode Path).
bool holdsConnectedSocket(pid_t pid) {
  std::vector<std::string> inodes;
  for (int fd = 0; fd < 64; ++fd) {
    char target[64];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
      continue;
    }
    const std::string text(target, static_cast<size_t>(n));
    if (text.rfind("socket:[", 0) == 0) {
      inodes.push_back(text.substr(8, text.size() - 9));
    }
  }
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
    if (state != "03") {
      continue;
    }
    for (const std::string& each : inodes) {
      if (each == inode) {
        return true;
      }
    }
  }
  return false;
}

// How many sockets the process holds.
int socketsHeld(pid_t pid) {
  int count = 0;
  for (int fd = 0; fd < 64; ++fd) {
    char target[64];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:[", 0) == 0) {
      ++count;
    }
  }
  return count;
}

// One run of vantle in the background, so that the test can act while it runs, with the signal
// state a shell gives it; every wait is bounded by kWait.
class ToolRun : public test::ProgramRun {
 public:
  explicit ToolRun(const std::vector<std::string>& args, Output output = Output::kPipe,
                   bool ignoreSigpipe = false)
      : ProgramRun(test::programPath("vantle"), args, output, ignoreSigpipe) {
    EXPECT_GT(pid(), 0);
    EXPECT_TRUE(watched());
  }

  std::string readLine() { return ProgramRun::readLine(kWait); }
  ProgramResult finish() { return ProgramRun::finish(kWait); }
};

// What a run must give: its streams, and either an exit status or the signal that ended it.
struct Expected {
  std::string out;
  std::string err;
  int exitStatus = 0;
  int signal = 0;  // when set, the run must have been ended by it
};

void expectResult(const ProgramResult& result, const Expected& expected) {
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.out, expected.out);
  EXPECT_EQ(result.err, expected.err);
  if (expected.signal != 0) {
    EXPECT_FALSE(result.exited) << "exit status " << result.exitStatus;
    EXPECT_EQ(result.signal, expected.signal);
  } else {
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exitStatus, expected.exitStatus);
  }
}

// The reply to a call of demo.IEcho with the integer 5: the echo of its request.
constexpr char kEchoOfFive[] =
    "Result: Parcel(36 bytes)\n"
    "  0x00000000: 00000001 0000000a 00650064 006f006d  '........d.e.m.o.'\n"
    "  0x00000010: 0049002e 00630045 006f0068 00000000  '..I.E.c.h.o.....'\n"
    "  0x00000020: 00000005                             '....'\n";

// The one line of a run that lost its registry.
constexpr char kLostRegistry[] = "vantle: lost the connection to the registry\n";

class FaultsTest : public test::RegistryFixture {
 protected:
  // A fault_host (--die-on-call or --never-reply) that must register.
  Daemon* faultHost(const std::string& fault, const std::string& name) {
    Daemon* daemon = daemons_.startBackground(test::programPath("fault_host"), {fault, name});
    EXPECT_EQ(daemon->launchStatus, 0) << Daemons::log(*daemon);
    EXPECT_GT(daemon->pid, 0);
    return daemon;
  }

  // 71 names whose listing is over the 64 KiB that the tool buffers, so that it leaves in more
  // than one write: 70 with a descriptor of 1,000 bytes, then "zz-last", whose host is returned.
  Daemon* longListing() {
    std::vector<std::string> args = {"--descriptor", std::string(1000, 'd')};
    for (int i = 0; i < 70; ++i) {
      args.push_back("bulk-" + std::to_string(100 + i));
    }
    serviceHost(args);
    return serviceHost({"zz-last"});
  }

  static ProgramResult vantle(const std::vector<std::string>& args) {
    return test::runProgram(test::programPath("vantle"), args);
  }

  // After a run: no tool process is left, and the registry holds no more descriptors than it
  // held before the run, once it has seen the tool's connection close.
  void expectNothingLeft(int registryFds) {
    EXPECT_TRUE(test::childrenRunning(test::programPath("vantle")).empty());
    EXPECT_TRUE(eventually([&] { return test::countOpenFds(registry_->pid) <= registryFds; }))
        << test::countOpenFds(registry_->pid) << " descriptors, " << registryFds << " before";
  }
};

TEST_F(FaultsTest, AHostThatDiesDuringTheCallGivesTheResultLineAndDeadObject) {
  struct Row {
    const char* fault;
    bool killedByTest;  // else the host exits by itself when the call arrives
  };
  int round = 0;
  for (const Row& row : {Row{"--die-on-call", false}, Row{"--never-reply", true}}) {
    SCOPED_TRACE(row.fault);
    const std::string name = "mid-call-" + std::to_string(round++);
    Daemon* host = faultHost(row.fault, name);
    const int registryFds = test::countOpenFds(registry_->pid);
    ToolRun run({"call", name, "7", "i32", "5"});
    // The call has reached the host: the descriptor query before it was answered.
    ASSERT_TRUE(Daemons::waitForLogLine(*host, "fault_host: call 7"));
    if (row.killedByTest) {
      Daemons::signal(host, SIGKILL);
    }
    expectResult(run.finish(), {"Result: Parcel(0 bytes)\n", "vantle: call returned status -32\n"});
    ASSERT_TRUE(Daemons::waitForExit(host));
    expectNothingLeft(registryFds - 1);  // the host's connection is gone too
  }
}

TEST_F(FaultsTest, AHostKilledAfterTheLookupIsReportedAsAbsent) {
  Daemon* host = serviceHost({"between"});
  // Stopped, the host cannot answer the descriptor query that follows the lookup.
  Daemons::signal(host, SIGSTOP);
  const int registryFds = test::countOpenFds(registry_->pid);
  ToolRun run({"call", "between", "7", "i32", "5"});
  ASSERT_TRUE(Daemons::waitForLogLineStart(*registry_, "lookup between uid="));
  Daemons::signal(host, SIGKILL);
  expectResult(run.finish(), {"", "vantle: Service between does not exist\n", 10});
  ASSERT_TRUE(Daemons::waitForExit(host));
  expectNothingLeft(registryFds - 1);
}

TEST_F(FaultsTest, AHostKilledWhileListWalksTheNamesLeavesItsNamesWithoutDescriptor) {
  serviceHost({"alpha"});
  Daemon* doomed = serviceHost({"--descriptor", "demo.IDoomed", "beta1", "beta2"});
  serviceHost({"--descriptor", "demo.IGamma", "gamma"});
  Daemons::signal(doomed, SIGSTOP);
  const int registryFds = test::countOpenFds(registry_->pid);
  ToolRun run({"list"});
  // The listing is taken and the walk has come to the stopped host's first name. Its query
  // fails when the host dies, and the registry no longer hands out its second name.
  ASSERT_TRUE(Daemons::waitForLogLineStart(*registry_, "lookup beta1 uid="));
  Daemons::signal(doomed, SIGKILL);
  expectResult(run.finish(), {"Found 4 services:\n"
                              "0\talpha: [demo.IEcho]\n"
                              "1\tbeta1: []\n"
                              "2\tbeta2: []\n"
                              "3\tgamma: [demo.IGamma]\n",
                              ""});
  ASSERT_TRUE(Daemons::waitForExit(doomed));
  expectNothingLeft(registryFds - 1);
}

TEST_F(FaultsTest, ARegistryKilledWhileTheToolWaitsOnItIsALostRegistry) {
  struct Row {
    std::vector<std::string> args;
    Expected expected;
  };
  const std::vector<Row> rows = {
      {{"list"}, {"", kLostRegistry, 20}},
      {{"check", "name"}, {"", kLostRegistry, 20}},
      {{"call", "name", "1"}, {"", kLostRegistry, 20}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    Daemon* registry = registry_ != nullptr ? registry_ : daemons_.startRegistry();
    registry_ = nullptr;
    ASSERT_NE(registry, nullptr);
    // A stopped registry's socket still takes the connection, and never answers on it.
    Daemons::signal(registry, SIGSTOP);
    ToolRun run(row.args);
    ASSERT_TRUE(eventually([&] { return holdsConnectedSocket(run.pid()); }));
    Daemons::signal(registry, SIGKILL);
    ASSERT_TRUE(Daemons::waitForExit(registry));
    expectResult(run.finish(), row.expected);
    EXPECT_TRUE(test::childrenRunning(test::programPath("vantle")).empty());
  }
}

TEST_F(FaultsTest, ARegistryKilledWhileListWalksTheNamesEndsTheWalkAsALostRegistry) {
  serviceHost({"alpha"});
  Daemon* stuck = serviceHost({"beta"});
  serviceHost({"gamma"});
  Daemons::signal(stuck, SIGSTOP);
  ToolRun run({"list"});
  // The tool waits for beta's descriptor; then the registry goes, and beta's host with it. The
  // registry logs the lookup before its reply goes out, so the tool is only surely waiting
  // once it holds beta's channel: its sockets are then the registry connection and the
  // channels it keeps to alpha's host and to beta's.
  ASSERT_TRUE(Daemons::waitForLogLineStart(*registry_, "lookup beta uid="));
  ASSERT_TRUE(eventually([&] { return socketsHeld(run.pid()) == 3; }));
  Daemons::signal(registry_, SIGKILL);
  ASSERT_TRUE(Daemons::waitForExit(registry_));
  Daemons::signal(stuck, SIGKILL);
  // The lookup of gamma finds no registry to ask: the lines printed stay, and the walk ends.
  expectResult(run.finish(), {"Found 3 services:\n"
                              "0\talpha: [demo.IEcho]\n"
                              "1\tbeta: []\n",
                              kLostRegistry, 20});
  EXPECT_TRUE(test::childrenRunning(test::programPath("vantle")).empty());
}

TEST_F(FaultsTest, AServiceThatNeverAnswersBlocksTheToolUntilASignalEndsIt) {
  struct Row {
    bool stoppedServiceHost;  // else a fault_host that never replies to the call
    int signal;
  };
  // Each round ends with the registry as it found it: nothing but its own descriptors.
  const int emptyRegistryFds = test::countOpenFds(registry_->pid);
  int round = 0;
  for (const Row& row :
       {Row{false, SIGINT}, Row{false, SIGTERM}, Row{true, SIGINT}, Row{true, SIGTERM}}) {
    SCOPED_TRACE(std::string(row.stoppedServiceHost ? "stopped service-host, " : "fault_host, ") +
                 strsignal(row.signal));
    const std::string name = "silent-" + std::to_string(round++);
    Daemon* host = row.stoppedServiceHost ? serviceHost({name}) : faultHost("--never-reply", name);
    // A connection of the test's own: once the host has answered on it, the host is serving
    // and its descriptors and the registry's are what they stay at while nothing else runs.
    sp<ServiceManager> serviceManager = defaultServiceManager();
    ASSERT_NE(serviceManager, nullptr);
    sp<IBinder> held = serviceManager->lookup(String16(name.c_str()));
    ASSERT_NE(held, nullptr);
    Parcel reply;
    ASSERT_EQ(held->invoke(kDescriptorQueryCode, Parcel(), &reply), kOk);
    const int registryFds = test::countOpenFds(registry_->pid);
    const int hostFds = test::countOpenFds(host->pid);

    if (row.stoppedServiceHost) {
      Daemons::signal(host, SIGSTOP);
    }
    ToolRun run({"call", name, "7", "i32", "5"});
    // The stopped host blocks the tool in the descriptor query, the other one in the call.
    if (row.stoppedServiceHost) {
      ASSERT_TRUE(Daemons::waitForLogLineStart(*registry_, "lookup " + name + " uid=", 2));
    } else {
      ASSERT_TRUE(Daemons::waitForLogLine(*host, "fault_host: call 7"));
    }
    ::kill(run.pid(), row.signal);
    expectResult(run.finish(), {"", "", 0, row.signal});
    expectNothingLeft(registryFds);
    if (row.stoppedServiceHost) {
      // Let go, the host drops the connection of the tool that went, and serves again.
      Daemons::signal(host, SIGCONT);
      EXPECT_TRUE(eventually([&] { return test::countOpenFds(host->pid) == hostFds; }))
          << test::countOpenFds(host->pid) << " descriptors, " << hostFds << " before";
      expectResult(vantle({"call", name, "1", "i32", "5"}), {kEchoOfFive, ""});
    }
    Daemons::stop(host);
    held.clear();
    serviceManager.clear();
    EXPECT_TRUE(eventually([&] { return test::countOpenFds(registry_->pid) == emptyRegistryFds; }));
  }
}

TEST_F(FaultsTest, OutputThatCannotBeWrittenIsAnError) {
  serviceHost({"out"});
  struct Row {
    const char* what;
    Output output;
    bool ignoreSigpipe;
    Expected expected;
  };
  const Expected writeError = {"", "vantle: write error on standard output\n", 10};
  const std::vector<Row> rows = {
      {"full disk", Output::kDevFull, false, writeError},
      {"closed pipe, SIGPIPE ignored", Output::kClosedPipe, true, writeError},
      // Like any filter, the tool is ended by SIGPIPE, without a word.
      {"closed pipe", Output::kClosedPipe, false, {"", "", 0, SIGPIPE}},
  };
  const int registryFds = test::countOpenFds(registry_->pid);
  for (const Row& row : rows) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"call", "out", "1"}}) {
      SCOPED_TRACE(std::string(row.what) + ", " + args[0]);
      ToolRun run(args, row.output, row.ignoreSigpipe);
      expectResult(run.finish(), row.expected);
      expectNothingLeft(registryFds);
    }
  }
}

TEST_F(FaultsTest, AClosedStandardOutputIsAWriteErrorAndNoConnectionTakesItsPlace) {
  // Some of the output is written while the walk goes on, when the tool's connections are open.
  longListing();
  const int registryFds = test::countOpenFds(registry_->pid);
  int round = 0;
  for (Output output : {Output::kClosed, Output::kClosedWithInput}) {
    SCOPED_TRACE(output == Output::kClosed ? "standard output closed" : "and standard input");
    ToolRun run({"list"}, output);
    expectResult(run.finish(), {"", "vantle: write error on standard output\n", 10});
    // Had a connection taken a closed stream's number, the listing would have gone into it,
    // and the registry or a host would have dropped it before the walk came to the end.
    EXPECT_TRUE(Daemons::waitForLogLineStart(*registry_, "lookup zz-last uid=", ++round));
    expectNothingLeft(registryFds);
  }
}

TEST_F(FaultsTest, AHostStartedWithStandardErrorClosedServesAndLogsIntoNoConnection) {
  // --verbose writes a line to standard error for every call the host receives.
  const ProgramResult launch =
      test::runProgram("/bin/sh", {"-c", "exec \"$0\" --background --verbose closed-log 2>&-",
                                   test::programPath("service-host")});
  EXPECT_TRUE(launch.exited && launch.exitStatus == 0) << launch.err;
  const std::vector<pid_t> hosts = test::childrenRunning(test::programPath("service-host"));
  ASSERT_EQ(hosts.size(), 1u);
  // Had its registry connection taken descriptor 2, the first line would have gone into it,
  // and the registry would have dropped the host.
  for (int call = 0; call < 2; ++call) {
    expectResult(vantle({"call", "closed-log", "1", "i32", "5"}), {kEchoOfFive, ""});
  }
  expectResult(vantle({"list"}), {"Found 1 services:\n0\tclosed-log: [demo.IEcho]\n", ""});
  ::kill(hosts[0], SIGTERM);
  const int processFd = test::openPidFd(hosts[0]);
  ASSERT_GE(processFd, 0);
  pollfd ended{processFd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, static_cast<int>(kWait.count())), 1);
  ::close(processFd);
  int status = 0;
  EXPECT_EQ(::waitpid(hosts[0], &status, 0), hosts[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FaultsTest, AReaderThatTakesTheFirstLineEndsTheToolBySigpipe) {
  // The first write reaches the reader, a later one finds the pipe closed.
  Daemon* last = longListing();
  // The tool cannot get past the last name until the reader has gone.
  Daemons::signal(last, SIGSTOP);
  const int registryFds = test::countOpenFds(registry_->pid);
  ToolRun run({"list"});
  EXPECT_EQ(run.readLine(), "Found 71 services:\n");
  // The reader goes while the tool still has output to write, either the rest of its first
  // write or the lines from the last name on.
  run.closeOutput();
  Daemons::signal(last, SIGCONT);
  expectResult(run.finish(), {"", "", 0, SIGPIPE});
  expectNothingLeft(registryFds);
}

TEST_F(FaultsTest, HostsRegisterAgainWithARestartedRegistryUnlessAskedToExit) {
  for (int signalNumber : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signalNumber));
    if (registry_ == nullptr) {
      registry_ = daemons_.startRegistry();
    }
    ASSERT_NE(registry_, nullptr);
    Daemon* staying = serviceHost({"one", "two"});
    Daemon* leaving = serviceHost({"--exit-on-registry-loss", "three"});
    expectResult(vantle({"check", "two"}), {"Service two: found\n", ""});

    Daemons::signal(registry_, signalNumber);
    ASSERT_TRUE(Daemons::waitForExit(registry_));
    registry_ = nullptr;
    // The host asked to exit says so and exits 1; the other waits for a registry.
    ASSERT_TRUE(Daemons::waitForExit(leaving));
    EXPECT_EQ(leaving->exitStatus(), 1);
    EXPECT_TRUE(Daemons::waitForLogLine(*leaving, "service-host: registry connection lost"))
        << Daemons::log(*leaving);
    EXPECT_TRUE(Daemons::waitForLogLine(
        *staying, "service-host: registry connection lost, connecting again"));
    expectResult(vantle({"list"}), {"", "vantle: Unable to get default service manager!\n", 20});

    registry_ = daemons_.startRegistry();
    ASSERT_NE(registry_, nullptr);
    ASSERT_TRUE(
        Daemons::waitForLogLine(*staying, "service-host: registry back, 2 names registered again"))
        << Daemons::log(*staying);
    EXPECT_TRUE(staying->running());
    Daemon* again = serviceHost({"three"});
    expectResult(vantle({"list"}), {"Found 3 services:\n"
                                    "0\tone: [demo.IEcho]\n"
                                    "1\tthree: [demo.IEcho]\n"
                                    "2\ttwo: [demo.IEcho]\n",
                                    ""});
    expectResult(vantle({"call", "one", "1", "i32", "5"}), {kEchoOfFive, ""});
    // The next round starts from a registry and hosts of its own.
    Daemons::stop(staying);
    Daemons::stop(again);
    Daemons::stop(registry_);
    registry_ = nullptr;
  }
}

}  // namespace
}  // namespace vantle
