// One user cannot lock another out. The registry (root, without the capabilities that lift the
// kernel's limits, as the system unit runs it), a host of uid 1000 and one of root's serve; an
// attacker of uid 1001 (or many attacking uids) floods them with what a local user may send,
// holds it all while root and an innocent uid 1002 list, look up and call both hosts, and then
// lets go: the daemons' descriptors and memory come back to what they held before. Each attacker
// is a child that takes its uid for real (setresuid as root), so the kernel reports that uid.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_constants.h"
#include "hostile_target.h"
#include "raw_peer.h"
#include "run_program.h"

namespace vantle::lockout {
namespace {

using hostile::newConnectionLookupRequest;
using hostile::residentKiB;
using hostile::waitUntil;
using test::RawPeer;

// A daemon's descriptors once the clients of the set-up are gone: their hang-ups reach it a
// moment after they exit, so the count is the one that two readings 50 ms apart agree on.
int settledFdCount(pid_t pid) {
  int last = test::countOpenFds(pid);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = test::countOpenFds(pid);
    if (now == last) {
      return now;
    }
    last = now;
  }
  return last;
}

constexpr uid_t kVictimUid = 1000;
constexpr uid_t kAttackerUid = 1001;
constexpr uid_t kInnocentUid = 1002;
// The uids of the attacks that take many users; the policy grants them flood.*.
constexpr uid_t kFirstFloodUid = 2000;
constexpr size_t kMiB = size_t{1024} * 1024;

// What the host may hold for one caller uid (served_channel.cpp), and what the allocator may keep.
constexpr long kHostBudgetKiB = 16 * 1024;
constexpr long kResidentSlackKiB = 8 * 1024;
constexpr int kHostChannelsPerUid = 64;

// A child process of another uid that sets an attack up, reports, and holds every socket of it
// until released.
class Attacker {
 public:
  using SetUp = std::function<int(std::vector<UniqueFd>* held)>;

  Attacker(uid_t uid, const SetUp& setUp) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own pipes: another attacker's held end would keep that one from being let go.
      const int keep[2] = {std::min(ready[1], hold[0]), std::max(ready[1], hold[0])};
      ::close_range(3, static_cast<unsigned>(keep[0]) - 1, 0);
      ::close_range(static_cast<unsigned>(keep[0]) + 1, static_cast<unsigned>(keep[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(keep[1]) + 1, ~0U, 0);
      static_cast<void>(::signal(SIGPIPE, SIG_IGN));
      std::vector<UniqueFd> held;
      const auto status =
          static_cast<char>(test::becomeUid(uid) ? setUp(&held) : test::kCannotSwitchUidStatus);
      if (::write(ready[1], &status, 1) != 1) {
        ::_exit(1);
      }
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_.reset(ready[0]);
    hold_.reset(hold[1]);
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  ~Attacker() { release(); }

  // The set-up's status once it is in place; -1 when it did not report in time.
  int waitReady() {
    pollfd ready{ready_.get(), POLLIN, 0};
    char status = -1;
    if (::poll(&ready, 1, 60'000) != 1 || ::read(ready_.get(), &status, 1) != 1) {
      return -1;
    }
    return status;
  }

  void release() {
    if (pid_ <= 0) {
      return;
    }
    hold_.reset();
    int status = 0;
    if (!test::waitForChild(pid_, test::kDaemonTimeout, &status)) {
      ::kill(pid_, SIGKILL);
      test::waitForChild(pid_, test::kDaemonTimeout, &status);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd ready_;
  UniqueFd hold_;
};

// A new channel to the name from the registry connection: its socket and handle, or none.
UniqueFd newChannel(RawPeer& registry, std::u16string_view name, uint32_t* handle) {
  if (!registry.sendBytes(newConnectionLookupRequest(name))) {
    return UniqueFd();
  }
  std::optional<test::Message> reply = registry.receive();
  if (!reply || reply->code() != kOk || reply->fds.size() != 1) {
    return UniqueFd();
  }
  *handle = reply->header.handle;
  return std::move(reply->fds[0]);
}

// Sends an invoke of the echo code whose payload is `sent` bytes of the `announced` it claims.
void sendInvoke(int channel, uint32_t handle, size_t sent, size_t announced) {
  const std::vector<uint8_t> bytes = test::messageBytes(
      wire::Kind::kInvoke, handle, std::vector<uint8_t>(sent, 0x5a),
      test::HeaderFields().withCode(kEchoCode).withLength(static_cast<uint32_t>(announced)));
  test::setSocketTimeouts(channel, std::chrono::seconds(2));
  static_cast<void>(test::sendRawBytes(channel, bytes, {}));
}

// Opens channels to the victim, each sending sent bytes of a request that announces announced,
// and keeps them all.
int floodChannels(std::vector<UniqueFd>* held, int count, size_t sent, size_t announced) {
  RawPeer registry;
  for (int i = 0; i < count; ++i) {
    uint32_t handle = 0;
    UniqueFd channel = newChannel(registry, u"victim", &handle);
    if (!channel) {
      continue;  // refused for this user: it asked too fast
    }
    sendInvoke(channel.get(), handle, sent, announced);
    held->push_back(std::move(channel));
  }
  held->push_back(registry.take());
  return 0;
}

// What the registry may hold of requests not yet whole (registry_limits.h): for one uid, and
// for all unprivileged uids together.
constexpr int kRegistryPartialSharePerUidKiB = 1024;
constexpr long kRegistryPartialTotalKiB = 16 * 1024;
// The largest registry request, and how many of them one uid's share holds.
constexpr size_t kLargestRequestPayload = 64 * 1024;
constexpr int kHalfSentPerShare = kRegistryPartialSharePerUidKiB / 64;

// Whether the registry has taken in every byte sent on the socket, or closed it (which drops
// them): nothing of it waits in the kernel any more.
bool takenIn(int fd) {
  int unread = 0;
  return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

// Opens 256 registry connections, on each a lookup that announces the largest payload and stops
// 4 bytes short of it, and keeps them; once the registry has taken in or dropped every one, the
// number it kept open (at most 100, to fit the status).
int halfSendRequests(std::vector<UniqueFd>* held) {
  const std::vector<uint8_t> request =
      test::messageBytes(wire::Kind::kLookup, wire::kRegistryHandle,
                         std::vector<uint8_t>(kLargestRequestPayload - 4, 'x'),
                         test::HeaderFields().withLength(kLargestRequestPayload));
  for (int i = 0; i < 256; ++i) {
    RawPeer connection;
    test::setSocketTimeouts(connection.fd(), std::chrono::seconds(2));
    static_cast<void>(connection.sendBytes(request));  // a connection past a cap is closed
    held->push_back(connection.take());
  }
  if (!waitUntil([&] {
        return std::all_of(held->begin(), held->end(),
                           [](const UniqueFd& fd) { return takenIn(fd.get()); });
      })) {
    return 101;
  }
  const auto open = std::count_if(held->begin(), held->end(), [](const UniqueFd& fd) {
    char byte = 0;
    return ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  });
  return static_cast<int>(std::min<long>(open, 100));
}

// Sends 1,800 whole lookups back to back on each of `connections` registry connections, all of
// them before a reply is read, then reads every reply: the connections that lost any (at most
// 100, to fit the status). Whole requests are owed their answers, however many wait.
constexpr int kPipelinedLookups = 1800;
int pipelineLookups(std::vector<UniqueFd>* held, int connections) {
  const std::vector<uint8_t> lookup =
      test::messageBytes(wire::Kind::kLookup, wire::kRegistryHandle, test::nameItem(u"absent"));
  std::vector<uint8_t> burst;
  for (int i = 0; i < kPipelinedLookups; ++i) {
    burst.insert(burst.end(), lookup.begin(), lookup.end());
  }
  std::vector<RawPeer> peers(static_cast<size_t>(connections));
  int short_ = 0;
  for (RawPeer& peer : peers) {
    short_ += peer.sendBytes(burst) ? 0 : 1;
  }
  for (RawPeer& peer : peers) {
    int answered = 0;
    for (std::optional<test::Message> reply; answered < kPipelinedLookups; ++answered) {
      reply = peer.receive();
      if (!reply || reply->code() != kNameNotFound) {
        break;
      }
    }
    short_ += answered == kPipelinedLookups ? 0 : 1;
    held->push_back(peer.take());
  }
  return std::min(short_, 100);
}

class LockoutTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));
    hostile::raiseOpenFileLimit();
    char pattern[] = "/tmp/vantle-lockout-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    daemons_.stopAll();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  // The registry, the victim's host and root's; what they hold at rest.
  void startDaemons() {
    std::string policy = "own victim " + std::to_string(kVictimUid) + "\nown flood.*";
    for (uid_t uid = kFirstFloodUid; uid < kFirstFloodUid + 17; ++uid) {
      policy += " " + std::to_string(uid);
    }
    std::ofstream(dir_ + "/policy") << policy << "\n";
    registry_ = daemons_.startBackground(
        test::kSetprivPath,
        {"--bounding-set=-sys_resource,-sys_admin", "--inh-caps=-sys_resource,-sys_admin",
         test::programPath("registryd"), "--background", "--policy", dir_ + "/policy"});
    ASSERT_EQ(registry_->launchStatus, 0) << Daemons::log(*registry_);
    registryPid_ = RawPeer().peerCredentials().pid;
    victim_ = daemons_.startThroughSetpriv(kVictimUid, test::programPath("service-host"),
                                           {"--background", "victim"});
    ASSERT_EQ(victim_->launchStatus, 0) << Daemons::log(*victim_);
    Daemon* root = daemons_.startServiceHost({"power"});
    ASSERT_EQ(root->launchStatus, 0) << Daemons::log(*root);
    expectVictimsServed();
    ASSERT_TRUE(waitUntil([&] { return hostile::socketCount(victim_->pid) == 1; }));
    registryFds_ = settledFdCount(registryPid_);
    victimFds_ = test::countOpenFds(victim_->pid);
    victimKiB_ = residentKiB(victim_->pid);
    registryKiB_ = residentKiB(registryPid_);
  }

  static test::ProgramResult vantle(std::optional<uid_t> as, const std::vector<std::string>& args) {
    const std::string program = test::programPath("vantle");
    if (!as) {
      return test::runProgram(program, args);
    }
    return test::runProgram(test::kSetprivPath, test::asUid(*as, program, args));
  }

  // Root and the innocent uid list both names and call both hosts.
  // Without list, each name is checked instead: a listing asks every host for its descriptor.
  static void expectVictimsServed(bool innocentToo = true, bool list = true) {
    std::vector<std::optional<uid_t>> users = {std::nullopt};
    if (innocentToo) {
      users.emplace_back(kInnocentUid);
    }
    for (const std::optional<uid_t>& as : users) {
      SCOPED_TRACE(as ? "as uid " + std::to_string(*as) : "as root");
      if (list) {
        const test::ProgramResult listing = vantle(as, {"list"});
        EXPECT_EQ(listing.exitStatus, 0) << listing.err;
        EXPECT_NE(listing.out.find("\tvictim: [demo.IEcho]"), std::string::npos) << listing.out;
        EXPECT_NE(listing.out.find("\tpower: [demo.IEcho]"), std::string::npos) << listing.out;
      }
      for (const char* name : {"victim", "power"}) {
        const test::ProgramResult check = vantle(as, {"check", name});
        EXPECT_EQ(check.out, std::string("Service ") + name + ": found\n");
        const test::ProgramResult call = vantle(as, {"call", name, "1", "i32", "7"});
        EXPECT_EQ(call.exitStatus, 0) << name << ": " << call.err;
        EXPECT_EQ(call.err, "") << name;
        EXPECT_TRUE(call.out.starts_with("Result: Parcel(36 bytes)")) << name << ": " << call.out;
      }
    }
  }

  // What the victim's host holds for the attacker, while the attack is in place, once the host
  // has taken in what the registry sent it: a channel past the budget arrives before the host
  // can close it or the oldest idle one, so for a moment it holds one more.
  void expectVictimHostBounded() const {
    EXPECT_TRUE(waitUntil([&] {
      return test::countOpenFds(victim_->pid) <= victimFds_ + kHostChannelsPerUid;
    })) << test::countOpenFds(victim_->pid)
        << " open, at most " << victimFds_ << " + " << kHostChannelsPerUid << ":\n"
        << hostile::openFdList(victim_->pid);
    if (hostile::kMemoryIsMeasurable) {
      EXPECT_LE(residentKiB(victim_->pid), victimKiB_ + kHostBudgetKiB + kResidentSlackKiB);
    }
  }

  void expectRecovered() const {
    expectVictimsServed();
    EXPECT_TRUE(waitUntil([&] { return test::countOpenFds(registryPid_) == registryFds_; }))
        << "registryd holds " << test::countOpenFds(registryPid_) << ", " << registryFds_
        << " before";
    EXPECT_TRUE(waitUntil([&] { return test::countOpenFds(victim_->pid) == victimFds_; }))
        << "the victim's host holds " << test::countOpenFds(victim_->pid) << ", " << victimFds_
        << " before";
    // The allocator may keep what the host's budget let it hold, but no more.
    if (hostile::kMemoryIsMeasurable) {
      EXPECT_LE(residentKiB(victim_->pid), victimKiB_ + kHostBudgetKiB + kResidentSlackKiB);
      EXPECT_LE(residentKiB(registryPid_), registryKiB_ + kResidentSlackKiB);
    }
  }

  Daemons daemons_;
  Daemon* registry_ = nullptr;
  Daemon* victim_ = nullptr;
  pid_t registryPid_ = -1;
  std::string dir_;
  int registryFds_ = -1;
  int victimFds_ = -1;
  long victimKiB_ = -1;
  long registryKiB_ = -1;
};

TEST_F(LockoutTest, NewChannelLookupsCostTheHostAtMost64Descriptors) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  Attacker attacker(kAttackerUid, [](std::vector<UniqueFd>* held) {
    RawPeer registry;
    int granted = 0;
    for (int i = 0; i < 1100; ++i) {
      uint32_t handle = 0;
      UniqueFd channel = newChannel(registry, u"victim", &handle);
      granted += channel ? 1 : 0;
      held->push_back(std::move(channel));
    }
    held->push_back(registry.take());
    return granted > kHostChannelsPerUid ? 0 : 1;  // granted, then replaced at the host
  });
  ASSERT_EQ(attacker.waitReady(), 0);
  expectVictimHostBounded();
  expectVictimsServed();
  attacker.release();
  expectRecovered();
}

TEST_F(LockoutTest, UnreadDescriptorsOfOneUidLeaveOthersLookupsAlone) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  // The registry's open-file limit is the kernel's cap on its descriptors in flight: the usual
  // 1,024, which the unread replies of 48 x 64 lookups would pass.
  const rlimit low{1024, 1024};
  ASSERT_EQ(::prlimit(registryPid_, RLIMIT_NOFILE, &low, nullptr), 0);
  Attacker attacker(kAttackerUid, [](std::vector<UniqueFd>* held) {
    // 48 connections, each asking for 64 new channels and reading none of the replies.
    for (int i = 0; i < 48; ++i) {
      RawPeer registry;
      test::setSocketTimeouts(registry.fd(), std::chrono::seconds(1));
      std::vector<uint8_t> burst;
      for (int j = 0; j < 64; ++j) {
        const std::vector<uint8_t> one =
            newConnectionLookupRequest(i % 2 == 0 ? u"victim" : u"power");
        burst.insert(burst.end(), one.begin(), one.end());
      }
      static_cast<void>(registry.sendBytes(burst));
      held->push_back(registry.take());
    }
    return 0;
  });
  ASSERT_EQ(attacker.waitReady(), 0);
  expectVictimsServed();
  attacker.release();
  expectRecovered();
}

TEST_F(LockoutTest, UnfinishedRequestsAndUnreadRepliesCostTheHostAtMost16MiB) {
  struct Flood {
    const char* what;
    int channels;
    size_t sent;
    size_t announced;
  };
  for (const Flood& flood :
       {Flood{"400 requests 4 bytes short of 1 MiB", 400, kMiB - 4, kMiB},
        Flood{"200 calls of 1 MiB whose replies are never read", 200, kMiB - 64, kMiB - 64}}) {
    SCOPED_TRACE(flood.what);
    ASSERT_NO_FATAL_FAILURE(startDaemons());
    Attacker attacker(kAttackerUid, [&](std::vector<UniqueFd>* held) {
      return floodChannels(held, flood.channels, flood.sent, flood.announced);
    });
    ASSERT_EQ(attacker.waitReady(), 0);
    expectVictimHostBounded();
    expectVictimsServed();
    attacker.release();
    expectRecovered();
    daemons_.stopAll();
  }
}

TEST_F(LockoutTest, SeventeenUidsFillingTheNamesLeaveRootsReserve) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  std::vector<std::unique_ptr<Attacker>> attackers;
  for (uid_t uid = kFirstFloodUid; uid < kFirstFloodUid + 17; ++uid) {
    attackers.push_back(std::make_unique<Attacker>(uid, [uid](std::vector<UniqueFd>* held) {
      RawPeer host;
      for (int i = 0; i < 1000; ++i) {
        const std::string text = "flood." + std::to_string(uid) + "." + std::to_string(i);
        const std::u16string name(text.begin(), text.end());
        static_cast<void>(host.send(wire::Kind::kAdd, 1, test::nameItem(name)));
        if (!host.receive()) {
          return 1;
        }
      }
      held->push_back(host.take());
      return 0;
    }));
  }
  for (auto& attacker : attackers) {
    ASSERT_EQ(attacker->waitReady(), 0);
  }
  // The others' total is full; root registers all the same.
  EXPECT_EQ(daemons_
                .startThroughSetpriv(kFirstFloodUid, test::programPath("service-host"),
                                     {"--background", "flood.late"})
                ->launchStatus,
            1);
  Daemon* late = daemons_.startServiceHost({"root.late"});
  EXPECT_EQ(late->launchStatus, 0) << Daemons::log(*late);
  const test::ProgramResult check = vantle(std::nullopt, {"check", "root.late"});
  EXPECT_EQ(check.out, "Service root.late: found\n");
  Daemons::stop(late);
  // The flood's names belong to connections that answer no call, so a listing would wait on
  // them: each victim name is checked and called instead.
  expectVictimsServed(/*innocentToo=*/true, /*list=*/false);
  attackers.clear();
  expectRecovered();
}

TEST_F(LockoutTest, SixteenUidsFillingTheConnectionsLeaveRootsReserve) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  std::vector<std::unique_ptr<Attacker>> attackers;
  for (uid_t uid = kFirstFloodUid; uid < kFirstFloodUid + 16; ++uid) {
    attackers.push_back(std::make_unique<Attacker>(uid, [](std::vector<UniqueFd>* held) {
      for (int i = 0; i < 256; ++i) {
        RawPeer connection;
        held->push_back(connection.take());
      }
      return 0;
    }));
  }
  for (auto& attacker : attackers) {
    ASSERT_EQ(attacker->waitReady(), 0);
  }
  EXPECT_TRUE(waitUntil([&] {
    return test::countOpenFds(registryPid_) >= registryFds_ + 4096 - 1;
  })) << test::countOpenFds(registryPid_);
  // The unprivileged total is full (uid 1000's host holds one of it): root is still served.
  expectVictimsServed(/*innocentToo=*/false);
  attackers.clear();
  expectRecovered();
}

TEST_F(LockoutTest, PipelinedWholeRequestsAreAllAnsweredAndCostNoShare) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  for (const int connections : {20, 40}) {
    SCOPED_TRACE(std::to_string(connections) + " connections");
    Attacker pipeliner(kAttackerUid, [connections](std::vector<UniqueFd>* held) {
      return pipelineLookups(held, connections);
    });
    EXPECT_EQ(pipeliner.waitReady(), 0) << "connections cut or replies lost";
  }
  expectRecovered();
}

TEST_F(LockoutTest, SixteenUidsOfHalfSentRequestsCostTheRegistryItsShareAndGiveItBack) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  std::vector<std::unique_ptr<Attacker>> attackers;
  for (uid_t uid = kFirstFloodUid; uid < kFirstFloodUid + 16; ++uid) {
    attackers.push_back(std::make_unique<Attacker>(uid, halfSendRequests));
  }
  // Each uid keeps no more half-sent requests than its share holds; the rest were dropped.
  int keptInAll = 0;
  for (auto& attacker : attackers) {
    const int kept = attacker->waitReady();
    EXPECT_GE(kept, 1);
    EXPECT_LE(kept, kHalfSentPerShare);
    keptInAll += kept;
  }
  const long floodedKiB = residentKiB(registryPid_);
  if (hostile::kMemoryIsMeasurable) {
    EXPECT_LE(floodedKiB, registryKiB_ + kRegistryPartialTotalKiB + kResidentSlackKiB);
  }
  // Root is served all the same, with its own requests not yet whole counted against its
  // reserve: a large lookup that arrives in two halves, the first held while the second is on
  // its way, is answered.
  {
    RawPeer root;
    const std::vector<uint8_t> lookup = test::messageBytes(
        wire::Kind::kLookup, wire::kRegistryHandle, test::nameItem(std::u16string(32000, u'x')));
    const size_t half = lookup.size() / 2;
    ASSERT_TRUE(root.sendBytes({lookup.begin(), lookup.begin() + static_cast<long>(half)}));
    ASSERT_TRUE(waitUntil([&] { return takenIn(root.fd()); }));
    ASSERT_TRUE(root.sendBytes({lookup.begin() + static_cast<long>(half), lookup.end()}));
    const std::optional<test::Message> reply = root.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code(), kNameNotFound);
  }
  expectVictimsServed();
  attackers.clear();
  expectRecovered();
  std::cout << "registry_partial: kept=" << keptInAll << " rss_kib start=" << registryKiB_
            << " flooded=" << floodedKiB << " after=" << residentKiB(registryPid_) << "\n";
}

}  // namespace
}  // namespace vantle::lockout
