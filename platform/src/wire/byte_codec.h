// The byte codec of the transport: little-endian fields whatever the host, put together byte by
// byte rather than copied from memory, the size of the items built from them (docs/wire-format.md
// has the items), and a cursor that reads them from bytes this side did not write. The header,
// the payloads of the registry's messages and Parcel's items all use these and nothing else.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vantle::codec {

inline void storeUint16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

inline uint16_t loadUint16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

inline void storeUint32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t loadUint32(const uint8_t* in) {
  return uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) |
         (uint32_t{in[3]} << 24);
}

inline void storeUint64(uint8_t* out, uint64_t value) {
  storeUint32(out, static_cast<uint32_t>(value));
  storeUint32(out + 4, static_cast<uint32_t>(value >> 32));
}

inline uint64_t loadUint64(const uint8_t* in) {
  return uint64_t{loadUint32(in)} | (uint64_t{loadUint32(in + 4)} << 32);
}

// Items start at multiples of 4. In 64 bits, so that a length read off the wire near INT32_MAX
// cannot wrap a 32-bit size_t.
constexpr uint64_t align4(uint64_t size) { return (size + 3) & ~uint64_t{3}; }

inline constexpr size_t kInt32ItemSize = 4;

// The bytes of the string item for a string of this many code units.
constexpr uint64_t stringItemSize(uint64_t units) {
  return kInt32ItemSize + align4(2 * (units + 1));
}

// A read position and a limit over bytes from a peer. Every get checks its size against
// remaining() before it touches memory, and a failed get leaves its output and the cursor as they
// were.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), remaining_(size) {}

  const uint8_t* data() const { return data_; }
  size_t remaining() const { return remaining_; }
  // Moves past n bytes; n <= remaining(), which every get checks first.
  void skip(size_t n) {
    assert(n <= remaining_);
    data_ += n;
    remaining_ -= n;
  }

 private:
  const uint8_t* data_;
  size_t remaining_;
};

[[nodiscard]] inline bool getUint32(Cursor* in, uint32_t* value) {
  if (sizeof(uint32_t) > in->remaining()) {
    return false;
  }
  *value = loadUint32(in->data());
  in->skip(sizeof(uint32_t));
  return true;
}

[[nodiscard]] inline bool getUint64(Cursor* in, uint64_t* value) {
  if (sizeof(uint64_t) > in->remaining()) {
    return false;
  }
  *value = loadUint64(in->data());
  in->skip(sizeof(uint64_t));
  return true;
}

// The length of an absent string item, which reads as the empty string.
inline constexpr int32_t kAbsentStringLength = -1;

// One string item. An absent string reads as the empty string. A negative length other than
// that, a body past the end, or a last code unit other than 0 is refused.
[[nodiscard]] inline bool getString16(Cursor* in, std::u16string* value) {
  if (kInt32ItemSize > in->remaining()) {
    return false;
  }
  const auto length = static_cast<int32_t>(loadUint32(in->data()));
  if (length == kAbsentStringLength) {
    value->clear();
    in->skip(kInt32ItemSize);
    return true;
  }
  if (length < 0) {
    return false;
  }
  const uint64_t body = stringItemSize(static_cast<uint32_t>(length)) - kInt32ItemSize;
  if (body > in->remaining() - kInt32ItemSize) {
    return false;
  }
  const uint8_t* unitBytes = in->data() + kInt32ItemSize;
  const auto count = static_cast<size_t>(length);
  if (loadUint16(unitBytes + 2 * count) != 0) {
    return false;
  }
  std::u16string decoded(count, u'\0');
  for (size_t i = 0; i < count; ++i) {
    decoded[i] = static_cast<char16_t>(loadUint16(unitBytes + 2 * i));
  }
  *value = std::move(decoded);
  in->skip(kInt32ItemSize + static_cast<size_t>(body));
  return true;
}

}  // namespace vantle::codec
