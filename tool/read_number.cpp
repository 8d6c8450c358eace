// The number reader behind every number word of the command line: atoi's grammar, computed in
// 64 bits with saturation and narrowed to 32 bits by modular conversion, so that its result is
// defined for every word.
#include "read_number.h"

#include <limits>

namespace vantle {
namespace {

// White space as the C locale classifies it; the tool never changes the locale, and spelling
// the set out keeps the result independent of it.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int32_t readNumber(const char* word) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

  const char* cursor = word;
  while (isSpace(*cursor)) {
    ++cursor;
  }
  bool negative = false;
  if (*cursor == '+' || *cursor == '-') {
    negative = *cursor == '-';
    ++cursor;
  }

  // A negative number accumulates downwards, so that INT64_MIN itself is reachable.
  int64_t value = 0;
  for (; isDigit(*cursor); ++cursor) {
    const int digit = *cursor - '0';
    if (negative) {
      value = value < (kMin + digit) / 10 ? kMin : value * 10 - digit;
    } else {
      value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
  }

  // Both conversions to unsigned are defined modulo 2^N, and C++20 defines the last one too.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace vantle
