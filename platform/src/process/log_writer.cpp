// The log that never waits (log_writer.h).
#include "process/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace vantle {

LogWriter::LogWriter(int fd, std::string program) : fd_(fd), program_(std::move(program)) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    failed_ = true;
    return;
  }
  if (S_ISSOCK(info.st_mode)) {
    mode_ = Mode::kSocket;
  } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    // A description of our own, so that O_NONBLOCK touches nobody else's. Without /proc (or
    // for a FIFO whose reader has gone) each write first asks poll whether it fits.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    mode_ = own_ ? Mode::kPlain : Mode::kPollFirst;
  }
}

long LogWriter::writeSome(const char* data, size_t length) {
  for (;;) {
    ssize_t n = 0;
    if (mode_ == Mode::kSocket) {
      n = ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      if (mode_ == Mode::kPollFirst) {
        pollfd room{fd_, POLLOUT, 0};
        if (::poll(&room, 1, 0) == 0) {
          return 0;
        }
        // Writable promises room for PIPE_BUF bytes and no more: a longer write on the shared
        // blocking description would wait for the reader.
        length = std::min<size_t>(length, PIPE_BUF);
      }
      n = ::write(fd(), data, length);
    }
    if (n >= 0) {
      return static_cast<long>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void LogWriter::flushLocked() {
  while (!failed_) {
    if (backlog_.empty()) {
      if (dropped_ == 0) {
        return;
      }
      backlog_ = program_ + ": " + std::to_string(dropped_) + " log lines dropped\n";
      dropped_ = 0;
    }
    const long n = writeSome(backlog_.data(), backlog_.size());
    if (n < 0) {
      failed_ = true;
      std::string().swap(backlog_);
      return;
    }
    if (n == 0) {
      return;
    }
    backlog_.erase(0, static_cast<size_t>(n));
  }
}

void LogWriter::line(std::string_view text) {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (failed_) {
    return;
  }
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (backlog_.size() + text.size() + 1 > kMaxBacklog) {
    ++dropped_;
    flushLocked();
    return;
  }
  backlog_.append(text);
  backlog_ += '\n';
  flushLocked();
}

void LogWriter::flush() {
  const std::lock_guard<std::mutex> hold(mutex_);
  flushLocked();
}

bool LogWriter::backlogged() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return !failed_ && (!backlog_.empty() || dropped_ > 0);
}

size_t LogWriter::dropped() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return dropped_;
}

}  // namespace vantle
