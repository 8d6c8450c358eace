// Parcel: the request and reply buffer of a call. Writers append items at offsets that are
// multiples of 4, little-endian (docs/wire-format.md has the bytes). Readers start at the read
// position, check every length against what is left, and on failure leave the position where it
// was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantle/ref_counted.h"
#include "vantle/status.h"
#include "vantle/string16.h"

namespace vantle {

class IBinder;
class TextOutput;

// The largest request or reply that crosses a process boundary: 1 MiB.
inline constexpr size_t kMaxParcelSize = 1024 * 1024;
// The version number that opens every interface token.
inline constexpr int32_t kInterfaceTokenVersion = 1;

class Parcel {
 public:
  Parcel() = default;

  // Writes. Each appends one item and returns kOk.
  [[nodiscard]] status_t writeInt32(int32_t value);
  [[nodiscard]] status_t writeString16(const String16& text);
  // A null reference is written as the 16-byte "no object" item. Passing a live object is not
  // supported yet and returns kUnsupported without writing anything.
  [[nodiscard]] status_t writeStrongBinder(const sp<IBinder>& object);
  // The interface-token header: the token version, then the descriptor as a string item.
  [[nodiscard]] status_t writeInterfaceToken(const String16& descriptor);

  // Reads, from the read position.
  [[nodiscard]] status_t readInt32(int32_t* value);
  // Reads a string item. An absent string (-1) reads as the empty string and succeeds. A
  // malformed item (length past the end, negative other than -1, no terminator) is kBadValue,
  // and neither the output nor the position changes.
  [[nodiscard]] status_t readString16(String16* text);
  // The same, giving the empty string for an absent or malformed item.
  String16 readString16();

  // Raw access, for the transport and for tests.
  const uint8_t* data() const { return bytes_.data(); }
  size_t dataSize() const { return bytes_.size(); }
  size_t dataPosition() const { return position_; }
  // Positions past the end are clamped to the end.
  void setDataPosition(size_t position);
  // Replaces the contents with a copy of the bytes and rewinds the read position.
  void setData(const uint8_t* data, size_t size);
  // Empties the parcel.
  void clear();
  // The buffer itself, for the transport to fill in place. The read position stays where it
  // is (setDataPosition moves it); while it lies past the end, every read fails.
  std::vector<uint8_t>& mutableBytes() { return bytes_; }
  size_t dataCapacity() const { return bytes_.capacity(); }

  // Writes the text dump: "Parcel(N bytes)", then a row per 16 bytes, each row after a newline,
  // with no newline after the last row. flags is reserved and must be 0.
  void print(TextOutput& out, uint32_t flags = 0) const;

 private:
  // Bytes from the read position to the end; none when the position lies past it.
  size_t remaining() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }

  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace vantle
