// The payloads' encoders and decoders (message_payloads.h).
#include "wire/message_payloads.h"

#include <cassert>
#include <iterator>
#include <utility>

namespace vantle::wire {
namespace {

codec::Cursor cursorOver(Bytes payload) { return codec::Cursor(payload.data(), payload.size()); }

}  // namespace

Parcel encodeName(const String16& name) {
  // Names are far below the string item's limit, the one way a string write fails.
  Parcel payload;
  [[maybe_unused]] const status_t written = payload.writeString16(name);
  assert(written == kOk);
  return payload;
}

bool decodeName(Bytes payload, String16* name) {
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
  std::vector<String16> part;
  part.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    std::u16string units;
    if (!codec::getString16(&in, &units)) {
      return false;
    }
    part.emplace_back(std::move(units));
  }
  names->insert(names->end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  return true;
}

FixedPayload<kLookupFoundPayloadSize> encodeLookupFound(const LookupFound& found) {
  FixedPayload<kLookupFoundPayloadSize> out;
  storeUint32(out.bytes.data(), found.channel);
  storeUint64(out.bytes.data() + 4, found.tag);
  return out;
}

bool decodeLookupFound(Bytes payload, LookupFound* found) {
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
  read.pid = static_cast<int32_t>(pid);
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
  return codec::getUint64(&in, tag);
}

status_t checkParcelPayload(size_t size) {
  if (size > kMaxInvokePayload) {
    return kTooBig;
  }
  return size % 4 == 0 ? kOk : kBadValue;
}

Header invokeHeader(uint32_t handle, uint32_t code, uint32_t flags, size_t size) {
  return header(Kind::kInvoke, handle, code, flags, static_cast<uint32_t>(size));
}

Header invokeReplyHeader(uint32_t handle, status_t status, size_t size) {
  return header(Kind::kInvokeReply, handle, statusCode(status), 0, static_cast<uint32_t>(size));
}

bool decodeInvokeReply(const Header& header, uint32_t handle, status_t* status) {
  if (!accepts(header, End::kChannel) || header.handle != handle) {
    return false;
  }
  *status = statusOf(header);
  return true;
}

}  // namespace vantle::wire
