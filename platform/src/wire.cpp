// The transport's header codec, the payload limit of each kind and the name rule. Every message
// is a 20-byte header and a payload, all fields little-endian whatever the host:
//
//   header := uint32 kind, uint32 handle, uint32 code, uint32 flags, uint32 length
//
// The limits are checked at the header, before a byte of payload is read or allocated.
#include "wire.h"

#include "unicode_format.h"

namespace vantle::wire {
namespace {

bool isControl(char16_t unit) { return unit <= 0x1F || (unit >= 0x7F && unit <= 0x9F); }
bool isLeadSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isTrailSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Each field sits at a fixed multiple of four, so the 20 bytes do not depend on struct layout;
// decodeHeader must read the same offsets.
void encodeHeader(const Header& header, uint8_t out[kHeaderSize]) {
  storeUint32(out + 0, header.kind);
  storeUint32(out + 4, header.handle);
  storeUint32(out + 8, header.code);
  storeUint32(out + 12, header.flags);
  storeUint32(out + 16, header.length);
}

// Any 20 bytes decode, so kind and length mean nothing until accepts has passed the header.
Header decodeHeader(const uint8_t in[kHeaderSize]) {
  Header header;
  header.kind = loadUint32(in + 0);
  header.handle = loadUint32(in + 4);
  header.code = loadUint32(in + 8);
  header.flags = loadUint32(in + 12);
  header.length = loadUint32(in + 16);
  return header;
}

size_t maxPayload(uint32_t kind, bool* unknownKind) {
  if (unknownKind != nullptr) {
    *unknownKind = false;
  }
  switch (static_cast<Kind>(kind)) {
    case Kind::kList:
    case Kind::kStatusReply:
      return 0;
    case Kind::kLookupReply:
      return kLookupFoundPayloadSize;
    case Kind::kClaim:
      return kClaimPayloadSize;
    case Kind::kListPart:
      return kMaxListPartPayload;
    case Kind::kLookup:
    case Kind::kAdd:
    case Kind::kRemove:
      return kMaxRegistryRequestPayload;
    case Kind::kNewClient:
      return kNewClientPayloadSize;
    case Kind::kInvoke:
    case Kind::kInvokeReply:
      return kMaxInvokePayload;
  }
  if (unknownKind != nullptr) {
    *unknownKind = true;
  }
  return 0;
}

bool isValidName(std::u16string_view name) {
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
    char32_t codePoint = unit;
    // Hidden characters above U+FFFF show only once joined: DB40 DC01 gives U+E0001, a language
    // tag. Stepping i past the trail keeps the next round from refusing it as unpaired.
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
