// The registry's table of names: for each name, the connection that holds it, the handle that
// connection gave its object, and the connection's uid. Pure bookkeeping with no sockets, so
// that validation, ownership, caps and order are tested directly; the event loop around it only
// moves bytes. Names are kept sorted by their UTF-16 code units, the order the registry lists,
// and by their confusable skeletons, each skeleton held by one uid alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "budget/uid_ledger.h"
#include "budget/uid_owners.h"
#include "stored_name.h"
#include "vantle/status.h"

namespace vantle::registry {

// Identifies one registry connection for its whole life; never reused, so a name can never be
// mistaken for one of a later connection.
using ConnectionId = uint64_t;

struct NameOwner {
  ConnectionId connection = 0;
  uint32_t handle = 0;  // the host's handle for the object
  uint32_t uid = 0;     // the host's uid, as the kernel reported it
  int32_t pid = 0;      // the host's pid, as the kernel reported it at its connect
  int64_t sinceMs = 0;  // when the name was registered, in milliseconds since the epoch
  uint64_t order = 0;   // rises with each registration (the table sets it)
};

// 64 bits of a keyed hash of a name's confusable skeleton: the table keeps these rather than the
// skeletons themselves, which would double the memory of its names.
using SkeletonDigest = uint64_t;

// A name that another name reads as (their confusable skeletons are equal), and whose it is.
struct LookalikeOf {
  std::u16string name;
  std::vector<uint32_t> uids;  // the uid that registered it, or those a rule grants it to
  bool granted = false;        // a whole name of the policy, not a registered one
};

// A name taken out of the table, and who held it.
struct RemovedName {
  std::u16string name;
  NameOwner owner;
};

class RegistryTable {
 public:
  // ownUid: the registry's own uid, which with uid 0 is privileged.
  explicit RegistryTable(uint32_t ownUid = 0);

  // Registers name for owner, charged to account (that of owner's uid, or of the user whose
  // uids it is one of: uid_owners.h). kBadValue for a name that is not valid (length, control
  // characters, unpaired surrogates); kAlreadyExists when the name is held, also when by the
  // same connection (a second object under one name would never be reached);
  // kPermissionDenied when the account, unprivileged, holds kMaxNamesPerUid names or the
  // unprivileged accounts hold kMaxNames together, or when privileged, the privileged uids hold
  // kReservedNames. A connection's names stay charged to the account of its first one.
  // skeleton is the digest of the name's confusable skeleton (lookalike_names.h):
  // kLookalikeName, with *clash, when a name of another uid has the same one; the same uid's
  // names may share one. Without one the digest of the name's own units stands for it, and
  // only the name itself is compared.
  [[nodiscard]] status_t add(std::u16string_view name, const NameOwner& owner, UidAccount account,
                             SkeletonDigest skeleton, LookalikeOf* clash);
  [[nodiscard]] status_t add(std::u16string_view name, const NameOwner& owner, UidAccount account);
  // The same, with owner's uid its own account.
  [[nodiscard]] status_t add(std::u16string_view name, const NameOwner& owner,
                             SkeletonDigest skeleton, LookalikeOf* clash) {
    return add(name, owner, ownAccount(owner), skeleton, clash);
  }
  [[nodiscard]] status_t add(std::u16string_view name, const NameOwner& owner) {
    return add(name, owner, ownAccount(owner));
  }

  // Unregisters name. kBadValue for a name that is not valid, kNameNotFound for a name that is not
  // registered, kPermissionDenied for a name held by another connection.
  [[nodiscard]] status_t remove(std::u16string_view name, ConnectionId connection);

  // Unregisters every name of the connection and returns them, in order.
  std::vector<std::u16string> removeConnection(ConnectionId connection);

  // Unregisters every name that keep(name, owner) does not keep, and returns them, in order.
  std::vector<RemovedName> removeUnless(
      const std::function<bool(std::u16string_view, const NameOwner&)>& keep);

  // The owner of name, or null when it is not registered.
  const NameOwner* lookup(std::u16string_view name) const;

  size_t size() const { return entries_.size(); }
  // The names charged to an unprivileged account.
  size_t namesOfUid(uint32_t account) const { return names_.held(account); }
  const UidLedger& nameLedger() const { return names_; }
  bool privileged(uint32_t uid) const { return uid == 0 || uid == ownUid_; }

  // Calls take(name) (a std::u16string) for the names in order, starting after the name `after`
  // (which need not be registered any more), or at the first name when fromStart, until take
  // returns false; that name is not taken. Returns whether names remain after the last one taken. A
  // listing in parts keeps the last name of each part as its cursor, so names that come and go
  // between parts never make it repeat or skip the others.
  template <typename Take>
  bool list(bool fromStart, std::u16string_view after, Take&& take) const {
    auto it = fromStart ? entries_.begin() : entries_.upper_bound(after);
    std::u16string name;
    for (; it != entries_.end(); ++it) {
      it->first.copyTo(&name);
      if (!take(name)) {
        return true;
      }
    }
    return false;
  }
  // The same, with take(name, owner).
  template <typename Take>
  bool listOwners(bool fromStart, std::u16string_view after, Take&& take) const {
    auto it = fromStart ? entries_.begin() : entries_.upper_bound(after);
    std::u16string name;
    for (; it != entries_.end(); ++it) {
      it->first.copyTo(&name);
      if (!take(name, it->second.owner)) {
        return true;
      }
    }
    return false;
  }

  // The number of distinct skeletons of the registered names.
  size_t skeletonCount() const { return skeletons_.size(); }

 private:
  // The registered names of one skeleton, all of one uid: how many, and one of them to name.
  struct Lookalikes {
    uint32_t uid = 0;
    uint32_t count = 0;
    const StoredName* shown = nullptr;
  };
  struct Entry {
    NameOwner owner;
    SkeletonDigest skeleton = 0;
  };

  void forget(const StoredName& name, const Entry& entry);
  UidAccount ownAccount(const NameOwner& owner) const {
    return UidAccount{owner.uid, privileged(owner.uid)};
  }

  uint32_t ownUid_;
  std::map<StoredName, Entry, StoredNameOrder> entries_;
  std::unordered_map<SkeletonDigest, Lookalikes> skeletons_;
  UidLedger names_;
  uint64_t nextOrder_ = 1;
  // What each connection that holds names has charged for them.
  std::unordered_map<ConnectionId, LedgerCharge> namesOf_;
};

}  // namespace vantle::registry
