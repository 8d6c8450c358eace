// The tables and JSON of the owners of names.
#include "owner_view.h"

namespace vantle::ctl {
namespace {

// Turns owner rows that the caller has already filled in into a table, status lines or JSON,
// reading no file and asking no registry itself. The list and status JSON both start from one
// per-owner object, so a key added there shows up in both. In text, names and process facts go
// through fieldText; in JSON only the UTF-16 names are converted, by jsonText, and the facts go in
// as they are.
Json ownerJson(const OwnerRow& row) {
  return Json{{"name", jsonText(row.owner.name)},
              {"uid", row.owner.uid},
              {"user", row.facts.user},
              {"pid", row.owner.pid},
              {"process", row.facts.process},
              {"unit", row.facts.unit},
              {"since", rfc3339Utc(row.owner.since)},
              {"host", row.owner.hostId}};
}

}  // namespace

Table listTable(const std::vector<OwnerRow>& rows) {
  Table table;
  table.header = {"NAME", "PID", "PROCESS", "USER", "UNIT", "SINCE"};
  for (const OwnerRow& row : rows) {
    // Only position ties a cell to its column, so these six values must keep the order of the
    // header.
    table.rows.push_back({fieldText(row.owner.name), std::to_string(row.owner.pid),
                          fieldText(row.facts.process), fieldText(row.facts.user),
                          fieldText(row.facts.unit), rfc3339Utc(row.owner.since)});
  }
  return table;
}

Json listJson(const std::vector<OwnerRow>& rows) {
  Json list = Json::array();
  for (const OwnerRow& row : rows) {
    list.push_back(ownerJson(row));
  }
  return list;
}

std::string statusText(const NameStatus& status) {
  const NameOwner& owner = status.row.owner;
  const OwnerFacts& facts = status.row.facts;
  std::string names;
  for (const std::u16string& name : status.hostNames) {
    // The separator is picked before the append, so names "a" and "b" give "a b" with no space at
    // either end.
    names += (names.empty() ? "" : " ") + fieldText(name);
  }
  return "name: " + fieldText(owner.name) + "\nuid: " + std::to_string(owner.uid) +
         "\nuser: " + fieldText(facts.user) + "\npid: " + std::to_string(owner.pid) +
         "\nprocess: " + fieldText(facts.process) + "\nunit: " + fieldText(facts.unit) +
         "\nsince: " + rfc3339Utc(owner.since) + "\nhost: " + std::to_string(owner.hostId) +
         "\nrule: " + (status.rule.empty() ? "-" : fieldText(status.rule)) +
         "\nnames: " + (names.empty() ? "-" : names) + "\n";
}

Json statusJson(const NameStatus& status) {
  Json object = ownerJson(status.row);
  // An empty rule means the uid needs none: null here, "-" in the text form.
  object["rule"] = status.rule.empty() ? Json(nullptr) : Json(status.rule);
  Json names = Json::array();
  for (const std::u16string& name : status.hostNames) {
    names.push_back(jsonText(name));
  }
  object["host_names"] = std::move(names);
  return object;
}

}  // namespace vantle::ctl
