// The monitor tap's queue and its batches, item by item as docs/wire-format.md lays them out.
// Counts of 64 bits go as two int32 items, the low half first, as in the stats reply.
#include "host/call_tap.h"

#include <utility>

#include "vantle/string16.h"
#include "wire/byte_codec.h"

namespace vantle {
namespace {

using codec::align4;
using codec::Cursor;
using codec::getString16;
using codec::getUint32;
using codec::getUint64;
using codec::stringItemSize;

// The fixed part of a record: end, handler time, uid, pid, code, flags, status, marks, the two
// sizes.
constexpr size_t kRecordFixedSize = 8 + 8 + 4 + 4 + 4 + 4 + 4 + 4 + 8 + 8;
// The batch's own head: the dropped count and the record count.
constexpr size_t kBatchHeadSize = 8 + 4;
// The marks of a record.
constexpr uint32_t kMarkClosed = 1;
constexpr uint32_t kMarkBytes = 2;

size_t bytesItemSize(size_t size) { return 4 + align4(size); }

struct Writer {
  Parcel* out;
  status_t status = kOk;

  void put32(uint32_t value) {
    status = status != kOk ? status : out->writeInt32(static_cast<int32_t>(value));
  }
  void put64(uint64_t value) {
    put32(static_cast<uint32_t>(value));
    put32(static_cast<uint32_t>(value >> 32));
  }
  // A length, then the bytes in int32 items, the last one padded with zeros.
  void putBytes(const std::vector<uint8_t>& bytes) {
    put32(static_cast<uint32_t>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); i += 4) {
      uint8_t item[4] = {0, 0, 0, 0};
      for (size_t j = 0; j < 4 && i + j < bytes.size(); ++j) {
        item[j] = bytes[i + j];
      }
      put32(codec::loadUint32(item));
    }
  }
};

bool getBytes(Cursor* in, std::vector<uint8_t>* bytes) {
  uint32_t size = 0;
  Cursor probe = *in;
  if (!getUint32(&probe, &size) || size > kTapBytesLimit || align4(size) > probe.remaining()) {
    return false;
  }
  bytes->assign(probe.data(), probe.data() + size);
  for (size_t i = size; i < align4(size); ++i) {
    if (probe.data()[i] != 0) {
      return false;
    }
  }
  probe.skip(align4(size));
  *in = probe;
  return true;
}

bool getRecord(Cursor* in, CallRecord* record) {
  uint32_t pid = 0;
  uint32_t status = 0;
  uint32_t marks = 0;
  if (!getUint64(in, &record->endNanos) || !getUint64(in, &record->handlerNanos) ||
      !getString16(in, &record->name) || !getUint32(in, &record->uid) || !getUint32(in, &pid) ||
      !getUint32(in, &record->code) || !getUint32(in, &record->flags) || !getUint32(in, &status) ||
      !getUint32(in, &marks) || !getUint64(in, &record->requestSize) ||
      !getUint64(in, &record->replySize) || (marks & ~(kMarkClosed | kMarkBytes)) != 0) {
    return false;
  }
  record->pid = static_cast<int32_t>(pid);
  record->status = static_cast<int32_t>(status);
  record->closed = (marks & kMarkClosed) != 0;
  record->hasBytes = (marks & kMarkBytes) != 0;
  return !record->hasBytes || (getBytes(in, &record->request) && getBytes(in, &record->reply));
}

}  // namespace

size_t encodedSize(const CallRecord& record) {
  size_t size = kRecordFixedSize + stringItemSize(record.name.size());
  if (record.hasBytes) {
    size += bytesItemSize(record.request.size()) + bytesItemSize(record.reply.size());
  }
  return size;
}

size_t CallTap::sizeOf(const CallRecord& record) const {
  return encodedSize(record) - stringItemSize(record.name.size()) + stringItemSize(name_.size());
}

void CallTap::push(CallRecord record) {
  if (empty()) {
    since_ = std::chrono::steady_clock::now();
  }
  const size_t size = sizeOf(record);
  if (records_.size() >= kTapQueueRecords || queuedBytes_ + size > kTapQueueBytes) {
    ++dropped_;
    return;
  }
  queuedBytes_ += size;
  records_.push_back(std::move(record));
}

status_t CallTap::take(Parcel* reply) {
  // A record is at most 2 × kTapBytesLimit and a name's bytes, so one always fits in a reply.
  size_t count = 0;
  size_t size = kBatchHeadSize;
  while (count < records_.size() && size + sizeOf(records_[count]) <= kMaxParcelSize) {
    size += sizeOf(records_[count]);
    ++count;
  }
  const String16 name(name_);
  Writer writer{reply};
  writer.put64(dropped_);
  writer.put32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const CallRecord& record = records_.front();
    writer.put64(record.endNanos);
    writer.put64(record.handlerNanos);
    writer.status = writer.status != kOk ? writer.status : reply->writeString16(name);
    writer.put32(record.uid);
    writer.put32(static_cast<uint32_t>(record.pid));
    writer.put32(record.code);
    writer.put32(record.flags);
    writer.put32(static_cast<uint32_t>(record.status));
    writer.put32((record.closed ? kMarkClosed : 0) | (record.hasBytes ? kMarkBytes : 0));
    writer.put64(record.requestSize);
    writer.put64(record.replySize);
    if (record.hasBytes) {
      writer.putBytes(record.request);
      writer.putBytes(record.reply);
    }
    queuedBytes_ -= sizeOf(record);
    records_.pop_front();
  }
  dropped_ = 0;
  // What is left waits for the next batch as if it had just come.
  since_ = std::chrono::steady_clock::now();
  return writer.status;
}

namespace wire {

bool decodeTapBatch(Bytes payload, TapBatch* out) {
  Cursor in(payload.data(), payload.size());
  TapBatch batch;
  uint32_t count = 0;
  if (!getUint64(&in, &batch.dropped) || !getUint32(&in, &count) ||
      count > in.remaining() / kRecordFixedSize) {
    return false;
  }
  batch.records.resize(count);
  for (CallRecord& record : batch.records) {
    if (!getRecord(&in, &record)) {
      return false;
    }
  }
  if (in.remaining() != 0) {
    return false;
  }
  *out = std::move(batch);
  return true;
}

}  // namespace wire
}  // namespace vantle
