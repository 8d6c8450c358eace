// The monitor tap: a channel whose caller asked with kMonitorQueryCode gets a copy of the record
// of each call to the object it asked on, as the host answers it. The records wait in a bounded
// queue of the channel's own; the host never waits for a monitor, and the records a full queue
// has no room for are counted and dropped. The records go back as the replies of the monitor's
// later queries, each holding those queued (docs/wire-format.md has the items); one encode, used
// by the host, and one decode, used by registryctl.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "vantle/parcel.h"
#include "vantle/status.h"
#include "wire/message_payloads.h"

namespace vantle {

// The monitor query's request flag that asks for the bytes of each request and reply.
inline constexpr uint32_t kTapWantsBytes = 1;
// Of each request and reply, a tap copies at most this many bytes; the sizes stay whole.
inline constexpr size_t kTapBytesLimit = 64 * 1024;
// What one tap's queue holds at most: records, and bytes of records (as encoded).
inline constexpr size_t kTapQueueRecords = 4096;
inline constexpr size_t kTapQueueBytes = 4 * 1024 * 1024;
// How long the host holds a monitor query that finds the queue empty before it answers it
// empty: the monitor's deadline then shows a host that stopped.
inline constexpr std::chrono::milliseconds kTapHoldTime{1000};
// A held query is answered once its records have waited this long, or sooner when this many
// have come: a busy host sends a monitor a batch per many calls, not a reply per call.
inline constexpr std::chrono::milliseconds kTapBatchWait{10};
inline constexpr size_t kTapBatchRecords = 256;

struct CallRecord {
  uint64_t endNanos = 0;      // when the reply was queued, ns since the Unix epoch
  uint64_t handlerNanos = 0;  // the handler's time
  std::u16string name;        // the object's
  uint32_t uid = 0;
  int32_t pid = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  int32_t status = 0;
  bool closed = false;  // the caller had closed its channel: no reply went
  uint64_t requestSize = 0;
  uint64_t replySize = 0;
  bool hasBytes = false;         // the copies below were asked for
  std::vector<uint8_t> request;  // at most kTapBytesLimit of each
  std::vector<uint8_t> reply;
};

// The bytes a record takes in a batch.
size_t encodedSize(const CallRecord& record);

class CallTap {
 public:
  // The tap of the object of handle, named name: every record it queues is that object's, so
  // the name is kept once, here, and not with each call.
  CallTap(uint32_t handle, std::u16string name, bool wantsBytes)
      : handle_(handle), name_(std::move(name)), wantsBytes_(wantsBytes) {}

  uint32_t handle() const { return handle_; }
  bool wantsBytes() const { return wantsBytes_; }
  // Queues the record (its name is the tap's), or counts it dropped when the queue is full.
  void push(CallRecord record);
  bool empty() const { return records_.empty() && dropped_ == 0; }
  // Whether a held query is to be answered now: records have waited kTapBatchWait or
  // kTapBatchRecords have come.
  bool due(std::chrono::steady_clock::time_point now) const {
    return !empty() && (records_.size() >= kTapBatchRecords || now - since_ >= kTapBatchWait);
  }
  // When the first record of the next batch came (meaningful when not empty).
  std::chrono::steady_clock::time_point since() const { return since_; }
  // Writes the dropped count and the oldest records that fit in one reply into reply, which is
  // empty, and forgets them.
  [[nodiscard]] status_t take(Parcel* reply);
  size_t queuedBytes() const { return queuedBytes_; }

 private:
  size_t sizeOf(const CallRecord& record) const;

  uint32_t handle_;
  std::u16string name_;
  bool wantsBytes_;
  std::deque<CallRecord> records_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point since_;
};

namespace wire {

struct TapBatch {
  uint64_t dropped = 0;  // records dropped since the last batch
  std::vector<CallRecord> records;
};

[[nodiscard]] bool decodeTapBatch(Bytes payload, TapBatch* out);

}  // namespace wire
}  // namespace vantle
