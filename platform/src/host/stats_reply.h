// The replies of the runtime's own queries, the stats query and the holders query: one encode,
// used by the host, and one decode, used by registryctl. docs/wire-format.md has the items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/call_stats.h"
#include "vantle/parcel.h"
#include "vantle/status.h"
#include "wire/message_payloads.h"

namespace vantle::wire {

// One served channel in the holders reply.
struct HolderRow {
  uint32_t uid = 0;
  int32_t pid = 0;
  uint64_t sinceMillis = 0;  // when the host took the channel, in ms since the Unix epoch
  uint64_t calls = 0;
  uint64_t errors = 0;
  std::vector<std::u16string> objects;  // the names of the objects granted on it
};

struct HoldersReply {
  uint32_t channels = 0;  // the host's channels; rows may hold fewer when they would not fit
  std::vector<HolderRow> rows;
};

// Writes the stats of one object into reply, which is empty.
[[nodiscard]] status_t encodeStats(const ObjectStats& stats, Parcel* reply);
// False, with *out untouched, for bytes that are not a whole stats reply.
[[nodiscard]] bool decodeStats(Bytes payload, ObjectStats* out);

// Writes the rows, as many as fit in a reply, into reply, which is empty.
[[nodiscard]] status_t encodeHolders(const HoldersReply& holders, Parcel* reply);
[[nodiscard]] bool decodeHolders(Bytes payload, HoldersReply* out);

}  // namespace vantle::wire
