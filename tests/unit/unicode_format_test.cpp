// Format characters, separators, default-ignorables and look-alike blanks: the characters that
// make one name read as another, the edges of their ranges, and printed neighbours that must stay
// allowed; and every code point against the Unicode Character Database where it is installed.
#include "text/unicode_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

TEST(UnicodeFormatTest, DefaultIgnorablesAndLookalikeBlanksAndTheirNeighbours) {
  struct Row {
    char32_t codePoint;
    bool ignorable;
    bool blank;
  };
  const Row rows[] = {
      // Plain text and U+0020, the one space a name may hold.
      {U'a', false, false},
      {U' ', false, false},
      {0x009F, false, false},
      {0x00A0, false, true},
      {0x00AD, true, false},
      {0x034E, false, false},
      {0x034F, true, false},
      {0x0350, false, false},
      {0x115E, false, false},
      {0x115F, true, false},
      {0x1160, true, false},
      {0x1161, false, false},
      {0x167F, false, false},
      {0x1680, false, true},
      {0x1681, false, false},
      {0x17B3, false, false},
      {0x17B4, true, false},
      {0x17B5, true, false},
      {0x17B6, false, false},
      {0x180A, false, false},
      {0x180B, true, false},
      {0x180F, true, false},
      {0x1810, false, false},
      {0x1FFF, false, false},
      {0x2000, false, true},
      {0x200A, false, true},
      {0x200B, true, false},
      {0x200F, true, false},
      {0x2010, false, false},
      {0x202A, true, false},
      {0x202E, true, false},
      {0x202F, false, true},
      {0x205E, false, false},
      {0x205F, false, true},
      {0x2060, true, false},
      {0x2065, true, false},
      {0x206F, true, false},
      {0x2070, false, false},
      {0x27FF, false, false},
      {0x2800, false, true},
      {0x2801, false, false},
      {0x2FFF, false, false},
      {0x3000, false, true},
      {0x3001, false, false},
      {0x3163, false, false},
      {0x3164, true, false},
      {0x3165, false, false},
      {0xFDFF, false, false},
      {0xFE00, true, false},
      {0xFE0F, true, false},
      {0xFE10, false, false},
      {0xFEFF, true, false},
      {0xFF9F, false, false},
      {0xFFA0, true, false},
      {0xFFA1, false, false},
      {0xFFEF, false, false},
      {0xFFF0, true, false},
      {0xFFF8, true, false},
      {0xFFF9, false, false},
      // Above U+FFFF, where names carry them as surrogate pairs.
      {0x1BC9F, false, false},
      {0x1BCA0, true, false},
      {0x1BCA3, true, false},
      {0x1BCA4, false, false},
      {0x1D172, false, false},
      {0x1D173, true, false},
      {0x1D17A, true, false},
      {0x1D17B, false, false},
      {0xDFFFF, false, false},
      {0xE0000, true, false},
      {0xE0041, true, false},
      {0xE0100, true, false},
      {0xE01EF, true, false},
      {0xE0FFF, true, false},
      {0xE1000, false, false},
      {0x10FFFF, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isDefaultIgnorable(row.codePoint), row.ignorable)
        << std::hex << static_cast<uint32_t>(row.codePoint);
    EXPECT_EQ(isLookalikeBlank(row.codePoint), row.blank)
        << std::hex << static_cast<uint32_t>(row.codePoint);
    // Hidden: a format character, a separator or a default-ignorable, and nothing else.
    EXPECT_EQ(isHiddenCodePoint(row.codePoint), row.ignorable || isFormatOrSeparator(row.codePoint))
        << std::hex << static_cast<uint32_t>(row.codePoint);
  }
  // The visible format characters that are not default-ignorable are hidden all the same.
  EXPECT_TRUE(isHiddenCodePoint(0x0600));
  EXPECT_TRUE(isHiddenCodePoint(0x2028));
}

// The Unicode Character Database as Debian's unicode-data package installs it.
constexpr const char* kUnicodeDataDir = "/usr/share/unicode";
constexpr char32_t kCodePoints = 0x110000;

// The text without the blanks around it.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? ""
                                    : text.substr(first, text.find_last_not_of(' ') + 1 - first);
}

// The code points that carry `value` in a UCD file of lines `FIRST[..LAST] ; VALUE # ...`, as a
// flag per code point; the file's first line (its name and version) goes to *version.
std::vector<bool> codePointsWith(const std::string& path, const std::string& value,
                                 std::string* version) {
  std::vector<bool> with(kCodePoints, false);
  std::ifstream file(path);
  std::getline(file, *version);
  std::string text;
  while (std::getline(file, text)) {
    const std::string fields = text.substr(0, text.find('#'));
    const size_t semicolon = fields.find(';');
    if (semicolon == std::string::npos || trimmed(fields.substr(semicolon + 1)) != value) {
      continue;
    }
    const std::string range = trimmed(fields.substr(0, semicolon));
    const size_t dots = range.find("..");
    const auto first = static_cast<char32_t>(std::strtoul(range.c_str(), nullptr, 16));
    const auto last =
        dots == std::string::npos
            ? first
            : static_cast<char32_t>(std::strtoul(range.c_str() + dots + 2, nullptr, 16));
    for (char32_t codePoint = first; codePoint <= last && codePoint < kCodePoints; ++codePoint) {
      with[codePoint] = true;
    }
  }
  return with;
}

TEST(UnicodeFormatTest, TablesMatchTheInstalledUnicodeCharacterDatabase) {
  const std::string core = std::string(kUnicodeDataDir) + "/DerivedCoreProperties.txt";
  const std::string categories =
      std::string(kUnicodeDataDir) + "/extracted/DerivedGeneralCategory.txt";
  if (!std::ifstream(core) || !std::ifstream(categories)) {
    GTEST_SKIP() << "no Unicode Character Database in " << kUnicodeDataDir
                 << " (Debian package: unicode-data)";
  }
  std::string coreVersion;
  std::string categoryVersion;
  const std::vector<bool> ignorable =
      codePointsWith(core, "Default_Ignorable_Code_Point", &coreVersion);
  const std::vector<bool> format = codePointsWith(categories, "Cf", &categoryVersion);
  const std::vector<bool> space = codePointsWith(categories, "Zs", &categoryVersion);
  // The tables are of version 15; another version may have moved code points on purpose.
  if (coreVersion.find("-15.") == std::string::npos ||
      categoryVersion.find("-15.") == std::string::npos) {
    GTEST_SKIP() << "the tables are of Unicode 15, the installed database is " << coreVersion;
  }
  ASSERT_TRUE(ignorable[0x034F] && format[0x200B] && space[0x3000]) << "the files did not parse";
  for (char32_t codePoint = 0; codePoint < kCodePoints; ++codePoint) {
    const bool separator = codePoint == 0x2028 || codePoint == 0x2029;
    const bool blank = (space[codePoint] && codePoint != U' ') || codePoint == 0x2800;
    ASSERT_EQ(isDefaultIgnorable(codePoint), ignorable[codePoint])
        << std::hex << static_cast<uint32_t>(codePoint);
    ASSERT_EQ(isFormatOrSeparator(codePoint), format[codePoint] || separator)
        << std::hex << static_cast<uint32_t>(codePoint);
    ASSERT_EQ(isLookalikeBlank(codePoint), blank) << std::hex << static_cast<uint32_t>(codePoint);
  }
}

}  // namespace
}  // namespace vantle
