// The views of `registryctl rules` and `registryctl explain USER NAME` over the policy the
// registry holds: plain values in, text or JSON out (the commands: admin_commands.h); the
// columns and keys are fixed here.
//
// rules:   on a terminal "rules from FILE (SOURCE, read TIME):" then RULE PATTERN USERS;
//          piped only the rows; JSON {"source", "file", "read", "rules": [{"rule", "pattern",
//          "uids", "users"}]}, source "file", "last-good" or "none".
// explain: "USER (uid U) may own NAME: rule FILE:LINE", "... may own NAME: uid U needs no
//          rule", "... may not own NAME: rule FILE:LINE grants it to others" or "... may not
//          own NAME: no rule grants it"; JSON {"name", "user", "uid", "allowed", "reason",
//          "rule"}, reason "rule", "privileged" or "no-rule", rule null when none decided.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "output_form.h"

namespace vantle::ctl {

struct PolicyRule {
  std::string location;            // FILE:LINE
  std::u16string pattern;          // a whole name, or a prefix and "*"
  std::vector<uid_t> uids;         // in the order the line names them
  std::vector<std::string> users;  // their names (process_facts.h), one per uid
};

enum class RulesSource {
  kFile,      // read from the file
  kLastGood,  // the file is bad or gone: the last rules read from it stay in force
  kNone,      // the registry runs without a policy: only the privileged own names
};

struct RulesReport {
  RulesSource source = RulesSource::kNone;
  std::string file;
  WallClock::time_point read;  // when the rules in force were read
  std::vector<PolicyRule> rules;
};

enum class Verdict {
  kGranted,     // the rule that decides names the uid
  kPrivileged,  // uid 0 or the registry's own uid: no rule needed
  kRefused,     // the rule that decides names others, or no rule matches
};

struct Explanation {
  std::string user;  // as the administrator gave it (a name or a uid)
  uid_t uid = 0;
  std::u16string name;
  Verdict verdict = Verdict::kRefused;
  std::string rule;  // FILE:LINE of the rule that decides; empty when none does
};

std::string rulesText(const RulesReport& report, TextForm form);
Json rulesJson(const RulesReport& report);

std::string explanationText(const Explanation& explanation);
Json explanationJson(const Explanation& explanation);

}  // namespace vantle::ctl
