// LogWriter: a daemon's log that never holds up its loop. Each line is written without waiting;
// what the descriptor does not take at once waits in a bounded backlog, which the loop writes
// out when the descriptor becomes writable (fd() and backlogged() tell it when to watch). A line
// that finds the backlog full is dropped and counted, and once the backlog has drained one more
// line says how many went: "PROGRAM: N log lines dropped". A reader that has gone (EPIPE) or any
// other write error drops every later line; the daemon serves on.
//
// The writes never change the descriptor's own mode, which other processes may share (a
// terminal, the caller's pipe): a pipe, FIFO or terminal is opened again as a non-blocking
// description of its own, a socket is sent to with MSG_DONTWAIT, a file is written as it is. One
// that cannot be opened again (another uid's pipe, FIFO or terminal, or no /proc) is written
// only once poll says it is writable, and then at most PIPE_BUF bytes at a time, the room that
// promises.
// Safe to call from several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "wire/unique_fd.h"

namespace vantle {

class LogWriter {
 public:
  // The backlog's bound, in bytes of lines not yet written.
  static constexpr size_t kMaxBacklog = size_t{64} * 1024;

  // fd stays the caller's; program names the lines of the dropped count.
  LogWriter(int fd, std::string program);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Writes one line; the newline is added unless text ends with one.
  void line(std::string_view text);
  // Writes out as much of the backlog as the descriptor takes now.
  void flush();
  // Whether lines wait for the descriptor to become writable.
  [[nodiscard]] bool backlogged() const;
  // The descriptor to watch for writability while backlogged.
  int fd() const { return own_ ? own_.get() : fd_; }
  // Lines dropped since the count was last written (for tests).
  size_t dropped() const;

 private:
  enum class Mode { kPlain, kSocket, kPollFirst };
  // One write that never waits: the bytes taken, 0 when none fit, -1 on an error that ends the
  // log.
  long writeSome(const char* data, size_t length);
  void flushLocked();

  int fd_;
  UniqueFd own_;  // the non-blocking description of a pipe, FIFO or terminal
  Mode mode_ = Mode::kPlain;
  std::string program_;
  mutable std::mutex mutex_;
  std::string backlog_;
  size_t dropped_ = 0;
  bool failed_ = false;
};

}  // namespace vantle
