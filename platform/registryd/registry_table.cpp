// The registry's table of names: a map sorted by code units, with each connection's names
// charged to the ledger of names (for the caps), so that a connection that holds no name closes
// without a scan.
#include "registry_table.h"

#include "registry_limits.h"
#include "wire/wire.h"

namespace vantle::registry {

RegistryTable::RegistryTable(uint32_t ownUid)
    : ownUid_(ownUid), names_({kMaxNamesPerUid, kMaxNames, kReservedNames}) {}

status_t RegistryTable::add(std::u16string_view name, const NameOwner& owner, UidAccount account) {
  if (!wire::isValidName(name)) {
    return kBadValue;
  }
  auto it = entries_.lower_bound(name);
  if (it != entries_.end() && compare(it->first, name) == 0) {
    return kAlreadyExists;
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
  auto added = entries_.emplace_hint(it, StoredName(name), owner);
  added->second.order = nextOrder_++;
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
  if (it->second.connection != connection) {
    return kPermissionDenied;
  }
  forget(it->second);
  entries_.erase(it);
  return kOk;
}

std::vector<std::u16string> RegistryTable::removeConnection(ConnectionId connection) {
  std::vector<std::u16string> removed;
  if (!namesOf_.contains(connection)) {
    return removed;
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.connection != connection) {
      ++it;
      continue;
    }
    forget(it->second);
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
    if (keep(name, it->second)) {
      ++it;
      continue;
    }
    forget(it->second);
    removed.push_back(RemovedName{name, it->second});
    it = entries_.erase(it);
  }
  return removed;
}

const NameOwner* RegistryTable::lookup(std::u16string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// Takes one name of owner off its connection's charge, dropping a charge that reaches 0 so that
// only connections that still have names hold one.
void RegistryTable::forget(const NameOwner& owner) {
  auto it = namesOf_.find(owner.connection);
  if (it == namesOf_.end()) {
    return;
  }
  it->second.remove(1);
  if (it->second.amount() == 0) {
    namesOf_.erase(it);
  }
}

}  // namespace vantle::registry
