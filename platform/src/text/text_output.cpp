// TextOutput and the two process streams, aout and aerr. Bytes go to the descriptor through the
// one whole-buffer write (process/write_all.h), which retries interrupted and short writes, waits
// out a non-blocking descriptor that is full, and on any other error marks the stream failed and
// drops its output from then on, so that a closed pipe or a full disk never hangs or crashes
// the program.
#include "vantle/text_output.h"

#include <unistd.h>

#include <cstring>

#include "process/write_all.h"

namespace vantle {
namespace {

// A fully buffered stream writes out once it holds this much.
constexpr size_t kFlushThreshold = size_t{64} * 1024;

}  // namespace

TextOutput::TextOutput(int fd, Buffering buffering) : fd_(fd), buffering_(buffering) {}

TextOutput::~TextOutput() { flush(); }

void TextOutput::write(const char* data, size_t length) {
  if (failed_ || data == nullptr || length == 0) {
    return;
  }
  if (buffering_ == Buffering::kUnbuffered) {
    if (!writeAll(fd_, std::string_view(data, length))) {
      failed_ = true;
    }
    return;
  }
  buffer_.append(data, length);
  const bool lineDone =
      buffering_ == Buffering::kLine && std::memchr(data, '\n', length) != nullptr;
  if (lineDone || buffer_.size() >= kFlushThreshold) {
    flush();
  }
}

void TextOutput::flush() {
  if (buffer_.empty()) {
    return;
  }
  if (failed_ || !writeAll(fd_, buffer_)) {
    failed_ = true;
    // Dropped for good: nothing later can reach a descriptor that failed.
    std::string().swap(buffer_);
    return;
  }
  buffer_.clear();
}

TextOutput& operator<<(TextOutput& out, const char* text) {
  if (text != nullptr) {
    out.write(text, std::strlen(text));
  }
  return out;
}

namespace {

// Writes the magnitude in decimal, with a leading '-' when negative is set.
void writeDecimal(TextOutput& out, unsigned int magnitude, bool negative) {
  char digits[1 + 10];  // sign, and UINT_MAX has 10 digits
  char* end = digits + sizeof digits;
  char* start = end;
  do {
    *--start = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) {
    *--start = '-';
  }
  out.write(start, static_cast<size_t>(end - start));
}

}  // namespace

TextOutput& operator<<(TextOutput& out, unsigned int value) {
  writeDecimal(out, value, false);
  return out;
}

TextOutput& operator<<(TextOutput& out, int value) {
  // Negating in unsigned arithmetic keeps INT_MIN exact.
  const unsigned int magnitude =
      value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  writeDecimal(out, magnitude, value < 0);
  return out;
}

// Standard output follows the C convention: whole lines on a terminal, blocks into a pipe or a
// file. Standard error is for messages that must not wait.
TextOutput aout(STDOUT_FILENO, ::isatty(STDOUT_FILENO) ? TextOutput::Buffering::kLine
                                                       : TextOutput::Buffering::kFull);
TextOutput aerr(STDERR_FILENO, TextOutput::Buffering::kUnbuffered);

}  // namespace vantle
