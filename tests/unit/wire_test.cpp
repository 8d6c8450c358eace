// The transport's header codec and the name rule: the exact bytes of a header, and rows of names
// at each boundary of the rule. Each kind's payload limit is tested where it is enforced, with a
// message of that size sent through the real path (registry_test, service_manager_test,
// platform_test, object_host_test).
#include "wire/wire.h"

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
      {"U+1D17B, just past a range", u"a\xD834\xDD7B", true},
      // Default-ignorables: drawn as nothing, so `power` with one reads as `power`.
      {"U+034F combining grapheme joiner", u"power\u034F", false},
      {"U+115F Hangul choseong filler", u"power\u115F", false},
      {"U+3164 Hangul filler", u"power\u3164", false},
      {"U+FFA0 halfwidth Hangul filler", u"po\uFFA0wer", false},
      {"U+180B Mongolian variation selector", u"power\u180B", false},
      {"U+FE0F variation selector 16", u"power\uFE0F", false},
      {"U+2065, reserved among the invisible operators", u"a\u2065", false},
      {"U+FFF0, reserved default-ignorable", u"a\uFFF0", false},
      {"U+E0000 as a pair", u"power\xDB40\xDC00", false},
      {"U+E0100 variation selector 17 as a pair", u"power\xDB40\xDD00", false},
      {"U+E0FFF, the last default-ignorable, as a pair", u"power\xDB43\xDFFF", false},
      // Blanks other than U+0020 read as a space or as nothing.
      {"U+2800 braille pattern blank", u"power\u2800", false},
      {"U+00A0 no-break space", u"a\u00A0b", false},
      {"U+1680 Ogham space mark", u"a\u1680b", false},
      {"U+2000 en quad", u"a\u2000b", false},
      {"U+200A hair space", u"a\u200Ab", false},
      {"U+202F narrow no-break space", u"a\u202Fb", false},
      {"U+205F medium mathematical space", u"a\u205Fb", false},
      {"U+3000 ideographic space", u"a\u3000b", false},
      // Ordinary names, and printed neighbours of the refused code points.
      {"dotted ASCII", u"demo.os.power", true},
      {"letters past ASCII", u"caf\u00E9.\u65E5\u672C", true},
      {"Hangul syllables", u"\uD55C\uAD6D", true},
      {"Hangul jamo after the fillers", u"\u1161\u11A8", true},
      {"U+2801, a braille cell with a dot", u"a\u2801", true},
      {"U+2010 hyphen", u"a\u2010b", true},
      {"U+3001 ideographic comma", u"a\u3001b", true},
      {"emoji without a variation selector", u"\xD83D\xDE00", true},
      {"U+E1000, past the default-ignorables", u"a\xDB44\xDC00", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isValidName(row.name), row.valid) << row.what;
  }
}

}  // namespace
}  // namespace vantle::wire
