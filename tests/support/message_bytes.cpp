// The one place the tests encode a message header.
#include "message_bytes.h"

#include <cassert>

#include "vantle/string16.h"

namespace vantle::test {

std::vector<uint8_t> messageBytes(wire::Kind kind, uint32_t handle,
                                  const std::vector<uint8_t>& payload, const HeaderFields& fields) {
  // Without a set length a 3-byte payload gets length 3; withLength(100) puts 100 in the header
  // while the same 3 bytes follow it.
  const wire::Header header =
      wire::header(kind, handle, fields.code, fields.flags,
                   fields.length.value_or(static_cast<uint32_t>(payload.size())));
  std::vector<uint8_t> bytes(wire::kHeaderSize);
  wire::encodeHeader(header, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

std::vector<uint8_t> nameItem(std::u16string_view name) {
  Parcel parcel;
  // A test's name is far below the string item's limit, the one way this write fails.
  [[maybe_unused]] const status_t written =
      parcel.writeString16(String16(name.data(), name.size()));
  assert(written == kOk);
  return bytesOf(parcel);
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t value : values) {
    // The lowest byte goes first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
  }
  return bytes;
}

}  // namespace vantle::test
