// The library's own questions about code points that do not show as themselves, beside
// isFormatOrSeparator (vantle/unicode.h): the default-ignorables and the blanks that read as a
// space or as nothing. The name rule, the terminal form and the log form are built on them.
#pragma once

namespace vantle {

// Unicode's Default_Ignorable_Code_Point: what a renderer draws as nothing when it does not
// handle it (joiners, fillers, variation selectors, tags, the code points kept for more of them).
bool isDefaultIgnorable(char32_t codePoint);

// Whether the code point changes how text reads without showing itself: a format character, the
// line or paragraph separator, or a default-ignorable. A terminal and a log get it as an escape.
bool isHiddenCodePoint(char32_t codePoint);

// A blank other than U+0020: every space separator (general category Zs) but U+0020, and U+2800
// braille pattern blank. Each shows as a plain space or as nothing at all.
bool isLookalikeBlank(char32_t codePoint);

}  // namespace vantle
