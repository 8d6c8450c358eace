// The stats and holders replies, item by item as docs/wire-format.md lays them out. A count of
// 64 bits goes as two int32 items, the low half first, which reads back as one little-endian
// uint64.
#include "host/stats_reply.h"

#include <array>
#include <utility>

#include "vantle/string16.h"
#include "wire/byte_codec.h"

namespace vantle::wire {
namespace {

using codec::Cursor;
using codec::getString16;
using codec::getUint32;
using codec::getUint64;
using codec::kInt32ItemSize;
using codec::stringItemSize;

// The fixed part of a holders row: uid, pid, since, calls, errors, object count.
constexpr size_t kHolderRowFixedSize = 4 + 4 + 8 + 8 + 8 + 4;
// The reply's own head: the channel count and the row count.
constexpr size_t kHoldersHeadSize = 4 + 4;

status_t writeUint32(Parcel* out, uint32_t value) {
  return out->writeInt32(static_cast<int32_t>(value));
}

status_t writeUint64(Parcel* out, uint64_t value) {
  const status_t low = writeUint32(out, static_cast<uint32_t>(value));
  return low != kOk ? low : writeUint32(out, static_cast<uint32_t>(value >> 32));
}

// Reads a count of entries each at least entrySize bytes long, refusing one the rest cannot hold.
bool getCount(Cursor* in, size_t entrySize, uint32_t* count) {
  Cursor probe = *in;
  if (!getUint32(&probe, count) || *count > probe.remaining() / entrySize) {
    return false;
  }
  *in = probe;
  return true;
}

size_t rowSize(const HolderRow& row) {
  size_t size = kHolderRowFixedSize;
  for (const std::u16string& name : row.objects) {
    size += stringItemSize(name.size());
  }
  return size;
}

}  // namespace

status_t encodeStats(const ObjectStats& stats, Parcel* reply) {
  status_t status = kOk;
  const auto put32 = [&](uint32_t value) {
    status = status != kOk ? status : writeUint32(reply, value);
  };
  const auto put64 = [&](uint64_t value) {
    status = status != kOk ? status : writeUint64(reply, value);
  };
  put64(stats.calls);
  put64(stats.closedBeforeReply);
  put64(stats.bytesReceived);
  put64(stats.bytesSent);
  put32(static_cast<uint32_t>(stats.replies.size()));
  for (const auto& [replyStatus, count] : stats.replies) {
    put32(static_cast<uint32_t>(replyStatus));
    put64(count);
  }
  put32(LatencyHistogram::kBucketCount);
  for (const uint64_t count : stats.handlerTime.counts()) {
    put64(count);
  }
  put64(static_cast<uint64_t>(stats.handlerTime.max().count()));
  put32(static_cast<uint32_t>(stats.callers.size()));
  for (const auto& [uid, counts] : stats.callers) {
    put32(uid);
    put64(counts.calls);
    put64(counts.errors);
  }
  return status;
}

bool decodeStats(Bytes payload, ObjectStats* out) {
  Cursor in(payload.data(), payload.size());
  ObjectStats stats;
  uint32_t count = 0;
  if (!getUint64(&in, &stats.calls) || !getUint64(&in, &stats.closedBeforeReply) ||
      !getUint64(&in, &stats.bytesReceived) || !getUint64(&in, &stats.bytesSent) ||
      !getCount(&in, 4 + 8, &count)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t replyStatus = 0;
    uint64_t replies = 0;
    if (!getUint32(&in, &replyStatus) || !getUint64(&in, &replies)) {
      return false;
    }
    stats.replies[static_cast<status_t>(replyStatus)] = replies;
  }
  std::array<uint64_t, LatencyHistogram::kBucketCount> buckets{};
  uint64_t max = 0;
  if (!getUint32(&in, &count) || count != buckets.size()) {
    return false;
  }
  for (uint64_t& bucket : buckets) {
    if (!getUint64(&in, &bucket)) {
      return false;
    }
  }
  if (!getUint64(&in, &max) || max > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  stats.handlerTime.set(buckets, LatencyHistogram::Micros(static_cast<int64_t>(max)));
  if (!getCount(&in, 4 + 8 + 8, &count)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t uid = 0;
    CallerCounts counts;
    if (!getUint32(&in, &uid) || !getUint64(&in, &counts.calls) ||
        !getUint64(&in, &counts.errors)) {
      return false;
    }
    stats.callers[uid] = counts;
  }
  if (in.remaining() != 0) {
    return false;
  }
  *out = std::move(stats);
  return true;
}

status_t encodeHolders(const HoldersReply& holders, Parcel* reply) {
  // The rows that fit, in the order given; the channel count still says how many there are.
  size_t size = kHoldersHeadSize;
  size_t fitting = 0;
  while (fitting < holders.rows.size() && rowSize(holders.rows[fitting]) <= kMaxParcelSize - size) {
    size += rowSize(holders.rows[fitting]);
    ++fitting;
  }
  status_t status = writeUint32(reply, holders.channels);
  const auto put32 = [&](uint32_t value) {
    status = status != kOk ? status : writeUint32(reply, value);
  };
  const auto put64 = [&](uint64_t value) {
    status = status != kOk ? status : writeUint64(reply, value);
  };
  put32(static_cast<uint32_t>(fitting));
  for (size_t i = 0; i < fitting; ++i) {
    const HolderRow& row = holders.rows[i];
    put32(row.uid);
    put32(static_cast<uint32_t>(row.pid));
    put64(row.sinceMillis);
    put64(row.calls);
    put64(row.errors);
    put32(static_cast<uint32_t>(row.objects.size()));
    for (const std::u16string& name : row.objects) {
      status = status != kOk ? status : reply->writeString16(String16(name));
    }
  }
  return status;
}

bool decodeHolders(Bytes payload, HoldersReply* out) {
  Cursor in(payload.data(), payload.size());
  HoldersReply holders;
  uint32_t rows = 0;
  if (!getUint32(&in, &holders.channels) || !getCount(&in, kHolderRowFixedSize, &rows) ||
      rows > holders.channels) {
    return false;
  }
  for (uint32_t i = 0; i < rows; ++i) {
    HolderRow row;
    uint32_t pid = 0;
    uint32_t names = 0;
    if (!getUint32(&in, &row.uid) || !getUint32(&in, &pid) || !getUint64(&in, &row.sinceMillis) ||
        !getUint64(&in, &row.calls) || !getUint64(&in, &row.errors) ||
        !getCount(&in, kInt32ItemSize, &names)) {
      return false;
    }
    row.pid = static_cast<int32_t>(pid);
    for (uint32_t n = 0; n < names; ++n) {
      std::u16string name;
      if (!getString16(&in, &name)) {
        return false;
      }
      row.objects.push_back(std::move(name));
    }
    holders.rows.push_back(std::move(row));
  }
  if (in.remaining() != 0) {
    return false;
  }
  *out = std::move(holders);
  return true;
}

}  // namespace vantle::wire
