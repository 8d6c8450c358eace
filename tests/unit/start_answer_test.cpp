// The daemons' shared start-up words and the whole-buffer write under them.
#include "process/start_answer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "process/write_all.h"
#include "wire/unique_fd.h"

namespace vantle {
namespace {

TEST(BackgroundFailureLine, NamesTheProgramAndTheReason) {
  struct Row {
    BackgroundStart start;
    int signalNumber;
    int error;
    const char* expected;
  };
  const Row rows[] = {
      {BackgroundStart::kStopped, SIGTERM, 0, "registryd: stopped by SIGTERM before it served\n"},
      {BackgroundStart::kStopped, SIGINT, 0, "registryd: stopped by SIGINT before it served\n"},
      {BackgroundStart::kNoFork, 0, EAGAIN,
       "registryd: cannot go to the background: Resource temporarily unavailable\n"},
      // The child wrote why it failed; the command adds nothing.
      {BackgroundStart::kFailed, 0, 0, ""},
      {BackgroundStart::kReady, 0, 0, ""},
      {BackgroundStart::kChild, 0, 0, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(backgroundFailureLine("registryd", row.start, row.signalNumber, row.error),
              row.expected);
  }
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe(int flags) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC | flags), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// A non-blocking descriptor that fills is waited out, and every byte arrives in order.
TEST(WriteAll, WaitsOutAFullNonBlockingPipe) {
  Pipe pipe = makePipe(O_NONBLOCK);
  const size_t pipeSize = static_cast<size_t>(::fcntl(pipe.write.get(), F_GETPIPE_SZ));
  std::string bytes(pipeSize * 3, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('a' + i % 26);
  }
  std::string got;
  std::thread reader([&] {
    // The reader's end is non-blocking too: it polls until the writer has closed.
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(pipe.read.get(), chunk, sizeof chunk);
      if (n > 0) {
        got.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        return;
      } else {
        ::usleep(1000);
      }
    }
  });
  EXPECT_TRUE(writeAll(pipe.write.get(), bytes));
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(got, bytes);
}

TEST(WriteAll, FailsWithTheReasonWhenNobodyReads) {
  // A reader gone raises SIGPIPE, which the daemons ignore; so does this test.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  Pipe pipe = makePipe(0);
  pipe.read.reset();
  errno = 0;
  EXPECT_FALSE(writeAll(pipe.write.get(), "line\n"));
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &before, nullptr);
  EXPECT_TRUE(writeAll(pipe.write.get(), ""));
}

}  // namespace
}  // namespace vantle
