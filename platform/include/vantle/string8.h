// String8: the platform's 8-bit string, used to build text for printing.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vantle {

class String8 {
 public:
  String8() = default;
  explicit String8(const char* text) { append(text); }
  String8(const char* data, size_t length) : bytes_(data, length) {}

  void append(const char* text) {
    if (text != nullptr) {
      bytes_.append(text, std::strlen(text));
    }
  }
  void append(const char* data, size_t length) { bytes_.append(data, length); }
  void append(char byte) { bytes_.push_back(byte); }

  // The bytes, followed by a NUL that size() does not count.
  const char* c_str() const { return bytes_.c_str(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }

  friend bool operator==(const String8&, const String8&) = default;

 private:
  std::string bytes_;
};

}  // namespace vantle
