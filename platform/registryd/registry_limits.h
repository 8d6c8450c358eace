// The registry's caps on what its peers can make it hold. Unprivileged users are capped per uid
// so that none of them can exhaust the daemon; uid 0 is capped only by the totals, which are
// sized for at least 1,000 clients and 10,000 names at once.
#pragma once

#include <cstddef>

#include "wire.h"

namespace vantle::registry {

// Names held by one uid other than 0, and by everyone together.
inline constexpr size_t kMaxNamesPerUid = 1000;
inline constexpr size_t kMaxNames = size_t{16} * 1024;

// Open connections of one uid other than 0, and of everyone together.
inline constexpr size_t kMaxConnectionsPerUid = 256;
inline constexpr size_t kMaxConnections = size_t{4} * 1024;

// One read takes at most one whole request: a header and the largest registry payload.
inline constexpr size_t kReadChunk = wire::kHeaderSize + wire::kMaxRegistryRequestPayload;

// A connection's requests wait while this much is queued to it (one list part and its header),
// or this many descriptors: it gets no more answers until it has read the ones it has.
inline constexpr size_t kOutHighWater = wire::kHeaderSize + wire::kMaxListPartPayload;
inline constexpr size_t kOutFdHighWater = 16;

// A connection with more than this queued is not reading and is dropped. Only messages that
// other connections cause (new-client messages to a host) can push a queue past the high water,
// and those stop at kMaxHostFds.
inline constexpr size_t kMaxOutBytes = size_t{1024} * 1024;
inline constexpr size_t kMaxOutFds = 256;

// New clients waiting, unread, for one host. Past it a lookup of its names fails with -EAGAIN
// instead: a host that is busy, or out of descriptors, keeps its names and its connection.
inline constexpr size_t kMaxHostFds = kMaxOutFds;

}  // namespace vantle::registry
