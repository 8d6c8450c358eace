// The transport's header codec and the name rule: the exact bytes of a header, and rows of names
// at each boundary of the rule. Each kind's payload limit is tested where it is enforced, with a
// message of that size sent through the real path (registry_test, service_manager_test,
// platform_test, object_host_test).
#include "wire.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::wire {
namespace {

TEST(WireHeaderTest, EncodesFieldsLittleEndianInOrderAndDecodesThemBack) {
  Header header;
  header.kind = 0x0A;
  header.handle = 0x01020304;
  header.code = static_cast<uint32_t>(-7);
  header.flags = 0x80000001;
  header.length = 0x00100000;
  uint8_t bytes[kHeaderSize];
  encodeHeader(header, bytes);
  const uint8_t expected[kHeaderSize] = {
      0x0A, 0x00, 0x00, 0x00,  // kind
      0x04, 0x03, 0x02, 0x01,  // handle
      0xF9, 0xFF, 0xFF, 0xFF,  // code
      0x01, 0x00, 0x00, 0x80,  // flags
      0x00, 0x00, 0x10, 0x00,  // length
  };
  EXPECT_EQ(std::basic_string<uint8_t>(bytes, kHeaderSize),
            std::basic_string<uint8_t>(expected, kHeaderSize));
  const Header back = decodeHeader(bytes);
  EXPECT_EQ(back.kind, header.kind);
  EXPECT_EQ(back.handle, header.handle);
  EXPECT_EQ(back.code, header.code);
  EXPECT_EQ(back.flags, header.flags);
  EXPECT_EQ(back.length, header.length);
}

TEST(WireNameTest, AcceptsOnlyNamesOfTheRule) {
  struct Row {
    const char* what;
    std::u16string name;
    bool valid;
  };
  const Row rows[] = {
      {"empty", u"", false},
      {"one unit", u"a", true},
      {"255 units", std::u16string(255, u'x'), true},
      {"256 units", std::u16string(256, u'x'), false},
      {"NUL", std::u16string(u"a\0b", 3), false},
      {"U+001F", u"a\u001Fb", false},
      {"U+0020", u"a b", true},
      {"U+007E", u"a~", true},
      {"U+007F", u"a\u007F", false},
      {"U+0080", u"\u0080", false},
      {"U+009F", u"a\u009F", false},
      {"U+00A0", u"a\u00A0", true},
      {"surrogate pair", u"\xD83D\xDE00", true},
      {"pair at 255 units", std::u16string(253, u'x') + u"\xD83D\xDE00", true},
      {"lead alone at the end", u"a\xD83D", false},
      {"lead before a non-trail", u"\xD83Dz", false},
      {"trail alone", u"\xDE00z", false},
      {"two leads", u"\xD83D\xD83D\xDE00", false},
      {"pair then trail", u"\xD83D\xDE00\xDE00", false},
      {"U+FFFF", u"\uFFFF", true},
      // Invisible format characters and separators would make one name read as another.
      {"U+00AD soft hyphen", u"po\u00ADwer", false},
      {"U+200B zero-width space", u"po\u200Bwer", false},
      {"U+202E right-to-left override", u"\u202Erewop", false},
      {"U+2060 word joiner", u"a\u2060", false},
      {"U+2028 line separator", u"a\u2028b", false},
      {"U+2029 paragraph separator", u"a\u2029b", false},
      {"U+FEFF at the start", u"\uFEFFa", false},
      {"U+E0001 language tag as a pair", u"a\xDB40\xDC01", false},
      {"U+1D173 musical beam as a pair", u"a\xD834\xDD73", false},
      {"U+2065, unassigned between two ranges", u"a\u2065", true},
      {"U+200A hair space, printed", u"a\u200Ab", true},
      {"U+1D17B, just past a range", u"a\xD834\xDD7B", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isValidName(row.name), row.valid) << row.what;
  }
}

}  // namespace
}  // namespace vantle::wire
