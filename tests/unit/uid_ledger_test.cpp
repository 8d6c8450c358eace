// The shared budgets: the cap per account, the total of the unprivileged accounts, the reserve
// of the privileged ones, and charges that a holder gives back whole when it goes.
#include "budget/uid_ledger.h"

#include <gtest/gtest.h>

#include <utility>

namespace vantle {
namespace {

constexpr UidLedger::Caps kCaps{3, 5, 2};

TEST(UidLedger, EachCapRefusesWithoutCharging) {
  UidLedger ledger(kCaps);
  EXPECT_TRUE(ledger.charge(1000, false, 3));
  EXPECT_FALSE(ledger.charge(1000, false, 1));  // past its own cap
  EXPECT_TRUE(ledger.charge(1001, false, 2));
  EXPECT_FALSE(ledger.charge(1002, false, 1));  // past the total, though 1002 holds nothing
  EXPECT_EQ(ledger.held(1002), 0u);
  EXPECT_EQ(ledger.heldByAll(), 5u);
  // The reserve is apart from the total, and capped of its own.
  EXPECT_TRUE(ledger.charge(0, true, 2));
  EXPECT_FALSE(ledger.charge(0, true, 1));
  ledger.release(1000, false, 3);
  EXPECT_EQ(ledger.accounts().count(1000), 0u);
  EXPECT_TRUE(ledger.charge(1002, false, 1));
  EXPECT_EQ(ledger.heldByAll(), 3u);
  EXPECT_EQ(ledger.heldByPrivileged(), 2u);
}

TEST(UidLedger, ChargesFollowTheirHolderAndGoWithIt) {
  UidLedger ledger(kCaps);
  {
    LedgerCharge peer(ledger, 1000, false);
    EXPECT_TRUE(peer.holdExactly(2));
    EXPECT_FALSE(peer.holdExactly(4));  // refused: still 2
    EXPECT_EQ(peer.amount(), 2u);
    EXPECT_TRUE(peer.add(1));
    peer.remove(2);
    EXPECT_EQ(ledger.held(1000), 1u);
    LedgerCharge moved = std::move(peer);
    EXPECT_EQ(moved.amount(), 1u);
    EXPECT_EQ(ledger.held(1000), 1u);
  }
  EXPECT_EQ(ledger.heldByAll(), 0u);
  EXPECT_TRUE(ledger.accounts().empty());
}

}  // namespace
}  // namespace vantle
