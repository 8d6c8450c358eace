// Conversions between UTF-8 and UTF-16: rows of valid, overlong, cut-off, surrogate,
// out-of-range and stray bytes, with the exact code units each must give, and the way back.
#include "vantle/unicode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "vantle/string16.h"

namespace vantle {
namespace {

// Input first, expected output second. Both are views onto string literals, which live for the
// whole run, so a copied row stays valid; they carry their own lengths, so a NUL inside a row is
// compared too.
struct DecodeCase {
  const char* name;
  std::string_view utf8;
  std::u16string_view utf16;
};

using namespace std::string_view_literals;

// U+FFFD, the unit that stands for one undecodable byte. The tables write it as an escape, because
// a constant can't be spliced into a literal.
constexpr char16_t R = 0xFFFD;

// gtest names a row after its description, with anything but letters and digits as '_'.
template <typename Row>
std::string RowName(const testing::TestParamInfo<Row>& info) {
  // The result must be unique within a suite, so two descriptions that differ only in punctuation
  // would clash: "four bytes emoji" and "four-bytes emoji" both become four_bytes_emoji.
  std::string name = info.param.name;
  for (char& c : name) {
    // The cast matters where char is signed: isalnum is undefined for negative values other than
    // EOF.
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

// A failing row shows its name rather than its bytes in memory.
void PrintTo(const DecodeCase& row, std::ostream* out) { *out << row.name; }

// A \x escape takes in every hex digit that follows, so the text after one starts with a letter
// such as z. Lengths given in braces count UTF-16 units: F0 9F C3 A9 gives two replacements and
// then U+00E9, so 3. A code point above U+FFFF takes two units: U+1F600 less 0x10000 is 0xF600,
// whose upper ten bits 0x3D give D83D and lower ten 0x200 give DE00.
const DecodeCase kDecodeCases[] = {
    {"empty", ""sv, u""sv},
    {"ascii", "hi!"sv, u"hi!"sv},
    {"nul inside", "a\0b"sv, u"a\0b"sv},
    {"two bytes lowest", "\xC2\x80"sv, u"\u0080"sv},
    {"two bytes highest", "\xDF\xBF"sv, u"\u07FF"sv},
    {"three bytes lowest", "\xE0\xA0\x80"sv, u"\u0800"sv},
    {"three bytes euro", "\xE2\x82\xAC"sv, u"\u20AC"sv},
    {"last before surrogates", "\xED\x9F\xBF"sv, u"\uD7FF"sv},
    {"first after surrogates", "\xEE\x80\x80"sv, u"\uE000"sv},
    {"three bytes highest", "\xEF\xBF\xBF"sv, u"\uFFFF"sv},
    {"four bytes lowest", "\xF0\x90\x80\x80"sv, u"\U00010000"sv},
    {"four bytes emoji", "\xF0\x9F\x98\x80"sv, u"\xD83D\xDE00"sv},
    {"four bytes highest", "\xF4\x8F\xBF\xBF"sv, u"\xDBFF\xDFFF"sv},
    {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"sv, u"a\u00E9\u20AC\xD83D\xDE00z"sv},
    // Overlong forms: every byte is replaced.
    {"overlong C0", "\xC0\x80"sv, {u"\xFFFD\xFFFD", 2}},
    {"overlong C1", "\xC1\xBF"sv, {u"\xFFFD\xFFFD", 2}},
    {"overlong three bytes", "\xE0\x80\xAF"sv, {u"\xFFFD\xFFFD\xFFFD", 3}},
    {"overlong three bytes top", "\xE0\x9F\xBF"sv, {u"\xFFFD\xFFFD\xFFFD", 3}},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF"sv, {u"\xFFFD\xFFFD\xFFFD\xFFFD", 4}},
    // Encoded surrogates.
    {"encoded high surrogate", "\xED\xA0\x80"sv, {u"\xFFFD\xFFFD\xFFFD", 3}},
    {"encoded low surrogate", "\xED\xBF\xBF"sv, {u"\xFFFD\xFFFD\xFFFD", 3}},
    {"encoded surrogate pair",
     "\xED\xA0\xBD\xED\xB8\x80"sv,
     {u"\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD", 6}},
    // Above U+10FFFF and leads that can start nothing.
    {"above 10FFFF", "\xF4\x90\x80\x80"sv, {u"\xFFFD\xFFFD\xFFFD\xFFFD", 4}},
    {"lead F5", "\xF5\x80\x80\x80"sv, {u"\xFFFD\xFFFD\xFFFD\xFFFD", 4}},
    {"lead FF", "\xFF"sv, {u"\xFFFD", 1}},
    {"lead FE then ascii", "\xFEz"sv, u"\xFFFDz"sv},
    // Stray continuation bytes.
    {"stray continuation", "\x80"sv, {u"\xFFFD", 1}},
    {"stray continuations", "a\x80\xBFz"sv, u"a\xFFFD\xFFFDz"sv},
    {"extra continuation", "\xC3\xA9\xA9"sv, {u"\u00E9\xFFFD", 2}},
    // Cut-off sequences: one replacement per byte of the prefix, then what follows.
    {"cut two bytes at end", "\xC3"sv, {u"\xFFFD", 1}},
    {"cut three bytes at end", "\xE2\x82"sv, {u"\xFFFD\xFFFD", 2}},
    {"cut four bytes at end", "\xF0\x9F\x98"sv, {u"\xFFFD\xFFFD\xFFFD", 3}},
    {"cut then ascii", "\xE2\x82Z"sv, u"\xFFFD\xFFFDZ"sv},
    {"cut then valid two bytes", "\xF0\x9F\xC3\xA9"sv, {u"\xFFFD\xFFFD\u00E9", 3}},
    {"cut then valid four bytes", "\xE2\xF0\x9F\x98\x80"sv, {u"\xFFFD\xD83D\xDE00", 3}},
    {"lead then lead", "\xC3\xC3\xA9"sv, {u"\xFFFD\u00E9", 2}},
};

// Named apart from the plain Utf8ToUtf16 suite below, since gtest refuses TEST and TEST_P in one
// suite.
class Utf8ToUtf16Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8ToUtf16Test, GivesExpectedUnits) {
  const DecodeCase& row = GetParam();
  EXPECT_EQ(utf8ToUtf16(row.utf8), std::u16string(row.utf16));
}

INSTANTIATE_TEST_SUITE_P(Rows, Utf8ToUtf16Test, testing::ValuesIn(kDecodeCases),
                         RowName<DecodeCase>);

TEST(Utf8ToUtf16, ReplacementCountsOneInvalidBytePerUnit) {
  // Every lone byte from 0x80 up stands for exactly one replacement.
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    // A lone byte fails as a stray continuation (80 to BF), as a lead cut off by the end (C2 to
    // F4), or as a byte that UTF-8 never uses (C0, C1, F5 to FF).
    const std::string input(1, static_cast<char>(byte));
    EXPECT_EQ(utf8ToUtf16(input), std::u16string(1, R)) << std::hex << byte;
  }
}

TEST(Utf8ToUtf16, ValidTextRoundTrips) {
  // Every code point boundary, then all of them, encoded and decoded back unchanged.
  const char32_t samples[] = {0x0,    0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                              0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  // Everything goes into one string, so the decoder must also find where each sequence ends and
  // the next begins.
  std::string all;
  for (char32_t cp : samples) {
    char buf[4];
    // The returned length bounds the append, as buf holds no terminator.
    all.append(buf, encodeUtf8(cp, buf));
  }
  // Takes every 63rd code point, up to 0x10FFEC. As 63 is one less than 64, the low six bits drop
  // by one each step and run through all their values.
  for (char32_t cp = 0; cp <= 0x10FFFF; cp += 0x3F) {
    // encodeUtf8 turns a surrogate into U+FFFD, so these steps would only repeat that character.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    char buf[4];
    all.append(buf, encodeUtf8(cp, buf));
  }
  // A byte wrongly replaced on the way would come back as EF BF BD, and the strings would differ.
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(all)), all);
}

struct EncodeCase {
  const char* name;
  std::u16string_view utf16;
  std::string_view utf8;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of EncodeCase.
void PrintTo(const EncodeCase& row, std::ostream* out) { *out << row.name; }

// The "nul" row gives its length because a view built from a bare pointer would stop after the a.
const EncodeCase kEncodeCases[] = {
    {"empty", u""sv, ""sv},
    {"ascii", u"abc"sv, "abc"sv},
    {"nul", {u"a\0b", 3}, "a\0b"sv},
    {"two bytes", u"\u00E9"sv, "\xC3\xA9"sv},
    {"three bytes", u"\u20AC"sv, "\xE2\x82\xAC"sv},
    // Surrogates: display_text_test.cpp, beside the display and log forms.
};

class Utf16ToUtf8Test : public testing::TestWithParam<EncodeCase> {};

TEST_P(Utf16ToUtf8Test, GivesExpectedBytes) {
  const EncodeCase& row = GetParam();
  EXPECT_EQ(utf16ToUtf8(row.utf16), std::string(row.utf8));
}

INSTANTIATE_TEST_SUITE_P(Rows, Utf16ToUtf8Test, testing::ValuesIn(kEncodeCases),
                         RowName<EncodeCase>);

TEST(EncodeUtf8, LengthsAndReplacements) {
  struct Row {
    char32_t codePoint;
    std::string_view bytes;
  };
  // Surrogates and values past 0x10FFFF must give EF BF BD, the encoding of U+FFFD, rather than
  // fail or return no bytes.
  const Row rows[] = {
      {0x41, "A"sv},
      {0x0, {"\0", 1}},
      {0x7FF, "\xDF\xBF"sv},
      {0xFFFF, "\xEF\xBF\xBF"sv},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
      {0xD800, "\xEF\xBF\xBD"sv},
      {0xDFFF, "\xEF\xBF\xBD"sv},
      {0x110000, "\xEF\xBF\xBD"sv},
      {0xFFFFFFFF, "\xEF\xBF\xBD"sv},
  };
  for (const Row& row : rows) {
    // Four bytes hold the longest form, that of U+10000 to U+10FFFF.
    char buf[4];
    const size_t length = encodeUtf8(row.codePoint, buf);
    EXPECT_EQ(std::string_view(buf, length), row.bytes)
        << std::hex << static_cast<uint32_t>(row.codePoint);
  }
}

TEST(String16FromUtf8, DecodesAndTreatsNullAsEmpty) {
  EXPECT_EQ(String16("h\xC3\xA9").view(), u"h\u00E9"sv);
  EXPECT_EQ(String16("a\xFFz", 3).view(), u"a\xFFFDz"sv);
  EXPECT_EQ(String16("a\0b", 3).view(), (std::u16string_view{u"a\0b", 3}));
  // The cast gives the null a character pointer's type, so this tests construction from UTF-8
  // text.
  EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).empty());
  // A null pointer wins over the length: 5 is given, yet nothing is read.
  EXPECT_TRUE(String16(static_cast<const char*>(nullptr), 5).empty());
  // Index 1 lies just past the only character, so this checks that data() ends in a NUL.
  EXPECT_EQ(String16("x").data()[1], u'\0');
}

}  // namespace
}  // namespace vantle
