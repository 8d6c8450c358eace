// The record of the rules a registry serves: where they came from (the policy file, the last
// good copy of it, or none), when they were accepted, the fault of the file when it was not
// taken, and each rule with its line. The daemon writes it to its state directory at each load
// (policy_state.h) and `registryd --print-rules` reads it back, so that what the running
// daemon holds can be seen beside the file on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry_policy.h"

namespace vantle::registry {

enum class RulesSource {
  kNoPolicy,  // started without --policy: only root and the registry's uid register names
  kFile,      // the policy file, as read
  kLastGood,  // the file has a fault: the copy of the last one accepted
  kRootOnly,  // the file has a fault and no copy was kept: only root and the registry's uid
};

struct ServedRules {
  RulesSource source = RulesSource::kNoPolicy;
  pid_t pid = 0;           // the daemon that serves them
  std::string file;        // the policy file named by --policy
  std::string readFrom;    // the file the rules were read from: file, or the copy
  int64_t acceptedAt = 0;  // when readFrom's text was accepted, in seconds since the epoch
  std::string fault;       // kLastGood, kRootOnly: the file's fault, "FILE:LINE: REASON"
  std::vector<PolicyRule> rules;
};

// The record as text, one `KEY WORD...` line each, words written as a policy file writes them.
std::string servedRulesText(const ServedRules& served);
// Reads servedRulesText's form back; false for a text that is not one.
[[nodiscard]] bool parseServedRules(std::string_view text, ServedRules* out);

// A moment for the log: "2027-01-04 14:20:00 UTC".
std::string dateText(int64_t secondsSinceEpoch);
// What the daemon serves after a fault of the file, for the log line that names the fault:
// "serving the last good rules of DATE", or "serving the rules that grant only root: no last
// good copy".
std::string servingText(const ServedRules& served);
// The rules and where they came from, for the start line and --print-rules: "N rules from
// FILE", "N rules from the last good copy COPY of DATE", "no rules but root's: no policy file"
// or "no rules but root's: no last good copy".
std::string rulesText(const ServedRules& served);
// What --print-rules writes: a heading line, the file's fault when it was not taken, then
// "  FILE:LINE: own PATTERN UID..." for each rule.
std::string printRulesText(const ServedRules& served);

}  // namespace vantle::registry
