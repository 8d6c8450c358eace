// Hand-written messages for the tests that speak the wire format themselves: a header and its
// payload as the bytes on the wire (docs/wire-format.md), including headers that lie about
// their payload, and the payload items no Parcel would write.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "vantle/parcel.h"
#include "wire/wire.h"

namespace vantle::test {

// The header's fields other than kind and handle, zero unless set. Without a length the header
// gives the payload's own size.
struct HeaderFields {
  HeaderFields& withCode(uint32_t value) {
    code = value;
    return *this;
  }
  HeaderFields& withFlags(uint32_t value) {
    flags = value;
    return *this;
  }
  HeaderFields& withLength(uint32_t value) {
    length = value;
    return *this;
  }

  uint32_t code = 0;
  uint32_t flags = 0;
  std::optional<uint32_t> length;
};

// One message: its header, then the payload.
std::vector<uint8_t> messageBytes(wire::Kind kind, uint32_t handle,
                                  const std::vector<uint8_t>& payload = {},
                                  const HeaderFields& fields = {});

// The bytes a Parcel holds, as a payload.
std::vector<uint8_t> bytesOf(const Parcel& parcel);

// The bytes of one string item.
std::vector<uint8_t> nameItem(std::u16string_view name);

// Little-endian 32-bit words, for payloads that no Parcel would write.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values);

}  // namespace vantle::test
