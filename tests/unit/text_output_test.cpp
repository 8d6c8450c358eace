// TextOutput over real descriptors: when each buffering mode hands bytes to the descriptor,
// decimal numbers, partial writes on a full pipe, failing descriptors, and the process streams
// aout and aerr in a child process.
#include "vantle/text_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace vantle {
namespace {

// A pipe whose read end never blocks, so that "nothing was written yet" is checkable at once.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readFd() const { return fds_[0]; }
  int writeFd() const { return fds_[1]; }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }

  // Everything that has arrived so far.
  std::string drain() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  void closeEnd(int end) {
    if (fds_[end] >= 0) {
      close(fds_[end]);
    }
    fds_[end] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST(TextOutput, UnbufferedWritesAtOnce) {
  Pipe pipe;
  TextOutput out(pipe.writeFd(), TextOutput::Buffering::kUnbuffered);
  out.write("ab", 2);
  EXPECT_EQ(pipe.drain(), "ab");
  out << "no newline";
  EXPECT_EQ(pipe.drain(), "no newline");
  EXPECT_FALSE(out.failed());
}

TEST(TextOutput, FullBufferingHoldsUntilFlush) {
  Pipe pipe;
  TextOutput out(pipe.writeFd(), TextOutput::Buffering::kFull);
  out << "line one\n"
      << "two";
  EXPECT_EQ(pipe.drain(), "");
  out.flush();
  EXPECT_EQ(pipe.drain(), "line one\ntwo");
  out.flush();  // nothing left: nothing more
  EXPECT_EQ(pipe.drain(), "");
}

TEST(TextOutput, FullBufferingFlushesAtDestruction) {
  Pipe pipe;
  {
    TextOutput out(pipe.writeFd(), TextOutput::Buffering::kFull);
    out << "kept";
    EXPECT_EQ(pipe.drain(), "");
  }
  EXPECT_EQ(pipe.drain(), "kept");
}

TEST(TextOutput, FullBufferingHoldsABoundedAmount) {
  // A file, not a pipe: it never fills, so writes that go out early cannot block the test.
  const int fd = memfd_create("text-output", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    TextOutput out(fd, TextOutput::Buffering::kFull);
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 1024; ++i) {
      out.write(chunk.data(), chunk.size());
      expected += chunk;
      expected += static_cast<char>('a' + i % 26);
      out.write(&expected.back(), 1);
    }
    const off_t written = lseek(fd, 0, SEEK_END);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<off_t>(expected.size()));
  }
  std::string text(expected.size() + 1, '\0');
  EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(expected.size()));
  text.resize(expected.size());
  EXPECT_EQ(text, expected);
  close(fd);
}

TEST(TextOutput, LineBufferingFlushesAtNewline) {
  Pipe pipe;
  TextOutput out(pipe.writeFd(), TextOutput::Buffering::kLine);
  out << "ab";
  EXPECT_EQ(pipe.drain(), "");
  out << "c\nd";
  // The complete line is out; the rest may follow it now or later.
  std::string got = pipe.drain();
  EXPECT_EQ(got.substr(0, 4), "abc\n");
  out.flush();
  got += pipe.drain();
  EXPECT_EQ(got, "abc\nd");
}

TEST(TextOutput, StringsAndRawBytes) {
  Pipe pipe;
  TextOutput out(pipe.writeFd(), TextOutput::Buffering::kUnbuffered);
  out << static_cast<const char*>(nullptr) << ""
      << "x";
  out.write("a\0b", 3);
  out.write(nullptr, 4);
  out.write("zzz", 0);
  EXPECT_EQ(pipe.drain(), std::string("xa\0b", 4));
}

TEST(TextOutput, NumbersInDecimal) {
  const struct {
    void (*write)(TextOutput&);
    const char* text;
  } rows[] = {
      {[](TextOutput& o) { o << 0u; }, "0"},
      {[](TextOutput& o) { o << 7u; }, "7"},
      {[](TextOutput& o) { o << 1234567890u; }, "1234567890"},
      {[](TextOutput& o) { o << UINT_MAX; }, "4294967295"},
      {[](TextOutput& o) { o << 0; }, "0"},
      {[](TextOutput& o) { o << -1; }, "-1"},
      {[](TextOutput& o) { o << 10; }, "10"},
      {[](TextOutput& o) { o << INT_MAX; }, "2147483647"},
      {[](TextOutput& o) { o << INT_MIN; }, "-2147483648"},
  };
  for (const auto& row : rows) {
    Pipe pipe;
    TextOutput out(pipe.writeFd(), TextOutput::Buffering::kUnbuffered);
    row.write(out);
    EXPECT_EQ(pipe.drain(), row.text);
  }
}

TEST(TextOutput, PartialWritesToAFullPipeLoseNothing) {
  // A non-blocking write end takes only what fits; the stream must wait and go on.
  Pipe pipe;
  ASSERT_EQ(fcntl(pipe.writeFd(), F_SETFL, O_NONBLOCK), 0);
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>('a' + i % 23);
  }
  std::string received;
  std::thread reader([&] {
    pollfd waiter{pipe.readFd(), POLLIN, 0};
    while (received.size() < sent.size() && poll(&waiter, 1, 10000) > 0) {
      char buf[1000];  // small reads, so the writer meets a full pipe many times
      const ssize_t n = read(pipe.readFd(), buf, sizeof buf);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
      }
      if (n == 0) {
        break;
      }
    }
  });
  TextOutput out(pipe.writeFd(), TextOutput::Buffering::kUnbuffered);
  out.write(sent.data(), sent.size());
  reader.join();
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// Ignores SIGPIPE for one test, so that a write to a closed pipe gives EPIPE.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  ~IgnoreSigpipe() { static_cast<void>(std::signal(SIGPIPE, previous_)); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  void (*previous_)(int);
};

TEST(TextOutput, ClosedPipeSetsFailed) {
  IgnoreSigpipe ignore;
  for (auto buffering : {TextOutput::Buffering::kUnbuffered, TextOutput::Buffering::kLine,
                         TextOutput::Buffering::kFull}) {
    Pipe pipe;
    pipe.closeRead();
    TextOutput out(pipe.writeFd(), buffering);
    out << "first\n";
    out.flush();
    EXPECT_TRUE(out.failed());
    out << "later\n" << 5u;  // dropped, without a crash
    out.flush();
    EXPECT_TRUE(out.failed());
  }
}

TEST(TextOutput, FullDeviceSetsFailedAndDropsLaterWrites) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) {
    GTEST_SKIP() << "no /dev/full";
  }
  {
    TextOutput out(full, TextOutput::Buffering::kFull);
    out << "lost";
    EXPECT_FALSE(out.failed());
    out.flush();
    EXPECT_TRUE(out.failed());
  }
  close(full);

  // After the failure the stream writes nothing more, even to a descriptor that would work.
  Pipe pipe;
  const int fd = dup(pipe.writeFd());
  ASSERT_GE(fd, 0);
  {
    TextOutput out(fd, TextOutput::Buffering::kUnbuffered);
    const int saved = dup(fd);
    ASSERT_GE(saved, 0);
    const int devFull = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devFull, 0);
    ASSERT_GE(dup2(devFull, fd), 0);  // the stream's descriptor now fails
    out << "x";
    EXPECT_TRUE(out.failed());
    ASSERT_GE(dup2(saved, fd), 0);  // and works again
    out << "y";
    EXPECT_EQ(pipe.drain(), "");
    close(devFull);
    close(saved);
  }
  close(fd);
}

// Runs body in a child whose descriptor target is the write end of a pipe, and returns what
// the child wrote there until it ended; *status is its wait status.
std::string runChild(int target, void (*body)(), int* status) {
  Pipe pipe;
  static_cast<void>(std::fflush(nullptr));  // nothing of the parent's stdio may be written twice
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe.writeFd(), target);
    body();
    _exit(99);  // body ends the process itself
  }
  pipe.closeWrite();
  std::string text;
  pollfd waiter{pipe.readFd(), POLLIN, 0};
  while (poll(&waiter, 1, 10000) > 0) {
    const std::string part = pipe.drain();
    if (part.empty()) {
      break;  // end of file: the child has gone
    }
    text += part;
  }
  EXPECT_EQ(waitpid(pid, status, 0), pid);
  return text;
}

TEST(ProcessStreams, AoutIsFlushedAtNormalExit) {
  int status = 0;
  const std::string text = runChild(
      STDOUT_FILENO,
      [] {
        aout << "held " << 42u;
        std::exit(0);
      },
      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "held 42");
}

TEST(ProcessStreams, AerrIsUnbuffered) {
  int status = 0;
  const std::string text = runChild(
      STDERR_FILENO,
      [] {
        aerr << "at once";
        _exit(0);  // no flush of any kind
      },
      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "at once");
}

}  // namespace
}  // namespace vantle
