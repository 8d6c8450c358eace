// The registry's answers to the administrator's requests (docs/wire-format.md): the owners of
// every name or of one, the rules in force with their source, a dry run of them for a uid and a
// name, and each account's share of the budgets. Owners and rules come in parts, like a listing:
// a part is queued only once the previous one has left the queue (registry_serving.cpp pumps
// it), so that one answer of any size costs the daemon one part of memory and the caller one
// round trip. Owners, rules and the dry run are open to every peer (the facts are visible in
// /proc and in the policy file already); the budgets of another account only to the privileged.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "registry_server.h"
#include "vantle/parcel.h"
#include "vantle/unicode.h"
#include "wire/message_payloads.h"

namespace vantle::registry {
namespace {

static_assert(kMaxConnections <= wire::kMaxUsageRows,
              "every account that holds anything holds a connection");

wire::OwnerEntry ownerEntry(const std::u16string& name, const NameOwner& owner) {
  return {name, owner.uid, owner.pid, owner.connection, owner.sinceMs, owner.order};
}

wire::RulesSource sourceOf(RulesSource source) {
  switch (source) {
    case RulesSource::kFile:
      return wire::RulesSource::kFile;
    case RulesSource::kLastGood:
      return wire::RulesSource::kLastGood;
    case RulesSource::kRootOnly:
      return wire::RulesSource::kRootOnly;
    case RulesSource::kNoPolicy:
      break;
  }
  return wire::RulesSource::kNone;
}

uint32_t count32(size_t count) {
  return static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX));
}

}  // namespace

void RegistryServer::logVerb(std::string_view verb) {
  if (log_) {
    log_(verb);
  }
}

void RegistryServer::handleOwners(Peer& peer, const wire::Header& header, const uint8_t* payload) {
  if (header.length == 0) {
    logVerb("owners");
    peer.listing = true;
    peer.listingOf = Peer::Listing::kOwners;
    peer.listFromStart = true;
    peer.listCursor.clear();
    queueOwnersPart(peer);
    return;
  }
  String16 name;
  const bool read = wire::decodeName(wire::Bytes(payload, header.length), &name);
  log("owners", name.view());
  std::vector<wire::OwnerEntry> found;
  const NameOwner* owner = read ? table_.lookup(name.view()) : nullptr;
  if (owner != nullptr) {
    found.push_back(ownerEntry(std::u16string(name.view()), *owner));
  }
  const status_t status = !read ? kBadValue : owner == nullptr ? kNameNotFound : kOk;
  const Parcel part = wire::encodeOwnersPart(found);
  queue(peer,
        wire::header(wire::Kind::kOwnersPart, wire::kRegistryHandle, wire::statusCode(status), 0,
                     static_cast<uint32_t>(part.dataSize())),
        part.data());
}

void RegistryServer::queueOwnersPart(Peer& peer) {
  std::vector<wire::OwnerEntry> owners;
  size_t size = wire::kListPartCountSize;
  const bool more = table_.listOwners(peer.listFromStart, peer.listCursor,
                                      [&](const std::u16string& name, const NameOwner& owner) {
                                        const size_t item = wire::ownerEntrySize(name.size());
                                        if (item > wire::kMaxListPartPayload - size) {
                                          return false;
                                        }
                                        size += item;
                                        owners.push_back(ownerEntry(name, owner));
                                        return true;
                                      });
  peer.listFromStart = false;
  peer.listing = more;
  if (!more) {
    peer.listCursor = std::u16string();
  } else if (!owners.empty()) {
    peer.listCursor = owners.back().name;
  }
  const Parcel part = wire::encodeOwnersPart(owners);
  queue(peer,
        wire::header(wire::Kind::kOwnersPart, wire::kRegistryHandle, 0,
                     more ? wire::kListPartMore : 0, static_cast<uint32_t>(part.dataSize())),
        part.data());
}

void RegistryServer::handleRules(Peer& peer) {
  logVerb("rules");
  peer.listing = true;
  peer.listingOf = Peer::Listing::kRules;
  peer.rulesCursor = 0;
  queueRulesPart(peer);
}

void RegistryServer::queueRulesPart(Peer& peer) {
  wire::RulesHead head;
  head.source = sourceOf(served_.source);
  head.acceptedAt = served_.acceptedAt;
  head.file = utf8ToUtf16(served_.file.substr(0, wire::kMaxPolicyPathBytes));
  head.readFrom = utf8ToUtf16(served_.readFrom.substr(0, wire::kMaxPolicyPathBytes));
  const std::vector<PolicyRule>& all = ownership_.rules().rules();
  std::vector<wire::RuleEntry> rules;
  size_t size = wire::rulesHeadSize(head);
  size_t next = std::min(peer.rulesCursor, all.size());
  for (; next < all.size(); ++next) {
    wire::RuleEntry rule{count32(all[next].line), 0, utf8ToUtf16(all[next].pattern), {}};
    size_t uids = all[next].uids.size();
    const size_t room = wire::kMaxListPartPayload - size;
    if (wire::ruleEntrySize(rule.pattern.size(), uids) > room) {
      // A rule that no part could hold whole goes alone, with what of its uids fits.
      const size_t bare = wire::ruleEntrySize(rule.pattern.size(), 0);
      if (!rules.empty() || bare > room) {
        break;
      }
      uids = (room - bare) / 4;
      rule.flags = wire::kRuleUidsCut;
    }
    rule.uids.assign(all[next].uids.begin(), all[next].uids.begin() + static_cast<ptrdiff_t>(uids));
    size += wire::ruleEntrySize(rule.pattern.size(), uids);
    rules.push_back(std::move(rule));
  }
  // A pattern too long for any part (none the parser takes) is passed over rather than stall.
  if (rules.empty() && next < all.size()) {
    ++next;
  }
  peer.rulesCursor = next;
  const bool more = next < all.size();
  peer.listing = more;
  const Parcel part = wire::encodeRulesPart(head, rules);
  queue(peer,
        wire::header(wire::Kind::kRulesPart, wire::kRegistryHandle, 0,
                     more ? wire::kListPartMore : 0, static_cast<uint32_t>(part.dataSize())),
        part.data());
}

void RegistryServer::handleExplain(Peer& peer, const wire::Header& header, const uint8_t* payload) {
  uint32_t uid = 0;
  String16 name;
  const bool read = wire::decodeExplain(wire::Bytes(payload, header.length), &uid, &name);
  log("explain", name.view());
  wire::ExplainVerdict verdict;
  status_t status = read && wire::isValidName(name.view()) ? kOk : kBadValue;
  if (status == kOk) {
    const PolicyRule* rule = ownership_.rules().decidingRule(uid, name.view());
    if (ownership_.privileged(uid)) {
      verdict.verdict = wire::Verdict::kPrivileged;
    } else {
      verdict.verdict = ownership_.check(uid, name.view()) == kOk ? wire::Verdict::kGranted
                                                                  : wire::Verdict::kRefused;
    }
    if (rule != nullptr && verdict.verdict != wire::Verdict::kPrivileged) {
      verdict.line = count32(rule->line);
      verdict.file = utf8ToUtf16(served_.readFrom.substr(0, wire::kMaxPolicyPathBytes));
    }
  }
  const Parcel reply = wire::encodeExplainReply(verdict);
  queue(peer,
        wire::header(wire::Kind::kExplainReply, wire::kRegistryHandle, wire::statusCode(status), 0,
                     static_cast<uint32_t>(reply.dataSize())),
        reply.data());
}

void RegistryServer::handleUsage(Peer& peer) {
  logVerb("usage");
  const UidLedger* ledgers[wire::kUsageBudgets] = {&budgets_.connections, &table_.nameLedger(),
                                                   &budgets_.unreadFds, &budgets_.partialBytes};
  wire::UsageReport report;
  std::map<uint32_t, wire::UsageCounts> held;
  for (size_t budget = 0; budget < wire::kUsageBudgets; ++budget) {
    report.perAccountCap[budget] = count32(ledgers[budget]->caps().perAccount);
    report.totalCap[budget] = count32(ledgers[budget]->caps().total);
    report.all[budget] = count32(ledgers[budget]->heldByAll());
    for (const auto& [account, amount] : ledgers[budget]->accounts()) {
      // Another account's share is the privileged caller's to see; everyone sees their own.
      if (peer.privileged() || account == peer.account.account) {
        held[account][budget] = count32(amount);
      }
    }
  }
  for (const auto& [account, counts] : held) {
    report.rows.push_back({account, counts});
  }
  const Parcel reply = wire::encodeUsageReply(report);
  queue(peer,
        wire::header(wire::Kind::kUsageReply, wire::kRegistryHandle, 0, 0,
                     static_cast<uint32_t>(reply.dataSize())),
        reply.data());
}

}  // namespace vantle::registry
