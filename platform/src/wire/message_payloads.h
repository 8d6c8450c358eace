// The payload of each message kind: one encode and one decode per payload, used by every end
// that sends or reads it (docs/wire-format.md has the bytes). Decoders read through the byte
// codec's cursor and trust no length or count: a payload that is cut short, longer than its kind
// allows, or malformed is refused, and the output is then left as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vantle/parcel.h"
#include "vantle/status.h"
#include "vantle/string16.h"
#include "wire/byte_codec.h"
#include "wire/handle_tag.h"
#include "wire/wire.h"

namespace vantle::wire {

using Bytes = std::span<const uint8_t>;

// The bytes of a payload of fixed layout, and how many of them the message carries.
template <size_t N>
struct FixedPayload {
  std::array<uint8_t, N> bytes{};
  uint32_t size = N;

  const uint8_t* data() const { return bytes.data(); }
};

// lookup, add, remove: the name as one string item. The decoder reads that item only, as a
// parcel's reader would; a payload over kMaxRegistryRequestPayload is refused.
Parcel encodeName(const String16& name);
[[nodiscard]] bool decodeName(Bytes payload, String16* name);
// The longest name whose string item fits in one registry request.
inline constexpr size_t kMaxRequestNameUnits =
    (kMaxRegistryRequestPayload - codec::kInt32ItemSize) / 2 - 1;
static_assert(codec::stringItemSize(kMaxRequestNameUnits) <= kMaxRegistryRequestPayload);
static_assert(codec::stringItemSize(kMaxRequestNameUnits + 1) > kMaxRegistryRequestPayload);

// list-part: int32 count, then the names. A part that holds names of these sizes fits
// kMaxListPartPayload when kListPartCountSize plus their listedNameSize does.
inline constexpr size_t kListPartCountSize = codec::kInt32ItemSize;
constexpr size_t listedNameSize(size_t units) {
  return static_cast<size_t>(codec::stringItemSize(units));
}
Parcel encodeListPart(const std::vector<std::u16string>& names);
// Appends the part's names to *names; nothing when the part is malformed (a negative count, a
// count larger than the payload could hold, a name item that does not read).
[[nodiscard]] bool decodeListPart(Bytes payload, std::vector<String16>* names);

// lookup-reply that found the name: the channel it is reached through and the handle's tag on
// that channel. A reply without these bytes names no channel.
struct LookupFound {
  uint32_t channel = kNoChannel;
  uint64_t tag = 0;
};
FixedPayload<kLookupFoundPayloadSize> encodeLookupFound(const LookupFound& found);
[[nodiscard]] bool decodeLookupFound(Bytes payload, LookupFound* found);

// new-client: the caller as the kernel reported it to the registry, then the channel's tag key,
// which a channel on which no claim is ever accepted goes without.
struct NewClient {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  bool hasKey = false;
  TagKey key;
};
FixedPayload<kNewClientPayloadSize> encodeNewClient(const NewClient& client);
[[nodiscard]] bool decodeNewClient(Bytes payload, NewClient* client);

// claim: the tag of the handle named in the header.
FixedPayload<kClaimPayloadSize> encodeClaim(uint64_t tag);
[[nodiscard]] bool decodeClaim(Bytes payload, uint64_t* tag);

// invoke and invoke-reply carry a parcel's bytes as they are. kOk for a parcel of this size that
// may cross; kTooBig past kMaxParcelSize, kBadValue for a size that is not whole 4-byte items.
[[nodiscard]] status_t checkParcelPayload(size_t size);
// The header of a call of code on handle with a request parcel of size bytes (checked first).
Header invokeHeader(uint32_t handle, uint32_t code, uint32_t flags, size_t size);
// The header of the answer to a call on handle: the status and a reply parcel of size bytes.
Header invokeReplyHeader(uint32_t handle, status_t status, size_t size);
// Whether the header is a well-formed answer to a call on handle; its status then into *status.
[[nodiscard]] bool decodeInvokeReply(const Header& header, uint32_t handle, status_t* status);

// owners: empty for every name, or one name as its string item (decodeName).
// owners-part: int32 count, then for each owner its name item, uid, pid, host (the registry's
// number of the holder's connection), since (milliseconds since the epoch) and order (rising
// with each registration, so that a reader puts names in registration order).
struct OwnerEntry {
  std::u16string name;
  uint32_t uid = 0;
  int32_t pid = 0;
  uint64_t host = 0;
  int64_t sinceMs = 0;
  uint64_t order = 0;
};
constexpr size_t ownerEntrySize(size_t units) {
  return static_cast<size_t>(codec::stringItemSize(units)) + 4 + 4 + 8 + 8 + 8;
}
Parcel encodeOwnersPart(const std::vector<OwnerEntry>& owners);
// Appends the part's owners to *owners; nothing when the part is malformed.
[[nodiscard]] bool decodeOwnersPart(Bytes payload, std::vector<OwnerEntry>* owners);

// rules-part: where the rules came from (source, when accepted in seconds since the epoch, the
// policy file and the file read), then int32 count and the rules: line, flags (kRuleUidsCut:
// more uids than one part holds, the rest left out), pattern item, int32 count and the uids.
enum class RulesSource : uint32_t { kNone = 0, kFile = 1, kLastGood = 2, kRootOnly = 3 };
struct RulesHead {
  RulesSource source = RulesSource::kNone;
  int64_t acceptedAt = 0;
  std::u16string file;
  std::u16string readFrom;
};
inline constexpr uint32_t kRuleUidsCut = 1;
struct RuleEntry {
  uint32_t line = 0;
  uint32_t flags = 0;
  std::u16string pattern;
  std::vector<uint32_t> uids;
};
constexpr size_t rulesHeadSize(const RulesHead& head) {
  return 4 + 8 + static_cast<size_t>(codec::stringItemSize(head.file.size())) +
         static_cast<size_t>(codec::stringItemSize(head.readFrom.size())) + 4;
}
constexpr size_t ruleEntrySize(size_t patternUnits, size_t uids) {
  return 4 + 4 + static_cast<size_t>(codec::stringItemSize(patternUnits)) + 4 + 4 * uids;
}
Parcel encodeRulesPart(const RulesHead& head, const std::vector<RuleEntry>& rules);
// *head gets the part's head; its rules are appended to *rules. Nothing when malformed.
[[nodiscard]] bool decodeRulesPart(Bytes payload, RulesHead* head, std::vector<RuleEntry>* rules);

// explain: the uid asked about, then the name item.
Parcel encodeExplain(uint32_t uid, const String16& name);
[[nodiscard]] bool decodeExplain(Bytes payload, uint32_t* uid, String16* name);
// explain-reply: the verdict, the line of the rule that decides (0 for none) and its file.
enum class Verdict : uint32_t { kGranted = 0, kPrivileged = 1, kRefused = 2 };
struct ExplainVerdict {
  Verdict verdict = Verdict::kRefused;
  uint32_t line = 0;
  std::u16string file;
};
Parcel encodeExplainReply(const ExplainVerdict& verdict);
[[nodiscard]] bool decodeExplainReply(Bytes payload, ExplainVerdict* verdict);

// usage-reply: the per-account caps, the totals' caps and what all unprivileged accounts hold
// (each connections, names, unread descriptors, half-sent bytes), then int32 count and a row
// per account: its number and what it holds.
using UsageCounts = std::array<uint32_t, kUsageBudgets>;
struct UsageRow {
  uint32_t account = 0;
  UsageCounts held{};
};
struct UsageReport {
  UsageCounts perAccountCap{};
  UsageCounts totalCap{};
  UsageCounts all{};
  std::vector<UsageRow> rows;
};
// At most kMaxUsageRows rows are written.
Parcel encodeUsageReply(const UsageReport& report);
[[nodiscard]] bool decodeUsageReply(Bytes payload, UsageReport* report);

// watch: empty, or the pattern as one string item (decodeName's rules of size; the registry
// checks the pattern itself). watch-event: the fields of WatchEvent in order, names and the
// rule's file as string items.
enum class WatchEventKind : uint32_t {
  kRegistered = 0,
  kRemoved = 1,   // by its host's remove
  kDropped = 2,   // by a policy reload that no longer grants it to its holder
  kRefused = 3,   // an add the registry refused
  kHostLost = 4,  // its host's connection ended while it held the name
  kLost = 5,      // events the watcher's queue had no room for: count says how many
};
struct WatchEventPayload {
  WatchEventKind kind = WatchEventKind::kRegistered;
  uint32_t uid = 0;
  int32_t pid = 0;
  int64_t timeMs = 0;
  std::u16string name;
  uint32_t ruleLine = 0;  // for kRefused by a rule: its line, else 0
  std::u16string ruleFile;
  uint64_t count = 0;  // for kLost
};
Parcel encodeWatchEvent(const WatchEventPayload& event);
[[nodiscard]] bool decodeWatchEvent(Bytes payload, WatchEventPayload* event);

}  // namespace vantle::wire
