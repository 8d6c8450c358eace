// The table and JSON of each uid's share of the budgets.
#include "usage_view.h"

namespace vantle::ctl {
namespace {

std::string budgetText(const Budget& budget) {
  return std::to_string(budget.used) + "/" + std::to_string(budget.cap);
}

// Both the uid rows and the closing total are built here, so the order of these cells has to
// follow the header in usageTable.
std::vector<std::string> shareCells(std::string uid, std::string user, const BudgetShare& share) {
  return {std::move(uid),          std::move(user),          budgetText(share.connections),
          budgetText(share.names), budgetText(share.unread), budgetText(share.halfSent)};
}

Json budgetJson(const Budget& budget) { return Json{{"used", budget.used}, {"cap", budget.cap}}; }

Json shareJson(const BudgetShare& share) {
  return Json{{"connections", budgetJson(share.connections)},
              {"names", budgetJson(share.names)},
              {"unread", budgetJson(share.unread)},
              {"half_sent", budgetJson(share.halfSent)}};
}

}  // namespace

Table usageTable(const UsageReport& report) {
  Table table;
  table.header = {"UID", "USER", "CONNECTIONS", "NAMES", "UNREAD", "HALF-SENT"};
  for (const UidUsage& usage : report.uids) {
    table.rows.push_back(shareCells(std::to_string(usage.uid), fieldText(usage.user), usage.share));
  }
  // Added after the loop, so it stays last and is there even when no uid is listed; "*" keeps it
  // from being read as a uid.
  table.rows.push_back(shareCells("*", "all", report.all));
  return table;
}

Json usageJson(const UsageReport& report) {
  Json uids = Json::array();
  for (const UidUsage& usage : report.uids) {
    Json object = {{"uid", usage.uid}, {"user", usage.user}};
    // Merges the four budgets into the same object as uid and user, so they are not nested under a
    // key of their own. The "all" object has the same four keys and no uid or user.
    object.update(shareJson(usage.share));
    uids.push_back(std::move(object));
  }
  return Json{{"uids", std::move(uids)}, {"all", shareJson(report.all)}};
}

}  // namespace vantle::ctl
