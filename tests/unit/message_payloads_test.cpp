// The payload codec and the table of kinds: each payload's exact bytes and its way back, every
// truncation and every oversized form refused with the output left as it was, and the header
// check of each kind at each end.
#include "wire/message_payloads.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantle::wire {
namespace {

using ByteString = std::basic_string<uint8_t>;

// Each overload copies the bytes into a string of its own, so the result outlives an encoder's
// temporary return value and can be compared, cut with substr or joined with +.
ByteString bytesOf(const uint8_t* data, size_t size) { return ByteString(data, size); }
ByteString bytesOf(const Parcel& parcel) { return bytesOf(parcel.data(), parcel.dataSize()); }
template <size_t N>
ByteString bytesOf(const FixedPayload<N>& payload) {
  // The length comes from payload.size and not from the template's N, so what is compared is the
  // length the payload itself reports.
  return bytesOf(payload.data(), payload.size);
}

// Each prefix shorter than the whole, and the whole with one more word: what a decoder of a
// fixed layout must refuse.
std::vector<ByteString> truncationsAndOneWordMore(const ByteString& whole) {
  // For a 12-byte payload this gives thirteen strings: the prefixes of 0 to 11 bytes, then one of
  // 16. The whole itself is left out, since a decoder must take it.
  std::vector<ByteString> wrong;
  for (size_t size = 0; size < whole.size(); ++size) {
    wrong.push_back(whole.substr(0, size));
  }
  // Four bytes and not one: the longer form is still made of whole words, so a decoder that checks
  // only for a ragged size would let it through and fail the test.
  wrong.push_back(whole + ByteString{0, 0, 0, 0});
  return wrong;
}

// A temporary may be passed, as in view(words(...)): it lives to the end of the full expression,
// which includes the decode call that view is nested in.
Bytes view(const ByteString& bytes) { return Bytes(bytes.data(), bytes.size()); }

// The expected bytes are written out by hand and the decoder is fed those, not the encoder's
// output. An encoder and a decoder that shared the same wrong layout would therefore still fail.
TEST(LookupFoundPayloadTest, EncodesChannelThenTagAndDecodesThemBack) {
  struct Row {
    LookupFound found;
    ByteString bytes;
  };
  // The layout is a 4-byte channel and then an 8-byte tag, both with the low byte first. Channel 1
  // gives 1, 0, 0, 0, and the second tag, whose bytes all differ, starts at 0xEF and ends at 0x01,
  // so swapped bytes or halves would show.
  const Row rows[] = {
      {{1, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0xFFFFFFFF, 0x0123456789ABCDEF},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
  };
  for (const Row& row : rows) {
    const auto encoded = encodeLookupFound(row.found);
    EXPECT_EQ(bytesOf(encoded), row.bytes);
    LookupFound back;
    ASSERT_TRUE(decodeLookupFound(view(row.bytes), &back));
    EXPECT_EQ(back.channel, row.found.channel);
    EXPECT_EQ(back.tag, row.found.tag);
  }
}

// Three 4-byte words come first, uid, gid and pid, then the two 8-byte halves of the key if there
// is one. No byte says whether a key follows: 12 bytes decode as keyless and 28 as keyed.
TEST(NewClientPayloadTest, EncodesCredentialsThenTheKeyIfAnyAndDecodesThemBack) {
  struct Row {
    const char* what;
    NewClient client;
    ByteString bytes;
  };
  // Worked through for the keyed row: uid 1000 is 0x03E8 and goes out as E8 03 00 00, pid 4321 is
  // 0x10E1 and goes out as E1 10 00 00. A pid of -1 is four bytes of 0xFF and must come back
  // negative.
  const Row rows[] = {
      {"keyed",
       {1000, 100, 4321, true, TagKey{0x1122334455667788, 0x99AABBCCDDEEFF00}},
       {0xE8, 0x03, 0,    0,    100,  0,    0,    0,    0xE1, 0x10, 0,    0,    0x88, 0x77,
        0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99}},
      {"keyless, pid -1",
       {0, 0, -1, false, TagKey{}},
       {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(bytesOf(encodeNewClient(row.client)), row.bytes) << row.what;
    NewClient back;
    ASSERT_TRUE(decodeNewClient(view(row.bytes), &back)) << row.what;
    EXPECT_EQ(back.uid, row.client.uid) << row.what;
    EXPECT_EQ(back.gid, row.client.gid) << row.what;
    EXPECT_EQ(back.pid, row.client.pid) << row.what;
    EXPECT_EQ(back.hasKey, row.client.hasKey) << row.what;
    EXPECT_EQ(back.key.k0, row.client.key.k0) << row.what;
    EXPECT_EQ(back.key.k1, row.client.key.k1) << row.what;
  }
}

TEST(ClaimPayloadTest, EncodesTheTagAndDecodesItBack) {
  const uint64_t tags[] = {0, 1, 0xFEDCBA9876543210};
  for (const uint64_t tag : tags) {
    const auto encoded = encodeClaim(tag);
    ByteString expected;
    // Shifting the value gives the low byte first whatever the host's own byte order. The last tag
    // becomes 10 32 54 76 98 BA DC FE.
    for (int shift = 0; shift < 64; shift += 8) {
      expected.push_back(static_cast<uint8_t>(tag >> shift));
    }
    EXPECT_EQ(bytesOf(encoded), expected);
    // Starting from the complement makes every bit differ from the tag, so a decoder that returned
    // true without writing would be caught, for tag 0 as well.
    uint64_t back = ~tag;
    ASSERT_TRUE(decodeClaim(view(expected), &back));
    EXPECT_EQ(back, tag);
  }
}

// A string item is a 4-byte count of UTF-16 units, the units, a 2-byte zero terminator, and zeros
// up to a multiple of four. For "hi" that is 4 + 4 + 2 + 2 = 12 bytes; the empty name still takes
// 4 + 2 + 2 = 8.
TEST(NamePayloadTest, EncodesOneStringItemAndDecodesItBack) {
  struct Row {
    const char* what;
    std::u16string name;
    ByteString bytes;  // empty: only the way back is checked
  };
  // The length counts units and not characters, so the surrogate pair, one character, is written
  // with length 2.
  const Row rows[] = {
      {"hi", u"hi", {2, 0, 0, 0, 0x68, 0, 0x69, 0, 0, 0, 0, 0}},
      {"empty", u"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"a surrogate pair", u"\xD83D\xDE00", {2, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0, 0, 0}},
      {"255 units", std::u16string(255, u'x'), {}},
  };
  for (const Row& row : rows) {
    const Parcel encoded = encodeName(String16(row.name));
    // An empty expectation can stand for "not given" because no name encodes to nothing: the
    // length word is there even for the empty name.
    if (!row.bytes.empty()) {
      EXPECT_EQ(bytesOf(encoded), row.bytes) << row.what;
    }
    String16 back;
    ASSERT_TRUE(decodeName(Bytes(encoded.data(), encoded.dataSize()), &back)) << row.what;
    EXPECT_EQ(std::u16string(back.view()), row.name) << row.what;
  }
}

TEST(ListPartPayloadTest, EncodesCountThenNamesAndDecodesThemBack) {
  struct Row {
    const char* what;
    std::vector<std::u16string> names;
    ByteString bytes;  // empty: only the way back is checked
  };
  // Names of one to four units cover both cases of padding. With the terminator, "a" fills 4 bytes
  // and "abc" 8, which need none, while "ab" takes 6 and "abcd" 10, which need two more bytes
  // each.
  const Row rows[] = {
      {"no name", {}, {0, 0, 0, 0}},
      {"one name", {u"hi"}, {1, 0, 0, 0, 2, 0, 0, 0, 0x68, 0, 0x69, 0, 0, 0, 0, 0}},
      {"names of every padding", {u"a", u"ab", u"abc", u"abcd"}, {}},
  };
  for (const Row& row : rows) {
    const Parcel encoded = encodeListPart(row.names);
    if (!row.bytes.empty()) {
      EXPECT_EQ(bytesOf(encoded), row.bytes) << row.what;
    }
    // The size helpers are summed apart from the encoder, so a change to the layout that is not
    // made in both places fails here. With no names only the 4-byte count is left.
    size_t expectedSize = kListPartCountSize;
    for (const std::u16string& name : row.names) {
      expectedSize += listedNameSize(name.size());
    }
    EXPECT_EQ(encoded.dataSize(), expectedSize) << row.what;
    // Decoding appends after what the caller already holds.
    std::vector<String16> back{String16(u"held")};
    ASSERT_TRUE(decodeListPart(Bytes(encoded.data(), encoded.dataSize()), &back)) << row.what;
    ASSERT_EQ(back.size(), row.names.size() + 1) << row.what;
    EXPECT_EQ(std::u16string(back[0].view()), u"held") << row.what;
    for (size_t i = 0; i < row.names.size(); ++i) {
      EXPECT_EQ(std::u16string(back[i + 1].view()), row.names[i]) << row.what;
    }
  }
}

TEST(FixedPayloadTest, EveryTruncationAndAnOversizedFormAreRefusedAndLeaveTheOutput) {
  // The encoded values, 7 and 0x55, differ from the 9s that each output starts with, so a decoder
  // that stored one field before it refused the rest would be seen.
  const ByteString found = bytesOf(encodeLookupFound({7, 0x55}));
  for (const ByteString& wrong : truncationsAndOneWordMore(found)) {
    LookupFound out{9, 9};
    EXPECT_FALSE(decodeLookupFound(view(wrong), &out)) << wrong.size() << " bytes";
    EXPECT_EQ(out.channel, 9u);
    EXPECT_EQ(out.tag, 9u);
  }
  const ByteString claim = bytesOf(encodeClaim(0x55));
  for (const ByteString& wrong : truncationsAndOneWordMore(claim)) {
    uint64_t out = 9;
    EXPECT_FALSE(decodeClaim(view(wrong), &out)) << wrong.size() << " bytes";
    EXPECT_EQ(out, 9u);
  }
  // A new-client is 12 or 28 bytes: every other size is refused.
  const ByteString keyed = bytesOf(encodeNewClient({1, 2, 3, true, TagKey{4, 5}}));
  for (const ByteString& wrong : truncationsAndOneWordMore(keyed)) {
    // The first 12 bytes of the keyed form are a complete keyless new-client with uid 1, gid 2 and
    // pid 3, which the decoder rightly takes. Every other size from 0 to 27, and 32, stays in the
    // loop.
    if (wrong.size() == kNewClientKeylessPayloadSize) {
      continue;
    }
    NewClient out{9, 9, 9, false, TagKey{9, 9}};
    EXPECT_FALSE(decodeNewClient(view(wrong), &out)) << wrong.size() << " bytes";
    EXPECT_EQ(out.uid, 9u);
    EXPECT_EQ(out.pid, 9);
    EXPECT_FALSE(out.hasKey);
    EXPECT_EQ(out.key.k0, 9u);
  }
}

// Packs each value with its low byte first, the order the payloads use. For example, words({2,
// 0x00680000}) is 02 00 00 00 00 00 68 00.
ByteString words(std::initializer_list<uint32_t> values) {
  ByteString bytes;
  for (const uint32_t value : values) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
  }
  return bytes;
}

TEST(ParcelPayloadTest, MalformedNamesAndListPartsAreRefusedAndLeaveTheOutput) {
  struct Row {
    const char* what;
    ByteString bytes;
  };
  // Most rows break one rule of the string item. Length 2 needs 8 bytes after it and finds 4.
  // 0x7FFFFFFF would overflow a signed 32-bit sum as soon as the terminator is added. 0xFFFFFFFE
  // is -2, while -1 alone means an absent string. With length 1, 0x00410041 holds the unit 0x0041
  // and then 0x0041 again where the zero terminator belongs.
  const Row names[] = {
      {"nothing", {}},
      {"half a length", {2, 0}},
      {"a length past the end", words({2, 0x00680000})},
      {"a length near INT32_MAX", words({0x7FFFFFFF, 0})},
      {"a negative length other than -1", words({0xFFFFFFFE, 0})},
      {"no terminator", words({1, 0x00410041})},
      {"over the request limit", ByteString(kMaxRegistryRequestPayload + 4, 0)},
  };
  for (const Row& row : names) {
    String16 out(u"kept");
    EXPECT_FALSE(decodeName(view(row.bytes), &out)) << row.what;
    EXPECT_EQ(std::u16string(out.view()), u"kept") << row.what;
  }
  const ByteString hi = {2, 0, 0, 0, 0x68, 0, 0x69, 0, 0, 0, 0, 0};
  // The shortest entry is an absent string, one word of 0xFFFFFFFF, so the 8 bytes after a count
  // of 3 can hold two at most. A decoder that reserved room for the count before such a check
  // would ask for a billion strings in the next row. The cut second name has its terminator but
  // lacks its two bytes of padding.
  const Row parts[] = {
      {"nothing", {}},
      {"a negative count", words({0xFFFFFFFF})},
      {"a count past what the bytes could hold", words({3, 0xFFFFFFFF, 0xFFFFFFFF})},
      {"a count of a billion", words({1000000000, 0xFFFFFFFF})},
      {"a second name cut short", words({2}) + hi + hi.substr(0, 10)},
      {"a malformed second name", words({2}) + hi + words({1, 0x00410041})},
      {"over the part limit", words({0}) + ByteString(kMaxListPartPayload, 0)},
  };
  for (const Row& row : parts) {
    std::vector<String16> out{String16(u"kept")};
    EXPECT_FALSE(decodeListPart(view(row.bytes), &out)) << row.what;
    // In the rows with a bad second name the first one is well formed. It must not stay behind in
    // the caller's list when the part as a whole is refused.
    ASSERT_EQ(out.size(), 1u) << row.what;
    EXPECT_EQ(std::u16string(out[0].view()), u"kept") << row.what;
  }
  // An absent string reads as the empty name, as a parcel reads it.
  String16 absent(u"kept");
  EXPECT_TRUE(decodeName(view(words({0xFFFFFFFF})), &absent));
  EXPECT_TRUE(absent.view().empty());
}

// The administrator's payloads: each comes back as it was written, and every prefix of it (a
// part cut short) and a count that the bytes cannot hold are refused with the output as it was.
TEST(AdminPayloadTest, EachComesBackWholeAndEveryCutOrLyingFormIsRefused) {
  // Names of 6 and 1 units give entries of different sizes, so the second is found only if the
  // first is measured correctly. The order fields run 2, then 1, which shows that entries come
  // back as sent and not sorted by that field.
  const std::vector<OwnerEntry> owners = {{u"demo.a", 65534, 321, 7, 1799999999123, 2},
                                          {u"b", 0, 1, 8, -1, 1}};
  const ByteString ownersBytes = bytesOf(encodeOwnersPart(owners));
  EXPECT_EQ(ownersBytes.size(), 4 + ownerEntrySize(6) + ownerEntrySize(1));
  std::vector<OwnerEntry> ownersBack;
  ASSERT_TRUE(decodeOwnersPart(view(ownersBytes), &ownersBack));
  ASSERT_EQ(ownersBack.size(), 2u);
  EXPECT_EQ(ownersBack[0].name, u"demo.a");
  EXPECT_EQ(ownersBack[0].uid, 65534u);
  EXPECT_EQ(ownersBack[0].pid, 321);
  EXPECT_EQ(ownersBack[0].host, 7u);
  EXPECT_EQ(ownersBack[0].sinceMs, 1799999999123);
  EXPECT_EQ(ownersBack[0].order, 2u);
  EXPECT_EQ(ownersBack[1].sinceMs, -1);

  const RulesHead head{RulesSource::kLastGood, 1799999999, u"/etc/p", u"/var/lib/p"};
  // The second rule has the flag set and no uids at all, so the flag has to travel by itself and
  // cannot be worked out from the list.
  const std::vector<RuleEntry> rules = {{3, 0, u"demo.*", {1, 65534}}, {9, kRuleUidsCut, u"x", {}}};
  const ByteString rulesBytes = bytesOf(encodeRulesPart(head, rules));
  // Unlike the owners-part above, no separate 4 is added: rulesHeadSize covers everything that
  // comes before the first rule.
  EXPECT_EQ(rulesBytes.size(), rulesHeadSize(head) + ruleEntrySize(6, 2) + ruleEntrySize(1, 0));
  RulesHead headBack;
  std::vector<RuleEntry> rulesBack;
  ASSERT_TRUE(decodeRulesPart(view(rulesBytes), &headBack, &rulesBack));
  EXPECT_EQ(headBack.source, RulesSource::kLastGood);
  EXPECT_EQ(headBack.acceptedAt, 1799999999);
  EXPECT_EQ(headBack.file, u"/etc/p");
  EXPECT_EQ(headBack.readFrom, u"/var/lib/p");
  ASSERT_EQ(rulesBack.size(), 2u);
  EXPECT_EQ(rulesBack[0].line, 3u);
  EXPECT_EQ(rulesBack[0].pattern, u"demo.*");
  EXPECT_EQ(rulesBack[0].uids, (std::vector<uint32_t>{1, 65534}));
  EXPECT_EQ(rulesBack[1].flags, kRuleUidsCut);

  const ByteString explainBytes = bytesOf(encodeExplain(65534, String16("demo.a")));
  uint32_t uid = 0;
  String16 name;
  ASSERT_TRUE(decodeExplain(view(explainBytes), &uid, &name));
  EXPECT_EQ(uid, 65534u);
  EXPECT_EQ(name, String16("demo.a"));
  const ByteString verdictBytes = bytesOf(encodeExplainReply({Verdict::kGranted, 12, u"/etc/p"}));
  ExplainVerdict verdict;
  ASSERT_TRUE(decodeExplainReply(view(verdictBytes), &verdict));
  EXPECT_EQ(verdict.verdict, Verdict::kGranted);
  EXPECT_EQ(verdict.line, 12u);
  EXPECT_EQ(verdict.file, u"/etc/p");

  UsageReport usage;
  usage.perAccountCap = {256, 1000, 256, 1048576};
  usage.totalCap = {4096, 16384, 4096, 16777216};
  usage.all = {3, 2, 1, 0};
  usage.rows = {{1, {1, 1, 0, 0}}, {65534, {2, 1, 1, 0}}};
  const ByteString usageBytes = bytesOf(encodeUsageReply(usage));
  // Three arrays of kUsageBudgets 4-byte values come first, the cap per account, the total cap and
  // what is held in all, then a 4-byte row count and the two rows.
  EXPECT_EQ(usageBytes.size(), 4 * 3 * kUsageBudgets + 4 + 2 * kUsageRowSize);
  // The limits as docs/wire-format.md gives them.
  EXPECT_EQ(kMaxExplainReplyPayload, 8208u);
  EXPECT_EQ(kMaxUsageReplyPayload, 81972u);
  UsageReport usageBack;
  ASSERT_TRUE(decodeUsageReply(view(usageBytes), &usageBack));
  EXPECT_EQ(usageBack.totalCap, usage.totalCap);
  EXPECT_EQ(usageBack.all, usage.all);
  ASSERT_EQ(usageBack.rows.size(), 2u);
  EXPECT_EQ(usageBack.rows[1].account, 65534u);
  EXPECT_EQ(usageBack.rows[1].held, usage.rows[1].held);

  // Every prefix is refused, and the outputs stay as they were.
  for (size_t size = 0; size < ownersBytes.size(); size += 4) {
    EXPECT_FALSE(decodeOwnersPart(view(ownersBytes.substr(0, size)), &ownersBack)) << size;
  }
  for (size_t size = 0; size < rulesBytes.size(); size += 4) {
    EXPECT_FALSE(decodeRulesPart(view(rulesBytes.substr(0, size)), &headBack, &rulesBack)) << size;
  }
  for (size_t size = 0; size < explainBytes.size(); size += 4) {
    EXPECT_FALSE(decodeExplain(view(explainBytes.substr(0, size)), &uid, &name)) << size;
  }
  for (size_t size = 0; size < verdictBytes.size(); size += 4) {
    EXPECT_FALSE(decodeExplainReply(view(verdictBytes.substr(0, size)), &verdict)) << size;
  }
  for (size_t size = 0; size < usageBytes.size(); size += 4) {
    EXPECT_FALSE(decodeUsageReply(view(usageBytes.substr(0, size)), &usageBack)) << size;
  }
  EXPECT_EQ(ownersBack.size(), 2u);
  EXPECT_EQ(rulesBack.size(), 2u);
  EXPECT_EQ(headBack.file, u"/etc/p");
  EXPECT_EQ(usageBack.rows.size(), 2u);
  EXPECT_EQ(verdict.line, 12u);

  // A count larger than the bytes could hold, a source or verdict this protocol lacks.
  ByteString lying = ownersBytes;
  // The count is stored low byte first, so 02 00 00 00 becomes FF FF 00 00: 65535 entries claimed
  // where the bytes hold two.
  lying[0] = 0xFF;
  lying[1] = 0xFF;
  EXPECT_FALSE(decodeOwnersPart(view(lying), &ownersBack));
  // Each case starts again from valid bytes and changes one field, so a refusal can only come from
  // that field. Here it is the low byte of the row count, just past the three arrays: 3 rows
  // claimed, 2 present.
  lying = usageBytes;
  lying[4 * 3 * kUsageBudgets] = 3;
  EXPECT_FALSE(decodeUsageReply(view(lying), &usageBack));
  lying = rulesBytes;
  lying[0] = 4;
  EXPECT_FALSE(decodeRulesPart(view(lying), &headBack, &rulesBack));
  lying = verdictBytes;
  lying[0] = 3;
  EXPECT_FALSE(decodeExplainReply(view(lying), &verdict));
  EXPECT_EQ(ownersBack.size(), 2u);
  EXPECT_EQ(usageBack.rows.size(), 2u);

  // A usage-reply holds at most its rows, however many accounts are given.
  usage.rows.assign(kMaxUsageRows + 1, UsageRow{});
  const Parcel full = encodeUsageReply(usage);
  EXPECT_EQ(full.dataSize(), kMaxUsageReplyPayload);
  ASSERT_TRUE(decodeUsageReply(Bytes(full.data(), full.dataSize()), &usageBack));
  // The report held two rows before this call, so the exact count also shows that decoding a
  // usage-reply replaces the rows, where decoding a list part appends.
  EXPECT_EQ(usageBack.rows.size(), kMaxUsageRows);
}

TEST(InvokePayloadTest, ParcelsCrossOnlyWithinTheLimitAndInWholeItems) {
  struct Row {
    size_t size;
    status_t status;
  };
  // The last row is both over the limit and ragged, and must give kTooBig: the limit is checked
  // before the alignment. A ragged size within the limit, such as 6, gives kBadValue.
  const Row rows[] = {
      {0, kOk},
      {4, kOk},
      {6, kBadValue},
      {kMaxParcelSize, kOk},
      {kMaxParcelSize + 4, kTooBig},
      {kMaxParcelSize + 1, kTooBig},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(checkParcelPayload(row.size), row.status) << row.size << " bytes";
  }
}

TEST(InvokePayloadTest, TheHostsReplyHeaderIsWhatTheClientDecodes) {
  const Header call = invokeHeader(5, 0x5F4E5446, 1, 36);
  EXPECT_TRUE(call.is(Kind::kInvoke));
  EXPECT_EQ(call.handle, 5u);
  EXPECT_EQ(call.code, 0x5F4E5446u);
  EXPECT_EQ(call.flags, 1u);
  EXPECT_EQ(call.length, 36u);
  EXPECT_TRUE(accepts(call, End::kServedChannel));

  struct Row {
    const char* what;
    Header reply;
    bool decoded;
  };
  // The result tells whether the header is a valid reply to handle 5, not whether the call
  // succeeded: a reply carrying kTooBig or -1234 still decodes, and the failure reaches the caller
  // through the status.
  const Row rows[] = {
      {"the reply", invokeReplyHeader(5, kTooBig, 0), true},
      {"a reply with a parcel", invokeReplyHeader(5, -1234, 16), true},
      {"another handle's reply", invokeReplyHeader(6, kOk, 0), false},
      {"an invoke", invokeHeader(5, 1, 0, 0), false},
      {"a reply over the limit", invokeReplyHeader(5, kOk, kMaxParcelSize + 4), false},
      {"a reply of a ragged size", invokeReplyHeader(5, kOk, 6), false},
  };
  for (const Row& row : rows) {
    status_t status = 99;
    EXPECT_EQ(decodeInvokeReply(row.reply, 5, &status), row.decoded) << row.what;
    // 99 is the value set before the call, so a refused header must leave the caller's status
    // alone.
    EXPECT_EQ(status, row.decoded ? statusOf(row.reply) : 99) << row.what;
  }
}

TEST(KindTableTest, EachKindIsTakenByItsEndAloneWithinItsSizes) {
  struct Row {
    const char* what;
    Kind kind;
    uint32_t length;
    End takenBy;  // the one end that takes it
    bool valid;   // whether that end takes it at this length
  };
  // The rows just over a limit add 4 and not 1, so the size stays a whole number of words and only
  // the limit can be the reason for refusal.
  const Row rows[] = {
      {"list", Kind::kList, 0, End::kRegistry, true},
      {"list with a payload", Kind::kList, 4, End::kRegistry, false},
      {"a full list part", Kind::kListPart, kMaxListPartPayload, End::kRegistryConnection, true},
      {"a list part over it", Kind::kListPart, kMaxListPartPayload + 4, End::kRegistryConnection,
       false},
      {"lookup at the limit", Kind::kLookup, kMaxRegistryRequestPayload, End::kRegistry, true},
      {"lookup of a ragged size", Kind::kLookup, 6, End::kRegistry, false},
      {"lookup-reply found", Kind::kLookupReply, 12, End::kRegistryConnection, true},
      {"lookup-reply without its payload", Kind::kLookupReply, 0, End::kRegistryConnection, true},
      {"lookup-reply over it", Kind::kLookupReply, 16, End::kRegistryConnection, false},
      {"add", Kind::kAdd, 12, End::kRegistry, true},
      {"remove", Kind::kRemove, 12, End::kRegistry, true},
      {"status-reply", Kind::kStatusReply, 0, End::kRegistryConnection, true},
      {"status-reply with a payload", Kind::kStatusReply, 4, End::kRegistryConnection, false},
      {"new-client with a key", Kind::kNewClient, 28, End::kRegistryConnection, true},
      {"new-client without", Kind::kNewClient, 12, End::kRegistryConnection, true},
      {"new-client of 20 bytes", Kind::kNewClient, 20, End::kRegistryConnection, false},
      {"invoke of 1 MiB", Kind::kInvoke, kMaxParcelSize, End::kServedChannel, true},
      {"invoke-reply of 1 MiB", Kind::kInvokeReply, kMaxParcelSize, End::kChannel, true},
      {"claim", Kind::kClaim, 8, End::kServedChannel, true},
      {"claim of 12 bytes", Kind::kClaim, 12, End::kServedChannel, false},
      {"name-dropped of the longest name", Kind::kNameDropped, kMaxNameDroppedPayload,
       End::kRegistryConnection, true},
      {"name-dropped over it", Kind::kNameDropped, kMaxNameDroppedPayload + 4,
       End::kRegistryConnection, false},
      {"owners of every name", Kind::kOwners, 0, End::kRegistry, true},
      {"owners of one name", Kind::kOwners, 12, End::kRegistry, true},
      {"a full owners-part", Kind::kOwnersPart, kMaxListPartPayload, End::kRegistryConnection,
       true},
      {"an owners-part over it", Kind::kOwnersPart, kMaxListPartPayload + 4,
       End::kRegistryConnection, false},
      {"rules", Kind::kRules, 0, End::kRegistry, true},
      {"rules with a payload", Kind::kRules, 4, End::kRegistry, false},
      {"a full rules-part", Kind::kRulesPart, kMaxListPartPayload, End::kRegistryConnection, true},
      {"explain", Kind::kExplain, 16, End::kRegistry, true},
      {"explain-reply at its limit", Kind::kExplainReply, kMaxExplainReplyPayload,
       End::kRegistryConnection, true},
      {"explain-reply over it", Kind::kExplainReply, kMaxExplainReplyPayload + 4,
       End::kRegistryConnection, false},
      {"usage", Kind::kUsage, 0, End::kRegistry, true},
      {"usage-reply at its limit", Kind::kUsageReply, kMaxUsageReplyPayload,
       End::kRegistryConnection, true},
      {"usage-reply over it", Kind::kUsageReply, kMaxUsageReplyPayload + 4,
       End::kRegistryConnection, false},
      {"watch of every name", Kind::kWatch, 0, End::kRegistry, true},
      {"watch of a pattern", Kind::kWatch, 12, End::kRegistry, true},
      {"watch-event at its limit", Kind::kWatchEvent, kMaxWatchEventPayload,
       End::kRegistryConnection, true},
      {"watch-event over it", Kind::kWatchEvent, kMaxWatchEventPayload + 4,
       End::kRegistryConnection, false},
  };
  const End ends[] = {End::kRegistry, End::kRegistryConnection, End::kServedChannel, End::kChannel};
  for (const Row& row : rows) {
    for (const End end : ends) {
      // Each row is tried at all four ends. A valid row must be taken at one of them and refused
      // at three; a row with a bad length must be refused everywhere, its own end included.
      const bool expected = end == row.takenBy && row.valid;
      EXPECT_EQ(accepts(header(row.kind, 1, 0, 0, row.length), end), expected)
          << row.what << " at end " << static_cast<int>(end);
    }
  }
  // The kind is a raw 32-bit number from the peer, so a lookup has to give null for values outside
  // the table, up to the largest, and accepts must then refuse the header at every end.
  for (const uint32_t unknown : {0u, 23u, 99u, 0xFFFFFFFFu}) {
    EXPECT_EQ(kindInfo(unknown), nullptr) << unknown;
    for (const End end : ends) {
      EXPECT_FALSE(accepts(Header{unknown, 0, 0, 0, 0}, end)) << unknown;
    }
  }
}

TEST(KindTableTest, DescriptorsComeWithNewClientsAndLookupsThatOpenAChannel) {
  struct Row {
    const char* what;
    Header header;
    bool carries;
  };
  // The two found rows have the same kind, handle and length and differ only in
  // kLookupSharedChannel, so the flag decides. A lookup-reply with a failure status opens no
  // channel and brings no descriptor.
  const Row rows[] = {
      {"new-client", header(Kind::kNewClient, 3, 0, 0, 28), true},
      {"found, on a new channel", header(Kind::kLookupReply, 3, 0, 0, 12), true},
      {"found, on a channel held", header(Kind::kLookupReply, 3, 0, kLookupSharedChannel, 12),
       false},
      {"not found", header(Kind::kLookupReply, 0, statusCode(kNameNotFound)), false},
      {"busy", header(Kind::kLookupReply, 0, statusCode(kTryAgain)), false},
      {"list-part", header(Kind::kListPart, 0, 0, 0, 4), false},
      {"invoke", header(Kind::kInvoke, 3, 0, 0, 0), false},
      {"invoke-reply", header(Kind::kInvokeReply, 3, 0, 0, 0), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(carriesDescriptor(row.header), row.carries) << row.what;
  }
}

TEST(CursorTest, AGetPastTheLimitLeavesTheCursorAndTheOutputAsTheyWere) {
  // Twelve real bytes lie behind a cursor told of 7. A read past the limit would therefore quietly
  // return 0x55667788 instead of crashing, and the checks below would catch it.
  const ByteString bytes = words({0x11223344, 0x55667788, 0x99});
  codec::Cursor in(bytes.data(), 7);  // the limit cuts the second word
  uint32_t first = 0;
  ASSERT_TRUE(codec::getUint32(&in, &first));
  EXPECT_EQ(first, 0x11223344u);
  uint64_t wide = 1;
  EXPECT_FALSE(codec::getUint64(&in, &wide));
  uint32_t narrow = 1;
  EXPECT_FALSE(codec::getUint32(&in, &narrow));
  std::u16string text = u"kept";
  EXPECT_FALSE(codec::getString16(&in, &text));
  EXPECT_EQ(wide, 1u);
  EXPECT_EQ(narrow, 1u);
  EXPECT_EQ(text, u"kept");
  // After the first word 3 bytes are left, too few for a word, a wide value or a string's length.
  // Each failed get must consume nothing, so the cursor still stands at offset 4.
  EXPECT_EQ(in.remaining(), 3u);
  EXPECT_EQ(in.data(), bytes.data() + 4);
}

TEST(WatchEventPayloadTest, RoundTripsAndRefusesWhatIsCutOrUnknown) {
  WatchEventPayload event;
  event.kind = WatchEventKind::kRefused;
  event.uid = 65534;
  event.pid = -1;
  event.timeMs = 1798000000123;
  // The name and the rule file are both at their longest, so the encoded size must equal
  // kMaxWatchEventPayload exactly. If a field is added without raising that constant, the size
  // check fails.
  event.name = std::u16string(kMaxNameUnits, u'n');
  event.ruleLine = 7;
  event.ruleFile = std::u16string(kMaxPolicyPathBytes, u'f');
  event.count = 1ULL << 40;
  const Parcel bytes = encodeWatchEvent(event);
  EXPECT_EQ(bytes.dataSize(), kMaxWatchEventPayload);
  WatchEventPayload read;
  ASSERT_TRUE(decodeWatchEvent(Bytes(bytes.data(), bytes.dataSize()), &read));
  EXPECT_EQ(read.kind, event.kind);
  EXPECT_EQ(read.uid, event.uid);
  EXPECT_EQ(read.pid, event.pid);
  EXPECT_EQ(read.timeMs, event.timeMs);
  EXPECT_EQ(read.name, event.name);
  EXPECT_EQ(read.ruleLine, event.ruleLine);
  EXPECT_EQ(read.ruleFile, event.ruleFile);
  EXPECT_EQ(read.count, event.count);

  // Cut short anywhere, or of a kind past the last: refused, the output left as it was.
  WatchEventPayload untouched;
  untouched.uid = 42;
  for (size_t size = 0; size < bytes.dataSize(); size += 4) {
    // A fresh copy for each size keeps one decode from hiding another's write. Its uid of 42
    // differs from the encoded 65534, so a partial store would show.
    WatchEventPayload out = untouched;
    EXPECT_FALSE(decodeWatchEvent(Bytes(bytes.data(), size), &out)) << size;
    EXPECT_EQ(out.uid, 42u);
  }
  std::vector<uint8_t> unknown(bytes.data(), bytes.data() + bytes.dataSize());
  // The kind is the payload's first word. Only that word is replaced, by the number after kLost,
  // and everything behind it stays valid, so the refusal must come from the kind.
  storeUint32(unknown.data(), static_cast<uint32_t>(WatchEventKind::kLost) + 1);
  EXPECT_FALSE(decodeWatchEvent(Bytes(unknown), &read));
}

}  // namespace
}  // namespace vantle::wire
