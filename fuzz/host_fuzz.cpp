// Fuzz target: a host's reading of what arrives on its sockets, from the registry and from its
// clients. The process moves into a network namespace of its own and plays the registry there:
// defaultServiceManager connects to it, an ObjectHost publishes service-host's echo object, a
// stop object and a third one, and the registry grants the host a client connection for each
// of the first two. Then the input's
// chunks (socket_feed.h) go to the host as the registry (channel 0) or as the echo object's
// client (channel 1), with descriptors attached, and a call on the stop connection ends the
// host's loop. Whatever the input: the loop ends cleanly or reports the registry lost, the
// replies the client got are exactly those due to the requests it sent, in order, as far as
// they go, the echo object logs exactly the calls it served with the caller of its grant, and
// once the host is gone every descriptor it received is closed.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "captured_output.h"
#include "echo_object.h"
#include "fuzz_targets.h"
#include "socket_feed.h"
#include "unique_fd.h"
#include "vantle/local_object.h"
#include "vantle/object_host.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"
#include "wire.h"

namespace vantle::fuzz {
namespace {

constexpr uint32_t kEchoHandle = 1;  // the host numbers its objects from 1, in publish order
constexpr uint32_t kStopHandle = 2;
constexpr uint32_t kUngrantedHandle = 3;  // published, but no connection is granted for it
// The caller the registry names in the echo object's grant.
constexpr CallerInfo kCaller = {1234, 5678, 42};
constexpr char kEchoDescriptor[] = "fuzz.IEcho";

// Ends the host's loop on any call.
class StopObject : public LocalObject {
 public:
  StopObject() : LocalObject(String16("fuzz.IStop")) {}
  ObjectHost* host = nullptr;

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t, const CallerInfo&) override {
    host->quit();
    return kOk;
  }
};

void sendStatusReply(int registrySide) {
  wire::Header header;
  header.kind = static_cast<uint32_t>(wire::Kind::kStatusReply);
  sendWholeMessage(registrySide, header, nullptr, -1);
}

// Grants the host a connection to the object; returns the client's end.
UniqueFd grant(int registrySide, uint32_t handle, const CallerInfo& caller) {
  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  UniqueFd hostEnd(ends[0]);
  UniqueFd clientEnd(ends[1]);
  Parcel credentials;
  credentials.writeInt32(static_cast<int32_t>(caller.uid));
  credentials.writeInt32(static_cast<int32_t>(caller.gid));
  credentials.writeInt32(caller.pid);
  wire::Header header;
  header.kind = static_cast<uint32_t>(wire::Kind::kNewClient);
  header.handle = handle;
  header.length = static_cast<uint32_t>(credentials.dataSize());
  sendWholeMessage(registrySide, header, credentials.data(), hostEnd.get());
  return clientEnd;
}

// The host's add requests, as the registry receives them.
void checkAdds(int registrySide) {
  ReceivedStream stream;
  bool closed = false;
  stream.drain(registrySide, &closed);
  wire::Header header;
  std::vector<uint8_t> payload;
  for (uint32_t handle : {kEchoHandle, kStopHandle, kUngrantedHandle}) {
    check(stream.next(&header, &payload), "the host sent an add for each object");
    check(header.kind == static_cast<uint32_t>(wire::Kind::kAdd) && header.handle == handle,
          "an add names the object's handle");
  }
  check(!stream.next(&header, &payload) && stream.descriptors() == 0, "nothing but the adds");
}

struct Invoke {
  wire::Header header;
  std::vector<uint8_t> payload;
};

// The requests in the client's bytes, as the host must read them: up to the first header that
// breaks the format, after which the host drops the connection.
std::vector<Invoke> requestsIn(const std::vector<uint8_t>& bytes) {
  std::vector<Invoke> requests;
  size_t at = 0;
  while (bytes.size() - at >= wire::kHeaderSize) {
    const wire::Header header = wire::decodeHeader(bytes.data() + at);
    if (header.kind != static_cast<uint32_t>(wire::Kind::kInvoke) ||
        header.length > wire::kMaxInvokePayload || header.length % 4 != 0) {
      break;
    }
    if (bytes.size() - at - wire::kHeaderSize < header.length) {
      break;
    }
    const uint8_t* start = bytes.data() + at + wire::kHeaderSize;
    requests.push_back({header, std::vector<uint8_t>(start, start + header.length)});
    at += wire::kHeaderSize + header.length;
  }
  return requests;
}

// The reply each request is due: an echo on the granted handle (the descriptor query answered
// as LocalObject does), -1 and nothing on any other.
Invoke replyDue(const Invoke& request) {
  Invoke reply;
  reply.header.kind = static_cast<uint32_t>(wire::Kind::kInvokeReply);
  reply.header.handle = request.header.handle;
  if (request.header.handle != kEchoHandle) {
    reply.header.code = static_cast<uint32_t>(kPermissionDenied);
  } else if (request.header.code == kDescriptorQueryCode) {
    if (request.payload.empty()) {
      Parcel descriptor;
      descriptor.writeString16(String16(kEchoDescriptor));
      reply.payload.assign(descriptor.data(), descriptor.data() + descriptor.dataSize());
    } else {
      reply.header.code = static_cast<uint32_t>(kBadValue);
    }
  } else {
    reply.payload = request.payload;
  }
  reply.header.length = static_cast<uint32_t>(reply.payload.size());
  return reply;
}

// allDue: the host read everything the client sent before it stopped, so every request must
// have had its reply.
void checkReplies(int client, const std::vector<uint8_t>& sent, bool allDue) {
  ReceivedStream stream;
  bool closed = false;
  stream.drain(client, &closed);
  check(stream.descriptors() == 0, "a host sends its clients no descriptors");
  const std::vector<Invoke> requests = requestsIn(sent);
  wire::Header header;
  std::vector<uint8_t> payload;
  size_t index = 0;
  while (stream.next(&header, &payload)) {
    check(index < requests.size(), "a reply answers a request");
    const Invoke due = replyDue(requests[index++]);
    check(header.kind == due.header.kind && header.handle == due.header.handle &&
              header.code == due.header.code && header.flags == 0 &&
              header.length == due.header.length && payload == due.payload,
          "each reply is the one due to its request, in order");
  }
  check(!allDue || index == requests.size(), "every request the host read was answered");
}

// The echo object's log: one line per call it served, with the caller of its connection's grant
// and the call's code and size, for the requests on its handle in order.
void checkLog(const std::string& log, const std::vector<uint8_t>& sent, bool allDue) {
  std::string due;
  for (const Invoke& request : requestsIn(sent)) {
    if (request.header.handle != kEchoHandle) {
      continue;
    }
    const std::string line = "service-host: call fuzz.echo uid=" + std::to_string(kCaller.uid) +
                             " pid=" + std::to_string(kCaller.pid) +
                             " code=" + std::to_string(request.header.code) +
                             " size=" + std::to_string(request.payload.size()) + "\n";
    due += line;
  }
  check(due.starts_with(log) && (log.empty() || log.back() == '\n'),
        "the echo object logs each call it served, with the caller of its grant");
  check(!allDue || log == due, "the echo object served every request the host read");
}

}  // namespace

int hostInput(const uint8_t* data, size_t size) {
  const int listener = ownRegistryListener();
  static CapturedOutput logFile;  // made once, before the descriptors are counted
  const size_t descriptorsBefore = countOpenDescriptors();
  {
    sp<ServiceManager> serviceManager = defaultServiceManager();
    check(serviceManager != nullptr, "defaultServiceManager reaches our registry");
    UniqueFd registrySide(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    check(registrySide.valid(), "accepting the host's registry connection");

    ObjectHost host(serviceManager);
    host::EchoSettings settings;
    settings.descriptor = String16(kEchoDescriptor);
    TextOutput log(logFile.fd(), TextOutput::Buffering::kUnbuffered);
    const auto echo = sp<host::EchoObject>::make(String16("fuzz.echo"), settings, &host, &log);
    const auto stop = sp<StopObject>::make();
    stop->host = &host;
    const auto ungranted =
        sp<host::EchoObject>::make(String16("fuzz.ungranted"), settings, &host, nullptr);
    // The answers to the three adds, ahead of them.
    for (int i = 0; i < 3; ++i) {
      sendStatusReply(registrySide.get());
    }
    check(host.publish(String16("fuzz.echo"), echo) == kOk &&
              host.publish(String16("fuzz.stop"), stop) == kOk &&
              host.publish(String16("fuzz.ungranted"), ungranted) == kOk,
          "publishing the objects");
    checkAdds(registrySide.get());

    UniqueFd client = grant(registrySide.get(), kEchoHandle, kCaller);
    UniqueFd stopClient = grant(registrySide.get(), kStopHandle, CallerInfo{});

    std::vector<uint8_t> sentToClient;
    bool descriptorsToClient = false;
    bool channelOpen[2] = {true, true};
    const int channels[2] = {registrySide.get(), client.get()};
    for (const Chunk& chunk : splitChunks(data, size)) {
      if (!channelOpen[chunk.channel]) {
        continue;
      }
      size_t sent = 0;
      channelOpen[chunk.channel] = sendChunk(channels[chunk.channel], chunk, &sent);
      if (chunk.channel == 1) {
        sentToClient.insert(sentToClient.end(), chunk.bytes, chunk.bytes + sent);
        descriptorsToClient |= chunk.fdCount > 0 && chunk.size > 0;
      }
    }

    wire::Header stopCall;
    stopCall.kind = static_cast<uint32_t>(wire::Kind::kInvoke);
    stopCall.handle = kStopHandle;
    sendWholeMessage(stopClient.get(), stopCall, nullptr, -1);
    const status_t status = host.run(-1);
    check(status == kOk || status == kDeadObject, "the loop ends cleanly or on a lost registry");
    // The client's bytes are read before the stop call, which came later on a connection
    // granted after it, unless a receive had to stop at a chunk's descriptors, or the loop
    // ended on a lost registry.
    const bool allDue = status == kOk && !descriptorsToClient;
    checkReplies(client.get(), sentToClient, allDue);
    checkLog(logFile.take(), sentToClient, allDue);
  }
  check(countOpenDescriptors() == descriptorsBefore, "no descriptor is left behind");
  return 0;
}

}  // namespace vantle::fuzz

#ifdef VANTLE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vantle::fuzz::hostInput(data, size);
}
#endif
