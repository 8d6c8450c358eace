// Fuzz target: the client side's reading of its answers, the code through which vantle hears
// from the registry and from a service. The process plays the registry in a network namespace
// of its own (socket_feed.h). The input's first byte picks what the client does: list the
// names, look one up (and call what it got), or call an object whose connection the registry
// handed out properly. The rest is chunks: channel 0 is what the registry answers, channel 1
// what the object answers; both are written before the client asks and then closed for
// writing, so the client reads them as they arrive and meets their end instead of waiting.
// Whatever the answers: the requests the client sent are well-formed, a reply that is one
// well-formed invoke-reply and nothing more is taken exactly, and once the client has let go of
// everything no descriptor it received is left open.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz_targets.h"
#include "socket_feed.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "wire/descriptor_closer.h"
#include "wire/message_payloads.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::fuzz {
namespace {

enum class Operation { kList, kLookup, kCall };

constexpr char kName[] = "fuzz.name";
constexpr uint32_t kObjectHandle = 7;
constexpr uint32_t kCallCode = 3;

// The client's requests, as the registry received them: a list, or a lookup of kName.
void checkRegistryRequests(int registrySide, Operation operation) {
  ReceivedStream stream;
  bool closed = false;
  stream.drain(registrySide, &closed);
  check(stream.descriptors() == 0, "a client sends the registry no descriptors");
  wire::Header header;
  std::vector<uint8_t> payload;
  while (stream.next(&header, &payload)) {
    // A lookup may ask for a new connection to the host (when the reply named a channel the
    // client does not hold); nothing else carries flags.
    const uint32_t flagsAllowed = header.is(wire::Kind::kLookup) ? wire::kLookupNewChannel : 0;
    check(header.handle == wire::kRegistryHandle && header.code == 0 &&
              (header.flags & ~flagsAllowed) == 0,
          "a registry request names the registry and nothing else");
    if (operation == Operation::kList) {
      check(header.is(wire::Kind::kList) && payload.empty(), "listing sends list requests");
    } else {
      Parcel name;
      name.setData(payload.data(), payload.size());
      check(header.is(wire::Kind::kLookup) && name.readString16() == String16(kName) &&
                name.dataPosition() == payload.size(),
            "a lookup sends the name as one string");
    }
  }
  check(stream.pending() == 0, "registry requests are sent whole");
}

// The request of the call, as the object received it.
void checkInvokeRequest(int objectSide, const Parcel& request) {
  ReceivedStream stream;
  bool closed = false;
  stream.drain(objectSide, &closed);
  wire::Header header;
  std::vector<uint8_t> payload;
  check(stream.next(&header, &payload), "the call reached the object");
  check(header.is(wire::Kind::kInvoke) && header.handle == kObjectHandle &&
            header.code == kCallCode && header.flags == 0 &&
            payload == std::vector<uint8_t>(request.data(), request.data() + request.dataSize()),
        "an invoke carries the handle, the code and the request's bytes");
}

// When the object's answer is exactly one well-formed reply, sent in one piece without
// descriptors, the client must take it as it is.
void checkReply(const std::vector<uint8_t>& answer, bool descriptors, status_t status,
                const Parcel& reply) {
  if (descriptors || answer.size() < wire::kHeaderSize) {
    return;
  }
  const wire::Header header = wire::decodeHeader(answer.data());
  status_t hostStatus = kOk;
  if (!wire::decodeInvokeReply(header, kObjectHandle, &hostStatus) ||
      answer.size() != wire::kHeaderSize + header.length) {
    return;
  }
  check(status == hostStatus, "the call gives the host's status");
  check(reply.dataSize() == header.length &&
            std::memcmp(reply.data(), answer.data() + wire::kHeaderSize, header.length) == 0,
        "the reply holds the bytes the host sent");
}

// Writes the channel's chunks to the socket; returns the bytes that went, and whether any
// carried descriptors.
std::vector<uint8_t> feed(int socket, const std::vector<Chunk>& chunks, unsigned channel,
                          bool* descriptors) {
  std::vector<uint8_t> sent;
  for (const Chunk& chunk : chunks) {
    if (chunk.channel != channel) {
      continue;
    }
    size_t count = 0;
    const bool whole = sendChunk(socket, chunk, &count);
    sent.insert(sent.end(), chunk.bytes, chunk.bytes + count);
    *descriptors |= chunk.fdCount > 0 && count > 0;
    if (!whole) {
      break;
    }
  }
  check(::shutdown(socket, SHUT_WR) == 0, "closing the answers for writing");
  return sent;
}

void call(const sp<IBinder>& object, Parcel* reply, status_t* status) {
  Parcel request;
  check(request.writeInterfaceToken(String16("fuzz.IEcho")) == kOk,
        "the fixed items of the request are written");
  check(request.writeInt32(5) == kOk, "the fixed items of the request are written");
  *status = object->invoke(kCallCode, request, reply);
}

}  // namespace

int clientInput(const uint8_t* data, size_t size) {
  const int listener = ownRegistryListener();
  if (size == 0) {
    return 0;
  }
  const auto operation = static_cast<Operation>(data[0] % 3);
  const std::vector<Chunk> chunks = splitChunks(data + 1, size - 1);
  const size_t descriptorsBefore = countOpenDescriptors();
  {
    sp<ServiceManager> serviceManager = defaultServiceManager();
    check(serviceManager != nullptr, "defaultServiceManager reaches our registry");
    UniqueFd registrySide = acceptRegistryConnection(listener);
    bool descriptors = false;

    if (operation == Operation::kList) {
      const std::vector<uint8_t> sent = feed(registrySide.get(), chunks, 0, &descriptors);
      const Vector<String16> names = serviceManager->listNames();
      // A listing is at least one part (a header and its count), and each name in it takes at
      // least one word: an absent string is its length -1 alone.
      check(names.isEmpty() || wire::kHeaderSize + 4 * (1 + names.size()) <= sent.size(),
            "every name listed took at least a word of a list part");
    } else if (operation == Operation::kLookup) {
      feed(registrySide.get(), chunks, 0, &descriptors);
      const sp<IBinder> object = serviceManager->lookup(String16(kName));
      if (object != nullptr) {
        Parcel reply;
        status_t status = kOk;
        call(object, &reply, &status);
        check(status != kOk || reply.dataSize() % 4 == 0, "a reply holds whole items");
      }
    } else {
      int ends[2];
      check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
      UniqueFd objectSide(ends[0]);
      UniqueFd clientEnd(ends[1]);
      wire::Header found = wire::header(wire::Kind::kLookupReply);
      found.handle = kObjectHandle;
      sendWholeMessage(registrySide.get(), found, nullptr, clientEnd.get());
      clientEnd.reset();
      const sp<IBinder> object = serviceManager->lookup(String16(kName));
      check(object != nullptr, "a found lookup gives an object");
      const std::vector<uint8_t> answer = feed(objectSide.get(), chunks, 1, &descriptors);
      Parcel reply;
      status_t status = kOk;
      call(object, &reply, &status);
      Parcel request;
      check(request.writeInterfaceToken(String16("fuzz.IEcho")) == kOk,
            "the fixed items of the request are written");
      check(request.writeInt32(5) == kOk, "the fixed items of the request are written");
      checkInvokeRequest(objectSide.get(), request);
      checkReply(answer, descriptors, status, reply);
      // A second call after whatever the first one met (a dead object, a broken reply, or
      // answers that have run out) must end as cleanly.
      call(object, &reply, &status);
    }
    checkRegistryRequests(registrySide.get(), operation);
  }
  // What the code under test dropped is closed by its closer thread, a moment later.
  check(waitForPendingCloses(std::chrono::seconds(10)), "the closer gets through");
  check(countOpenDescriptors() == descriptorsBefore, "no descriptor is left behind");
  return 0;
}

}  // namespace vantle::fuzz

#ifdef VANTLE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vantle::fuzz::clientInput(data, size);
}
#endif
