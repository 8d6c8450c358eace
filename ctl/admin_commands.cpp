// The commands over the registry's administrator requests: the registry's answer turned into
// the views' plain values, with what /proc and /etc/passwd tell of each owner, each file read
// once per process or uid however many names they hold.
#include "admin_commands.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "budget/uid_owners.h"
#include "client/registry_admin.h"
#include "monitor_command.h"
#include "owner_view.h"
#include "process_facts.h"
#include "rule_view.h"
#include "usage_view.h"
#include "vantle/text_output.h"
#include "vantle/unicode.h"
#include "watch_command.h"

namespace vantle::ctl {
namespace {

// Runs the registryctl commands that query the registry. Each run connects through connectAdmin,
// makes its requests and returns an exit status at once when one fails. Only after the requests
// succeed are the wire entries turned into view structs, with a Facts made for that run filling in
// user and process details. The output is built whole, as JSON or text as run.json says, and
// written by a single print at the end, so a failed run leaves no partial view.
void print(const std::string& text) { aout.write(text.data(), text.size()); }

// Says what is wrong when the count of words is not from least to most.
bool checkCount(int wordCount, int least, int most, const char* wrong) {
  // Both ends are allowed: usage passes 0 and 1, so one word is fine and two complain. Equal
  // bounds demand an exact count, which lets the runs index words without testing wordCount again.
  if (wordCount < least || wordCount > most) {
    complain(wrong);
    return false;
  }
  return true;
}

// A connection to the registry; kStatusOk, or the failure said.
int connectAdmin(std::unique_ptr<RegistryAdmin>* admin) {
  const status_t status = RegistryAdmin::connect(kRegistryTimeout, admin);
  if (status == kOk) {
    return kStatusOk;
  }
  complain(status == kTimedOut ? "the registry did not answer" : "cannot reach the registry");
  return kStatusNoRegistry;
}

// The failure of a request, said; kStatusOk for kOk.
int requestFailure(status_t status) {
  if (status == kOk) {
    return kStatusOk;
  }
  // registryFailure gets the first look, and a status it maps to a failure is returned as it
  // stands. Whatever it leaves as kStatusOk is taken as a refusal and ends in kStatusError with
  // the raw number.
  if (const int failed = registryFailure(status); failed != kStatusOk) {
    return failed;
  }
  complain("the registry refused the request: status " + std::to_string(status));
  return kStatusError;
}

// The count is in milliseconds, unlike acceptedAt in rulesCommand, which is in seconds: 1500 here
// is one and a half seconds after the epoch.
WallClock::time_point sinceOf(int64_t milliseconds) {
  return WallClock::time_point(std::chrono::milliseconds(milliseconds));
}

// What /proc and /etc/passwd tell, each read once per pid or uid.
class Facts {
 public:
  const std::string& user(uid_t uid) {
    // try_emplace adds an empty string for a new uid and reports it through fresh, so userName
    // runs once per uid even if its answer is empty. The reference returned survives later
    // insertions, since std::map does not move its elements, but not the Facts itself.
    auto [it, fresh] = users_.try_emplace(uid);
    if (fresh) {
      it->second = userName(uid);
    }
    return it->second;
  }
  OwnerRow row(const wire::OwnerEntry& entry) {
    OwnerRow row;
    row.owner = {entry.name, entry.uid, entry.pid, sinceOf(entry.sinceMs), entry.host};
    auto [it, fresh] = processes_.try_emplace(entry.pid);
    if (fresh) {
      // The user stays empty in the cached facts because they are keyed by pid, while the user
      // follows each entry's uid; it is set on the row's own copy below.
      it->second = {processName(entry.pid), "", unitOf(entry.pid)};
    }
    row.facts = it->second;
    row.facts.user = user(entry.uid);
    return row;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<pid_t, OwnerFacts> processes_;
};

// FILE:LINE of the rule of a verdict; empty when none decided.
std::string ruleLocation(const wire::ExplainVerdict& verdict) {
  if (verdict.line == 0 || verdict.verdict == wire::Verdict::kPrivileged) {
    return {};
  }
  return utf16ToUtf8(verdict.file) + ":" + std::to_string(verdict.line);
}

Verdict verdictOf(wire::Verdict verdict) {
  switch (verdict) {
    case wire::Verdict::kGranted:
      return Verdict::kGranted;
    case wire::Verdict::kPrivileged:
      return Verdict::kPrivileged;
    case wire::Verdict::kRefused:
      break;
  }
  // Refused is the fallback, so a value outside the known ones is never shown as granted.
  return Verdict::kRefused;
}

RulesSource sourceOf(wire::RulesSource source) {
  switch (source) {
    case wire::RulesSource::kFile:
      return RulesSource::kFile;
    case wire::RulesSource::kLastGood:
      return RulesSource::kLastGood;
    case wire::RulesSource::kNone:
    case wire::RulesSource::kRootOnly:
      break;
  }
  // kRootOnly ends here too, so the views cannot tell it from kNone.
  return RulesSource::kNone;
}

// USER resolved, or the complaint made.
std::optional<uid_t> resolveUser(const char* word) {
  std::optional<uid_t> uid = uidOfUser(word);
  // The optional is tested, not the uid in it, since uid 0 is root and a valid answer.
  if (!uid) {
    complain("unknown user " + fieldText(std::string_view(word)));
  }
  return uid;
}

}  // namespace

bool checkListWords(int wordCount, char** /*words*/) {
  return checkCount(wordCount, 0, 0, "list takes no words");
}
bool checkStatusWords(int wordCount, char** /*words*/) {
  return checkCount(wordCount, 1, 1,
                    wordCount == 0 ? "status needs a NAME" : "status takes one NAME");
}
bool checkRulesWords(int wordCount, char** /*words*/) {
  return checkCount(wordCount, 0, 0, "rules takes no words");
}
bool checkExplainWords(int wordCount, char** /*words*/) {
  return checkCount(wordCount, 2, 2, "explain needs a USER and a NAME");
}
bool checkUsageWords(int wordCount, char** /*words*/) {
  return checkCount(wordCount, 0, 1, "usage takes at most a USER");
}

int listCommand(int /*wordCount*/, char** /*words*/, const CtlRun& run) {
  std::unique_ptr<RegistryAdmin> admin;
  std::vector<wire::OwnerEntry> owners;
  if (const int failed = connectAdmin(&admin); failed != kStatusOk) {
    return failed;
  }
  if (const int failed = requestFailure(admin->owners(&owners)); failed != kStatusOk) {
    return failed;
  }
  Facts facts;
  std::vector<OwnerRow> rows;
  rows.reserve(owners.size());
  for (const wire::OwnerEntry& owner : owners) {
    rows.push_back(facts.row(owner));
  }
  print(run.json ? jsonLine(listJson(rows)) : renderTable(listTable(rows), run.form));
  return kStatusOk;
}

int statusCommand(int /*wordCount*/, char** words, const CtlRun& run) {
  const String16 name(words[0]);
  std::unique_ptr<RegistryAdmin> admin;
  if (const int failed = connectAdmin(&admin); failed != kStatusOk) {
    return failed;
  }
  std::vector<wire::OwnerEntry> owners;
  if (const int failed = requestFailure(admin->owners(&owners)); failed != kStatusOk) {
    return failed;
  }
  const wire::OwnerEntry* found = nullptr;
  for (const wire::OwnerEntry& owner : owners) {
    // The loop runs to the end, so a later match would replace an earlier one. found points into
    // owners, which must not change while it is in use.
    found = owner.name == name.view() ? &owner : found;
  }
  if (found == nullptr) {
    complain(fieldText(name.view()) + " is not registered");
    return kStatusError;
  }
  wire::ExplainVerdict verdict;
  // Asks for the owner's uid, not that of the user running the tool, so the rule shown is the one
  // that applies to the owner.
  if (const int failed = requestFailure(admin->explain(found->uid, name, &verdict));
      failed != kStatusOk) {
    return failed;
  }
  Facts facts;
  NameStatus status;
  status.row = facts.row(*found);
  status.rule = ruleLocation(verdict);
  for (const wire::OwnerEntry& owner : owners) {
    // Comparing addresses keeps the found entry out of its own list. With a and b on host 7 and c
    // on host 8, the status of a lists b alone.
    if (owner.host == found->host && &owner != found) {
      status.hostNames.push_back(owner.name);
    }
  }
  print(run.json ? jsonLine(statusJson(status)) : statusText(status));
  return kStatusOk;
}

int rulesCommand(int /*wordCount*/, char** /*words*/, const CtlRun& run) {
  std::unique_ptr<RegistryAdmin> admin;
  if (const int failed = connectAdmin(&admin); failed != kStatusOk) {
    return failed;
  }
  wire::RulesHead head;
  std::vector<wire::RuleEntry> rules;
  if (const int failed = requestFailure(admin->rules(&head, &rules)); failed != kStatusOk) {
    return failed;
  }
  Facts facts;
  RulesReport report;
  report.source = sourceOf(head.source);
  report.file = utf16ToUtf8(head.file);
  report.read = WallClock::time_point(std::chrono::seconds(head.acceptedAt));
  const std::string readFrom = utf16ToUtf8(head.readFrom);
  for (const wire::RuleEntry& rule : rules) {
    PolicyRule row{readFrom + ":" + std::to_string(rule.line), rule.pattern, {}, {}};
    // A cut list is still shown: the complaint goes out before the report is printed, and the
    // command still returns kStatusOk.
    if ((rule.flags & wire::kRuleUidsCut) != 0) {
      complain("rule " + fieldText(row.location) + " names more uids than one answer holds: " +
               std::to_string(rule.uids.size()) + " shown");
    }
    for (const uint32_t uid : rule.uids) {
      // uids and users grow together, so the same index in both means the same user.
      row.uids.push_back(uid);
      row.users.push_back(facts.user(uid));
    }
    report.rules.push_back(std::move(row));
  }
  print(run.json ? jsonLine(rulesJson(report)) : rulesText(report, run.form));
  return kStatusOk;
}

int explainCommand(int /*wordCount*/, char** words, const CtlRun& run) {
  // Resolved before connecting, so an unknown user is reported even when the registry is down.
  const std::optional<uid_t> uid = resolveUser(words[0]);
  if (!uid) {
    return kStatusError;
  }
  const String16 name(words[1]);
  std::unique_ptr<RegistryAdmin> admin;
  if (const int failed = connectAdmin(&admin); failed != kStatusOk) {
    return failed;
  }
  wire::ExplainVerdict verdict;
  const status_t status = admin->explain(*uid, name, &verdict);
  // Taken out before requestFailure because here kBadValue is about the NAME that was typed, and
  // the message can say so.
  if (status == kBadValue) {
    complain(fieldText(name.view()) + " is not a valid name");
    return kStatusError;
  }
  if (const int failed = requestFailure(status); failed != kStatusOk) {
    return failed;
  }
  Explanation explanation{words[0], *uid, std::u16string(name.view()), verdictOf(verdict.verdict),
                          ruleLocation(verdict)};
  print(run.json ? jsonLine(explanationJson(explanation)) : explanationText(explanation));
  return kStatusOk;
}

int usageCommand(int wordCount, char** words, const CtlRun& run) {
  // Left unset, it lets every account through; it is an optional so that uid 0 can be asked for as
  // well.
  std::optional<uid_t> only;
  if (wordCount == 1) {
    only = resolveUser(words[0]);
    if (!only) {
      return kStatusError;
    }
  }
  std::unique_ptr<RegistryAdmin> admin;
  if (const int failed = connectAdmin(&admin); failed != kStatusOk) {
    return failed;
  }
  wire::UsageReport usage;
  if (const int failed = requestFailure(admin->usage(&usage)); failed != kStatusOk) {
    return failed;
  }
  // Pairs each amount held with its cap by index, so both must keep the same order: 3 held and a
  // cap of 10 at index 0 give {3, 10} first.
  const auto share = [](const wire::UsageCounts& held, const wire::UsageCounts& caps) {
    return BudgetShare{
        {held[0], caps[0]}, {held[1], caps[1]}, {held[2], caps[2]}, {held[3], caps[3]}};
  };
  Facts facts;
  UsageReport report;
  for (const wire::UsageRow& row : usage.rows) {
    if (!only || *only == row.account) {
      // The uids of no user share one account, which no user name stands for.
      const std::string user =
          row.account == UidOwners::kSharedAccount ? std::string("-") : facts.user(row.account);
      report.uids.push_back({row.account, user, share(row.held, usage.perAccountCap)});
    }
  }
  // The totals are the registry's own, not a sum of the rows above, so naming a USER does not
  // shrink them.
  report.all = share(usage.all, usage.totalCap);
  print(run.json ? jsonLine(usageJson(report)) : renderTable(usageTable(report), run.form));
  return kStatusOk;
}

bool asksOnItsOwnConnection(int (*run)(int, char**, const CtlRun&)) {
  // Commands are told apart by function pointer, so a new one that makes its own connection has to
  // be added here.
  return run == listCommand || run == statusCommand || run == rulesCommand ||
         run == explainCommand || run == usageCommand || run == watchCommand ||
         run == monitorCommand || run == captureCommand;
}

}  // namespace vantle::ctl
