// RegistryAdmin: the administrator's client of the registry (registryctl): the owners of names,
// the rules in force, a dry run of them and the budgets' use, each asked in one request whose
// answer may come in parts, all under one deadline per request like a service manager's
// (vantle/timeouts.h). A connection of its own, so that what the service manager does is left
// alone; it hosts nothing, so the registry sends it nothing unasked that it keeps.
#pragma once

#include <vector>

#include "client/registry_client.h"
#include "vantle/status.h"
#include "vantle/string16.h"
#include "vantle/timeouts.h"
#include "wire/message_payloads.h"

namespace vantle {

class RegistryAdmin {
 public:
  // A client of the trusted registry (connectToTrustedRegistry): kOk, or the connect's status.
  [[nodiscard]] static status_t connect(Timeout timeout, std::unique_ptr<RegistryAdmin>* out);

  // Every name's owner, in registration order.
  [[nodiscard]] status_t owners(std::vector<wire::OwnerEntry>* out);
  // One name's owner: kOk, or kNameNotFound.
  [[nodiscard]] status_t owner(const String16& name, wire::OwnerEntry* out);
  // The rules in force and where they came from.
  [[nodiscard]] status_t rules(wire::RulesHead* head, std::vector<wire::RuleEntry>* out);
  // Whether uid may own name and which rule decides; kBadValue for a name that is not valid.
  [[nodiscard]] status_t explain(uint32_t uid, const String16& name, wire::ExplainVerdict* out);
  // The caller's share of the budgets, or, when privileged, every account's.
  [[nodiscard]] status_t usage(wire::UsageReport* out);

 private:
  RegistryAdmin(UniqueFd socket, Timeout timeout) : client_(std::move(socket)), timeout_(timeout) {}

  // A request whose answer comes in parts; decode takes each part's payload.
  template <typename Decode>
  status_t askInParts(wire::Kind kind, const Parcel* payload, wire::Kind partKind, Decode&& decode);

  RegistryClient client_;
  Timeout timeout_;
};

}  // namespace vantle
