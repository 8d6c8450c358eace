// String16's constructors from 8-bit text: the text is UTF-8 and decodes by the rules of
// unicode.h, so that any bytes at all give a string and valid text round-trips.
#include "vantle/string16.h"

#include <cstring>

#include "vantle/unicode.h"

namespace vantle {

String16::String16(const char* utf8) {
  if (utf8 != nullptr) {
    units_ = utf8ToUtf16(std::string_view(utf8, std::strlen(utf8)));
  }
}

String16::String16(const char* utf8, size_t length) {
  if (utf8 != nullptr) {
    units_ = utf8ToUtf16(std::string_view(utf8, length));
  }
}

}  // namespace vantle
