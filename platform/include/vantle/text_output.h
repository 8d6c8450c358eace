// TextOutput: the platform's text streams. aout writes to standard output, line-buffered on a
// terminal and block-buffered otherwise; aerr writes to standard error unbuffered. Both are
// flushed when the process exits normally. Writes go straight to the file descriptor with
// write(2), never through the C library's stdio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantle {

class TextOutput {
 public:
  enum class Buffering { kUnbuffered, kLine, kFull };

  TextOutput(int fd, Buffering buffering);
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;
  // Flushes what is still buffered.
  ~TextOutput();

  // Appends a run of bytes.
  void write(const char* data, size_t length);
  // Writes out everything buffered. Interrupted and short writes are retried; after a write
  // error the stream drops what it holds and everything written later.
  void flush();
  // True once a write to the descriptor has failed.
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  int fd_;
  Buffering buffering_;
  bool failed_ = false;
  std::string buffer_;
};

// A NUL-terminated string: its strlen bytes. A null pointer writes nothing.
TextOutput& operator<<(TextOutput& out, const char* text);
// Decimal numbers.
TextOutput& operator<<(TextOutput& out, unsigned int value);
TextOutput& operator<<(TextOutput& out, int value);

extern TextOutput aout;
extern TextOutput aerr;

}  // namespace vantle
