// The daemon's choice of rules at its start and at each reload.
#include "policy_load.h"

namespace vantle::registry {
namespace {

// The file read and parsed; on success its text stays in *text for the copy.
bool readGood(const std::string& file, const UserResolver& users, RegistryPolicy* policy,
              std::string* text, std::string* error, std::vector<std::string>* lines) {
  std::vector<std::string> warnings;
  if (!readPolicyText(file, text, error) ||
      !RegistryPolicy::parse(file, *text, users, policy, error, &warnings)) {
    return false;
  }
  for (const std::string& warning : warnings) {
    lines->push_back("registryd: " + warning);
  }
  return true;
}

// A good file taken: its rules and its record; the copy replaced when the state keeps one.
void takeFile(const std::string& file, const PolicyState& state, int64_t now,
              const std::string& text, PolicyLoad* load) {
  load->take = true;
  load->served.source = RulesSource::kFile;
  load->served.file = file;
  load->served.readFrom = file;
  load->served.acceptedAt = now;
  load->served.rules = load->policy.rules();
  if (std::string error; state.keeps() && !state.saveLastGood(text, &error)) {
    load->lines.push_back("registryd: cannot keep the last good copy: " + error);
  }
}

}  // namespace

PolicyLoad loadAtStart(const std::string& file, const PolicyState& state, int64_t now,
                       const UserResolver& users) {
  PolicyLoad load;
  if (file.empty()) {
    load.take = true;
    load.served.acceptedAt = now;
    return load;
  }
  std::string text;
  std::string fault;
  if (readGood(file, users, &load.policy, &text, &fault, &load.lines)) {
    takeFile(file, state, now, text, &load);
    return load;
  }
  if (!state.keeps()) {
    load.lines.push_back("registryd: " + fault);
    return load;
  }
  // The copy was a good file once; the users its names resolve to are looked up again.
  load.take = true;
  load.served.file = file;
  load.served.fault = fault;
  std::string copyError;
  if (state.readLastGood(&text, &load.served.acceptedAt, &copyError) &&
      RegistryPolicy::parse(state.copyPath(), text, users, &load.policy, &copyError, nullptr)) {
    load.served.source = RulesSource::kLastGood;
    load.served.readFrom = state.copyPath();
    load.served.rules = load.policy.rules();
  } else {
    load.policy = RegistryPolicy();
    load.served.source = RulesSource::kRootOnly;
    load.served.acceptedAt = now;
    if (state.hasLastGood()) {
      load.lines.push_back("registryd: the last good copy is not used: " + copyError);
    }
  }
  load.lines.push_back("registryd: " + fault + "; " + servingText(load.served));
  return load;
}

PolicyLoad loadOnReload(const std::string& file, const PolicyState& state,
                        const ServedRules& current, int64_t now, const UserResolver& users) {
  PolicyLoad load;
  std::string text;
  std::string fault;
  if (readGood(file, users, &load.policy, &text, &fault, &load.lines)) {
    takeFile(file, state, now, text, &load);
    return load;
  }
  load.lines.push_back("registryd: " + fault + "; " + servingText(current));
  return load;
}

void publishServed(const PolicyState& state, ServedRules served, pid_t pid,
                   std::vector<std::string>* lines) {
  if (!state.keeps()) {
    return;
  }
  served.pid = pid;
  if (std::string error; !state.writeServed(served, &error)) {
    lines->push_back("registryd: cannot record the rules in force: " + error);
  }
}

}  // namespace vantle::registry
