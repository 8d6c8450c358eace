// Fuzz target: the UTF-8 to UTF-16 conversion behind every String16 made from a command-line
// word, and the way back. The decoded units are compared with a decoder written here another
// way (whole code point first, then its range), which gives the same answer only if every
// invalid byte becomes exactly one U+FFFD. Decoded text must survive a round trip, and text that
// decoded without a replacement must come back byte for byte. The input read as UTF-16 code
// units must encode to UTF-8 that decodes to the same units, unpaired surrogates replaced; its
// log form must hold no control a terminal would act on, its terminal form neither that nor a
// hidden code point, and its display form no NUL.
#include <string>
#include <string_view>

#include "fuzz_targets.h"
#include "text/display_text.h"
#include "vantle/string16.h"
#include "vantle/unicode.h"

namespace vantle::fuzz {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

void appendCodePoint(char32_t codePoint, std::u16string* out) {
  if (codePoint < 0x10000) {
    out->push_back(static_cast<char16_t>(codePoint));
  } else {
    out->push_back(static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
  }
}

// Takes the sequence length from the lead byte, gathers the value, and only then asks whether
// the value was allowed: at least the smallest value of that length, no surrogate, at most
// U+10FFFF. Anything else is one replacement for the lead byte alone.
std::u16string referenceDecode(std::string_view text) {
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if (lead >= 0xC0 && lead < 0xE0) {
      length = 2;
      value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3;
      value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead < 0xF8) {
      length = 4;
      value = lead & 0x07u;
    }
    bool valid = length != 0 && length <= text.size() - i;
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3Fu);
    }
    valid = valid && value >= kSmallest[length] && value <= 0x10FFFF &&
            !(value >= 0xD800 && value <= 0xDFFF);
    if (!valid) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    appendCodePoint(value, &out);
    i += length;
  }
  return out;
}

// The units with every unpaired surrogate replaced, which is what their UTF-8 decodes to.
std::u16string withoutUnpairedSurrogates(std::u16string units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    const bool lead = unit >= 0xD800 && unit <= 0xDBFF;
    const bool trail = unit >= 0xDC00 && unit <= 0xDFFF;
    if (lead && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (lead || trail) {
      units[i] = kReplacement;
    }
  }
  return units;
}

void checkUtf8(std::string_view text) {
  const std::u16string units = utf8ToUtf16(text);
  check(units.size() <= text.size(), "never more code units than bytes");
  check(units == referenceDecode(text), "UTF-8 decodes as the reference decoder does");
  check(String16(text.data(), text.size()).view() == units, "String16 from UTF-8 with a length");
  const std::string terminated(text);
  check(String16(terminated.c_str()).view() == utf8ToUtf16(text.substr(0, text.find('\0'))),
        "String16 from NUL-terminated UTF-8 stops at the NUL");

  const std::string encoded = utf16ToUtf8(units);
  check(utf8ToUtf16(encoded) == units, "decoded text encodes and decodes back");
  if (units.find(kReplacement) == std::u16string::npos) {
    check(encoded == text, "valid UTF-8 round-trips byte for byte");
  }
}

// What the tool prints and the daemons log, read back as code points.
void checkPrintedForms(const std::u16string& units) {
  std::u16string displayed = withoutUnpairedSurrogates(units);
  std::erase(displayed, u'\0');
  check(utf8ToUtf16(displayText(units)) == displayed,
        "the display form is the text without its zero units");
  for (const char16_t unit : utf8ToUtf16(logText(units))) {
    check(unit >= 0x20 && unit != 0x7F && (unit < 0x80 || unit > 0x9F),
          "a log line holds no C0 or C1 control and no DEL");
  }
  const std::u16string shown = utf8ToUtf16(terminalText(units));
  for (size_t index = 0; index < shown.size();) {
    const char32_t codePoint = readCodePoint(shown, &index);
    // A backslash there is always one of the form's own escapes.
    check(codePoint == U'\\' || !isEscapedOnTerminal(codePoint),
          "the terminal form holds no control, nothing hidden and no blank but U+0020");
    if (codePoint == U'\\') {
      const char16_t next = index < shown.size() ? shown[index] : u'\0';
      check(next == u'\\' || next == u'x' || next == u'u', "a backslash begins an escape");
      index += next == u'\\' ? 1 : 0;
    }
  }
}

void checkUtf16(const uint8_t* data, size_t size) {
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::string encoded = utf16ToUtf8(units);
  check(encoded.size() <= 3 * units.size(), "at most 3 bytes per code unit");
  check(utf8ToUtf16(encoded) == withoutUnpairedSurrogates(units),
        "UTF-16 encodes to UTF-8 that decodes back, unpaired surrogates replaced");
  checkPrintedForms(units);
}

}  // namespace

int unicodeInput(const uint8_t* data, size_t size) {
  checkUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  checkUtf16(data, size);
  return 0;
}

}  // namespace vantle::fuzz

#ifdef VANTLE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vantle::fuzz::unicodeInput(data, size);
}
#endif
