// The byte codec of the transport: little-endian fields whatever the host, put together byte by
// byte rather than copied from memory, and the size of the items built from them. The header,
// the payloads of the registry's messages and Parcel's items all use these and nothing else.
//
//   string item := int32 L, (L + 1) uint16 code units, the last one 0, zero bytes up to a
//                  multiple of 4                          -- 4 + align4(2 (L + 1)) bytes
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace vantle::codec
