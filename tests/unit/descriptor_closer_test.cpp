// The closer (wire/descriptor_closer.h): what it is given is closed on its thread, however long
// a close takes, and the thread goes once nothing is left; what waits is bounded per sender; a
// fork while a close lingers leaves the child a closer that works.
#include "wire/descriptor_closer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "lingering_socket.h"
#include "poll_until.h"
#include "wire/message_writer.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle {
namespace {

using std::chrono_literals::operator""s;

constexpr auto kSettle = 10s;

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Pipes whose read ends are handed over: once closed, a write to the other end fails.
struct Pipes {
  explicit Pipes(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int ends[2];
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
      readEnds.emplace_back(ends[0]);
      writeEnds.emplace_back(ends[1]);
    }
  }
  size_t stillOpen() const {
    size_t open = 0;
    for (const UniqueFd& end : writeEnds) {
      if (::write(end.get(), "x", 1) == 1 || errno != EPIPE) {
        ++open;
      }
    }
    return open;
  }
  std::vector<UniqueFd> readEnds;
  std::vector<UniqueFd> writeEnds;
};

class DescriptorCloserTest : public testing::Test {
 protected:
  void SetUp() override {
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));
    if (!test::bringUpLoopback()) {
      GTEST_SKIP() << "no loopback to make a lingering socket on";
    }
    ASSERT_TRUE(farEnd_.valid());
    ASSERT_TRUE(waitForPendingCloses(kSettle));
  }
  void TearDown() override {
    farEnd_.release();
    EXPECT_TRUE(waitForPendingCloses(kSettle));
  }

  // Hands the closer a socket whose close lingers, and waits until the close has begun: its
  // number has left the table (nothing else here opens one meanwhile).
  void holdTheCloser() {
    UniqueFd lingering = test::lingeringSocket(farEnd_.port());
    ASSERT_TRUE(lingering.valid());
    const int number = lingering.get();
    ASSERT_TRUE(closeElsewhere(std::move(lingering), {}));
    ASSERT_TRUE(test::pollUntil([&] { return ::fcntl(number, F_GETFD) == -1; }, kSettle));
    ASSERT_EQ(pendingCloses(), 1u);
  }

  test::FarEnd farEnd_;
};

TEST_F(DescriptorCloserTest, ClosesWhatItIsGivenAndItsThreadGoes) {
  const int threads = threadCount();
  Pipes pipes(3);
  EXPECT_TRUE(closeElsewhere(&pipes.readEnds, {1000, false}));
  EXPECT_TRUE(pipes.readEnds.empty());
  EXPECT_TRUE(waitForPendingCloses(kSettle));
  EXPECT_EQ(pipes.stillOpen(), 0u);
  EXPECT_TRUE(test::pollUntil([&] { return threadCount() == threads; }, kSettle));
}

TEST_F(DescriptorCloserTest, ACloseThatLingersHoldsUpOnlyTheClosesBehindIt) {
  const auto started = std::chrono::steady_clock::now();
  holdTheCloser();
  Pipes pipes(2);
  EXPECT_TRUE(closeElsewhere(&pipes.readEnds, {1000, false}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(pendingCloses(), 3u);
  EXPECT_EQ(pipes.stillOpen(), 2u);
  // The far end goes, the lingering close ends, and the rest follow.
  farEnd_.release();
  EXPECT_TRUE(waitForPendingCloses(kSettle));
  EXPECT_EQ(pipes.stillOpen(), 0u);
}

TEST_F(DescriptorCloserTest, EachSenderIsBoundAndThePrivilegedHaveTheirReserve) {
  holdTheCloser();  // charged to no known sender, so that the pipes stay waiting
  const DescriptorSender sender{1000, false};
  Pipes upTo(kMaxPendingClosesPerSender);
  EXPECT_TRUE(closeElsewhere(&upTo.readEnds, sender));
  EXPECT_FALSE(closerHasRoomFor(sender));
  Pipes past(1);
  EXPECT_FALSE(closeElsewhere(&past.readEnds, sender)) << "past the bound";
  EXPECT_TRUE(past.readEnds.empty()) << "taken all the same";
  struct Row {
    const char* who;
    DescriptorSender sender;
  };
  for (const Row& row : {Row{"another uid", {1001, false}}, Row{"root", {0, true}}}) {
    Pipes one(1);
    EXPECT_TRUE(closerHasRoomFor(row.sender)) << row.who;
    EXPECT_TRUE(closeElsewhere(&one.readEnds, row.sender)) << row.who;
  }
  farEnd_.release();
  EXPECT_TRUE(waitForPendingCloses(kSettle));
  EXPECT_EQ(upTo.stillOpen() + past.stillOpen(), 0u);
  EXPECT_TRUE(closerHasRoomFor(sender));
}

// A socket whose unread queue holds a lingering descriptor: closing it here would close that
// descriptor here. Each way the library lets go of such a socket returns at once.
TEST_F(DescriptorCloserTest, ASocketHoldingALingeringDescriptorIsLetGoWithoutWaiting) {
  struct Row {
    const char* what;
    std::function<void(UniqueFd)> letGo;
  };
  const Row rows[] = {
      {"a connection closed with it unread",
       [](UniqueFd socket) {
         closeConnection(std::move(socket), {1000, false});
       }},
      {"a queued descriptor its writer drops",
       [](UniqueFd socket) {
         MessageWriter writer;
         writer.queue(wire::header(wire::Kind::kNewClient), nullptr, std::move(socket));
         writer.clear();
       }},
  };
  for (const Row& row : rows) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd held(ends[0]);
    UniqueFd sender(ends[1]);
    UniqueFd lingering = test::lingeringSocket(farEnd_.port());
    ASSERT_TRUE(lingering.valid());
    const uint8_t byte = 0;
    iovec iov{const_cast<uint8_t*>(&byte), 1};
    ASSERT_EQ(sendMessage(sender.get(), &iov, 1, lingering.get()), 1) << row.what;
    lingering.reset();  // the copy in the queue is the last
    // On a thread of its own, so that a close that lingers here shows as a failure, and ends
    // once the far end goes.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread letting([&] {
      row.letGo(std::move(held));
      done.set_value();
    });
    EXPECT_EQ(finished.wait_for(2s), std::future_status::ready) << row.what << " waited";
    EXPECT_EQ(pendingCloses(), 1u) << row.what;
    farEnd_.release();
    letting.join();
    EXPECT_TRUE(waitForPendingCloses(kSettle)) << row.what;
    farEnd_ = test::FarEnd();
    ASSERT_TRUE(farEnd_.valid());
  }
}

TEST_F(DescriptorCloserTest, AForkWhileACloseLingersLeavesTheChildAWorkingCloser) {
  holdTheCloser();
  Pipes pipes(1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No thread closes here, and nothing the parent's thread was closing is counted.
    const bool settled = pendingCloses() == 0;
    const bool handed = closeElsewhere(&pipes.readEnds, {1000, false});
    ::_exit(settled && handed && waitForPendingCloses(kSettle) ? 0 : 1);
  }
  pipes.readEnds.clear();  // the parent's copy
  int status = 0;
  ASSERT_TRUE(test::waitForChild(child, kSettle, &status));
  EXPECT_EQ(test::exitStatusOf(status), 0);
  EXPECT_EQ(pipes.stillOpen(), 0u);
  EXPECT_EQ(pendingCloses(), 1u) << "the parent's close still lingers";
}

}  // namespace
}  // namespace vantle
