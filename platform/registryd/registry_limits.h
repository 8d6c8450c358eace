// The registry's caps on what its peers can make it hold. Unprivileged users (every uid other than
// 0 and the registry's own) are capped per uid so that none of them can exhaust the daemon, and
// together by totals sized for at least 1,000 clients and 10,000 names at once. The privileged
// uids are held by none of these: they have a reserve of their own beyond the totals, which no
// other user's connections or names can fill.
#pragma once

#include <cstddef>

#include "wire/wire.h"

namespace vantle::registry {

// Names held by one unprivileged uid, by all of them together, and by the privileged uids.
inline constexpr size_t kMaxNamesPerUid = 1000;
inline constexpr size_t kMaxNames = size_t{16} * 1024;
inline constexpr size_t kReservedNames = kMaxNames;

// Open connections of one unprivileged uid, of all of them together, and of the privileged uids.
inline constexpr size_t kMaxConnectionsPerUid = 256;
inline constexpr size_t kMaxConnections = size_t{4} * 1024;
inline constexpr size_t kReservedConnections = kMaxConnections;

// Descriptors passed (or queued to pass) to unprivileged peers that they may not have read yet:
// those of one client connection, of one uid, and of all of them together. The kernel counts
// every descriptor in flight against the registry's own open-file limit and passes none past
// it, so unread ones must not be able to use it up; a lookup that would pass more fails with
// kTryAgain for the peer that does not read, and only for it.
inline constexpr size_t kMaxUnreadFdsPerConnection = 16;
inline constexpr size_t kMaxUnreadFdsPerUid = 256;
inline constexpr size_t kMaxUnreadFds = size_t{4} * 1024;

// Buffer bytes held for requests not yet whole: of one unprivileged uid, of all of them together,
// and of the privileged uids. A peer whose buffer would take its uid or its total past them is
// closed. A uid's share holds 16 requests of the largest size at once, where a client of the
// library has one small request out at a time, which arrives whole and is never counted; the
// total, like the connections', takes 16 uids to fill.
inline constexpr size_t kMaxPartialBytesPerUid = size_t{1} * 1024 * 1024;
inline constexpr size_t kMaxPartialBytes = size_t{16} * 1024 * 1024;
inline constexpr size_t kReservedPartialBytes = kMaxPartialBytes;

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
// A watcher's events wait in its queue up to this many bytes (well under kMaxOutBytes, so that a
// watcher that does not read is never dropped for it); past it they are counted and told as one.
inline constexpr size_t kMaxWatchQueuedBytes = size_t{64} * 1024;

// New clients waiting, unread (queued here or in the host's socket), for one host. Past it a
// lookup of its names fails with kTryAgain instead: a host that is busy, or out of descriptors,
// keeps its names and its connection.
inline constexpr size_t kMaxHostFds = kMaxOutFds;
// Of those, the new clients of one unprivileged caller uid.
inline constexpr size_t kMaxHostFdsPerCaller = 64;

}  // namespace vantle::registry
