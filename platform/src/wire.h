// The transport's message header and the constants of its protocol (docs/wire-format.md has the
// whole grammar). Pure data: encoding and decoding here, socket calls in socket_io.
//
//   offset  size  field
//   0       4     kind     what the message is
//   4       4     handle   the object it is for; 0 is the registry itself
//   8       4     code     the call code in a request, the status in a reply
//   12      4     flags    per kind
//   16      4     length   the payload's size in bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "byte_codec.h"
#include "vantle/parcel.h"
#include "vantle/status.h"

namespace vantle::wire {

enum class Kind : uint32_t {
  kList = 1,
  kListPart = 2,
  kLookup = 3,
  kLookupReply = 4,
  kAdd = 5,
  kRemove = 6,
  kStatusReply = 7,
  kNewClient = 8,
  kInvoke = 9,
  kInvokeReply = 10,
  kClaim = 11,
};

inline constexpr size_t kHeaderSize = 4 + 4 + 4 + 4 + 4;  // kind, handle, code, flags, length

inline constexpr uint32_t kRegistryHandle = 0;
// list-part flags: more parts follow this one.
inline constexpr uint32_t kListPartMore = 1;
// lookup flags: the caller wants a new connection to the host even if it has one.
inline constexpr uint32_t kLookupNewChannel = 1;
// lookup-reply flags: the object is reached through a connection the caller already holds; no
// descriptor comes with the reply.
inline constexpr uint32_t kLookupSharedChannel = 1;
// A channel is one connection between a client and a host; the registry numbers them from 1,
// and 0 names none (a connection that no later lookup can refer to).
inline constexpr uint32_t kNoChannel = 0;

// Payload limits, checked at the header before anything is allocated.
inline constexpr size_t kMaxRegistryRequestPayload = 64 * 1024;
inline constexpr size_t kMaxListPartPayload = 64 * 1024;
// A lookup-reply that found the name: the channel and the handle's tag on it.
inline constexpr size_t kLookupFoundPayloadSize = 4 + 8;  // channel, tag
// A new-client: the caller's credentials, then the connection's tag key.
inline constexpr size_t kNewClientPayloadSize = 4 + 4 + 4 + 8 + 8;  // uid, gid, pid, key
// A new-client without a key: a connection on which no claim is ever accepted.
inline constexpr size_t kNewClientKeylessPayloadSize = 4 + 4 + 4;  // uid, gid, pid
inline constexpr size_t kClaimPayloadSize = 8;                     // tag
inline constexpr size_t kMaxInvokePayload = kMaxParcelSize;

// Names: 1 to 255 code units, no control character, nothing hidden (isHiddenCodePoint: format
// characters, line and paragraph separators, default-ignorables), no blank but U+0020
// (isLookalikeBlank), no unpaired surrogate.
inline constexpr size_t kMaxNameUnits = 255;

// The registry's abstract socket name (a leading NUL: no file is created or read).
inline constexpr std::string_view kRegistrySocketName{"\0vantle-registry", 16};

struct Header {
  uint32_t kind = 0;
  uint32_t handle = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint32_t length = 0;
};

void encodeHeader(const Header& header, uint8_t out[kHeaderSize]);
// The little-endian fields of a header or payload are the byte codec's.
using codec::loadUint32;
using codec::loadUint64;
using codec::storeUint32;
using codec::storeUint64;
Header decodeHeader(const uint8_t in[kHeaderSize]);

// The largest payload a message of this kind may carry, or 0 for a kind with no payload;
// unknownKind is set for a kind this protocol does not have.
size_t maxPayload(uint32_t kind, bool* unknownKind);

// Whether the registry accepts this as a name (length, controls, hidden code points, blanks
// other than U+0020, surrogates).
bool isValidName(std::u16string_view name);

}  // namespace vantle::wire
