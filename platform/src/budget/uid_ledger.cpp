// The shared budgets (uid_ledger.h).
#include "budget/uid_ledger.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace vantle {

// Each cap is checked as the room left rather than as a sum, so a huge amount cannot wrap size_t;
// std::min makes the room 0 if more than the cap is held. With a cap of 10 and 7 held, 3 fits and
// 4 does not.
bool UidLedger::fits(uint32_t account, bool privileged, size_t amount) const {
  if (privileged) {
    return amount <= caps_.reserved - std::min(caps_.reserved, privileged_);
  }
  return amount <= caps_.total - std::min(caps_.total, total_) &&
         amount <= caps_.perAccount - std::min(caps_.perAccount, held(account));
}

bool UidLedger::charge(uint32_t account, bool privileged, size_t amount) {
  if (!fits(account, privileged, amount)) {
    return false;
  }
  // Returns before perAccount_[account] would insert an empty entry, which accounts() would then
  // list.
  if (amount == 0) {
    return true;
  }
  if (privileged) {
    privileged_ += amount;
  } else {
    perAccount_[account] += amount;
    total_ += amount;
  }
  return true;
}

void UidLedger::release(uint32_t account, bool privileged, size_t amount) {
  if (privileged) {
    assert(amount <= privileged_);
    privileged_ -= std::min(amount, privileged_);
    return;
  }
  auto it = perAccount_.find(account);
  if (it == perAccount_.end()) {
    assert(amount == 0);
    return;
  }
  assert(amount <= it->second);
  const size_t given = std::min(amount, it->second);
  it->second -= given;
  total_ -= given;
  if (it->second == 0) {
    perAccount_.erase(it);
  }
}

size_t UidLedger::held(uint32_t account) const {
  auto it = perAccount_.find(account);
  return it == perAccount_.end() ? 0 : it->second;
}

LedgerCharge& LedgerCharge::operator=(LedgerCharge&& other) noexcept {
  if (this != &other) {
    // The old charge goes back while ledger_ and account_ still name where it was made.
    clear();
    ledger_ = std::exchange(other.ledger_, nullptr);
    account_ = other.account_;
    privileged_ = other.privileged_;
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

bool LedgerCharge::holdExactly(size_t amount) {
  // This also lets clear() run on a default or moved-from charge, whose amount_ is 0 and ledger_
  // null.
  if (amount == amount_) {
    return true;
  }
  assert(ledger_ != nullptr);
  // Only the difference reaches the ledger: going from 5 to 8 charges 3, from 8 to 5 releases 3.
  if (amount > amount_) {
    if (!ledger_->charge(account_, privileged_, amount - amount_)) {
      return false;
    }
  } else {
    ledger_->release(account_, privileged_, amount_ - amount);
  }
  amount_ = amount;
  return true;
}

}  // namespace vantle
