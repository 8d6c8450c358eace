// The registry's table of names: which names it takes, who may take and drop them, the caps per
// uid and in total, the order of the listing and a listing in parts while names come and go.
#include "registry_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "registry_limits.h"

namespace vantle::registry {
namespace {

constexpr NameOwner kHostA{1, 10, 1000};
constexpr NameOwner kHostB{2, 20, 1001};
constexpr NameOwner kRootHost{3, 30, 0};

std::u16string numbered(const char16_t* prefix, size_t i) {
  std::u16string name(prefix);
  for (char c : std::to_string(i)) {
    name.push_back(static_cast<char16_t>(c));
  }
  return name;
}

std::vector<std::u16string> listAll(const RegistryTable& table) {
  std::vector<std::u16string> names;
  table.list(true, u"", [&](std::u16string_view name) {
    names.emplace_back(name);
    return true;
  });
  return names;
}

struct NameCase {
  const char* what;
  std::u16string name;
  status_t expected;
};

TEST(RegistryTableTest, AddValidatesNames) {
  const NameCase cases[] = {
      {"one unit", u"a", kOk},
      {"255 units", std::u16string(255, u'x'), kOk},
      {"256 units", std::u16string(256, u'x'), kBadValue},
      {"empty", u"", kBadValue},
      {"U+0000", std::u16string(u"a\0b", 3), kBadValue},
      {"U+001F", u"a\u001Fb", kBadValue},
      {"U+007F", u"a\u007F", kBadValue},
      {"U+0080", u"\u0080a", kBadValue},
      {"U+009F", u"a\u009F", kBadValue},
      {"a space is no control", u" a ", kOk},
      {"U+00A0 reads as a space", u"a\u00A0", kBadValue},
      {"U+3164 Hangul filler reads as nothing", u"a\u3164", kBadValue},
      {"surrogate pair", u"a\U0001F600b", kOk},
      {"lead surrogate at the end", u"a\xD83D", kBadValue},
      {"lead surrogate before a letter",
       u"\xD83D"
       u"a",
       kBadValue},
      {"trail surrogate alone", u"a\xDE00", kBadValue},
      {"pair in the wrong order", u"\xDE00\xD83D", kBadValue},
      {"U+FFFF", u"\uFFFF", kOk},
  };
  for (const NameCase& row : cases) {
    RegistryTable table;
    EXPECT_EQ(table.add(row.name, kHostA), row.expected) << row.what;
    EXPECT_EQ(table.lookup(row.name) != nullptr, row.expected == kOk) << row.what;
    EXPECT_EQ(table.size(), row.expected == kOk ? 1u : 0u) << row.what;
  }
}

TEST(RegistryTableTest, OnlyTheOwnerHoldsAndRemovesAName) {
  RegistryTable table;
  ASSERT_EQ(table.add(u"svc", kHostA), kOk);
  EXPECT_EQ(table.add(u"svc", kHostB), kAlreadyExists);
  // The same connection again, even with another handle, does not replace its object.
  EXPECT_EQ(table.add(u"svc", NameOwner{kHostA.connection, 99, kHostA.uid}), kAlreadyExists);
  const NameOwner* owner = table.lookup(u"svc");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->connection, kHostA.connection);
  EXPECT_EQ(owner->handle, kHostA.handle);
  EXPECT_EQ(owner->uid, kHostA.uid);

  EXPECT_EQ(table.remove(u"svc", kHostB.connection), kPermissionDenied);
  EXPECT_NE(table.lookup(u"svc"), nullptr);
  EXPECT_EQ(table.remove(u"other", kHostA.connection), -ENOENT);
  EXPECT_EQ(table.remove(u"bad\u0001", kHostA.connection), kBadValue);
  EXPECT_EQ(table.remove(u"svc", kHostA.connection), kOk);
  EXPECT_EQ(table.lookup(u"svc"), nullptr);
  EXPECT_EQ(table.remove(u"svc", kHostA.connection), -ENOENT);
  EXPECT_EQ(table.add(u"svc", kHostB), kOk);
}

TEST(RegistryTableTest, RemoveConnectionTakesOnlyItsNamesInOrder) {
  RegistryTable table;
  for (const char16_t* name : {u"c", u"a", u"e"}) {
    ASSERT_EQ(table.add(name, kHostA), kOk);
  }
  for (const char16_t* name : {u"b", u"d"}) {
    ASSERT_EQ(table.add(name, kHostB), kOk);
  }

  EXPECT_EQ(table.removeConnection(kHostA.connection),
            (std::vector<std::u16string>{u"a", u"c", u"e"}));
  EXPECT_EQ(listAll(table), (std::vector<std::u16string>{u"b", u"d"}));
  EXPECT_EQ(table.namesOfUid(kHostA.uid), 0u);
  EXPECT_EQ(table.namesOfUid(kHostB.uid), 2u);
  EXPECT_TRUE(table.removeConnection(kHostA.connection).empty());
  EXPECT_TRUE(table.removeConnection(42).empty());
  // The freed names can be taken again by anyone.
  EXPECT_EQ(table.add(u"a", kHostB), kOk);
}

TEST(RegistryTableTest, RemoveUnlessTakesTheNamesNotKeptWithTheirOwnersAndTheirQuota) {
  RegistryTable table;
  for (const char16_t* name : {u"demo.b", u"demo.a", u"other"}) {
    ASSERT_EQ(table.add(name, kHostA), kOk);
  }
  ASSERT_EQ(table.add(u"demo.c", kHostB), kOk);
  ASSERT_EQ(table.add(u"demo.root", kRootHost), kOk);
  // What a reload that takes demo.* from uid 1000 asks.
  const std::vector<RemovedName> removed =
      table.removeUnless([](std::u16string_view name, const NameOwner& owner) {
        return owner.uid != kHostA.uid || !name.starts_with(u"demo.");
      });
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].name, u"demo.a");
  EXPECT_EQ(removed[1].name, u"demo.b");
  for (const RemovedName& gone : removed) {
    EXPECT_EQ(gone.owner.connection, kHostA.connection);
    EXPECT_EQ(gone.owner.handle, kHostA.handle);
    EXPECT_EQ(gone.owner.uid, kHostA.uid);
  }
  EXPECT_EQ(listAll(table), (std::vector<std::u16string>{u"demo.c", u"demo.root", u"other"}));
  EXPECT_EQ(table.namesOfUid(kHostA.uid), 1u);
  EXPECT_EQ(table.lookup(u"demo.a"), nullptr);
  EXPECT_TRUE(
      table.removeUnless([](std::u16string_view, const NameOwner&) { return true; }).empty());
  // The names are free again, and the connection's count knows it: closing it takes the rest.
  EXPECT_EQ(table.add(u"demo.a", kHostB), kOk);
  EXPECT_EQ(table.removeConnection(kHostA.connection), std::vector<std::u16string>{u"other"});
}

TEST(RegistryTableTest, CapsNamesPerUidButNotForRoot) {
  RegistryTable table;
  for (size_t i = 0; i < kMaxNamesPerUid; ++i) {
    ASSERT_EQ(table.add(numbered(u"a.", i), kHostA), kOk) << i;
  }
  EXPECT_EQ(table.add(u"a.over", kHostA), kPermissionDenied);
  // Another connection of the same uid shares the cap; other uids and root are not held up.
  EXPECT_EQ(table.add(u"a.over", NameOwner{7, 1, kHostA.uid}), kPermissionDenied);
  EXPECT_EQ(table.add(u"b.0", kHostB), kOk);
  for (size_t i = 0; i <= kMaxNamesPerUid; ++i) {
    ASSERT_EQ(table.add(numbered(u"root.", i), kRootHost), kOk) << i;
  }
  // Removing a name, or closing the connection, gives the quota back.
  ASSERT_EQ(table.remove(u"a.0", kHostA.connection), kOk);
  EXPECT_EQ(table.add(u"a.over", kHostA), kOk);
  EXPECT_EQ(table.add(u"a.over2", kHostA), kPermissionDenied);
  table.removeConnection(kHostA.connection);
  EXPECT_EQ(table.add(u"a.over2", kHostA), kOk);
}

TEST(RegistryTableTest, ConnectionsOfOneAccountShareItsNamesWhateverTheirUids) {
  RegistryTable table;
  // Two subordinate uids of user 1001 and the user itself, each on a connection of its own.
  constexpr UidAccount kMallory{1001, false};
  const NameOwner owners[] = {{10, 1, 165536}, {11, 1, 165537}, {12, 1, 1001}};
  for (size_t i = 0; i < kMaxNamesPerUid; ++i) {
    ASSERT_EQ(table.add(numbered(u"m", i), owners[i % 3], kMallory), kOk) << i;
  }
  for (const NameOwner& owner : owners) {
    EXPECT_EQ(table.add(u"over", owner, kMallory), kPermissionDenied);
  }
  EXPECT_EQ(table.namesOfUid(1001), kMaxNamesPerUid);
  // Another account is untouched, and a connection that goes gives its share back.
  EXPECT_EQ(table.add(u"alice", kHostA), kOk);
  EXPECT_EQ(table.removeConnection(11).size(), (kMaxNamesPerUid + 1) / 3);
  EXPECT_EQ(table.add(u"over", owners[0], kMallory), kOk);
}

TEST(RegistryTableTest, CapsUnprivilegedNamesInTotalAndKeepsAReserveForThePrivileged) {
  constexpr uint32_t kOwnUid = 999;
  RegistryTable table(kOwnUid);
  // Unprivileged uids, each up to its own cap, fill the total for all of them.
  for (size_t i = 0; i < kMaxNames; ++i) {
    const auto uid = static_cast<uint32_t>(2000 + i / kMaxNamesPerUid);
    ASSERT_EQ(table.add(numbered(u"n", i), NameOwner{uid, 1, uid}), kOk) << i;
  }
  EXPECT_EQ(table.add(u"over", NameOwner{9000, 1, 9000}), kPermissionDenied);
  // uid 0 and the registry's own uid still register, up to their reserve.
  for (size_t i = 0; i < kReservedNames; ++i) {
    const NameOwner owner = i % 2 == 0 ? kRootHost : NameOwner{4, 40, kOwnUid};
    ASSERT_EQ(table.add(numbered(u"p", i), owner), kOk) << i;
  }
  EXPECT_EQ(table.add(u"over", kRootHost), kPermissionDenied);
  EXPECT_EQ(table.add(u"over", NameOwner{4, 40, kOwnUid}), kPermissionDenied);
  // Each side's room comes back with its own names only.
  ASSERT_EQ(table.remove(u"p0", kRootHost.connection), kOk);
  EXPECT_EQ(table.add(u"over", kHostA), kPermissionDenied);
  EXPECT_EQ(table.add(u"over", kRootHost), kOk);
  ASSERT_EQ(table.remove(u"n0", 2000), kOk);
  EXPECT_EQ(table.add(u"over2", kHostA), kOk);
  EXPECT_EQ(table.size(), kMaxNames + kReservedNames);
}

TEST(RegistryTableTest, ListsInCodeUnitOrder) {
  RegistryTable table;
  // U+FFFF sorts before a surrogate pair by code point, but after it by code unit (0xD83D).
  // Names of units below 0x100 only are kept apart from the others, so the rows mix the two,
  // also where one name begins the other.
  const std::vector<std::u16string> sorted = {
      u"A",      u"B",      u"a",      u"ab",      u"ab\u00FF",   u"ab\u0100", u"a\u0100",
      u"\u00E9", u"\u00FF", u"\u0100", u"\u0100a", u"\U0001F600", u"\uE000",   u"\uFFFF"};
  for (size_t i = sorted.size(); i-- > 0;) {
    ASSERT_EQ(table.add(sorted[i], kHostA), kOk);
  }
  EXPECT_EQ(listAll(table), sorted);
  for (const std::u16string& name : sorted) {
    EXPECT_NE(table.lookup(name), nullptr);
    EXPECT_EQ(table.add(name, kHostB), kAlreadyExists);
  }
  for (const char16_t* absent : {u"\u0041\u0100", u"a\u00FF", u"\u00FF\u0100", u"ab\u0101"}) {
    EXPECT_EQ(table.lookup(absent), nullptr);
  }
  EXPECT_EQ(table.removeConnection(kHostA.connection), sorted);
}

// Takes up to count names after the cursor, moving the cursor to the last one taken.
class Pager {
 public:
  explicit Pager(const RegistryTable& table) : table_(table) {}

  bool next(size_t count, std::vector<std::u16string>* out) {
    bool more = table_.list(fromStart_, cursor_, [&](std::u16string_view name) {
      if (count == 0) {
        return false;
      }
      --count;
      out->emplace_back(name);
      cursor_ = name;
      return true;
    });
    fromStart_ = false;
    return more;
  }

 private:
  const RegistryTable& table_;
  bool fromStart_ = true;
  std::u16string cursor_;
};

TEST(RegistryTableTest, ListsInPartsFromACursor) {
  RegistryTable table;
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(table.add(numbered(u"n", i), kHostA), kOk);
  }
  Pager pager(table);
  std::vector<std::u16string> seen;
  EXPECT_TRUE(pager.next(4, &seen));
  EXPECT_TRUE(pager.next(4, &seen));
  // Exactly the last two: nothing remains, so the part says no more.
  EXPECT_FALSE(pager.next(2, &seen));
  EXPECT_EQ(seen, listAll(table));
  std::vector<std::u16string> none;
  EXPECT_FALSE(pager.next(4, &none));
  EXPECT_TRUE(none.empty());

  RegistryTable empty;
  Pager emptyPager(empty);
  EXPECT_FALSE(emptyPager.next(4, &none));
  EXPECT_TRUE(none.empty());
}

TEST(RegistryTableTest, ListingInPartsSurvivesChangesBetweenParts) {
  RegistryTable table;
  for (const char16_t* name : {u"b", u"d", u"f", u"h"}) {
    ASSERT_EQ(table.add(name, kHostA), kOk);
  }
  Pager pager(table);
  std::vector<std::u16string> seen;
  ASSERT_TRUE(pager.next(2, &seen));  // b, d
  // The cursor's own name goes, one comes in before it and one after it.
  ASSERT_EQ(table.remove(u"d", kHostA.connection), kOk);
  ASSERT_EQ(table.add(u"a", kHostA), kOk);
  ASSERT_EQ(table.add(u"e", kHostA), kOk);
  EXPECT_FALSE(pager.next(10, &seen));
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"b", u"d", u"e", u"f", u"h"}));
}

TEST(RegistryTableTest, ASkeletonBelongsToOneUidUntilItsLastNameGoes) {
  RegistryTable table;
  constexpr SkeletonDigest kPower = 7;
  LookalikeOf clash;
  ASSERT_EQ(table.add(u"demo.power", kRootHost, kPower, &clash), kOk);
  // Another uid's name of that skeleton is refused, with the name it reads as and its uid; a
  // name held outright says so first.
  EXPECT_EQ(table.add(u"demo.p\u043Ewer", kHostA, kPower, &clash), kLookalikeName);
  EXPECT_EQ(clash.name, u"demo.power");
  EXPECT_EQ(clash.uids, std::vector<uint32_t>{0});
  EXPECT_FALSE(clash.granted);
  EXPECT_EQ(table.add(u"demo.power", kHostA, kPower, &clash), kAlreadyExists);
  EXPECT_EQ(table.lookup(u"demo.p\u043Ewer"), nullptr);
  // The same uid's variants are its own, from any of its connections.
  EXPECT_EQ(table.add(u"demo.p\u043Ewer", NameOwner{9, 1, 0}, kPower, &clash), kOk);
  EXPECT_EQ(table.skeletonCount(), 1u);
  // Once the first goes, the refusal names the one left; once both go, the skeleton is free.
  EXPECT_EQ(table.remove(u"demo.power", kRootHost.connection), kOk);
  EXPECT_EQ(table.add(u"demo.power", kHostB, kPower, &clash), kLookalikeName);
  EXPECT_EQ(clash.name, u"demo.p\u043Ewer");
  EXPECT_EQ(table.removeConnection(9), std::vector<std::u16string>{u"demo.p\u043Ewer"});
  EXPECT_EQ(table.skeletonCount(), 0u);
  EXPECT_EQ(table.add(u"demo.power", kHostB, kPower, &clash), kOk);
  // A name dropped by a policy reload frees its skeleton too.
  EXPECT_EQ(table.removeUnless([](std::u16string_view, const NameOwner&) { return false; }).size(),
            1u);
  EXPECT_EQ(table.add(u"demo.power", kHostA, kPower, &clash), kOk);
  // Without a skeleton only the name itself is compared.
  EXPECT_EQ(table.add(u"demo.p\u043Ewer", kHostB), kOk);
}

}  // namespace
}  // namespace vantle::registry
