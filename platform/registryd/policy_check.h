// The administrator's reading of a policy file, as `registryd --check-policy FILE` and
// `registryd --reload PID` give it: what the file grants, or its first fault, and the status
// the command ends with; and of the rules a running daemon serves, as `registryd --print-rules`
// gives them. No daemon is touched.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "policy_state.h"
#include "registry_policy.h"

namespace vantle::registry {

struct PolicyCheck {
  int status = 0;   // 0: the file is good; 2: it cannot be read or holds a fault
  std::string out;  // a good file: "FILE: N rules", then describe()'s lines
  std::string err;  // "registryd: " lines: each user skipped, or the fault
};

PolicyCheck checkPolicyFile(const std::string& file, const UserResolver& users = systemUserUid);

// checkPolicyFile for `--reload PID`: a fault is followed, when state holds the record of the
// daemon pid, by what that daemon serves on ("; serving the last good rules of DATE"), so that
// a reload refused by the service manager says it as loudly as one the daemon refuses.
PolicyCheck checkReload(const std::string& file, const PolicyState& state, pid_t pid,
                        const UserResolver& users = systemUserUid);

// The rules in force of the daemon whose record state holds (printRulesText), and whether its
// policy file on disk now differs: "  FILE now: FILE:LINE: REASON" for a fault, "  FILE now
// grants other rules: a reload takes them" for a good file with other rules. Status 0; 1 when
// there is no record, or the daemon that wrote it no longer runs (isRunning(pid) false).
PolicyCheck printServedRules(const PolicyState& state, const std::function<bool(pid_t)>& isRunning,
                             const UserResolver& users = systemUserUid);

// "1 rule", "2 rules": a count and its noun for the log.
std::string countOf(size_t count, std::string_view noun);

}  // namespace vantle::registry
