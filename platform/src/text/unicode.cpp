// UTF-8 and UTF-16 conversions. Decoding takes one well-formed sequence at a time; a byte that
// cannot start one (a stray continuation, C0, C1, F5..FF, or a lead whose sequence is overlong,
// an encoded surrogate, above U+10FFFF or cut off) becomes one U+FFFD and decoding goes on at the
// next byte, so every invalid byte gives exactly one replacement and valid text is never eaten.
#include "vantle/unicode.h"

#include <cstdint>

namespace vantle {
namespace {

constexpr char16_t kReplacementUnit = 0xFFFD;

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence at the start of bytes[0, size) and its code point in
// *codePoint, or 0 when there is none. The ranges of the second byte are what rule out overlong
// forms (E0, F0), encoded surrogates (ED) and values above U+10FFFF (F4).
size_t decodeSequence(const uint8_t* bytes, size_t size, char32_t* codePoint) {
  const uint8_t lead = bytes[0];
  size_t length = 0;
  uint8_t low = 0x80;  // the range the second byte must lie in
  uint8_t high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) {
      low = 0xA0;
    }
    if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) {
      low = 0x90;
    }
    if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  if (length > size) {
    return 0;
  }
  if (bytes[1] < low || bytes[1] > high) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (!isContinuation(bytes[i])) {
      return 0;
    }
    value = (value << 6) | (bytes[i] & 0x3Fu);
  }
  *codePoint = value;
  return length;
}

void appendUtf16(char32_t codePoint, std::u16string* out) {
  if (codePoint < 0x10000) {
    out->push_back(static_cast<char16_t>(codePoint));
    return;
  }
  const char32_t offset = codePoint - 0x10000;
  out->push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
  out->push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const size_t size = utf8.size();
  std::u16string out;
  // Never more code units than bytes: 1 byte → 1 unit, 2 or 3 → 1, 4 → 2.
  out.reserve(size);
  size_t i = 0;
  while (i < size) {
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char16_t>(bytes[i]));
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    const size_t length = decodeSequence(bytes + i, size - i, &codePoint);
    if (length == 0) {
      out.push_back(kReplacementUnit);
      ++i;
    } else {
      appendUtf16(codePoint, &out);
      i += length;
    }
  }
  return out;
}

char32_t readCodePoint(std::u16string_view text, size_t* index) {
  const char32_t unit = text[(*index)++];
  if (isHighSurrogate(unit) && *index < text.size() && isLowSurrogate(text[*index])) {
    return 0x10000 + ((unit - 0xD800) << 10) + (char32_t{text[(*index)++]} - 0xDC00);
  }
  return isHighSurrogate(unit) || isLowSurrogate(unit) ? kReplacementCharacter : unit;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  size_t index = 0;
  while (index < utf16.size()) {
    if (utf16[index] < 0x80) {
      out.push_back(static_cast<char>(utf16[index++]));
      continue;
    }
    const char32_t codePoint = readCodePoint(utf16, &index);
    char encoded[4];
    out.append(encoded, encodeUtf8(codePoint, encoded));
  }
  return out;
}

size_t encodeUtf8(char32_t codePoint, char out[4]) {
  if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    codePoint = kReplacementCharacter;
  }
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 4;
}

}  // namespace vantle
