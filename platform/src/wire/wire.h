// The transport's message header, the table of message kinds that every end checks a header
// against, and the constants of the protocol. docs/wire-format.md has the bytes; the payloads'
// codec is in message_payloads.h. Pure data: no socket call here (socket_io has those).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantle/parcel.h"
#include "vantle/status.h"
#include "wire/byte_codec.h"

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
  kNameDropped = 12,
  kOwners = 13,
  kOwnersPart = 14,
  kRules = 15,
  kRulesPart = 16,
  kExplain = 17,
  kExplainReply = 18,
  kUsage = 19,
  kUsageReply = 20,
  kWatch = 21,
  kWatchEvent = 22,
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
// A name-dropped: the name as one string item, of a name the registry held.
inline constexpr size_t kMaxNameDroppedPayload = codec::stringItemSize(kMaxNameUnits);
// The administrator's requests: owners-part and rules-part come in parts like list-part (flags
// kListPartMore), each at most kMaxListPartPayload.
// An explain-reply: the verdict, the line of the rule that decides, and the file it is in.
inline constexpr size_t kMaxPolicyPathBytes = 4096;
inline constexpr size_t kMaxExplainReplyPayload =
    4 + 4 + codec::stringItemSize(kMaxPolicyPathBytes);
// A usage-reply: the caps and what all accounts hold, then one row per account that holds
// anything; no registry holds more accounts than it takes connections.
inline constexpr size_t kMaxUsageRows = 4096;
inline constexpr size_t kUsageBudgets = 4;  // connections, names, unread, half-sent
inline constexpr size_t kUsageRowSize = 4 + 4 * kUsageBudgets;
inline constexpr size_t kMaxUsageReplyPayload =
    4 * 3 * kUsageBudgets + 4 + kMaxUsageRows * kUsageRowSize;
// A watch: empty for every name, or a pattern (a whole name, or a prefix and one `*` at its end)
// as one string item. A watch-event: what happened, uid, pid, time (milliseconds since the
// epoch), the name, the line and file of the rule that refused it, and the events lost.
inline constexpr size_t kMaxWatchPatternUnits = kMaxNameUnits + 1;
inline constexpr size_t kMaxWatchEventPayload = 4 + 4 + 4 + 8 +
                                                codec::stringItemSize(kMaxNameUnits) + 4 +
                                                codec::stringItemSize(kMaxPolicyPathBytes) + 8;

// The registry's endpoint: a socket in a folder that only root may write, so that no other user
// can ever bind it. The registry (or the service manager for it) makes both.
inline constexpr char kRegistryDirectory[] = "/run/vantle";
inline constexpr char kRegistrySocketPath[] = "/run/vantle/registry";
// Held by the registry that made the socket file, for as long as it serves: a registry that
// finds the file may remove it only while it holds this lock and nobody answers on the file.
inline constexpr char kRegistryLockPath[] = "/run/vantle/registry.lock";

struct Header {
  uint32_t kind = 0;
  uint32_t handle = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint32_t length = 0;

  bool is(Kind of) const { return kind == static_cast<uint32_t>(of); }
};

// A header of this kind; code is the call code of a request or the status of a reply
// (statusCode), length the payload's size.
constexpr Header header(Kind kind, uint32_t handle = kRegistryHandle, uint32_t code = 0,
                        uint32_t flags = 0, uint32_t length = 0) {
  return Header{static_cast<uint32_t>(kind), handle, code, flags, length};
}
// A status in the code field of a reply, and back.
constexpr uint32_t statusCode(status_t status) { return static_cast<uint32_t>(status); }
[[nodiscard]] constexpr status_t statusOf(const Header& reply) {
  return static_cast<status_t>(reply.code);
}

void encodeHeader(const Header& header, uint8_t out[kHeaderSize]);
Header decodeHeader(const uint8_t in[kHeaderSize]);
// The little-endian fields of a header or payload are the byte codec's.
using codec::loadUint32;
using codec::loadUint64;
using codec::storeUint32;
using codec::storeUint64;

// The ends that take messages (docs/wire-format.md, "two kinds of connection"). Each kind is
// taken by one end only; any other end that meets it closes the connection.
enum class End : uint8_t {
  kRegistry,            // the registry's peer: a process's requests
  kRegistryConnection,  // a process's registry connection: answers and new clients
  kServedChannel,       // a host's end of a channel: calls and claims
  kChannel,             // a client's end of a channel: replies
};

// How the length of a kind's payload is bounded.
enum class PayloadSize : uint8_t {
  kNone,     // no payload
  kUpTo,     // whole 4-byte items, at most `payload` bytes
  kExactly,  // exactly `payload` bytes, or exactly `shortPayload`
};

// Which messages of a kind carry a descriptor, attached to their first byte.
enum class Descriptor : uint8_t {
  kNever,
  kAlways,
  kOnNewChannel,  // a lookup-reply that found the name and opens a channel (flags bit 0 clear)
};

struct KindInfo {
  Kind kind;
  End takenBy;
  PayloadSize size;
  Descriptor descriptor;
  uint32_t payload;
  uint32_t shortPayload;
};

// The one table of message kinds: who takes each, how large its payload is, and whether it
// carries a descriptor. The reader checks every header against it before a byte of payload is
// read or allocated.
inline constexpr KindInfo kKinds[] = {
    {Kind::kList, End::kRegistry, PayloadSize::kNone, Descriptor::kNever, 0, 0},
    {Kind::kListPart, End::kRegistryConnection, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxListPartPayload, 0},
    {Kind::kLookup, End::kRegistry, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxRegistryRequestPayload, 0},
    {Kind::kLookupReply, End::kRegistryConnection, PayloadSize::kUpTo, Descriptor::kOnNewChannel,
     kLookupFoundPayloadSize, 0},
    {Kind::kAdd, End::kRegistry, PayloadSize::kUpTo, Descriptor::kNever, kMaxRegistryRequestPayload,
     0},
    {Kind::kRemove, End::kRegistry, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxRegistryRequestPayload, 0},
    {Kind::kStatusReply, End::kRegistryConnection, PayloadSize::kNone, Descriptor::kNever, 0, 0},
    {Kind::kNewClient, End::kRegistryConnection, PayloadSize::kExactly, Descriptor::kAlways,
     kNewClientPayloadSize, kNewClientKeylessPayloadSize},
    {Kind::kInvoke, End::kServedChannel, PayloadSize::kUpTo, Descriptor::kNever, kMaxInvokePayload,
     0},
    {Kind::kInvokeReply, End::kChannel, PayloadSize::kUpTo, Descriptor::kNever, kMaxInvokePayload,
     0},
    {Kind::kClaim, End::kServedChannel, PayloadSize::kExactly, Descriptor::kNever,
     kClaimPayloadSize, kClaimPayloadSize},
    {Kind::kNameDropped, End::kRegistryConnection, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxNameDroppedPayload, 0},
    {Kind::kOwners, End::kRegistry, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxRegistryRequestPayload, 0},
    {Kind::kOwnersPart, End::kRegistryConnection, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxListPartPayload, 0},
    {Kind::kRules, End::kRegistry, PayloadSize::kNone, Descriptor::kNever, 0, 0},
    {Kind::kRulesPart, End::kRegistryConnection, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxListPartPayload, 0},
    {Kind::kExplain, End::kRegistry, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxRegistryRequestPayload, 0},
    {Kind::kExplainReply, End::kRegistryConnection, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxExplainReplyPayload, 0},
    {Kind::kUsage, End::kRegistry, PayloadSize::kNone, Descriptor::kNever, 0, 0},
    {Kind::kUsageReply, End::kRegistryConnection, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxUsageReplyPayload, 0},
    {Kind::kWatch, End::kRegistry, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxRegistryRequestPayload, 0},
    {Kind::kWatchEvent, End::kRegistryConnection, PayloadSize::kUpTo, Descriptor::kNever,
     kMaxWatchEventPayload, 0},
};

// The row of a kind, or null for a kind this protocol does not have.
const KindInfo* kindInfo(uint32_t kind);
// The one header check: a kind that this end takes, with a payload its row allows (whole 4-byte
// items, within the limit, of the exact size where there is one).
bool accepts(const Header& header, End end);
// Whether a message with this (accepted) header carries a descriptor.
bool carriesDescriptor(const Header& header);

// Whether the registry accepts this as a name (length, controls, hidden code points, blanks
// other than U+0020, surrogates).
bool isValidName(std::u16string_view name);

}  // namespace vantle::wire
