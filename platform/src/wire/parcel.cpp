// Parcel: the item codec of a call's request and reply (docs/wire-format.md has the items), and
// its text dump. Writes put each item together byte by byte; reads go through the byte codec's
// cursor from the read position to the end of the data, so a failed read leaves its output and
// the position as they were.
#include "vantle/parcel.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vantle/text_output.h"
#include "wire/byte_codec.h"

namespace vantle {
namespace {

constexpr size_t kInt32Size = codec::kInt32ItemSize;
constexpr size_t kNullObjectSize = 4 + 4 + 8;  // kind, flags, value
using codec::loadUint32;

// The bytes from the read position to the end; none when the position lies past it.
codec::Cursor readCursor(const std::vector<uint8_t>& bytes, size_t position) {
  const size_t at = std::min(position, bytes.size());
  return codec::Cursor(bytes.data() + at, bytes.size() - at);
}

void appendUint32(std::vector<uint8_t>* bytes, uint32_t value) {
  uint8_t le[4];
  codec::storeUint32(le, value);
  bytes->insert(bytes->end(), le, le + 4);
}

}  // namespace

status_t Parcel::writeInt32(int32_t value) {
  appendUint32(&bytes_, static_cast<uint32_t>(value));
  return kOk;
}

status_t Parcel::writeString16(const String16& text) {
  const size_t length = text.size();
  // L + 1 units must be countable in an int32; no real string comes near this.
  if (length >= static_cast<size_t>(INT32_MAX)) {
    return kBadValue;
  }
  const auto itemSize = static_cast<size_t>(codec::stringItemSize(length));
  const size_t start = bytes_.size();
  // One resize, zero-filled: that gives the terminator and the padding.
  bytes_.resize(start + itemSize, 0);
  uint8_t* out = bytes_.data() + start;
  codec::storeUint32(out, static_cast<uint32_t>(length));
  out += kInt32Size;
  const char16_t* units = text.data();
  for (size_t i = 0; i < length; ++i) {
    codec::storeUint16(out + 2 * i, units[i]);
  }
  return kOk;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& object) {
  if (object != nullptr) {
    return kUnsupported;
  }
  bytes_.resize(bytes_.size() + kNullObjectSize, 0);
  return kOk;
}

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
  // Check the string first so that a refused token leaves nothing half-written.
  if (descriptor.size() >= static_cast<size_t>(INT32_MAX)) {
    return kBadValue;
  }
  if (const status_t status = writeInt32(kInterfaceTokenVersion); status != kOk) {
    return status;
  }
  return writeString16(descriptor);
}

status_t Parcel::readInt32(int32_t* value) {
  if (value == nullptr) {
    return kBadValue;
  }
  codec::Cursor in = readCursor(bytes_, position_);
  uint32_t word = 0;
  if (!codec::getUint32(&in, &word)) {
    return kBadValue;
  }
  *value = static_cast<int32_t>(word);
  position_ = bytes_.size() - in.remaining();
  return kOk;
}

status_t Parcel::readString16(String16* text) {
  if (text == nullptr) {
    return kBadValue;
  }
  codec::Cursor in = readCursor(bytes_, position_);
  std::u16string decoded;
  if (!codec::getString16(&in, &decoded)) {
    return kBadValue;
  }
  *text = String16(std::move(decoded));
  position_ = bytes_.size() - in.remaining();
  return kOk;
}

String16 Parcel::readString16() {
  // A failed read leaves text empty, which is this form's answer for an absent or bad item.
  String16 text;
  static_cast<void>(readString16(&text));
  return text;
}

void Parcel::setDataPosition(size_t position) { position_ = std::min(position, bytes_.size()); }

void Parcel::setData(const uint8_t* data, size_t size) {
  if (data == nullptr) {
    size = 0;
  }
  bytes_.assign(data, data + size);
  position_ = 0;
}

void Parcel::clear() {
  bytes_.clear();
  position_ = 0;
}

namespace {

// The dump's layout: a row is "\n  0x%08x: " (15), a hex column of 4 words of 8 digits with a
// space between (4 * 8 + 3 = 35), two spaces, and up to 16 bytes between quotes.
constexpr size_t kRowBytes = 16;
constexpr size_t kHexColumnWidth = 4 * 8 + 3;
constexpr size_t kMaxRowText = 1 + 2 + 10 + 2 + kHexColumnWidth + 2 + 1 + kRowBytes + 1;

constexpr char kHexDigits[] = "0123456789abcdef";

char* putHexByte(char* out, uint8_t byte) {
  *out++ = kHexDigits[byte >> 4];
  *out++ = kHexDigits[byte & 0xF];
  return out;
}

char* putHex32(char* out, uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) {
    *out++ = kHexDigits[(value >> shift) & 0xF];
  }
  return out;
}

// Formats one row of at most 16 bytes into out and returns the end of the text.
char* formatRow(char* out, size_t offset, const uint8_t* row, size_t count) {
  *out++ = '\n';
  *out++ = ' ';
  *out++ = ' ';
  *out++ = '0';
  *out++ = 'x';
  out = putHex32(out, static_cast<uint32_t>(offset));
  *out++ = ':';
  *out++ = ' ';
  char* hexStart = out;
  for (size_t word = 0; word * 4 < count; ++word) {
    if (word > 0) {
      *out++ = ' ';
    }
    const uint8_t* p = row + word * 4;
    const size_t left = count - word * 4;
    if (left >= 4) {
      out = putHex32(out, loadUint32(p));
    } else {
      // A cut-off last word shows its bytes as they lie in memory.
      for (size_t i = 0; i < left; ++i) {
        out = putHexByte(out, p[i]);
      }
    }
  }
  // Pad a short row so the quoted column lines up with full rows.
  const auto hexWritten = static_cast<size_t>(out - hexStart);
  std::memset(out, ' ', kHexColumnWidth - hexWritten + 2);
  out += kHexColumnWidth - hexWritten + 2;
  *out++ = '\'';
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = row[i];
    *out++ = (byte >= 0x20 && byte <= 0x7e) ? static_cast<char>(byte) : '.';
  }
  *out++ = '\'';
  return out;
}

}  // namespace

void Parcel::print(TextOutput& out, uint32_t flags) const {
  static_cast<void>(flags);  // reserved
  // Rows are gathered in a fixed buffer and handed over in blocks: no allocation however large
  // the parcel is.
  char buffer[64 * kMaxRowText];
  char* end = buffer;
  const char kPrefix[] = "Parcel(";
  std::memcpy(end, kPrefix, sizeof kPrefix - 1);
  end += sizeof kPrefix - 1;
  char digits[20];
  size_t digitCount = 0;
  size_t size = bytes_.size();
  do {
    digits[digitCount++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (digitCount > 0) {
    *end++ = digits[--digitCount];
  }
  const char kSuffix[] = " bytes)";
  std::memcpy(end, kSuffix, sizeof kSuffix - 1);
  end += sizeof kSuffix - 1;

  for (size_t offset = 0; offset < bytes_.size(); offset += kRowBytes) {
    if (static_cast<size_t>(buffer + sizeof buffer - end) < kMaxRowText) {
      out.write(buffer, static_cast<size_t>(end - buffer));
      end = buffer;
    }
    const size_t count = std::min(kRowBytes, bytes_.size() - offset);
    end = formatRow(end, offset, bytes_.data() + offset, count);
  }
  out.write(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace vantle
