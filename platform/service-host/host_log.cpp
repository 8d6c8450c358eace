// service-host's log lines.
#include "host_log.h"

#include "vantle/unicode.h"

namespace vantle::host {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

}  // namespace

std::string logName(std::u16string_view name) {
  std::string out;
  size_t plainStart = 0;
  // Runs of ordinary units go through the UTF-8 encoder whole, so that pairs stay together.
  auto flushPlain = [&](size_t end) {
    out += utf16ToUtf8(name.substr(plainStart, end - plainStart));
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    const bool c0 = unit <= 0x1F || unit == 0x7F;
    const bool c1 = unit >= 0x80 && unit <= 0x9F;
    if (!c0 && !c1 && unit != u'\\') {
      continue;
    }
    flushPlain(i);
    plainStart = i + 1;
    if (unit == u'\\') {
      out += "\\\\";
    } else if (c0) {
      out += "\\x";
      appendHex(&out, unit, 2);
    } else {
      out += "\\u";
      appendHex(&out, unit, 4);
    }
  }
  flushPlain(name.size());
  return out;
}

std::string callLine(std::u16string_view name, const CallerInfo& caller, uint32_t code,
                     size_t size) {
  std::string line = "service-host: call ";
  line += logName(name);
  line += " uid=" + std::to_string(caller.uid);
  line += " pid=" + std::to_string(caller.pid);
  line += " code=" + std::to_string(code);
  line += " size=" + std::to_string(size);
  line += '\n';
  return line;
}

}  // namespace vantle::host
