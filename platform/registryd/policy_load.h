// Which rules the daemon serves, at its start and at each reload, and what it says of them. A
// good policy file is served and kept as the last good copy; a file with a fault is never
// served: a reload keeps the rules in force, and a start (with a state directory) takes the
// last good copy, or with none the rules that grant only root, and says so loudly each time,
// instead of leaving the registry down for a slip in one line.
#pragma once

#include <string>
#include <vector>

#include "policy_state.h"
#include "registry_policy.h"
#include "served_rules.h"

namespace vantle::registry {

struct PolicyLoad {
  // Whether policy (and served) are to be served from now on; false when the rules in force
  // stay, or, at a start without a state directory, when there is nothing to serve.
  bool take = false;
  RegistryPolicy policy;
  ServedRules served;              // pid left 0: the caller's to set
  std::vector<std::string> lines;  // for the log, "registryd: ..." each, without newline
};

// The rules to start with from the policy file (empty: none), the state kept beside it, and
// the clock's now.
PolicyLoad loadAtStart(const std::string& file, const PolicyState& state, int64_t now,
                       const UserResolver& users = systemUserUid);

// The rules after a reload of file, with current the record of those in force.
PolicyLoad loadOnReload(const std::string& file, const PolicyState& state,
                        const ServedRules& current, int64_t now,
                        const UserResolver& users = systemUserUid);

// The record of served's rules written to the state directory, if it keeps one, with pid as the
// daemon that serves them; a line for the log when it cannot be written.
void publishServed(const PolicyState& state, ServedRules served, pid_t pid,
                   std::vector<std::string>* lines);

}  // namespace vantle::registry
