// A user's subordinate uids are that user. The test mounts its own /etc/passwd (alice 1000,
// mallory 1001) and /etc/subuid (a range of 65,536 uids for each) in its private mount namespace;
// mallory maps 17 uids of her range in a user namespace (as root, the test writes the uid_map
// itself) and each of them opens up to 256 registry connections: together they get one user's
// 256, mallory's own uid gets none beside them, and alice lists and registers a name as on a
// quiet registry. Each of the 17 also opens 8 channels to alice's host: the host keeps 64 of
// them, one caller's budget, not 17. SIGHUP reads the files again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "daemons.h"
#include "mounted_file.h"
#include "paths.h"
#include "poll_until.h"
#include "proc_info.h"
#include "raw_peer.h"
#include "run_program.h"

namespace vantle::subordinate {
namespace {

using test::Daemons;
using test::RawPeer;

constexpr uid_t kAlice = 1000;
constexpr uid_t kMallory = 1001;
constexpr uid_t kMalloryFirstSubordinate = 165536;
constexpr int kMappedUids = 17;
constexpr int kConnectionsPerUid = 256;  // the registry's cap for one user
constexpr int kChannelsPerCaller = 64;   // a host's budget for one caller
constexpr int kChannelsPerMappedUid = 8;
constexpr std::chrono::milliseconds kWait{60000};

constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1000:1000::/nonexistent:/usr/sbin/nologin\n"
    "mallory:x:1001:1001::/nonexistent:/usr/sbin/nologin\n";
constexpr char kSubuid[] =
    "alice:100000:65536\n"
    "mallory:165536:65536\n";

// Opens up to count registry connections and asks a lookup on each: the number the registry
// kept open (those past a cap it closes at once), the connections in *held.
int openConnections(int count, std::vector<UniqueFd>* held) {
  const std::vector<uint8_t> lookup =
      test::messageBytes(wire::Kind::kLookup, wire::kRegistryHandle, test::nameItem(u"absent"));
  int open = 0;
  for (int i = 0; i < count; ++i) {
    RawPeer peer;
    test::setSocketTimeouts(peer.fd(), std::chrono::seconds(5));
    const std::optional<test::Message> reply =
        peer.sendBytes(lookup) ? peer.receive() : std::nullopt;
    open += reply && reply->code() == kNameNotFound ? 1 : 0;
    held->push_back(peer.take());
  }
  return open;
}

// Opens count new channels to alice.echo over one registry connection: the number granted.
int openChannels(int count, std::vector<UniqueFd>* held) {
  const std::vector<uint8_t> lookup =
      test::messageBytes(wire::Kind::kLookup, wire::kRegistryHandle, test::nameItem(u"alice.echo"),
                         test::HeaderFields().withFlags(wire::kLookupNewChannel));
  RawPeer registry;
  int granted = 0;
  for (int i = 0; i < count && registry.sendBytes(lookup); ++i) {
    std::optional<test::Message> reply = registry.receive();
    if (reply && reply->code() == kOk && reply->fds.size() == 1) {
      held->push_back(std::move(reply->fds[0]));
      ++granted;
    }
  }
  held->push_back(registry.take());
  return granted;
}

// What each mapped uid does, with the descriptors it holds: a number to report.
using Job = int (*)(std::vector<UniqueFd>* held);

// Reports the number on out, then holds on until in closes.
[[noreturn]] void reportAndHold(int number, int out, int in) {
  const bool written = ::write(out, &number, sizeof number) == sizeof number;
  char byte;
  while (::read(in, &byte, 1) > 0) {
  }
  ::_exit(written ? 0 : 1);
}

// A process in a user namespace of its own whose uids 0 to kMappedUids - 1 are mallory's first
// subordinate uids; each of those uids, in a child of its own, runs the job and reports its
// number. Held until the flood goes.
class MappedFlood {
 public:
  explicit MappedFlood(Job job) {
    int mapped[2];
    int counts[2];
    int hold[2];
    if (::pipe2(mapped, O_CLOEXEC) != 0 || ::pipe2(counts, O_CLOEXEC) != 0 ||
        ::pipe2(hold, O_CLOEXEC) != 0) {
      return;
    }
    int unshared[2];
    if (::pipe2(unshared, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte = ::unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
      if (::write(unshared[1], &byte, 1) != 1 || ::read(mapped[0], &byte, 1) != 1 || byte != 1) {
        ::_exit(1);
      }
      ::close(hold[1]);
      std::vector<pid_t> children;
      for (int uid = 0; uid < kMappedUids; ++uid) {
        const pid_t child = ::fork();
        if (child == 0) {
          std::vector<UniqueFd> held;
          const int number = test::becomeUid(static_cast<uid_t>(uid)) ? job(&held) : -1000;
          reportAndHold(number, counts[1], hold[0]);
        }
        children.push_back(child);
      }
      for (const pid_t child : children) {
        int status = 0;
        test::waitForChild(child, kWait * 2, &status);
      }
      ::_exit(0);
    }
    ::close(unshared[1]);
    ::close(counts[1]);
    ::close(hold[0]);
    counts_.reset(counts[0]);
    hold_.reset(hold[1]);
    char byte = 0;
    const bool inNamespace = ::read(unshared[0], &byte, 1) == 1 && byte == 1;
    ::close(unshared[0]);
    const std::string map =
        "0 " + std::to_string(kMalloryFirstSubordinate) + " " + std::to_string(kMappedUids) + "\n";
    const std::string proc = "/proc/" + std::to_string(pid_);
    byte = inNamespace && (std::ofstream(proc + "/uid_map") << map).flush().good() &&
                   (std::ofstream(proc + "/gid_map") << map).flush().good()
               ? 1
               : 0;
    mappedOk_ = byte == 1;
    mappedOk_ = mappedOk_ && ::write(mapped[1], &byte, 1) == 1;
    ::close(mapped[0]);
    ::close(mapped[1]);
  }
  MappedFlood(const MappedFlood&) = delete;
  MappedFlood& operator=(const MappedFlood&) = delete;
  ~MappedFlood() {
    hold_.reset();
    int status = 0;
    if (pid_ > 0 && !test::waitForChild(pid_, kWait, &status)) {
      ::kill(pid_, SIGKILL);
      test::waitForChild(pid_, kWait, &status);
    }
  }

  bool mapped() const { return mappedOk_; }

  // What each mapped uid reported, once all have.
  std::vector<int> counts() {
    std::vector<int> all;
    for (int i = 0; i < kMappedUids; ++i) {
      pollfd ready{counts_.get(), POLLIN, 0};
      int count = 0;
      if (::poll(&ready, 1, static_cast<int>(kWait.count())) != 1 ||
          ::read(counts_.get(), &count, sizeof count) != sizeof count) {
        break;
      }
      all.push_back(count);
    }
    return all;
  }

 private:
  pid_t pid_ = -1;
  bool mappedOk_ = false;
  UniqueFd counts_;
  UniqueFd hold_;
};

test::ProgramResult vantleAs(uid_t uid, const std::vector<std::string>& args) {
  return test::runProgram(test::kSetprivPath, test::asUid(uid, test::programPath("vantle"), args));
}

// The connections mallory's own uid keeps open beside her mapped uids'.
int ownUidConnections() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<UniqueFd> held;
    const int open = test::becomeUid(kMallory) ? openConnections(4, &held) : -1000;
    const bool written = ::write(fds[1], &open, sizeof open) == sizeof open;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const UniqueFd reader(fds[0]);
  int open = -1;
  if (::read(reader.get(), &open, sizeof open) != sizeof open) {
    open = -1;
  }
  int status = 0;
  test::waitForChild(pid, kWait, &status);
  return open;
}

class SubordinateUidsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::whyOtherUidsAreOutOfReach(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    if (::access("/etc/subuid", F_OK) != 0) {
      GTEST_SKIP() << "needs /etc/subuid to mount the test's own over it";
    }
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));
    passwd_ = std::make_unique<test::MountedFile>("/etc/passwd", kPasswd);
    subuid_ = std::make_unique<test::MountedFile>("/etc/subuid", kSubuid);
    ASSERT_EQ(passwd_->error(), "");
    ASSERT_EQ(subuid_->error(), "");
    char pattern[] = "/tmp/vantle-subuid-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/policy") << "own alice.* " << kAlice << "\n";
    registry_ = daemons_.startRegistry(true, {"--policy", dir_ + "/policy"});
    ASSERT_NE(registry_, nullptr);
  }

  void TearDown() override {
    daemons_.stopAll();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  // alice's host of alice.echo, once its name is registered.
  test::Daemon* startAlicesHost() {
    test::Daemon* host = daemons_.startThroughSetpriv(kAlice, test::programPath("service-host"),
                                                      {"--background", "alice.echo"});
    EXPECT_EQ(host->launchStatus, 0) << Daemons::log(*host);
    const test::ProgramResult check = vantleAs(kAlice, {"check", "alice.echo"});
    EXPECT_EQ(check.out, "Service alice.echo: found\n") << check.err;
    return host;
  }

  Daemons daemons_;
  test::Daemon* registry_ = nullptr;
  std::unique_ptr<test::MountedFile> passwd_;
  std::unique_ptr<test::MountedFile> subuid_;
  std::string dir_;
};

TEST_F(SubordinateUidsTest, SeventeenMappedUidsOfOneUserShareOneUsersConnections) {
  {
    MappedFlood flood(
        [](std::vector<UniqueFd>* held) { return openConnections(kConnectionsPerUid, held); });
    ASSERT_TRUE(flood.mapped());
    const std::vector<int> counts = flood.counts();
    ASSERT_EQ(counts.size(), static_cast<size_t>(kMappedUids));
    int open = 0;
    for (const int count : counts) {
      EXPECT_GE(count, 0);
      open += count;
    }
    // One user's cap across the 17, and nothing more for her own uid.
    EXPECT_EQ(open, kConnectionsPerUid);
    EXPECT_EQ(ownUidConnections(), 0);

    // Another user is served as ever: a listing, and a host that registers its name.
    const test::ProgramResult listing = vantleAs(kAlice, {"list"});
    EXPECT_EQ(listing.exitStatus, 0) << listing.err;
    startAlicesHost();
  }
  // Once her uids let go, mallory's own uid connects again.
  EXPECT_EQ(ownUidConnections(), 4);
}

TEST_F(SubordinateUidsTest, SeventeenMappedUidsOfOneUserShareOneCallersChannelsAtAHost) {
  test::Daemon* host = startAlicesHost();
  ASSERT_TRUE(host->running());
  const int atRest = test::countOpenFds(host->pid);
  MappedFlood flood(
      [](std::vector<UniqueFd>* held) { return openChannels(kChannelsPerMappedUid, held); });
  ASSERT_TRUE(flood.mapped());
  const std::vector<int> counts = flood.counts();
  ASSERT_EQ(counts.size(), static_cast<size_t>(kMappedUids));
  int granted = 0;
  for (const int count : counts) {
    granted += count;
  }
  ASSERT_GT(granted, kChannelsPerCaller);
  // The host took every channel in, and closed the oldest idle ones past one caller's budget;
  // a channel past it arrives before the host can close one, so for a moment it holds one more.
  EXPECT_TRUE(
      test::pollUntil([&] { return test::countOpenFds(host->pid) <= atRest + kChannelsPerCaller; },
                      test::kDaemonTimeout))
      << test::countOpenFds(host->pid) << " open, " << atRest << " at rest";
  // alice's own calls are served all the while.
  const test::ProgramResult call = vantleAs(kAlice, {"call", "alice.echo", "1", "i32", "7"});
  EXPECT_EQ(call.exitStatus, 0) << call.err;
}

TEST_F(SubordinateUidsTest, SighupReadsTheRangesAgain) {
  // The range is alice's now: the 17 uids fill her budget, and mallory's own uid has its own.
  const test::MountedFile moved("/etc/subuid", "alice:165536:65536\n");
  ASSERT_EQ(moved.error(), "");
  Daemons::signal(registry_, SIGHUP);
  ASSERT_TRUE(Daemons::waitForLogLine(
      *registry_, "registryd: policy reloaded from " + dir_ + "/policy: 1 rule"))
      << Daemons::log(*registry_);
  MappedFlood flood(
      [](std::vector<UniqueFd>* held) { return openConnections(kConnectionsPerUid, held); });
  ASSERT_TRUE(flood.mapped());
  int open = 0;
  for (const int count : flood.counts()) {
    open += count;
  }
  EXPECT_EQ(open, kConnectionsPerUid);
  EXPECT_EQ(ownUidConnections(), 4);
  const test::ProgramResult listing = vantleAs(kAlice, {"list"});
  EXPECT_NE(listing.exitStatus, 0) << "alice's budget is her uids' now";
}

}  // namespace
}  // namespace vantle::subordinate
