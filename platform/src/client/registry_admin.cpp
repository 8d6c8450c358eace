// The administrator's client of the registry (registry_admin.h).
#include "client/registry_admin.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "client/deadline.h"
#include "client/registry_connection.h"

namespace vantle {

// Turns each administrative question into one request on a blocking connection and gathers the
// parts of its answer. connect() makes the socket and keeps the timeout, from which each later
// request starts a fresh deadline. The queries supply a payload, the expected kinds and a decoder,
// while askInParts() does the sending, the loop over parts and the fault handling. They share one
// connection, so a missed deadline or an answer that does not decode closes it for later queries
// too.
status_t RegistryAdmin::connect(Timeout timeout, std::unique_ptr<RegistryAdmin>* out) {
  Deadline deadline(timeout);
  UniqueFd socket;
  if (const status_t status = connectToTrustedRegistry(&socket, true, &deadline); status != kOk) {
    return status;
  }
  out->reset(new RegistryAdmin(std::move(socket), timeout));
  return kOk;
}

template <typename Decode>
status_t RegistryAdmin::askInParts(wire::Kind kind, const Parcel* payload, wire::Kind partKind,
                                   Decode&& decode) {
  // One deadline for the whole answer, however many parts it comes in.
  Deadline deadline(timeout_);
  RegistryMessage part;
  status_t status =
      client_.request(kind, wire::kRegistryHandle, payload != nullptr ? payload->data() : nullptr,
                      payload != nullptr ? payload->dataSize() : 0, partKind, &part, &deadline);
  // status comes from request() on the first pass and from receiveReply() afterwards, so both meet
  // the same checks. An answer in three parts takes one request() and two receiveReply() calls.
  for (;;) {
    if (status != kOk) {
      return unanswered(status);
    }
    if (wire::statusOf(part.header) != kOk) {
      return wire::statusOf(part.header);
    }
    if (!decode(wire::Bytes(part.payload))) {
      // Further parts may still be on their way; closing keeps them from being read as the answer
      // to a later request.
      client_.connection().close();
      return kDeadObject;
    }
    if ((part.header.flags & wire::kListPartMore) == 0) {
      return kOk;
    }
    status = client_.receiveReply(partKind, &part, &deadline);
  }
}

status_t RegistryAdmin::owners(std::vector<wire::OwnerEntry>* out) {
  // Parts gather in a local, so a failure midway leaves *out as it was.
  std::vector<wire::OwnerEntry> owners;
  const status_t status =
      askInParts(wire::Kind::kOwners, nullptr, wire::Kind::kOwnersPart,
                 [&](wire::Bytes bytes) { return wire::decodeOwnersPart(bytes, &owners); });
  if (status != kOk) {
    return status;
  }
  std::sort(owners.begin(), owners.end(),
            [](const wire::OwnerEntry& a, const wire::OwnerEntry& b) { return a.order < b.order; });
  *out = std::move(owners);
  return kOk;
}

status_t RegistryAdmin::owner(const String16& name, wire::OwnerEntry* out) {
  // Answered here without a request, so the connection stays usable.
  if (name.size() > wire::kMaxRequestNameUnits) {
    return kNameNotFound;
  }
  const Parcel payload = wire::encodeName(name);
  std::vector<wire::OwnerEntry> owners;
  const status_t status =
      askInParts(wire::Kind::kOwners, &payload, wire::Kind::kOwnersPart,
                 [&](wire::Bytes bytes) { return wire::decodeOwnersPart(bytes, &owners); });
  if (status != kOk) {
    return status;
  }
  // A successful answer about one name must hold exactly one entry; none or several is treated as
  // a broken protocol and ends the connection, whereas an error status from the registry leaves it
  // open.
  if (owners.size() != 1) {
    client_.connection().close();
    return kDeadObject;
  }
  *out = std::move(owners.front());
  return kOk;
}

status_t RegistryAdmin::rules(wire::RulesHead* head, std::vector<wire::RuleEntry>* out) {
  std::vector<wire::RuleEntry> rules;
  wire::RulesHead readHead;
  const status_t status = askInParts(
      wire::Kind::kRules, nullptr, wire::Kind::kRulesPart,
      [&](wire::Bytes bytes) { return wire::decodeRulesPart(bytes, &readHead, &rules); });
  if (status != kOk) {
    return status;
  }
  *head = std::move(readHead);
  *out = std::move(rules);
  return kOk;
}

status_t RegistryAdmin::explain(uint32_t uid, const String16& name, wire::ExplainVerdict* out) {
  // The payload carries uid beside the name, and the name's limit is two units lower than in
  // owner().
  if (name.size() > wire::kMaxRequestNameUnits - 2) {
    return kBadValue;
  }
  const Parcel payload = wire::encodeExplain(uid, name);
  return askInParts(wire::Kind::kExplain, &payload, wire::Kind::kExplainReply,
                    [&](wire::Bytes bytes) { return wire::decodeExplainReply(bytes, out); });
}

status_t RegistryAdmin::usage(wire::UsageReport* out) {
  return askInParts(wire::Kind::kUsage, nullptr, wire::Kind::kUsageReply,
                    [&](wire::Bytes bytes) { return wire::decodeUsageReply(bytes, out); });
}

}  // namespace vantle
