// Escaping of names for the registry's log lines.
#include "log_name.h"

#include "vantle/unicode.h"

namespace vantle::registry {
namespace {

// Turns a UTF-16 name into UTF-8 for a log line in a single pass: logName sorts each code unit by
// range, and the helpers append either a hex escape or an encoded code point.
bool isLead(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isTrail(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Appends prefix and then value as `digits` lowercase hex digits.
void appendEscape(const char* prefix, char16_t value, int digits, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append(prefix);
  // Starts at the highest digit, so leading zeros are kept: 0x0A with two digits shifts by 4, then
  // by 0, and gives 0a.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kHex[(value >> shift) & 0xF]);
  }
}

void appendCodePoint(char32_t codePoint, std::string* out) {
  char bytes[4];
  out->append(bytes, encodeUtf8(codePoint, bytes));
}

}  // namespace

std::string logName(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (unit < 0x20 || unit == 0x7F) {
      appendEscape("\\x", unit, 2, &out);
    } else if (unit >= 0x80 && unit <= 0x9F) {
      appendEscape("\\u", unit, 4, &out);
    } else if (unit == u'\\') {
      out += "\\\\";
    } else if (isLead(unit) && i + 1 < name.size() && isTrail(name[i + 1])) {
      const char32_t high = unit - 0xD800u;
      // The ++i consumes the trail, or the next round would take it for an unpaired one. D83D DE00
      // gives high 0x3D and low 0x200, so U+1F600.
      const char32_t low = name[++i] - 0xDC00u;
      appendCodePoint(0x10000 + (high << 10) + low, &out);
    } else if (isLead(unit) || isTrail(unit)) {
      appendCodePoint(kReplacementCharacter, &out);
    } else {
      appendCodePoint(unit, &out);
    }
  }
  return out;
}

}  // namespace vantle::registry
