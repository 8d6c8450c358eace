// The view of `registryctl usage [USER]` over each uid's share of the registry's budgets: plain
// values in, a table or JSON out (the command: admin_commands.h); the columns and keys are
// fixed here.
//
// table: UID USER CONNECTIONS NAMES UNREAD HALF-SENT, each budget "USED/CAP", then the row of
//        all unprivileged uids together ("*", "all", against the totals);
// JSON:  {"uids": [{"uid", "user", "connections", "names", "unread", "half_sent"}], "all": {...}}
//        with each budget {"used", "cap"}.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output_form.h"

namespace vantle::ctl {

struct Budget {
  uint64_t used = 0;
  uint64_t cap = 0;
};

// The budgets of one uid, or of all unprivileged uids together.
struct BudgetShare {
  Budget connections;
  Budget names;
  Budget unread;    // descriptors passed to the uid's peers and not yet read
  Budget halfSent;  // bytes of requests not yet whole
};

struct UidUsage {
  uid_t uid = 0;
  std::string user;
  BudgetShare share;
};

struct UsageReport {
  std::vector<UidUsage> uids;  // ascending by uid
  BudgetShare all;             // against the totals
};

Table usageTable(const UsageReport& report);
Json usageJson(const UsageReport& report);

}  // namespace vantle::ctl
