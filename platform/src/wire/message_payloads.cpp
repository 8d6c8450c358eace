// The payloads' encoders and decoders (message_payloads.h).
#include "wire/message_payloads.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

namespace vantle::wire {
namespace {

// Each decoder below opens one such cursor after checking the payload's size, then reads the
// fields in the order its encoder wrote them. A field added to one side must go in at the same
// place on the other, or every later field is read from the wrong bytes.
codec::Cursor cursorOver(Bytes payload) { return codec::Cursor(payload.data(), payload.size()); }

// The items below are far from the limits of a parcel: a failed write is a fault of this file.
void put32(Parcel* out, uint32_t value) {
  [[maybe_unused]] const status_t written = out->writeInt32(static_cast<int32_t>(value));
  assert(written == kOk);
}
// Writes the low word first: 0x0000000100000002 goes out as 2, then 1. The decoders read these two
// items back as one value with codec::getUint64, so the order of the halves is part of the format.
void put64(Parcel* out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value));
  put32(out, static_cast<uint32_t>(value >> 32));
}
void putString(Parcel* out, std::u16string_view text) {
  [[maybe_unused]] const status_t written = out->writeString16(String16(std::u16string(text)));
  assert(written == kOk);
}
// A count of items that each take at least minSize bytes: one that the rest could not hold is
// a lie, found before anything is allocated for it.
bool getCount(codec::Cursor* in, size_t minSize, uint32_t* count) {
  // The cast turns a count such as 0xFFFFFFFF into -1, which is refused. Dividing the remaining
  // bytes, rather than multiplying the count, leaves nothing to overflow: with 10 bytes left and
  // minSize 4 at most 2 items fit, so a count of 3 fails. minSize must not be zero.
  return codec::getUint32(in, count) && static_cast<int32_t>(*count) >= 0 &&
         *count <= in->remaining() / minSize;
}
// Counterpart of the casts to uint64_t that the encoders apply to signed times: the same 64 bits
// come back, so negative values survive the trip. *value is written only on success.
bool getInt64(codec::Cursor* in, int64_t* value) {
  uint64_t word = 0;
  if (!codec::getUint64(in, &word)) {
    return false;
  }
  *value = static_cast<int64_t>(word);
  return true;
}

}  // namespace

Parcel encodeName(const String16& name) {
  // Names are far below the string item's limit, the one way a string write fails.
  Parcel payload;
  [[maybe_unused]] const status_t written = payload.writeString16(name);
  assert(written == kOk);
  return payload;
}

bool decodeName(Bytes payload, String16* name) {
  // Checked before the string is read, so the copy made into units is bounded by the request
  // limit.
  if (payload.size() > kMaxRegistryRequestPayload) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  std::u16string units;
  if (!codec::getString16(&in, &units)) {
    return false;
  }
  *name = String16(std::move(units));
  return true;
}

Parcel encodeListPart(const std::vector<std::u16string>& names) {
  // A part holds at most kMaxListPartPayload bytes of names, each far below the string item's
  // limit.
  Parcel part;
  // The count goes first, and written then carries the first failure through the loop: once a
  // write fails the later ones are skipped, so the assert below sees that failure and not the
  // result of a later write. An empty list is a valid part holding just the count 0.
  status_t written = part.writeInt32(static_cast<int32_t>(names.size()));
  for (const std::u16string& name : names) {
    if (written == kOk) {
      written = part.writeString16(String16(name));
    }
  }
  assert(written == kOk);
  static_cast<void>(written);
  return part;
}

bool decodeListPart(Bytes payload, std::vector<String16>* names) {
  if (payload.size() > kMaxListPartPayload) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  uint32_t word = 0;
  if (!codec::getUint32(&in, &word)) {
    return false;
  }
  const auto count = static_cast<int32_t>(word);
  // Every item takes at least one 4-byte word: a larger count is a lie, found before anything
  // is allocated for it.
  if (count < 0 || static_cast<size_t>(count) > in.remaining() / codec::kInt32ItemSize) {
    return false;
  }
  // Names collect in a local vector, so a part that breaks off at its last item has added nothing
  // to *names.
  std::vector<String16> part;
  // The check above bounds this reservation by the payload's own size: 12 bytes after the count
  // allow at most 3 names.
  part.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    std::u16string units;
    if (!codec::getString16(&in, &units)) {
      return false;
    }
    part.emplace_back(std::move(units));
  }
  // Appending rather than assigning lets a caller decode several parts into one list, with the
  // names of earlier parts kept in front.
  names->insert(names->end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  return true;
}

FixedPayload<kLookupFoundPayloadSize> encodeLookupFound(const LookupFound& found) {
  FixedPayload<kLookupFoundPayloadSize> out;
  storeUint32(out.bytes.data(), found.channel);
  // The tag starts right after the 4-byte channel, giving 12 bytes in all; decodeLookupFound reads
  // the two in this order.
  storeUint64(out.bytes.data() + 4, found.tag);
  return out;
}

bool decodeLookupFound(Bytes payload, LookupFound* found) {
  // The layout is fixed, so a longer payload is refused as well as a shorter one, and an empty
  // reply fails here too.
  if (payload.size() != kLookupFoundPayloadSize) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  LookupFound read;
  const bool whole = codec::getUint32(&in, &read.channel) && codec::getUint64(&in, &read.tag);
  if (!whole) {
    return false;
  }
  *found = read;
  return true;
}

// The key words are stored at offsets 12 and 20 whether or not there is a key; size alone decides
// if they belong to the message. A sender must therefore go by size and not by the length of the
// array.
FixedPayload<kNewClientPayloadSize> encodeNewClient(const NewClient& client) {
  FixedPayload<kNewClientPayloadSize> out;
  uint8_t* p = out.bytes.data();
  storeUint32(p, client.uid);
  storeUint32(p + 4, client.gid);
  storeUint32(p + 8, static_cast<uint32_t>(client.pid));
  storeUint64(p + 12, client.key.k0);
  storeUint64(p + 20, client.key.k1);
  out.size = client.hasKey ? kNewClientPayloadSize : kNewClientKeylessPayloadSize;
  return out;
}

bool decodeNewClient(Bytes payload, NewClient* client) {
  // Just the two lengths the encoder can produce pass, so a payload that ends inside the key is
  // refused before anything is read.
  if (payload.size() != kNewClientPayloadSize && payload.size() != kNewClientKeylessPayloadSize) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  NewClient read;
  uint32_t pid = 0;
  if (!codec::getUint32(&in, &read.uid) || !codec::getUint32(&in, &read.gid) ||
      !codec::getUint32(&in, &pid)) {
    return false;
  }
  // The pid crossed as its raw 32 bits, so -1 sent as 0xFFFFFFFF becomes -1 again.
  read.pid = static_cast<int32_t>(pid);
  // No flag on the wire says whether a key follows: bytes left after the three 4-byte fields are
  // the key, and hasKey is derived from that.
  if (in.remaining() > 0) {
    if (!codec::getUint64(&in, &read.key.k0) || !codec::getUint64(&in, &read.key.k1)) {
      return false;
    }
    read.hasKey = true;
  }
  *client = read;
  return true;
}

FixedPayload<kClaimPayloadSize> encodeClaim(uint64_t tag) {
  FixedPayload<kClaimPayloadSize> out;
  storeUint64(out.bytes.data(), tag);
  return out;
}

bool decodeClaim(Bytes payload, uint64_t* tag) {
  if (payload.size() != kClaimPayloadSize) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  // With a single field there is no half-read state to guard against, so the tag is read straight
  // into the output.
  return codec::getUint64(&in, tag);
}

status_t checkParcelPayload(size_t size) {
  // The limit is tested before the alignment, so a size that breaks both rules reports kTooBig.
  // Below the limit, 0 and 8 pass while 6 gives kBadValue.
  if (size > kMaxInvokePayload) {
    return kTooBig;
  }
  return size % 4 == 0 ? kOk : kBadValue;
}

Header invokeHeader(uint32_t handle, uint32_t code, uint32_t flags, size_t size) {
  // The header's length is 32 bits wide; narrowing size here relies on checkParcelPayload having
  // bounded it beforehand.
  return header(Kind::kInvoke, handle, code, flags, static_cast<uint32_t>(size));
}

Header invokeReplyHeader(uint32_t handle, status_t status, size_t size) {
  // The status travels in the field where a call carries its code, and the flags are zero.
  // decodeInvokeReply gets it back through statusOf.
  return header(Kind::kInvokeReply, handle, statusCode(status), 0, static_cast<uint32_t>(size));
}

bool decodeInvokeReply(const Header& header, uint32_t handle, status_t* status) {
  // The handle has to match the one called, so an answer about another handle is refused and
  // *status keeps its value.
  if (!accepts(header, End::kChannel) || header.handle != handle) {
    return false;
  }
  *status = statusOf(header);
  return true;
}

// Nothing here limits the part's size: the caller chooses owners whose ownerEntrySize sums, with
// the count, stay within kMaxListPartPayload, as decodeOwnersPart refuses anything larger.
Parcel encodeOwnersPart(const std::vector<OwnerEntry>& owners) {
  Parcel part;
  put32(&part, static_cast<uint32_t>(owners.size()));
  for (const OwnerEntry& owner : owners) {
    putString(&part, owner.name);
    put32(&part, owner.uid);
    put32(&part, static_cast<uint32_t>(owner.pid));
    put64(&part, owner.host);
    put64(&part, static_cast<uint64_t>(owner.sinceMs));
    put64(&part, owner.order);
  }
  return part;
}

bool decodeOwnersPart(Bytes payload, std::vector<OwnerEntry>* owners) {
  if (payload.size() > kMaxListPartPayload) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  uint32_t count = 0;
  // Name lengths are not known yet, so the smallest possible entry is assumed: an empty name's
  // item plus 32 bytes for uid, pid, host, since and order.
  if (!getCount(&in, ownerEntrySize(0), &count)) {
    return false;
  }
  // All entries are created up front and filled in place, which is affordable because getCount has
  // already tied the count to the bytes present.
  std::vector<OwnerEntry> part(count);
  for (OwnerEntry& owner : part) {
    uint32_t pid = 0;
    if (!codec::getString16(&in, &owner.name) || !codec::getUint32(&in, &owner.uid) ||
        !codec::getUint32(&in, &pid) || !codec::getUint64(&in, &owner.host) ||
        !getInt64(&in, &owner.sinceMs) || !codec::getUint64(&in, &owner.order)) {
      return false;
    }
    owner.pid = static_cast<int32_t>(pid);
  }
  owners->insert(owners->end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
  return true;
}

// The head is written into every part, ahead of the count, so each part can be decoded without the
// others. As with the owners, the caller keeps the total within kMaxListPartPayload, using
// rulesHeadSize and ruleEntrySize.
Parcel encodeRulesPart(const RulesHead& head, const std::vector<RuleEntry>& rules) {
  Parcel part;
  put32(&part, static_cast<uint32_t>(head.source));
  put64(&part, static_cast<uint64_t>(head.acceptedAt));
  putString(&part, head.file);
  putString(&part, head.readFrom);
  put32(&part, static_cast<uint32_t>(rules.size()));
  for (const RuleEntry& rule : rules) {
    put32(&part, rule.line);
    put32(&part, rule.flags);
    putString(&part, rule.pattern);
    put32(&part, static_cast<uint32_t>(rule.uids.size()));
    for (const uint32_t uid : rule.uids) {
      put32(&part, uid);
    }
  }
  return part;
}

bool decodeRulesPart(Bytes payload, RulesHead* head, std::vector<RuleEntry>* rules) {
  if (payload.size() > kMaxListPartPayload) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  RulesHead readHead;
  uint32_t source = 0;
  uint32_t count = 0;
  // The source is compared as a plain number before it is cast to the enum: kRootOnly is 3, so 4
  // is refused. An enumerator added after kRootOnly needs this bound moved, or decoders will
  // reject it.
  if (!codec::getUint32(&in, &source) || source > static_cast<uint32_t>(RulesSource::kRootOnly) ||
      !getInt64(&in, &readHead.acceptedAt) || !codec::getString16(&in, &readHead.file) ||
      !codec::getString16(&in, &readHead.readFrom) || !getCount(&in, ruleEntrySize(0, 0), &count)) {
    return false;
  }
  readHead.source = static_cast<RulesSource>(source);
  std::vector<RuleEntry> part(count);
  for (RuleEntry& rule : part) {
    uint32_t uids = 0;
    // The uid count is checked against what is left at this point, 4 bytes each: with 12 bytes
    // remaining, 3 uids pass and 4 do not.
    if (!codec::getUint32(&in, &rule.line) || !codec::getUint32(&in, &rule.flags) ||
        !codec::getString16(&in, &rule.pattern) || !getCount(&in, 4, &uids)) {
      return false;
    }
    // Each rule consumes its uids before the next count is read, so the uids allocated over all
    // rules cannot exceed what the payload holds.
    rule.uids.resize(uids);
    for (uint32_t& uid : rule.uids) {
      if (!codec::getUint32(&in, &uid)) {
        return false;
      }
    }
  }
  *head = std::move(readHead);
  // The head and the rules are handed over only after the last uid has been read. With several
  // parts, the head of the latest replaces the earlier one while the rules accumulate.
  rules->insert(rules->end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  return true;
}

Parcel encodeExplain(uint32_t uid, const String16& name) {
  Parcel payload;
  put32(&payload, uid);
  putString(&payload, name.view());
  return payload;
}

bool decodeExplain(Bytes payload, uint32_t* uid, String16* name) {
  if (payload.size() > kMaxRegistryRequestPayload) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  // Held apart from *uid so that a payload whose name does not read leaves both outputs alone.
  uint32_t readUid = 0;
  std::u16string units;
  if (!codec::getUint32(&in, &readUid) || !codec::getString16(&in, &units)) {
    return false;
  }
  *uid = readUid;
  *name = String16(std::move(units));
  return true;
}

Parcel encodeExplainReply(const ExplainVerdict& verdict) {
  Parcel payload;
  put32(&payload, static_cast<uint32_t>(verdict.verdict));
  put32(&payload, verdict.line);
  // The cut counts UTF-16 units and leaves a shorter path whole. The verdict and the line are
  // unaffected by it.
  putString(&payload, verdict.file.substr(0, kMaxPolicyPathBytes));
  return payload;
}

bool decodeExplainReply(Bytes payload, ExplainVerdict* verdict) {
  if (payload.size() > kMaxExplainReplyPayload) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  ExplainVerdict read;
  uint32_t kind = 0;
  // kRefused is the highest verdict, 2, so 3 is refused before the cast below. A new verdict after
  // it needs this bound raised.
  if (!codec::getUint32(&in, &kind) || kind > static_cast<uint32_t>(Verdict::kRefused) ||
      !codec::getUint32(&in, &read.line) || !codec::getString16(&in, &read.file)) {
    return false;
  }
  read.verdict = static_cast<Verdict>(kind);
  *verdict = std::move(read);
  return true;
}

Parcel encodeUsageReply(const UsageReport& report) {
  Parcel payload;
  // The three arrays go out with no count or label between them, so this order is all that tells
  // caps from holdings. decodeUsageReply lists the same three in the same order.
  for (const UsageCounts* counts : {&report.perAccountCap, &report.totalCap, &report.all}) {
    for (const uint32_t count : *counts) {
      put32(&payload, count);
    }
  }
  // The capped number is both the count written and the loop's bound, so the two always agree.
  // Rows past kMaxUsageRows are dropped from the end without a mark in the reply.
  const size_t rows = std::min(report.rows.size(), kMaxUsageRows);
  put32(&payload, static_cast<uint32_t>(rows));
  for (size_t i = 0; i < rows; ++i) {
    put32(&payload, report.rows[i].account);
    for (const uint32_t count : report.rows[i].held) {
      put32(&payload, count);
    }
  }
  return payload;
}

bool decodeUsageReply(Bytes payload, UsageReport* report) {
  if (payload.size() > kMaxUsageReplyPayload) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  UsageReport read;
  for (UsageCounts* counts : {&read.perAccountCap, &read.totalCap, &read.all}) {
    for (uint32_t& count : *counts) {
      if (!codec::getUint32(&in, &count)) {
        return false;
      }
    }
  }
  uint32_t rows = 0;
  // Rows have a fixed size, so the remaining bytes divided by it is the exact number that could
  // follow, and the resize below stays within that.
  if (!getCount(&in, kUsageRowSize, &rows)) {
    return false;
  }
  read.rows.resize(rows);
  for (UsageRow& row : read.rows) {
    if (!codec::getUint32(&in, &row.account)) {
      return false;
    }
    for (uint32_t& count : row.held) {
      if (!codec::getUint32(&in, &count)) {
        return false;
      }
    }
  }
  *report = std::move(read);
  return true;
}

Parcel encodeWatchEvent(const WatchEventPayload& event) {
  Parcel payload;
  put32(&payload, static_cast<uint32_t>(event.kind));
  put32(&payload, event.uid);
  put32(&payload, static_cast<uint32_t>(event.pid));
  put64(&payload, static_cast<uint64_t>(event.timeMs));
  // decodeWatchEvent refuses a name longer than kMaxNameUnits, so an overlong one is cut here to
  // keep the rest of the event readable. Cutting a view avoids copying the full string first.
  putString(&payload, std::u16string_view(event.name).substr(0, kMaxNameUnits));
  put32(&payload, event.ruleLine);
  putString(&payload, std::u16string_view(event.ruleFile).substr(0, kMaxPolicyPathBytes));
  put64(&payload, event.count);
  return payload;
}

bool decodeWatchEvent(Bytes payload, WatchEventPayload* event) {
  if (payload.size() > kMaxWatchEventPayload) {
    return false;
  }
  codec::Cursor in = cursorOver(payload);
  WatchEventPayload read;
  uint32_t kind = 0;
  uint32_t pid = 0;
  // The chain follows the wire order and stops at the first failure. The kind is limited to kLost,
  // 5, ahead of its cast, and the name's length is tested as soon as it is read, before the rule's
  // fields.
  if (!codec::getUint32(&in, &kind) || kind > static_cast<uint32_t>(WatchEventKind::kLost) ||
      !codec::getUint32(&in, &read.uid) || !codec::getUint32(&in, &pid) ||
      !getInt64(&in, &read.timeMs) || !codec::getString16(&in, &read.name) ||
      read.name.size() > kMaxNameUnits || !codec::getUint32(&in, &read.ruleLine) ||
      !codec::getString16(&in, &read.ruleFile) || !codec::getUint64(&in, &read.count)) {
    return false;
  }
  read.kind = static_cast<WatchEventKind>(kind);
  read.pid = static_cast<int32_t>(pid);
  *event = std::move(read);
  return true;
}

}  // namespace vantle::wire
