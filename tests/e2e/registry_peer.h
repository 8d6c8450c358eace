// The registry's requests as the end-to-end tests of registryd make them, on the raw peer
// (raw_peer.h): each writes its message byte for byte (docs/wire-format.md) and reads the
// answer as any peer sees it. Every wait is bounded by the peer's timeouts.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "wire/wire.h"

namespace vantle::registry_e2e {

using test::HeaderFields;
using test::Message;
using test::messageBytes;
using test::nameItem;
using test::RawPeer;

inline int32_t add(RawPeer& host, std::u16string_view name, uint32_t handle) {
  if (!host.send(wire::Kind::kAdd, handle, nameItem(name))) {
    return INT32_MIN;
  }
  std::optional<Message> reply = host.receive();
  if (!reply) {
    return INT32_MIN;
  }
  EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kStatusReply));
  EXPECT_EQ(reply->header.handle, handle);
  return reply->code();
}

inline int32_t remove(RawPeer& host, std::u16string_view name) {
  if (!host.send(wire::Kind::kRemove, 0, nameItem(name))) {
    return INT32_MIN;
  }
  std::optional<Message> reply = host.receive();
  if (!reply) {
    return INT32_MIN;
  }
  EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kStatusReply));
  return reply->code();
}

// flags: wire::kLookupNewChannel asks for a new connection even when the client holds one to
// the host, so that the host gets a new-client for every such lookup.
inline std::optional<Message> lookup(RawPeer& client, std::u16string_view name,
                                     uint32_t flags = 0) {
  if (!client.send(wire::Kind::kLookup, 0, nameItem(name), HeaderFields().withFlags(flags))) {
    return std::nullopt;
  }
  std::optional<Message> reply = client.receive();
  if (reply) {
    EXPECT_EQ(reply->header.kind, static_cast<uint32_t>(wire::Kind::kLookupReply));
  }
  return reply;
}

// The names of one list-part, checking its shape on the way.
inline std::vector<std::u16string> partNames(const Message& part) {
  EXPECT_EQ(part.header.kind, static_cast<uint32_t>(wire::Kind::kListPart));
  EXPECT_LE(part.payload.size(), wire::kMaxListPartPayload);
  EXPECT_TRUE(part.fds.empty());
  Parcel parcel;
  parcel.setData(part.payload.data(), part.payload.size());
  int32_t count = -1;
  EXPECT_EQ(parcel.readInt32(&count), kOk);
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    EXPECT_EQ(parcel.readString16(&name), kOk);
    names.emplace_back(name.view());
  }
  EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
  return names;
}

// Reads the parts of one listing already asked for; *parts counts them.
inline std::vector<std::u16string> readListing(RawPeer& client, size_t* parts = nullptr) {
  std::vector<std::u16string> names;
  size_t count = 0;
  for (;;) {
    std::optional<Message> part = client.receive();
    if (!part) {
      ADD_FAILURE() << "listing cut off after " << names.size() << " names";
      break;
    }
    ++count;
    for (std::u16string& name : partNames(*part)) {
      names.push_back(std::move(name));
    }
    if ((part->header.flags & wire::kListPartMore) == 0) {
      break;
    }
  }
  if (parts != nullptr) {
    *parts = count;
  }
  return names;
}

inline std::vector<std::u16string> list(RawPeer& client) {
  if (!client.send(wire::Kind::kList, 0)) {
    return {};
  }
  return readListing(client);
}

inline std::u16string numbered(std::u16string prefix, size_t i) {
  for (char c : std::to_string(i)) {
    prefix.push_back(static_cast<char16_t>(c));
  }
  return prefix;
}

}  // namespace vantle::registry_e2e
