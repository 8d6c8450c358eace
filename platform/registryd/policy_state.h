// The registry's state directory (`--state-dir DIR`, or the service manager's
// $STATE_DIRECTORY): DIR/last-good.policy, a copy of the last policy file the daemon accepted,
// on which it starts when the file has a fault, and DIR/rules, the record of the rules it
// serves (served_rules.h). Both are replaced whole (a new file renamed over the old), so that a
// reader never sees half of one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "served_rules.h"

namespace vantle::registry {

// Where `registryd --print-rules` looks without --state-dir or $STATE_DIRECTORY: the unit's
// StateDirectory=.
inline constexpr std::string_view kDefaultStateDir = "/var/lib/vantle";

class PolicyState {
 public:
  // dir empty: nothing is kept.
  explicit PolicyState(std::string dir) : dir_(std::move(dir)) {}

  bool keeps() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  std::string copyPath() const { return dir_ + "/last-good.policy"; }
  std::string rulesPath() const { return dir_ + "/rules"; }

  // Replaces the last good copy with text. False, with *error, when it cannot be written.
  [[nodiscard]] bool saveLastGood(std::string_view text, std::string* error) const;
  // Whether a last good copy is there at all (one that cannot be read is still named).
  bool hasLastGood() const;
  // The last good copy's text and when it was accepted (the copy's modification time). False,
  // with *error, when there is none or it cannot be read.
  [[nodiscard]] bool readLastGood(std::string* text, int64_t* acceptedAt, std::string* error) const;
  // Replaces the record of the rules served.
  [[nodiscard]] bool writeServed(const ServedRules& served, std::string* error) const;
  // The record of the rules served. False, with *error, when there is none or it is not one.
  [[nodiscard]] bool readServed(ServedRules* served, std::string* error) const;

 private:
  // Writes text to path through a new file renamed over it, synced so that a crash leaves
  // either the old file or the new one.
  [[nodiscard]] bool replaceFile(const std::string& path, std::string_view text,
                                 std::string* error) const;

  std::string dir_;
};

}  // namespace vantle::registry
