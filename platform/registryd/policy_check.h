// The administrator's reading of a policy file, as `registryd --check-policy FILE` and
// `registryd --reload PID` give it: what the file grants, or its first fault, and the status
// the command ends with. No daemon is touched.
#pragma once

#include <string>

#include "registry_policy.h"

namespace vantle::registry {

struct PolicyCheck {
  int status = 0;   // 0: the file is good; 2: it cannot be read or holds a fault
  std::string out;  // a good file: "FILE: N rules", then describe()'s lines
  std::string err;  // "registryd: " lines: each user skipped, or the fault
};

PolicyCheck checkPolicyFile(const std::string& file, const UserResolver& users = systemUserUid);

// "1 rule", "2 rules": a count and its noun for the log.
std::string countOf(size_t count, std::string_view noun);

}  // namespace vantle::registry
