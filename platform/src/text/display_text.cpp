// Display and log forms of 16-bit text. Both go through the library's one UTF-16 decoder
// (readCodePoint), so surrogates are handled alike everywhere text is printed.
#include "text/display_text.h"

#include <algorithm>
#include <cstddef>

#include "text/unicode_format.h"
#include "vantle/unicode.h"

namespace vantle {
namespace {

// Appends prefix and then value as `digits` lowercase hex digits.
void appendEscape(const char* prefix, char32_t value, int digits, std::string* out) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out->append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

void appendLogEscape(char32_t codePoint, std::string* out) {
  if (codePoint == U'\\') {
    out->append("\\\\");
  } else if (codePoint < 0x80) {
    appendEscape("\\x", codePoint, 2, out);
  } else if (codePoint <= 0xFFFF) {
    appendEscape("\\u", codePoint, 4, out);
  } else {
    appendEscape("\\U", codePoint, 8, out);
  }
}

// C0 controls, DEL and C1 controls (U+0080 to U+009F): what a terminal may act on.
bool isControl(char32_t codePoint) {
  const bool c0 = codePoint < 0x20 || codePoint == 0x7F;
  const bool c1 = codePoint >= 0x80 && codePoint <= 0x9F;
  return c0 || c1;
}

// The text as UTF-8, each code point for which escaped() holds written by escape() instead.
template <typename Escaped, typename Escape>
std::string escapedText(std::u16string_view text, Escaped escaped, Escape escape) {
  std::string out;
  out.reserve(text.size());
  size_t index = 0;
  while (index < text.size()) {
    const char32_t codePoint = readCodePoint(text, &index);
    if (escaped(codePoint)) {
      escape(codePoint, &out);
    } else {
      char bytes[4];
      out.append(bytes, encodeUtf8(codePoint, bytes));
    }
  }
  return out;
}

}  // namespace

std::string displayText(std::u16string_view text) {
  // A zero unit is the only one whose UTF-8 form holds a zero byte.
  std::string display = utf16ToUtf8(text);
  display.erase(std::remove(display.begin(), display.end(), '\0'), display.end());
  return display;
}

bool isEscapedOnTerminal(char32_t codePoint) {
  // A blank other than U+0020 reads as a plain space or as nothing, and a backslash as the
  // start of one of our escapes: each is written as an escape so that nothing reads as another.
  return isControl(codePoint) || codePoint == U'\\' || isHiddenCodePoint(codePoint) ||
         isLookalikeBlank(codePoint);
}

std::string terminalText(std::u16string_view text) {
  return escapedText(text, isEscapedOnTerminal, [](char32_t codePoint, std::string* out) {
    if (codePoint == U'\\') {
      out->append("\\\\");
      return;
    }
    if (isControl(codePoint)) {
      appendEscape("\\x", codePoint, 2, out);
      return;
    }
    // Braces, so that the digits end where the escape does: at least four, as many as it takes.
    int digits = 4;
    while ((codePoint >> (4 * digits)) != 0) {
      ++digits;
    }
    appendEscape("\\u{", codePoint, digits, out);
    out->push_back('}');
  });
}

bool isEscapedInLog(char32_t codePoint) {
  // Format characters, the line and paragraph separators and the default-ignorables change how
  // a line reads (a zero-width space, a right-to-left override) without showing themselves.
  return isControl(codePoint) || codePoint == U'\\' || isHiddenCodePoint(codePoint);
}

std::string logText(std::u16string_view text) {
  return escapedText(text, isEscapedInLog, appendLogEscape);
}

std::string logFieldText(std::u16string_view text) {
  std::string field = logText(text);
  bool splits = false;
  size_t index = 0;
  while (!splits && index < text.size()) {
    const char32_t codePoint = readCodePoint(text, &index);
    splits =
        codePoint == U' ' || codePoint == U'=' || codePoint == U'"' || isLookalikeBlank(codePoint);
  }
  if (!splits) {
    return field;
  }
  std::string quoted = "\"";
  for (const char byte : field) {
    if (byte == '"') {
      quoted += '\\';
    }
    quoted += byte;
  }
  quoted += '"';
  return quoted;
}

}  // namespace vantle
