// The registry's per-account budgets, one ledger each (budget/uid_ledger.h), with the caps of
// registry_limits.h; the names' own ledger is the table's. A peer holds its charges to them
// (PeerCharges, peer.h) and gives them all back when it closes.
#pragma once

#include "budget/uid_ledger.h"
#include "budget/uid_owners.h"
#include "peer.h"
#include "registry_limits.h"

namespace vantle::registry {

struct RegistryBudgets {
  UidLedger connections{{kMaxConnectionsPerUid, kMaxConnections, kReservedConnections}};
  // The privileged peers' unread descriptors are not counted: their charges are never made.
  UidLedger unreadFds{{kMaxUnreadFdsPerUid, kMaxUnreadFds, 0}};
  UidLedger partialBytes{{kMaxPartialBytesPerUid, kMaxPartialBytes, kReservedPartialBytes}};

  // The charges, none made yet, of a peer charged under account.
  PeerCharges chargesFor(UidAccount account) {
    PeerCharges charges;
    charges.connection = LedgerCharge(connections, account.account, account.privileged);
    charges.unreadFds = LedgerCharge(unreadFds, account.account, account.privileged);
    charges.partialBytes = LedgerCharge(partialBytes, account.account, account.privileged);
    return charges;
  }
};

}  // namespace vantle::registry
