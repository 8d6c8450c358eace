// The monitor tap end to end: hosts of two uids (nobody's echo host with handler threads, root's
// slow host served on its loop), `registryctl monitor` and `registryctl capture` watching them
// while known calls are made, the JSON parsed and checked key by key, a monitor that never reads
// (the other callers unharmed, the host's memory bounded, the drops counted), the uids that may
// not watch refused, and a capture read back by tshark with the platform's dissector. Runs as
// root in its private namespaces; the other uids act through setpriv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "daemons.h"
#include "echo_and_slow_hosts.h"
#include "host/call_tap.h"
#include "paths.h"
#include "poll_until.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle {
namespace {

using json = nlohmann::ordered_json;  // keys in the order written
using test::Daemon;
using test::Daemons;
using test::int32Request;
using test::kNobody;
using test::kStranger;
using test::ProgramResult;

constexpr int kSlowMillis = 50;
constexpr std::chrono::milliseconds kGuard{10000};
constexpr char kTsharkPath[] = "/usr/bin/tshark";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A program as uid: root directly, another uid through setpriv.
std::pair<std::string, std::vector<std::string>> commandAs(uid_t uid,
                                                           const std::vector<std::string>& args) {
  const std::string program = test::programPath("registryctl");
  if (uid == 0) {
    return {program, args};
  }
  return {test::kSetprivPath, test::asUid(uid, test::programPathFor(program, uid), args)};
}

// registryctl running in the background, its standard output in a file.
struct Watcher {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;

  std::string out() const { return readFile(outPath); }
  std::string err() const { return readFile(errPath); }
  // Waits until the output holds text.
  bool waitFor(const std::string& text) const {
    return test::pollUntil([&] { return out().find(text) != std::string::npos; }, kGuard);
  }
  bool waitForErr(const std::string& text) const {
    return test::pollUntil([&] { return err().find(text) != std::string::npos; }, kGuard);
  }
  bool waitForLines(size_t count) const {
    return test::pollUntil([&] { return linesOf(out()).size() >= count; }, kGuard);
  }
  // Ends it with signal; its exit status, or -1.
  int stop(int signal = SIGINT) {
    ::kill(pid, signal);
    int waitStatus = 0;
    if (!test::waitForChild(pid, kGuard, &waitStatus)) {
      ::kill(pid, SIGKILL);
      static_cast<void>(test::waitForChild(pid, kGuard, &waitStatus));
      return -1;
    }
    pid = -1;
    return test::exitStatusOf(waitStatus);
  }
};

class MonitorTest : public test::EchoAndSlowHosts {
 protected:
  MonitorTest() : EchoAndSlowHosts("monitor", std::filesystem::perms::all, kSlowMillis, {"slow"}) {}

  void TearDown() override {
    for (Watcher& watcher : watchers_) {
      if (watcher.pid > 0) {
        watcher.stop(SIGKILL);
      }
    }
    EchoAndSlowHosts::TearDown();
  }

  Watcher& watch(uid_t uid, const std::vector<std::string>& args) {
    Watcher watcher;
    watcher.outPath = dir_ + "/watch" + std::to_string(watchers_.size());
    watcher.errPath = watcher.outPath + ".err";
    const int out = ::open(watcher.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(watcher.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(out, 0);
    EXPECT_GE(err, 0);
    test::LaunchOptions options;
    options.out = out;
    options.err = err;
    const auto [program, argv] = commandAs(uid, args);
    watcher.pid = test::launchProgram(program, argv, options);
    ::close(out);
    ::close(err);
    EXPECT_GT(watcher.pid, 0);
    watchers_.push_back(watcher);
    return watchers_.back();
  }

  // demo.echo's object on a channel of its own (its own service manager), attached as a monitor
  // of it; null when that failed.
  sp<IBinder> attachedMonitor() {
    const sp<ServiceManager> own = defaultServiceManager();
    sp<IBinder> tapped = own != nullptr ? own->lookup(String16("demo.echo")) : nullptr;
    Parcel attached;
    if (tapped == nullptr || tapped->invoke(kMonitorQueryCode, int32Request(0), &attached) != kOk) {
      ADD_FAILURE() << "cannot attach a monitor to demo.echo";
      return nullptr;
    }
    return tapped;
  }

  // nobody's relay, which calls target with the code it is called with.
  void relayCall(const std::string& target, uint32_t code) {
    Daemon* daemon = relay(target, 5000, "demo.relay");
    ASSERT_EQ(daemon->launchStatus, 0);
    Parcel relayed;
    ASSERT_EQ(lookUp("demo.relay")->invoke(code, Parcel(), &relayed), kOk);
    // The pid the registry was told: that of the process that connected, before it forked.
    relayPid_ = daemon->launcherPid;
  }

  pid_t relayPid_ = -1;
  std::list<Watcher> watchers_;  // a list: the references watch gives stay good
};

TEST_F(MonitorTest, SeesEveryCallInOrderWithItsFieldsAndFilters) {
  Watcher& all = watch(0, {"--json", "monitor", "--bytes", "demo.echo", "slow"});
  Watcher& filtered = watch(0, {"monitor", "--uid", "65534", "--code", "0x1", "demo.echo"});
  ASSERT_TRUE(all.waitFor(R"({"name":"demo.echo","state":"answered","status":0})")) << all.out();
  ASSERT_TRUE(all.waitFor(R"({"name":"slow","state":"answered","status":0})")) << all.out();
  ASSERT_TRUE(filtered.waitFor("demo.echo: answered (status 0)")) << filtered.out();
  for (int i = 0; i < 5; ++i) {
    call("demo.echo", 1, int32Request(i), kOk);
  }
  call("demo.echo", kDescriptorQueryCode, int32Request(7), kBadValue);
  call("slow", 2, Parcel(), kOk);
  relayCall("demo.echo", 1);
  // 2 state lines, 5 echoes, the bad query, the slow call, the relayed echo.
  ASSERT_TRUE(all.waitForLines(10)) << all.out();
  ASSERT_TRUE(filtered.waitForLines(2)) << filtered.out();
  EXPECT_EQ(all.stop(), 0);
  EXPECT_EQ(filtered.stop(SIGTERM), 0);

  std::vector<json> echo;
  std::vector<json> slow;
  for (const std::string& line : linesOf(all.out())) {
    const json record = json::parse(line);
    if (record.contains("state")) {
      continue;
    }
    (record["name"] == "demo.echo" ? echo : slow).push_back(record);
  }
  ASSERT_EQ(echo.size(), 7u) << all.out();
  ASSERT_EQ(slow.size(), 1u) << all.out();
  const std::vector<std::string> keys = {
      "time",         "time_ns", "name",   "uid",        "pid",        "code",    "flags",
      "request_size", "status",  "closed", "reply_size", "handler_ns", "request", "reply"};
  for (const json& record : echo) {
    std::vector<std::string> have;
    for (const auto& [key, value] : record.items()) {
      have.push_back(key);
    }
    EXPECT_EQ(have, keys);
  }
  const std::string hexOf[] = {"00000000", "01000000", "02000000", "03000000", "04000000"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(echo[i]["uid"], 0);
    EXPECT_EQ(echo[i]["pid"], ::getpid());
    EXPECT_EQ(echo[i]["code"], 1);
    EXPECT_EQ(echo[i]["request_size"], 4);
    EXPECT_EQ(echo[i]["status"], 0);
    EXPECT_EQ(echo[i]["closed"], false);
    EXPECT_EQ(echo[i]["reply_size"], 4);
    EXPECT_EQ(echo[i]["request"], hexOf[i]) << "in order";
    EXPECT_EQ(echo[i]["reply"], hexOf[i]);
    if (i > 0) {
      EXPECT_GE(echo[i]["time_ns"].get<uint64_t>(), echo[i - 1]["time_ns"].get<uint64_t>());
    }
  }
  EXPECT_EQ(echo[5]["code"], kDescriptorQueryCode);
  EXPECT_EQ(echo[5]["status"], kBadValue);
  EXPECT_EQ(echo[5]["request"], "07000000");
  EXPECT_EQ(echo[5]["reply_size"], 0);
  EXPECT_EQ(echo[6]["uid"], kNobody);
  EXPECT_EQ(echo[6]["pid"], relayPid_);
  EXPECT_EQ(slow[0]["uid"], 0);
  EXPECT_EQ(slow[0]["code"], 2);
  EXPECT_GE(slow[0]["handler_ns"].get<uint64_t>(), uint64_t{kSlowMillis} * 1000 * 1000);

  // The filtered one saw only nobody's echo, as a line of text.
  const std::vector<std::string> lines = linesOf(filtered.out());
  ASSERT_EQ(lines.size(), 2u) << filtered.out();
  EXPECT_NE(lines[1].find(" demo.echo uid=65534 pid=" + std::to_string(relayPid_) +
                          " code=0x00000001 request=0 status=0 reply=0 time="),
            std::string::npos)
      << lines[1];
}

// A host that stops answering is shown as such once its deadline has passed, and the other
// host's calls go on being shown meanwhile.
TEST_F(MonitorTest, AHostThatStopsAnsweringHoldsUpNoOther) {
  Watcher& watcher = watch(0, {"monitor", "slow", "demo.echo"});
  ASSERT_TRUE(watcher.waitFor("slow: answered (status 0)")) << watcher.out();
  ASSERT_TRUE(watcher.waitFor("demo.echo: answered (status 0)")) << watcher.out();
  ASSERT_EQ(::kill(slow_->pid, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  call("demo.echo", 1, int32Request(1), kOk);
  EXPECT_TRUE(watcher.waitFor(" demo.echo uid=0 ")) << watcher.out();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "the echo's record waited for the stopped host";
  EXPECT_TRUE(watcher.waitFor("slow: no-answer (status -110)")) << watcher.out();
  call("demo.echo", 1, int32Request(2), kOk);
  EXPECT_TRUE(test::pollUntil(
      [&] {
        const std::string out = watcher.out();
        return out.find(" demo.echo uid=0 ", out.find("slow: no-answer")) != std::string::npos;
      },
      kGuard))
      << watcher.out();
  ASSERT_EQ(::kill(slow_->pid, SIGCONT), 0);
  EXPECT_EQ(watcher.stop(), 0);
}

// A monitor that never reads: the calls of others go on as before, the host's queue stops at
// its bound, and the monitor's next read has the records that fit and the count of the others.
TEST_F(MonitorTest, AMonitorThatDoesNotReadCostsOthersNothingAndCountsTheDrops) {
  const sp<IBinder> tapped = attachedMonitor();
  ASSERT_NE(tapped, nullptr);
  const auto rss = [&] {
    std::ifstream status("/proc/" + std::to_string(echo_->pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) {
        return std::stol(line.substr(6));
      }
    }
    return 0L;
  };
  const sp<IBinder> echo = lookUp("demo.echo");
  const auto calls = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Parcel reply;
      ASSERT_EQ(echo->invoke(1, int32Request(i), &reply), kOk);
    }
  };
  const int full = static_cast<int>(kTapQueueRecords);
  calls(full);
  const long atBound = rss();
  calls(3 * full);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer keeps freed memory in quarantine: the resident size says nothing.)
  EXPECT_LT(rss() - atBound, 1024) << "kB the host grew past its queue's bound";
#else
  static_cast<void>(atBound);
#endif
  Parcel records;
  ASSERT_EQ(tapped->invoke(kMonitorQueryCode, int32Request(0), &records), kOk);
  wire::TapBatch read;
  ASSERT_TRUE(wire::decodeTapBatch(wire::Bytes(records.data(), records.dataSize()), &read));
  EXPECT_EQ(read.dropped, 3u * kTapQueueRecords);
  ASSERT_EQ(read.records.size(), kTapQueueRecords);
  EXPECT_EQ(read.records.front().requestSize, 4u);
  EXPECT_FALSE(read.records.front().hasBytes);
}

// A query that finds records waiting that are not yet due is held until they are: a monitor
// that asks again as soon as it has read gets a batch per kTapBatchWait, not one per call.
TEST_F(MonitorTest, AQueryFindingRecordsNotYetDueIsHeldForTheBatch) {
  const sp<IBinder> tapped = attachedMonitor();
  ASSERT_NE(tapped, nullptr);
  const sp<IBinder> echo = lookUp("demo.echo");
  for (int round = 0; round < 3; ++round) {
    const auto before = std::chrono::steady_clock::now();
    Parcel reply;
    ASSERT_EQ(echo->invoke(1, int32Request(round), &reply), kOk);
    Parcel records;
    ASSERT_EQ(tapped->invoke(kMonitorQueryCode, int32Request(0), &records), kOk);
    EXPECT_GE(std::chrono::steady_clock::now() - before, kTapBatchWait) << "round " << round;
    wire::TapBatch batch;
    ASSERT_TRUE(wire::decodeTapBatch(wire::Bytes(records.data(), records.dataSize()), &batch));
    ASSERT_EQ(batch.records.size(), 1u);
    EXPECT_EQ(batch.records[0].code, 1u);
  }
}

TEST_F(MonitorTest, OnlyRootAndTheHostsOwnUidMayWatch) {
  struct Case {
    uid_t uid;
    std::string name;
    std::string state;
  };
  const Case cases[] = {
      {kStranger, "demo.echo", "refused (status -1)"},
      {kNobody, "slow", "refused (status -1)"},
      {kNobody, "demo.echo", "answered (status 0)"},
      {0, "never.there", "not-registered"},
  };
  for (const Case& each : cases) {
    Watcher& watcher = watch(each.uid, {"monitor", "--bytes", each.name});
    EXPECT_TRUE(watcher.waitFor(each.name + ": " + each.state)) << watcher.out();
    const bool refused = each.state.rfind("refused", 0) == 0;
    // A refused watch of the only name asked for ends the run by itself with 10; a watching one,
    // or one waiting for its name to be registered, runs on.
    if (refused) {
      int waitStatus = 0;
      ASSERT_TRUE(test::waitForChild(watcher.pid, kGuard, &waitStatus)) << each.name;
      watcher.pid = -1;
      EXPECT_EQ(test::exitStatusOf(waitStatus), 10) << each.uid << " " << each.name;
    } else {
      EXPECT_EQ(watcher.stop(), 0);
    }
  }
  // The stranger's refusal reached no record of the calls.
  call("demo.echo", 1, int32Request(1), kOk);
}

// Hosts that register after the monitor started are watched: a name asked for that was not
// there yet, a new name when none was asked for, and the host that takes a name over from one
// that went.
TEST_F(MonitorTest, FollowsHostsThatRegisterWhileItRuns) {
  Watcher& every = watch(0, {"--json", "monitor"});
  Watcher& late = watch(0, {"monitor", "demo.late"});
  ASSERT_TRUE(every.waitFor(R"({"name":"demo.echo","state":"answered","status":0})"))
      << every.out();
  ASSERT_TRUE(late.waitFor("demo.late: not-registered (status -2)")) << late.out();
  const auto startLate = [&] {
    Daemon* host = daemons_.startThroughSetpriv(kNobody, test::programPath("service-host"),
                                                {"--background", "demo.late"});
    EXPECT_EQ(host->launchStatus, 0) << Daemons::log(*host);
    return host;
  };
  // Whether out holds text after the count-th "answered" line of demo.late.
  const auto seenAfterAttach = [](const std::string& out, const std::string& attached, int count,
                                  const std::string& text) {
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      at = out.find(attached, at);
      if (at == std::string::npos) {
        return false;
      }
      at += attached.size();
    }
    return out.find(text, at) != std::string::npos;
  };
  const std::string lateAttached = "demo.late: answered (status 0)";
  const std::string everyAttached = R"({"name":"demo.late","state":"answered","status":0})";
  for (int generation = 1; generation <= 2; ++generation) {
    Daemon* host = startLate();
    ASSERT_TRUE(late.waitFor(lateAttached)) << late.out();
    ASSERT_TRUE(test::pollUntil(
        [&] {
          return seenAfterAttach(late.out(), lateAttached, generation, "") &&
                 seenAfterAttach(every.out(), everyAttached, generation, "");
        },
        kGuard))
        << late.out() << every.out();
    call("demo.late", 1, int32Request(generation), kOk);
    EXPECT_TRUE(test::pollUntil(
        [&] {
          return seenAfterAttach(late.out(), lateAttached, generation,
                                 " demo.late uid=0 pid=" + std::to_string(::getpid())) &&
                 seenAfterAttach(every.out(), everyAttached, generation,
                                 R"("name":"demo.late","uid":0)");
        },
        kGuard))
        << late.out() << every.out();
    // The host goes; the next generation's host takes the name over.
    Daemons::stop(host);
    EXPECT_TRUE(test::pollUntil(
        [&] {
          const std::string out = late.out();
          return seenAfterAttach(out, lateAttached, generation, "demo.late: gone");
        },
        kGuard))
        << late.out();
  }
  EXPECT_EQ(every.stop(), 0);
  EXPECT_EQ(late.stop(SIGTERM), 0);
}

// While the registry is away the hosts watched go on being watched; once it answers again,
// the hosts that register are followed as before.
TEST_F(MonitorTest, ARegistryThatRestartsLosesTheMonitorNoHost) {
  Watcher& every = watch(0, {"monitor"});
  ASSERT_TRUE(every.waitFor("demo.echo: answered (status 0)")) << every.out();
  const sp<IBinder> echo = lookUp("demo.echo");
  ASSERT_NE(echo, nullptr);
  Daemons::stop(registry_);
  ASSERT_TRUE(every.waitForErr(
      "registryctl: lost the registry; new hosts are followed once it answers again\n"))
      << every.err();
  Parcel reply;
  ASSERT_EQ(echo->invoke(1, int32Request(1), &reply), kOk);
  EXPECT_TRUE(every.waitFor(" demo.echo uid=0 ")) << every.out();

  startRegistry();
  ASSERT_TRUE(every.waitForErr("registryctl: the registry answers again\n")) << every.err();
  serviceManager_ = defaultServiceManager();
  ASSERT_NE(serviceManager_, nullptr);
  Daemon* after = daemons_.startThroughSetpriv(kNobody, test::programPath("service-host"),
                                               {"--background", "demo.after"});
  ASSERT_EQ(after->launchStatus, 0) << Daemons::log(*after);
  ASSERT_TRUE(every.waitFor("demo.after: answered (status 0)")) << every.out();
  call("demo.after", 3, int32Request(2), kOk);
  EXPECT_TRUE(every.waitFor(" demo.after uid=0 ")) << every.out();
  EXPECT_EQ(every.stop(), 0);
  // The echo host's watch went on throughout: it began once and never ended.
  const std::string out = every.out();
  const size_t began = out.find("demo.echo: ");
  EXPECT_EQ(out.find("demo.echo: ", began + 1), std::string::npos) << out;
}

TEST_F(MonitorTest, ACaptureReadsBackInTsharkWithTheDissector) {
  if (::access(kTsharkPath, X_OK) != 0) {
    GTEST_SKIP() << "tshark is not installed (Debian's tshark package)";
  }
  const std::string file = dir_ + "/calls.pcapng";
  Watcher& capture = watch(0, {"capture", file, "demo.echo", "slow"});
  ASSERT_TRUE(test::pollUntil(
      [&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; },
      kGuard));
  // The capture writes its attachments to standard error only; a first call shows it watching.
  ASSERT_TRUE(test::pollUntil(
      [&] {
        call("demo.echo", 5, int32Request(42), kOk);
        return std::filesystem::file_size(file) > 64;
      },
      kGuard));
  call("slow", 2, int32Request(3), kOk);
  ASSERT_TRUE(test::pollUntil(
      [&] {
        const ProgramResult count =
            test::runProgram(kTsharkPath, {"-r", file, "-T", "fields", "-e", "frame.number"});
        return linesOf(count.out).size() >= 4;
      },
      kGuard));
  EXPECT_EQ(capture.stop(), 0);
  const std::string script = std::string(VANTLE_SOURCE_DIR) + "/contrib/wireshark/vantle.lua";
  const ProgramResult read = test::runProgram(kTsharkPath, {"-r", file,
                                                            "-X", "lua_script:" + script,
                                                            "-T", "fields",
                                                            "-E", "separator=,",
                                                            "-e", "vantle.kind",
                                                            "-e", "vantle.name",
                                                            "-e", "vantle.uid",
                                                            "-e", "vantle.code",
                                                            "-e", "vantle.status",
                                                            "-e", "vantle.request_size",
                                                            "-e", "vantle.reply_size",
                                                            "-e", "vantle.handler_ns",
                                                            "-e", "vantle.int32"});
  ASSERT_EQ(read.exitStatus, 0) << read.err;
  const std::vector<std::string> frames = linesOf(read.out);
  // The echo calls until the capture was seen watching, then the slow call: a call and a reply
  // frame each, in order.
  ASSERT_GE(frames.size(), 4u) << read.out;
  ASSERT_EQ(frames.size() % 2, 0u) << read.out;
  // kind, name, uid, code, status, request size, reply size, handler time, the int32 items;
  // the status, reply size and handler time are the reply's.
  const auto fields = [](const std::string& frame) {
    std::vector<std::string> split;
    std::istringstream in(frame);
    for (std::string field; std::getline(in, field, ',');) {
      split.push_back(field);
    }
    split.resize(9);
    return split;
  };
  using Fields = std::vector<std::string>;
  for (size_t i = 0; i + 2 < frames.size(); i += 2) {
    EXPECT_EQ(fields(frames[i]),
              (Fields{"0", "demo.echo", "0", "0x00000005", "", "4", "", "", "42"}));
    Fields reply = fields(frames[i + 1]);
    EXPECT_FALSE(reply[7].empty());
    reply[7].clear();
    EXPECT_EQ(reply, (Fields{"1", "demo.echo", "0", "0x00000005", "0", "4", "4", "", "42"}));
  }
  EXPECT_EQ(fields(frames[frames.size() - 2]),
            (Fields{"0", "slow", "0", "0x00000002", "", "4", "", "", "3"}));
  Fields slowReply = fields(frames.back());
  EXPECT_GE(std::stoull(slowReply[7]), uint64_t{kSlowMillis} * 1000 * 1000);
  slowReply[7].clear();
  EXPECT_EQ(slowReply, (Fields{"1", "slow", "0", "0x00000002", "0", "4", "0", "", ""}));
}

}  // namespace
}  // namespace vantle
