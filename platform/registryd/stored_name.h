// StoredName: a registered name as the table keeps it. Most names are ASCII, so a name whose
// code units are all below 0x100 takes one byte per unit and only the others take two; 10,000
// names of 255 units then fit in little memory. It compares by code units, with other stored
// names and with plain UTF-16 text alike.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantle::registry {

class StoredName {
 public:
  explicit StoredName(std::u16string_view units);
  StoredName(StoredName&&) noexcept = default;
  StoredName& operator=(StoredName&&) noexcept = default;

  size_t size() const { return size_; }
  char16_t operator[](size_t index) const {
    return narrow_ ? char16_t{narrow_[index]} : wide_[index];
  }
  // Writes the code units into *out, replacing what it held.
  void copyTo(std::u16string* out) const;
  std::u16string toU16() const;

  friend std::strong_ordering compare(const StoredName& a, const StoredName& b);
  friend std::strong_ordering compare(const StoredName& a, std::u16string_view b);

 private:
  std::unique_ptr<uint8_t[]> narrow_;  // set when every unit is below 0x100
  std::unique_ptr<char16_t[]> wide_;   // set otherwise
  size_t size_ = 0;
};

// The order of the table: by code units, the shorter of two names first when one begins the
// other. Transparent, so that a lookup by u16string_view copies nothing.
struct StoredNameOrder {
  using is_transparent = void;
  bool operator()(const StoredName& a, const StoredName& b) const { return compare(a, b) < 0; }
  bool operator()(const StoredName& a, std::u16string_view b) const { return compare(a, b) < 0; }
  bool operator()(std::u16string_view a, const StoredName& b) const { return compare(b, a) > 0; }
};

}  // namespace vantle::registry
