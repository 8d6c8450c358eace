// The stats and holders replies: what the host encodes reads back whole, the bytes follow the
// layout of docs/wire-format.md, and every truncation, a count past the data and trailing bytes
// are refused with the output untouched.
#include "host/stats_reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vantle::wire {
namespace {

// Three calls from two callers, 1000 and 0, so that a round trip covers a reply with kOk, one with
// kTimedOut and a call closed before its reply. The received bytes add up to 8 + 4 + 16 = 28.
ObjectStats sampleStats() {
  ObjectStats stats;
  stats.record(1000, kOk, false, 8, 12, std::chrono::microseconds(5));
  stats.record(1000, kTimedOut, false, 4, 0, std::chrono::microseconds(300000));
  stats.record(0, kOk, true, 16, 0, std::chrono::microseconds(70));
  // Overwrites the 12 bytes recorded above. The low 32 bits of this value are zero, so a codec
  // that kept only one word would read back 0.
  stats.bytesSent = uint64_t{5} << 40;  // a count past 32 bits
  return stats;
}

// Three channels but two rows: a reply may list fewer holders than it counts. The second row has
// no objects, which covers an empty name list.
HoldersReply sampleHolders() {
  HoldersReply holders;
  holders.channels = 3;
  holders.rows.push_back({0, 42, 1767225600123, 7, 1, {u"demo.echo", u"demo.other"}});
  holders.rows.push_back({65534, 99, 1767225600999, 0, 0, {}});
  return holders;
}

// Copies the bytes out, so tests can cut, extend or overwrite them without touching the parcel.
std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

TEST(StatsReplyTest, StatsReadBackWhole) {
  const ObjectStats stats = sampleStats();
  Parcel reply;
  ASSERT_EQ(encodeStats(stats, &reply), kOk);
  // calls, closed, in, out; 2 statuses; 27 buckets; max; 2 callers.
  EXPECT_EQ(reply.dataSize(), 4 * 8 + 4 + 2 * 12 + 4 + 27 * 8 + 8 + 4 + 2 * 20u);
  const std::vector<uint8_t> bytes = bytesOf(reply);
  // Offset 24 is the last of the four 8-byte counters, the bytes sent. The status count follows at
  // 32 and the first status at 36, where kTimedOut comes ahead of kOk.
  EXPECT_EQ(codec::loadUint64(bytes.data() + 24), uint64_t{5} << 40);
  EXPECT_EQ(codec::loadUint32(bytes.data() + 32), 2u);
  EXPECT_EQ(static_cast<int32_t>(codec::loadUint32(bytes.data() + 36)), kTimedOut);
  ObjectStats read;
  ASSERT_TRUE(decodeStats(bytes, &read));
  EXPECT_EQ(read.calls, 3u);
  EXPECT_EQ(read.closedBeforeReply, 1u);
  EXPECT_EQ(read.bytesReceived, 28u);
  EXPECT_EQ(read.bytesSent, uint64_t{5} << 40);
  EXPECT_EQ(read.replies, stats.replies);
  EXPECT_EQ(read.handlerTime.counts(), stats.handlerTime.counts());
  EXPECT_EQ(read.handlerTime.max(), std::chrono::microseconds(300000));
  ASSERT_EQ(read.callers.size(), 2u);
  EXPECT_EQ(read.callers[1000].calls, 2u);
  EXPECT_EQ(read.callers[1000].errors, 1u);
  // Caller 0's one call has status kOk but was closed before its reply, and that counts as an
  // error too.
  EXPECT_EQ(read.callers[0].errors, 1u);
}

TEST(StatsReplyTest, HoldersReadBackWhole) {
  Parcel reply;
  ASSERT_EQ(encodeHolders(sampleHolders(), &reply), kOk);
  HoldersReply read;
  ASSERT_TRUE(decodeHolders(bytesOf(reply), &read));
  EXPECT_EQ(read.channels, 3u);
  ASSERT_EQ(read.rows.size(), 2u);
  EXPECT_EQ(read.rows[0].uid, 0u);
  EXPECT_EQ(read.rows[0].pid, 42);
  EXPECT_EQ(read.rows[0].sinceMillis, 1767225600123u);
  EXPECT_EQ(read.rows[0].calls, 7u);
  EXPECT_EQ(read.rows[0].errors, 1u);
  EXPECT_EQ(read.rows[0].objects, (std::vector<std::u16string>{u"demo.echo", u"demo.other"}));
  EXPECT_EQ(read.rows[1].uid, 65534u);
  EXPECT_TRUE(read.rows[1].objects.empty());
}

// Rows past what one reply may carry are left out; the channel count still tells of them.
TEST(StatsReplyTest, HoldersThatWouldNotFitAreLeftOut) {
  HoldersReply holders;
  const std::u16string longName(255, u'n');
  for (int i = 0; i < 5000; ++i) {
    // The pid is the row's index, which later shows which rows were kept.
    holders.rows.push_back({1, i, 0, 0, 0, {longName, longName}});
  }
  holders.channels = static_cast<uint32_t>(holders.rows.size());
  Parcel reply;
  // Leaving rows out is no failure: the encoder still gives kOk.
  ASSERT_EQ(encodeHolders(holders, &reply), kOk);
  EXPECT_LE(reply.dataSize(), kMaxParcelSize);
  HoldersReply read;
  ASSERT_TRUE(decodeHolders(bytesOf(reply), &read));
  EXPECT_EQ(read.channels, 5000u);
  // A row takes 36 fixed bytes plus its two names. The 8 bytes subtracted below are the channel
  // and row counts in front, and the division rounds down because a row is never split.
  const size_t rowSize = 36 + 2 * codec::stringItemSize(255);
  EXPECT_EQ(read.rows.size(), (kMaxParcelSize - 8) / rowSize);
  // The last pid is the row count less one, so the rows kept are the first ones.
  EXPECT_EQ(read.rows.back().pid, static_cast<int32_t>(read.rows.size()) - 1);
}

TEST(StatsReplyTest, EveryTruncationAndAnyTrailingByteIsRefused) {
  Parcel stats;
  ASSERT_EQ(encodeStats(sampleStats(), &stats), kOk);
  Parcel holders;
  ASSERT_EQ(encodeHolders(sampleHolders(), &holders), kOk);
  const std::vector<uint8_t> statsBytes = bytesOf(stats);
  const std::vector<uint8_t> holderBytes = bytesOf(holders);
  for (size_t size = 0; size < statsBytes.size(); ++size) {
    ObjectStats read;
    // A marker no sample holds: if a refused decode wrote to its output, the 77 would be gone.
    read.calls = 77;
    EXPECT_FALSE(decodeStats(Bytes(statsBytes.data(), size), &read)) << size;
    EXPECT_EQ(read.calls, 77u);
  }
  for (size_t size = 0; size < holderBytes.size(); ++size) {
    HoldersReply read;
    read.channels = 77;
    EXPECT_FALSE(decodeHolders(Bytes(holderBytes.data(), size), &read)) << size;
    EXPECT_EQ(read.channels, 77u);
  }
  std::vector<uint8_t> longer = statsBytes;
  // Adds a whole zero word behind a complete reply, so the decoder has to check that it ended
  // exactly at the end of the data.
  longer.resize(longer.size() + 4);
  ObjectStats stat;
  EXPECT_FALSE(decodeStats(longer, &stat));
  longer = holderBytes;
  longer.resize(longer.size() + 4);
  HoldersReply holder;
  EXPECT_FALSE(decodeHolders(longer, &holder));
}

// Counts that claim more than the bytes hold are refused before anything is read for them.
TEST(StatsReplyTest, CountsPastTheDataAreRefused) {
  Parcel stats;
  ASSERT_EQ(encodeStats(sampleStats(), &stats), kOk);
  std::vector<uint8_t> bytes = bytesOf(stats);
  // Each row overwrites one count. 0xFFFFFFFF statuses of 12 bytes would wrap a 32-bit size. 26
  // buckets is one fewer than the 27 encoded, so it tests a wrong count, not one past the data. 3
  // callers need 60 bytes where 40 are left.
  const struct {
    const char* what;
    size_t offset;
    uint32_t value;
  } rows[] = {
      {"statuses", 32, 0xFFFFFFFFu},
      {"buckets", 32 + 4 + 2 * 12, 26},
      {"callers", 32 + 4 + 2 * 12 + 4 + 27 * 8 + 8, 3},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row, so a refusal comes from that row's count alone.
    std::vector<uint8_t> changed = bytes;
    codec::storeUint32(changed.data() + row.offset, row.value);
    ObjectStats read;
    EXPECT_FALSE(decodeStats(changed, &read)) << row.what;
  }
  Parcel holders;
  ASSERT_EQ(encodeHolders(sampleHolders(), &holders), kOk);
  // The length stays right and both rows are intact, so only the rule that rows may not outnumber
  // channels can refuse this.
  std::vector<uint8_t> rowsPastChannels = bytesOf(holders);
  codec::storeUint32(rowsPastChannels.data(), 1);  // 2 rows of 1 channel
  HoldersReply read;
  EXPECT_FALSE(decodeHolders(rowsPastChannels, &read));
}

}  // namespace
}  // namespace vantle::wire
