// String16: the platform's string of UTF-16 code units, the form in which names, descriptors and
// string arguments travel. It may hold any code unit, unpaired surrogates and 0 included.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace vantle {

class String16 {
 public:
  String16() = default;
  // Decodes NUL-terminated UTF-8 text (see unicode.h); a null pointer gives the empty string.
  explicit String16(const char* utf8);
  String16(const char* utf8, size_t length);
  String16(const char16_t* units, size_t length) : units_(units, length) {}
  explicit String16(std::u16string units) : units_(std::move(units)) {}

  // The number of code units, without a terminator.
  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  // The code units, followed by a 0 that size() does not count.
  const char16_t* data() const { return units_.c_str(); }
  char16_t operator[](size_t index) const { return units_[index]; }
  std::u16string_view view() const { return units_; }

  friend bool operator==(const String16&, const String16&) = default;
  // Orders by code units, the order in which the registry lists names.
  friend std::strong_ordering operator<=>(const String16& a, const String16& b) {
    return a.units_ <=> b.units_;
  }

 private:
  std::u16string units_;
};

}  // namespace vantle
