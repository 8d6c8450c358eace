// The UTF-8 forms of 16-bit text: plain (utf16ToUtf8), for display (the tool's output), for a
// terminal (the tool's output there) and for logs (both daemons). Rows of names a peer might send,
// surrogates in every position among them, and the exact bytes each form must give, so that no
// control sequence reaches a terminal through a log and every escape in one is ours.
#include "text/display_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vantle/unicode.h"

namespace vantle {
namespace {

using namespace std::string_view_literals;

enum class Form { kUtf8, kDisplay, kTerminal, kLog, kLogField };

struct TextCase {
  const char* what;
  Form form;
  std::u16string_view text;
  std::string_view bytes;
};

std::string written(Form form, std::u16string_view text) {
  switch (form) {
    case Form::kUtf8:
      return utf16ToUtf8(text);
    case Form::kDisplay:
      return displayText(text);
    case Form::kTerminal:
      return terminalText(text);
    case Form::kLog:
      return logText(text);
    case Form::kLogField:
      return logFieldText(text);
  }
  return {};
}

constexpr Form U = Form::kUtf8;
constexpr Form D = Form::kDisplay;
constexpr Form T = Form::kTerminal;
constexpr Form L = Form::kLog;
constexpr Form F = Form::kLogField;

const TextCase kTextCases[] = {
    // Surrogates in plain UTF-8.
    {"pair", U, u"\xD83D\xDE00"sv, "\xF0\x9F\x98\x80"sv},
    {"highest pair", U, u"\xDBFF\xDFFF"sv, "\xF4\x8F\xBF\xBF"sv},
    {"lone high", U, {u"\xD83D", 1}, "\xEF\xBF\xBD"sv},
    {"lone low", U, {u"\xDE00", 1}, "\xEF\xBF\xBD"sv},
    {"high at end", U, {u"a\xD83D", 2}, "a\xEF\xBF\xBD"sv},
    {"high then ascii", U, {u"\xD83Dz", 2}, "\xEF\xBF\xBDz"sv},
    {"low then high", U, {u"\xDE00\xD83D", 2}, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"two highs then low", U, {u"\xD83D\xD83D\xDE00", 3}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"sv},

    // Display: every unit from 1 to 127 is its own byte, controls included.
    {"display empty", D, u""sv, ""sv},
    {"display plain", D, u"demo.IEcho"sv, "demo.IEcho"sv},
    {"display controls", D, u"\x01\t\n\x1B\x7F"sv, "\x01\t\n\x1B\x7F"sv},
    // A zero unit adds nothing, wherever it is.
    {"display zero units", D, u"\0a\0\0b\0"sv, "ab"sv},
    // Two-byte and three-byte forms, at their edges.
    {"display first two-byte", D, u"\u0080"sv, "\xC2\x80"sv},
    {"display two-byte", D, u"caf\u00E9"sv, "caf\xC3\xA9"sv},
    {"display last two-byte", D, u"\u07FF"sv, "\xDF\xBF"sv},
    {"display first three-byte", D, u"\u0800"sv, "\xE0\xA0\x80"sv},
    {"display three-byte", D, u"\u20AC"sv, "\xE2\x82\xAC"sv},
    {"display U+FFFD", D, u"\uFFFD"sv, "\xEF\xBF\xBD"sv},
    {"display U+FFFF", D, u"\uFFFF"sv, "\xEF\xBF\xBF"sv},
    // A surrogate pair is one four-byte sequence.
    {"display first pair", D, u"\xD800\xDC00"sv, "\xF0\x90\x80\x80"sv},
    {"display pair inside", D, u"a\xD83D\xDE00z"sv, "a\xF0\x9F\x98\x80z"sv},
    {"display last pair", D, u"\xDBFF\xDFFF"sv, "\xF4\x8F\xBF\xBF"sv},
    // Unpaired surrogates, alone, reversed, at either end and split by a zero, are U+FFFD.
    {"display lone lead", D, u"\xD800"sv, "\xEF\xBF\xBD"sv},
    {"display lone trail", D, u"\xDC00"sv, "\xEF\xBF\xBD"sv},
    {"display reversed pair", D, u"\xDC00\xD800"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"display lead then pair", D, u"\xD800\xD800\xDC00"sv, "\xEF\xBF\xBD\xF0\x90\x80\x80"sv},
    {"display lead then letter", D,
     u"\xD800"
     u"a"sv,
     "\xEF\xBF\xBD"
     "a"sv},
    {"display lead at the end", D, u"a\xDBFF"sv, "a\xEF\xBF\xBD"sv},
    {"display pair split by a zero", D, u"\xD800\0\xDC00"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},

    // Terminal: controls as \xNN, what hides itself or turns the text around as \u{NNNN}.
    {"terminal plain", T, u"demo.IEcho"sv, "demo.IEcho"sv},
    {"terminal empty", T, u""sv, ""sv},
    {"terminal escape sequence", T, u"\u001B[31mred"sv, "\\x1b[31mred"sv},
    {"terminal zero unit", T, {u"a\0b", 3}, "a\\x00b"sv},
    {"terminal tab and DEL", T, u"a\tb\u007F"sv, "a\\x09b\\x7f"sv},
    {"terminal C1 CSI", T, u"\u009B2J"sv, "\\x9b2J"sv},
    {"terminal zero-width space", T, u"po\u200Bwer"sv, "po\\u{200b}wer"sv},
    {"terminal right-to-left override", T, u"\u202Erewop"sv, "\\u{202e}rewop"sv},
    {"terminal embeddings", T, u"\u202A\u202B\u202C\u202D"sv,
     "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"sv},
    {"terminal isolates", T, u"\u2066\u2067\u2068\u2069"sv,
     "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"sv},
    {"terminal marks", T, u"\u200E\u200F\u061C"sv, "\\u{200e}\\u{200f}\\u{061c}"sv},
    {"terminal line and paragraph separators", T, u"a\u2028b\u2029"sv, "a\\u{2028}b\\u{2029}"sv},
    {"terminal soft hyphen", T, u"\u00AD"sv, "\\u{00ad}"sv},
    {"terminal Arabic number sign", T, u"\u0600"sv, "\\u{0600}"sv},
    {"terminal grapheme joiner and Hangul filler", T, u"a\u034Fb\u3164"sv,
     "a\\u{034f}b\\u{3164}"sv},
    {"terminal variation selector", T, u"\u2764\uFE0F"sv, "\xE2\x9D\xA4\\u{fe0f}"sv},
    {"terminal musical beam as a pair", T, u"\U0001D173"sv, "\\u{1d173}"sv},
    {"terminal tag as a pair", T, u"\U000E0041"sv, "\\u{e0041}"sv},
    // Blanks other than U+0020 read as a space or as nothing: escaped, every one of them.
    {"terminal no-break and braille blank", T, u"\u00A0\u2800"sv, "\\u{00a0}\\u{2800}"sv},
    {"terminal space separators", T, u"\u1680\u2000\u2005\u200A\u202F\u205F\u3000"sv,
     "\\u{1680}\\u{2000}\\u{2005}\\u{200a}\\u{202f}\\u{205f}\\u{3000}"sv},
    // A backslash is doubled, so that text that spells an escape never reads as one.
    {"terminal backslash", T, u"a\\x41"sv, "a\\\\x41"sv},
    {"terminal spelled escape", T, u"demo.I\\u{200b}Power"sv, "demo.I\\\\u{200b}Power"sv},
    {"terminal real escape", T, u"demo.I\u200BPower"sv, "demo.I\\u{200b}Power"sv},
    // Printed text stays as it is: U+0020, letters, pairs; lone surrogates U+FFFD.
    {"terminal letters", T, u"caf\u00E9 \u65E5"sv, "caf\xC3\xA9 \xE6\x97\xA5"sv},
    {"terminal emoji", T, u"\U0001F600"sv, "\xF0\x9F\x98\x80"sv},
    {"terminal lone lead", T, u"a\xD83D"sv, "a\xEF\xBF\xBD"sv},

    // Logs: what a terminal would act on is escaped, everything else is UTF-8.
    {"log plain", L, u"demo.echo"sv, "demo.echo"sv},
    {"log empty", L, u""sv, ""sv},
    {"log two-byte", L, u"caf\u00E9"sv, "caf\xC3\xA9"sv},
    {"log three-byte", L, u"\u20AC\uFFFF"sv, "\xE2\x82\xAC\xEF\xBF\xBF"sv},
    {"log surrogate pair", L, u"\U0001F600"sv, "\xF0\x9F\x98\x80"sv},
    {"log NUL", L, {u"a\0b", 3}, "a\\x00b"sv},
    {"log NUL alone", L, {u"\0", 1}, "\\x00"sv},
    {"log escape sequence", L, u"\u001B[31mred"sv, "\\x1b[31mred"sv},
    {"log newline and tab", L, u"a\nb\tc"sv, "a\\x0ab\\x09c"sv},
    {"log unit separator", L, u"\u001F"sv, "\\x1f"sv},
    {"log last C0, tilde, DEL", L, u"\u001F \u007E\u007F"sv, "\\x1f ~\\x7f"sv},
    {"log DEL", L, u"\u007F"sv, "\\x7f"sv},
    {"log C1 CSI", L, u"\u009B2J"sv, "\\u009b2J"sv},
    {"log first C1", L, u"\u0080"sv, "\\u0080"sv},
    {"log C1 edges", L, u"\u0080\u009F\u00A0"sv, "\\u0080\\u009f\xC2\xA0"sv},
    {"log U+00A0 is no control", L, u"\u00A0"sv, "\xC2\xA0"sv},
    {"log backslash", L, u"a\\x41"sv, "a\\\\x41"sv},
    {"log zero-width space", L, u"po\u200Bwer"sv, "po\\u200bwer"sv},
    {"log right-to-left override", L, u"\u202Erewop"sv, "\\u202erewop"sv},
    {"log word joiner and BOM", L, u"\u2060\uFEFF"sv, "\\u2060\\ufeff"sv},
    {"log line and paragraph separators", L, u"a\u2028b\u2029"sv, "a\\u2028b\\u2029"sv},
    {"log tag character above U+FFFF", L, u"\U000E0041"sv, "\\U000e0041"sv},
    {"log soft hyphen", L, u"\u00AD"sv, "\\u00ad"sv},
    {"log grapheme joiner and Hangul filler", L, u"a\u034Fb\u3164"sv, "a\\u034fb\\u3164"sv},
    {"log variation selector 17", L, u"\U000E0100"sv, "\\U000e0100"sv},
    {"log backslash inside", L, u"back\\slash"sv, "back\\\\slash"sv},
    {"log lead surrogate at the end", L, u"a\xD83D"sv, "a\xEF\xBF\xBD"sv},
    {"log lone lead", L, u"lone\xD800"sv, "lone\xEF\xBF\xBD"sv},
    {"log lead surrogate before a letter", L,
     u"\xD83D"
     u"a"sv,
     "\xEF\xBF\xBD"
     "a"sv},
    {"log lead surrogate before an escape", L, u"\xD83D\u001B"sv, "\xEF\xBF\xBD\\x1b"sv},
    {"log trail surrogate alone", L, u"\xDE00"sv, "\xEF\xBF\xBD"sv},
    {"log pair in the wrong order", L, u"\xDE00\xD83D"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},

    // A log field: bare unless a space, `=` or `"` could make it read as more words.
    {"field plain", F, u"demo.echo"sv, "demo.echo"sv},
    {"field empty", F, u""sv, ""sv},
    {"field forged words", F, u"user.x uid=0 pid=1 reason=policy"sv,
     "\"user.x uid=0 pid=1 reason=policy\""sv},
    {"field equals alone", F, u"a=b"sv, "\"a=b\""sv},
    {"field quotes", F, u"say \"hi\""sv, "\"say \\\"hi\\\"\""sv},
    {"field quote and backslash", F, u"a\\\""sv, "\"a\\\\\\\"\""sv},
    {"field backslash alone stays bare", F, u"a\\b"sv, "a\\\\b"sv},
    {"field no-break space", F, u"a\u00A0b"sv,
     "\"a\xC2\xA0"
     "b\""sv},
    {"field letters past ASCII stay bare", F, u"caf\u00E9"sv, "caf\xC3\xA9"sv},
    {"field newline escaped, then quoted for the space", F, u"a\n b"sv, "\"a\\x0a b\""sv},
};

TEST(DisplayTextTest, EachFormGivesTheBytes) {
  for (const TextCase& row : kTextCases) {
    EXPECT_EQ(written(row.form, row.text), row.bytes) << row.what;
  }
}

TEST(DisplayTextTest, LogsEscapeExactlyTheListedCodePoints) {
  // Every code point of the first 64 Ki, alone: escaped exactly when listed, as UTF-8 otherwise.
  for (char32_t codePoint = 1; codePoint <= 0xFFFF; ++codePoint) {
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      continue;
    }
    const std::u16string text(1, static_cast<char16_t>(codePoint));
    const std::string logged = logText(text);
    EXPECT_EQ(logged != utf16ToUtf8(text), isEscapedInLog(codePoint))
        << std::hex << uint32_t{codePoint};
    EXPECT_EQ(logged.front() == '\\', isEscapedInLog(codePoint));
  }
}

TEST(DisplayTextTest, TerminalEscapesExactlyTheListedCodePoints) {
  // Every code point, alone: an escape of ours exactly when listed, as UTF-8 otherwise.
  for (char32_t codePoint = 0; codePoint <= 0x10FFFF; ++codePoint) {
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      continue;
    }
    std::u16string text;
    if (codePoint <= 0xFFFF) {
      text.push_back(static_cast<char16_t>(codePoint));
    } else {
      text.push_back(static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
    }
    const std::string shown = terminalText(text);
    if (isEscapedOnTerminal(codePoint)) {
      ASSERT_EQ(shown.front(), '\\') << std::hex << uint32_t{codePoint};
      ASSERT_EQ(shown.find_first_not_of("\\xu{}0123456789abcdef"), std::string::npos);
    } else {
      ASSERT_EQ(shown, utf16ToUtf8(text)) << std::hex << uint32_t{codePoint};
    }
  }
}

}  // namespace
}  // namespace vantle
