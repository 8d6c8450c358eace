// Who may register which names. uid 0 and the registry's own uid may register any valid name;
// any other uid only what the policy file (`registryd --policy FILE`) grants it, and nothing
// without one. The file holds one rule per line, blank lines and comments aside:
//
//   own PATTERN WHO...   # a comment may follow the words
//
// PATTERN is a whole name, or a prefix and one `*` at its end (`demo.*`: every name starting
// with "demo.", `*` alone: every name). WHO is a user name, resolved when the file is read, or a
// numeric uid. Words are separated by spaces and tabs; a word in double quotes may hold blanks
// (policy_words.h). For each name the most specific pattern that matches it decides alone: a
// whole name before every prefix, a longer prefix before a shorter one; rules with the same
// pattern add up. Pure logic but for reading the file and the user lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantle/status.h"

namespace vantle::registry {

// The largest policy file read: far more rules than any registry needs, and a bound on what a
// wrong path (a device, a log) can make the daemon read.
inline constexpr size_t kMaxPolicyBytes = size_t{1} << 20;

// The uid of a user name, or nullopt when there is no such user.
using UserResolver = std::function<std::optional<uint32_t>(const std::string& user)>;

// The system's user database (getpwnam_r).
std::optional<uint32_t> systemUserUid(const std::string& user);

// One `own` line as it was read: where it is, its pattern and the uids it grants (users that do
// not exist left out).
struct PolicyRule {
  size_t line = 0;
  std::string pattern;  // as written, unescaped, `*` included
  std::vector<uint32_t> uids;
};

// The text of a policy file, read only when it is a regular file of at most maxBytes (a whole
// number of MiB). It is opened without waiting (a FIFO has no writer to wait for); otherwise
// false with *error as "FILE: not a regular file", "FILE: larger than N MiB" or
// "FILE: cannot read: ERROR".
[[nodiscard]] bool readPolicyText(const std::string& path, std::string* text, std::string* error,
                                  size_t maxBytes = kMaxPolicyBytes);

class RegistryPolicy {
 public:
  // Reads the rules of a policy file's text. On a fault, false with *error as
  // "FILE:LINE: REASON" (file as given); *out is left as it was. A user that does not exist
  // is no fault: the rule goes on for its other users (its pattern still decides its names, so
  // that a stale user never widens what a broader rule grants), and warnings, when given, gets
  // "FILE:LINE: unknown user "NAME", skipped". Words in messages are escaped and cut short.
  // Linear in the size of the text.
  [[nodiscard]] static bool parse(std::string_view file, std::string_view text,
                                  const UserResolver& users, RegistryPolicy* out,
                                  std::string* error, std::vector<std::string>* warnings = nullptr);
  // Reads (readPolicyText) and parses the file at path.
  [[nodiscard]] static bool load(const std::string& path, RegistryPolicy* out, std::string* error,
                                 std::vector<std::string>* warnings = nullptr,
                                 const UserResolver& users = systemUserUid);

  // Whether the most specific pattern that matches name grants it to uid.
  bool grants(uint32_t uid, std::u16string_view name) const;

  // The rule that decides name for uid: of the most specific pattern that matches name, the
  // first line that names uid, else that pattern's first line; null when no pattern matches.
  const PolicyRule* decidingRule(uint32_t uid, std::u16string_view name) const;

  // The number of rules (`own` lines) read.
  size_t ruleCount() const { return rules_.size(); }
  // The rules in the order of the file.
  const std::vector<PolicyRule>& rules() const { return rules_; }

  // What the rules grant, one line per pattern in the order they decide (whole names, then
  // prefixes from the longest): "PATTERN: uid U V..." or "PATTERN: no uid", the pattern
  // escaped as in the log.
  std::vector<std::string> describe() const;

  // The whole names the rules grant (not the prefixes), each with the uids it is granted to,
  // sorted: what the registry guards from names that read alike.
  struct WholeNameGrant {
    std::u16string name;
    std::vector<uint32_t> uids;
  };
  std::vector<WholeNameGrant> wholeNameGrants() const;

  // Where decidingRule(uid, name) was read, "FILE:LINE"; empty when no pattern matches, so that
  // no rule decided.
  std::string decidingLine(uint32_t uid, std::u16string_view name) const;
  // Where one of its rules was read, "FILE:LINE".
  std::string whereRead(const PolicyRule& rule) const {
    return file_ + ":" + std::to_string(rule.line);
  }

 private:
  void addRule(size_t line, const std::vector<std::string>& words, const UserResolver& users,
               std::string* reason, std::vector<std::string>* unknownUsers);
  // Sorts each pattern's uids and drops the repeats, once all rules are in.
  void settle();

  // What one pattern text (a whole name, or a prefix without its `*`) grants: its uids, sorted
  // once the whole file is read, and its rules, as indexes into rules_ in the file's order.
  struct Pattern {
    std::vector<uint32_t> uids;
    std::vector<size_t> rules;
  };
  using Grants = std::map<std::u16string, Pattern, std::less<>>;

  // The most specific pattern that matches name (its whole name, else its longest prefix), or
  // null for none.
  const Pattern* decidingPattern(std::u16string_view name) const;

  std::string file_;  // as given to parse, for decidingLine
  Grants names_;
  Grants prefixes_;
  std::vector<PolicyRule> rules_;
};

// The check on every add: the rules of the moment and the uids that need none.
class NameOwnership {
 public:
  explicit NameOwnership(uint32_t registryUid) : registryUid_(registryUid) {}

  // New rules for later adds; which registered names they no longer grant is the server's
  // to settle.
  void replaceRules(RegistryPolicy rules) { rules_ = std::move(rules); }

  // kOk when uid may register name, kBadValue for a name that is not valid, kPermissionDenied
  // for one that no rule grants to it.
  [[nodiscard]] status_t check(uint32_t uid, std::u16string_view name) const;
  // The policy line that decides whether uid may own name (RegistryPolicy::decidingLine).
  std::string decidingLine(uint32_t uid, std::u16string_view name) const {
    return rules_.decidingLine(uid, name);
  }
  // Whether uid needs no rule: uid 0 and the registry's own.
  bool privileged(uint32_t uid) const { return uid == 0 || uid == registryUid_; }
  const RegistryPolicy& rules() const { return rules_; }

 private:
  uint32_t registryUid_;
  RegistryPolicy rules_;
};

}  // namespace vantle::registry
