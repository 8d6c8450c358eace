// displayString8: the bytes each kind of code unit gives when a name or a descriptor is printed.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "registry_commands.h"
#include "vantle/string16.h"

namespace vantle {
namespace {

using namespace std::string_view_literals;

struct DisplayCase {
  std::u16string_view text;
  std::string_view bytes;
};

const DisplayCase kDisplayCases[] = {
    {u""sv, ""sv},
    {u"demo.IEcho"sv, "demo.IEcho"sv},
    // Every unit from 1 to 127 is its own byte, controls included.
    {u"\x01\t\n\x1B\x7F"sv, "\x01\t\n\x1B\x7F"sv},
    // A zero unit adds nothing, wherever it is.
    {u"\0a\0\0b\0"sv, "ab"sv},
    // Two-byte and three-byte forms, at their edges.
    {u"\u0080"sv, "\xC2\x80"sv},
    {u"caf\u00E9"sv, "caf\xC3\xA9"sv},
    {u"\u07FF"sv, "\xDF\xBF"sv},
    {u"\u0800"sv, "\xE0\xA0\x80"sv},
    {u"\u20AC"sv, "\xE2\x82\xAC"sv},
    {u"\uFFFD"sv, "\xEF\xBF\xBD"sv},
    {u"\uFFFF"sv, "\xEF\xBF\xBF"sv},
    // A surrogate pair is one four-byte sequence.
    {u"\xD800\xDC00"sv, "\xF0\x90\x80\x80"sv},
    {u"a\xD83D\xDE00z"sv, "a\xF0\x9F\x98\x80z"sv},
    {u"\xDBFF\xDFFF"sv, "\xF4\x8F\xBF\xBF"sv},
    // Unpaired surrogates, alone, reversed, at either end and split by a zero, are U+FFFD.
    {u"\xD800"sv, "\xEF\xBF\xBD"sv},
    {u"\xDC00"sv, "\xEF\xBF\xBD"sv},
    {u"\xDC00\xD800"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {u"\xD800\xD800\xDC00"sv, "\xEF\xBF\xBD\xF0\x90\x80\x80"sv},
    {u"\xD800"
     u"a"sv,
     "\xEF\xBF\xBD"
     "a"sv},
    {u"a\xDBFF"sv, "a\xEF\xBF\xBD"sv},
    {u"\xD800\0\xDC00"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
};

class DisplayString8Test : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayString8Test, GivesTheBytes) {
  const std::u16string_view text = GetParam().text;
  const String16 input(text.data(), text.size());
  EXPECT_EQ(displayString8(input).view(), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Texts, DisplayString8Test, testing::ValuesIn(kDisplayCases));

}  // namespace
}  // namespace vantle
