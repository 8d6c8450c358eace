// What a policy file grants, for the administrator who checks it before a reload.
#include "policy_check.h"

#include <algorithm>

namespace vantle::registry {

// Turns a policy file, or the record of the rules a daemon serves, into the text and exit status
// of a command, and changes neither. A check parses the file into a policy local to the call; the
// reload check runs that same check first and only extends its error text. Printing starts from
// the served record instead, and reads the policy file again just to compare the two.
std::string countOf(size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

PolicyCheck checkPolicyFile(const std::string& file, const UserResolver& users) {
  PolicyCheck check;
  RegistryPolicy policy;
  std::string error;
  std::vector<std::string> warnings;
  // On a fault the warnings gathered so far are dropped and out stays empty.
  if (!RegistryPolicy::load(file, &policy, &error, &warnings, users)) {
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

PolicyCheck checkReload(const std::string& file, const PolicyState& state, pid_t pid,
                        const UserResolver& users) {
  PolicyCheck check = checkPolicyFile(file, users);
  ServedRules served;
  std::string error;
  // The record is read only after a fault, and its pid must match, since another daemon may have
  // written it. The newline is taken off so that both halves share one line; status stays 2.
  if (check.status != 0 && state.keeps() && state.readServed(&served, &error) &&
      served.pid == pid && check.err.ends_with('\n')) {
    check.err.pop_back();
    check.err += "; " + servingText(served) + "\n";
  }
  return check;
}

namespace {

bool sameRules(const std::vector<PolicyRule>& a, const std::vector<PolicyRule>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const PolicyRule& x, const PolicyRule& y) {
                      return x.line == y.line && x.pattern == y.pattern && x.uids == y.uids;
                    });
}

// How the policy file on disk stands beside the rules served: empty when they agree.
std::string fileNow(const ServedRules& served, const UserResolver& users) {
  if (served.file.empty()) {
    return "";
  }
  RegistryPolicy policy;
  std::string error;
  if (!RegistryPolicy::load(served.file, &policy, &error, nullptr, users)) {
    return "  " + served.file + " now: " + error + "\n";
  }
  // While the last good copy or the root-only rules are served, a good file is reported even if
  // its rules are equal.
  if (served.source == RulesSource::kFile && sameRules(policy.rules(), served.rules)) {
    return "";
  }
  return "  " + served.file + " now grants other rules: a reload takes them\n";
}

}  // namespace

PolicyCheck printServedRules(const PolicyState& state, const std::function<bool(pid_t)>& isRunning,
                             const UserResolver& users) {
  PolicyCheck check;
  ServedRules served;
  std::string error;
  if (!state.readServed(&served, &error)) {
    check.status = 1;
    check.err = "registryd: " + error + "\n";
    return check;
  }
  if (!isRunning(served.pid)) {
    check.status = 1;
    check.err = "registryd: no registry serves the rules of " + state.rulesPath() + ": pid " +
                std::to_string(served.pid) + " is not running\n";
    return check;
  }
  // A fault in the file on disk is only added to out; status stays 0.
  check.out = printRulesText(served) + fileNow(served, users);
  return check;
}

}  // namespace vantle::registry
