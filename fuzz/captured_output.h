// CapturedOutput: a file in memory standing in for a stream's descriptor, so that a fuzz target
// can read back what the code under test wrote; and StandardErrorCapture, which points standard
// error at one for its lifetime (aerr writes straight to descriptor 2). The file is made once per
// target and emptied after each read, so that millions of inputs cost no new descriptors.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fuzz_targets.h"

namespace vantle::fuzz {

class CapturedOutput {
 public:
  CapturedOutput() : fd_(::memfd_create("vantle-fuzz-output", MFD_CLOEXEC)) {
    check(fd_ >= 0, "memfd_create");
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput() { ::close(fd_); }

  int fd() const { return fd_; }

  // Everything written since the last call; the file is empty afterwards.
  std::string take() {
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    check(end >= 0, "lseek on the captured output");
    std::string text(static_cast<size_t>(end), '\0');
    size_t have = 0;
    while (have < text.size()) {
      const ssize_t n =
          ::pread(fd_, text.data() + have, text.size() - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      check(n > 0, "pread of the captured output");
      have += static_cast<size_t>(n);
    }
    check(::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0, "emptying the output");
    return text;
  }

 private:
  int fd_;
};

class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(const CapturedOutput& output) : saved_(::dup(STDERR_FILENO)) {
    check(saved_ >= 0 && ::dup2(output.fd(), STDERR_FILENO) == STDERR_FILENO,
          "redirecting standard error");
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
  ~StandardErrorCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace vantle::fuzz
