// Parties that do not answer, seen from the tool, for real: the registry and root's good hosts
// run as root in the test's own namespaces, the parties that do not answer as other uids (through
// setpriv), each with the names the registry's policy grants it. For each party: what `list`,
// `check` and `call` print, their exit statuses, and a generous upper bound on their time; the
// good hosts' lines must come complete with their descriptors. The bounds are hang guards far
// above the tool's deadlines (deadlines.h) and far below what a wait per name would take; the
// times themselves are printed ("unresponsive: ...").
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "daemons.h"
#include "paths.h"
#include "proc_info.h"
#include "run_program.h"

namespace vantle::unresponsive {
namespace {

using test::Daemon;
using test::Daemons;
using test::ProgramResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uid_t kSilentUid = 2001;   // a registry connection that never reads again
constexpr uid_t kStoppedUid = 2002;  // a stopped service-host
constexpr uid_t kSleepyUid = 2003;   // a handler that sleeps past the call deadline
constexpr uid_t kCallerUid = 1002;   // a user of the tool who is neither root nor a host's uid
constexpr uid_t kFirstManyUid = 2100;
constexpr int kManyHosts = 16;

// The tool's deadlines, as vantle(1) states them.
constexpr milliseconds kCallDeadline{25000};
constexpr milliseconds kRegistryDeadline{25000};

// Hang guards: one party that does not answer may add 1 s to a run, 16 of them 3 s; the rest of
// each bound is room for a loaded machine and the sanitizer build.
constexpr milliseconds kOneStalledBound{4000};
constexpr milliseconds kManyStalledBound{7000};
// Past a 25 s deadline.
constexpr milliseconds kPastDeadlineBound{kCallDeadline + milliseconds(6000)};
constexpr milliseconds kRunGuard{60000};

// Root's names, around every other party's in the listing's order.
const std::vector<std::string> kGoodNames = {"a.good", "m.good", "z.good"};
constexpr char kGoodDescriptor[] = "demo.IGood";

struct Timed {
  ProgramResult result;
  milliseconds took{0};
};

// Starts vantle with the words; finish() waits for it and times it from its start.
class TimedRun {
 public:
  explicit TimedRun(const std::vector<std::string>& args)
      : start_(Clock::now()), run_(test::programPath("vantle"), args) {}
  test::ProgramRun& process() { return run_; }
  Timed finish() {
    Timed run;
    run.result = run_.finish(kRunGuard);
    run.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start_);
    return run;
  }

 private:
  Clock::time_point start_;
  test::ProgramRun run_;
};

Timed vantle(const std::vector<std::string>& args) { return TimedRun(args).finish(); }

// What one run must give, and the most it may take.
struct Expected {
  std::string out;
  std::string err;
  int status = 0;
  milliseconds bound;
};

void expectRun(const Timed& run, const Expected& expected, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(run.result.exited) << "signal " << run.result.signal
                                 << (run.result.timedOut ? ", timed out" : "");
  EXPECT_EQ(run.result.out, expected.out);
  EXPECT_EQ(run.result.err, expected.err);
  EXPECT_EQ(run.result.exitStatus, expected.status);
  EXPECT_LT(run.took, expected.bound);
  std::printf("unresponsive: %s: %lld ms\n", what.c_str(),
              static_cast<long long>(run.took.count()));
}

// The listing of the names, in order, with the descriptor of root's and empty brackets for the
// others'.
std::string listing(std::vector<std::string> names) {
  names.insert(names.end(), kGoodNames.begin(), kGoodNames.end());
  std::sort(names.begin(), names.end());
  std::string text = "Found " + std::to_string(names.size()) + " services:\n";
  for (size_t i = 0; i < names.size(); ++i) {
    const bool good = std::find(kGoodNames.begin(), kGoodNames.end(), names[i]) != kGoodNames.end();
    text += std::to_string(i) + "\t" + names[i] + ": [" + (good ? kGoodDescriptor : "") + "]\n";
  }
  return text;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    std::string name = prefix;
    name.append(4 - std::min<size_t>(4, digits.size()), '0');
    name += digits;
    names.push_back(name);
  }
  return names;
}

class UnresponsiveTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    char pattern[] = "/tmp/vantle-unresponsive-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string policy = "own slow.* " + std::to_string(kSilentUid) + "\n" + "own stop.* " +
                         std::to_string(kStoppedUid) + "\n" + "own sleepy " +
                         std::to_string(kSleepyUid) + "\n" + "own many.*";
    for (int i = 0; i < kManyHosts; ++i) {
      policy += " " + std::to_string(kFirstManyUid + static_cast<uid_t>(i));
    }
    std::ofstream(dir_ + "/registry.policy") << policy << "\n";
    registry_ = daemons_.startRegistry(true, {"--policy", dir_ + "/registry.policy"});
    ASSERT_NE(registry_, nullptr);
    std::vector<std::string> good = {"--descriptor", kGoodDescriptor};
    good.insert(good.end(), kGoodNames.begin(), kGoodNames.end());
    Daemon* host = daemons_.startServiceHost(good);
    ASSERT_EQ(host->launchStatus, 0) << Daemons::log(*host);
  }

  void TearDown() override {
    // Let go, the stopped hosts take their SIGTERM at once.
    for (Daemon* host : stopped_) {
      if (host->running()) {
        Daemons::signal(host, SIGCONT);
      }
    }
    daemons_.stopAll();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  // A program of another uid that goes to the background once its names are registered.
  Daemon* startAs(uid_t uid, const std::string& program, const std::vector<std::string>& args) {
    Daemon* daemon = daemons_.startThroughSetpriv(uid, test::programPath(program), args);
    EXPECT_EQ(daemon->launchStatus, 0) << Daemons::log(*daemon);
    EXPECT_TRUE(daemon->running());
    return daemon;
  }

  // A service-host of the uid with the names, stopped once registered.
  Daemon* stoppedHost(uid_t uid, const std::vector<std::string>& names) {
    std::vector<std::string> args = {"--background"};
    args.insert(args.end(), names.begin(), names.end());
    Daemon* host = startAs(uid, "service-host", args);
    if (host->running()) {
      Daemons::signal(host, SIGSTOP);
      stopped_.push_back(host);
    }
    return host;
  }

  // list, check and call of the first of the names, each against what an unanswered descriptor
  // query gives: empty brackets in the listing, a service that does not exist for call.
  void expectQueriesGiveUp(const std::vector<std::string>& names, milliseconds bound,
                           const std::string& what) {
    const Timed answered = vantle({"check", kGoodNames[0]});
    expectRun(vantle({"list"}), {listing(names), "", 0, bound}, what + ", list");
    expectRun(vantle({"check", names[0]}), {"Service " + names[0] + ": found\n", "", 0, bound},
              what + ", check");
    expectRun(vantle({"call", names[0], "1"}),
              {"", "vantle: Service " + names[0] + " does not exist\n", 10, bound},
              what + ", call");
    // The good hosts are served as before.
    expectRun(answered, {"Service " + kGoodNames[0] + ": found\n", "", 0, bound},
              what + ", check of a good name before");
  }

  Daemons daemons_;
  Daemon* registry_ = nullptr;
  std::vector<Daemon*> stopped_;
  std::string dir_;
};

TEST_F(UnresponsiveTest, ARegistryConnectionThatNeverReadsAgainCostsOneDeadline) {
  for (const int count : {1, 1000}) {
    SCOPED_TRACE(std::to_string(count) + " names");
    const std::vector<std::string> names = numbered("slow." + std::to_string(count) + ".", count);
    std::vector<std::string> args = {"--stop-reading"};
    args.insert(args.end(), names.begin(), names.end());
    Daemon* silent = startAs(kSilentUid, "fault_host", args);
    expectQueriesGiveUp(names, kOneStalledBound,
                        "a connection that never reads, " + std::to_string(count) + " names");
    Daemons::stop(silent);
  }
}

TEST_F(UnresponsiveTest, AStoppedServiceHostCostsOneDeadline) {
  const std::vector<std::string> names = numbered("stop.", 10);
  Daemon* stopped = stoppedHost(kStoppedUid, names);
  expectQueriesGiveUp(names, kOneStalledBound, "a stopped service-host");
  // Let go, it serves again: the deadline gave up on it for one run only.
  Daemons::signal(stopped, SIGCONT);
  expectRun(vantle({"call", names[3], "1"}),
            {"Result: Parcel(32 bytes)\n"
             "  0x00000000: 00000001 0000000a 00650064 006f006d  '........d.e.m.o.'\n"
             "  0x00000010: 0049002e 00630045 006f0068 00000000  '..I.E.c.h.o.....'\n",
             "", 0, kOneStalledBound},
            "the host let go, call");
}

// A stopped host reads none of its new clients, and the registry hands no more of one caller
// uid's to it past their cap: the name is still registered, and every command says so.
TEST_F(UnresponsiveTest, AHostTooBusyForNewClientsKeepsItsNameFoundListedAndCalled) {
  stoppedHost(kStoppedUid, {"stop.busy"});
  const std::string tool = test::programPathFor(test::programPath("vantle"), kCallerUid);
  const auto asCaller = [&](const std::vector<std::string>& args) {
    const auto start = Clock::now();
    Timed run;
    run.result =
        test::runProgram(test::kSetprivPath, test::asUid(kCallerUid, tool, args), kRunGuard);
    run.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return run;
  };
  // Past the 64 new clients of one caller uid that a host may leave unread.
  for (int i = 0; i < 70; ++i) {
    expectRun(asCaller({"check", "stop.busy"}),
              {"Service stop.busy: found\n", "", 0, kOneStalledBound},
              "check " + std::to_string(i + 1) + " of a busy host");
  }
  expectRun(asCaller({"list"}), {listing({"stop.busy"}), "", 0, kOneStalledBound},
            "list with a busy host");
  // Its call fails at once with the busy host's status; a host that was only stopped would
  // have been reported as missing once its descriptor query gave up.
  expectRun(
      asCaller({"call", "stop.busy", "1"}),
      {"Result: Parcel(0 bytes)\n", "vantle: call returned status -11\n", 0, kOneStalledBound},
      "call of a busy host");
}

TEST_F(UnresponsiveTest, SixteenStoppedHostsOfSixteenUidsCostUnderThreeSeconds) {
  std::vector<std::string> names;
  for (int i = 0; i < kManyHosts; ++i) {
    const std::vector<std::string> own = numbered("many." + std::to_string(10 + i) + ".", 5);
    stoppedHost(kFirstManyUid + static_cast<uid_t>(i), own);
    names.insert(names.end(), own.begin(), own.end());
  }
  expectQueriesGiveUp(names, kManyStalledBound, "16 stopped hosts");
}

TEST_F(UnresponsiveTest, AHandlerThatSleepsPastTheCallDeadlineEndsTheCallWithMinus110) {
  Daemon* sleepy = startAs(kSleepyUid, "fault_host", {"--slow-reply", "40000", "sleepy"});
  TimedRun call({"call", "sleepy", "1"});
  ASSERT_TRUE(Daemons::waitForLogLine(*sleepy, "fault_host: call 1"));
  // The host serves on one thread: while its handler sleeps, its descriptor query is not
  // answered either, and the listing gives up on it.
  expectRun(vantle({"list"}), {listing({"sleepy"}), "", 0, kOneStalledBound},
            "a host in a sleeping handler, list");
  expectRun(vantle({"check", "sleepy"}), {"Service sleepy: found\n", "", 0, kOneStalledBound},
            "a host in a sleeping handler, check");
  const Timed called = call.finish();
  EXPECT_GE(called.took, kCallDeadline);
  expectRun(
      called,
      {"Result: Parcel(0 bytes)\n", "vantle: call returned status -110\n", 0, kPastDeadlineBound},
      "a handler that sleeps 40 s, call");
}

TEST_F(UnresponsiveTest, AHandlersCallsToOtherServicesHaveDeadlinesToo) {
  stoppedHost(kStoppedUid, {"stop.target"});
  // Root's relay, whose handler calls stop.target with a deadline of 2 s and answers with the
  // status that call gave.
  Daemon* relay = daemons_.startBackground(test::programPath("fault_host"),
                                           {"--relay", "stop.target", "2000", "relay"});
  ASSERT_EQ(relay->launchStatus, 0) << Daemons::log(*relay);
  const std::string timedOut =
      "Result: Parcel(4 bytes)\n"
      "  0x00000000: ffffff92                             '....'\n";
  const Timed first = vantle({"call", "relay", "1"});
  EXPECT_GE(first.took, milliseconds(2000));
  expectRun(first, {timedOut, "", 0, kOneStalledBound}, "a handler calling a stopped host");
  // The relay's service manager has given that host up: the next call fails at once.
  const Timed second = vantle({"call", "relay", "1"});
  EXPECT_LT(second.took, milliseconds(2000));
  expectRun(second, {timedOut, "", 0, kOneStalledBound}, "the same, once given up");
}

TEST_F(UnresponsiveTest, AStoppedRegistryIsGivenUpOnAfterItsDeadline) {
  Daemons::signal(registry_, SIGSTOP);
  // Side by side: each waits out the same deadline.
  TimedRun list({"list"});
  TimedRun check({"check", kGoodNames[0]});
  TimedRun call({"call", kGoodNames[0], "1"});
  const Expected unanswered = {"", "vantle: the registry did not answer\n", 20,
                               kRegistryDeadline + milliseconds(6000)};
  for (auto [run, what] :
       {std::pair{&list, "list"}, std::pair{&check, "check"}, std::pair{&call, "call"}}) {
    const Timed ended = run->finish();
    EXPECT_GE(ended.took, kRegistryDeadline) << what;
    expectRun(ended, unanswered, std::string("a stopped registry, ") + what);
  }
  Daemons::signal(registry_, SIGCONT);
}

TEST_F(UnresponsiveTest, ARegistryStoppedInAWalkKeepsTheLinesAndTheyReachAPipeAtOnce) {
  // The walk waits on the stopped host's query, and the lines before it reach the pipe during
  // that wait. Meanwhile the registry stops, so the next lookup waits out the registry's
  // deadline; the rest of the line before it reaches the pipe too, while the tool still waits,
  // so a user who ends it with Ctrl-C keeps every line.
  stoppedHost(kStoppedUid, {"stop.gate"});
  TimedRun list({"list"});
  std::string read;
  for (int line = 0; line < 3; ++line) {
    read += list.process().readLine(milliseconds(10000));
  }
  EXPECT_EQ(read, "Found 4 services:\n0\ta.good: [demo.IGood]\n1\tm.good: [demo.IGood]\n");
  // Within the query's 900 ms, the lookup of stop.gate having been answered.
  Daemons::signal(registry_, SIGSTOP);
  EXPECT_EQ(list.process().readLine(milliseconds(10000)), "2\tstop.gate: []\n");
  ::kill(list.process().pid(), SIGINT);
  const Timed ended = list.finish();
  EXPECT_FALSE(ended.result.exited);
  EXPECT_EQ(ended.result.signal, SIGINT);
  EXPECT_EQ(ended.result.out, "");
  EXPECT_LT(ended.took, kRegistryDeadline);
  Daemons::signal(registry_, SIGCONT);
}

}  // namespace
}  // namespace vantle::unresponsive
