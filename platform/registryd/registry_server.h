// The registry's event loop: one thread, epoll, every socket non-blocking, a buffer in and a
// queue out per connection. It reads the requests of docs/wire-format.md, answers them from the
// table of names in the order they came, and never waits on a peer: a connection with answers
// it has not read gets no more until it reads them, and one that lets its queue grow past the
// caps, or breaks the protocol, is closed. SIGTERM and SIGINT end the loop; SIGHUP calls the
// hang-up handler (reading the policy again) and never ends it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handle_tag.h"
#include "registry_policy.h"
#include "registry_table.h"
#include "unique_fd.h"
#include "vantle/status.h"
#include "wire.h"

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

  // Blocks SIGTERM, SIGINT and SIGHUP (they arrive through a descriptor instead) and sets up
  // the loop.
  status_t init();
  // The rules for adds from now on; names already registered stay. Without any, only uid 0 and
  // the registry's own uid may register names.
  void setPolicy(RegistryPolicy policy) { ownership_.replaceRules(std::move(policy)); }
  // Called on each SIGHUP, between requests.
  void setHangUpHandler(std::function<void()> handler) { onHangUp_ = std::move(handler); }
  // Serves until SIGTERM or SIGINT arrives (kOk), or the loop itself fails (-errno).
  status_t run();

 private:
  // A descriptor waiting in a connection's queue: it rides on the first byte of its message,
  // which is sent by itself, so that it arrives with the message it belongs to. Offsets count
  // every byte ever queued to the connection.
  struct QueuedFd {
    uint64_t start = 0;
    uint64_t end = 0;
    UniqueFd fd;
  };

  // A connection the registry made between a client and a host: its number and the key of its
  // handle tags, which only the host and the registry know.
  struct HeldChannel {
    uint32_t channel = 0;
    TagKey key;
  };

  struct Connection {
    ConnectionId id = 0;
    UniqueFd socket;
    ucred peer{};
    std::vector<uint8_t> in;   // received bytes not handled yet, starting at a message
    std::vector<uint8_t> out;  // queued bytes; out[0] is byte outBase of the stream
    uint64_t outBase = 0;
    size_t outSent = 0;  // bytes of out already sent
    std::vector<QueuedFd> fds;
    size_t fdsSent = 0;
    size_t fdsRefused = 0;  // queued descriptors the kernel would not pass (refuseDescriptor)
    // A listing in parts: its next part starts after listCursor (or at the first name).
    bool listing = false;
    bool listFromStart = false;
    std::u16string listCursor;
    uint32_t events = 0;  // the epoll interest registered
    bool closed = false;
    // As a client: the channel it holds to each host it has reached, by the host's connection.
    std::unordered_map<ConnectionId, HeldChannel> channels;
    // As a host: whether some client holds a channel to it (so that its close clears them).
    bool reached = false;
  };

  void acceptConnections();
  void acceptOne(UniqueFd socket);
  // Stops taking connections for a moment when out of descriptors: takes the waiting one with a
  // spare descriptor and closes it, so that the listener does not stay readable.
  void shedConnection();
  void onEvent(Connection& connection, uint32_t events);
  void onReadable(Connection& connection);

  // Answers buffered requests, sends, and writes the next part of a listing, as far as the
  // socket takes it. Returns false when the connection was closed.
  bool pump(Connection& connection);
  // Handles the complete requests in the buffer while the connection is not blocked.
  bool serve(Connection& connection);
  bool handle(Connection& connection, const wire::Header& header, const uint8_t* payload);
  bool handleList(Connection& connection);
  bool handleLookup(Connection& connection, const wire::Header& header, const uint8_t* payload);
  bool handleChange(Connection& connection, const wire::Header& header, const uint8_t* payload);
  // Connects the caller to the host: a new socket pair, one end queued to the host in a
  // new-client message, the other in *callerEnd. kOk, or the status for the lookup-reply.
  // held gets the new channel's number and key (number 0 when no key could be made).
  status_t grant(const Connection& caller, Connection& host, uint32_t handle, UniqueFd* callerEnd,
                 HeldChannel* held);
  bool queueListPart(Connection& connection);
  // Sends queued bytes until the socket would block.
  bool flush(Connection& connection);
  // The next queued message goes without its descriptor, which the kernel would not pass.
  static void refuseDescriptor(Connection& connection);
  // Queues one message; closes the connection when its queue passes the caps.
  bool queue(Connection& connection, const wire::Header& header, const uint8_t* payload,
             UniqueFd fd = UniqueFd());
  // Whether a host's connection is still open, asked of the kernel now.
  static bool isOpen(const Connection& connection);
  static bool blocked(const Connection& connection);
  static bool hasWholeMessage(const Connection& connection);
  static size_t queuedBytes(const Connection& connection);
  static size_t queuedFds(const Connection& connection);
  void updateInterest(Connection& connection);
  void close(Connection& connection);
  Connection* find(ConnectionId id);
  void log(std::string_view verb, std::u16string_view name);
  void logChange(std::string_view verb, std::u16string_view name, const ucred& peer,
                 status_t status);

  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd signals_;
  UniqueFd spare_;
  LogSink log_;
  std::function<void()> onHangUp_;
  NameOwnership ownership_;
  RegistryTable table_;
  std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections_;
  std::unordered_map<uint32_t, size_t> connectionsPerUid_;
  // Connections closed during this round of events, freed at its end so that no reference
  // held further up the stack dangles.
  std::vector<std::unique_ptr<Connection>> closed_;
  ConnectionId nextId_;
  uint32_t nextChannel_ = 1;  // 0 is wire::kNoChannel
  std::vector<uint8_t> readBuffer_;
};

}  // namespace vantle::registry
