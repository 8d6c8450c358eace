// Which account a uid is charged under: the user database and the subordinate ranges as the
// daemons read them, with the lines they skip.
#include "budget/uid_owners.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle {
namespace {

constexpr uint32_t kOwnUid = 990;
constexpr uint32_t kShared = UidOwners::kSharedAccount;

constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "vantle:x:990:990::/nonexistent:/usr/sbin/nologin\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
    "mallory:x:1001:1001::/home/mallory:/bin/bash\n"
    "# a comment\n"
    "broken line without fields\n"
    "baduid:x:12ab:1:::\n"
    "nouid:x::1:::\n"
    "toolarge:x:4294967295:1:::\n"
    "alice:x:1005:1005:a second alice:/:/bin/sh\n"
    "1500:x:1002:1002:a user named by digits:/:/bin/sh";  // no newline at the end

constexpr char kSubuid[] =
    "alice:100000:65536\n"
    "mallory:165536:65536\n"
    "1001:300000:10\n"          // a uid as the owner
    "1500:400000:10\n"          // digits that name a user: the user, not uid 1500
    "nobody-here:500000:10\n"   // a name that resolves to no one
    "alice:165530:20\n"         // overlaps mallory's start: mallory's keeps it after 165535
    "root:600000:10\n"          // root's own range
    "mallory:0:5\n"             // covers uid 0
    "mallory:985:10\n"          // covers the daemon's own uid
    "mallory:1000:1\n"          // covers alice's own uid
    "alice:700000:0\n"          // empty
    "alice:800000\n"            // a field short
    "alice:x:10\n"              // not a number
    "alice:4294967290:6\n"      // would reach the uid that is no uid
    "alice:4294967290:5\n"      // ends just before it
    "alice:900000:10:extra\n";  // a field too many

TEST(UidOwners, AttributesEachUidByUsersThenRanges) {
  const UidOwners owners = UidOwners::parse(kPasswd, kSubuid, kOwnUid);
  const struct {
    uint32_t uid;
    UidAccount expected;
  } cases[] = {
      {0, {0, true}},
      {kOwnUid, {kOwnUid, true}},
      {1000, {1000, false}},  // a user's own uid, though a range of mallory's holds it
      {1001, {1001, false}},
      {1005, {1005, false}},  // a user in the database, whatever its name
      {1002, {1002, false}},
      {100000, {1000, false}},
      {165535, {1000, false}},
      {165536, {1001, false}},
      {231071, {1001, false}},
      {231072, {kShared, false}},  // one past mallory's range
      {165530, {1000, false}},     // the overlap: alice's own range comes first
      {165540, {1001, false}},     // mallory's range comes before alice's second one
      {300000, {1001, false}},
      {300009, {1001, false}},
      {300010, {kShared, false}},
      {400005, {1002, false}},
      {500005, {kShared, false}},
      {600000, {0, false}},  // root's subordinate uids are root's, not privileged
      {1, {1001, false}},
      {989, {1001, false}},
      {700000, {kShared, false}},
      {800000, {kShared, false}},
      {900000, {kShared, false}},
      {4294967294u, {1000, false}},
      {4294967290u, {1000, false}},
      {12345, {kShared, false}},  // no user, no range
  };
  for (const auto& row : cases) {
    EXPECT_EQ(owners.attribute(row.uid), row.expected) << "uid " << row.uid;
  }
  EXPECT_EQ(owners.rangeCount(), 10u);
}

TEST(UidOwners, WithoutFilesOrBeforeThemUidsAreTheirOwn) {
  const UidOwners unread(kOwnUid);
  EXPECT_EQ(unread.attribute(12345), (UidAccount{12345, false}));
  EXPECT_EQ(unread.attribute(kOwnUid), (UidAccount{kOwnUid, true}));
  // Files that hold nothing: every uid but the privileged ones shares the one account.
  const UidOwners empty = UidOwners::parse("", "", kOwnUid);
  EXPECT_EQ(empty.attribute(1000), (UidAccount{kShared, false}));
  EXPECT_EQ(empty.attribute(0), (UidAccount{0, true}));
  // Lines with a carriage return or blanks are not the format, and are skipped.
  const UidOwners odd = UidOwners::parse("alice:x:1000:1000::/:/bin/sh\n",
                                         "alice:100000:10\r\n alice:200000:10\n", kOwnUid);
  EXPECT_EQ(odd.attribute(100000), (UidAccount{kShared, false}));
  EXPECT_EQ(odd.attribute(200000), (UidAccount{kShared, false}));
  EXPECT_EQ(odd.rangeCount(), 0u);
}

}  // namespace
}  // namespace vantle
