// The monitor tap's queue and batches: a batch reads back record for record, the bytes follow
// docs/wire-format.md, the queue stops at its bounds and counts what it drops, a batch never
// passes a reply's size, and every truncation, a bad mark, unpadded bytes and trailing bytes
// are refused with the output untouched.
#include "host/call_tap.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantle {
namespace {

CallRecord sampleRecord(bool bytes) {
  CallRecord record;
  record.endNanos = (uint64_t{1} << 40) + 7;
  record.handlerNanos = 123456;
  record.name = u"demo.echo";
  record.uid = 65534;
  record.pid = 4242;
  record.code = 0x5F4E5446;
  record.flags = 1;
  record.status = -22;
  record.closed = true;
  record.requestSize = 5;
  record.replySize = 70000;
  record.hasBytes = bytes;
  if (bytes) {
    record.request = {1, 2, 3, 4, 5};
    record.reply = {9};
  }
  return record;
}

std::vector<uint8_t> batchBytes(CallTap* tap) {
  Parcel reply;
  EXPECT_EQ(tap->take(&reply), kOk);
  return std::vector<uint8_t>(reply.data(), reply.data() + reply.dataSize());
}

void expectSame(const CallRecord& a, const CallRecord& b) {
  EXPECT_EQ(a.endNanos, b.endNanos);
  EXPECT_EQ(a.handlerNanos, b.handlerNanos);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.closed, b.closed);
  EXPECT_EQ(a.requestSize, b.requestSize);
  EXPECT_EQ(a.replySize, b.replySize);
  EXPECT_EQ(a.hasBytes, b.hasBytes);
  EXPECT_EQ(a.request, b.request);
  EXPECT_EQ(a.reply, b.reply);
}

TEST(CallTapTest, ABatchReadsBackWholeInTheDocumentedLayout) {
  CallTap tap(3, u"demo.echo", true);
  EXPECT_TRUE(tap.empty());
  tap.push(sampleRecord(true));
  tap.push(sampleRecord(false));
  const std::vector<uint8_t> bytes = batchBytes(&tap);
  EXPECT_TRUE(tap.empty());
  EXPECT_EQ(tap.queuedBytes(), 0u);
  // dropped (8), count (4), then the first record: end, handler time, the name's item.
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 20),
            (std::vector<uint8_t>{7, 0, 0, 0, 0, 1, 0, 0}));
  // The sizes of the two records: the fixed 56 bytes and the name; the bytes' items after.
  const size_t name = 4 + 20;
  EXPECT_EQ(bytes.size(), 12 + (56 + name + 4 + 8 + 4 + 4) + (56 + name));
  wire::TapBatch batch;
  ASSERT_TRUE(wire::decodeTapBatch(bytes, &batch));
  EXPECT_EQ(batch.dropped, 0u);
  ASSERT_EQ(batch.records.size(), 2u);
  expectSame(batch.records[0], sampleRecord(true));
  expectSame(batch.records[1], sampleRecord(false));
}

TEST(CallTapTest, TheQueueStopsAtItsBoundsAndCountsTheDrops) {
  CallTap tap(3, u"demo.echo", false);
  for (size_t i = 0; i < kTapQueueRecords + 10; ++i) {
    tap.push(sampleRecord(false));
  }
  wire::TapBatch batch;
  ASSERT_TRUE(wire::decodeTapBatch(batchBytes(&tap), &batch));
  EXPECT_EQ(batch.records.size(), kTapQueueRecords);
  EXPECT_EQ(batch.dropped, 10u);
  // The drops are told once.
  tap.push(sampleRecord(false));
  ASSERT_TRUE(wire::decodeTapBatch(batchBytes(&tap), &batch));
  EXPECT_EQ(batch.dropped, 0u);
  EXPECT_EQ(batch.records.size(), 1u);

  // By bytes: records with the most bytes a tap copies fill 4 MiB long before 4096 records,
  // and a batch takes what fits in one reply, the rest waiting for the next.
  CallTap heavy(3, u"demo.echo", true);
  CallRecord big = sampleRecord(true);
  big.request.assign(kTapBytesLimit, 0xAB);
  big.reply.assign(kTapBytesLimit, 0xCD);
  for (int i = 0; i < 100; ++i) {
    heavy.push(big);
  }
  EXPECT_LE(heavy.queuedBytes(), kTapQueueBytes);
  size_t taken = 0;
  uint64_t dropped = 0;
  while (!heavy.empty()) {
    Parcel reply;
    ASSERT_EQ(heavy.take(&reply), kOk);
    EXPECT_LE(reply.dataSize(), kMaxParcelSize);
    ASSERT_TRUE(wire::decodeTapBatch(wire::Bytes(reply.data(), reply.dataSize()), &batch));
    ASSERT_FALSE(batch.records.empty());
    expectSame(batch.records.front(), big);
    taken += batch.records.size();
    dropped += batch.dropped;
  }
  EXPECT_EQ(taken + dropped, 100u);
  EXPECT_EQ(taken, kTapQueueBytes / encodedSize(big));
}

TEST(CallTapTest, MalformedBatchesAreRefusedWithTheOutputUntouched) {
  CallTap tap(3, u"demo.echo", true);
  tap.push(sampleRecord(true));
  const std::vector<uint8_t> whole = batchBytes(&tap);
  std::vector<std::vector<uint8_t>> bad;
  for (size_t size = 0; size < whole.size(); size += 4) {
    bad.emplace_back(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size));
  }
  std::vector<uint8_t> trailing = whole;
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  bad.push_back(trailing);
  // The marks (after the fixed items and the name) with an unknown bit.
  const size_t marks = 12 + 16 + 24 + 20;
  ASSERT_GE(whole.size(), marks + 4 + 16 + 4 + 8);
  std::vector<uint8_t> badMark = whole;
  badMark.at(marks) |= 4;
  bad.push_back(badMark);
  // The request's padding, which must be zeros: its 5 bytes, then 3 of padding.
  std::vector<uint8_t> badPadding = whole;
  badPadding.at(marks + 4 + 16 + 4 + 5) = 1;
  bad.push_back(badPadding);
  // A record count past what the bytes can hold.
  std::vector<uint8_t> manyRecords = whole;
  manyRecords.at(11) = 0x7F;
  bad.push_back(manyRecords);
  for (const std::vector<uint8_t>& bytes : bad) {
    wire::TapBatch batch;
    batch.dropped = 99;
    EXPECT_FALSE(wire::decodeTapBatch(bytes, &batch)) << bytes.size();
    EXPECT_EQ(batch.dropped, 99u);
    EXPECT_TRUE(batch.records.empty());
  }
}

}  // namespace
}  // namespace vantle
