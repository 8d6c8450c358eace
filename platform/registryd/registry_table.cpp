// The registry's table of names: a map sorted by code units, with counts per uid and of the
// privileged uids (for the caps) and per connection (so that a connection that holds no name closes
// without a scan).
#include "registry_table.h"

#include "registry_limits.h"
#include "wire/wire.h"

namespace vantle::registry {

status_t RegistryTable::add(std::u16string_view name, const NameOwner& owner) {
  if (!wire::isValidName(name)) {
    return kBadValue;
  }
  auto it = entries_.lower_bound(name);
  if (it != entries_.end() && compare(it->first, name) == 0) {
    return kAlreadyExists;
  }
  if (privileged(owner.uid)) {
    if (privilegedNames_ >= kReservedNames) {
      return kPermissionDenied;
    }
  } else if (entries_.size() - privilegedNames_ >= kMaxNames ||
             namesOfUid(owner.uid) >= kMaxNamesPerUid) {
    return kPermissionDenied;
  }
  if (privileged(owner.uid)) {
    ++privilegedNames_;
  }
  entries_.emplace_hint(it, StoredName(name), owner);
  ++namesPerUid_[owner.uid];
  ++namesPerConnection_[owner.connection];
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
  if (!namesPerConnection_.contains(connection)) {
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

size_t RegistryTable::namesOfUid(uint32_t uid) const {
  auto it = namesPerUid_.find(uid);
  return it == namesPerUid_.end() ? 0 : it->second;
}

// Takes one name of owner off the counts, dropping counts that reach 0 so that the maps hold
// only uids and connections that still have names.
void RegistryTable::forget(const NameOwner& owner) {
  if (privileged(owner.uid)) {
    --privilegedNames_;
  }
  if (--namesPerUid_[owner.uid] == 0) {
    namesPerUid_.erase(owner.uid);
  }
  if (--namesPerConnection_[owner.connection] == 0) {
    namesPerConnection_.erase(owner.connection);
  }
}

}  // namespace vantle::registry
