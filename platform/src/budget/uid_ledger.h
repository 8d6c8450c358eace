// UidLedger: one budget that the users of a daemon share, such as its connections, names,
// descriptors in flight or buffer bytes. Unprivileged users are each held to a cap of their own
// and together to a total; the privileged ones (uid 0 and the daemon's own) draw on a reserve of
// their own beyond that total, which no other user's charges can fill. An account is whatever the
// daemon charges a user under (the user's uid, once the uids a user was given are attributed to
// it), so the ledger knows nothing of uids itself.
//
// LedgerCharge is what one holder (a peer, a channel) has charged to one ledger: it is moved to
// the amount the holder holds now and gives it all back when it goes, so that closing a holder
// releases every charge it made in one step, in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vantle {

class UidLedger {
 public:
  struct Caps {
    size_t perAccount = 0;  // what one unprivileged account may hold
    size_t total = 0;       // what all unprivileged accounts may hold together
    size_t reserved = 0;    // what the privileged accounts may hold together
  };

  explicit UidLedger(Caps caps) : caps_(caps) {}
  UidLedger(const UidLedger&) = delete;
  UidLedger& operator=(const UidLedger&) = delete;

  // Charges amount to account; false, and nothing charged, when that would take the account,
  // the total or the reserve past its cap.
  [[nodiscard]] bool charge(uint32_t account, bool privileged, size_t amount);
  // Gives back what was charged; never more than the account holds.
  void release(uint32_t account, bool privileged, size_t amount);
  // Forgets every charge at once: for counts that start again each round, which no LedgerCharge
  // holds.
  void clear() {
    perAccount_.clear();
    total_ = 0;
    privileged_ = 0;
  }
  // Whether amount more could be charged now.
  [[nodiscard]] bool fits(uint32_t account, bool privileged, size_t amount) const;

  size_t held(uint32_t account) const;
  size_t heldByAll() const { return total_; }
  size_t heldByPrivileged() const { return privileged_; }
  const Caps& caps() const { return caps_; }
  // The unprivileged accounts that hold anything, with what each holds.
  const std::unordered_map<uint32_t, size_t>& accounts() const { return perAccount_; }

 private:
  Caps caps_;
  std::unordered_map<uint32_t, size_t> perAccount_;
  size_t total_ = 0;
  size_t privileged_ = 0;
};

class LedgerCharge {
 public:
  LedgerCharge() = default;
  LedgerCharge(UidLedger& ledger, uint32_t account, bool privileged)
      : ledger_(&ledger), account_(account), privileged_(privileged) {}
  LedgerCharge(LedgerCharge&& other) noexcept { *this = std::move(other); }
  LedgerCharge& operator=(LedgerCharge&& other) noexcept;
  LedgerCharge(const LedgerCharge&) = delete;
  LedgerCharge& operator=(const LedgerCharge&) = delete;
  ~LedgerCharge() { clear(); }

  // Moves what this holder holds to amount: a growth is charged (false, and nothing changed,
  // when the ledger refuses it), a shrink given back.
  [[nodiscard]] bool holdExactly(size_t amount);
  [[nodiscard]] bool add(size_t amount) { return holdExactly(amount_ + amount); }
  void remove(size_t amount) {
    static_cast<void>(holdExactly(amount_ - std::min(amount, amount_)));
  }
  // Gives everything back.
  void clear() { static_cast<void>(holdExactly(0)); }
  size_t amount() const { return amount_; }

 private:
  UidLedger* ledger_ = nullptr;
  uint32_t account_ = 0;
  bool privileged_ = false;
  size_t amount_ = 0;
};

}  // namespace vantle
