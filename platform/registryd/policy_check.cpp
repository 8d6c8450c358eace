// What a policy file grants, for the administrator who checks it before a reload.
#include "policy_check.h"

namespace vantle::registry {

// Runs a policy file through the same RegistryPolicy::load the daemon uses and turns the outcome
// into texts and an exit status; nothing is printed here, the caller writes both texts.
std::string countOf(size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

PolicyCheck checkPolicyFile(const std::string& file, const UserResolver& users) {
  PolicyCheck check;
  RegistryPolicy policy;
  std::string error;
  std::vector<std::string> warnings;
  if (!RegistryPolicy::load(file, &policy, &error, &warnings, users)) {
    // A failed load returns early, so out stays empty and warnings gathered before the fault are
    // dropped.
    check.status = 2;
    check.err = "registryd: " + error + "\n";
    return check;
  }
  for (const std::string& warning : warnings) {
    check.err += "registryd: " + warning + "\n";
  }
  check.out = file + ": " + countOf(policy.ruleCount(), "rule") + "\n";
  for (const std::string& line : policy.describe()) {
    check.out += "  " + line + "\n";
  }
  return check;
}

}  // namespace vantle::registry
