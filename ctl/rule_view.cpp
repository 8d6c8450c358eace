// The text and JSON of the rules in force and of a dry run.
#include "rule_view.h"

namespace vantle::ctl {
namespace {

// Renders a report of the rules in force, and the verdict on whether one user may own one name,
// each as text and as JSON. It decides nothing itself: verdict, rule and source arrive in the
// report or explanation. An empty rule is meaningful, as it separates "no rule matches" from "a
// rule names others" in a refusal. The JSON keeps such cases apart with null and fixed words, the
// text with different sentences.
const char* sourceWord(RulesSource source) {
  switch (source) {
    case RulesSource::kFile:
      return "file";
    case RulesSource::kLastGood:
      return "last-good";
    case RulesSource::kNone:
      return "none";
  }
  return "none";
}

// Pairs uids with user names by index and writes the decimal uid where the names run out: uids
// 1000 and 1001 with the single user "demo" give "demo 1001". A rule without uids gives "-", so
// the column is not blank.
std::string usersText(const PolicyRule& rule) {
  std::string text;
  for (size_t i = 0; i < rule.uids.size(); ++i) {
    const std::string user = i < rule.users.size() ? rule.users[i] : std::to_string(rule.uids[i]);
    text += (text.empty() ? "" : " ") + fieldText(user);
  }
  return text.empty() ? "-" : text;
}

}  // namespace

std::string rulesText(const RulesReport& report, TextForm form) {
  Table table;
  table.header = {"RULE", "PATTERN", "USERS"};
  for (const PolicyRule& rule : report.rules) {
    table.rows.push_back({fieldText(rule.location), fieldText(rule.pattern), usersText(rule)});
  }
  std::string text;
  // Only a terminal gets the line about the source; piped output is the table alone.
  if (form == TextForm::kTerminal) {
    text = report.source == RulesSource::kNone
               ? std::string("no policy: only uid 0 and the registry's uid own names\n")
               : "rules from " + fieldText(report.file) + " (" + sourceWord(report.source) +
                     ", read " + rfc3339Utc(report.read) + "):\n";
  }
  return text + renderTable(table, form);
}

Json rulesJson(const RulesReport& report) {
  Json rules = Json::array();
  for (const PolicyRule& rule : report.rules) {
    // Unlike the text column, the two arrays are written as held, so "users" may be shorter than
    // "uids".
    rules.push_back({{"rule", rule.location},
                     {"pattern", jsonText(rule.pattern)},
                     {"uids", rule.uids},
                     {"users", rule.users}});
  }
  // Without a source there is no file and no time of reading, so both are null rather than an
  // empty path and a default time.
  return Json{
      {"source", sourceWord(report.source)},
      {"file", report.source == RulesSource::kNone ? Json(nullptr) : Json(report.file)},
      {"read", report.source == RulesSource::kNone ? Json(nullptr) : Json(rfc3339Utc(report.read))},
      {"rules", std::move(rules)}};
}

std::string explanationText(const Explanation& explanation) {
  const std::string who =
      fieldText(explanation.user) + " (uid " + std::to_string(explanation.uid) + ")";
  const std::string name = fieldText(explanation.name);
  switch (explanation.verdict) {
    case Verdict::kGranted:
      return who + " may own " + name + ": rule " + fieldText(explanation.rule) + "\n";
    case Verdict::kPrivileged:
      return who + " may own " + name + ": uid " + std::to_string(explanation.uid) +
             " needs no rule\n";
    // A refusal leaves the switch, because its wording also depends on whether a rule was found.
    case Verdict::kRefused:
      break;
  }
  if (explanation.rule.empty()) {
    return who + " may not own " + name + ": no rule grants it\n";
  }
  return who + " may not own " + name + ": rule " + fieldText(explanation.rule) +
         " grants it to others\n";
}

Json explanationJson(const Explanation& explanation) {
  // The privileged verdict is tested first, as it too may come with an empty rule. "rule" serves
  // both a grant and a refusal by a rule, so a reader needs "allowed" to tell them apart.
  const char* reason = explanation.verdict == Verdict::kPrivileged ? "privileged"
                       : explanation.rule.empty()                  ? "no-rule"
                                                                   : "rule";
  return Json{{"name", jsonText(explanation.name)},
              {"user", explanation.user},
              {"uid", explanation.uid},
              {"allowed", explanation.verdict != Verdict::kRefused},
              {"reason", reason},
              {"rule", explanation.rule.empty() ? Json(nullptr) : Json(explanation.rule)}};
}

}  // namespace vantle::ctl
