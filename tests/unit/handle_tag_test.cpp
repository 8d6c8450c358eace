// SipHash-2-4 against the published test vectors (key 00..0f, messages 00, 00 01, ... of each
// length), and the properties the host relies on: a tag depends on the handle and on the key.
#include "wire/handle_tag.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vantle {
namespace {

TagKey referenceKey() {
  // Bytes 00 01 .. 0f, read as two little-endian words.
  return TagKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
}

TEST(HandleTagTest, MatchesTheReferenceVectors) {
  struct Row {
    size_t length;  // the message is the bytes 00, 01, ... of this length
    uint64_t expected;
  };
  const Row rows[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> message(row.length);
    for (size_t i = 0; i < row.length; ++i) {
      message[i] = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(sipHash24(referenceKey(), message.data(), message.size()), row.expected)
        << row.length;
  }
}

// Tags worked out apart from this code, by the definition the wire format gives a host of any
// make (the hash of the handle's four little-endian bytes), so that a change in how a handle
// becomes bytes shows here, not only as a registry and a host that no longer agree.
TEST(HandleTagTest, TagsAreTheDocumentedHashOfTheHandle) {
  struct Row {
    uint32_t handle;
    uint64_t tag;
  };
  const Row rows[] = {{1, 0x00052ba70546f7c4ULL}, {0x12345678, 0xefb67c2e148562c6ULL}};
  for (const Row& row : rows) {
    EXPECT_EQ(handleTag(referenceKey(), row.handle), row.tag) << row.handle;
  }
}

TEST(HandleTagTest, TagsDifferByHandleAndByKey) {
  const TagKey key = referenceKey();
  TagKey other = key;
  other.k1 ^= 1;
  std::set<uint64_t> seen;
  for (uint32_t handle = 1; handle <= 1000; ++handle) {
    EXPECT_TRUE(seen.insert(handleTag(key, handle)).second) << handle;
    EXPECT_NE(handleTag(key, handle), handleTag(other, handle)) << handle;
  }
}

TEST(HandleTagTest, KeysComeFromTheRandomSource) {
  TagKey first;
  TagKey second;
  ASSERT_TRUE(makeTagKey(&first));
  ASSERT_TRUE(makeTagKey(&second));
  EXPECT_FALSE(first.k0 == second.k0 && first.k1 == second.k1);
}

}  // namespace
}  // namespace vantle
