// The registry's event loop: one thread, epoll, every socket non-blocking, a MessageReader in
// and a MessageWriter out per peer. It reads the requests of docs/wire-format.md, answers them
// from the table of names in the order they came, and never waits on a peer: a peer with
// answers it has not read gets no more until it reads them, and one that lets its queue grow
// past the caps, or breaks the protocol, is closed. Peers are served in turn by account (a uid, or
// the user whose uids it is one of: uid_owners.h), so that a user's number of connections buys it
// no more of the loop's time. SIGTERM and SIGINT end the loop; SIGHUP reads who owns which uids
// again and calls the hang-up handler (reading the policy again), and never ends it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "budget/uid_ledger.h"
#include "budget/uid_owners.h"
#include "lookalike_names.h"
#include "peer.h"
#include "process/log_writer.h"
#include "refusal_log.h"
#include "registry_budgets.h"
#include "registry_policy.h"
#include "registry_table.h"
#include "served_rules.h"
#include "vantle/status.h"
#include "wire/message_payloads.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::registry {

// Receives one log line, without its newline.
using LogSink = std::function<void(std::string_view line)>;

class RegistryServer {
 public:
  // listener: a listening, non-blocking socket. log: where the request lines go; empty for none.
  RegistryServer(UniqueFd listener, LogSink log);
  ~RegistryServer();
  RegistryServer(const RegistryServer&) = delete;
  RegistryServer& operator=(const RegistryServer&) = delete;

  // Blocks SIGTERM, SIGINT and SIGHUP (they arrive through a descriptor instead), sets up the
  // loop and reads who owns which uids (/etc/passwd, /etc/subuid).
  [[nodiscard]] status_t init();
  // The rules from now on. Without any, only uid 0 and the registry's own uid may register
  // names. A registered name the new rules no longer grant to its holder's uid is dropped, and
  // logged whether verbose or not (`remove NAME uid=U pid=P reason=policy`); returns how many.
  size_t setPolicy(RegistryPolicy policy);
  // The record of the rules in force (where they came from and when), for the rules request;
  // given with each setPolicy. Its rules are the policy's own, and not kept twice.
  void setServedRules(const ServedRules& served) {
    served_ = served;
    served_.rules.clear();
  }
  // Called on each SIGHUP, between requests.
  void setHangUpHandler(std::function<void()> handler) { onHangUp_ = std::move(handler); }
  // A descriptor the loop watches beside its peers (the policy read off the loop: a thread's
  // outcome), and what it calls, between requests, when fd is readable. Before init().
  void setWatched(int fd, std::function<void()> onReadable) {
    watchedFd_ = fd;
    onWatched_ = std::move(onReadable);
  }
  // The log the loop writes out whenever its descriptor takes more, so that no line waits on
  // its reader; null for none. It must outlive run().
  void setLogWriter(LogWriter* writer) { logWriter_ = writer; }
  // Serves until SIGTERM or SIGINT arrives (kOk), or the loop itself fails (-errno).
  [[nodiscard]] status_t run();

 private:
  // The loop, its signals, the log and the policy (registry_server.cpp).
  void onSignal();
  // Watches the log's descriptor for room while lines wait for it, and only then.
  void tendLog();
  Peer* find(ConnectionId id);
  void log(std::string_view verb, std::u16string_view name);
  void logChange(std::string_view verb, std::u16string_view name, const ucred& peer,
                 status_t status, std::string_view detail = {});
  // A line the log gets verbose or not: what the administrator's own act did.
  void notice(const std::string& line);
  // A refused add, in the log verbose or not but limited per uid (refusal_log.h): line is the
  // add's line, written when it is the first of its name to its uid.
  void logRefusal(const Peer& peer, std::u16string_view name, std::string line);
  // The refusal counts whose minute ended, and how long the loop may wait for the next (-1:
  // for good); at the end, every count left.
  void logDueRefusals();
  int refusalWaitMs() const;
  void flushRefusals();
  // Tells a host that the registry dropped one of its names (a name-dropped message).
  void tellDropped(Peer& host, const RemovedName& gone);

  // Peers coming and going (registry_peers.cpp).
  void acceptPeers();
  void acceptOne(UniqueFd socket);
  // Stops taking connections for a moment when out of descriptors: takes the waiting one with a
  // spare descriptor and closes it, so that the listener does not stay readable.
  void shedConnection();
  // Closes the peer now: off the loop, its names removed (and logged), its clients' channels to
  // it and every charge it made given back. Its record stays until the round ends (closed_), so
  // that a handler may close any peer, itself included, and go on: a closed peer is read no
  // more and takes no more messages.
  void close(Peer& peer);
  // Reads who owns which uids (/etc/passwd, /etc/subuid) for the peers that connect from now on.
  void readOwners();

  // Serving peers in turn (registry_serving.cpp).
  // onEvent, with a peer whose request ran out of memory dropped instead of the daemon.
  void serveEvent(Peer& peer, uint32_t events);
  void onEvent(Peer& peer, uint32_t events);
  void onReadable(Peer& peer);
  // Answers buffered requests, sends, and writes the next part of a listing, as far as the
  // socket takes it.
  void pump(Peer& peer);
  // Handles the complete requests in the buffer while the peer is not blocked, no more than its
  // account has left of this round's share; a peer with more is served again in the next round.
  void serve(Peer& peer);
  // A new round: the peers whose turn ended with requests left, before the events of the round.
  void serveLeftOver();
  // The end of a round: the closed peers' records go, and the peers that had their turn and have
  // more wait behind those that had none.
  void endRound();
  // Queues one message to the peer; closes it when its queue passes the caps.
  void queue(Peer& peer, const wire::Header& header, const uint8_t* payload,
             UniqueFd fd = UniqueFd());
  // Sends queued bytes until the socket would block; closes the peer when its socket fails.
  void flush(Peer& peer);
  // Whether a host's connection is still open, asked of the kernel now: before a lookup's answer,
  // so that a gone host is never handed out, and before an add, so that a name is free the
  // moment its holder's connection closes.
  [[nodiscard]] static bool isOpen(const Peer& peer);
  void updateInterest(Peer& peer);

  // The requests (registry_requests.cpp).
  void handle(Peer& peer, const wire::Header& header, const uint8_t* payload);
  void handleList(Peer& peer);
  void queueListPart(Peer& peer);
  void handleLookup(Peer& peer, const wire::Header& header, const uint8_t* payload);
  // Connects the caller to the host: a new socket pair, one end queued to the host in a
  // new-client message, the other in *callerEnd. kOk, or the status for the lookup-reply.
  // held gets the new channel's number and key (number 0 when no key could be made).
  [[nodiscard]] status_t grant(Peer& caller, Peer& host, uint32_t handle, UniqueFd* callerEnd,
                               HeldChannel* held);
  void handleChange(Peer& peer, const wire::Header& header, const uint8_t* payload);

  // The administrator's requests (registry_admin.cpp): the owners of names, the rules in force
  // and a dry run of them, and each account's share of the budgets.
  void handleOwners(Peer& peer, const wire::Header& header, const uint8_t* payload);
  void queueOwnersPart(Peer& peer);
  void handleRules(Peer& peer);
  void queueRulesPart(Peer& peer);
  void handleExplain(Peer& peer, const wire::Header& header, const uint8_t* payload);
  void handleUsage(Peer& peer);
  // A request line that names nothing.
  void logVerb(std::string_view verb);

  // The watch (registry_watch.cpp): a peer that asks is told of every change to the names its
  // pattern matches; tellWatchers sends one event to each such watcher, as far as its bounded
  // queue has room, and tellLost the count of those a watcher missed once it has room again.
  void handleWatch(Peer& peer, const wire::Header& header, const uint8_t* payload);
  void tellWatchers(wire::WatchEventKind kind, std::u16string_view name, uint32_t uid, int32_t pid,
                    uint32_t ruleLine = 0);
  void tellLost(Peer& watcher);

  // The descriptors peers have not read (registry_unread.cpp): whether `more` may be passed to
  // the peer as a host (a new client) or as a client (a lookup-reply); counting one; forgetting
  // those it read.
  [[nodiscard]] bool mayPass(Peer& peer, bool asHost, size_t more);
  void countUnread(Peer& peer, bool asHost);
  void settleUnread(Peer& peer);
  static void forgetUnread(Peer& peer);

  // Requests not yet whole (registry_partial.cpp): charges the unfinished tail of the peer's
  // buffer to its account, or gives back what it no longer holds; false when the charge would
  // pass a cap. Then, once enough was freed, hands the free pages back to the system.
  [[nodiscard]] bool chargePartial(Peer& peer);
  void returnFreedMemory();

  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd signals_;
  UniqueFd spare_;
  LogSink log_;
  std::function<void()> onHangUp_;
  int watchedFd_ = -1;
  std::function<void()> onWatched_;
  LogWriter* logWriter_ = nullptr;
  bool watchingLog_ = false;
  bool stopping_ = false;
  NameOwnership ownership_;
  UidOwners owners_;
  LookalikeGrants lookalikeGrants_;  // the policy's whole names, by skeleton
  RefusalLog refusals_;
  RegistryTable table_;
  ServedRules served_;
  // Declared before the peers, whose charges they hold.
  RegistryBudgets budgets_;
  // What each account has had answered in this round, out of kRequestsPerAccountRound.
  std::optional<UidLedger> turns_;
  size_t freedSinceReturn_ = 0;  // bytes of buffers freed since the pages last went back
  std::unordered_map<ConnectionId, std::unique_ptr<Peer>> peers_;
  // Peers closed during this round of events, freed at its end so that no reference held
  // further up the stack dangles.
  std::vector<std::unique_ptr<Peer>> closed_;
  // Peers whose turn ended with whole requests left in their buffers, for the next round: first
  // those that got no turn in this one, then (servedWithMore_) those that had theirs.
  std::vector<ConnectionId> nextRound_;
  std::vector<ConnectionId> servedWithMore_;
  std::vector<ConnectionId> thisRound_;
  // The peers that watch, in the order they asked; closed ones leave at the end of a round.
  std::vector<ConnectionId> watchers_;
  ConnectionId nextId_;
  uint32_t nextChannel_ = 1;  // 0 is wire::kNoChannel
  std::vector<uint8_t> readBuffer_;
};

}  // namespace vantle::registry
