// The transport's header codec, the check of a header against the table of kinds, and the name
// rule (docs/wire-format.md).
#include "wire/wire.h"

#include <iterator>

#include "text/unicode_format.h"

namespace vantle::wire {
namespace {

bool isControl(char16_t unit) { return unit <= 0x1F || (unit >= 0x7F && unit <= 0x9F); }
bool isLeadSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isTrailSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Each field is written at its own offset, not copied as a struct, so byte order and padding of
// the machine never reach the wire. The offsets must stay in step with decodeHeader and
// kHeaderSize.
void encodeHeader(const Header& header, uint8_t out[kHeaderSize]) {
  storeUint32(out + 0, header.kind);
  storeUint32(out + 4, header.handle);
  storeUint32(out + 8, header.code);
  storeUint32(out + 12, header.flags);
  storeUint32(out + 16, header.length);
}

// Nothing is checked here: kind and length are whatever the peer sent until accepts has passed
// them.
Header decodeHeader(const uint8_t in[kHeaderSize]) {
  Header header;
  header.kind = loadUint32(in + 0);
  header.handle = loadUint32(in + 4);
  header.code = loadUint32(in + 8);
  header.flags = loadUint32(in + 12);
  header.length = loadUint32(in + 16);
  return header;
}

// kindInfo indexes by kind - 1, so a row out of order would apply another kind's limits; this
// stops the build instead.
static_assert(
    [] {
      for (size_t i = 0; i < std::size(kKinds); ++i) {
        if (static_cast<size_t>(kKinds[i].kind) != i + 1) {
          return false;
        }
      }
      return true;
    }(),
    "kKinds holds kind k in row k - 1");

// Zero is refused first, since kind - 1 would wrap. Kind 22 gives row 21; kind 23 gives null.
const KindInfo* kindInfo(uint32_t kind) {
  if (kind == 0 || kind > std::size(kKinds)) {
    return nullptr;
  }
  return &kKinds[kind - 1];
}

bool accepts(const Header& header, End end) {
  const KindInfo* info = kindInfo(header.kind);
  if (info == nullptr || info->takenBy != end) {
    return false;
  }
  switch (info->size) {
    case PayloadSize::kNone:
      return header.length == 0;
    case PayloadSize::kUpTo:
      // Zero passes too: a lookup-reply, with limit 12, may have length 0, 4, 8 or 12.
      return header.length <= info->payload && header.length % 4 == 0;
    case PayloadSize::kExactly:
      // A new-client may be 28 or 12 bytes. A claim's row repeats 8 in both fields, as a
      // shortPayload of 0 would admit an empty claim.
      return header.length == info->payload || header.length == info->shortPayload;
  }
  return false;
}

bool carriesDescriptor(const Header& header) {
  const KindInfo* info = kindInfo(header.kind);
  if (info == nullptr) {
    return false;
  }
  switch (info->descriptor) {
    case Descriptor::kNever:
      return false;
    case Descriptor::kAlways:
      return true;
    case Descriptor::kOnNewChannel:
      return header.code == 0 && (header.flags & kLookupSharedChannel) == 0;
  }
  return false;
}

bool isValidName(std::u16string_view name) {
  // The limit counts UTF-16 units, so a surrogate pair uses two.
  if (name.empty() || name.size() > kMaxNameUnits) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (isControl(unit)) {
      return false;
    }
    if (isTrailSurrogate(unit)) {
      return false;  // a trail unit without its lead
    }
    // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the ++i then skips the
    // trail unit, so the lone-trail check never sees it.
    char32_t codePoint = unit;
    if (isLeadSurrogate(unit)) {
      if (i + 1 == name.size() || !isTrailSurrogate(name[i + 1])) {
        return false;
      }
      // The pair is one character.
      codePoint = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{name[++i]} - 0xDC00);
    }
    if (isHiddenCodePoint(codePoint) || isLookalikeBlank(codePoint)) {
      return false;
    }
  }
  return true;
}

}  // namespace vantle::wire
