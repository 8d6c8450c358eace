// Who may register which names. uid 0 and the registry's own uid may register any valid name;
// any other uid only what the policy file (`registryd --policy FILE`) grants it, and nothing
// without one. The file holds one rule per line, blank lines and lines starting with `#` aside:
//
//   own PATTERN WHO...
//
// PATTERN is a whole name, or a prefix and one `*` at its end (`demo.*`: every name starting
// with "demo.", `*` alone: every name). WHO is a user name, resolved when the file is read, or a
// numeric uid. Pure logic: reading the file is the one system call apart from the user lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantle/status.h"

namespace vantle::registry {

// The uid of a user name, or nullopt when there is no such user.
using UserResolver = std::function<std::optional<uint32_t>(const std::string& user)>;

// The system's user database (getpwnam_r).
std::optional<uint32_t> systemUserUid(const std::string& user);

class RegistryPolicy {
 public:
  // Reads the rules of a policy file's text. On a fault, false with *error as
  // "FILE:LINE: REASON" (file as given); *out is left as it was.
  static bool parse(std::string_view file, std::string_view text, const UserResolver& users,
                    RegistryPolicy* out, std::string* error);
  // Reads and parses the file at path; an unreadable file gives "FILE: cannot read: ERROR".
  static bool load(const std::string& path, RegistryPolicy* out, std::string* error,
                   const UserResolver& users = systemUserUid);

  // Whether a rule grants name to uid.
  bool grants(uint32_t uid, std::u16string_view name) const;

 private:
  void addRule(const std::vector<std::string_view>& words, const UserResolver& users,
               std::string* reason);

  struct Grant {
    uint32_t uid = 0;
    std::u16string pattern;  // the whole name, or the prefix without its `*`
    bool prefix = false;
  };

  std::vector<Grant> grants_;
};

// The check on every add: the rules of the moment and the uids that need none.
class NameOwnership {
 public:
  explicit NameOwnership(uint32_t registryUid) : registryUid_(registryUid) {}

  // New rules for later adds; names already registered stay.
  void replaceRules(RegistryPolicy rules) { rules_ = std::move(rules); }

  // kOk when uid may register name, kBadValue for a name that is not valid, kPermissionDenied
  // for one that no rule grants to it.
  status_t check(uint32_t uid, std::u16string_view name) const;

 private:
  uint32_t registryUid_;
  RegistryPolicy rules_;
};

}  // namespace vantle::registry
