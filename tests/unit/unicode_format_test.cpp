// Format characters and separators: the characters that make one name read as another, the
// edges of their ranges, and printed neighbours that must stay allowed.
#include <gtest/gtest.h>

#include "vantle/unicode.h"

namespace vantle {
namespace {

TEST(UnicodeFormatTest, FormatCharactersAndSeparatorsAndTheirNeighbours) {
  struct Row {
    char32_t codePoint;
    bool format;
  };
  const Row rows[] = {
      // Plain text, spaces and the control characters (refused by the name rule apart).
      {U'a', false},
      {U' ', false},
      {0x0000, false},
      {0x007F, false},
      {0x00A0, false},
      {0x00AC, false},
      {0x00AD, true},
      {0x00AE, false},
      {0x05FF, false},
      {0x0600, true},
      {0x0605, true},
      {0x0606, false},
      {0x061C, true},
      {0x06DD, true},
      {0x070F, true},
      {0x0890, true},
      {0x0891, true},
      {0x0892, false},
      {0x08E2, true},
      {0x180E, true},
      {0x180D, false},
      // The zero-width and bidirectional characters of the spoofed log lines.
      {0x200A, false},
      {0x200B, true},
      {0x200F, true},
      {0x2010, false},
      {0x2027, false},
      {0x2028, true},
      {0x2029, true},
      {0x202A, true},
      {0x202E, true},
      {0x202F, false},
      {0x205F, false},
      {0x2060, true},
      {0x2064, true},
      {0x2065, false},
      {0x2066, true},
      {0x206F, true},
      {0x2070, false},
      {0xFEFE, false},
      {0xFEFF, true},
      {0xFF00, false},
      {0xFFF8, false},
      {0xFFF9, true},
      {0xFFFB, true},
      {0xFFFC, false},
      {0xFFFD, false},
      // Above U+FFFF.
      {0x110BC, false},
      {0x110BD, true},
      {0x110CD, true},
      {0x13430, true},
      {0x1343F, true},
      {0x13440, false},
      {0x1BCA0, true},
      {0x1BCA3, true},
      {0x1BCA4, false},
      {0x1D172, false},
      {0x1D173, true},
      {0x1D17A, true},
      {0x1D17B, false},
      {0x1F600, false},
      {0xE0000, false},
      {0xE0001, true},
      {0xE0002, false},
      {0xE001F, false},
      {0xE0020, true},
      {0xE007F, true},
      {0xE0080, false},
      {0x10FFFF, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isFormatOrSeparator(row.codePoint), row.format)
        << std::hex << static_cast<uint32_t>(row.codePoint);
  }
}

}  // namespace
}  // namespace vantle
