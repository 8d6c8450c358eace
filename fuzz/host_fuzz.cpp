// Fuzz target: a host's reading of what arrives on its sockets, from the registry and from its
// clients. The process moves into a network namespace of its own and plays the registry there:
// defaultServiceManager connects to it, an ObjectHost publishes service-host's echo object, a
// stop object and a third object, and the registry grants the host a client connection to each
// of the first two (the echo's with a tag key, so that the client may claim the others). Then
// the input's chunks (socket_feed.h) go to the host as the registry (channel 0) or as the echo
// object's client (channel 1), with descriptors attached, and a call on the stop connection ends
// the host's loop. Whatever the input: the loop ends cleanly or reports the registry lost, the
// replies the client got are exactly those due to the messages it sent, in order, as far as they
// go, the echo object logs exactly the calls it served with the caller of its grant, and once
// the host is gone every descriptor it received is closed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "captured_output.h"
#include "echo_object.h"
#include "fuzz_targets.h"
#include "process/log_writer.h"
#include "socket_feed.h"
#include "vantle/local_object.h"
#include "vantle/object_host.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "wire/descriptor_closer.h"
#include "wire/handle_tag.h"
#include "wire/message_payloads.h"
#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace vantle::fuzz {
namespace {

constexpr uint32_t kEchoHandle = 1;  // the host numbers its objects from 1, in publish order
constexpr uint32_t kStopHandle = 2;
constexpr uint32_t kUngrantedHandle = 3;  // published; the client reaches it only by a claim
// The caller the registry names in the echo object's grant.
constexpr CallerInfo kCaller = {1234, 5678, 42};
constexpr char kEchoDescriptor[] = "fuzz.IEcho";
constexpr char kStopDescriptor[] = "fuzz.IStop";
// The tag key of the echo object's connection; seeds claim handles with tags made under it.
constexpr TagKey kKey = {0x0706050403020100, 0x0f0e0d0c0b0a0908};

// The bytes waiting to be read on a socket.
size_t bytesWaiting(int socket) {
  int count = 0;
  check(::ioctl(socket, FIONREAD, &count) == 0, "FIONREAD on the client's socket");
  return static_cast<size_t>(count);
}

// Ends the host's loop on a call. A host serves each channel a few messages per round, so the
// stop call may come round before the client's last ones: while the client has fewer than
// dueBytes of replies waiting, the call puts itself on its connection again for the next round
// instead, at most roundsLeft times (each round serves the client at least one message).
class StopObject : public LocalObject {
 public:
  StopObject() : LocalObject(String16(kStopDescriptor)) {}
  ObjectHost* host = nullptr;
  int client = -1;
  int stopClient = -1;
  size_t dueBytes = 0;
  size_t roundsLeft = 0;

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t, const CallerInfo&) override {
    if (client >= 0 && roundsLeft > 0 && bytesWaiting(client) < dueBytes) {
      --roundsLeft;
      wire::Header again = wire::header(wire::Kind::kInvoke);
      again.handle = kStopHandle;
      sendWholeMessage(stopClient, again, nullptr, -1);
      return kOk;
    }
    host->quit();
    return kOk;
  }
};

// An add's answer names the add's handle, as the registry's does.
void sendStatusReply(int registrySide, uint32_t handle) {
  wire::Header header = wire::header(wire::Kind::kStatusReply, handle);
  sendWholeMessage(registrySide, header, nullptr, -1);
}

// Grants the host a connection to the object, with a tag key for claims when one is given;
// returns the client's end.
UniqueFd grant(int registrySide, uint32_t handle, const CallerInfo& caller, const TagKey* key) {
  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  UniqueFd hostEnd(ends[0]);
  UniqueFd clientEnd(ends[1]);
  const auto credentials = wire::encodeNewClient(
      {caller.uid, caller.gid, caller.pid, key != nullptr, key != nullptr ? *key : TagKey{}});
  sendWholeMessage(registrySide,
                   wire::header(wire::Kind::kNewClient, handle, 0, 0, credentials.size),
                   credentials.data(), hostEnd.get());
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
    check(header.is(wire::Kind::kAdd) && header.handle == handle,
          "an add names the object's handle");
  }
  check(!stream.next(&header, &payload) && stream.descriptors() == 0, "nothing but the adds");
}

struct Message {
  wire::Header header;
  std::vector<uint8_t> payload;
};

bool isPublished(uint32_t handle) {
  return handle == kEchoHandle || handle == kStopHandle || handle == kUngrantedHandle;
}

// The messages in the client's bytes, as the host must read them: invokes and claims, up to the
// first header that breaks the format or the first claim that grants nothing (a wrong tag, or a
// handle the host does not serve), after which the host drops the connection.
std::vector<Message> messagesIn(const std::vector<uint8_t>& bytes) {
  std::vector<Message> messages;
  size_t at = 0;
  while (bytes.size() - at >= wire::kHeaderSize) {
    const wire::Header header = wire::decodeHeader(bytes.data() + at);
    if (!wire::accepts(header, wire::End::kServedChannel)) {
      break;
    }
    if (bytes.size() - at - wire::kHeaderSize < header.length) {
      break;
    }
    const uint8_t* start = bytes.data() + at + wire::kHeaderSize;
    std::vector<uint8_t> payload(start, start + header.length);
    uint64_t tag = 0;
    if (header.is(wire::Kind::kClaim) &&
        !(isPublished(header.handle) && wire::decodeClaim(payload, &tag) &&
          tag == handleTag(kKey, header.handle))) {
      break;
    }
    messages.push_back({header, std::move(payload)});
    at += wire::kHeaderSize + header.length;
  }
  return messages;
}

// What the host owes the client for its messages: a reply to each invoke (an echo on a granted
// echo handle, the descriptor query answered as LocalObject does, the runtime's own queries
// refused to this caller, -1 and nothing on a handle not granted), nothing for a claim (each one
// left grants its handle), and the echo object's log line for each call it serves. An invoke of
// the stop object other than those queries, once its handle is claimed, ends the host: nothing
// after it is owed.
struct Due {
  std::vector<Message> replies;
  std::string log;
};

bool runtimeQuery(uint32_t code) {
  return code == kStatsQueryCode || code == kHoldersQueryCode || code == kMonitorQueryCode;
}

Due dueFor(const std::vector<Message>& messages) {
  Due due;
  std::set<uint32_t> granted = {kEchoHandle};
  for (const Message& message : messages) {
    const uint32_t handle = message.header.handle;
    if (message.header.is(wire::Kind::kClaim)) {
      granted.insert(handle);
      continue;
    }
    Message reply;
    reply.header = wire::header(wire::Kind::kInvokeReply);
    reply.header.handle = handle;
    // A handle not granted, and the runtime's own queries, which it answers on any object to
    // uid 0 and the host's own uid only (the fuzz caller is neither): refused, and nothing ends.
    if (granted.count(handle) == 0 || runtimeQuery(message.header.code)) {
      reply.header.code = static_cast<uint32_t>(kPermissionDenied);
    } else if (message.header.code == kDescriptorQueryCode) {
      // Every object answers the query itself, the stop object too: it ends nothing.
      if (message.payload.empty()) {
        Parcel descriptor;
        check(descriptor.writeString16(
                  String16(handle == kStopHandle ? kStopDescriptor : kEchoDescriptor)) == kOk,
              "the descriptor is written");
        reply.payload.assign(descriptor.data(), descriptor.data() + descriptor.dataSize());
      } else {
        reply.header.code = static_cast<uint32_t>(kBadValue);
      }
    } else if (handle == kStopHandle) {
      break;
    } else {
      reply.payload = message.payload;
    }
    if (granted.count(handle) != 0 && handle == kEchoHandle && !runtimeQuery(message.header.code)) {
      due.log += "service-host: call fuzz.echo uid=" + std::to_string(kCaller.uid) +
                 " pid=" + std::to_string(kCaller.pid) +
                 " code=" + std::to_string(message.header.code) +
                 " size=" + std::to_string(message.payload.size()) + "\n";
    }
    reply.header.length = static_cast<uint32_t>(reply.payload.size());
    due.replies.push_back(std::move(reply));
  }
  return due;
}

// The replies the client got must be those due, in order, as far as they go, and the echo
// object's log the lines due, as far as it goes. allDue: the host read everything the client
// sent before it stopped, so all of it must be there.
void checkAnswers(int client, const std::vector<uint8_t>& sent, const std::string& log,
                  bool allDue) {
  ReceivedStream stream;
  bool closed = false;
  stream.drain(client, &closed);
  check(stream.descriptors() == 0, "a host sends its clients no descriptors");
  const Due due = dueFor(messagesIn(sent));
  wire::Header header;
  std::vector<uint8_t> payload;
  size_t index = 0;
  while (stream.next(&header, &payload)) {
    check(index < due.replies.size(), "a reply answers a request");
    const Message& expected = due.replies[index++];
    check(header.kind == expected.header.kind && header.handle == expected.header.handle &&
              header.code == expected.header.code && header.flags == 0 &&
              header.length == expected.header.length && payload == expected.payload,
          "each reply is the one due to its request, in order");
  }
  check(!allDue || index == due.replies.size(), "every request the host read was answered");
  check(due.log.starts_with(log) && (log.empty() || log.back() == '\n'),
        "the echo object logs each call it served, with the caller of its grant");
  check(!allDue || log == due.log, "the echo object served every request the host read");
}

// Whether the client's messages reach an invoke of the stop object after claiming it.
bool stoppedByClient(const std::vector<uint8_t>& sent) {
  const Due due = dueFor(messagesIn(sent));
  size_t invokes = 0;
  for (const Message& message : messagesIn(sent)) {
    invokes += message.header.is(wire::Kind::kInvoke) ? size_t{1} : size_t{0};
  }
  return due.replies.size() < invokes;
}

}  // namespace

int hostInput(const uint8_t* data, size_t size) {
  const int listener = ownRegistryListener();
  static CapturedOutput logFile;  // made once, before the descriptors are counted
  const size_t descriptorsBefore = countOpenDescriptors();
  {
    sp<ServiceManager> serviceManager = defaultServiceManager();
    check(serviceManager != nullptr, "defaultServiceManager reaches our registry");
    UniqueFd registrySide = acceptRegistryConnection(listener);

    ObjectHost host(serviceManager);
    host::EchoSettings settings;
    settings.descriptor = String16(kEchoDescriptor);
    LogWriter log(logFile.fd(), "service-host");
    const auto echo = sp<host::EchoObject>::make(String16("fuzz.echo"), settings, &host, &log);
    const auto stop = sp<StopObject>::make();
    stop->host = &host;
    const auto ungranted =
        sp<host::EchoObject>::make(String16("fuzz.ungranted"), settings, &host, nullptr);
    // The answers to the three adds, ahead of them.
    for (const uint32_t handle : {kEchoHandle, kStopHandle, kUngrantedHandle}) {
      sendStatusReply(registrySide.get(), handle);
    }
    check(host.publish(String16("fuzz.echo"), echo) == kOk &&
              host.publish(String16("fuzz.stop"), stop) == kOk &&
              host.publish(String16("fuzz.ungranted"), ungranted) == kOk,
          "publishing the objects");
    checkAdds(registrySide.get());

    UniqueFd client = grant(registrySide.get(), kEchoHandle, kCaller, &kKey);
    UniqueFd stopClient = grant(registrySide.get(), kStopHandle, CallerInfo{}, nullptr);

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

    // The stop waits for every reply due to the client; but not when a receive had to stop at a
    // chunk's descriptors or when the client called the stop object itself.
    const bool waitForClient = !descriptorsToClient && !stoppedByClient(sentToClient);
    if (waitForClient) {
      const std::vector<Message> messages = messagesIn(sentToClient);
      for (const Message& reply : dueFor(messages).replies) {
        stop->dueBytes += wire::kHeaderSize + reply.payload.size();
      }
      stop->client = client.get();
      stop->stopClient = stopClient.get();
      stop->roundsLeft = messages.size() + 1;
    }
    wire::Header stopCall = wire::header(wire::Kind::kInvoke);
    stopCall.handle = kStopHandle;
    sendWholeMessage(stopClient.get(), stopCall, nullptr, -1);
    const status_t status = host.run(-1);
    check(status == kOk || status == kDeadObject, "the loop ends cleanly or on a lost registry");
    // Nor when the loop ended on a lost registry.
    const bool allDue = status == kOk && waitForClient;
    checkAnswers(client.get(), sentToClient, logFile.take(), allDue);
  }
  // The host connects again when the input made it drop its registry connection.
  closePendingRegistryConnections(listener);
  // What the code under test dropped is closed by its closer thread, a moment later.
  check(waitForPendingCloses(std::chrono::seconds(10)), "the closer gets through");
  check(countOpenDescriptors() == descriptorsBefore, "no descriptor is left behind");
  return 0;
}

}  // namespace vantle::fuzz

#ifdef VANTLE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vantle::fuzz::hostInput(data, size);
}
#endif
