// Conversions between UTF-8 and UTF-16. They never fail: every byte that is not part of a valid
// UTF-8 sequence decodes to U+FFFD on its own, and an unpaired surrogate encodes as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantle {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes UTF-8 into UTF-16 code units; code points above U+FFFF become surrogate pairs.
// Overlong forms, encoded surrogates, values above U+10FFFF, stray continuation bytes and cut-off
// sequences are invalid: each of their bytes gives one U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);

// Encodes UTF-16 as UTF-8: a surrogate pair as one 4-byte sequence, an unpaired surrogate as
// U+FFFD. Code unit 0 encodes as a NUL byte.
std::string utf16ToUtf8(std::u16string_view utf16);

// Reads the code point that starts at text[*index] (which must be inside text) and moves *index
// past it: a surrogate pair gives one code point, an unpaired surrogate U+FFFD.
char32_t readCodePoint(std::u16string_view text, size_t* index);

// Writes the UTF-8 form of one code point (at most U+10FFFF, no surrogate) into out and returns
// its length, 1 to 4. Anything else is written as U+FFFD.
size_t encodeUtf8(char32_t codePoint, char out[4]);

// Whether the code point is a format character (general category Cf: zero-width spaces and
// joiners, bidirectional marks and overrides, tags) or the line or paragraph separator
// (U+2028, U+2029): invisible or line-breaking when shown, so never taken raw into a name or
// a log line.
bool isFormatOrSeparator(char32_t codePoint);

}  // namespace vantle
