// Fuzz target: arbitrary bytes as a parcel, the way a reply arrives from another process. From
// each of the four alignments it reads items until the data ends: a string where one parses, or
// else an integer. A string that reads must have taken exactly its item's bytes and write back to
// the same bytes; a read that fails must leave the output and the position alone. The text dump
// is compared with one built here from the bytes, so that every byte shows, once and in place.
#include <cstdio>
#include <cstring>
#include <string>

#include "captured_output.h"
#include "fuzz_targets.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace vantle::fuzz {
namespace {

uint32_t loadUint32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

size_t align4(size_t size) { return (size + 3) & ~size_t{3}; }

// After a string read that succeeded at `before`: the item's size, and the bytes it stands for.
void checkStringRead(const uint8_t* data, size_t before, size_t after, const String16& text) {
  check(after > before && (after - before) % 4 == 0, "a string read moved by a multiple of 4");
  if (after - before == 4) {
    check(text.empty() && loadUint32(data + before) == 0xFFFFFFFFu,
          "a 4-byte string item is the absent string and reads as empty");
    return;
  }
  const size_t meaningful = 4 + 2 * (text.size() + 1);  // length, units, terminator
  check(after - before == align4(meaningful), "a string read took exactly its item");
  Parcel copy;
  check(copy.writeString16(text) == kOk, "a string read writes back");
  check(copy.dataSize() == after - before, "the string writes back to an item of the same size");
  check(std::memcmp(copy.data(), data + before, meaningful) == 0,
        "the string writes back to the bytes it was read from");
  String16 back;
  check(copy.readString16(&back) == kOk && back == text && copy.dataPosition() == copy.dataSize(),
        "a written string reads back");
}

// Reads items from `start` to the end of the data.
void readItemsFrom(Parcel& parcel, const uint8_t* data, size_t start) {
  parcel.setDataPosition(start);
  check(parcel.dataPosition() == start, "setDataPosition inside the data");
  const String16 untouched(std::u16string(u"untouched"));
  while (parcel.dataPosition() < parcel.dataSize()) {
    const size_t before = parcel.dataPosition();
    String16 text = untouched;
    const status_t status = parcel.readString16(&text);
    if (status == kOk) {
      check(parcel.dataPosition() <= parcel.dataSize(), "a string read stayed inside the data");
      checkStringRead(data, before, parcel.dataPosition(), text);
      continue;
    }
    check(status == kBadValue, "a failed string read is kBadValue");
    check(text == untouched, "a failed string read leaves its output alone");
    check(parcel.dataPosition() == before, "a failed string read leaves the position alone");
    check(parcel.readString16().empty() && parcel.dataPosition() == before,
          "the convenience read gives the empty string for a malformed item");
    int32_t value = 12345;
    if (parcel.readInt32(&value) != kOk) {
      check(parcel.dataSize() - before < 4, "an integer read fails only at the end");
      check(value == 12345 && parcel.dataPosition() == before,
            "a failed integer read leaves output and position alone");
      return;
    }
    check(static_cast<uint32_t>(value) == loadUint32(data + before), "an integer read");
    check(parcel.dataPosition() == before + 4, "an integer read takes 4 bytes");
  }
}

// The dump as it must be: "Parcel(N bytes)", then per 16 bytes a row with the offset, the words
// (a cut-off last word as its bytes), padding to line up, and the bytes as text.
std::string expectedDump(const uint8_t* data, size_t size) {
  std::string text = "Parcel(" + std::to_string(size) + " bytes)";
  char field[16];
  for (size_t offset = 0; offset < size; offset += 16) {
    const size_t count = std::min<size_t>(16, size - offset);
    static_cast<void>(std::snprintf(field, sizeof field, "0x%08x", static_cast<unsigned>(offset)));
    text += "\n  ";
    text += field;
    text += ": ";
    std::string hex;
    for (size_t word = 0; word * 4 < count; ++word) {
      if (word > 0) {
        hex += ' ';
      }
      const size_t left = count - word * 4;
      if (left >= 4) {
        static_cast<void>(
            std::snprintf(field, sizeof field, "%08x", loadUint32(data + offset + word * 4)));
        hex += field;
      } else {
        for (size_t i = 0; i < left; ++i) {
          static_cast<void>(
              std::snprintf(field, sizeof field, "%02x", data[offset + word * 4 + i]));
          hex += field;
        }
      }
    }
    hex.resize(4 * 8 + 3, ' ');
    text += hex;
    text += "  '";
    for (size_t i = 0; i < count; ++i) {
      const uint8_t byte = data[offset + i];
      text += (byte >= 0x20 && byte <= 0x7e) ? static_cast<char>(byte) : '.';
    }
    text += '\'';
  }
  return text;
}

void checkDump(const Parcel& parcel, const uint8_t* data, size_t size) {
  static CapturedOutput output;
  {
    TextOutput stream(output.fd(), TextOutput::Buffering::kFull);
    parcel.print(stream);
  }
  check(output.take() == expectedDump(data, size), "the dump shows exactly the parcel's bytes");
}

}  // namespace

int parcelInput(const uint8_t* data, size_t size) {
  Parcel parcel;
  parcel.setData(data, size);
  check(parcel.dataSize() == size && parcel.dataPosition() == 0, "setData copies the bytes");
  check(size == 0 || std::memcmp(parcel.data(), data, size) == 0, "setData copies the bytes");
  for (size_t start = 0; start < 4 && start <= size; ++start) {
    readItemsFrom(parcel, data, start);
  }
  checkDump(parcel, data, size);
  return 0;
}

}  // namespace vantle::fuzz

#ifdef VANTLE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vantle::fuzz::parcelInput(data, size);
}
#endif
