// The views of `registryctl list` and `registryctl status NAME` over the owners the registry
// reports: plain values in, a table or JSON out (the commands: admin_commands.h); the columns
// and keys are fixed here.
//
// list:   NAME PID PROCESS USER UNIT SINCE, in registration order;
//         JSON: an array of {"name", "uid", "user", "pid", "process", "unit", "since", "host"}.
// status: "KEY: value" lines (name, uid, user, pid, process, unit, since, host, rule, names);
//         JSON: the list's object with "rule" (null when the uid needs none) and "host_names".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output_form.h"

namespace vantle::ctl {

// One registered name as the registry holds it.
struct NameOwner {
  std::u16string name;
  uid_t uid = 0;
  pid_t pid = 0;
  WallClock::time_point since;  // when it was registered
  uint64_t hostId = 0;          // the host's connection: equal for the names of one host
};

// What the program found for the owner's process and uid (process_facts.h); "-" for unknown.
struct OwnerFacts {
  std::string process;
  std::string user;
  std::string unit;
};

struct OwnerRow {
  NameOwner owner;
  OwnerFacts facts;
};

// One name with what `status` adds: the rule that granted it (FILE:LINE; empty when its uid
// needs none) and the other names of its host, in registration order.
struct NameStatus {
  OwnerRow row;
  std::string rule;
  std::vector<std::u16string> hostNames;
};

Table listTable(const std::vector<OwnerRow>& rows);
Json listJson(const std::vector<OwnerRow>& rows);

std::string statusText(const NameStatus& status);
Json statusJson(const NameStatus& status);

}  // namespace vantle::ctl
