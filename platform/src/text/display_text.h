// How 16-bit text from peers (names, descriptors) is written out as UTF-8: for the tool's
// output, and for the daemons' log lines, where nothing a terminal would act on may pass.
#pragma once

#include <string>
#include <string_view>

namespace vantle {

// The text as UTF-8 for printing: a zero unit dropped, a surrogate pair as one 4-byte sequence,
// an unpaired surrogate as U+FFFD, every other unit as its UTF-8 form (controls included).
std::string displayText(std::u16string_view text);

// Whether the terminal form writes this code point as an escape: the control characters (C0
// with the zero unit, DEL, C1), the backslash, the hidden code points (isHiddenCodePoint: format
// characters, bidirectional controls, default-ignorables, U+2028/U+2029) and the blanks other
// than U+0020 (isLookalikeBlank: the other space separators and U+2800).
bool isEscapedOnTerminal(char32_t codePoint);

// The text as UTF-8 for a terminal: as displayText, but each control character as \xNN, the
// backslash as \\, and each hidden code point and blank other than U+0020 as \u{NNNN} (four to
// six digits), hex digits lowercase, so that no escape sequence of a peer's reaches the
// terminal, nothing in the text hides or turns it around, and no text reads as another (a real
// U+200B and the six characters `\u{200b}` differ).
std::string terminalText(std::u16string_view text);

// Whether a log line writes this code point as an escape instead of as UTF-8: C0 controls, DEL,
// C1 controls (U+0080 to U+009F), the hidden code points (format characters, U+2028/U+2029,
// default-ignorables), and the backslash, so that an escape in a log is always one of ours. The
// one list of escaped code points.
bool isEscapedInLog(char32_t codePoint);

// The text as UTF-8 for a log line: each code point of isEscapedInLog as \\ (the backslash),
// \xNN (below U+0080), \uNNNN (up to U+FFFF) or \UNNNNNNNN, hex digits lowercase; an unpaired
// surrogate as U+FFFD; everything else as UTF-8.
std::string logText(std::u16string_view text);

// The text as one field of a log line, for a name among `key=value` words: logText's form, bare
// when it holds no space (U+0020 or another blank, isLookalikeBlank), `=` or `"`, otherwise in
// double quotes with each `"` written as \", so that a name can never read as more words of the
// line (a backslash is \\ already).
std::string logFieldText(std::u16string_view text);

}  // namespace vantle
