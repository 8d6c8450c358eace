// The record of the rules in force: its text form, read back, and its words for people.
#include "served_rules.h"

#include <charconv>
#include <ctime>

#include "policy_check.h"
#include "policy_words.h"

namespace vantle::registry {
namespace {

// Turns a ServedRules into a line-based record, reads that record back, and words the same data
// for people. servedRulesText writes the lines; parseServedRules splits each one and hands its
// words to readLine, which fills a local copy that reaches the caller only if the whole text
// holds. Writer and reader share the kSourceNames table, and ruleText serves both the record and
// the printed list, so a change to its form needs a matching change in readLine.
struct SourceName {
  RulesSource source;
  std::string_view word;
};
constexpr SourceName kSourceNames[] = {
    {RulesSource::kNoPolicy, "no-policy"},
    {RulesSource::kFile, "file"},
    {RulesSource::kLastGood, "last-good"},
    {RulesSource::kRootOnly, "root-only"},
};

template <typename Number>
bool readNumber(std::string_view word, Number* out) {
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "12x". *out already holds 12 by then, so callers must drop it on false.
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *out);
  return error == std::errc() && end == word.data() + word.size();
}

std::string ruleText(const PolicyRule& rule) {
  std::string text = "own " + policyWord(rule.pattern);
  for (const uint32_t uid : rule.uids) {
    text += " " + std::to_string(uid);
  }
  return text;
}

// One line of the record: its key and words; false for one that is not a line of it.
bool readLine(const std::vector<std::string>& words, ServedRules* out) {
  const std::string& key = words[0];
  if (key == "rule" && words.size() >= 4 && words[2] == "own") {
    PolicyRule rule;
    rule.pattern = words[3];
    if (!readNumber(words[1], &rule.line)) {
      return false;
    }
    for (size_t i = 4; i < words.size(); ++i) {
      uint32_t uid = 0;
      if (!readNumber(words[i], &uid)) {
        return false;
      }
      rule.uids.push_back(uid);
    }
    out->rules.push_back(std::move(rule));
    return true;
  }
  // Each remaining key takes exactly one value, so the value has to come back from the splitter as
  // a single word.
  if (words.size() != 2) {
    return false;
  }
  const std::string& value = words[1];
  if (key == "source") {
    for (const SourceName& name : kSourceNames) {
      if (name.word == value) {
        out->source = name.source;
        return true;
      }
    }
    return false;
  }
  if (key == "pid") {
    return readNumber(value, &out->pid);
  }
  if (key == "accepted") {
    return readNumber(value, &out->acceptedAt);
  }
  // A repeated key overwrites the earlier value, while rule lines add up in their order.
  std::string* field = key == "file"    ? &out->file
                       : key == "read"  ? &out->readFrom
                       : key == "fault" ? &out->fault
                                        : nullptr;
  if (field == nullptr) {
    return false;
  }
  *field = value;
  return true;
}

}  // namespace

std::string servedRulesText(const ServedRules& served) {
  std::string text = "# The rules registryd serves; `registryd --print-rules` shows them.\n";
  for (const SourceName& name : kSourceNames) {
    if (name.source == served.source) {
      text += "source " + std::string(name.word) + "\n";
    }
  }
  text += "pid " + std::to_string(served.pid) + "\n";
  text += "accepted " + std::to_string(served.acceptedAt) + "\n";
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string&>{"file", served.file},
        {"read", served.readFrom},
        {"fault", served.fault}}) {
    // An empty field gets no line, and the reader then leaves it at its default, which is empty
    // too.
    if (!value.empty()) {
      text += std::string(key) + " " + policyWord(value) + "\n";
    }
  }
  for (const PolicyRule& rule : served.rules) {
    text += "rule " + std::to_string(rule.line) + " " + ruleText(rule) + "\n";
  }
  return text;
}

bool parseServedRules(std::string_view text, ServedRules* out) {
  ServedRules served;
  bool sourceSeen = false;
  std::vector<std::string> words;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack its newline: npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string reason;
    if (!splitPolicyWords(line, &words, &reason)) {
      return false;
    }
    if (words.empty()) {
      continue;
    }
    if (!readLine(words, &served)) {
      return false;
    }
    sourceSeen = sourceSeen || words[0] == "source";
  }
  // A missing source line would otherwise pass as kNoPolicy, the default, hence the flag; a
  // missing pid shows as the default 0.
  if (!sourceSeen || served.pid <= 0) {
    return false;
  }
  *out = std::move(served);
  return true;
}

std::string dateText(int64_t secondsSinceEpoch) {
  const auto moment = static_cast<time_t>(secondsSinceEpoch);
  tm parts{};
  char text[32] = "";
  // A year too large for tm, or a text too long for the buffer, falls back to the bare seconds. A
  // four-digit year takes 23 characters and the terminator.
  if (::gmtime_r(&moment, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    return std::to_string(secondsSinceEpoch);
  }
  return text;
}

std::string servingText(const ServedRules& served) {
  if (served.source == RulesSource::kRootOnly || served.source == RulesSource::kNoPolicy) {
    return "serving the rules that grant only root: no last good copy";
  }
  return "serving the last good rules of " + dateText(served.acceptedAt);
}

std::string rulesText(const ServedRules& served) {
  std::string count = countOf(served.rules.size(), "rule");
  switch (served.source) {
    case RulesSource::kNoPolicy:
      return "no rules but root's: no policy file";
    case RulesSource::kFile:
      return count + " from " + served.readFrom;
    case RulesSource::kLastGood:
      return count + " from the last good copy " + served.readFrom + " of " +
             dateText(served.acceptedAt);
    case RulesSource::kRootOnly:
      return "no rules but root's: no last good copy";
  }
  // Reached only by a value outside the cases above, as a new enumerator without a case would be.
  return count;
}

std::string printRulesText(const ServedRules& served) {
  std::string text =
      "registryd (pid " + std::to_string(served.pid) + ") serves " + rulesText(served);
  // For the last good copy rulesText has already given the date.
  if (served.source == RulesSource::kFile) {
    text += ", read " + dateText(served.acceptedAt);
  }
  text += "\n";
  if (!served.fault.empty()) {
    text += "  not taken: " + served.fault + "\n";
  }
  for (const PolicyRule& rule : served.rules) {
    text += "  " + served.readFrom + ":" + std::to_string(rule.line) + ": " + ruleText(rule) + "\n";
  }
  return text;
}

}  // namespace vantle::registry
