// Fuzz target: the registry's reading of what its peers send. The real RegistryServer runs its
// event loop on a thread of its own, listening on a socket in a private temporary folder; each
// input is sent over up to two fresh connections as chunks of bytes with descriptors attached
// (socket_feed.h), exactly as a peer's sendmsg calls would deliver them. A third connection,
// well-behaved and kept for the whole run, lists the names after each step: its answer proves
// the loop is still serving and has handled what came before. Whatever the input, everything
// the registry sends back keeps to the protocol, names are listed valid and sorted, log lines
// hold no control characters, and once the fuzzed connections close every name and every
// descriptor they brought is gone.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_targets.h"
#include "registry_server.h"
#include "socket_feed.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"
#include "vantle/unicode.h"
#include "wire/message_payloads.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::fuzz {
namespace {

// A registry that stays silent this long is hung (generous: a loaded machine is slow, not hung).
constexpr int kWaitMs = 30 * 1000;
constexpr int kMaxDrainRounds = 8;
constexpr int kSettleRounds = 4;

// A log line goes to a terminal: no C0 control, no DEL, no C1 control, whatever the name was.
void checkLogLine(std::string_view line) {
  for (const char c : line) {
    const auto byte = static_cast<uint8_t>(c);
    check(byte >= 0x20 && byte != 0x7F, "a log line holds no C0 control or DEL");
  }
  for (const char16_t unit : utf8ToUtf16(line)) {
    check(unit < 0x80 || unit > 0x9F, "a log line holds no C1 control");
  }
}

// The names of one list part, appended to *names; checked valid and in ascending order.
void readListPart(const std::vector<uint8_t>& payload, std::vector<String16>* names) {
  Parcel items;
  items.setData(payload.data(), payload.size());
  int32_t count = -1;
  check(items.readInt32(&count) == kOk && count >= 0, "a list part starts with its count");
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    check(items.readString16(&name) == kOk, "a list part holds its count of strings");
    check(wire::isValidName(name.view()), "only valid names are registered");
    check(names->empty() || names->back() < name, "names are listed in ascending order");
    names->push_back(std::move(name));
  }
  check(items.dataPosition() == items.dataSize(), "a list part holds nothing after its names");
}

class Registry {
 public:
  Registry() {
    char folder[] = "/tmp/vantle-fuzz-registry-XXXXXX";
    check(::mkdtemp(folder) != nullptr, "mkdtemp");
    folder_ = folder;
    path_ = folder_ + "/registry";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_un address = this->address();
    check(
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener.get(), 64) == 0,
        "listening on the registry's test socket");
    // Never destroyed: the loop runs until the process exits.
    auto* server = new registry::RegistryServer(std::move(listener), checkLogLine);
    std::thread([server] {
      check(server->init() == kOk, "RegistryServer::init");
      // The loop returns only on a fault, which the check below reports whatever its status.
      static_cast<void>(server->run());
      check(false, "the registry's loop returned");
    }).detach();
    observer_ = connect();
    static_cast<void>(std::atexit([] {
      ::unlink(instance().path_.c_str());
      ::rmdir(instance().folder_.c_str());
    }));
  }

  static Registry& instance() {
    static auto* registry = new Registry();
    return *registry;
  }

  UniqueFd connect() const {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = this->address();
    // An interrupted connect of a Unix socket may have connected already.
    const int connected = retryOnSignal([&] {
      const int result =
          ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      return result != 0 && errno == EISCONN ? 0 : result;
    });
    check(connected == 0, "connecting to the registry");
    return socket;
  }

  // Lists the names on the well-behaved connection. Since the registry answers in the order
  // events reach it, its answer also means that what the fuzzed connections sent before has
  // been handled.
  std::vector<String16> listNames() const {
    uint8_t request[wire::kHeaderSize];
    wire::Header header = wire::header(wire::Kind::kList);
    wire::encodeHeader(header, request);
    check(retryOnSignal([&] {
            return ::send(observer_.get(), request, sizeof request, MSG_NOSIGNAL);
          }) == sizeof request,
          "sending a list request");
    std::vector<String16> names;
    for (;;) {
      uint8_t bytes[wire::kHeaderSize];
      receive(bytes, sizeof bytes);
      const wire::Header part = wire::decodeHeader(bytes);
      check(part.is(wire::Kind::kListPart) && part.length <= wire::kMaxListPartPayload &&
                part.length % 4 == 0,
            "a list request is answered with list parts");
      std::vector<uint8_t> payload(part.length);
      receive(payload.data(), payload.size());
      readListPart(payload, &names);
      if ((part.flags & wire::kListPartMore) == 0) {
        return names;
      }
    }
  }

 private:
  sockaddr_un address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    check(path_.size() < sizeof address.sun_path, "socket path length");
    path_.copy(address.sun_path, path_.size());
    return address;
  }

  void receive(uint8_t* into, size_t size) const {
    size_t have = 0;
    while (have < size) {
      pollfd waiter{observer_.get(), POLLIN, 0};
      // A signal may cut the wait short; the wait starts again, which only makes it longer.
      check(retryOnSignal([&] { return ::poll(&waiter, 1, kWaitMs); }) == 1,
            "the registry answers in time");
      const ssize_t n =
          retryOnSignal([&] { return ::recv(observer_.get(), into + have, size - have, 0); });
      check(n > 0, "the registry keeps the well-behaved connection open");
      have += static_cast<size_t>(n);
    }
  }

  std::string folder_;
  std::string path_;
  UniqueFd observer_;
};

// Checks the messages a fuzzed connection got back, as far as they are complete.
void checkReplies(ReceivedStream& stream, size_t* carriers, std::vector<String16>* listing) {
  wire::Header header;
  std::vector<uint8_t> payload;
  while (stream.next(&header, &payload)) {
    check(header.length % 4 == 0, "a reply's length is a multiple of 4");
    switch (static_cast<wire::Kind>(header.kind)) {
      case wire::Kind::kListPart:
        readListPart(payload, listing);
        if ((header.flags & wire::kListPartMore) == 0) {
          listing->clear();
        }
        break;
      case wire::Kind::kLookupReply: {
        const status_t code = wire::statusOf(header);
        // Refused: not registered, a malformed name, or no connection to be made just now
        // (the host's queue is full, or the kernel passes no more descriptors).
        check(code == kOk || code < 0, "a lookup is found or refused with a negative errno");
        const bool shared = (header.flags & wire::kLookupSharedChannel) != 0;
        check(code == kOk ? header.length == wire::kLookupFoundPayloadSize || !shared
                          : header.length == 0,
              "a lookup found names its channel and tag, any other carries nothing");
        check(code == kOk || !shared, "only a lookup found points at a channel held already");
        // A new channel comes with its descriptor; one held already comes without.
        if (code == kOk && !shared) {
          ++*carriers;
        }
        break;
      }
      case wire::Kind::kStatusReply:
        break;
      // The administrator's answers: well formed, or refused with a status and nothing else.
      case wire::Kind::kOwnersPart: {
        std::vector<wire::OwnerEntry> owners;
        check(wire::decodeOwnersPart(wire::Bytes(payload.data(), payload.size()), &owners),
              "an owners part reads as one");
        break;
      }
      case wire::Kind::kRulesPart: {
        wire::RulesHead head;
        std::vector<wire::RuleEntry> rules;
        check(wire::decodeRulesPart(wire::Bytes(payload.data(), payload.size()), &head, &rules),
              "a rules part reads as one");
        break;
      }
      case wire::Kind::kExplainReply: {
        wire::ExplainVerdict verdict;
        check(wire::statusOf(header) != kOk ||
                  wire::decodeExplainReply(wire::Bytes(payload.data(), payload.size()), &verdict),
              "an explain reply reads as one");
        break;
      }
      case wire::Kind::kUsageReply: {
        wire::UsageReport report;
        check(wire::statusOf(header) != kOk ||
                  wire::decodeUsageReply(wire::Bytes(payload.data(), payload.size()), &report),
              "a usage reply reads as one");
        break;
      }
      case wire::Kind::kWatchEvent: {
        wire::WatchEventPayload event;
        check(wire::decodeWatchEvent(wire::Bytes(payload.data(), payload.size()), &event),
              "a watch event reads as one");
        break;
      }
      case wire::Kind::kNewClient:
        check(header.length == wire::kNewClientPayloadSize, "a new-client carries credentials");
        ++*carriers;
        break;
      default:
        check(false, "the registry sends only the answers of its requests and new clients");
    }
  }
}

}  // namespace

int registryInput(const uint8_t* data, size_t size) {
  Registry& registry = Registry::instance();
  check(registry.listNames().empty(), "no names are left from an earlier input");
  const size_t descriptorsBefore = countOpenDescriptors();

  UniqueFd connections[2];
  bool open[2] = {false, false};
  ReceivedStream streams[2];
  size_t carriers[2] = {0, 0};
  std::vector<String16> listings[2];
  bool closed[2] = {false, false};

  for (const Chunk& chunk : splitChunks(data, size)) {
    const unsigned channel = chunk.channel;
    if (!open[channel]) {
      connections[channel] = registry.connect();
      open[channel] = true;
    }
    if (closed[channel]) {
      continue;
    }
    if (!sendChunk(connections[channel].get(), chunk)) {
      // Full or closed: read what came back and try once more.
      registry.listNames();
      streams[channel].drain(connections[channel].get(), &closed[channel]);
      if (!closed[channel]) {
        sendChunk(connections[channel].get(), chunk);
      }
    }
  }

  // Read the answers until the registry has nothing more to say, as a patient peer would. One
  // quiet round is not enough: what a list request overtook comes a round later.
  int quietRounds = 0;
  for (int round = 0; round < kMaxDrainRounds && quietRounds < 2; ++round) {
    registry.listNames();
    bool any = false;
    for (unsigned channel = 0; channel < 2; ++channel) {
      if (!open[channel] || closed[channel]) {
        continue;
      }
      any |= streams[channel].drain(connections[channel].get(), &closed[channel]);
      checkReplies(streams[channel], &carriers[channel], &listings[channel]);
    }
    quietRounds = any ? 0 : quietRounds + 1;
  }
  for (unsigned channel = 0; channel < 2; ++channel) {
    // Also what came before the connection closed, read while the chunks were being sent.
    checkReplies(streams[channel], &carriers[channel], &listings[channel]);
    // A descriptor rides on the first byte of its message, so one may have come ahead of a
    // message that is not complete yet.
    const size_t received = streams[channel].descriptors();
    check(received >= carriers[channel] &&
              received <= carriers[channel] + (streams[channel].pending() > 0 ? 1 : 0),
          "exactly the found lookups and new clients carry a descriptor");
    connections[channel].reset();
  }

  // epoll may report the hang-ups a round after the list request that follows them, so give the
  // loop a few rounds: each answered list is one more.
  bool clean = false;
  for (int round = 0; round < kSettleRounds && !clean; ++round) {
    clean = registry.listNames().empty() && countOpenDescriptors() == descriptorsBefore;
  }
  check(clean, "the names and descriptors of closed connections are gone");
  return 0;
}

}  // namespace vantle::fuzz

#ifdef VANTLE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vantle::fuzz::registryInput(data, size);
}
#endif
