// The daemons' log that never waits: a pipe nobody reads, a reader that goes, a socket, and the
// description other processes share left as it was.
#include "process/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "wire/unique_fd.h"

namespace vantle {
namespace {

struct Pair {
  UniqueFd reader;
  UniqueFd writer;
};

Pair makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Pair makeSocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the reader holds now, without waiting.
std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == ENOTSOCK) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      const ssize_t r = ::read(fd, buffer, sizeof buffer);
      ::fcntl(fd, F_SETFL, flags);
      if (r > 0) {
        text.append(buffer, static_cast<size_t>(r));
        continue;
      }
    }
    return text;
  }
}

// Lines nobody reads fill the descriptor and the backlog, then are dropped and counted without
// a write ever waiting; once the reader takes them, the backlog goes out whole and one more line
// gives the count. The descriptor the caller shares keeps its blocking mode.
TEST(LogWriterTest, DropsWhatAStalledReaderCannotTakeAndCountsItOnceDrained) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Pair ends = socket ? makeSocketPair() : makePipe();
    const int sharedFlags = ::fcntl(ends.writer.get(), F_GETFL);
    LogWriter log(ends.writer.get(), "prog");
    const std::string text(99, 'x');  // 100 bytes with its newline
    const auto start = std::chrono::steady_clock::now();
    constexpr size_t kLines = 20000;  // 2 MB: more than any pipe or socket buffer holds
    for (size_t i = 0; i < kLines; ++i) {
      log.line(text);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(::fcntl(ends.writer.get(), F_GETFL), sharedFlags);
    EXPECT_TRUE(log.backlogged());
    const size_t dropped = log.dropped();
    EXPECT_GT(dropped, 0U);

    std::string got;
    for (int round = 0; round < 1000 && (log.backlogged() || got.empty()); ++round) {
      got += drain(ends.reader.get());
      log.flush();
    }
    got += drain(ends.reader.get());
    EXPECT_FALSE(log.backlogged());
    const std::string count = "prog: " + std::to_string(dropped) + " log lines dropped\n";
    ASSERT_GE(got.size(), count.size());
    EXPECT_EQ(got.substr(got.size() - count.size()), count);
    const std::string lines = got.substr(0, got.size() - count.size());
    EXPECT_EQ(lines.size(), (kLines - dropped) * 100);
    EXPECT_EQ(lines.find_first_not_of(std::string("x\n")), std::string::npos);
  }
}

// A reader that goes ends the log, never the process (SIGPIPE ignored, as the daemons do).
TEST(LogWriterTest, AReaderThatGoesDropsLaterLines) {
  const auto old = ::signal(SIGPIPE, SIG_IGN);
  Pair ends = makePipe();
  LogWriter log(ends.writer.get(), "prog");
  log.line("first");
  EXPECT_EQ(drain(ends.reader.get()), "first\n");
  ends.reader.reset();
  log.line("second");
  log.line("third\n");
  EXPECT_FALSE(log.backlogged());
  static_cast<void>(::signal(SIGPIPE, old));
}

}  // namespace
}  // namespace vantle
