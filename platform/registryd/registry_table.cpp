// The registry's table of names: a map sorted by code units, with each connection's names
// charged to the ledger of names (for the caps), so that a connection that holds no name closes
// without a scan, and the names by confusable skeleton (so that a lookalike costs one hash).
#include "registry_table.h"

#include "registry_limits.h"
#include "wire/handle_tag.h"
#include "wire/wire.h"

namespace vantle::registry {

RegistryTable::RegistryTable(uint32_t ownUid)
    : ownUid_(ownUid), names_({kMaxNamesPerUid, kMaxNames, kReservedNames}) {}

status_t RegistryTable::add(std::u16string_view name, const NameOwner& owner, UidAccount account) {
  // The fixed key is enough here: the digest only ever meets digests of the same kind.
  const TagKey plain;
  return add(name, owner, account,
             sipHash24(plain, reinterpret_cast<const uint8_t*>(name.data()),
                       name.size() * sizeof(char16_t)),
             nullptr);
}

status_t RegistryTable::add(std::u16string_view name, const NameOwner& owner, UidAccount account,
                            SkeletonDigest skeleton, LookalikeOf* clash) {
  if (!wire::isValidName(name)) {
    return kBadValue;
  }
  auto it = entries_.lower_bound(name);
  if (it != entries_.end() && compare(it->first, name) == 0) {
    return kAlreadyExists;
  }
  auto lookalikes = skeletons_.find(skeleton);
  if (lookalikes != skeletons_.end() && lookalikes->second.uid != owner.uid) {
    if (clash != nullptr) {
      *clash = LookalikeOf{lookalikes->second.shown->toU16(), {lookalikes->second.uid}};
    }
    return kLookalikeName;
  }
  auto [charge, first] = namesOf_.try_emplace(owner.connection);
  if (first) {
    charge->second = LedgerCharge(names_, account.account, account.privileged);
  }
  if (!charge->second.add(1)) {
    if (first) {
      namesOf_.erase(charge);
    }
    return kPermissionDenied;
  }
  const auto added = entries_.emplace_hint(it, StoredName(name), Entry{owner, skeleton});
  added->second.owner.order = nextOrder_++;
  Lookalikes& same = skeletons_[skeleton];
  if (same.count++ == 0) {
    same = Lookalikes{owner.uid, 1, &added->first};
  }
  return kOk;
}
status_t RegistryTable::remove(std::u16string_view name, ConnectionId connection) {
  if (!wire::isValidName(name)) {
    return kBadValue;
  }
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    return kNameNotFound;
  }
  if (it->second.owner.connection != connection) {
    return kPermissionDenied;
  }
  forget(it->first, it->second);
  entries_.erase(it);
  return kOk;
}

std::vector<std::u16string> RegistryTable::removeConnection(ConnectionId connection) {
  std::vector<std::u16string> removed;
  if (!namesOf_.contains(connection)) {
    return removed;
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.owner.connection != connection) {
      ++it;
      continue;
    }
    forget(it->first, it->second);
    removed.push_back(it->first.toU16());
    it = entries_.erase(it);
  }
  return removed;
}

std::vector<RemovedName> RegistryTable::removeUnless(
    const std::function<bool(std::u16string_view, const NameOwner&)>& keep) {
  std::vector<RemovedName> removed;
  std::u16string name;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it->first.copyTo(&name);
    if (keep(name, it->second.owner)) {
      ++it;
      continue;
    }
    forget(it->first, it->second);
    removed.push_back(RemovedName{name, it->second.owner});
    it = entries_.erase(it);
  }
  return removed;
}

const NameOwner* RegistryTable::lookup(std::u16string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second.owner;
}

// Takes one name off its connection's charge and off its skeleton, dropping a charge or a
// skeleton that reaches 0 so that only connections and skeletons that still have names are held.
void RegistryTable::forget(const StoredName& name, const Entry& entry) {
  const auto same = skeletons_.find(entry.skeleton);
  if (--same->second.count == 0) {
    skeletons_.erase(same);
  } else if (same->second.shown == &name) {
    // Another of the uid's variants is named from now on: a scan, but only when one uid holds
    // several names that read alike and the one named goes.
    for (const auto& [other, held] : entries_) {
      if (held.skeleton == entry.skeleton && &other != &name) {
        same->second.shown = &other;
        break;
      }
    }
  }
  auto it = namesOf_.find(entry.owner.connection);
  if (it == namesOf_.end()) {
    return;
  }
  it->second.remove(1);
  if (it->second.amount() == 0) {
    namesOf_.erase(it);
  }
}

}  // namespace vantle::registry
